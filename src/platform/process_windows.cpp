// platform/process_windows.cpp - other programs on Windows: one started with
// CreateProcessW (no cmd.exe between), its command line quoted as the C
// runtime splits it again, its two output streams read as they fill, and
// this program's own path.
//
// Facts relied on: CreateProcessW with no application name looks the first
// word up beside this program, in the current and system folders and on
// PATH, adding ".exe"; a program's C runtime splits its command line by
// the rules of CommandLineToArgvW (blanks outside quotes part words; 2n
// backslashes before a quote are n and the quote delimits, 2n+1 are n and
// a literal quote); PeekNamedPipe tells how much a pipe holds without
// waiting, and ERROR_BROKEN_PIPE once its writer has gone.
#include "platform.h"
#include "platform/windows_internal.h"

#include <cstdio>

namespace {

void setWhy(ErrorText *why, const char *step, DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? wideToUtf8(buffer, length) : "error " + std::to_string(error);
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    snprintf(why->text, sizeof why->text, "%s failed: %s", step, text.c_str());
}

// One word of a command line, as the C runtime will split it back.
void appendQuoted(std::wstring *line, const std::wstring &word)
{
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line->append(word);
        return;
    }
    line->push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line->push_back(c);
    }
    line->append(backslashes * 2, L'\\');
    line->push_back(L'"');
}

// Takes what the pipe holds now; false once its writer has gone.
bool takeAvailable(HANDLE pipe, std::string *into)
{
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        return false;
    }
    char chunk[4096];
    while (available > 0) {
        DWORD got = 0;
        const DWORD want = available < sizeof chunk ? available : static_cast<DWORD>(sizeof chunk);
        if (!ReadFile(pipe, chunk, want, &got, nullptr) || got == 0) {
            return false;
        }
        into->append(chunk, got);
        available -= got;
    }
    return true;
}

void closeHandles(HANDLE *handles, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (handles[i] != nullptr && handles[i] != INVALID_HANDLE_VALUE) {
            CloseHandle(handles[i]);
            handles[i] = nullptr;
        }
    }
}

}  // namespace

RunResult runProgram(const std::vector<std::string> &arguments, std::string *output, std::string *errors,
                     int *status, ErrorText *why)
{
    output->clear();
    errors->clear();
    std::wstring line;
    for (const std::string &argument : arguments) {
        std::wstring wide;
        if (!utf8ToWide(argument.c_str(), &wide)) {
            snprintf(why->text, sizeof why->text, "an argument is not UTF-8");
            return RunResult::failed;
        }
        if (!line.empty()) {
            line.push_back(L' ');
        }
        appendQuoted(&line, wide);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // [0] stdout read, [1] stdout write, [2] stderr read, [3] stderr write, [4] stdin
    HANDLE handles[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (!CreatePipe(&handles[0], &handles[1], &inherit, 0) || !CreatePipe(&handles[2], &handles[3], &inherit, 0)) {
        setWhy(why, "CreatePipe", GetLastError());
        closeHandles(handles, 5);
        return RunResult::failed;
    }
    SetHandleInformation(handles[0], HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(handles[2], HANDLE_FLAG_INHERIT, 0);
    handles[4] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = handles[4];
    start.hStdOutput = handles[1];
    start.hStdError = handles[3];
    PROCESS_INFORMATION process{};
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    const BOOL started = CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &start, &process);
    const DWORD startError = GetLastError();
    closeHandles(&handles[1], 1);
    closeHandles(&handles[3], 2);
    if (!started) {
        closeHandles(handles, 5);
        setWhy(why, "starting it", startError);
        return startError == ERROR_FILE_NOT_FOUND || startError == ERROR_PATH_NOT_FOUND ? RunResult::notFound
                                                                                          : RunResult::failed;
    }
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        outOpen = outOpen && takeAvailable(handles[0], output);
        errOpen = errOpen && takeAvailable(handles[2], errors);
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
            // Gone: what it wrote is still in the pipes, then they break.
            outOpen = outOpen && takeAvailable(handles[0], output);
            errOpen = errOpen && takeAvailable(handles[2], errors);
        }
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    closeHandles(handles, 5);
    *status = static_cast<int>(code);
    return RunResult::done;
}

FileResult programPath(const char *, std::string *path, ErrorText *why)
{
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) {
            setWhy(why, "GetModuleFileNameW", GetLastError());
            return FileResult::failed;
        }
        if (length < name.size()) {
            *path = wideToUtf8(name.data(), length);
            return FileResult::done;
        }
        name.resize(name.size() * 2);
    }
}
