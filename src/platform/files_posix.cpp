// files_posix.cpp - files and paths on Linux, macOS and other POSIX systems:
// opening without ever blocking, telling one file from another, and
// replacing a file so that it holds its old or its new bytes at every moment.
//
// Facts relied on: open() with O_NONBLOCK returns at once for a FIFO with no
// writer and is ignored for regular files; rename() within one folder
// replaces a name in one step, for readers running at the same time too;
// fsync() of the folder makes a rename durable; an flock() lock lasts as
// long as a descriptor of the file is open, so it dies with the process
// that held it; copy_file_range() (Linux) copies, or clones, bytes between
// files inside the kernel; getdents64() (Linux) hands over a folder's
// entries as records of d_reclen bytes each.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // copy_file_range, getdents64, O_CLOEXEC on older C libraries
#endif
// A 64-bit off_t for seekStream on 32-bit systems; 64-bit ones have it.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
#else
    const struct timespec modified = info.st_mtim;
#endif
    state.modifiedNs = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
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
    return state;
}

// A path component that is a file, not a folder, means nothing is there
// either.
static bool isMissingError(int error)
{
    return error == ENOENT || error == ENOTDIR;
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

static std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

static std::string nameOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string joinPath(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// ---- Reading ---------------------------------------------------------------------

int openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why)
{
    *file = NO_FILE;
    *state = missingState();
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info;
        if (stat(path, &info) == 0) {
            *state = stateOf(info);  // a socket, say: there, but not for opening
        }
        setReason(why, nullptr, error);
        return isMissingError(error) && state->kind == FILE_KIND_MISSING ? FILE_MISSING : FILE_FAILED;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        setReason(why, nullptr, errno);
        closeKeepingErrno(fd);
        return FILE_FAILED;
    }
    // O_NONBLOCK stays set: it means nothing to a regular file, and the
    // caller reads nothing else.
    *state = stateOf(info);
    *file = fd;
    return FILE_DONE;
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

int describePath(const char *path, FileState *state, ErrorText *why)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        *state = missingState();
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? FILE_MISSING : FILE_FAILED;
    }
    *state = stateOf(info);
    return FILE_DONE;
}

// POSIX file systems take a name as its bytes; one that folds case (a FAT
// stick, say) is told apart by file identity where the file exists.
bool sameNameOnThisSystem(const std::string &a, const std::string &b)
{
    return a == b;
}

int resolvePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    if (!real) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? FILE_MISSING : FILE_FAILED;
    }
    *resolved = real.get();
    return FILE_DONE;
}

int resolveWritePath(const char *path, std::string *resolved, ErrorText *why)
{
    std::string at = path;
    // As many links as the system itself would follow before ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(at.c_str(), &info) != 0) {
            if (!isMissingError(errno)) {
                setReason(why, nullptr, errno);
                return FILE_FAILED;
            }
            std::string folder;
            const int found = resolvePath(folderOf(at).c_str(), &folder, why);
            if (found != FILE_DONE) {
                return found;
            }
            *resolved = joinPath(folder, nameOf(at));
            return FILE_DONE;
        }
        if (!S_ISLNK(info.st_mode)) {
            return resolvePath(at.c_str(), resolved, why);
        }
        char buffer[PATH_MAX];
        const ssize_t length = readlink(at.c_str(), buffer, sizeof buffer - 1);
        if (length <= 0) {
            setReason(why, nullptr, length < 0 ? errno : EINVAL);
            return FILE_FAILED;
        }
        const std::string pointed(buffer, static_cast<std::size_t>(length));
        at = pointed[0] == '/' ? pointed : joinPath(folderOf(at), pointed);
    }
    setReason(why, nullptr, ELOOP);
    return FILE_FAILED;
}

int makeFolder(const char *path, ErrorText *why)
{
    if (mkdir(path, 0777) == 0) {
        return FILE_DONE;
    }
    const int error = errno;
    struct stat info;
    if (error == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        return FILE_DONE;
    }
    if (error == EEXIST) {
        setReasonText(why, "it exists and is not a folder");
    } else {
        setReason(why, nullptr, error);
    }
    return FILE_FAILED;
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
    return PathStyle::Posix;
}

// ---- Temp files -------------------------------------------------------------------

// Every temp file of ours is ".<name>.kadromix-XXXXXX" beside the file it
// stands in for, or ".kadromix-XXXXXX" when the long form would not be a
// valid name; a name that fits the system must never become unsaveable.
static const char TEMP_MARK[] = ".kadromix-";
constexpr std::size_t TEMP_RANDOM_LENGTH = 6;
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

// Creates a new temp file beside `name` in `folder`. With `locked`, the
// file is flock()ed from its first moment, so a later run can tell it from
// the leftover of a killed one: a lock dies with its process.
static int createTemp(const std::string &folder, const std::string &name, mode_t mode,
                      bool locked, std::string *tempPath, struct stat *created = nullptr)
{
    const std::string prefix = joinPath(folder, tempPrefix(name));
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        *tempPath = prefix + randomSuffix(attempt);
        const int fd = open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        if (!locked) {
            return fd;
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
            if (created != nullptr) {
                *created = info;
            }
            return fd;
        }
        // Another run took the unlocked new file for a leftover and removed
        // it in the moment before the lock: take another name.
        closeKeepingErrno(fd);
    }
    errno = EEXIST;
    return -1;
}

// Is `entryName` the name of a temp file of ours: ".<name>.kadromix-"
// or ".kadromix-" followed by the random letters and nothing else?
static bool isTempName(const char *entryName)
{
    if (entryName[0] != '.') {
        return false;
    }
    const std::size_t length = strlen(entryName);
    const std::size_t markLength = sizeof TEMP_MARK - 1;
    if (length < markLength + TEMP_RANDOM_LENGTH) {
        return false;
    }
    const std::size_t mark = length - TEMP_RANDOM_LENGTH - markLength;
    if (strncmp(entryName + mark, TEMP_MARK, markLength) != 0) {
        return false;
    }
    for (std::size_t at = length - TEMP_RANDOM_LENGTH; at < length; ++at) {
        const char c = entryName[at];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// Removes the entry `entryName` of the open folder `dirFd` if it is a temp
// file of ours that its owner has left behind. A temp file is locked by
// its owner from its first moment to its last, so one that can be locked
// has none. A backup's link is the exception: a second name for a file that
// has another, so removing it loses nothing, and its owner, finding it gone,
// makes another (see keepBackup).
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

// Calls visit(dirFd, name, context) for every entry of the folder, "."
// and ".." included. Returns 0, or the errno of opening the folder.
static int visitEntries(const char *folder, void (*visit)(int dirFd, const char *name, void *context),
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
            visit(dirFd, entry->d_name, context);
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
        visit(dirFd, entry->d_name, context);
    }
    closedir(dir);
#endif
    return 0;
}

static void removeEntryIfLeftover(int dirFd, const char *name, void *)
{
    removeIfLeftover(dirFd, name);
}

// Removes the temp files that runs killed on the way left in `folder`,
// whatever file they stood in for: those no running copy holds locked.
// One that is locked belongs to a run still at work and is never touched.
static void removeLeftoverTemps(const std::string &folder)
{
    static_cast<void>(visitEntries(folder.c_str(), removeEntryIfLeftover, nullptr));
}

struct FolderVisit {
    void (*visit)(const char *name, void *context);
    void *context;
};

static void visitNamed(int, const char *name, void *context)
{
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        const FolderVisit *folderVisit = static_cast<const FolderVisit *>(context);
        folderVisit->visit(name, folderVisit->context);
    }
}

int listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
               ErrorText *why)
{
    FolderVisit folderVisit = {visit, context};
    const int error = visitEntries(folder, visitNamed, &folderVisit);
    if (error != 0) {
        setReason(why, nullptr, error);
        return isMissingError(error) ? FILE_MISSING : FILE_FAILED;
    }
    return FILE_DONE;
}

// Makes a rename inside `folder` durable; the data is safe either way.
static void syncFolder(const std::string &folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// May this process write the file? A rename would replace a read-only file
// as readily as any other, so ask before writing anything.
static bool mayWrite(const char *path)
{
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

// ---- Whole files --------------------------------------------------------------------

// The file a link leads to, so that a new section file replaces that file
// and the link stays a link; for a link to nothing yet, the file it names,
// created as writing through the link always did.
static bool linkTarget(const char *path, std::string *target, ErrorText *why)
{
    std::string resolved;
    if (resolvePath(path, &resolved, why) == FILE_DONE) {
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
    *target = pointed[0] == '/' ? pointed : joinPath(folderOf(path), pointed);
    return true;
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

int writeWholeFile(const char *path, const unsigned char *data, std::size_t size,
                   const FileState *mustNotBe, ErrorText *why)
{
    // One look at the name itself; only a link needs a second one at what
    // it leads to.
    struct stat existing;
    bool exists = lstat(path, &existing) == 0;
    const bool isLink = exists && S_ISLNK(existing.st_mode);
    if (!exists && !isMissingError(errno)) {
        setReason(why, nullptr, errno);
        return WRITE_REFUSED;
    }
    if (isLink && stat(path, &existing) != 0) {
        if (!isMissingError(errno)) {
            setReason(why, nullptr, errno);
            return WRITE_REFUSED;
        }
        exists = false;  // a link to nothing yet: the new file is created behind it
    }
    if (exists) {
        if (mustNotBe != nullptr && sameFile(stateOf(existing), *mustNotBe)) {
            setReasonText(why, "it is the level file itself");
            return WRITE_REFUSED;
        }
        if (!S_ISREG(existing.st_mode)) {
            setReasonText(why, S_ISDIR(existing.st_mode) ? "it is a folder" : "it is not a regular file");
            return WRITE_REFUSED;
        }
        if (!mayWrite(path)) {
            setReason(why, nullptr, errno);
            return WRITE_REFUSED;
        }
    }
    std::string target = path;
    if (isLink && !linkTarget(path, &target, why)) {
        return WRITE_REFUSED;
    }

    const std::string folder = folderOf(target);
    std::string tempPath;
    holdSignals();
    removeLeftoverTemps(folder);
    const int fd = createTemp(folder, nameOf(target), exists ? 0600 : newFileMode(), true, &tempPath);
    if (fd < 0) {
        setReason(why, nullptr, errno);
        releaseSignals();
        return WRITE_REFUSED;
    }
    // The lock that tells a later run's cleanup this temp file is ours must
    // last until the rename, past the close whose error is checked below.
    const int lockFd = dup(fd);
    const char *failedStep = nullptr;
    if (!writeAll(fd, data, size)) {
        failedStep = "write";
    } else if (exists) {
        // Keep who may read it: the owner where we may (only root may give
        // a file away), then the permission bits, which chown can clear.
        if (existing.st_uid != geteuid() || existing.st_gid != getegid()) {
            static_cast<void>(fchown(fd, existing.st_uid, existing.st_gid));
        }
        if (fchmod(fd, existing.st_mode & 07777) != 0) {
            failedStep = "set permissions";
        }
    }
    int error = errno;
    if (close(fd) != 0 && failedStep == nullptr) {
        failedStep = "close";
        error = errno;
    }
    if (failedStep == nullptr && rename(tempPath.c_str(), target.c_str()) != 0) {
        failedStep = "rename";
        error = errno;
    }
    if (failedStep != nullptr) {
        unlink(tempPath.c_str());
    }
    if (lockFd >= 0) {
        close(lockFd);
    }
    releaseSignals();
    if (failedStep != nullptr) {
        setReason(why, failedStep, error);
        return WRITE_FAILED;
    }
    return WRITE_DONE;
}

// ---- Replacing a file's head ------------------------------------------------------------

constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;

// Copies `length` bytes from `from` at `offset` to the end of `to`. Inside
// the kernel where it can (a clone on file systems that share blocks),
// through a buffer of COPY_CHUNK bytes where it cannot. A source that ends
// early has been cut short by someone else: *shrank is set.
static bool copyRange(int from, std::uint64_t offset, int to, std::uint64_t length, bool *shrank)
{
    *shrank = false;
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
                break;  // not between these two files: copy it ourselves
            }
            return false;
        }
        if (copied == 0) {
            *shrank = true;
            errno = EIO;
            return false;
        }
        length -= static_cast<std::uint64_t>(copied);
    }
    if (length == 0) {
        return true;
    }
#endif
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[COPY_CHUNK]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    while (length > 0) {
        const std::size_t piece = length > COPY_CHUNK ? COPY_CHUNK : static_cast<std::size_t>(length);
        const ssize_t got = pread(from, buffer.get(), piece, position);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            *shrank = true;
            errno = EIO;
            return false;
        }
        if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got))) {
            return false;
        }
        position += got;
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Does the file behind `from` start with other bytes than `head`?
static bool headDiffers(int from, const unsigned char *head, std::size_t size, bool *differs)
{
    std::unique_ptr<unsigned char[]> old(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
    if (!old) {
        errno = ENOMEM;
        return false;
    }
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = pread(from, old.get() + total, size - total, static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        total += static_cast<std::size_t>(got);
    }
    *differs = memcmp(old.get(), head, size) != 0;
    return true;
}

// Keeps the file at `target` (open as `from`) under `backupPath`, replacing
// any earlier backup in one step: a second name for the same file where the
// file system has hard links, a flushed copy where it has not.
static bool keepBackup(const std::string &target, int from, std::uint64_t size,
                       const std::string &backupPath, const char **failedStep)
{
    const std::string folder = folderOf(backupPath);
    const std::string name = nameOf(backupPath);
    for (unsigned attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        // A name nothing has yet takes the link at once, with no temp name.
        if (link(target.c_str(), backupPath.c_str()) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
        const std::string linkPath = joinPath(folder, tempPrefix(name)) + randomSuffix(attempt);
        if (link(target.c_str(), linkPath.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        if (rename(linkPath.c_str(), backupPath.c_str()) != 0) {
            const int error = errno;
            unlink(linkPath.c_str());
            if (error == ENOENT) {
                continue;  // another run's cleanup took the link for a leftover
            }
            *failedStep = "keep the backup";
            errno = error;
            return false;
        }
        // rename() between two names of one file does nothing, and leaves
        // the link: the backup was a hard link to the level already.
        struct stat left;
        struct stat kept;
        if (lstat(linkPath.c_str(), &left) == 0 && lstat(backupPath.c_str(), &kept) == 0 &&
            left.st_ino == kept.st_ino && left.st_dev == kept.st_dev) {
            unlink(linkPath.c_str());
        }
        return true;
    }
    std::string copyPath;
    const int fd = createTemp(folder, name, 0600, true, &copyPath);
    if (fd < 0) {
        *failedStep = "create the backup";
        return false;
    }
    struct stat original;
    bool shrank = false;
    bool done = fstat(from, &original) == 0 && copyRange(from, 0, fd, size, &shrank) &&
                fchmod(fd, original.st_mode & 07777) == 0 && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && rename(copyPath.c_str(), backupPath.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        unlink(copyPath.c_str());
        *failedStep = "write the backup";
        errno = error;
        return false;
    }
    return true;
}

// The lock that orders the "still as read" check and the rename of every
// kadromix run rewriting one file: flock() on the file being replaced,
// through the descriptor the tail is copied from. It lives on the open
// file, so it needs no file of its own and ends with the process however
// that ends; a run that waited for it looks at the level by its name once
// it has it, and finds the file another run renamed there. Programs that
// do not take it (an editor, cp) are seen only by the check itself.
static bool lockLevel(int from)
{
    while (flock(from, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Is the file still the one that was read, under its own name and under
// the name the user gave?
static bool stillAsRead(const Replacement &r)
{
    struct stat info;
    if (stat(r.target, &info) != 0 || !sameFileUnchanged(stateOf(info), r.expected)) {
        return false;
    }
    return stat(r.givenPath, &info) == 0 && sameFile(stateOf(info), r.expected);
}

// Writes the new file's bytes: the head, then the old file's bytes past
// it, then its owner and permission bits, flushed to disk. Returns the step
// that failed, or nullptr.
static const char *fillTemp(int fd, const struct stat &temp, int tail, std::uint64_t tailBytes,
                            const struct stat &original, const Replacement &r, bool *shrank)
{
    if (!writeAll(fd, r.head, r.headSize)) {
        return "write";
    }
    if (!copyRange(tail, r.headSize, fd, tailBytes, shrank)) {
        return "write";
    }
    // Keep the owner where we may (only root may give a file away; a member
    // of the group may still keep the group), then the permission bits,
    // after chown since chown can clear set-id bits. Another owner than the
    // original is acceptable; losing data is not.
    if (temp.st_uid != original.st_uid || temp.st_gid != original.st_gid) {
        if (fchown(fd, original.st_uid, original.st_gid) != 0) {
            static_cast<void>(fchown(fd, static_cast<uid_t>(-1), original.st_gid));
        }
    }
    if (fchmod(fd, original.st_mode & 07777) != 0) {
        return "set permissions";
    }
    if (fsync(fd) != 0) {
        return "sync";
    }
    return nullptr;
}

static int replaceHeld(const Replacement &r, ErrorText *why)
{
    const std::string target = r.target;
    const std::string folder = folderOf(target);
    const std::string name = nameOf(target);

    if (!mayWrite(r.target)) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    // The bytes past the head come from the file itself, so it must be the
    // very file that was read, as it was read.
    const int from = open(r.target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    struct stat original;
    if (fstat(from, &original) != 0) {
        setReason(why, nullptr, errno);
        close(from);
        return REPLACE_FAILED;
    }
    if (!sameFileUnchanged(stateOf(original), r.expected) ||
        (!r.wholeFile && r.tailFrom == nullptr && r.headSize > r.expected.size)) {
        close(from);
        return REPLACE_CHANGED;
    }
    // A restore takes the bytes past the head from the backup instead.
    int tail = from;
    std::uint64_t tailBytes = keptTailSize(r);
    if (r.tailFrom != nullptr) {
        tail = open(r.tailFrom, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat tailInfo;
        const bool opened = tail >= 0 && fstat(tail, &tailInfo) == 0;
        if (!opened || !sameFileUnchanged(stateOf(tailInfo), r.tailFromExpected) ||
            r.headSize > r.tailFromExpected.size) {
            if (tail >= 0) {
                close(tail);
            }
            close(from);
            setReasonText(why, std::string(r.tailFrom) + " was changed by another program since it was read");
            return REPLACE_FAILED;
        }
        tailBytes = r.tailFromExpected.size - r.headSize;
    }

    removeLeftoverTemps(folder);
    std::string tempPath;
    struct stat temp;
    const int fd = createTemp(folder, name, 0600, true, &tempPath, &temp);
    if (fd < 0) {
        setReasonText(why, "cannot create a temporary file in " + folder + ": " + strerror(errno));
        if (tail != from) {
            close(tail);
        }
        close(from);
        return REPLACE_FAILED;
    }

    int outcome = REPLACE_DONE;
    bool shrank = false;
    const char *failedStep = fillTemp(fd, temp, tail, tailBytes, original, r, &shrank);
    int error = errno;
    if (tail != from) {
        close(tail);
    }
    // New whole contents of another size differ without a look; a restore
    // keeps what it replaces whatever it is, so it can be undone.
    bool backupWanted = r.backupPath != nullptr &&
                        ((r.wholeFile && r.headSize != r.expected.size) || r.tailFrom != nullptr);
    if (failedStep == nullptr && r.backupPath != nullptr && !backupWanted &&
        !headDiffers(from, r.head, r.headSize, &backupWanted)) {
        failedStep = "compare with the backup";
        error = errno;
    }
    // A backup being restored must not have changed while it was copied.
    static const char BACKUP_CHANGED[] = "copy the backup";
    struct stat tailNow;
    if (r.tailFrom != nullptr && (failedStep == nullptr || shrank) &&
        (shrank || stat(r.tailFrom, &tailNow) != 0 || !sameFileUnchanged(stateOf(tailNow), r.tailFromExpected))) {
        failedStep = BACKUP_CHANGED;
        shrank = false;
    }
    // From here to the rename this run holds the level's lock, and looks
    // at the file only once it has it: a run that renamed its own new file
    // over the level meanwhile is then seen, and this one refused.
    if (failedStep == nullptr && !shrank && !lockLevel(from)) {
        failedStep = "lock the file";
        error = errno;
    }
    if (shrank || (failedStep == nullptr && !stillAsRead(r))) {
        outcome = REPLACE_CHANGED;
    } else if (failedStep == nullptr && backupWanted &&
               !keepBackup(target, from, r.expected.size, r.backupPath, &failedStep)) {
        error = errno;
    }
    // Renamed while the temp file is still open, and so locked: a run that
    // looks for leftovers in between must not take it for one. Its bytes
    // are on disk already, so closing it can lose nothing.
    if (outcome == REPLACE_DONE && failedStep == nullptr &&
        rename(tempPath.c_str(), target.c_str()) != 0) {
        failedStep = "rename";
        error = errno;
    }
    if (outcome != REPLACE_DONE || failedStep != nullptr) {
        unlink(tempPath.c_str());
    }
    close(fd);
    close(from);
    if (outcome != REPLACE_DONE) {
        return outcome;
    }
    if (failedStep == BACKUP_CHANGED) {
        setReasonText(why, std::string(r.tailFrom) + " was changed by another program while it was copied");
        return REPLACE_FAILED;
    }
    if (failedStep != nullptr) {
        setReason(why, failedStep, error);
        return REPLACE_FAILED;
    }
    syncFolder(folder);
    if (backupWanted && folderOf(r.backupPath) != folder) {
        syncFolder(folderOf(r.backupPath));
    }
    return REPLACE_DONE;
}

int checkReplacement(const Replacement &r, ErrorText *why)
{
    const std::string folder = folderOf(r.target);
    if (!mayWrite(r.target)) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        setReasonText(why, "cannot create a temporary file in " + folder + ": " + strerror(errno));
        return REPLACE_FAILED;
    }
    if (r.backupPath != nullptr && folderOf(r.backupPath) != folder &&
        faccessat(AT_FDCWD, folderOf(r.backupPath).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        setReasonText(why, "cannot create the backup in " + folderOf(r.backupPath) + ": " + strerror(errno));
        return REPLACE_FAILED;
    }
    const int from = open(r.target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) {
        setReason(why, nullptr, errno);
        return isMissingError(errno) ? REPLACE_CHANGED : REPLACE_FAILED;
    }
    int outcome = REPLACE_DONE;
    if (!stillAsRead(r)) {
        why->text[0] = '\0';
        outcome = REPLACE_CHANGED;
    } else if (flock(from, LOCK_SH | LOCK_NB) != 0) {
        // Another run holds the lock: it is about to rename its own file
        // over this one, after which this run would find the level changed.
        if (errno == EWOULDBLOCK) {
            setReasonText(why, "another kadromix run is rewriting it");
            outcome = REPLACE_CHANGED;
        } else {
            setReason(why, "lock the file", errno);
            outcome = REPLACE_FAILED;
        }
    }
    close(from);
    return outcome;
}

int replaceFileHead(const Replacement &replacement, ErrorText *why)
{
    holdSignals();
    const int outcome = replaceHeld(replacement, why);
    releaseSignals();
    return outcome;
}
