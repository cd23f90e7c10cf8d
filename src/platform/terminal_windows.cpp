// terminal_windows.cpp - keys, the console and console control events on
// Windows: single key reads from the console or a redirected standard
// input, the pause and the window that must not vanish unread, the UTF-16
// command line, UTF-8 output on the console, and holding Ctrl-C back while a
// file is being replaced.
//
// Facts relied on: ReadConsoleInputW hands over one input record at a time,
// without echo and without waiting for Enter; a key press is a key-down
// record whose character is 0 for keys that type nothing (arrows, function
// keys, Shift, Ctrl and Alt alone) and whose repeat count covers auto-repeat.
// With ENABLE_PROCESSED_INPUT the console never queues Ctrl-C as a record
// but raises CTRL_C_EVENT, whose default handling ends the process with
// STATUS_CONTROL_C_EXIT; with ENABLE_VIRTUAL_TERMINAL_INPUT it would queue
// arrows as escape sequences, and an arrow would read as Esc. Control
// handlers run on a thread of their own while the program goes on; for
// CTRL_CLOSE_EVENT (and log-off and shut-down) the process is ended once the
// handler returns, or after about five seconds, whichever comes first.
// GetConsoleMode fails on anything that is not a console, including NUL. The
// console decodes each write to it on its own, so a UTF-8 character split
// over two writes comes out as two broken ones: stdout on a console is
// fully buffered, and every wait for a key flushes it.
#include "platform.h"

#include "piped_keys.h"
#include "windows_internal.h"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

// ---- Console state to put back ------------------------------------------------
// The only mutable state of the program: what the console looked like before
// this process changed it, so that every way out can put it back, and the
// flags of a held span, which the control handler's thread reads too.

static bool platformReady = false;
static bool stdinIsConsole = false;
static bool stdoutIsConsole = false;

static std::atomic<bool> inputModeChanged{false};
static DWORD savedInputMode = 0;
static std::atomic<bool> outputCodePageChanged{false};
static UINT savedOutputCodePage = 0;

static std::atomic<bool> controlHeld{false};
static std::atomic<bool> controlPending{false};
static int holdDepth = 0;

// Safe to call from any thread and more than once: each change is undone
// by whichever caller gets to it first.
static void restoreConsole()
{
    if (inputModeChanged.exchange(false)) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
    }
    if (outputCodePageChanged.exchange(false)) {
        SetConsoleOutputCP(savedOutputCodePage);
    }
}

// exit() calls this before it flushes the streams: what is still buffered
// must go out while the console still reads it as UTF-8.
static void restoreConsoleAtExit()
{
    fflush(stdout);
    restoreConsole();
}

// ---- Console control events ---------------------------------------------------

static bool isClosing(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Outside a held span Ctrl-C and Ctrl-Break end the process as the system's
// own handling would, with STATUS_CONTROL_C_EXIT, once the console is as it
// was (ending it here gives the same status under wine, whose own handling
// reports 0); a closing console takes its usual course. The handler is
// never called for Ctrl-C when whoever started us asked for it to be
// ignored, so that choice is kept. Inside a held span an event is noted and
// swallowed; releaseSignals ends the process then. A closing console cannot
// be swallowed: Windows ends the process when this returns, so it waits
// here, in the hope that the span is over within the few seconds Windows
// grants, and the release ends the process itself.
static BOOL WINAPI onConsoleControl(DWORD event)
{
    controlPending.store(true);
    if (!controlHeld.load()) {
        restoreConsole();
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        return FALSE;
    }
    if (isClosing(event)) {
        Sleep(INFINITE);
    }
    return TRUE;
}

static void endAsByControlEvent()
{
    fflush(stdout);
    restoreConsole();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// ---- Setting up ------------------------------------------------------------------

void platformInit()
{
    if (platformReady) {
        return;
    }
    platformReady = true;
    DWORD mode = 0;
    stdinIsConsole = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    // A redirected byte stream is keys and words byte for byte: text mode
    // would eat 0x0D before 0x0A and end the input at the first 0x1A. On the
    // console the word prompts see "\r\n" line ends, and "\r" separates
    // words just as "\n" does.
    _setmode(_fileno(stdin), _O_BINARY);
    // "\n" stays "\n" on both output streams, so a transcript or an error
    // written to a file or pipe has the same
    // bytes as on other systems; the console itself starts a new line on a
    // bare "\n" all the same.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    // Names are UTF-8 inside and printed as they are: the console is told
    // so while this process runs. Output to a file or pipe is the same
    // bytes, and there nothing needs telling.
    DWORD outputMode = 0;
    stdoutIsConsole = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &outputMode) != 0;
    if (stdoutIsConsole) {
        const UINT codePage = GetConsoleOutputCP();
        if (codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
            savedOutputCodePage = codePage;
            outputCodePageChanged.store(true);
        }
        setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 16);
    }
    atexit(restoreConsoleAtExit);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// The narrow argv of the runtime is in the ANSI code page, which cannot
// hold every name; the UTF-16 command line can. Both are cut into words by
// the same quoting rules for every command line a shell or Explorer makes;
// should they ever disagree on the count (odd runs of quotes), argc has to
// stay true, so the runtime's words are kept, converted from the ANSI code
// page. The strings are never freed: they live as long as the process.
static char *keptCopy(const std::string &text)
{
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

static std::string fromAnsi(const char *text)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 1) {
        return std::string();
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], length) != length) {
        return std::string();
    }
    return wideToUtf8(wide.data(), static_cast<std::size_t>(length - 1));
}

char **platformArguments(int argc, char **argv)
{
    if (argc < 0) {
        return argv;
    }
    char **converted = static_cast<char **>(malloc((static_cast<std::size_t>(argc) + 1) * sizeof(char *)));
    if (converted == nullptr) {
        return argv;
    }
    int wideCount = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    const bool useWide = wide != nullptr && wideCount == argc;
    for (int i = 0; i < argc; ++i) {
        const std::string text = useWide ? wideToUtf8(wide[i], wcslen(wide[i])) : fromAnsi(argv[i]);
        converted[i] = keptCopy(text);
        if (converted[i] == nullptr) {
            converted[i] = argv[i];
        }
    }
    converted[argc] = nullptr;
    if (wide != nullptr) {
        LocalFree(wide);
    }
    return converted;
}

// ---- Keys -----------------------------------------------------------------------

// A key is its character when the character is below 256 (its Unicode
// value, which is Latin-1 there, whatever the console's code page), so
// that nothing typed can ever become end of input or the lead of a
// two-code key. Alt with a key is a shortcut and types nothing; AltGr,
// which Windows reports as Ctrl+Alt, types characters and counts. A
// character composed on the numeric keypad with Alt held comes with the
// Alt key going up. Esc is taken by its key as well as by its character,
// since not every console fills the character in. A character beyond
// U+FFFF comes as two records, its surrogate halves: the first is skipped
// so that it counts as one key. Shift, Ctrl, Alt and the lock keys going
// down on their own are no key yet, as for the command interpreter's PAUSE,
// so they cannot end the pause. A NUL character (Ctrl+@) cannot be told
// from no character at all and is ignored, as the menus would ignore it.
static bool isModifierKey(WORD virtualKey)
{
    switch (virtualKey) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
    case VK_MENU: case VK_LMENU: case VK_RMENU:
    case VK_LWIN: case VK_RWIN: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

int keyOfInputRecord(const INPUT_RECORD &record)
{
    if (record.EventType != KEY_EVENT) {
        return NOT_A_KEY_PRESS;
    }
    const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
    const unsigned character = static_cast<unsigned short>(key.uChar.UnicodeChar);
    if (!key.bKeyDown) {
        if (key.wVirtualKeyCode != VK_MENU || character == 0) {
            return NOT_A_KEY_PRESS;
        }
    } else {
        if (isModifierKey(key.wVirtualKeyCode)) {
            return NOT_A_KEY_PRESS;
        }
        const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
        const DWORD ctrl = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
        if ((key.dwControlKeyState & alt) != 0 && (key.dwControlKeyState & ctrl) == 0) {
            return KEY_IGNORED;
        }
        if (character == 0) {
            return key.wVirtualKeyCode == VK_ESCAPE ? KEY_ESC : KEY_IGNORED;
        }
    }
    if (character >= 0xD800 && character <= 0xDBFF) {
        return NOT_A_KEY_PRESS;
    }
    return character < 256 ? static_cast<int>(character) : KEY_IGNORED;
}

// Processed input on, so that Ctrl-C stays Ctrl-C, and terminal sequences
// off, so that an arrow stays one key; both only for the read.
static void enterKeyMode(HANDLE input)
{
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode) == 0) {
        return;
    }
    const DWORD keyMode = (mode | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT);
    if (keyMode != mode && SetConsoleMode(input, keyMode)) {
        savedInputMode = mode;
        inputModeChanged.store(true);
    }
}

static void leaveKeyMode()
{
    if (inputModeChanged.exchange(false)) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedInputMode);
    }
}

// A record standing for several auto-repeated presses counts once: the
// menus gain nothing from a key held down.
//
// Words typed at a prompt go through stdio's buffer, which this read does
// not look into: what is left of a typed line after the word (at least its
// line end) is kept for the next word prompt and is never taken as a key.
static int consoleKey()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    enterKeyMode(input);
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &record, 1, &got)) {
            // The console went away under us. Nobody pressed Esc, so the
            // run ends as a closed console ends it, before anything more is
            // saved.
            leaveKeyMode();
            exit(1);
        }
        if (got == 0) {
            continue;
        }
        const int key = keyOfInputRecord(record);
        if (key != NOT_A_KEY_PRESS) {
            leaveKeyMode();
            return key;
        }
    }
}

int readInputByte()
{
    return getc(stdin);
}

int readKey()
{
    platformInit();
    fflush(stdout);
    if (!stdinIsConsole) {
        return readPipedKey();
    }
    return consoleKey();
}

void pauseForKey()
{
    printf("Press any key to continue . . . ");
    readKey();
    printf("\n");
    fflush(stdout);
}

// ---- The window that closes with us -------------------------------------------

bool consoleClosesWithUs(unsigned long consoleProcessCount, bool keysFromConsole, bool textToConsole)
{
    return consoleProcessCount == 1 && keysFromConsole && textToConsole;
}

// Explorer gives a program started by a double click or a dropped file a
// console of its own, which closes the moment the program ends. A console
// shared with a shell, a script or the program that started this one stays,
// and redirected keys mean nobody is there to press one; output that goes
// elsewhere than the window leaves nothing there to read.
void pauseIfConsoleClosesWithUs()
{
    platformInit();
    DWORD processes[2];
    const DWORD count = GetConsoleProcessList(processes, 2);
    if (consoleClosesWithUs(count, stdinIsConsole, stdoutIsConsole)) {
        pauseForKey();
    }
}

// ---- Control events held around a file replacement -----------------------------
// Ctrl-C and Ctrl-Break are held for as long as the span lasts. A closing
// console window, log-off and shut-down are held for the few seconds
// Windows grants before it ends the process regardless, and nothing holds
// TerminateProcess (Task Manager's End task, taskkill /F): the file is then
// still whole, old or new, but a temp file can be left beside it, and the
// next rewrite removes it.

void holdSignals()
{
    if (holdDepth++ == 0) {
        controlHeld.store(true);
    }
}

// The handler notes an event before it looks whether the span is held, and
// this ends the span before it looks for a note: with both in one
// sequentially consistent order, an event is either noted here or let
// through there, never lost between the two.
void releaseSignals()
{
    if (holdDepth > 0 && --holdDepth == 0) {
        controlHeld.store(false);
        if (controlPending.load()) {
            endAsByControlEvent();
        }
    }
}

const char *outputErrorText(int error)
{
    // A pipe whose reader has gone fails the write with ERROR_NO_DATA
    // (ERROR_PIPE_NOT_CONNECTED under wine), which the C library knows no
    // errno for and reports as EINVAL; nothing else makes a write to a pipe
    // an invalid argument.
    const bool toPipe = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
    if (error == EPIPE || (error == EINVAL && toPipe)) {
        return "the program reading it has closed the pipe";
    }
    return strerror(error);
}

bool heldSignalWaiting()
{
    return holdDepth > 0 && controlPending.load();
}

bool standardErrorIsTerminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Windows has no readiness test for a pipe's writing end that cannot
// itself block; a console and a file always take the line.
bool outputReadySoon(FILE *, int)
{
    return true;
}
