// commands_patch.cpp - the two patch forms: --make-patch writes a BPS or IPS
// patch that turns one level file into another, --apply-patch applies one
// to each level given, rewriting it safely. Both report per section what
// the patch changes, with the section numbers and names of --list.
//
// Facts relied on: patches are made of whole files, tails past the image
// included (core/patch.h does the formats); a level is read whole by
// readWholeLevelFile and rewritten only through rewriteWholeLevelFile, the
// same safe path as every rewrite (change-on-disk check, backup, signals
// held, temp file and rename), which leaves the file as it was on any
// failure. A result is checked (BPS: its CRC-32, by the core) in memory
// before that, and one shorter than a level is never written. Each report
// line has a function of its own, printing text, a JSON object (--json,
// report.h) or nothing (-q); names in text are shown through shownName.
#include "commands.h"

#include "core/level_diff.h"
#include "core/level_layout.h"
#include "core/patch.h"
#include "level_file.h"
#include "platform.h"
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

const char *plural(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

// ---- What a patch changes ----------------------------------------------------------

// Both files are at least a level long; the tails are whatever follows.
struct Changes {
    SectionDiff sections[LEVEL_SECTION_COUNT];
    std::size_t sectionsChanged;
    std::size_t bytes;  // every byte that differs, a tail's added or cut bytes included
    std::size_t tailBefore;
    std::size_t tailAfter;
    std::size_t tailChanged;
};

Changes changesBetween(const Bytes &before, const Bytes &after)
{
    Changes c{};
    diffLevelImages(before.data(), after.data(), c.sections);
    for (const SectionDiff &diff : c.sections) {
        c.bytes += diff.count;
        c.sectionsChanged += diff.count > 0 ? 1 : 0;
    }
    c.tailBefore = before.size() - LEVEL_FILE_SIZE;
    c.tailAfter = after.size() - LEVEL_FILE_SIZE;
    const std::size_t common = c.tailBefore < c.tailAfter ? c.tailBefore : c.tailAfter;
    for (std::size_t i = LEVEL_FILE_SIZE; i < LEVEL_FILE_SIZE + common; ++i) {
        c.tailChanged += before[i] != after[i] ? 1 : 0;
    }
    c.tailChanged += c.tailBefore > c.tailAfter ? c.tailBefore - c.tailAfter : c.tailAfter - c.tailBefore;
    c.bytes += c.tailChanged;
    return c;
}

// Text: one line per section that changes, and one for the tail. JSON:
// one line per section, about `level` (and `other`, the modded level of
// --make-patch, or `patch`, the patch --apply-patch applies).
void reportChanges(const CommandLine &line, FILE *out, const char *level, const char *other, const char *patch,
                   const Changes &c)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const SectionDiff &diff = c.sections[row];
        const LevelSection &section = levelSections[row];
        if (line.report == REPORT_JSON) {
            JsonLine json;
            jsonAdd(&json, "level", level);
            jsonAdd(&json, "section", static_cast<std::uint64_t>(row + 1));
            jsonAdd(&json, "file", section.fileName);
            jsonAdd(&json, "offset", static_cast<std::uint64_t>(section.offset));
            jsonAdd(&json, "size", static_cast<std::uint64_t>(section.size));
            if (other != nullptr) {
                jsonAdd(&json, "other", other);
            }
            if (patch != nullptr) {
                jsonAdd(&json, "patch", patch);
            }
            jsonAdd(&json, "status", diff.count > 0 ? "changed" : "same");
            jsonAdd(&json, "bytes_changed", static_cast<std::uint64_t>(diff.count));
            if (diff.count > 0) {
                jsonAdd(&json, "first", static_cast<std::uint64_t>(section.offset + diff.first));
                jsonAdd(&json, "last", static_cast<std::uint64_t>(section.offset + diff.last));
            }
            jsonPrint(json, out);
        } else if (line.report == REPORT_TEXT && diff.count > 0) {
            fprintf(out, "section %zu (%s): %zu of %zu %s changed\n", row + 1, section.fileName, diff.count,
                    section.size, plural(section.size, "byte", "bytes"));
        }
    }
    if (line.report != REPORT_TEXT) {
        return;
    }
    if (c.tailBefore != c.tailAfter) {
        fprintf(out, "tail: %zu bytes past the level become %zu\n", c.tailBefore, c.tailAfter);
    } else if (c.tailChanged > 0) {
        fprintf(out, "tail: %zu of %zu bytes past the level changed\n", c.tailChanged, c.tailBefore);
    }
}

// The counts every patch summary carries in JSON.
void addChangeCounts(JsonLine *json, const Changes &c)
{
    jsonAdd(json, "bytes_changed", static_cast<std::uint64_t>(c.bytes));
    jsonAdd(json, "sections_changed", static_cast<std::uint64_t>(c.sectionsChanged));
    jsonAdd(json, "tail", static_cast<std::uint64_t>(c.tailBefore));
    jsonAdd(json, "new_tail", static_cast<std::uint64_t>(c.tailAfter));
    jsonAdd(json, "tail_bytes_changed", static_cast<std::uint64_t>(c.tailChanged));
}

// "N bytes changed in K sections" (and the tail).
std::string changeSummary(const Changes &c)
{
    std::string text = std::to_string(c.bytes) + " " + plural(c.bytes, "byte", "bytes") + " changed in " +
                       std::to_string(c.sectionsChanged) + " " + plural(c.sectionsChanged, "section", "sections");
    if (c.tailChanged > 0) {
        text += " and the tail";
    }
    return text;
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
    } else if (read == LEVEL_TOO_SHORT) {
        complain(path, "too short - " + std::to_string(bytesRead) + " bytes, expected " +
                           std::to_string(LEVEL_FILE_SIZE));
    } else if (read == LEVEL_TOO_LARGE) {
        complain(path, "too large to patch - " + std::to_string(bytesRead) + " bytes, at most " +
                           std::to_string(PATCH_FILE_MAX) + " are patched");
    }
    return read == LEVEL_READ;
}

// The largest patch file read: a patch that makes a file of at most
// PATCH_FILE_MAX bytes out of literals is hardly longer.
constexpr std::size_t PATCH_READ_MAX = PATCH_FILE_MAX + (std::size_t{1} << 20);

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
    } else if (state.size > PATCH_READ_MAX) {
        complain(path, "too large to be a patch - " + std::to_string(state.size) + " bytes");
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

// The summary of --make-patch: status "written", "identical" (no patch) or
// "failed" (told on standard error).
void reportMade(const CommandLine &line, FILE *out, const char *originalPath, const char *moddedPath,
                const std::string &patchPath, PatchFormat format, const char *status, const Changes *changes,
                std::size_t patchSize)
{
    const char *formatName = format == PATCH_FORMAT_IPS ? "IPS" : "BPS";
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
        fprintf(out, "%s and %s are identical: no patch written\n", shownName(originalPath).c_str(),
                shownName(moddedPath).c_str());
    } else if (line.report == REPORT_TEXT && changes != nullptr) {
        fprintf(out, "%s: %s patch of %zu %s, %s\n", patchPath == "-" ? "standard output" : shownName(patchPath).c_str(),
                formatName, patchSize, plural(patchSize, "byte", "bytes"), changeSummary(*changes).c_str());
    }
}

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
    if (!makePatch(format, source.data(), source.size(), target.data(), target.size(), &patch, &why)) {
        complain(out, std::string("cannot make an ") + (format == PATCH_FORMAT_IPS ? "IPS" : "BPS") +
                          " patch: " + why);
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
    const Changes changes = changesBetween(source, target);
    reportChanges(line, report, originalPath, moddedPath, nullptr, changes);
    reportMade(line, report, originalPath, moddedPath, out, format, "written", &changes, patch.size());
    return EXIT_DONE;
}

// ---- Apply -----------------------------------------------------------------------------

// Everything a patch can be found to be wrong in before any level is
// looked at: its format, and for BPS its own CRC-32 and header.
bool checkPatch(const char *path, const Bytes &patch)
{
    std::string why;
    const PatchFormat format = patchFormatOf(patch.data(), patch.size());
    if (format == PATCH_FORMAT_UNKNOWN) {
        complain(path, "not a patch: it is neither BPS (BPS1) nor IPS (PATCH)");
        return false;
    }
    BpsHeader header;
    if (format == PATCH_FORMAT_BPS && readBpsHeader(patch.data(), patch.size(), &header, &why) != PATCH_APPLIED) {
        complain(path, why);
        return false;
    }
    return true;
}

// The summary of one level of --apply-patch: status "patched",
// "would_patch" (-n), "already_patched" (left as it was) or "failed" (told
// on standard error).
void reportPatched(const CommandLine &line, const char *path, const char *patchPath, const Bytes &patch,
                   const char *status, const Changes *changes, const std::string &backupPath)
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
        printf("%s: already patched, left as it was\n", name.c_str());
    } else if (strcmp(status, "would_patch") == 0 && changes != nullptr) {
        printf("%s: would be patched, %s (dry run)\n", name.c_str(), changeSummary(*changes).c_str());
    } else if (strcmp(status, "patched") == 0 && changes != nullptr) {
        printf("%s: patched, %s", name.c_str(), changeSummary(*changes).c_str());
        if (!backupPath.empty()) {
            printf("; previous contents kept as %s", shownName(backupPath).c_str());
        }
        printf("\n");
    }
}

bool applyToLevel(const CommandLine &line, const char *patchPath, const Bytes &patch, const char *path,
                  LevelFile *level)
{
    const auto failed = [&](const Changes *changes) {
        reportPatched(line, path, patchPath, patch, "failed", changes, std::string());
        return false;
    };
    Bytes contents;
    if (!readWholeLevel(path, level, &contents)) {
        return failed(nullptr);
    }
    Bytes result;
    std::string why;
    const int applied = applyPatch(patch.data(), patch.size(), contents.data(), contents.size(), &result, &why);
    if (applied == PATCH_ALREADY_APPLIED || (applied == PATCH_APPLIED && result == contents)) {
        reportPatched(line, path, patchPath, patch, "already_patched", nullptr, std::string());
        return true;
    }
    if (applied == PATCH_WRONG_SOURCE) {
        complain(path, "not patched: " + why + "; the file was left as it was");
        return failed(nullptr);
    }
    if (applied != PATCH_APPLIED) {
        complain(patchPath, why + "; " + shownName(path) + " was left as it was");
        return failed(nullptr);
    }
    if (result.size() < LEVEL_FILE_SIZE) {
        complain(path, "not patched: the result would be " + std::to_string(result.size()) +
                           " bytes, shorter than a level (" + std::to_string(LEVEL_FILE_SIZE) +
                           "); the file was left as it was");
        return failed(nullptr);
    }
    const Changes changes = changesBetween(contents, result);
    reportChanges(line, stdout, path, nullptr, patchPath, changes);
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        std::string wouldBackup;
        ErrorText refusal;
        if (chooseLevelBackup(*level, line.backupControl, &wouldBackup, &refusal) != FILE_DONE ||
            checkLevelRewrite(*level, wouldBackup.empty() ? nullptr : wouldBackup.c_str(), &refusal) !=
                REPLACE_DONE) {
            complain(path, std::string("would be refused: ") + refusal.text + " (dry run)");
            return failed(&changes);
        }
        reportPatched(line, path, patchPath, patch, "would_patch", &changes, std::string());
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
        reportPatched(line, path, patchPath, patch, "patched", &changes, backupPath);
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
        printf("%s: IPS carries no checksum, so the levels cannot be verified as its source\n",
               shownName(patchPath).c_str());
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
