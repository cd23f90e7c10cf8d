/* floor.c - the least a program can do for each job kadromix does; the
 * whole-process benchmark (whole_process.py) times the tool against it.
 * It makes only the system calls a job needs and writes the dialogue the
 * tool writes, one write per prompt (the tool must flush before every key
 * read, so it cannot do with fewer).
 *
 *   floor LEVEL                     the interactive form, keys on stdin: at
 *                                   the first prompt 1 opens the section
 *                                   menu, 2 rewrites the level as it is, Esc
 *                                   leaves; in the menu 1 exports, 2 imports,
 *                                   Esc leaves the menu, then the level is
 *                                   rewritten and one more key is read.
 *   floor --export -C DIR LEVEL...  exports each level's sections into
 *                                   DIR/<name>/, <name> being the level's
 *                                   file name without its last extension.
 *   floor --import -C DIR LEVEL...  reads each level's sections back from
 *                                   DIR/<name>/ and rewrites the level only
 *                                   when a byte changed.
 *
 * Per job it does no more than:
 *   level read   open, one read of LEVEL_SIZE + 1 bytes (a regular file
 *                hands over every byte asked for that exists, so a full read
 *                means there is a tail), close (after the tail copy, if any);
 *   export       per section: open a temp file O_CREAT|O_EXCL in the same
 *                folder, one write, close, rename over exprNN.dat;
 *   import       per section: open, one read into the image, close;
 *   rewrite      temp file beside the level, one write of the image,
 *                copy_file_range of the tail from the open level (the tail
 *                never passes through this process's memory), fsync, close,
 *                rename over the level, open + fsync + close of the folder;
 *   batch        per level: mkdir, level read, the eleven section writes;
 *                for import: level read, the eleven section reads, and the
 *                rewrite only when they changed the image.
 *
 * Left out on purpose, because they are the tool's extra care rather than
 * the job: resolving a symbolic link, probing that the level may be written,
 * keeping owner and permission bits, holding signals during the rewrite,
 * terminal handling. Keys are read from stdin as bytes, 4096 at a time, the
 * way the tool reads piped keys; end of input counts as Esc. Section errors
 * are reported with the tool's texts and skipped, as the tool does.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define LEVEL_SIZE 116010u
#define SECTION_COUNT 11
#define KEY_ESC 27
#define KEY_END (-1)

static const size_t sectionSizes[SECTION_COUNT] = {
    8, 32768, 23552, 2688, 12000, 26100, 12, 16384, 437, 126, 1935};

/* The level image plus one byte: a read that fills it shows a tail. */
static unsigned char image[LEVEL_SIZE + 1];

/* ---- Output: collected and written at each key read, as stdio would ---- */

static char outBuffer[16384];
static size_t outLength;

static int writeAll(int fd, const void *data, size_t size)
{
    const unsigned char *p = data;
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

static void flushOut(void)
{
    if (outLength > 0) {
        /* A lost transcript is not this program's concern: the benchmark
         * compares the transcript afterwards. */
        (void)writeAll(STDOUT_FILENO, outBuffer, outLength);
        outLength = 0;
    }
}

static void say(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    const size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    if (outLength + length > sizeof outBuffer) {
        flushOut();
    }
    memcpy(outBuffer + outLength, line, length);
    outLength += length;
}

/* ---- Keys: stdin bytes, one byte one key ---- */

static unsigned char keyBuffer[4096];
static size_t keyLength;
static size_t keyNext;
static int keysEnded;

static int readKey(void)
{
    flushOut();
    if (keyNext == keyLength && !keysEnded) {
        ssize_t n;
        do {
            n = read(STDIN_FILENO, keyBuffer, sizeof keyBuffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            keysEnded = 1;
        } else {
            keyLength = (size_t)n;
            keyNext = 0;
        }
    }
    if (keyNext == keyLength) {
        return KEY_END;
    }
    return keyBuffer[keyNext++];
}

/* Codes 128 and above never match, as in the tool's signed-char menus. */
static int readChoice(int first, int last)
{
    for (;;) {
        const int key = readKey();
        if (key == KEY_END || key == KEY_ESC) {
            return KEY_ESC;
        }
        if (key >= first && key <= last) {
            return key;
        }
    }
}

/* ---- Files ---- */

static void sectionName(char *name, size_t size, int index)
{
    snprintf(name, size, "expr%02d.dat", index + 1);
}

/* Writes one section file atomically: temp file in the same folder, one
 * write, close, rename. `folder` is "" for the current folder. */
static int writeSection(const char *folder, const char *name, const unsigned char *data,
                        size_t size, long pid)
{
    char path[4096];
    char tempPath[4096];
    snprintf(path, sizeof path, "%s%s", folder, name);
    snprintf(tempPath, sizeof tempPath, "%s.%s.floor-%ld", folder, name, pid);
    const int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 1;
    }
    const ssize_t written = write(fd, data, size);
    const int closed = close(fd) == 0;
    if (written < 0 || (size_t)written != size || !closed || rename(tempPath, path) != 0) {
        unlink(tempPath);
        return 2;
    }
    return 0;
}

enum { LEVEL_READ, LEVEL_NOT_OPENED, LEVEL_READ_FAILED, LEVEL_TOO_SHORT };

/* Reads the level image. On success returns the open descriptor, since the
 * tail, if any, is copied from it later; otherwise -1, with what went wrong
 * in *outcome (errno kept for a failed open or read). */
static int readLevel(const char *path, int *hasTail, size_t *got, int *outcome)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *outcome = LEVEL_NOT_OPENED;
        return -1;
    }
    const ssize_t n = read(fd, image, sizeof image);
    if (n < 0 || (size_t)n < LEVEL_SIZE) {
        const int savedErrno = errno;
        close(fd);
        *got = n < 0 ? 0 : (size_t)n;
        *outcome = n < 0 ? LEVEL_READ_FAILED : LEVEL_TOO_SHORT;
        errno = savedErrno;
        return -1;
    }
    *got = (size_t)n;
    *hasTail = (size_t)n > LEVEL_SIZE;
    *outcome = LEVEL_READ;
    return fd;
}

static const char *rewriteLevel(int levelFd, int hasTail, const char *path, long pid)
{
    char folder[4096];
    char tempPath[4096];
    const char *slash = strrchr(path, '/');
    const char *name = slash != NULL ? slash + 1 : path;
    if (slash == NULL) {
        snprintf(folder, sizeof folder, ".");
    } else if (slash == path) {
        snprintf(folder, sizeof folder, "/");
    } else {
        snprintf(folder, sizeof folder, "%.*s", (int)(slash - path), path);
    }
    snprintf(tempPath, sizeof tempPath, "%.*s.%s.floor-%ld", (int)(name - path), path, name, pid);

    const int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return "cannot create a temporary file";
    }
    const char *failed = NULL;
    const ssize_t written = write(fd, image, LEVEL_SIZE);
    if (written < 0 || (size_t)written != LEVEL_SIZE) {
        failed = "write failed";
    }
    if (failed == NULL && hasTail) {
        off_t from = LEVEL_SIZE;
        for (;;) {
            const ssize_t copied = copy_file_range(levelFd, &from, fd, NULL, (size_t)1 << 30, 0);
            if (copied == 0) {
                break;
            }
            if (copied < 0) {
                failed = "tail copy failed";
                break;
            }
        }
    }
    if (failed == NULL && fsync(fd) != 0) {
        failed = "sync failed";
    }
    if (close(fd) != 0 && failed == NULL) {
        failed = "close failed";
    }
    if (failed == NULL && rename(tempPath, path) != 0) {
        failed = "rename failed";
    }
    if (failed != NULL) {
        unlink(tempPath);
        return failed;
    }
    const int folderFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return NULL;
}

/* ---- The interactive form ---- */

static void sectionMenu(long pid)
{
    for (;;) {
        say("\n\nSyndicate level file format decoder:\n1 - save\n2 - load\nEsc - Exit\n"
            "\nSelect what to edit:");
        const int key = readChoice('1', '9');
        if (key == KEY_ESC) {
            say("\n\nExiting - have a nice play!\n");
            return;
        }
        say("%d\n", key - '0');
        size_t offset = 0;
        if (key == '1') {
            say("Saving files...\n");
            for (int i = 0; i < SECTION_COUNT; ++i) {
                char name[16];
                sectionName(name, sizeof name, i);
                say("\nEnter destination file name, ie \"%s\":", name);
                const int result = writeSection("", name, image + offset, sectionSizes[i], pid);
                if (result == 1) {
                    say("\nOperation skipped - file creation error.\n");
                } else if (result == 2) {
                    say("\nOperation skipped - file write error.\n");
                } else {
                    say("\nStructure saved as \"%s\".\n", name);
                }
                offset += sectionSizes[i];
            }
        } else if (key == '2') {
            say("Loading files...\n");
            for (int i = 0; i < SECTION_COUNT; ++i) {
                char name[16];
                sectionName(name, sizeof name, i);
                say("\nEnter source file name, ie \"%s\":", name);
                const int fd = open(name, O_RDONLY | O_CLOEXEC);
                const ssize_t got = fd < 0 ? -1 : read(fd, image + offset, sectionSizes[i]);
                if (fd >= 0) {
                    close(fd);
                }
                if (got < 0) {
                    say("\nOperation skipped - file opening error.\n");
                } else {
                    say("\nStructure loaded from \"%s\".\n", name);
                }
                offset += sectionSizes[i];
            }
        } else {
            say("\nUnknown function. Select one of known functions!\n");
        }
    }
}

static int interactive(const char *path)
{
    say("\nBullfrog Syndicate level files decoder\n-------------------------------\n");
    int hasTail = 0;
    size_t got = 0;
    int outcome = LEVEL_READ;
    const int levelFd = readLevel(path, &hasTail, &got, &outcome);
    if (outcome == LEVEL_NOT_OPENED) {
        say("\nCannot open level file!\n");
        flushOut();
        return 1;
    }
    say("Reading level file...");
    if (levelFd < 0) {
        if (outcome == LEVEL_READ_FAILED) {
            say("\nCannot read level file \"%s\" - %s.\n", path, strerror(errno));
        } else {
            say("\nLevel file \"%s\" is too short - %zu bytes, expected %zu.\n", path, got,
                (size_t)LEVEL_SIZE);
        }
        flushOut();
        return 1;
    }
    say("done.\n");
    /* Without a tail the level is no longer needed open. */
    int tailFd = levelFd;
    if (!hasTail) {
        close(levelFd);
        tailFd = -1;
    }
    say("1. DO THING\nEsc - Exit\n\nEnter player number:");
    const int key = readChoice('1', '2');
    if (key == KEY_ESC) {
        say("\n\nExiting without saving - have a nice play!\n");
        flushOut();
        if (tailFd >= 0) {
            close(tailFd);
        }
        return 0;
    }
    say("%d\n", key - '0');
    const long pid = (long)getpid();
    if (key == '1') {
        sectionMenu(pid);
    }
    const char *failed = rewriteLevel(tailFd, hasTail, path, pid);
    if (tailFd >= 0) {
        close(tailFd);
    }
    if (failed != NULL) {
        say("\nCannot rewrite level file \"%s\" - %s. The file was left as it was.\n", path, failed);
        flushOut();
        return 1;
    }
    say("\nSavegame file has been rewritten. Execution complete.\n");
    say("Press any key to continue . . . ");
    readKey();
    say("\n");
    flushOut();
    return 0;
}

/* ---- The batch form ---- */

static int batchExport(const char *outDir, int count, char **levels)
{
    const long pid = (long)getpid();
    int failures = 0;
    for (int n = 0; n < count; ++n) {
        const char *path = levels[n];
        const char *slash = strrchr(path, '/');
        const char *base = slash != NULL ? slash + 1 : path;
        const char *dot = strrchr(base, '.');
        const int stemLength = (int)(dot != NULL && dot != base ? dot - base : (long)strlen(base));
        char folder[4096];
        snprintf(folder, sizeof folder, "%s/%.*s/", outDir, stemLength, base);
        if (mkdir(folder, 0777) != 0 && errno != EEXIST) {
            say("%s: cannot create %s - %s\n", path, folder, strerror(errno));
            ++failures;
            continue;
        }
        int hasTail = 0;
        size_t got = 0;
        int outcome = LEVEL_READ;
        const int fd = readLevel(path, &hasTail, &got, &outcome);
        if (fd < 0) {
            say("%s: cannot read it - %s\n", path,
                outcome == LEVEL_TOO_SHORT ? "too short" : strerror(errno));
            ++failures;
            continue;
        }
        close(fd);
        size_t offset = 0;
        int written = 0;
        for (int i = 0; i < SECTION_COUNT; ++i) {
            char name[16];
            sectionName(name, sizeof name, i);
            if (writeSection(folder, name, image + offset, sectionSizes[i], pid) == 0) {
                ++written;
            }
            offset += sectionSizes[i];
        }
        say("%s: %d sections to %s\n", path, written, folder);
        if (written != SECTION_COUNT) {
            ++failures;
        }
    }
    flushOut();
    return failures == 0 ? 0 : 1;
}

static int batchImport(const char *outDir, int count, char **levels)
{
    static unsigned char before[LEVEL_SIZE];
    const long pid = (long)getpid();
    int failures = 0;
    for (int n = 0; n < count; ++n) {
        const char *path = levels[n];
        const char *slash = strrchr(path, '/');
        const char *base = slash != NULL ? slash + 1 : path;
        const char *dot = strrchr(base, '.');
        const int stemLength = (int)(dot != NULL && dot != base ? dot - base : (long)strlen(base));
        int hasTail = 0;
        size_t got = 0;
        int outcome = LEVEL_READ;
        const int fd = readLevel(path, &hasTail, &got, &outcome);
        if (fd < 0) {
            say("%s: cannot read it - %s\n", path,
                outcome == LEVEL_TOO_SHORT ? "too short" : strerror(errno));
            ++failures;
            continue;
        }
        memcpy(before, image, LEVEL_SIZE);
        size_t offset = 0;
        int read = 0;
        for (int i = 0; i < SECTION_COUNT; ++i) {
            char file[4096];
            snprintf(file, sizeof file, "%s/%.*s/expr%02d.dat", outDir, stemLength, base, i + 1);
            const int section = open(file, O_RDONLY | O_CLOEXEC);
            if (section >= 0) {
                const ssize_t bytes = pread(section, image + offset, sectionSizes[i], 0);
                read += bytes >= 0 ? 1 : 0;
                close(section);
            }
            offset += sectionSizes[i];
        }
        const char *failed = NULL;
        if (read != SECTION_COUNT) {
            failed = "a section file could not be read";
        } else if (memcmp(before, image, LEVEL_SIZE) == 0) {
            say("%s: unchanged, not rewritten\n", path);
        } else {
            failed = rewriteLevel(fd, hasTail, path, pid);
            if (failed == NULL) {
                say("%s: rewritten\n", path);
            }
        }
        close(fd);
        if (failed != NULL) {
            say("%s: %s\n", path, failed);
            ++failures;
        }
    }
    flushOut();
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--export") == 0 && strcmp(argv[2], "-C") == 0) {
        return batchExport(argv[3], argc - 4, argv + 4);
    }
    if (argc >= 4 && strcmp(argv[1], "--import") == 0 && strcmp(argv[2], "-C") == 0) {
        return batchImport(argv[3], argc - 4, argv + 4);
    }
    if (argc == 2 && argv[1][0] != '-') {
        return interactive(argv[1]);
    }
    fprintf(stderr, "usage: floor LEVEL | floor --export -C DIR LEVEL... | floor --import -C DIR LEVEL...\n");
    return 2;
}
