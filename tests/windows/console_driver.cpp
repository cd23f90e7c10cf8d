// console_driver.cpp - starts a program on this process's console and
// plays a script of key presses into that console, for the console tests
// of the Windows build (tests/e2e/test_windows_console.py), which run it
// under wine on a pseudo-terminal.
//
//   console_driver.exe REPORT SCRIPT FOLDER PROGRAM [ARGUMENT...]
//
// PROGRAM runs in FOLDER with the console's input and screen as its
// standard streams. SCRIPT (UTF-8) has one step a line:
//   wait N TEXT        until TEXT (with \n for a line break) is on the
//                      screen N times
//   keys VK,SCAN,CHAR,STATE ...   key presses (down and up records, all
//                      numbers decimal) put into the input in one write, so
//                      that the later ones are already waiting
//   ctrlc              a Ctrl-C event to every process of the console
//   alive MS           after MS milliseconds PROGRAM must still be running
//   detach             this process leaves the console, keeping its handles,
//                      so that PROGRAM is the console's only process
// When the script ends, PROGRAM has a few seconds to end. REPORT (UTF-8)
// then gets "exit CODE", "console restored yes|no" (input mode and output
// code page as before PROGRAM started; "unknown" once detached) and, after a line "screen", the
// screen's lines without trailing blanks; or a line "failed REASON".
//
// Facts relied on: handles to CONIN$ and CONOUT$ opened as inheritable can
// be a child's standard handles; WriteConsoleInputW queues records as if
// typed; GenerateConsoleCtrlEvent reaches this process too, whose handler
// returning TRUE keeps it alive.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD STEP_TIMEOUT_MS = 8000;
constexpr DWORD POLL_MS = 20;

std::string utf8Of(const std::wstring &wide)
{
    if (wide.empty()) {
        return std::string();
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], length, nullptr,
                            nullptr);
    }
    return out;
}

std::wstring wideOf(const std::string &text)
{
    if (text.empty()) {
        return std::wstring();
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length);
    }
    return out;
}

// The quoting CommandLineToArgvW undoes: quotes around every argument,
// backslashes doubled only where a quote follows them.
std::wstring quoted(const std::wstring &argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// The whole screen buffer, one line per row, trailing blanks dropped.
std::wstring screenText(HANDLE screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info)) {
        return std::wstring();
    }
    const SHORT width = info.dwSize.X;
    std::wstring text;
    std::vector<wchar_t> row(static_cast<std::size_t>(width));
    for (SHORT y = 0; y < info.dwSize.Y; ++y) {
        DWORD got = 0;
        COORD at = {0, y};
        if (!ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), at, &got)) {
            break;
        }
        std::wstring line(row.data(), got);
        while (!line.empty() && (line.back() == L' ' || line.back() == L'\0')) {
            line.pop_back();
        }
        text += line;
        text += L'\n';
    }
    while (text.size() >= 2 && text[text.size() - 1] == L'\n' && text[text.size() - 2] == L'\n') {
        text.pop_back();
    }
    return text;
}

std::size_t occurrences(const std::wstring &text, const std::wstring &part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::wstring unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return wideOf(out);
}

bool keyRecords(const std::string &presses, std::vector<INPUT_RECORD> *records)
{
    std::size_t at = 0;
    while (at < presses.size()) {
        const std::size_t end = presses.find(' ', at);
        const std::string press = presses.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? presses.size() : end + 1;
        if (press.empty()) {
            continue;
        }
        unsigned vk = 0;
        unsigned scan = 0;
        unsigned character = 0;
        unsigned long state = 0;
        if (sscanf(press.c_str(), "%u,%u,%u,%lu", &vk, &scan, &character, &state) != 4) {
            return false;
        }
        INPUT_RECORD record;
        memset(&record, 0, sizeof record);
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = TRUE;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(vk);
        record.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(scan);
        record.Event.KeyEvent.uChar.UnicodeChar = static_cast<wchar_t>(character);
        record.Event.KeyEvent.dwControlKeyState = state;
        records->push_back(record);
        record.Event.KeyEvent.bKeyDown = FALSE;
        records->push_back(record);
    }
    return true;
}

BOOL WINAPI outliveControlEvents(DWORD)
{
    return TRUE;
}

struct Run {
    HANDLE input;
    HANDLE screen;
    PROCESS_INFORMATION process;
    std::string failure;
    bool detached;
};

bool stillRunning(const Run &run)
{
    return WaitForSingleObject(run.process.hProcess, 0) == WAIT_TIMEOUT;
}

bool playStep(Run *run, const std::string &line)
{
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "wait") {
        const std::size_t split = rest.find(' ');
        const std::size_t times = static_cast<std::size_t>(strtoul(rest.c_str(), nullptr, 10));
        const std::wstring text = unescaped(split == std::string::npos ? std::string() : rest.substr(split + 1));
        for (DWORD waited = 0;; waited += POLL_MS) {
            if (occurrences(screenText(run->screen), text) >= times) {
                return true;
            }
            if (waited >= STEP_TIMEOUT_MS) {
                run->failure = "timed out at: " + line;
                return false;
            }
            Sleep(POLL_MS);
        }
    }
    if (word == "keys") {
        std::vector<INPUT_RECORD> records;
        DWORD written = 0;
        if (!keyRecords(rest, &records) ||
            !WriteConsoleInputW(run->input, records.data(), static_cast<DWORD>(records.size()), &written) ||
            written != records.size()) {
            run->failure = "cannot put keys into the console: " + line;
            return false;
        }
        return true;
    }
    if (word == "ctrlc") {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            run->failure = "cannot send Ctrl-C";
            return false;
        }
        return true;
    }
    if (word == "detach") {
        run->detached = true;
        if (!FreeConsole()) {
            run->failure = "cannot leave the console";
            return false;
        }
        return true;
    }
    if (word == "alive") {
        Sleep(static_cast<DWORD>(strtoul(rest.c_str(), nullptr, 10)));
        if (!stillRunning(*run)) {
            run->failure = "the program ended before: " + line;
            return false;
        }
        return true;
    }
    run->failure = "unknown step: " + line;
    return false;
}

std::vector<std::string> scriptLines(const wchar_t *path)
{
    std::vector<std::string> lines;
    FILE *file = _wfopen(path, L"rb");
    if (file == nullptr) {
        return lines;
    }
    std::string line;
    for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    fclose(file);
    return lines;
}

HANDLE inheritable(const wchar_t *name)
{
    SECURITY_ATTRIBUTES inherit;
    inherit.nLength = sizeof inherit;
    inherit.lpSecurityDescriptor = nullptr;
    inherit.bInheritHandle = TRUE;
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: console_driver REPORT SCRIPT FOLDER PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    FILE *report = _wfopen(argv[1], L"wb");
    if (report == nullptr) {
        fprintf(stderr, "console_driver: cannot write the report\n");
        return 2;
    }
    SetConsoleCtrlHandler(outliveControlEvents, TRUE);

    Run run;
    memset(&run.process, 0, sizeof run.process);
    run.detached = false;
    run.input = inheritable(L"CONIN$");
    run.screen = inheritable(L"CONOUT$");
    if (run.input == INVALID_HANDLE_VALUE || run.screen == INVALID_HANDLE_VALUE) {
        fprintf(report, "failed no console (error %lu)\n", GetLastError());
        fclose(report);
        return 2;
    }
    // Room for a whole run's text, so nothing scrolls away unread.
    COORD size = {120, 400};
    SetConsoleScreenBufferSize(run.screen, size);
    FlushConsoleInputBuffer(run.input);
    DWORD modeBefore = 0;
    GetConsoleMode(run.input, &modeBefore);
    const UINT codePageBefore = GetConsoleOutputCP();

    std::wstring commandLine = quoted(argv[4]);
    for (int i = 5; i < argc; ++i) {
        commandLine += L" " + quoted(argv[i]);
    }
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = run.input;
    startup.hStdOutput = run.screen;
    startup.hStdError = run.screen;
    if (!CreateProcessW(argv[4], &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, argv[3], &startup,
                        &run.process)) {
        fprintf(report, "failed cannot start the program (error %lu)\n", GetLastError());
        fclose(report);
        return 2;
    }

    bool played = true;
    for (const std::string &line : scriptLines(argv[2])) {
        if (!line.empty() && !playStep(&run, line)) {
            played = false;
            break;
        }
    }
    if (played && WaitForSingleObject(run.process.hProcess, STEP_TIMEOUT_MS) != WAIT_OBJECT_0) {
        run.failure = "the program did not end";
        played = false;
    }
    if (!played) {
        TerminateProcess(run.process.hProcess, 99);
        WaitForSingleObject(run.process.hProcess, STEP_TIMEOUT_MS);
        fprintf(report, "failed %s\n", run.failure.c_str());
    } else {
        DWORD code = 0;
        GetExitCodeProcess(run.process.hProcess, &code);
        DWORD modeAfter = 0;
        GetConsoleMode(run.input, &modeAfter);
        const bool restored = modeAfter == modeBefore && GetConsoleOutputCP() == codePageBefore;
        fprintf(report, "exit %lu\nconsole restored %s\n", code,
                run.detached ? "unknown" : restored ? "yes" : "no");
    }
    fprintf(report, "screen\n%s", utf8Of(screenText(run.screen)).c_str());
    fclose(report);
    CloseHandle(run.process.hProcess);
    CloseHandle(run.process.hThread);
    CloseHandle(run.input);
    CloseHandle(run.screen);
    return played ? 0 : 1;
}
