// files_posix.cpp - files and paths on Linux, macOS and other POSIX systems:
// opening without ever blocking, telling one file from another, and
// replacing a file so that it holds its old or its new bytes at every moment.
//
// Facts relied on: open() with O_NONBLOCK returns at once for a FIFO with no
// writer and is ignored for regular files; rename() within one folder
// replaces a name in one step, for readers running at the same time too, and
// renameat2() with RENAME_EXCHANGE (Linux, most local file systems) swaps
// two names in one step; fsync() of the folder makes a rename durable; an
// flock() lock lasts as long as a descriptor of the file is open, so it dies
// with the process that held it; a file opened with O_TMPFILE (Linux) has
// no name until linkat() gives it one, and dies with its last descriptor;
// copy_file_range() (Linux) copies, or clones, bytes between files inside
// the kernel; sync_file_range() (Linux) starts writing a file's dirty pages
// without waiting, and posix_fadvise(POSIX_FADV_DONTNEED) drops clean
// cached pages of a file; getdents64() (Linux) hands over a folder's
// entries as records of d_reclen bytes each; Linux keeps POSIX ACLs as the
// extended attributes system.posix_acl_*, so copying every attribute
// copies them too.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // copy_file_range, getdents64, O_CLOEXEC on older C libraries
#endif
// A 64-bit off_t for seekStream on 32-bit systems; 64-bit ones have it.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform.h"

#include "swept_folders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// ---- Small pieces ---------------------------------------------------------------

static void setReason(ErrorText *why, const char *step, int error)
{
    if (why == nullptr) {
        return;
    }
    if (step != nullptr) {
        snprintf(why->text, sizeof why->text, "%s failed: %s", step, strerror(error));
    } else {
        snprintf(why->text, sizeof why->text, "%s", strerror(error));
    }
}

static void setReasonText(ErrorText *why, const std::string &text)
{
    if (why != nullptr) {
        snprintf(why->text, sizeof why->text, "%s", text.c_str());
    }
}

static FileState stateOf(const struct stat &info)
{
    FileState state;
    state.kind = S_ISREG(info.st_mode)   ? FILE_KIND_REGULAR
                 : S_ISDIR(info.st_mode) ? FILE_KIND_FOLDER
                                         : FILE_KIND_OTHER;
    state.device = static_cast<std::uint64_t>(info.st_dev);
    state.inode = static_cast<std::uint64_t>(info.st_ino);
    state.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
#if defined(__APPLE__)
    const struct timespec modified = info.st_mtimespec;
    const struct timespec changed = info.st_ctimespec;
#else
    const struct timespec modified = info.st_mtim;
    const struct timespec changed = info.st_ctim;
#endif
    state.modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    state.changedNs = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
    state.links = static_cast<std::uint64_t>(info.st_nlink);
    return state;
}

static FileState missingState()
{
    FileState state;
    state.kind = FILE_KIND_MISSING;
    state.device = 0;
    state.inode = 0;
    state.size = 0;
    state.modifiedNs = 0;
    state.changedNs = 0;
    state.links = 0;
    return state;
}

// A path component that is a file, not a folder, means nothing is there
// either.
static bool isMissingError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// "Not supported here", which some systems say in two ways.
static bool notSupported(int error)
{
#if ENOTSUP != EOPNOTSUPP
    if (error == ENOTSUP) {
        return true;
    }
#endif
    return error == EOPNOTSUPP;
}

static void closeKeepingErrno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

static bool writeAll(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Paths are split and joined by core/path.h's POSIX rules, as everywhere.
constexpr PathStyle POSIX_PATHS = PathStyle::Posix;

static std::string folderOf(const std::string &path)
{
    return folderOf(path, POSIX_PATHS);
}

static std::string nameOf(const std::string &path)
{
    return fileNameOf(path, POSIX_PATHS);
}

static std::string joinPath(const std::string &folder, const std::string &name)
{
    return joinPath(folder, name, POSIX_PATHS);
}

const char *pathSeparators()
{
    return "/";
}

// ---- Reading ---------------------------------------------------------------------

FileResult openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why)
{
    *file = NO_FILE;
    *state = missingState();
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        setReason(why, nullptr, error);
        // Nothing there: stat() would follow the same names to the same
        // nothing. Anything else may be there without opening (a socket,
        // a file we may not read): stat() tells what.
        if (isMissingError(error)) {
            return FileResult::missing;
        }
        struct stat info;
        if (stat(path, &info) == 0) {
            *state = stateOf(info);
        }
        return FileResult::failed;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        setReason(why, nullptr, errno);
        closeKeepingErrno(fd);
        return FileResult::failed;
    }
    // O_NONBLOCK stays set: it means nothing to a regular file, and the
    // caller reads nothing else.
    *state = stateOf(info);
    *file = fd;
    return FileResult::done;
}

// Descriptors kept free of the raised limit: standard streams, inherited
// ones, and what a rewrite opens (level, temp file, folder, backup).
constexpr std::size_t OPEN_FILE_MARGIN = 64;

std::size_t roomForOpenFiles(std::size_t wanted)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    const rlim_t needed = static_cast<rlim_t>(wanted) + OPEN_FILE_MARGIN;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed && limit.rlim_max > limit.rlim_cur) {
        // Raised for this process only. The files it holds open meanwhile
        // are close-on-exec, and a program it starts later inherits no more
        // than the larger limit, as programs started by shells that raise
        // it do.
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
        return wanted;
    }
    return limit.rlim_cur > OPEN_FILE_MARGIN ? static_cast<std::size_t>(limit.rlim_cur - OPEN_FILE_MARGIN) : 0;
}

long long readFromFile(FileHandle file, unsigned char *buffer, std::size_t size, ErrorText *why)
{
    const int fd = static_cast<int>(file);
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = read(fd, buffer + total, size - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            setReason(why, nullptr, errno);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(total);
}

void closeFile(FileHandle file)
{
    if (file != NO_FILE) {
        close(static_cast<int>(file));
    }
}

FileResult describePath(const char *path, FileState *state, ErrorText *why)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        *state = missingState();
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? FileResult::missing : FileResult::failed;
    }
    *state = stateOf(info);
    return FileResult::done;
}

// POSIX file systems take a name as its bytes; one that folds case (a FAT
// stick, say) is told apart by file identity where the file exists.
bool sameNameOnThisSystem(const std::string &a, const std::string &b)
{
    return a == b;
}

FileResult resolvePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    if (!real) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? FileResult::missing : FileResult::failed;
    }
    *resolved = real.get();
    return FileResult::done;
}

FileResult resolveWritePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::string at = path;
    // As many links as the system itself would follow before ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0) {
            if (!isMissingError(errno)) {
                setReason(why, nullptr, errno);
                return FileResult::failed;
            }
            std::string folder;
            const FileResult found = resolvePath(folderOf(at).c_str(), &folder, why);
            if (found != FileResult::done) {
                return found;
            }
            *resolved = joinPath(folder, nameOf(at));
            return FileResult::done;
        }
        if (!S_ISLNK(info.st_mode)) {
            return resolvePath(at.c_str(), resolved, why);
        }
        char buffer[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), buffer, sizeof buffer - 1);
        if (length <= 0) {
            setReason(why, nullptr, length < 0 ? errno : EINVAL);
            return FileResult::failed;
        }
        const std::string pointed(buffer, static_cast<std::size_t>(length));
        at = pathRootLength(pointed, POSIX_PATHS) > 0 ? pointed : joinPath(folderOf(at), pointed);
    }
    setReason(why, nullptr, ELOOP);
    return FileResult::failed;
}

// Devices are files here, refused by what they are when they are opened.
std::string deviceNameOf(const char *)
{
    return std::string();
}

std::string folderNameProblem(const char *)
{
    return std::string();
}

FileResult makeFolder(const char *path, bool *made, ErrorText *why)
{
    if (made != nullptr) {
        *made = false;
    }
    if (mkdir(path, 0777) == 0) {
        static_cast<void>(firstSweepOf(path));  // nothing in it to sweep
        if (made != nullptr) {
            *made = true;
        }
        return FileResult::done;
    }
    const int error = errno;
    struct stat info;
    if (error == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        return FileResult::done;
    }
    if (error == EEXIST) {
        setReasonText(why, "it exists and is not a folder");
    } else {
        setReason(why, nullptr, error);
    }
    return FileResult::failed;
}

FILE *openStream(const char *path, const char *mode)
{
    return fopen(path, mode);
}

std::int64_t seekStream(FILE *stream, std::int64_t offset, int origin)
{
    if (fseeko(stream, static_cast<off_t>(offset), origin) != 0) {
        return -1;
    }
    return static_cast<std::int64_t>(ftello(stream));
}

PathStyle platformPathStyle()
{
    return POSIX_PATHS;
}

// ---- Temp files -------------------------------------------------------------------

// Every temp file of ours is ".<name>.kadromix-XXXXXX" beside the file it
// stands in for, or ".kadromix-XXXXXX" when the long form would not be a
// valid name (see isTempName); a name that fits the system must never
// become unsaveable.
constexpr int TEMP_NAME_ATTEMPTS = 100;

static std::string tempPrefix(const std::string &name)
{
    const std::size_t longLength = 1 + name.size() + (sizeof TEMP_MARK - 1) + TEMP_RANDOM_LENGTH;
    return longLength <= NAME_MAX ? "." + name + TEMP_MARK : std::string(TEMP_MARK);
}

static pid_t processId()
{
    static const pid_t id = getpid();  // the tool never forks
    return id;
}

// Names need only be unlikely to collide: O_EXCL settles the rest. The
// clock is read from user space, so a name costs no system call.
static std::string randomSuffix(unsigned attempt)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t bits = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                         static_cast<std::uint64_t>(processId()) << 20 ^
                         static_cast<std::uint64_t>(attempt) * 0xBF58476D1CE4E5B9ull;
    std::string suffix;
    for (std::size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i) {
        suffix += letters[bits % (sizeof letters - 1)];
        bits /= sizeof letters - 1;
    }
    return suffix;
}

// What an umask leaves of 0666 for a new file, as fopen would have made it.
static mode_t newFileMode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// The file is flock()ed from its first moment, so a later run can tell it
// from the leftover of a killed one: a lock dies with its process.
bool createTempBeside(const char *path, TempMode mode, FileHandle *temp, std::string *tempPath,
                      std::string *folder, ErrorText *why)
{
    *temp = NO_FILE;
    *folder = folderOf(path);
    const std::string prefix = joinPath(*folder, tempPrefix(nameOf(path)));
    const mode_t bits = mode == TempMode::newFile ? newFileMode() : 0600;
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        *tempPath = prefix + randomSuffix(attempt);
        const int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            setReason(why, nullptr, errno);
            return false;
        }
        int lockResult = 0;
        do {
            lockResult = flock(fd, LOCK_EX);
        } while (lockResult != 0 && errno == EINTR);
        // Where the file system has no such locks, no later run can lock the
        // file either, and so none takes it for a leftover: it goes unlocked.
        const bool noLocksHere = lockResult != 0 && (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP);
        struct stat info;
        if ((lockResult == 0 || noLocksHere) && fstat(fd, &info) == 0 && info.st_nlink > 0) {
            *temp = fd;
            return true;
        }
        // Another run took the unlocked new file for a leftover and removed
        // it in the moment before the lock: take another name.
        closeKeepingErrno(fd);
    }
    setReason(why, nullptr, EEXIST);
    return false;
}

// Linux: open() with O_TMPFILE makes a file in a folder without a name,
// and linkat() names it, failing if the name is taken; older kernels and
// file systems without it refuse the open (EISDIR, EOPNOTSUPP).
bool createUnnamedBeside(const char *path, FileHandle *file)
{
    *file = NO_FILE;
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX) && defined(O_TMPFILE)
    const int fd = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, newFileMode());
    if (fd >= 0) {
        *file = fd;
        return true;
    }
#else
    static_cast<void>(path);
#endif
    return false;
}

bool linkUnnamed(FileHandle file, const char *path)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX) && defined(O_TMPFILE)
    const int fd = static_cast<int>(file);
    char opened[32];
    snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, opened, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    // No /proc here (a bare chroot): a process that may look up any file
    // names it by its descriptor alone.
    return errno == ENOENT && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
#else
    static_cast<void>(file);
    static_cast<void>(path);
    return false;
#endif
}

// Removes the entry `entryName` of the open folder `dirFd` if it is a temp
// file of ours that its owner has left behind. A temp file is locked by
// its owner from its first moment to its last, so one that can be locked
// has none. A second name of a file that has another (an earlier version's
// backup link) loses nothing when it goes, whoever holds it.
static void removeIfLeftover(int dirFd, const char *entryName)
{
    if (!isTempName(entryName)) {
        return;
    }
    const int fd = openat(dirFd, entryName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened;
    struct stat named;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        (opened.st_nlink > 1 || flock(fd, LOCK_EX | LOCK_NB) == 0) &&
        fstatat(dirFd, entryName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
        unlinkat(dirFd, entryName, 0);
    }
    close(fd);
}

// What a listing tells of an entry without a look at the entry itself.
struct ListedEntry {
    const char *name;
    std::uint64_t inode;
    bool regular;  // the listing says a regular file (not a link, not unknown)
};

// Calls visit(dirFd, entry, context) for every entry of the folder, "."
// and ".." included. Returns 0, or the errno of opening the folder.
static int visitEntries(const char *folder, void (*visit)(int dirFd, const ListedEntry &entry, void *context),
                        void *context)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX)
    // The entries straight from getdents64: opendir() would fstat the
    // folder only to size its buffer, on every rewrite.
    const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return errno;
    }
    alignas(struct dirent64) char entries[8192];
    for (;;) {
        const ssize_t got = getdents64(dirFd, entries, sizeof entries);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            visit(dirFd, ListedEntry{entry->d_name, entry->d_ino, entry->d_type == DT_REG}, context);
            at += entry->d_reclen;
        }
    }
    close(dirFd);
#else
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        return errno;
    }
    const int dirFd = dirfd(dir);
    while (const struct dirent *entry = readdir(dir)) {
#if defined(DT_REG)
        const bool regular = entry->d_type == DT_REG;
#else
        const bool regular = false;  // no kind in the listing: every name is looked at
#endif
        visit(dirFd, ListedEntry{entry->d_name, static_cast<std::uint64_t>(entry->d_ino), regular}, context);
    }
    closedir(dir);
#endif
    return 0;
}

static void removeEntryIfLeftover(int dirFd, const ListedEntry &entry, void *)
{
    removeIfLeftover(dirFd, entry.name);
}

// The current folder under the name a level in it is rewritten by (its
// resolved name), so that the dialogue's section files, written by bare
// names, and then its level are one look through the folder, not two. The
// tool never changes its folder; should another program rename it during
// the run, the two names differ again and the folder is looked through
// twice, as before.
static std::string sweptName(const std::string &folder)
{
    if (folder != ".") {
        return folder;
    }
    static const std::string current = [] {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
    }();
    return current;
}

// Once a run per folder (swept_folders.h): the listing of a folder the
// run writes in again and again (eleven section files, then the level)
// would find no other leftover than the first time.
void removeLeftoverTemps(const char *path)
{
    const std::string folder = folderOf(path);
    if (firstSweepOf(sweptName(folder))) {
        static_cast<void>(visitEntries(folder.c_str(), removeEntryIfLeftover, nullptr));
    }
}

struct FolderVisit {
    void (*visit)(const char *name, void *context);
    void *context;
};

static void visitNamed(int, const ListedEntry &entry, void *context)
{
    if (strcmp(entry.name, ".") != 0 && strcmp(entry.name, "..") != 0) {
        const FolderVisit *folderVisit = static_cast<const FolderVisit *>(context);
        folderVisit->visit(entry.name, folderVisit->context);
    }
}

FileResult listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
                      ErrorText *why)
{
    FolderVisit folderVisit = {visit, context};
    const int error = visitEntries(folder, visitNamed, &folderVisit);
    if (error != 0) {
        setReason(why, nullptr, error);
        return isMissingError(error) ? FileResult::missing : FileResult::failed;
    }
    return FileResult::done;
}

struct RegularFilesVisit {
    std::vector<ListedFile> *files;
    FileState *state;
    bool described;
    bool inodesAsStat;  // the listing's inodes are the ones stat() gives
    int error;
};

// File systems whose listing gives every entry the inode number stat()
// gives it: the common local ones. Elsewhere (overlayfs, whose lower
// files may be listed by another number; network file systems; other
// systems than Linux) nothing is taken from the listing.
static bool listsInodesAsStat(int dirFd)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX)
    struct statfs system;
    if (fstatfs(dirFd, &system) != 0) {
        return false;
    }
    const unsigned long kinds[] = {
        0xEF53ul,      // ext2, ext3, ext4
        0x58465342ul,  // XFS
        0x9123683Eul,  // Btrfs
        0x01021994ul,  // tmpfs
    };
    const unsigned long kind = static_cast<unsigned long>(system.f_type);
    return std::any_of(std::begin(kinds), std::end(kinds), [kind](unsigned long listed) { return listed == kind; });
#else
    static_cast<void>(dirFd);
    return false;
#endif
}

static void noteRegularFile(int dirFd, const ListedEntry &entry, void *context)
{
    RegularFilesVisit *found = static_cast<RegularFilesVisit *>(context);
    if (!found->described) {
        // The folder as it is open, so that its device is the one its
        // entries are on.
        struct stat info;
        found->described = true;
        if (fstat(dirFd, &info) != 0) {
            found->error = errno;
        } else {
            *found->state = stateOf(info);
            found->inodesAsStat = listsInodesAsStat(dirFd);
        }
    }
    if (entry.regular && found->inodesAsStat && found->error == 0) {
        found->files->push_back(ListedFile{entry.name, entry.inode});
    }
}

FileResult listRegularFiles(const char *folder, FileState *state, std::vector<ListedFile> *files, ErrorText *why)
{
    files->clear();
    *state = missingState();
    RegularFilesVisit found = {files, state, false, false, 0};
    int error = visitEntries(folder, noteRegularFile, &found);
    if (error == 0 && !found.described) {
        error = EIO;  // not even "." listed
    }
    if (error == 0) {
        error = found.error;
    }
    if (error != 0) {
        files->clear();
        setReason(why, nullptr, error);
        return isMissingError(error) ? FileResult::missing : FileResult::failed;
    }
    return FileResult::done;
}

// ---- Checks ------------------------------------------------------------------------

FileRules fileRules()
{
    return FileRules{1, 0, "set permissions"};
}

void waitMilliseconds(unsigned ms)
{
    struct timespec wait = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

FileResult checkMayWrite(const char *path, ErrorText *why)
{
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) {
        return FileResult::done;
    }
    setReason(why, nullptr, errno);
    return isMissingError(errno) ? FileResult::missing : FileResult::failed;
}

bool checkMayCreateBeside(const char *path, std::string *folder, ErrorText *why)
{
    *folder = folderOf(path);
    if (faccessat(AT_FDCWD, folder->c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

bool checkReplaceable(const char *path, ErrorText *why)
{
    struct stat info;
    if (lstat(path, &info) != 0) {
        if (isMissingError(errno)) {
            return true;
        }
        setReason(why, nullptr, errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        setReason(why, nullptr, EISDIR);  // what rename() would say
        return false;
    }
    return true;
}

// ---- Holding and locking -------------------------------------------------------------

HoldResult holdFile(const char *path, FileHandle *held, FileState *state, ErrorText *why)
{
    *held = NO_FILE;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? HoldResult::missing : HoldResult::failed;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        setReason(why, nullptr, errno);
        closeKeepingErrno(fd);
        return HoldResult::failed;
    }
    *state = stateOf(info);
    *held = fd;
    return HoldResult::held;
}

bool stateOfFile(FileHandle file, FileState *state, ErrorText *why)
{
    struct stat info;
    if (fstat(static_cast<int>(file), &info) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    *state = stateOf(info);
    return true;
}

// flock() on the file being replaced, through the descriptor the tail is
// copied from: it lives on the open file, so it needs no file of its own and
// ends with the process however that ends; a run that waited for it looks
// at the level by its name once it has it, and finds the file another run
// renamed there. Programs that do not take it (an editor, cp) are seen only
// by the check itself.
bool lockHeldFile(FileHandle held, ErrorText *why)
{
    while (flock(static_cast<int>(held), LOCK_EX) != 0) {
        if (errno != EINTR) {
            setReason(why, nullptr, errno);
            return false;
        }
    }
    return true;
}

LockProbe probeLock(FileHandle held, ErrorText *why)
{
    if (flock(static_cast<int>(held), LOCK_SH | LOCK_NB) == 0) {
        return LockProbe::free;  // given up with the descriptor
    }
    if (errno == EWOULDBLOCK) {
        return LockProbe::taken;
    }
    setReason(why, nullptr, errno);
    return LockProbe::failed;
}

// ---- Writing the new file ---------------------------------------------------------------

bool writeToFile(FileHandle file, const unsigned char *data, std::size_t size, ErrorText *why)
{
    if (!writeAll(static_cast<int>(file), data, size)) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

bool writeFileAt(FileHandle file, std::uint64_t offset, const unsigned char *data, std::size_t size, ErrorText *why)
{
    const int fd = static_cast<int>(file);
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            setReason(why, nullptr, written < 0 ? errno : EIO);
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

long long readFileAt(FileHandle file, std::uint64_t offset, unsigned char *buffer, std::size_t size, ErrorText *why)
{
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = pread(static_cast<int>(file), buffer + total, size - total,
                                  static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            setReason(why, nullptr, errno);
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(total);
}

constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;

CopyResult copyFileRange(FileHandle fromFile, std::uint64_t offset, FileHandle toFile, std::uint64_t length,
                         ErrorText *why)
{
    const int from = static_cast<int>(fromFile);
    const int to = static_cast<int>(toFile);
    off_t position = static_cast<off_t>(offset);
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX)
    while (length > 0) {
        const std::size_t piece = length > (std::uint64_t{1} << 30) ? std::size_t{1} << 30
                                                                      : static_cast<std::size_t>(length);
        const ssize_t copied = copy_file_range(from, &position, to, nullptr, piece, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM || errno == ETXTBSY) {
                break;  // not between these two files: copy it ourselves, from where it stopped
            }
            setReason(why, nullptr, errno);
            return CopyResult::failed;
        }
        if (copied == 0) {
            return CopyResult::shrank;
        }
        length -= static_cast<std::uint64_t>(copied);
    }
    if (length == 0) {
        return CopyResult::done;
    }
#endif
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[COPY_CHUNK]);
    if (!buffer) {
        setReason(why, nullptr, ENOMEM);
        return CopyResult::failed;
    }
    while (length > 0) {
        const std::size_t piece = length > COPY_CHUNK ? COPY_CHUNK : static_cast<std::size_t>(length);
        const ssize_t got = pread(from, buffer.get(), piece, position);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            setReason(why, nullptr, errno);
            return CopyResult::failed;
        }
        if (got == 0) {
            return CopyResult::shrank;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got))) {
            setReason(why, nullptr, errno);
            return CopyResult::failed;
        }
        position += got;
        length -= static_cast<std::uint64_t>(got);
    }
    return CopyResult::done;
}

#if defined(__linux__)
// One attribute of `from` onto `to`, unless `to` has it already with the
// same value (a security label its folder gives every new file). Returns
// the errno of a failure, or 0.
static int copyAttribute(int from, int to, const char *name)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = fgetxattr(from, name, nullptr, 0);
        if (size < 0) {
            return errno == ENODATA ? 0 : errno;  // gone meanwhile: nothing to keep
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fgetxattr(from, name, &value[0], value.size());
        if (got < 0 && errno == ERANGE) {
            continue;  // grew meanwhile
        }
        if (got < 0) {
            return errno == ENODATA ? 0 : errno;
        }
        value.resize(static_cast<std::size_t>(got));
        std::string present(value.size(), '\0');
        if (fgetxattr(to, name, &present[0], present.size()) == got && present == value) {
            return 0;
        }
        return fsetxattr(to, name, value.data(), value.size(), 0) == 0 ? 0 : errno;
    }
    return ERANGE;
}

static std::string attributeNote(const char *name, int error)
{
    const bool acl = strncmp(name, "system.posix_acl_", 17) == 0;
    return std::string(acl ? "its access control list (" : "its extended attribute ") + name +
           (acl ? ")" : "") + " was not kept: " + strerror(error);
}

// Every extended attribute the reader may see, ACLs among them. Where the
// file system has none there is nothing to keep.
static void copyAttributes(int from, int to, std::vector<std::string> *notes)
{
    std::string names;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = flistxattr(from, nullptr, 0);
        if (size <= 0) {
            if (size < 0 && !notSupported(errno)) {
                notes->push_back(std::string("its extended attributes were not kept: ") + strerror(errno));
            }
            return;
        }
        names.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = flistxattr(from, &names[0], names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            notes->push_back(std::string("its extended attributes were not kept: ") + strerror(errno));
            return;
        }
        names.clear();
    }
    for (std::size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        const int error = copyAttribute(from, to, name);
        if (error != 0) {
            notes->push_back(attributeNote(name, error));
        }
        at += strlen(name) + 1;
    }
}
#endif

bool giveAttributes(FileHandle fromFile, FileHandle toFile, std::vector<std::string> *notes, ErrorText *why)
{
    const int from = static_cast<int>(fromFile);
    const int to = static_cast<int>(toFile);
    struct stat original;
    struct stat temp;
    if (fstat(from, &original) != 0 || fstat(to, &temp) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    // Keep the owner where we may (only root may give a file away; a member
    // of the group may still keep the group), then the permission bits,
    // after chown since chown can clear set-id bits. Another owner than the
    // original is acceptable; losing data is not.
    if (temp.st_uid != original.st_uid || temp.st_gid != original.st_gid) {
        if (fchown(to, original.st_uid, original.st_gid) != 0) {
            static_cast<void>(fchown(to, static_cast<uid_t>(-1), original.st_gid));
        }
    }
    if (fchmod(to, original.st_mode & 07777) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    // After the permission bits: an access ACL sets them too, as the
    // original's did.
#if defined(__linux__)
    copyAttributes(from, to, notes);
#else
    static_cast<void>(notes);
#endif
    return true;
}

bool giveAttributesOf(const char *from, FileHandle toFile, ErrorText *why)
{
    const int to = static_cast<int>(toFile);
    struct stat existing;
    if (stat(from, &existing) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    // Keep who may read it: the owner where we may (only root may give a
    // file away), then the permission bits, which chown can clear.
    if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
        static_cast<void>(fchown(to, existing.st_uid, existing.st_gid));
    }
    if (fchmod(to, existing.st_mode & 07777) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

bool flushFile(FileHandle file, ErrorText *why)
{
    if (fsync(static_cast<int>(file)) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

void startFlushing(FileHandle file)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX)
    static_cast<void>(sync_file_range(static_cast<int>(file), 0, 0, SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(file);
#endif
}

void forgetCachedPages(FileHandle file)
{
#ifdef POSIX_FADV_DONTNEED
    static_cast<void>(posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_DONTNEED));
#else
    static_cast<void>(file);
#endif
}

bool closeKeepingHold(FileHandle *temp, ErrorText *why)
{
    const int fd = static_cast<int>(*temp);
    const int lock = dup(fd);  // the lock lives on the open file, which this keeps open
    *temp = lock >= 0 ? lock : NO_FILE;
    if (close(fd) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

// ---- Names ----------------------------------------------------------------------------

RenameResult renameHeldOver(FileHandle, const char *fromPath, const char *to, ErrorText *why)
{
    return renameOver(fromPath, to, why);
}

RenameResult renameOver(const char *from, const char *to, ErrorText *why)
{
    if (rename(from, to) != 0) {
        setReason(why, nullptr, errno);
        return RenameResult::failed;
    }
    return RenameResult::done;
}

RenameResult renameNoReplace(const char *from, const char *to, ErrorText *why)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX) && defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return RenameResult::done;
    }
    if (errno == EEXIST) {
        setReason(why, nullptr, errno);
        return RenameResult::exists;
    }
    if (errno != EINVAL && errno != ENOSYS && !notSupported(errno)) {
        setReason(why, nullptr, errno);
        return RenameResult::failed;
    }
#endif
    // Without a rename that refuses to replace, a look first; only a run
    // that creates the very name in between could be overwritten.
    struct stat info;
    if (lstat(to, &info) == 0) {
        setReason(why, nullptr, EEXIST);
        return RenameResult::exists;
    }
    return renameOver(from, to, why);
}

RenameResult exchangeNames(const char *a, const char *b, ErrorText *why)
{
#if defined(__linux__) && !defined(KADROMIX_PORTABLE_POSIX) && defined(RENAME_EXCHANGE)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) {
        return RenameResult::done;
    }
    if (errno == EINVAL || errno == ENOSYS || notSupported(errno)) {
        return RenameResult::unsupported;  // not on this file system (NFS, FAT, older kernels)
    }
    setReason(why, nullptr, errno);
    return RenameResult::failed;
#else
    static_cast<void>(a);
    static_cast<void>(b);
    static_cast<void>(why);
    return RenameResult::unsupported;
#endif
}

LinkResult linkName(const char *existing, const char *name, ErrorText *why)
{
    if (link(existing, name) == 0) {
        return LinkResult::done;
    }
    const int error = errno;
    setReason(why, nullptr, error);
    if (error == EEXIST) {
        return LinkResult::exists;
    }
    // No hard links on this file system (FAT, some network ones), or not
    // between these names: a copy does instead.
    if (error == EPERM || error == EXDEV || notSupported(error) || error == EMLINK || error == ENOSYS) {
        return LinkResult::unsupported;
    }
    return LinkResult::failed;
}

bool removeName(const char *path, ErrorText *why)
{
    if (unlink(path) != 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    return true;
}

void flushFolderOf(const char *path)
{
    const int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// ---- Whole files --------------------------------------------------------------------

// The file a link leads to, so that a new section file replaces that file
// and the link stays a link; for a link to nothing yet, the file it names,
// created as writing through the link always did.
static bool linkTarget(const char *path, std::string *target, ErrorText *why)
{
    std::string resolved;
    if (resolvePath(path, &resolved, why) == FileResult::done) {
        *target = resolved;
        return true;
    }
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path, buffer, sizeof buffer - 1);
    if (length <= 0) {
        setReason(why, nullptr, errno);
        return false;
    }
    const std::string pointed(buffer, static_cast<std::size_t>(length));
    *target = pathRootLength(pointed, POSIX_PATHS) > 0 ? pointed : joinPath(folderOf(path), pointed);
    return true;
}

FileResult describeWriteTarget(const char *path, std::string *target, FileState *state, ErrorText *why)
{
    *state = missingState();
    *target = path;
    // One look at the name itself; only a link needs a second one at what
    // it leads to.
    struct stat existing;
    bool exists = lstat(path, &existing) == 0;
    const bool isLink = exists && S_ISLNK(existing.st_mode);
    if (!exists && !isMissingError(errno)) {
        setReason(why, nullptr, errno);
        return FileResult::failed;
    }
    if (isLink && stat(path, &existing) != 0) {
        if (!isMissingError(errno)) {
            setReason(why, nullptr, errno);
            return FileResult::failed;
        }
        exists = false;  // a link to nothing yet: the new file is created behind it
    }
    if (exists) {
        *state = stateOf(existing);
    }
    if (isLink && !linkTarget(path, target, why)) {
        return FileResult::failed;
    }
    return exists ? FileResult::done : FileResult::missing;
}
