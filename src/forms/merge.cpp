// forms/merge.cpp - --merge BASE OURS THEIRS: what THEIRS changed against
// BASE merged into OURS, byte by byte (field by field with a layout), for
// people and for git's merge driver ("kadromix --merge %O %A %B": the
// result in %A, a non-zero exit on conflicts). A conflict leaves every file
// as it was unless --ours or --theirs says which side wins it.
//
// Facts relied on: the merge is core/level_merge.h's; the three files are
// read whole and before anything is said; OURS is rewritten through the one
// safe rewrite (lock, the check that it is still as read, the backup), so a
// change made to it meanwhile is refused, not overwritten; another OUT is
// written whole or not at all, never over BASE or THEIRS. git names the
// files it passes with temporary names; --name gives the level's own,
// which the report then shows.
#include "core/level_merge.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "forms/form_support.h"
#include "forms/merge_support.h"
#include "forms/patch_changes.h"
#include "platform.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t OURS = 0;
constexpr std::size_t THEIRS = 1;

struct MergeFile {
    const char *path;
    const char *role;  // "base", "ours", "theirs"
    std::unique_ptr<LevelFile> level;
    Bytes contents;
};

// What the report calls the level: --name, or OURS.
std::string levelShown(const CommandLine &line)
{
    return line.levelName != nullptr ? line.levelName : line.operands[1];
}

// A file's trouble: under its own name, or with --name under the level's,
// saying which of the three it is (git's temporary names tell nobody).
void complainAbout(const CommandLine &line, const MergeFile &file, const std::string &reason)
{
    if (line.levelName != nullptr) {
        complain(line.levelName, std::string(file.role) + ": " + reason);
    } else {
        complain(file.path, reason);
    }
}

bool readMergeFile(const CommandLine &line, MergeFile *file)
{
    file->level = newLevel();
    if (!file->level) {
        return false;
    }
    std::uint64_t bytesRead = 0;
    ErrorText why;
    switch (readWholeLevelFile(file->path, file->level.get(), &file->contents, &bytesRead, &why)) {
    case LevelRead::read: return true;
    case LevelRead::cannotOpen: complainAbout(line, *file, std::string("cannot open: ") + why.text); break;
    case LevelRead::cannotRead: complainAbout(line, *file, std::string("cannot read: ") + why.text); break;
    case LevelRead::tooShort:
        complainAbout(line, *file, "not a level: " + levelTooShortWords(bytesRead) + "; nothing was merged");
        break;
    case LevelRead::tooLarge:
        complainAbout(line, *file, "too large - " + std::to_string(bytesRead) + " bytes; levels of at most " +
                                       std::to_string(PATCH_FILE_MAX) + " bytes are merged");
        break;
    }
    return false;
}

MergeInput inputOf(const MergeFile &file)
{
    return MergeInput{file.contents.data(), file.contents.size()};
}

// Per section that either side changed: what each changed, and the bytes
// in conflict; the tail in text only (the summary carries it for scripts).
void reportSections(ReportWriter *writer, const std::string &level, const LevelMerge &merge)
{
    for (std::size_t row = 0; row <= LEVEL_SECTION_COUNT; ++row) {
        const MergeSectionCounts &counts = merge.sections[row];
        const std::size_t ours = counts.changed[OURS];
        const std::size_t theirs = counts.changed[THEIRS];
        const bool tail = row == LEVEL_SECTION_COUNT;
        ReportRecord record = tail ? textRecord() : sectionRecord(level, row);
        if (!tail) {
            addStatus(&record, counts.conflicts > 0 ? "conflict" : ours + theirs > 0 ? "merged" : "same");
            addCount(&record, "ours_changed", ours);
            addCount(&record, "theirs_changed", theirs);
            addCount(&record, "conflict_bytes", counts.conflicts);
        }
        if (ours + theirs > 0) {
            record.text = tail ? std::string("tail: ")
                               : "section " + std::to_string(row + 1) + " (" + levelSections[row].fileName + "): ";
            record.text += std::to_string(ours) + " " + plural(ours, "byte", "bytes") + " changed in ours, " +
                           std::to_string(theirs) + " in theirs";
            if (counts.conflicts > 0) {
                record.text += ", " + std::to_string(counts.conflicts) + " in conflict";
            }
            record.text += "\n";
        }
        writeRecord(writer, record);
    }
}

struct Outcome {
    const char *status;  // "merged", "unchanged", "would_merge", "conflict", "failed"
    const PatchChanges *changes;
    std::string output;  // where the result went, when not OURS
    std::string backup;
    bool otherNames;
};

void reportMerged(ReportWriter *writer, const CommandLine &line, const LevelMerge *merge, const Outcome &outcome)
{
    const std::string level = levelShown(line);
    ReportRecord record = levelRecord(level);
    addStatus(&record, outcome.status);
    addName(&record, "base", line.operands[0]);
    addName(&record, "ours", line.operands[1]);
    addName(&record, "theirs", line.operands[2]);
    if (!outcome.output.empty()) {
        addName(&record, "output", outcome.output);
    }
    if (outcome.changes != nullptr) {
        addChangeCounts(&record, *outcome.changes);
    }
    std::size_t resolved = 0;
    if (merge != nullptr) {
        resolved = merge->conflicts.size() - merge->unresolved;
        addCount(&record, "conflicts", merge->conflicts.size());
        addCount(&record, "unresolved", merge->unresolved);
    }
    if (line.ours || line.theirs) {
        addWord(&record, "winner", line.ours ? "ours" : "theirs");
    }
    addFlag(&record, "dry_run", line.dryRun);
    if (!outcome.backup.empty()) {
        addName(&record, "backup", outcome.backup);
    }
    if (outcome.otherNames) {
        addFlag(&record, "other_names", true);
    }
    std::string extra;
    if (resolved > 0) {
        extra += "; " + std::to_string(resolved) + " " + plural(resolved, "conflict", "conflicts") + " taken from " +
                 (line.ours ? "ours" : "theirs");
    }
    if (!outcome.output.empty()) {
        extra += "; written to " + textName(&record, outcome.output);
    }
    const std::string name = textName(&record, level);
    if (strcmp(outcome.status, "unchanged") == 0) {
        record.text = name + ": merged, theirs adds nothing to it; not rewritten" + extra + "\n";
    } else if (strcmp(outcome.status, "would_merge") == 0) {
        record.text = name + ": would be merged, " + patchChangeSummary(*outcome.changes) + extra + " (dry run)\n";
    } else if (strcmp(outcome.status, "merged") == 0) {
        record.text = name + ": merged, " + patchChangeSummary(*outcome.changes) + extra;
        record.text += rewrittenEnding(&record, level, outcome.backup, outcome.otherNames);
    }
    writeRecord(writer, record);
}

// Where the result goes: OURS itself (through the rewrite), or another
// file, which must be neither BASE nor THEIRS.
bool chooseOutput(const CommandLine &line, bool *intoOurs)
{
    *intoOurs = true;
    if (line.mapOutput == nullptr) {
        return true;
    }
    const FileIdentity out = identifyFile(line.mapOutput);
    if (sameIdentity(out, identifyFile(line.operands[1]))) {
        return true;
    }
    *intoOurs = false;
    const char *read = sameIdentity(out, identifyFile(line.operands[0]))   ? "BASE"
                       : sameIdentity(out, identifyFile(line.operands[2])) ? "THEIRS"
                                                                            : nullptr;
    if (read != nullptr) {
        complain(line.mapOutput,
                 std::string("cannot write the merge: it is ") + read + ", which the merge reads; the file was left as it was");
        return false;
    }
    return true;
}

int mergeFiles(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    const auto failed = [&]() {
        reportMerged(&writer, line, nullptr, Outcome{"failed", nullptr, std::string(), std::string(), false});
        return EXIT_FAILED;
    };
    Layout layout;
    const bool withLayout = line.layout != nullptr;
    if (withLayout && !readMergeLayout(line, &layout)) {
        return EXIT_USAGE;
    }
    MergeFile files[3] = {{line.operands[0], "base", nullptr, {}},
                          {line.operands[1], "ours", nullptr, {}},
                          {line.operands[2], "theirs", nullptr, {}}};
    // All three are read before anything is said.
    bool fine = true;
    for (MergeFile &file : files) {
        fine = readMergeFile(line, &file) && fine;
    }
    if (!fine) {
        return failed();
    }
    if (withLayout) {
        for (const MergeFile &file : files) {
            const std::string refusal = layoutFitRefusal(layout, file.contents.size());
            if (!refusal.empty()) {
                complainAbout(line, file, refusal + "; nothing was merged");
                fine = false;
            }
        }
        if (!fine) {
            return failed();
        }
    }
    const MergeInput base = inputOf(files[0]);
    const std::vector<MergeInput> sides = {inputOf(files[1]), inputOf(files[2])};
    const std::size_t prefer = line.ours ? OURS : line.theirs ? THEIRS : MERGE_NO_PREFERENCE;
    LevelMerge merge;
    std::string why;
    if (!mergeLevels(base, sides, withLayout ? &layout : nullptr, prefer, &merge, &why)) {
        complain("kadromix", why);
        return failed();
    }
    const std::string level = levelShown(line);
    reportSections(&writer, level, merge);
    const MergeNames names{"the base", {"ours", "theirs"}, prefer == OURS ? "ours" : "theirs", false};
    reportMergeConflicts(&writer, level, merge, names, withLayout ? &layout : nullptr, base, sides);
    if (merge.unresolved > 0) {
        complain(level, "not merged: " + std::to_string(merge.unresolved) + " " +
                            plural(merge.unresolved, "conflict", "conflicts") +
                            " (--ours or --theirs would take a side); every file was left as it was");
        reportMerged(&writer, line, &merge, Outcome{"conflict", nullptr, std::string(), std::string(), false});
        return EXIT_FAILED;
    }
    const Bytes &ours = files[1].contents;
    const PatchChanges changes = patchChangesBetween(ours.data(), ours.size(), merge.result.data(), merge.result.size());
    bool intoOurs = true;
    if (!chooseOutput(line, &intoOurs)) {
        return failed();
    }
    const std::string output = intoOurs ? std::string() : std::string(line.mapOutput);
    if (intoOurs && merge.result == ours) {
        reportMerged(&writer, line, &merge, Outcome{"unchanged", &changes, output, std::string(), false});
        return EXIT_DONE;
    }
    if (line.dryRun) {
        if (intoOurs) {
            const RewriteResult check = checkLevelRewriteWithBackup(*files[1].level, line.backupControl);
            if (check.status != RewriteStatus::done) {
                complainAbout(line, files[1], std::string("would be refused: ") + check.why.text + " (dry run)");
                return failed();
            }
        }
        reportMerged(&writer, line, &merge, Outcome{"would_merge", &changes, output, std::string(), false});
        return EXIT_DONE;
    }
    if (!intoOurs) {
        ErrorText writeWhy;
        holdSignals();
        const WriteResult written =
            writeWholeFile(line.mapOutput, merge.result.data(), merge.result.size(), nullptr, &writeWhy);
        releaseSignals();
        if (written != WriteResult::done) {
            complain(line.mapOutput, std::string("cannot write the merge: ") + writeWhy.text);
            return failed();
        }
        reportMerged(&writer, line, &merge, Outcome{"merged", &changes, output, std::string(), false});
        return EXIT_DONE;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*files[1].level, line.backupControl, &merge.result);
    const bool told = tellHeldOutcome();
    complainNotes(files[1].path, rewritten);
    int code = EXIT_DONE;
    if (rewritten.status == RewriteStatus::done) {
        reportMerged(&writer, line, &merge,
                     Outcome{"merged", &changes, output, rewritten.keptAs, rewritten.otherNames});
    } else {
        complainAbout(line, files[1],
                      std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        code = failed();
    }
    endHeldOutcome(told);
    return code;
}

}  // namespace

bool checkMerge(const CommandLine &line, std::string *error)
{
    if (line.ours && line.theirs) {
        *error = "--ours and --theirs cannot be combined";
        return false;
    }
    if (line.mapOutput != nullptr && strcmp(line.mapOutput, "-") == 0) {
        *error = "--merge writes a level file: -o - is not taken";
        return false;
    }
    if (line.mapOutput != nullptr && line.backup) {
        *error = "--backup and -o cannot be combined: the backup is kept of OURS, which -o leaves alone";
        return false;
    }
    return true;
}

int runMerge(const CommandLine &line)
{
    return finish(mergeFiles(line), EXIT_FAILED);
}
