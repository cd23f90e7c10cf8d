// platform.h - the few operations whose form differs between operating
// systems: reading one key press without echo, the "press any key" pause,
// and replacing a file's contents without ever leaving it half-written.
// platform_posix.cpp and platform_windows.cpp implement this one interface;
// the build picks one.
//
// Keys: a key is its character code 0..255 (Esc is 27, digits are 48..57).
// Keys that send several codes at once (arrows, function keys) come back as
// one KEY_IGNORED. When standard input is not a console every byte is one
// key, and once input has ended every further read returns
// KEY_END_OF_INPUT, which the menus treat as Esc. A console's input ends
// only when the console goes away; that ends the process as a hang-up
// does, before anything more is saved.
#ifndef KADROMIX_PLATFORM_H
#define KADROMIX_PLATFORM_H

#include <cstddef>
#include <cstdio>

constexpr int KEY_ESC = 27;
constexpr int KEY_END_OF_INPUT = -1;
constexpr int KEY_IGNORED = -2;

// Prepares standard input and the signal handlers; call once, first thing in
// main, before anything reads standard input.
void platformInit();

// Flushes standard output, then waits for and returns one key.
int readKey();

// The key read of both platforms when standard input is not a console (a
// pipe, a file, /dev/null): one byte is one key, no decoding, no waiting.
// The end is remembered here rather than left to the stream's end-of-file
// flag, which not every C library keeps set, so that no later read can block
// on a source that has already ended.
inline int readPipedKey()
{
    static bool ended = false;
    if (ended) {
        return KEY_END_OF_INPUT;
    }
    const int byte = getc(stdin);
    if (byte == EOF) {
        ended = true;
        return KEY_END_OF_INPUT;
    }
    return byte;
}

// Prints "Press any key to continue . . . ", waits for one key (end of input
// counts as one) and ends the line.
void pauseForKey();

// Replaces the contents of the file at `path` with `size` bytes from `data`
// so that the file holds either its old or its new bytes at every moment.
// A symbolic link keeps pointing at its target, whose contents are replaced;
// the file's permission bits are kept. A file that may not be written is
// refused before anything is written. Returns 0 on success; on failure
// returns 1 and leaves a one-line reason (no trailing period) in `reason`.
int replaceFileContents(const char *path, const unsigned char *data,
                        std::size_t size, char *reason, std::size_t reasonSize);

#ifndef _WIN32
// Decoding of the bytes a terminal sends for one key press, kept apart from
// the terminal calls so that any byte source can drive it. A lone Esc is told
// from the start of an escape sequence by waiting a little for a next byte.
constexpr int BYTE_TIMEOUT = -1;  // no byte arrived within the wait
constexpr int BYTE_END = -2;      // the source has ended for good
constexpr int ESC_FOLLOW_WAIT_MS = 100;

struct ByteSource {
    // Returns the next byte 0..255, BYTE_TIMEOUT, or BYTE_END. A negative
    // timeoutMs waits as long as it takes.
    int (*next)(void *context, int timeoutMs);
    void *context;
    int pending;  // a byte already read that starts the next key, or -1
    bool ended;   // end of input seen: sticky
};

ByteSource makeByteSource(int (*next)(void *, int), void *context);

// Returns one key from the source: a code 0..255, KEY_IGNORED for a whole
// escape sequence, or KEY_END_OF_INPUT once the source has ended.
int decodeTerminalKey(ByteSource *source);
#endif

#endif
