// forms/apply_patch.cpp - --apply-patch: a BPS or IPS patch applied to each
// level given, checked first, and the result written through the same safe
// rewrite as every other, with what it changes per section. Several
// patches made against the same original (--apply-patch given again) are
// applied as one three-way merge: the level the base, each patch's result
// a side; mods that change different bytes combine, and where two change
// the same bytes differently the level is refused with the places named.
//
// Facts relied on: a level is read whole (tail included) and the patch is
// applied and checked in memory by the core (core/patch_report.h: a BPS
// patch's own CRC-32, the level's size and CRC-32 against its source, the
// result's); a level that already equals the target is left alone; the
// rewrite keeps its backup and refuses a level changed on disk; IPS carries
// no checksum, which the report says. Nothing is said on standard output
// of a level's changes before its outcome is known: a level refused after
// the patch was applied in memory has no "changed" lines, only its refusal.
// Every level named gets its line in JSON, also when the patch itself is
// refused before any level is read.
#include "core/level_merge.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "forms/form_support.h"
#include "forms/merge_support.h"
#include "forms/patch_changes.h"
#include "platform.h"
#include "progress_line.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Patch {
    const char *path;
    WholeFile bytes;  // mapped when large: several patches of a level are held at once
    bool read;        // its bytes are there (its format can be told)
};

using Patches = std::vector<Patch>;

bool isIps(const Patch &patch)
{
    return patchFormatOf(patch.bytes.data(), patch.bytes.size()) == PATCH_FORMAT_IPS;
}

// The summary of one level: status "patched", "would_patch" (-n),
// "already_patched" (left as it was; `note` says why in text) or "failed"
// (told on standard error). With several patches the record names the
// first and counts them; "verified" is true only for a level not failed
// whose patches are all BPS, each checked against it.
void reportPatched(ReportWriter *writer, const CommandLine &line, const char *path, const Patches &patches,
                   const char *status, const PatchChanges *changes, const std::string &backupPath,
                   const std::string &note, bool otherNames = false)
{
    bool ips = false;
    bool known = true;
    for (const Patch &patch : patches) {
        ips = ips || isIps(patch);
        known = known && patch.read;
    }
    const bool failed = strcmp(status, "failed") == 0;
    ReportRecord record = levelRecord(path);
    addStatus(&record, status);
    addName(&record, "patch", patches.front().path);
    if (patches.size() > 1) {
        addCount(&record, "patches", patches.size());
    }
    if (known && patches.size() == 1) {
        addWord(&record, "format", ips ? "ips" : "bps");
    }
    // BPS names its source by CRC-32; IPS cannot be checked against one.
    addFlag(&record, "verified", !ips && known && !failed);
    addFlag(&record, "dry_run", line.dryRun);
    if (changes != nullptr) {
        addChangeCounts(&record, *changes);
    }
    if (!backupPath.empty()) {
        addName(&record, "backup", backupPath);
    }
    if (otherNames) {
        addFlag(&record, "other_names", true);
    }
    const std::string with =
        patches.size() > 1 ? " with " + std::to_string(patches.size()) + " patches" : std::string();
    if (strcmp(status, "already_patched") == 0) {
        record.text = textName(&record, path) + ": " + note + "\n";
    } else if (strcmp(status, "would_patch") == 0 && changes != nullptr) {
        record.text =
            textName(&record, path) + ": would be patched" + with + ", " + patchChangeSummary(*changes) + " (dry run)\n";
    } else if (strcmp(status, "patched") == 0 && changes != nullptr) {
        record.text = textName(&record, path) + ": patched" + with + ", " + patchChangeSummary(*changes);
        record.text += rewrittenEnding(&record, path, backupPath, otherNames);
    }
    writeRecord(writer, record);
}

bool readPatchFile(const char *path, WholeFile *patch)
{
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    if (openFileForReading(path, &file, &state, &why) != FileResult::done) {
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
        // A patch still being written is caught by its size (when read) or
        // by its CRC-32 (when mapped, and read to its end).
        fine = readWholeOpened(file, state.size, patch, &why);
        if (!fine) {
            complain(path, std::string("cannot read: ") + why.text);
        }
    }
    closeFile(file);
    return fine;
}

// Everything a patch can be found to be wrong in before any level is
// looked at: its format, and for BPS its own CRC-32 and header.
bool checkPatch(const char *path, const WholeFile &patch)
{
    const std::string refusal = patchRefusal(patch.data(), patch.size());
    if (!refusal.empty()) {
        complain(path, refusal);
        return false;
    }
    return true;
}

// The patch applied to the level's contents: true with *result (or
// *already when the level is its target already), false once told.
bool applyOne(const CommandLine &line, const Patch &patch, const char *path, const WholeFile &contents,
              Bytes *result, bool *already, std::string *note)
{
    ProgressLine progress = progressLine(shownName(path) + ": patching", line.report == ReportStyle::Quiet,
                                         contents.size() + patch.bytes.size());
    const PatchProgress hook = progressHook(&progress);
    // checkPatch found the patch's own CRC-32 right before any level.
    const LevelPatchOutcome outcome =
        patchLevelContents(patch.bytes.data(), patch.bytes.size(), contents.data(), contents.size(),
                           shownName(path).c_str(), result, &hook, PatchCheck::OwnCrcKnown);
    endProgressLine(&progress);
    // What a file shrunk under its mapping gave is not the file's: the
    // outcome would blame the wrong one.
    if (!contents.intact() || !patch.bytes.intact()) {
        complain(contents.intact() ? patch.path : path, "cannot read: it changed size while it was read");
        return false;
    }
    *already = outcome.status == LEVEL_ALREADY_PATCHED;
    if (*already) {
        *note = outcome.reason;
        return true;
    }
    if (outcome.status != LEVEL_PATCHED) {
        complain(outcome.blamePatch ? patch.path : path, outcome.reason);
        return false;
    }
    return true;
}

// Several patches' results merged into one; false once the conflicts
// between them are reported and told.
bool combine(ReportWriter *writer, const Patches &patches, const char *path, const WholeFile &contents,
             const std::vector<Bytes> &results, Bytes *combined)
{
    const MergeInput base{contents.data(), contents.size()};
    std::vector<MergeInput> sides;
    MergeNames names{path, {}, std::string(), true};
    for (std::size_t i = 0; i < results.size(); ++i) {
        sides.push_back(MergeInput{results[i].data(), results[i].size()});
        names.sides.push_back(patches[i].path);
    }
    LevelMerge merge;
    std::string why;
    if (!mergeLevels(base, sides, nullptr, MERGE_NO_PREFERENCE, &merge, &why)) {
        complain(path, "not patched: " + why + "; the file was left as it was");
        return false;
    }
    if (merge.unresolved > 0) {
        reportMergeConflicts(writer, path, merge, names, nullptr, base, sides);
        complain(path, "not patched: the patches change " + std::to_string(merge.unresolved) + " " +
                           plural(merge.unresolved, "place", "places") +
                           " differently (named above); the file was left as it was");
        return false;
    }
    combined->swap(merge.result);
    return true;
}

bool applyToLevel(ReportWriter *writer, const CommandLine &line, const Patches &patches, const char *path,
                  LevelFile *level)
{
    const auto failed = [&]() {
        reportPatched(writer, line, path, patches, "failed", nullptr, std::string(), std::string());
        return false;
    };
    WholeFile contents;
    if (!readWholeLevel(path, level, &contents)) {
        return failed();
    }
    std::vector<Bytes> results(patches.size());
    std::size_t alreadyCount = 0;
    std::string note;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        bool already = false;
        if (!applyOne(line, patches[i], path, contents, &results[i], &already, &note)) {
            return failed();
        }
        if (already) {
            // This patch changes nothing in the level: its side is the level.
            results[i].assign(contents.data(), contents.data() + contents.size());
            ++alreadyCount;
        }
    }
    if (alreadyCount == patches.size()) {
        reportPatched(writer, line, path, patches, "already_patched", nullptr, std::string(), note);
        return true;
    }
    Bytes result;
    if (patches.size() == 1) {
        result.swap(results[0]);
    } else if (!combine(writer, patches, path, contents, results, &result)) {
        return failed();
    }
    const PatchChanges changes = patchChangesBetween(contents.data(), contents.size(), result.data(), result.size());
    const char *patchName = patches.front().path;
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRewriteWithBackup(*level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            return failed();
        }
        reportChanges(writer, path, "patch", patchName, changes);
        reportPatched(writer, line, path, patches, "would_patch", &changes, std::string(), std::string());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*level, line.backupControl, &result);
    const bool told = tellHeldOutcome();
    complainNotes(path, rewritten);
    if (rewritten.status == RewriteStatus::done) {
        reportChanges(writer, path, "patch", patchName, changes);
        reportPatched(writer, line, path, patches, "patched", &changes, rewritten.keptAs, std::string(),
                      rewritten.otherNames);
    } else {
        complain(path, std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        failed();
    }
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done;
}

int applyPatchFiles(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    if (!checkDistinctLevels(line, 0, nullptr)) {
        reportLevelsFailed(&writer, line, 0);
        return EXIT_FAILED;
    }
    Patches patches;
    bool fine = true;
    for (const char *path : line.formArguments) {
        Patch patch{path, WholeFile(), false};
        patch.read = readPatchFile(path, &patch.bytes);
        fine = patch.read && checkPatch(path, patch.bytes) && fine;
        patches.push_back(std::move(patch));
    }
    if (!fine) {
        // Nothing is applied when a patch is refused; every level gets its line.
        for (const char *path : line.operands) {
            reportPatched(&writer, line, path, patches, "failed", nullptr, std::string(), std::string());
        }
        return EXIT_FAILED;
    }
    // In JSON every level's line says "verified": false instead.
    for (const Patch &patch : patches) {
        if (isIps(patch)) {
            ReportRecord note = textRecord();
            note.text = textName(&note, patch.path) + ": " + ipsUnverifiedNote() + "\n";
            writeRecord(&writer, note);
        }
    }
    std::unique_ptr<LevelFile> level(new (std::nothrow) LevelFile);
    if (!level) {
        complain("kadromix", "not enough memory for a level");
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    for (const char *path : line.operands) {
        if (!applyToLevel(&writer, line, patches, path, level.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

}  // namespace

int runApplyPatch(const CommandLine &line)
{
    return finish(applyPatchFiles(line), EXIT_FAILED);
}
