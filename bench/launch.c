/* launch.c - starts a program for the whole-process benchmark and reports
 * its wall time and peak resident set size:
 *
 *   launch [-k KEYS] [-o OUT] [-e ERR] [-d DIR]... -- PROG ARG...
 *
 * KEYS go down a pipe that is closed after them, so the program sees piped
 * keys and then end of input (without -k stdin is /dev/null). OUT and ERR
 * receive stdout and stderr (default /dev/null). With one or more -d the
 * program is run once in each DIR, one after the other; "{dir}" in OUT, ERR
 * or an argument is replaced by the last path component of DIR. Prints one
 * line, "wall_ns=N maxrss_kib=N runs=N status=S dir=D": the sum over the
 * runs of the time from fork to wait4, the largest ru_maxrss of the
 * children, how many ran, and "ok" or how the first failing one ended (then
 * the exit status of launch is 1 and no further run is started).
 *
 * Facts relied on, and why this is a C program rather than the Python
 * driver's own spawn: exec folds the peak RSS of the address space it
 * replaces into ru_maxrss. A child forked (or vforked) by Python starts from
 * Python's pages, so its ru_maxrss is never below Python's peak, tens of MiB
 * or more. A fork of this small program copies only a few hundred KiB, below
 * what any program measured here uses, and the value is a maximum, not a sum.
 * The time is taken with CLOCK_MONOTONIC around fork and wait4 only; the
 * files and the pipe are set up before the clock starts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_DIRS 1024
#define MAX_ARGS 1024

static int usage(void)
{
    fprintf(stderr, "usage: launch [-k KEYS] [-o OUT] [-e ERR] [-d DIR]... -- PROG ARG...\n");
    return 2;
}

/* `text` with every "{dir}" replaced by `name`, in fresh memory (NULL when
 * out of memory). */
static char *substitute(const char *text, const char *name)
{
    const char *marker = "{dir}";
    const size_t markerLength = strlen(marker);
    size_t count = 0;
    for (const char *p = strstr(text, marker); p != NULL; p = strstr(p + markerLength, marker)) {
        ++count;
    }
    const size_t length = strlen(text) + count * strlen(name) + 1;
    char *result = malloc(length);
    if (result == NULL) {
        return NULL;
    }
    char *out = result;
    const char *p = text;
    for (const char *hit = strstr(p, marker); hit != NULL; hit = strstr(p, marker)) {
        memcpy(out, p, (size_t)(hit - p));
        out += hit - p;
        strcpy(out, name);
        out += strlen(name);
        p = hit + markerLength;
    }
    strcpy(out, p);
    return result;
}

static const char *lastComponent(const char *path)
{
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') {
        --start;
    }
    static char name[4096];
    snprintf(name, sizeof name, "%.*s", (int)(end - start), path + start);
    return name;
}

static long long nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void freeAll(char **items, int count)
{
    for (int i = 0; i < count; ++i) {
        free(items[i]);
    }
}

/* One run: returns 0 and fills *wallNs and *maxRss, or a negative value when
 * the run could not be started; *status gets the wait status. */
static int runOnce(const char *dir, const char *keys, const char *outPattern,
                   const char *errPattern, char **argvPattern, int argCount,
                   long long *wallNs, long *maxRss, int *status)
{
    const char *name = dir != NULL ? lastComponent(dir) : "";
    char *argv[MAX_ARGS + 1];
    for (int i = 0; i < argCount; ++i) {
        argv[i] = substitute(argvPattern[i], name);
        if (argv[i] == NULL) {
            freeAll(argv, i);
            return -1;
        }
    }
    argv[argCount] = NULL;
    char *outPath = substitute(outPattern, name);
    char *errPath = substitute(errPattern, name);
    int result = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    if (outPath == NULL || errPath == NULL) {
        goto done;
    }
    if (keys != NULL) {
        int ends[2];
        if (pipe(ends) != 0) {
            goto done;
        }
        const size_t length = strlen(keys);
        const ssize_t written = write(ends[1], keys, length);
        close(ends[1]);
        inFd = ends[0];
        if (written < 0 || (size_t)written != length) {
            goto done;
        }
    } else {
        inFd = open("/dev/null", O_RDONLY);
    }
    outFd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    errFd = open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (inFd < 0 || outFd < 0 || errFd < 0) {
        perror("launch: cannot open the standard files");
        goto done;
    }
    const long long started = nowNs();
    const pid_t pid = fork();
    if (pid < 0) {
        goto done;
    }
    if (pid == 0) {
        if ((dir != NULL && chdir(dir) != 0) || dup2(inFd, STDIN_FILENO) < 0 ||
            dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) {
            _exit(126);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    struct rusage usage;
    pid_t waited;
    do {
        waited = wait4(pid, status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    *wallNs = nowNs() - started;
    if (waited == pid) {
        *maxRss = usage.ru_maxrss;
        result = 0;
    }
done:
    if (inFd >= 0) {
        close(inFd);
    }
    if (outFd >= 0) {
        close(outFd);
    }
    if (errFd >= 0) {
        close(errFd);
    }
    free(outPath);
    free(errPath);
    freeAll(argv, argCount);
    return result;
}

int main(int argc, char **argv)
{
    const char *keys = NULL;
    const char *outPattern = "/dev/null";
    const char *errPattern = "/dev/null";
    const char *dirs[MAX_DIRS];
    int dirCount = 0;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        if (strcmp(argv[i], "-k") == 0) {
            keys = argv[++i];
        } else if (strcmp(argv[i], "-o") == 0) {
            outPattern = argv[++i];
        } else if (strcmp(argv[i], "-e") == 0) {
            errPattern = argv[++i];
        } else if (strcmp(argv[i], "-d") == 0 && dirCount < MAX_DIRS) {
            dirs[dirCount++] = argv[++i];
        } else {
            return usage();
        }
    }
    const int argCount = argc - i;
    if (argCount < 1 || argCount > MAX_ARGS) {
        return usage();
    }

    long long totalNs = 0;
    long peakRss = 0;
    const int runs = dirCount > 0 ? dirCount : 1;
    for (int run = 0; run < runs; ++run) {
        const char *dir = dirCount > 0 ? dirs[run] : NULL;
        long long wallNs = 0;
        long maxRss = 0;
        int status = 0;
        if (runOnce(dir, keys, outPattern, errPattern, argv + i, argCount, &wallNs, &maxRss,
                    &status) != 0) {
            printf("wall_ns=%lld maxrss_kib=%ld runs=%d status=not-started dir=%s\n", totalNs,
                   peakRss, run, dir != NULL ? dir : ".");
            return 1;
        }
        totalNs += wallNs;
        if (maxRss > peakRss) {
            peakRss = maxRss;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            char how[64];
            if (WIFSIGNALED(status)) {
                snprintf(how, sizeof how, "signal-%d", WTERMSIG(status));
            } else {
                snprintf(how, sizeof how, "exit-%d", WEXITSTATUS(status));
            }
            printf("wall_ns=%lld maxrss_kib=%ld runs=%d status=%s dir=%s\n", totalNs, peakRss,
                   run + 1, how, dir != NULL ? dir : ".");
            return 1;
        }
    }
    printf("wall_ns=%lld maxrss_kib=%ld runs=%d status=ok dir=-\n", totalNs, peakRss, runs);
    return 0;
}
