// forms/git_setup.cpp - --git-setup [DIR]: a git repository made to show
// levels as text in diffs and to merge them with --merge: the lines of
// DIR's .gitattributes for *.DAT in any case, and the repository's
// diff.kadromix and merge.kadromix config, set through git itself. Says
// what it did; run again, it changes nothing and says so.
//
// Facts relied on: git runs a driver's command through a shell, from the
// top of the work tree, with %O %A %B %P put in for the merge (%P quoted
// for the shell by git); `git config --local` writes the repository's own
// config, so the tool never edits a file of git's; .gitattributes is the
// user's file, written through the safe whole-file write with every other
// line kept byte for byte. "-text" keeps git from changing line ends in a
// level (core.autocrlf), which would corrupt it. The command the drivers
// run is this very program by an absolute path (programPath), so that a
// kadromix that is not on PATH, or not on the PATH git runs with, is found.
#include "core/path.h"
#include "forms/form_support.h"
#include "forms/merge_support.h"
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char ATTRIBUTES_LINE[] = "*.[Dd][Aa][Tt] -text diff=kadromix merge=kadromix";

// A word for a POSIX shell (git runs drivers through sh, also git for
// Windows): as it is when it holds nothing a shell reads, else in single
// quotes.
std::string shellWord(const std::string &word)
{
    const char *plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:-+@%=,";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A path as a shell command names it: with forward slashes on Windows,
// which git for Windows' shell takes and which no quoting can break.
std::string shellPath(std::string path)
{
    if (platformPathStyle() == PathStyle::Windows) {
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    return shellWord(path);
}

std::string firstLine(const std::string &text)
{
    const std::string::size_type end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

struct Git {
    std::string folder;
    std::string output;
    std::string errors;
    int status;
};

// Runs `git -C DIR ARGS...`; false, told, when git could not be run at all.
bool runGit(Git *git, const std::vector<std::string> &arguments)
{
    std::vector<std::string> command = {"git", "-C", git->folder};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ErrorText why;
    const RunResult run = runProgram(command, &git->output, &git->errors, &git->status, &why);
    if (run == RunResult::notFound) {
        complain("git", "cannot run it: it is not installed or not on PATH; --git-setup needs git");
        return false;
    }
    if (run != RunResult::done) {
        complain("git", std::string("cannot run it: ") + why.text);
        return false;
    }
    return true;
}

void say(ReportWriter *writer, const std::string &text)
{
    ReportRecord record = textRecord();
    record.text = text + "\n";
    writeRecord(writer, record);
}

// One key of the repository's config: set unless it holds the value
// already. False, told, when git refused.
bool setConfig(ReportWriter *writer, Git *git, const std::string &key, const std::string &value, bool *changed)
{
    if (!runGit(git, {"config", "--local", "--get-all", key})) {
        return false;
    }
    std::string now = git->output;
    while (!now.empty() && (now.back() == '\n' || now.back() == '\r')) {
        now.pop_back();
    }
    if (git->status == 0 && now == value) {
        say(writer, key + ": already " + value);
        return true;
    }
    const bool had = git->status == 0;
    if (!runGit(git, {"config", "--local", "--replace-all", key, value})) {
        return false;
    }
    if (git->status != 0) {
        complain(git->folder, "git config " + key + " failed: " + firstLine(git->errors));
        return false;
    }
    say(writer, key + ": " + (had ? "was " + now + ", now " : std::string("set to ")) + value);
    *changed = true;
    return true;
}

// The file's bytes, or "" for a file not there yet; false, told, when it
// cannot be read.
bool readAttributes(const std::string &path, std::string *text, bool *exists)
{
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    const FileResult opened = openFileForReading(path.c_str(), &file, &state, &why);
    *exists = opened != FileResult::missing;
    if (opened == FileResult::missing) {
        return true;
    }
    if (opened != FileResult::done) {
        complain(path, std::string("cannot open: ") + why.text);
        return false;
    }
    bool fine = state.kind == FILE_KIND_REGULAR && state.size < (std::uint64_t{1} << 24);
    if (!fine) {
        complain(path, "cannot read: it is not a regular file of attributes");
    } else {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(state.size) + 1);
        const long long got = readFromFile(file, bytes.data(), bytes.size(), &why);
        fine = got == static_cast<long long>(state.size);
        if (!fine) {
            complain(path, got < 0 ? std::string("cannot read: ") + why.text
                                   : std::string("cannot read: it changed size while it was read"));
        } else {
            text->assign(bytes.begin(), bytes.begin() + got);
        }
    }
    closeFile(file);
    return fine;
}

bool hasLine(const std::string &text, const std::string &line)
{
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string one = text.substr(start, end - start);
        if (!one.empty() && one.back() == '\r') {
            one.pop_back();
        }
        if (one == line) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool addAttributes(ReportWriter *writer, const std::string &folder, bool *changed)
{
    const std::string path = joinPath(folder, ".gitattributes", platformPathStyle());
    std::string text;
    bool exists = false;
    if (!readAttributes(path, &text, &exists)) {
        return false;
    }
    ReportRecord record = textRecord();
    if (hasLine(text, ATTRIBUTES_LINE)) {
        record.text = textName(&record, path) + ": already has " + ATTRIBUTES_LINE + "\n";
        writeRecord(writer, record);
        return true;
    }
    // The new line ends as the file's lines end.
    const std::string end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    if (!text.empty() && text.back() != '\n') {
        text += end;
    }
    text += std::string(ATTRIBUTES_LINE) + end;
    ErrorText why;
    holdSignals();
    const WriteResult written = writeWholeFile(path.c_str(), reinterpret_cast<const unsigned char *>(text.data()),
                                               text.size(), nullptr, &why);
    releaseSignals();
    if (written != WriteResult::done) {
        complain(path, std::string("cannot write: ") + why.text);
        return false;
    }
    record.text = textName(&record, path) + ": " + (exists ? "added " : "written with ") + ATTRIBUTES_LINE + "\n";
    writeRecord(writer, record);
    *changed = true;
    return true;
}

// A later line, or another attributes file, may give levels other drivers;
// git itself says which apply.
void checkAttributes(Git *git)
{
    for (const char *name : {"GAME01.DAT", "game01.dat"}) {
        if (!runGit(git, {"check-attr", "diff", "merge", "--", name}) || git->status != 0) {
            return;
        }
        for (const char *attribute : {"diff", "merge"}) {
            const std::string expected = std::string(name) + ": " + attribute + ": kadromix";
            if (!hasLine(git->output, expected)) {
                complain(joinPath(git->folder, name, platformPathStyle()),
                         std::string("git gives it another ") + attribute +
                             " driver: a later line or another .gitattributes sets it (git check-attr " + attribute +
                             " -- " + name + ")");
            }
        }
    }
}

int setUp(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    std::string layoutWords;
    if (line.layout != nullptr) {
        Layout layout;
        if (!readMergeLayout(line, &layout)) {
            return EXIT_USAGE;
        }
        std::string absolute;
        ErrorText why;
        if (resolvePath(line.layout, &absolute, &why) != FileResult::done) {
            complain(line.layout, std::string("cannot tell where it is: ") + why.text);
            return EXIT_FAILED;
        }
        layoutWords = " -L " + shellPath(absolute);
    }
    std::string program;
    ErrorText why;
    if (programPath(line.program, &program, &why) != FileResult::done) {
        complain("kadromix", std::string("cannot tell where this program is, for the drivers to run it: ") + why.text);
        return EXIT_FAILED;
    }
    Git git{line.operands.empty() ? std::string(".") : std::string(line.operands[0]), {}, {}, 0};
    if (!runGit(&git, {"rev-parse", "--is-inside-work-tree"})) {
        return EXIT_FAILED;
    }
    if (git.status != 0 || firstLine(git.output) != "true") {
        complain(git.folder, "not in the work tree of a git repository" +
                                 (git.errors.empty() ? std::string() : " (git: " + firstLine(git.errors) + ")") +
                                 "; nothing was set up");
        return EXIT_FAILED;
    }
    const std::string command = shellPath(program);
    bool changed = false;
    const bool fine = addAttributes(&writer, git.folder, &changed) &&
                      setConfig(&writer, &git, "diff.kadromix.textconv", command + " --textconv" + layoutWords,
                                &changed) &&
                      setConfig(&writer, &git, "merge.kadromix.name", "kadromix level merge", &changed) &&
                      setConfig(&writer, &git, "merge.kadromix.driver",
                                command + " --merge" + layoutWords + " --name %P %O %A %B", &changed);
    if (!fine) {
        return EXIT_FAILED;
    }
    checkAttributes(&git);
    ReportRecord record = textRecord();
    record.text = textName(&record, git.folder) +
                  (changed ? ": set up: git diff shows levels as text, git merge merges them with kadromix\n"
                           : ": nothing changed, it was set up already\n");
    writeRecord(&writer, record);
    return EXIT_DONE;
}

}  // namespace

int runGitSetup(const CommandLine &line)
{
    return finish(setUp(line), EXIT_FAILED);
}
