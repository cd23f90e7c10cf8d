// fault_inject.cpp - an LD_PRELOAD library for the end-to-end tests that
// makes chosen system calls of the tool fail, or raises a signal from
// inside them, at a moment no outside test could hit reliably.
//
// Set in the tool's environment:
//   KADROMIX_FAULT_FSYNC=eio       every fsync() fails with EIO
//   KADROMIX_FAULT_FSYNC=signal:N  the first fsync() raises signal N first
//   KADROMIX_FAULT_READ=NAME       read() on a file opened by a path ending
//                                  in NAME fails with EIO
//   KADROMIX_FAULT_RENAME=signal:N the first rename() raises signal N first
//                                  (with SIGKILL: a run killed with its temp
//                                  files complete and not yet renamed)
//   KADROMIX_FAULT_LINK=eperm      every link() fails with EPERM, as on a
//                                  file system without hard links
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

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MAX_WATCHED_FDS = 1024;
bool watchedFds[MAX_WATCHED_FDS];
bool signalRaised = false;
bool renameSignalRaised = false;

template <typename Function>
Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void watchIfNamed(const char *path, int fd)
{
    const char *wanted = getenv("KADROMIX_FAULT_READ");
    if (wanted == nullptr || fd < 0 || fd >= MAX_WATCHED_FDS || path == nullptr) {
        return;
    }
    const std::size_t pathLength = strlen(path);
    const std::size_t wantedLength = strlen(wanted);
    watchedFds[fd] = pathLength >= wantedLength &&
                     strcmp(path + pathLength - wantedLength, wanted) == 0;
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
    const int fd = real<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    watchIfNamed(path, fd);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = real<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
    watchIfNamed(path, fd);
    return fd;
}

int openat(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    const int fd = real<int (*)(int, const char *, int, ...)>("openat")(dirFd, path, flags, mode);
    watchIfNamed(path, fd);
    return fd;
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_WATCHED_FDS) {
        watchedFds[fd] = false;
    }
    return real<int (*)(int)>("close")(fd);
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
    return real<int (*)(int)>("fsync")(fd);
}

int rename(const char *from, const char *to)
{
    const char *fault = getenv("KADROMIX_FAULT_RENAME");
    if (fault != nullptr && strncmp(fault, "signal:", 7) == 0 && !renameSignalRaised) {
        renameSignalRaised = true;
        raise(atoi(fault + 7));
    }
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int link(const char *from, const char *to)
{
    const char *fault = getenv("KADROMIX_FAULT_LINK");
    if (fault != nullptr && strcmp(fault, "eperm") == 0) {
        errno = EPERM;
        return -1;
    }
    return real<int (*)(const char *, const char *)>("link")(from, to);
}

}  // extern "C"
