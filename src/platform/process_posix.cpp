// platform/process_posix.cpp - other programs on POSIX: one started with
// posix_spawnp (no shell), its two output streams read together with poll
// so that neither can fill up and stop it, and this program's own path.
//
// Facts relied on: posix_spawnp looks the program up on PATH as execvp
// does and fails with ENOENT when it is not there (glibc reports that from
// the spawn itself); pipe ends marked close-on-exec are not inherited
// beyond the descriptors the file actions give the child.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

void setWhy(ErrorText *why, const char *step, int error)
{
    snprintf(why->text, sizeof why->text, "%s failed: %s", step, strerror(error));
}

// A pipe neither of whose ends a child inherits but where the file
// actions put it (pipe2 with O_CLOEXEC is not on every system).
bool makePipe(int ends[2], ErrorText *why)
{
    if (pipe(ends) != 0) {
        setWhy(why, "pipe", errno);
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
            setWhy(why, "fcntl", errno);
            close(ends[0]);
            close(ends[1]);
            return false;
        }
    }
    return true;
}

void closeBoth(int ends[2])
{
    for (int i = 0; i < 2; ++i) {
        if (ends[i] >= 0) {
            close(ends[i]);
            ends[i] = -1;
        }
    }
}

// Reads both streams until both have ended.
void drain(int outFd, int errFd, std::string *output, std::string *errors)
{
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *into[2] = {output, errors};
    int open = 2;
    char chunk[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                into[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

RunResult runProgram(const std::vector<std::string> &arguments, std::string *output, std::string *errors,
                     int *status, ErrorText *why)
{
    output->clear();
    errors->clear();
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (!makePipe(out, why)) {
        return RunResult::failed;
    }
    if (!makePipe(err, why)) {
        closeBoth(out);
        return RunResult::failed;
    }
    std::vector<char *> argv;
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out[1] = err[1] = -1;
    if (spawned != 0) {
        closeBoth(out);
        closeBoth(err);
        setWhy(why, "starting it", spawned);
        return spawned == ENOENT ? RunResult::notFound : RunResult::failed;
    }
    drain(out[0], err[0], output, errors);
    closeBoth(out);
    closeBoth(err);
    int waited = 0;
    while (waitpid(child, &waited, 0) < 0) {
        if (errno != EINTR) {
            setWhy(why, "waiting for it", errno);
            return RunResult::failed;
        }
    }
    if (WIFEXITED(waited)) {
        *status = WEXITSTATUS(waited);
        // The child's own exec failing after the spawn (some systems report
        // a missing program so) is exit status 127, as a shell says it.
        return RunResult::done;
    }
    snprintf(why->text, sizeof why->text, "it was ended by signal %d", WIFSIGNALED(waited) ? WTERMSIG(waited) : 0);
    return RunResult::failed;
}

namespace {

bool isExecutableFile(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// `folder` made absolute (links in it resolved), then `name` inside it.
FileResult inFolder(const std::string &folder, const std::string &name, std::string *path, ErrorText *why)
{
    std::string absolute;
    const FileResult resolved = resolvePath(folder.empty() ? "." : folder.c_str(), &absolute, why);
    if (resolved != FileResult::done) {
        return resolved;
    }
    *path = absolute + (absolute.size() > 0 && absolute.back() == '/' ? "" : "/") + name;
    return FileResult::done;
}

}  // namespace

FileResult programPath(const char *argv0, std::string *path, ErrorText *why)
{
    const std::string given = argv0 != nullptr ? argv0 : "";
    const std::string::size_type slash = given.rfind('/');
    if (slash != std::string::npos) {
        return inFolder(given.substr(0, slash == 0 ? 1 : slash), given.substr(slash + 1), path, why);
    }
    // A bare name was found on PATH, as a shell finds it.
    const char *search = getenv("PATH");
    const std::string folders = search != nullptr ? search : "";
    std::string::size_type start = 0;
    while (!given.empty() && start <= folders.size()) {
        std::string::size_type end = folders.find(':', start);
        end = end == std::string::npos ? folders.size() : end;
        const std::string folder = folders.substr(start, end - start);
        if (isExecutableFile((folder.empty() ? std::string(".") : folder) + "/" + given)) {
            return inFolder(folder, given, path, why);
        }
        start = end + 1;
    }
    snprintf(why->text, sizeof why->text, "%s is not on PATH", given.c_str());
    return FileResult::missing;
}
