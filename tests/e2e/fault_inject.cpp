// fault_inject.cpp - an LD_PRELOAD library for the end-to-end tests that
// makes chosen system calls of the tool fail, or raises a signal from
// inside them, at a moment no outside test could hit reliably.
//
// Set in the tool's environment:
//   KADROMIX_FAULT_FSYNC=eio       every fsync() fails with EIO
//   KADROMIX_FAULT_FSYNC=signal:N  the first fsync() raises signal N first
//   KADROMIX_FAULT_FSYNC=sleep:MS  every fsync() of a regular file waits MS
//                                  milliseconds first (a temp file being
//                                  filled slowly)
//   KADROMIX_FAULT_READ=NAME       read() on a file opened by a path ending
//                                  in NAME fails with EIO
//   KADROMIX_FAULT_READ_SKIP=N     ... but only from the N+1st open of it on
//                                  (a level is read whole first, then its
//                                  tail again by --diff)
//   KADROMIX_FAULT_REPLACE=PATH    instead of failing: just before that open
//                                  PATH is renamed over the file, as another
//                                  program replacing it would
//   KADROMIX_FAULT_REPLACE_ON=NAME ... but just before the first open of a
//                                  path ending in NAME instead (some later
//                                  step of the run), over the path that
//                                  KADROMIX_FAULT_READ names
//   KADROMIX_FAULT_CLOSE=TEXT      close() of a file opened by a path that
//                                  contains TEXT closes it, then fails with
//                                  EIO (as NFS reports a late write error)
//   KADROMIX_FAULT_RENAME_DELAY=MS every rename() waits MS milliseconds
//                                  first, widening the window between a
//                                  check and the rename it guards; so does
//                                  every linkat() that names a file with no
//                                  name yet (O_TMPFILE), the rename's place
//                                  for a new file
//   KADROMIX_FAULT_RENAME=signal:N the first rename() or such linkat()
//                                  raises signal N first (with SIGKILL: a
//                                  run killed with its files complete and
//                                  not yet in place)
//   KADROMIX_FAULT_LINK=eperm      every link() fails with EPERM, as on a
//                                  file system without hard links
//   KADROMIX_FAULT_NAMES=signal:S:N the Nth call (from 1) that changes a
//                                  name - rename, renameat, renameat2, link,
//                                  linkat, unlink, unlinkat - raises signal
//                                  S before it is made (with SIGKILL: a run
//                                  killed at that point of its rewrite)
//   KADROMIX_FAULT_NAMES_LOG=FILE  appends "CALL FROM TO" (the last names of
//                                  its paths, "-" for none) for each of
//                                  those calls, before it is made
//   KADROMIX_FAULT_COPY=LIST       copy_file_range(), for each word of the
//                                  comma-separated LIST: "truncate" cuts
//                                  the source to a level's 116,010 bytes
//                                  (as another program cutting its tail
//                                  off), "exdev"/"enosys" then fail with
//                                  that error
//   KADROMIX_FAULT_SETXATTR=enotsup every fsetxattr() fails with ENOTSUP, as
//                                  a file system that takes no such attribute
//   KADROMIX_FAULT_NEW_AT_LEAST=N  operator new (std::nothrow), single or
//                                  array, returns null for N bytes or more
//   KADROMIX_FAULT_LOG=FILE        appends "rename", "fsync-folder INODE"
//                                  and "fsync-file INODE" lines to FILE, in
//                                  the order the calls succeed
//
// Relies on glibc's RTLD_NEXT lookup of the real functions, and on the tool
// opening files with open/open64/openat (whose mode argument is only there
// with O_CREAT or O_TMPFILE).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <ctime>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename Function>
Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int real_open_for_log(const char *path)
{
    return real<int (*)(const char *, int, ...)>("open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int syscall_close(int fd)
{
    return real<int (*)(int)>("close")(fd);
}

constexpr int MAX_WATCHED_FDS = 1024;
bool watchedFds[MAX_WATCHED_FDS];
bool closeFailFds[MAX_WATCHED_FDS];
bool signalRaised = false;
bool renameSignalRaised = false;

void sleepMs(long ms)
{
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// One line to KADROMIX_FAULT_LOG, written with the real calls only.
void logLine(const char *what, unsigned long long number)
{
    const char *path = getenv("KADROMIX_FAULT_LOG");
    if (path == nullptr) {
        return;
    }
    const int saved = errno;
    const int fd = real_open_for_log(path);
    if (fd >= 0) {
        char line[128];
        const int length = snprintf(line, sizeof line, "%s %llu\n", what, number);
        if (length > 0) {
            static_cast<void>(write(fd, line, static_cast<size_t>(length)));
        }
        syscall_close(fd);
    }
    errno = saved;
}

bool listHas(const char *list, const char *word)
{
    if (list == nullptr) {
        return false;
    }
    const std::size_t length = strlen(word);
    for (const char *at = list; *at != '\0';) {
        if (strncmp(at, word, length) == 0 && (at[length] == ',' || at[length] == '\0')) {
            return true;
        }
        const char *comma = strchr(at, ',');
        if (comma == nullptr) {
            break;
        }
        at = comma + 1;
    }
    return false;
}


// The name-changing calls of the tool, counted for KADROMIX_FAULT_NAMES.
int nameCalls = 0;

const char *lastName(const char *path)
{
    if (path == nullptr) {
        return "-";
    }
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void beforeNameCall(const char *call, const char *from, const char *to)
{
    ++nameCalls;
    const char *logPath = getenv("KADROMIX_FAULT_NAMES_LOG");
    if (logPath != nullptr) {
        const int saved = errno;
        const int fd = real_open_for_log(logPath);
        if (fd >= 0) {
            char line[1200];
            const int length = snprintf(line, sizeof line, "%s %s %s\n", call, lastName(from), lastName(to));
            if (length > 0) {
                static_cast<void>(write(fd, line, static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length)
                                                                                            : sizeof line - 1));
            }
            syscall_close(fd);
        }
        errno = saved;
    }
    const char *fault = getenv("KADROMIX_FAULT_NAMES");
    if (fault != nullptr && strncmp(fault, "signal:", 7) == 0) {
        char *end = nullptr;
        const long signalNumber = strtol(fault + 7, &end, 10);
        if (end != nullptr && *end == ':' && atoi(end + 1) == nameCalls) {
            raise(static_cast<int>(signalNumber));
        }
    }
}

int namedOpens = 0;
bool replaced = false;

bool endsIn(const char *path, const char *wanted)
{
    if (wanted == nullptr || path == nullptr) {
        return false;
    }
    const std::size_t pathLength = strlen(path);
    const std::size_t wantedLength = strlen(wanted);
    return pathLength >= wantedLength && strcmp(path + pathLength - wantedLength, wanted) == 0;
}

bool isNamed(const char *path)
{
    return endsIn(path, getenv("KADROMIX_FAULT_READ"));
}

// Counts the opens of the named file; true for one past the skipped ones.
bool beforeOpen(const char *path)
{
    const char *replaceOn = getenv("KADROMIX_FAULT_REPLACE_ON");
    if (replaceOn != nullptr) {
        const char *replacement = getenv("KADROMIX_FAULT_REPLACE");
        const char *target = getenv("KADROMIX_FAULT_READ");
        if (!replaced && replacement != nullptr && target != nullptr && endsIn(path, replaceOn)) {
            replaced = true;
            real<int (*)(const char *, const char *)>("rename")(replacement, target);
        }
        return false;
    }
    if (!isNamed(path)) {
        return false;
    }
    ++namedOpens;
    const char *skip = getenv("KADROMIX_FAULT_READ_SKIP");
    if (namedOpens <= (skip != nullptr ? atoi(skip) : 0)) {
        return false;
    }
    const char *replacement = getenv("KADROMIX_FAULT_REPLACE");
    if (replacement != nullptr) {
        if (!replaced) {
            replaced = true;
            // The real one: this is no rename of the tool's to delay or log.
            real<int (*)(const char *, const char *)>("rename")(replacement, path);
        }
        return false;
    }
    return true;
}

void watch(int fd, bool faulty)
{
    if (fd >= 0 && fd < MAX_WATCHED_FDS) {
        watchedFds[fd] = faulty;
    }
}

void watchCloseIfNamed(const char *path, int fd)
{
    const char *wanted = getenv("KADROMIX_FAULT_CLOSE");
    if (wanted == nullptr || fd < 0 || fd >= MAX_WATCHED_FDS || path == nullptr) {
        return;
    }
    closeFailFds[fd] = strstr(path, wanted) != nullptr;
}

mode_t modeArgument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return static_cast<mode_t>(va_arg(args, unsigned int));
    }
    return 0;
}

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const bool faulty = beforeOpen(path);
    const int fd = real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    watch(fd, faulty);
    watchCloseIfNamed(path, fd);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const bool faulty = beforeOpen(path);
    const int fd = real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
    watch(fd, faulty);
    watchCloseIfNamed(path, fd);
    return fd;
}

int openat(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const bool faulty = beforeOpen(path);
    const int fd = real<int (*)(int, const char *, int, ...)>("openat")(dirFd, path, flags, mode);
    watch(fd, faulty);
    watchCloseIfNamed(path, fd);
    return fd;
}

int close(int fd)
{
    bool fail = false;
    if (fd >= 0 && fd < MAX_WATCHED_FDS) {
        watchedFds[fd] = false;
        fail = closeFailFds[fd];
        closeFailFds[fd] = false;
    }
    const int result = syscall_close(fd);
    if (fail && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

// Before a complete file is put in place.
void beforePlacing()
{
    const char *delay = getenv("KADROMIX_FAULT_RENAME_DELAY");
    if (delay != nullptr) {
        sleepMs(atol(delay));
    }
    const char *fault = getenv("KADROMIX_FAULT_RENAME");
    if (fault != nullptr && strncmp(fault, "signal:", 7) == 0 && !renameSignalRaised) {
        renameSignalRaised = true;
        raise(atoi(fault + 7));
    }
}

int rename(const char *from, const char *to)
{
    beforeNameCall("rename", from, to);
    beforePlacing();
    const int result = real<int (*)(const char *, const char *)>("rename")(from, to);
    if (result == 0) {
        logLine("rename", 0);
    }
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    beforeNameCall("renameat", from, to);
    return real<int (*)(int, const char *, int, const char *)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    beforeNameCall("renameat2", from, to);
    return real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2")(fromDir, from, toDir, to,
                                                                                          flags);
}

int unlink(const char *path)
{
    beforeNameCall("unlink", path, nullptr);
    return real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    beforeNameCall("unlinkat", path, nullptr);
    return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    beforeNameCall("linkat", from, to);
    if (getenv("KADROMIX_FAULT_LINK") != nullptr && strcmp(getenv("KADROMIX_FAULT_LINK"), "eperm") == 0) {
        errno = EPERM;
        return -1;
    }
    if ((flags & AT_EMPTY_PATH) != 0 || strncmp(from, "/proc/self/fd/", 14) == 0) {
        beforePlacing();
    }
    return real<int (*)(int, const char *, int, const char *, int)>("linkat")(fromDir, from, toDir, to, flags);
}

int link(const char *from, const char *to)
{
    beforeNameCall("link", from, to);
    const char *fault = getenv("KADROMIX_FAULT_LINK");
    if (fault != nullptr && strcmp(fault, "eperm") == 0) {
        errno = EPERM;
        return -1;
    }
    return real<int (*)(const char *, const char *)>("link")(from, to);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    const char *fault = getenv("KADROMIX_FAULT_SETXATTR");
    if (fault != nullptr && strcmp(fault, "enotsup") == 0) {
        errno = ENOTSUP;
        return -1;
    }
    return real<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t length,
                        unsigned int flags)
{
    const char *fault = getenv("KADROMIX_FAULT_COPY");
    if (listHas(fault, "truncate")) {
        constexpr off_t LEVEL_SIZE = 116010;  // where a level's tail starts, wherever the copy does
        char procPath[64];
        snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", in);
        static_cast<void>(truncate(procPath, LEVEL_SIZE));
    }
    if (listHas(fault, "exdev")) {
        errno = EXDEV;
        return -1;
    }
    if (listHas(fault, "enosys")) {
        errno = ENOSYS;
        return -1;
    }
    return real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range")(
        in, inOffset, out, outOffset, length, flags);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    if (fd >= 0 && fd < MAX_WATCHED_FDS && watchedFds[fd]) {
        errno = EIO;
        return -1;
    }
    return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, count);
}

int fsync(int fd)
{
    const char *fault = getenv("KADROMIX_FAULT_FSYNC");
    if (fault != nullptr && strcmp(fault, "eio") == 0) {
        errno = EIO;
        return -1;
    }
    if (fault != nullptr && strncmp(fault, "signal:", 7) == 0 && !signalRaised) {
        signalRaised = true;
        raise(atoi(fault + 7));
    }
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    if (fault != nullptr && strncmp(fault, "sleep:", 6) == 0 && known && S_ISREG(info.st_mode)) {
        sleepMs(atol(fault + 6));
    }
    const int result = real<int (*)(int)>("fsync")(fd);
    if (result == 0 && known) {
        logLine(S_ISDIR(info.st_mode) ? "fsync-folder" : "fsync-file",
                static_cast<unsigned long long>(info.st_ino));
    }
    return result;
}

}  // extern "C"

namespace {

bool newShouldFail(std::size_t size)
{
    const char *limit = getenv("KADROMIX_FAULT_NEW_AT_LEAST");
    return limit != nullptr && size >= strtoull(limit, nullptr, 10);
}

}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &tag) noexcept
{
    if (newShouldFail(size)) {
        return nullptr;
    }
    return real<void *(*)(std::size_t, const std::nothrow_t &)>("_ZnwmRKSt9nothrow_t")(size, tag);
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    if (newShouldFail(size)) {
        return nullptr;
    }
    return real<void *(*)(std::size_t, const std::nothrow_t &)>("_ZnamRKSt9nothrow_t")(size, tag);
}
