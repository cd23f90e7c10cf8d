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
// before that, and one shorter than a level is never written. Each report
// line has a function of its own, printing text, a JSON object (--json,
// report.h) or nothing (-q); names in text are shown through shownName.
#include "commands.h"

#include "core/level_layout.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "level_file.h"
#include "platform.h"
#include "progress_line.h"
#include "report.h"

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
    fprintf(stderr, "kadromix: %s: %s\n", shownName(file).c_str(), reason.c_str());
}

// ---- Reports -------------------------------------------------------------------------

// Text: the core's lines, one per section that changes and one for the
// tail. JSON: one line per section, about `level` (and `other`, the modded
// level of --make-patch, or `patch`, the patch --apply-patch applies).
void reportChanges(const CommandLine &line, FILE *out, const char *level, const char *other, const char *patch,
                   const PatchChanges &c)
{
    if (line.report == REPORT_TEXT) {
        fputs(patchChangeLines(c).c_str(), out);
        return;
    }
    if (line.report != REPORT_JSON) {
        return;
    }
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const SectionDiff &diff = c.sections[row];
        JsonLine json = sectionJson(level, row);
        if (other != nullptr) {
            jsonAdd(&json, "other", other);
        }
        if (patch != nullptr) {
            jsonAdd(&json, "patch", patch);
        }
        jsonAdd(&json, "status", diff.count > 0 ? "changed" : "same");
        jsonAdd(&json, "bytes_changed", static_cast<std::uint64_t>(diff.count));
        if (diff.count > 0) {
            jsonAdd(&json, "first", static_cast<std::uint64_t>(levelSections[row].offset + diff.first));
            jsonAdd(&json, "last", static_cast<std::uint64_t>(levelSections[row].offset + diff.last));
        }
        jsonPrint(json, out);
    }
}

// The counts every patch summary carries in JSON.
void addChangeCounts(JsonLine *json, const PatchChanges &c)
{
    jsonAdd(json, "bytes_changed", static_cast<std::uint64_t>(c.bytes));
    jsonAdd(json, "sections_changed", static_cast<std::uint64_t>(c.sectionsChanged));
    jsonAdd(json, "tail", static_cast<std::uint64_t>(c.tailBefore));
    jsonAdd(json, "new_tail", static_cast<std::uint64_t>(c.tailAfter));
    jsonAdd(json, "tail_bytes_changed", static_cast<std::uint64_t>(c.tailChanged));
}

// The summary of --make-patch: status "written", "identical" (no patch) or
// "failed" (told on standard error).
void reportMade(const CommandLine &line, FILE *out, const char *originalPath, const char *moddedPath,
                const std::string &patchPath, PatchFormat format, const char *status, const PatchChanges *changes,
                std::size_t patchSize)
{
    if (line.report == REPORT_JSON) {
        JsonLine json;
        jsonAdd(&json, "level", originalPath);
        jsonAdd(&json, "status", status);
        jsonAdd(&json, "other", moddedPath);
        jsonAdd(&json, "patch", patchPath);
        jsonAdd(&json, "format", format == PATCH_FORMAT_IPS ? "ips" : "bps");
        if (changes != nullptr) {
            jsonAdd(&json, "patch_size", static_cast<std::uint64_t>(patchSize));
            addChangeCounts(&json, *changes);
        }
        jsonPrint(json, out);
    } else if (line.report == REPORT_TEXT && strcmp(status, "identical") == 0) {
        fprintf(out, "%s\n", identicalLevelsLine(shownName(originalPath).c_str(), shownName(moddedPath).c_str()).c_str());
    } else if (line.report == REPORT_TEXT && changes != nullptr) {
        fprintf(out, "%s: %s\n", patchPath == "-" ? "standard output" : shownName(patchPath).c_str(),
                patchMadeSummary(format, patchSize, *changes).c_str());
    }
}

// The summary of one level of --apply-patch: status "patched",
// "would_patch" (-n), "already_patched" (left as it was; `note` says why
// in text) or "failed" (told on standard error).
void reportPatched(const CommandLine &line, const char *path, const char *patchPath, const Bytes &patch,
                   const char *status, const PatchChanges *changes, const std::string &backupPath,
                   const std::string &note)
{
    if (line.report == REPORT_JSON) {
        const bool ips = patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_IPS;
        JsonLine json;
        jsonAdd(&json, "level", path);
        jsonAdd(&json, "status", status);
        jsonAdd(&json, "patch", patchPath);
        jsonAdd(&json, "format", ips ? "ips" : "bps");
        // BPS names its source by CRC-32; IPS cannot be checked against one.
        jsonAdd(&json, "verified", !ips);
        jsonAdd(&json, "dry_run", line.dryRun);
        if (changes != nullptr) {
            addChangeCounts(&json, *changes);
        }
        if (!backupPath.empty()) {
            jsonAdd(&json, "backup", backupPath);
        }
        jsonPrint(json, stdout);
        return;
    }
    if (line.report != REPORT_TEXT) {
        return;
    }
    const std::string name = shownName(path);
    if (strcmp(status, "already_patched") == 0) {
        printf("%s: %s\n", name.c_str(), note.c_str());
    } else if (strcmp(status, "would_patch") == 0 && changes != nullptr) {
        printf("%s: would be patched, %s (dry run)\n", name.c_str(), patchChangeSummary(*changes).c_str());
    } else if (strcmp(status, "patched") == 0 && changes != nullptr) {
        printf("%s: patched, %s", name.c_str(), patchChangeSummary(*changes).c_str());
        if (!backupPath.empty()) {
            printf("; previous contents kept as %s", shownName(backupPath).c_str());
        }
        printf("\n");
    }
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
    const auto failed = [&]() {
        reportMade(line, report, originalPath, moddedPath, out, format, "failed", nullptr, 0);
        return EXIT_FAILED;
    };

    std::unique_ptr<LevelFile> original(new (std::nothrow) LevelFile);
    std::unique_ptr<LevelFile> modded(new (std::nothrow) LevelFile);
    if (!original || !modded) {
        complain("kadromix", "not enough memory for two levels");
        return failed();
    }
    Bytes source;
    Bytes target;
    const bool readOriginal = readWholeLevel(originalPath, original.get(), &source);
    const bool readModded = readWholeLevel(moddedPath, modded.get(), &target);
    if (!readOriginal || !readModded) {
        return failed();
    }
    if (source == target) {
        reportMade(line, report, originalPath, moddedPath, out, format, "identical", nullptr, 0);
        return EXIT_DONE;
    }
    if (!toStdout) {
        FileState state;
        ErrorText why;
        if (describePath(out.c_str(), &state, &why) == FILE_DONE && sameFile(state, original->state)) {
            complain(out, "cannot write the patch: it is the original level");
            return failed();
        }
    }
    Bytes patch;
    std::string why;
    ProgressLine progress = progressLine((toStdout ? std::string("standard output") : shownName(out)) +
                                             ": making the patch",
                                         line.report == REPORT_QUIET, source.size() + target.size());
    const PatchProgress hook = progressHook(&progress);
    const bool made = makePatch(format, source.data(), source.size(), target.data(), target.size(), &patch, &why, &hook);
    endProgressLine(&progress);
    if (!made) {
        complain(out, patchNotMadeReason(format, why));
        return failed();
    }
    if (toStdout) {
        if (fwrite(patch.data(), 1, patch.size(), stdout) != patch.size() || fflush(stdout) != 0) {
            const int error = errno;
            complain("standard output", std::string("cannot write the patch: ") + strerror(error));
            return failed();
        }
    } else {
        ErrorText writeWhy;
        holdSignals();
        const int written = writeWholeFile(out.c_str(), patch.data(), patch.size(), &modded->state, &writeWhy);
        releaseSignals();
        if (written != WRITE_DONE) {
            complain(out, std::string("cannot write the patch: ") + writeWhy.text);
            return failed();
        }
    }
    const PatchChanges changes = patchChangesBetween(source.data(), source.size(), target.data(), target.size());
    reportChanges(line, report, originalPath, moddedPath, nullptr, changes);
    reportMade(line, report, originalPath, moddedPath, out, format, "written", &changes, patch.size());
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
    const auto failed = [&](const PatchChanges *changes) {
        reportPatched(line, path, patchPath, patch, "failed", changes, std::string(), std::string());
        return false;
    };
    Bytes contents;
    if (!readWholeLevel(path, level, &contents)) {
        return failed(nullptr);
    }
    Bytes result;
    ProgressLine progress =
        progressLine(shownName(path) + ": patching", line.report == REPORT_QUIET, contents.size() + patch.size());
    const PatchProgress hook = progressHook(&progress);
    const LevelPatchOutcome outcome =
        patchLevelContents(patch.data(), patch.size(), contents.data(), contents.size(), shownName(path).c_str(),
                           &result, &hook);
    endProgressLine(&progress);
    if (outcome.status == LEVEL_ALREADY_PATCHED) {
        reportPatched(line, path, patchPath, patch, "already_patched", nullptr, std::string(), outcome.reason);
        return true;
    }
    if (outcome.status != LEVEL_PATCHED) {
        complain(outcome.blamePatch ? patchPath : path, outcome.reason);
        return failed(nullptr);
    }
    const PatchChanges changes = patchChangesBetween(contents.data(), contents.size(), result.data(), result.size());
    reportChanges(line, stdout, path, nullptr, patchPath, changes);
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        ErrorText refusal;
        if (checkLevelRewriteWithBackup(*level, line.backupControl, &refusal) != REPLACE_DONE) {
            complain(path, std::string("would be refused: ") + refusal.text + " (dry run)");
            return failed(&changes);
        }
        reportPatched(line, path, patchPath, patch, "would_patch", &changes, std::string(), std::string());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    std::string backupPath;
    ErrorText rewriteWhy;
    holdSignals();
    const int rewritten = rewriteLevelWithBackup(*level, line.backupControl, &result, &backupPath, &rewriteWhy);
    const bool told = tellHeldOutcome();
    if (rewritten == REPLACE_DONE) {
        reportPatched(line, path, patchPath, patch, "patched", &changes, backupPath, std::string());
    } else {
        complain(path, std::string("cannot rewrite: ") + rewriteWhy.text + "; the file was left as it was");
        failed(&changes);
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
    // In JSON every level's line says "verified": false instead.
    if (line.report == REPORT_TEXT && patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_IPS) {
        printf("%s: %s\n", shownName(patchPath).c_str(), ipsUnverifiedNote().c_str());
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
