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

#include "core/path.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
// volume serial number and file index) tell which file it is; size,
// modification time and change time tell whether it was written since: a
// program that writes in place and then sets the modification time back
// (`touch -r`) still moves the change time, which no program can set.
struct FileState {
    FileKind kind;
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    std::int64_t modifiedNs;  // nanoseconds since some fixed epoch
    std::int64_t changedNs;   // the same for the change time; 0 where the system keeps none
    std::uint64_t links;      // how many names the file has (1 for most)
};

// Both are existing files and the same one.
inline bool sameFile(const FileState &a, const FileState &b)
{
    return a.kind != FILE_KIND_MISSING && b.kind != FILE_KIND_MISSING &&
           a.device == b.device && a.inode == b.inode;
}

// The same file, with the same size, modification and change time.
inline bool sameFileUnchanged(const FileState &a, const FileState &b)
{
    return sameFile(a, b) && a.size == b.size && a.modifiedNs == b.modifiedNs && a.changedNs == b.changedNs;
}

// The outcome of the operations below that tell a missing file apart.
enum class FileResult {
    done,
    missing,  // nothing at that path (or a link to nothing)
    failed,   // see the ErrorText
};

// A file opened by openFileForReading or held by holdFile: a descriptor on
// POSIX, a HANDLE on Windows, or NO_FILE.
using FileHandle = std::intptr_t;
constexpr FileHandle NO_FILE = -1;

// The characters that end a folder's name in a path: "/" on POSIX, "/\" on
// Windows.
const char *pathSeparators();

// Opens an existing file for reading without ever waiting: a FIFO, socket
// or device is opened (or refused) at once, never waited on for a writer.
// `state` describes what was opened, so the caller can refuse anything but
// a regular file before reading a byte of it. *file is NO_FILE unless
// done. When the open itself fails, `state` still tells what is there if
// that can be seen (a socket, say, is FILE_KIND_OTHER), and is
// FILE_KIND_MISSING otherwise.
FileResult openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why);

// Reads until `size` bytes are in or the file ends, retrying interrupted
// and partial reads. Returns the number of bytes read, or -1 with `why`.
long long readFromFile(FileHandle file, unsigned char *buffer, std::size_t size, ErrorText *why);

void closeFile(FileHandle file);

// Room for `wanted` more files open at once, for a caller that opens many
// before it reads them: where the system limits a process's open files
// (POSIX: RLIMIT_NOFILE), the soft limit is raised toward the hard one as
// far as needed, leaving a margin for the files the process opens besides.
// Returns how many of the `wanted` fit (all of them on Windows, whose
// handles have no such small limit).
std::size_t roomForOpenFiles(std::size_t wanted);

// A file's bytes mapped into memory for reading instead of copied: the
// large files of a patch, which would otherwise take fresh memory as large
// as themselves. Mapped, a file that another program shrinks does not end
// the process (SIGBUS on POSIX): the bytes past its new end read as zeros,
// and mappedFileIntact says false from then on, so the caller refuses what
// it made of them. Where the system maps no such file, or too many are
// mapped already, mapFileForReading fails and the caller reads the file
// instead. A file must be unmapped before it is replaced.
struct MappedFile {
    const unsigned char *bytes = nullptr;
    std::size_t size = 0;
    std::size_t slot = 0;  // the platform's own
};
FileResult mapFileForReading(FileHandle file, std::uint64_t size, MappedFile *mapped, ErrorText *why);
bool mappedFileIntact(const MappedFile &mapped);
void unmapFile(MappedFile *mapped);

// What `path` leads to, links followed (state kind FILE_KIND_MISSING when
// missing).
FileResult describePath(const char *path, FileState *state, ErrorText *why);

// The absolute path of the file `path` leads to, every link resolved.
FileResult resolvePath(const char *path, std::string *resolved, ErrorText *why);

// Calls visit(name, context) for each entry of the folder but "." and
// "..", in no particular order.
FileResult listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
                      ErrorText *why);

// A regular file of a folder as the folder's listing shows it: its name,
// and its inode on the folder's device.
struct ListedFile {
    std::string name;
    std::uint64_t inode;
};

// One read of the folder's listing for a caller that would otherwise look
// at many of its names one by one: *state the folder itself, *files each
// entry the listing alone shows to be a regular file. Anything else (a
// link, an entry of a kind the listing does not tell) is left out, for the
// caller to look at by its name; so is every entry of a file system whose
// listing may tell another inode than the file has (overlayfs, network
// file systems: only ext2/3/4, XFS, Btrfs and tmpfs on Linux list any). A file mounted over an entry is
// listed as the entry it covers: whoever opens it checks it is the listed
// one.
FileResult listRegularFiles(const char *folder, FileState *state, std::vector<ListedFile> *files, ErrorText *why);

// The absolute path of the file that writing at `path` would end up in:
// every link resolved, a link to nothing leading to the file it names, a
// name not there yet placed in its folder's real path. Missing when that
// cannot be told (the folder itself is missing).
FileResult resolveWritePath(const char *path, std::string *resolved, ErrorText *why);

// Whether two names of entries in one folder lead to the same entry once
// the system has read them: the same bytes on POSIX; on Windows, once each
// is made absolute and loses the trailing dots and spaces that Win32 drops
// (a \\?\ name is taken literally), equal with case folded beyond ASCII
// as the file system folds it.
bool sameNameOnThisSystem(const std::string &a, const std::string &b);

// The device a name stands for instead of a file, as the device is called
// ("NUL", "COM1"), or empty. On Windows a last name that Win32 turns into a
// device whatever its folder and extension (NUL, AUX.DAT, com1.txt, never
// in a \\?\ name); on POSIX never, as a device there is a file in /dev,
// told by what it is once it is looked at.
std::string deviceNameOf(const char *path);

// Why the files in `folder` could not be reached by joining their names to
// it, in words for a message about the folder, or empty when they can. On
// Windows a device name, and a name whose end (a space, dots) Win32 drops
// when it stands alone but keeps when a file's name follows it ("out "
// names the folder out, but "out \x" is not in it); on POSIX nothing.
std::string folderNameProblem(const char *folder);

// Creates the folder unless it exists as one already; *made (when not
// null) says whether this call made it, empty. On Windows a name that is
// only another folder's short (8.3) name is refused: it is that other
// folder.
FileResult makeFolder(const char *path, bool *made, ErrorText *why);

// fopen for the paths kept inside.
FILE *openStream(const char *path, const char *mode);

// fseek with 64-bit offsets, then the position it left the stream at: -1
// when the stream cannot seek there (a pipe, say).
std::int64_t seekStream(FILE *stream, std::int64_t offset, int origin);

// The rules paths follow on this system (core/path.h), for the code above
// this layer that splits or joins them.
PathStyle platformPathStyle();

// ---- The mechanisms a safe rewrite is made of -------------------------------------
// Each is one system call or a small fixed group of them with one error
// path; `why` gets the system's own words. In which order they are called,
// and what a failure means for the file, is decided once for every system
// by the rewrite (rewrite.h). Windows and POSIX differ in a few rules the
// rewrite asks about here: how long a file another program holds open is
// waited for, and whether a file can be renamed over one that is open
// (renameHeldOver says, by its result).

struct FileRules {
    int busyAttempts;           // tries of a rename another program's handle keeps out (1: no retry)
    unsigned busyRetryDelayMs;  // the wait between two of them
    const char *attributesStep; // what giveAttributes is called in messages
};
FileRules fileRules();
void waitMilliseconds(unsigned ms);

// May this process replace the file at `path`? A rename would replace a
// read-only file as readily as any other, so this is asked first: write
// access on POSIX; on Windows the read-only attribute ("the file is
// read-only") and an open for writing.
FileResult checkMayWrite(const char *path, ErrorText *why);

// Could a temp file be created beside `path`? Write access to its folder,
// where the system can tell without creating one; *folder is that folder
// as messages name it.
bool checkMayCreateBeside(const char *path, std::string *folder, ErrorText *why);

// Could a rename put another file at `path` (a backup's place)? Not when a
// folder is there, the name is too long for the file system, or (Windows)
// a read-only file is there.
bool checkReplaceable(const char *path, ErrorText *why);

// Opens the file that is to be replaced and keeps it open ("held") until
// the rewrite ends: its bytes past the new head are copied from this very
// file, its lock is taken through it, and on Windows the hold keeps every
// other writer out (another program that has it open for writing now is
// waited for a while). `busy`: another program keeps it out.
enum class HoldResult { held, missing, busy, failed };
HoldResult holdFile(const char *path, FileHandle *held, FileState *state, ErrorText *why);

// What an open handle leads to now.
bool stateOfFile(FileHandle file, FileState *state, ErrorText *why);

// The lock that orders the final check and the rename of every kadromix
// run rewriting one file (flock on POSIX, waited for; on Windows the hold is
// that lock already). probeLock asks without waiting or keeping it.
bool lockHeldFile(FileHandle held, ErrorText *why);
enum class LockProbe { free, taken, failed };
LockProbe probeLock(FileHandle held, ErrorText *why);

// What writing at `path` would replace: *target is the file itself (through
// a link, the file it leads to; for a link to nothing, the file it names)
// and *state what is there now (FILE_KIND_MISSING: nothing yet; a device
// name is FILE_KIND_OTHER).
FileResult describeWriteTarget(const char *path, std::string *target, FileState *state, ErrorText *why);

// Removes the temp files beside `path` that runs killed on the way left,
// whatever file they stood in for; one that a running copy holds is never
// touched, and neither is a name that only looks like one.
void removeLeftoverTemps(const char *path);

// Creates a new temp file beside `path` (".NAME.kadromix-XXXXXX", or
// ".kadromix-XXXXXX" where the long form would not be a valid name), held
// so that no leftover search takes it for a dead run's until it is closed.
// A private one is for the owner only until giveAttributes; a new one gets
// the mode a new file gets. *folder names the folder for messages.
enum class TempMode { privateFile, newFile };
bool createTempBeside(const char *path, TempMode mode, FileHandle *temp, std::string *tempPath,
                      std::string *folder, ErrorText *why);

// A new file with no name yet, in the folder that `path` is in, with the
// mode a new file gets; linkUnnamed then gives it the name `path`, which
// must be free. Until then no other program sees it, and it is gone with
// the process if that dies first, so no leftover search needs to spare it
// and no lock is taken. False where the system or the file system makes
// no such files, or gives no name to one (a name there already: a file,
// a link, a folder), or for any other reason: the caller then writes the
// file by createTempBeside, whose steps say what is wrong, if anything is.
bool createUnnamedBeside(const char *path, FileHandle *file);
bool linkUnnamed(FileHandle file, const char *path);

// Is `name` (an entry of a folder) what createTempBeside names its files:
// ".NAME.kadromix-" or ".kadromix-" and six letters or digits, nothing else?
constexpr char TEMP_MARK[] = ".kadromix-";
constexpr std::size_t TEMP_RANDOM_LENGTH = 6;
inline bool isTempName(const char *name)
{
    std::size_t length = 0;
    while (name[length] != '\0') {
        ++length;
    }
    const std::size_t markLength = sizeof TEMP_MARK - 1;
    if (name[0] != '.' || length < markLength + TEMP_RANDOM_LENGTH) {
        return false;
    }
    const std::size_t mark = length - TEMP_RANDOM_LENGTH - markLength;
    for (std::size_t at = 0; at < markLength; ++at) {
        if (name[mark + at] != TEMP_MARK[at]) {
            return false;
        }
    }
    for (std::size_t at = length - TEMP_RANDOM_LENGTH; at < length; ++at) {
        const char c = name[at];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

bool writeToFile(FileHandle file, const unsigned char *data, std::size_t size, ErrorText *why);
// The same at `offset`, over what is there.
bool writeFileAt(FileHandle file, std::uint64_t offset, const unsigned char *data, std::size_t size, ErrorText *why);

// Reads up to `size` bytes at `offset`: the count, short only at the end of
// the file, or -1.
long long readFileAt(FileHandle file, std::uint64_t offset, unsigned char *buffer, std::size_t size,
                     ErrorText *why);

// Appends `length` bytes of `from`, starting at `offset`, to `to`: inside
// the kernel where it can (a clone on file systems that share blocks),
// through a buffer where it cannot. `shrank`: `from` ended early, cut short
// by someone else.
enum class CopyResult { done, shrank, failed };
CopyResult copyFileRange(FileHandle from, std::uint64_t offset, FileHandle to, std::uint64_t length,
                         ErrorText *why);

// Gives the new file `to` what the old one `from` has besides its bytes:
// POSIX owner (where this process may), permission bits, extended
// attributes and ACLs; Windows hidden, system and not-indexed attributes
// and the creation time. Failing to set the permissions or attributes
// fails; an extended attribute or ACL that cannot be kept is one line in
// *notes.
bool giveAttributes(FileHandle from, FileHandle to, std::vector<std::string> *notes, ErrorText *why);
// The same from a file not held, by its path (a section file's previous
// version); no notes.
bool giveAttributesOf(const char *from, FileHandle to, ErrorText *why);

bool flushFile(FileHandle file, ErrorText *why);

// Hints that only change when the system does its work. startFlushing
// sets the file's written bytes on their way to the disk and returns
// without waiting for them (flushFile then waits for what is left);
// forgetCachedPages lets the system drop the pages it keeps of the file
// now, its bytes staying as they are on the disk. Where the system takes
// no such hint, nothing happens; flushFile still reports what failed.
void startFlushing(FileHandle file);
void forgetCachedPages(FileHandle file);

// Closes a written temp file so that a late write error shows (NFS reports
// some only then), yet keeps it held until it is renamed: *temp becomes the
// handle that holds it.
bool closeKeepingHold(FileHandle *temp, ErrorText *why);

// Renames. `busy`: another program's open handle keeps it out for now.
// renameHeldOver moves the open file `from` (at fromPath) over `to` while
// this process still holds `to` open: `unsupported` where the system
// cannot (Windows without POSIX rename semantics: wine, FAT), which then
// needs renameOver with `to` closed. exchangeNames swaps two names in one
// step; `unsupported` where the system or file system cannot.
// renameNoReplace leaves a file already at `to` alone: `exists`.
enum class RenameResult { done, busy, exists, unsupported, failed };
RenameResult renameHeldOver(FileHandle from, const char *fromPath, const char *to, ErrorText *why);
RenameResult renameOver(const char *from, const char *to, ErrorText *why);
RenameResult renameNoReplace(const char *from, const char *to, ErrorText *why);
RenameResult exchangeNames(const char *a, const char *b, ErrorText *why);

// Gives the file at `existing` the second name `name`, which must be free:
// `exists` when it is not, `unsupported` where the file system has no hard
// links.
enum class LinkResult { done, exists, unsupported, failed };
LinkResult linkName(const char *existing, const char *name, ErrorText *why);

bool removeName(const char *path, ErrorText *why);

// Makes renames in the folder of `path` durable; the data is safe either way.
void flushFolderOf(const char *path);

// ---- Other programs (platform/process_*.cpp) --------------------------------------

// Runs the program `arguments[0]`, found as the system finds a command (on
// PATH), with the rest as its arguments, no shell between, nothing on its
// standard input; gives back what it wrote to its standard output and
// standard error and its exit status. `notFound`: no such program.
enum class RunResult { done, notFound, failed };
RunResult runProgram(const std::vector<std::string> &arguments, std::string *output, std::string *errors,
                     int *status, ErrorText *why);

// The absolute path of the program file this process was started from, as
// another program should name it to start it again: on POSIX `argv0` made
// absolute (against the current folder, or found on PATH for a bare name)
// with its last name left as it is, so that a link to the tool (an
// installed one, say) stays the link; on Windows the module's own file.
FileResult programPath(const char *argv0, std::string *path, ErrorText *why);

#endif
