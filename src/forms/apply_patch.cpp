// forms/apply_patch.cpp - --apply-patch: a BPS or IPS patch applied to each
// level given, checked first, and the result written through the same safe
// rewrite as every other, with what it changes per section.
//
// Facts relied on: a level is read whole (tail included) and the patch is
// applied and checked in memory by the core (core/patch_report.h: a BPS
// patch's own CRC-32, the level's size and CRC-32 against its source, the
// result's); a level that already equals the target is left alone; the
// rewrite keeps its backup and refuses a level changed on disk; IPS carries
// no checksum, which the report says.
#include "core/patch.h"
#include "core/patch_report.h"
#include "forms/form_support.h"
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

// The summary of one level: status "patched", "would_patch" (-n),
// "already_patched" (left as it was; `note` says why in text) or "failed"
// (told on standard error).
void reportPatched(ReportWriter *writer, const CommandLine &line, const char *path, const char *patchPath,
                   const Bytes &patch, const char *status, const PatchChanges *changes, const std::string &backupPath,
                   const std::string &note, bool otherNames = false)
{
    const bool ips = patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_IPS;
    ReportRecord record = levelRecord(path);
    addStatus(&record, status);
    addName(&record, "patch", patchPath);
    addWord(&record, "format", ips ? "ips" : "bps");
    // BPS names its source by CRC-32; IPS cannot be checked against one.
    addFlag(&record, "verified", !ips);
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
    if (strcmp(status, "already_patched") == 0) {
        record.text = textName(&record, path) + ": " + note + "\n";
    } else if (strcmp(status, "would_patch") == 0 && changes != nullptr) {
        record.text = textName(&record, path) + ": would be patched, " + patchChangeSummary(*changes) + " (dry run)\n";
    } else if (strcmp(status, "patched") == 0 && changes != nullptr) {
        record.text = textName(&record, path) + ": patched, " + patchChangeSummary(*changes);
        if (!backupPath.empty()) {
            record.text += "; previous contents kept as " + textName(&record, backupPath);
        }
        record.text += "\n";
        if (otherNames) {
            record.text += otherNamesText(&record, path);
        }
    }
    writeRecord(writer, record);
}

bool readPatchFile(const char *path, Bytes *patch)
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
bool applyToLevel(ReportWriter *writer, const CommandLine &line, const char *patchPath, const Bytes &patch,
                  const char *path, LevelFile *level)
{
    const auto failed = [&](const PatchChanges *changes) {
        reportPatched(writer, line, path, patchPath, patch, "failed", changes, std::string(), std::string());
        return false;
    };
    Bytes contents;
    if (!readWholeLevel(path, level, &contents)) {
        return failed(nullptr);
    }
    Bytes result;
    ProgressLine progress = progressLine(shownName(path) + ": patching", line.report == ReportStyle::Quiet,
                                         contents.size() + patch.size());
    const PatchProgress hook = progressHook(&progress);
    const LevelPatchOutcome outcome =
        patchLevelContents(patch.data(), patch.size(), contents.data(), contents.size(), shownName(path).c_str(),
                           &result, &hook);
    endProgressLine(&progress);
    if (outcome.status == LEVEL_ALREADY_PATCHED) {
        reportPatched(writer, line, path, patchPath, patch, "already_patched", nullptr, std::string(), outcome.reason);
        return true;
    }
    if (outcome.status != LEVEL_PATCHED) {
        complain(outcome.blamePatch ? patchPath : path, outcome.reason);
        return failed(nullptr);
    }
    const PatchChanges changes = patchChangesBetween(contents.data(), contents.size(), result.data(), result.size());
    reportChanges(writer, path, "patch", patchPath, changes);
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRewriteWithBackup(*level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            return failed(&changes);
        }
        reportPatched(writer, line, path, patchPath, patch, "would_patch", &changes, std::string(), std::string());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*level, line.backupControl, &result);
    const bool told = tellHeldOutcome();
    complainNotes(path, rewritten);
    if (rewritten.status == RewriteStatus::done) {
        reportPatched(writer, line, path, patchPath, patch, "patched", &changes, rewritten.keptAs, std::string(),
                      rewritten.otherNames);
    } else {
        complain(path, std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        failed(&changes);
    }
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done;
}

int applyPatchFile(const CommandLine &line)
{
    if (!checkDistinctLevels(line, 1, nullptr)) {
        return EXIT_FAILED;
    }
    const char *patchPath = line.operands[0];
    Bytes patch;
    if (!readPatchFile(patchPath, &patch) || !checkPatch(patchPath, patch)) {
        return EXIT_FAILED;
    }
    // In JSON every level's line says "verified": false instead.
    ReportWriter writer = formWriter(line, stdout);
    if (patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_IPS) {
        ReportRecord note = textRecord();
        note.text = textName(&note, patchPath) + ": " + ipsUnverifiedNote() + "\n";
        writeRecord(&writer, note);
    }
    std::unique_ptr<LevelFile> level(new (std::nothrow) LevelFile);
    if (!level) {
        complain("kadromix", "not enough memory for a level");
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    for (std::size_t i = 1; i < line.operands.size(); ++i) {
        if (!applyToLevel(&writer, line, patchPath, patch, line.operands[i], level.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

}  // namespace

int runApplyPatch(const CommandLine &line)
{
    return finish(applyPatchFile(line), EXIT_FAILED);
}
