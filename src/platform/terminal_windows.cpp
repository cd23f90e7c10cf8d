// platform_windows.cpp - the platform layer for Windows: single key reads
// from the console or a redirected standard input, the pause, and the
// crash-safe replacement of a file's contents.
//
// Facts relied on: _getch reads one key from the console without echo and
// without waiting for Enter, and hands over a key that has no character
// (arrows, function keys) as two codes, 0 or 0xE0 then a scan code, with
// the second one already waiting (so _kbhit reports it); _getch turns off
// processed input while it waits, so Ctrl-C comes back as code 3 instead of
// ending the program. GetConsoleMode fails on anything that is not a
// console, including NUL, which _isatty would call a device. MoveFileExW
// within one volume swaps the name over to the new file in one step, so the
// name always stands for the old or the new contents. Narrow paths are in
// the code page the file functions use (AreFileApisANSI), the one fopen used
// to open the level.
#include "platform.h"

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleW: Vista and later
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

// ---- Console and standard input ---------------------------------------------

static bool platformReady = false;
static bool stdinIsConsole = false;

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
    // "\n" stays "\n", so a transcript written to a file or pipe has the same
    // bytes as on other systems; the console itself starts a new line on a
    // bare "\n" all the same.
    _setmode(_fileno(stdout), _O_BINARY);
}

// A scan code that follows 0 or 0xE0 is waiting by the time the first code
// is handed out; a 0xE0 with nothing behind it is a character of its own
// (such as "alpha" in code page 437) and is returned as one.
//
// Words typed at a prompt go through stdio's buffer, which _getch does not
// look into: what is left of a typed line after the word (at least its line
// end) is kept for the next word prompt and is never taken as a key press.
static int consoleKey()
{
    const int first = _getch();
    if (first == 0 || first == 0xE0) {
        if (_kbhit()) {
            _getch();
            return KEY_IGNORED;
        }
        return first;
    }
    if (first == 3) {
        // Ctrl-C, read as a key because _getch turned processed input off.
        // Hand it to the console's own Ctrl-C handling, which ends the
        // program unless whoever started us asked for Ctrl-C to be ignored;
        // in that case it is only a key that matches no menu entry.
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
    return first;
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
