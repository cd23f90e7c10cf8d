// platform.h - what differs between operating systems, behind one interface:
// keys, the console and signals (platform/terminal_*.cpp), and files and
// paths (platform/files_*.cpp). The build picks the POSIX or the Windows
// pair; nothing above this header knows which one it got.
//
// Keys: a key is its character code 0..255 (Esc is 27, digits are 48..57).
// Keys that send several codes at once (arrows, function keys) come back as
// one KEY_IGNORED. When standard input is not a console every byte is one
// key, and once input has ended every further read returns
// KEY_END_OF_INPUT, which the menus treat as Esc. A console's input ends
// only when the console goes away; that ends the process as a hang-up
// does, before anything more is saved.
//
// Paths: byte strings handed to the system as they are on POSIX, UTF-8 on
// Windows (converted to UTF-16 at the system call), so that every name the
// system allows can be opened, created and printed.
#ifndef KADROMIX_PLATFORM_H
#define KADROMIX_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- Keys and the console ------------------------------------------------------

constexpr int KEY_ESC = 27;
constexpr int KEY_END_OF_INPUT = -1;
constexpr int KEY_IGNORED = -2;

// Prepares standard input and output and the signal handlers; call once,
// first thing in main, before anything reads standard input.
void platformInit();

// The command-line arguments as paths are kept inside (see above): argv
// itself on POSIX, the UTF-16 command line converted on Windows. The result
// lives as long as the process.
char **platformArguments(int argc, char **argv);

// Flushes standard output, then waits for and returns one key.
int readKey();

// One byte of standard input for the word prompts, or EOF once it has
// ended. Waits when the input is non-blocking and has nothing yet, and
// reads again after a signal: only a real end (or error) is EOF.
int readInputByte();

// Why writing standard output failed, in plain words, from the errno the
// failed write or flush left: a reader that has gone away (a closed pipe)
// is said to be one, which on Windows the C library reports as EINVAL.
const char *outputErrorText(int error);

// Prints "Press any key to continue . . . ", waits for one key (end of input
// counts as one) and ends the line.
void pauseForKey();

// For endings that have no pause of their own (usage, errors, Esc): when
// the console window belongs to this process alone and closes with it (a
// level dropped on the program in Explorer), waits as pauseForKey does so
// the last message can be read. Everywhere else it does nothing.
void pauseIfConsoleClosesWithUs();

// Holds back every asynchronous signal whose default action ends or stops
// the process, for a span that must not be cut in two (replacing a file).
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) stay deliverable. Calls nest.
void holdSignals();
// Lets the held signals through again; one that arrived meanwhile is
// delivered now, and may end the process. Flush what must be seen first.
void releaseSignals();
// Inside a held span: has a held signal (Ctrl-C, a console event) arrived
// and is waiting for releaseSignals?
bool heldSignalWaiting();
// Is standard error a terminal (a console on Windows), where a progress
// line rewritten in place is seen by a person and not kept in a log?
bool standardErrorIsTerminal();
// Can `stream` take a line within `timeoutMs` without blocking? Lets a
// caller that holds signals tell an outcome only when telling it cannot
// keep them held for long (a reader that has stopped reading).
bool outputReadySoon(FILE *stream, int timeoutMs);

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

// ---- Files and paths ------------------------------------------------------------

// Why an operation failed, as one line without a trailing period: the
// system's own text, sometimes with the step that failed in front.
struct ErrorText {
    char text[512];
};

enum FileKind { FILE_KIND_MISSING, FILE_KIND_REGULAR, FILE_KIND_FOLDER, FILE_KIND_OTHER };

// A file as it was seen at one moment. Device and inode (on Windows the
// volume serial number and file index) tell which file it is; size and
// modification time tell whether it was written since.
struct FileState {
    FileKind kind;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t modifiedNs;  // nanoseconds since some fixed epoch
};

// Both are existing files and the same one.
inline bool sameFile(const FileState &a, const FileState &b)
{
    return a.kind != FILE_KIND_MISSING && b.kind != FILE_KIND_MISSING &&
           a.device == b.device && a.inode == b.inode;
}

// The same file, with the same size and modification time.
inline bool sameFileUnchanged(const FileState &a, const FileState &b)
{
    return sameFile(a, b) && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

// Result codes of the operations below that distinguish a missing file.
constexpr int FILE_DONE = 0;
constexpr int FILE_MISSING = 1;  // nothing at that path (or a link to nothing)
constexpr int FILE_FAILED = 2;   // see the ErrorText

// A file opened by openFileForReading: a descriptor on POSIX, a HANDLE on
// Windows, or NO_FILE.
using FileHandle = std::intptr_t;
constexpr FileHandle NO_FILE = -1;

// Opens an existing file for reading without ever waiting: a FIFO, socket
// or device is opened (or refused) at once, never waited on for a writer.
// `state` describes what was opened, so the caller can refuse anything but
// a regular file before reading a byte of it. FILE_DONE with *file open,
// FILE_MISSING, or FILE_FAILED; *file is NO_FILE unless done. When the open
// itself fails, `state` still tells what is there if that can be seen (a
// socket, say, is FILE_KIND_OTHER), and is FILE_KIND_MISSING otherwise.
int openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why);

// Reads until `size` bytes are in or the file ends, retrying interrupted
// and partial reads. Returns the number of bytes read, or -1 with `why`.
long long readFromFile(FileHandle file, unsigned char *buffer, std::size_t size, ErrorText *why);

void closeFile(FileHandle file);

// What `path` leads to, links followed. FILE_DONE, FILE_MISSING (state kind
// FILE_KIND_MISSING) or FILE_FAILED.
int describePath(const char *path, FileState *state, ErrorText *why);

// The absolute path of the file `path` leads to, every link resolved.
int resolvePath(const char *path, std::string *resolved, ErrorText *why);

// Calls visit(name, context) for each entry of the folder but "." and
// "..", in no particular order. FILE_DONE, FILE_MISSING or FILE_FAILED.
int listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
               ErrorText *why);

// The absolute path of the file that writing at `path` would end up in:
// every link resolved, a link to nothing leading to the file it names, a
// name not there yet placed in its folder's real path. FILE_MISSING when
// that cannot be told (the folder itself is missing).
int resolveWritePath(const char *path, std::string *resolved, ErrorText *why);

// Whether two names of entries in one folder lead to the same entry once
// the system has read them: the same bytes on POSIX; on Windows, once each
// is made absolute and loses the trailing dots and spaces that Win32 drops
// (a \\?\ name is taken literally), equal with case folded beyond ASCII
// as the file system folds it.
bool sameNameOnThisSystem(const std::string &a, const std::string &b);

// Creates the folder unless it exists as one already.
int makeFolder(const char *path, ErrorText *why);

// fopen for the paths kept inside.
FILE *openStream(const char *path, const char *mode);

// Writes a whole file so that `path` holds its old bytes or its new ones at
// every moment, also for a reader running at the same time: the bytes go to
// a temp file beside it (beside the target when `path` is a link), which is
// renamed into place once complete. An existing file keeps its permission
// bits; one that may not be written is left alone. Refused before anything
// is created: a path that leads to the file `mustNotBe` (the level itself,
// through a link, a hard link or its own name), or to anything but a
// regular file.
constexpr int WRITE_DONE = 0;
constexpr int WRITE_REFUSED = 1;  // nothing was created or changed
constexpr int WRITE_FAILED = 2;   // writing failed; the old file (if any) is kept
int writeWholeFile(const char *path, const unsigned char *data, std::size_t size,
                   const FileState *mustNotBe, ErrorText *why);

// Gives the file at `target` new first bytes and keeps the rest of it, so
// that it holds either its old or its new contents at every moment: temp
// file beside it, the new head written in one go, the old file's bytes past
// the head copied over (cloned where the file system can), flushed to disk,
// renamed over the original, and the folder flushed. Temp files of earlier
// runs that were killed on the way are removed first; one that a running
// copy of the tool is writing is never touched.
//
// Nothing is renamed over the file when it is no longer the one that was
// read: `target` must still be `expected` (same file, size and modification
// time) and `givenPath`, the name the user gave, must still lead to it.
// With `backupPath`, the previous contents are kept under that name (itself
// replaced in one step) when they differ from the new ones.
//
// With `wholeFile`, `head` is the file's whole new contents, of any size,
// and nothing of the old file is copied: the same safe path for a file
// whose tail or size changes (a patched level).
//
// With `tailFrom` (a restore), the bytes past the head come from that file
// instead, which must still be `tailFromExpected`; the new file is as long
// as it is, and the previous contents are kept under `backupPath` even
// when their head is the same. A backup changed while it is copied fails
// the replacement.
//
// Asynchronous signals are held throughout. A caller that holds them
// itself around the call, and releases them once it has reported the
// outcome, makes a signal that came in the meantime end the process only
// after the user has learnt what became of the file.
struct Replacement {
    const char *target;
    const char *givenPath;
    FileState expected;
    const unsigned char *head;
    std::size_t headSize;  // at most expected.size, unless wholeFile
    const char *backupPath;
    bool wholeFile = false;
    const char *tailFrom = nullptr;  // not with wholeFile
    FileState tailFromExpected = {};
};

// The bytes of the old file a replacement copies after the head.
inline std::uint64_t keptTailSize(const Replacement &r)
{
    return r.wholeFile ? 0 : r.expected.size - r.headSize;
}
constexpr int REPLACE_DONE = 0;
constexpr int REPLACE_FAILED = 1;   // the file was left as it was
constexpr int REPLACE_CHANGED = 2;  // changed by someone else since it was read; left as it is
int replaceFileHead(const Replacement &replacement, ErrorText *why);

// What a dry run asks: would replaceFileHead go ahead now? The checks it
// makes before anything is written (the file still as read, write access
// to it and to its folder, no other run of the tool in the middle of
// replacing it), with nothing written. REPLACE_DONE, or REPLACE_FAILED /
// REPLACE_CHANGED with `why`.
int checkReplacement(const Replacement &replacement, ErrorText *why);

#endif
