// commands_patch.cpp - the two patch forms: --make-patch writes a BPS or IPS
// patch that turns one level file into another, --apply-patch applies one
// to each level given, rewriting it safely. Both report per section what
// the patch changes, with the section numbers and names of --list.
//
// Facts relied on: patches are made of whole files, tails past the image
// included (core/patch.h does the formats; core/patch_report.h the checks
// and the words, which the web page shares); a level is read whole by
// readWholeLevelFile and rewritten only through rewriteWholeLevelFile, the
// same safe path as every rewrite (change-on-disk check, backup, signals
// held, temp file and rename), which leaves the file as it was on any
// failure. A result is checked (BPS: its CRC-32, by the core) in memory
// before that, and one shorter than a level is never written.
#include "commands.h"

#include "core/level_layout.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "level_file.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void complain(const std::string &file, const std::string &reason)
{
    fflush(stdout);
    fprintf(stderr, "kadromix: %s: %s\n", file.c_str(), reason.c_str());
}

// ---- Files ---------------------------------------------------------------------------

bool readWholeLevel(const char *path, LevelFile *level, Bytes *contents)
{
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const int read = readWholeLevelFile(path, level, contents, &bytesRead, &why);
    if (read == LEVEL_CANNOT_OPEN) {
        complain(path, std::string("cannot open: ") + why.text);
    } else if (read == LEVEL_CANNOT_READ) {
        complain(path, std::string("cannot read: ") + why.text);
    } else if (read == LEVEL_TOO_SHORT || read == LEVEL_TOO_LARGE) {
        complain(path, levelPatchSizeRefusal(bytesRead));
    }
    return read == LEVEL_READ;
}

bool readPatchFile(const char *path, Bytes *patch)
{
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    if (openFileForReading(path, &file, &state, &why) != FILE_DONE) {
        complain(path, std::string("cannot open: ") + why.text);
        return false;
    }
    bool fine = false;
    if (state.kind != FILE_KIND_REGULAR) {
        complain(path, state.kind == FILE_KIND_FOLDER ? "cannot read: it is a folder"
                                                      : "cannot read: it is not a regular file");
    } else if (!patchFileSizeRefusal(state.size).empty()) {
        complain(path, patchFileSizeRefusal(state.size));
    } else {
        // One byte more than it had, to catch a patch still being written.
        const auto size = static_cast<std::size_t>(state.size);
        patch->resize(size + 1);
        const long long got = readFromFile(file, patch->data(), size + 1, &why);
        if (got < 0) {
            complain(path, std::string("cannot read: ") + why.text);
        } else if (static_cast<std::size_t>(got) != size) {
            complain(path, "cannot read: it changed size while it was read");
        } else {
            patch->resize(size);
            fine = true;
        }
    }
    closeFile(file);
    return fine;
}

bool endsWith(const std::string &text, const char *end)
{
    const std::size_t n = strlen(end);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[text.size() - n + i];
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != end[i]) {
            return false;
        }
    }
    return true;
}

// MODDED's path with its extension (if any) replaced by ".bps".
std::string defaultPatchPath(const char *modded)
{
    std::string path = modded;
    std::string::size_type nameStart = path.find_last_of('/');
#ifdef _WIN32
    const std::string::size_type backslash = path.find_last_of("\\:");
    if (backslash != std::string::npos && (nameStart == std::string::npos || backslash > nameStart)) {
        nameStart = backslash;
    }
#endif
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    const std::string::size_type dot = path.rfind('.');
    if (dot != std::string::npos && dot > nameStart) {
        path.erase(dot);
    }
    return path + ".bps";
}

// ---- Make ------------------------------------------------------------------------------

int makePatchFile(const CommandLine &line)
{
    const char *originalPath = line.operands[0];
    const char *moddedPath = line.operands[1];
    const std::string out = line.mapOutput != nullptr ? line.mapOutput : defaultPatchPath(moddedPath);
    const bool toStdout = out == "-";
    const PatchFormat format = !toStdout && endsWith(out, ".ips") ? PATCH_FORMAT_IPS : PATCH_FORMAT_BPS;
    // With the patch on standard output, the report goes to standard error.
    FILE *report = toStdout ? stderr : stdout;

    std::unique_ptr<LevelFile> original(new (std::nothrow) LevelFile);
    std::unique_ptr<LevelFile> modded(new (std::nothrow) LevelFile);
    if (!original || !modded) {
        complain("kadromix", "not enough memory for two levels");
        return EXIT_FAILED;
    }
    Bytes source;
    Bytes target;
    const bool readOriginal = readWholeLevel(originalPath, original.get(), &source);
    const bool readModded = readWholeLevel(moddedPath, modded.get(), &target);
    if (!readOriginal || !readModded) {
        return EXIT_FAILED;
    }
    if (source == target) {
        fprintf(report, "%s\n", identicalLevelsLine(originalPath, moddedPath).c_str());
        return EXIT_DONE;
    }
    if (!toStdout) {
        FileState state;
        ErrorText why;
        if (describePath(out.c_str(), &state, &why) == FILE_DONE && sameFile(state, original->state)) {
            complain(out, "cannot write the patch: it is the original level");
            return EXIT_FAILED;
        }
    }
    Bytes patch;
    std::string why;
    if (!makePatch(format, source.data(), source.size(), target.data(), target.size(), &patch, &why)) {
        complain(out, patchNotMadeReason(format, why));
        return EXIT_FAILED;
    }
    if (toStdout) {
        if (fwrite(patch.data(), 1, patch.size(), stdout) != patch.size() || fflush(stdout) != 0) {
            const int error = errno;
            complain("standard output", std::string("cannot write the patch: ") + strerror(error));
            return EXIT_FAILED;
        }
    } else {
        ErrorText writeWhy;
        holdSignals();
        const int written = writeWholeFile(out.c_str(), patch.data(), patch.size(), &modded->state, &writeWhy);
        releaseSignals();
        if (written != WRITE_DONE) {
            complain(out, std::string("cannot write the patch: ") + writeWhy.text);
            return EXIT_FAILED;
        }
    }
    const PatchChanges changes = patchChangesBetween(source.data(), source.size(), target.data(), target.size());
    fputs(patchChangeLines(changes).c_str(), report);
    fprintf(report, "%s: %s\n", toStdout ? "standard output" : out.c_str(),
            patchMadeSummary(format, patch.size(), changes).c_str());
    return EXIT_DONE;
}

// ---- Apply -----------------------------------------------------------------------------

// Everything a patch can be found to be wrong in before any level is
// looked at: its format, and for BPS its own CRC-32 and header.
bool checkPatch(const char *path, const Bytes &patch)
{
    const std::string refusal = patchRefusal(patch.data(), patch.size());
    if (!refusal.empty()) {
        complain(path, refusal);
        return false;
    }
    return true;
}

bool applyToLevel(const CommandLine &line, const char *patchPath, const Bytes &patch, const char *path,
                  LevelFile *level)
{
    Bytes contents;
    if (!readWholeLevel(path, level, &contents)) {
        return false;
    }
    Bytes result;
    const LevelPatchOutcome outcome =
        patchLevelContents(patch.data(), patch.size(), contents.data(), contents.size(), path, &result);
    if (outcome.status == LEVEL_ALREADY_PATCHED) {
        printf("%s: %s\n", path, outcome.reason.c_str());
        return true;
    }
    if (outcome.status != LEVEL_PATCHED) {
        complain(outcome.blamePatch ? patchPath : path, outcome.reason);
        return false;
    }
    const PatchChanges changes = patchChangesBetween(contents.data(), contents.size(), result.data(), result.size());
    fputs(patchChangeLines(changes).c_str(), stdout);
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        std::string wouldBackup;
        ErrorText refusal;
        if (chooseLevelBackup(*level, line.backupControl, &wouldBackup, &refusal) != FILE_DONE ||
            checkLevelRewrite(*level, wouldBackup.empty() ? nullptr : wouldBackup.c_str(), &refusal) !=
                REPLACE_DONE) {
            complain(path, std::string("would be refused: ") + refusal.text + " (dry run)");
            return false;
        }
        printf("%s: would be patched, %s (dry run)\n", path, patchChangeSummary(changes).c_str());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    std::string backupPath;
    ErrorText rewriteWhy;
    holdSignals();
    int rewritten = REPLACE_FAILED;
    if (chooseLevelBackup(*level, line.backupControl, &backupPath, &rewriteWhy) != FILE_DONE) {
        const std::string reason = std::string("cannot choose a name for its backup: ") + rewriteWhy.text;
        snprintf(rewriteWhy.text, sizeof rewriteWhy.text, "%s", reason.c_str());
    } else {
        rewritten = rewriteWholeLevelFile(*level, result.data(), result.size(),
                                          backupPath.empty() ? nullptr : backupPath.c_str(), &rewriteWhy);
    }
    const bool told = tellHeldOutcome();
    if (rewritten == REPLACE_DONE) {
        printf("%s: patched, %s", path, patchChangeSummary(changes).c_str());
        if (!backupPath.empty()) {
            printf("; previous contents kept as %s", backupPath.c_str());
        }
        printf("\n");
    } else {
        complain(path, std::string("cannot rewrite: ") + rewriteWhy.text + "; the file was left as it was");
    }
    endHeldOutcome(told);
    return rewritten == REPLACE_DONE;
}

int applyPatchFile(const CommandLine &line)
{
    const char *patchPath = line.operands[0];
    Bytes patch;
    if (!readPatchFile(patchPath, &patch) || !checkPatch(patchPath, patch)) {
        return EXIT_FAILED;
    }
    if (patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_IPS) {
        printf("%s: %s\n", patchPath, ipsUnverifiedNote().c_str());
    }
    std::unique_ptr<LevelFile> level(new (std::nothrow) LevelFile);
    if (!level) {
        complain("kadromix", "not enough memory for a level");
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    for (std::size_t i = 1; i < line.operands.size(); ++i) {
        if (!applyToLevel(line, patchPath, patch, line.operands[i], level.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

}  // namespace

int runMakePatch(const CommandLine &line)
{
    return makePatchFile(line);
}

int runApplyPatch(const CommandLine &line)
{
    return applyPatchFile(line);
}
