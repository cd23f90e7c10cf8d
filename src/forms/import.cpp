// forms/import.cpp - --import: the section files read back into each level,
// which is rewritten safely when anything in it changes.
//
// Facts relied on: a section file is read only when it is a regular file
// that is not the level itself, a short one replacing its leading bytes and
// a long one no more than the section (importBlock); a level is all or
// nothing: one section file that cannot be read, or one asked for that is
// missing, leaves it as it was; the rewrite (with its backup, its dry run
// and its lock) is level_file.h's.
#include "core/section_import.h"
#include "forms/form_support.h"
#include "forms/section_files.h"
#include "kadromix.h"
#include "platform.h"

#include <cstring>
#include <string>

namespace {

// The word for what became of a section file on import.
const char *loadedStatus(const LevelSection &section, const SectionTransfer &outcome)
{
    if (outcome.status == SECTION_MISSING) {
        return "missing";
    }
    if (outcome.status != SECTION_DONE) {
        return "failed";
    }
    if (outcome.fileSize < section.size) {
        return "short";
    }
    if (outcome.fileSize > section.size) {
        return "too_long";
    }
    return outcome.bytesChanged == 0 ? "unchanged" : "replaced";
}

// One report line for a section file that was read (or missing, or not
// readable, which has said so on standard error: the text has no line for
// it, nor for a section asked for by -s that is missing).
void reportLoaded(ReportWriter *writer, const CommandLine &line, const char *path, std::size_t row,
                  const std::string &file, const SectionTransfer &outcome)
{
    const LevelSection &section = levelSections[row];
    ReportRecord record = sectionRecord(path, row);
    addName(&record, "path", file);
    addStatus(&record, loadedStatus(section, outcome));
    if (outcome.status == SECTION_DONE) {
        addCount(&record, "file_size", outcome.fileSize);
        addCount(&record, "bytes_used", outcome.bytesUsed);
        addCount(&record, "bytes_changed", outcome.bytesChanged);
        const SectionImport laid{outcome.bytesUsed, outcome.bytesChanged};
        record.text = textName(&record, file) + ": " + sectionImportWords(outcome.fileSize, section.size, laid) + "\n";
    } else if (outcome.status == SECTION_MISSING && !line.sectionsChosen) {
        record.text = textName(&record, file) + ": missing, section " + std::to_string(row + 1) + " kept\n";
    }
    writeRecord(writer, record);
}

// What became of the level: status "rewritten", "unchanged" (not
// rewritten, as nothing changed), "would_rewrite" (-n) or "failed" (told on
// standard error).
void reportImported(ReportWriter *writer, const CommandLine &line, const char *path, const char *status,
                    std::size_t bytesChanged, std::size_t sectionsChanged, const std::string &backupPath,
                    bool otherNames = false)
{
    ReportRecord record = levelRecord(path);
    addStatus(&record, status);
    addCount(&record, "bytes_changed", bytesChanged);
    addCount(&record, "sections_changed", sectionsChanged);
    addFlag(&record, "dry_run", line.dryRun);
    if (!backupPath.empty()) {
        addName(&record, "backup", backupPath);
    }
    if (otherNames) {
        addFlag(&record, "other_names", true);
    }
    const std::string counts = std::to_string(bytesChanged) + " " + plural(bytesChanged, "byte", "bytes") +
                               " changed in " + std::to_string(sectionsChanged) + " " +
                               plural(sectionsChanged, "section", "sections");
    record.text = rewriteStatusText(&record, path, status, counts, backupPath, otherNames);
    writeRecord(writer, record);
}

// Is any of the chosen section files in `folder`?
bool anySectionFileIn(const CommandLine &line, const std::string &folder)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        FileState state;
        ErrorText why;
        if (line.sections[row] &&
            describePath(joinPath(folder, levelSections[row].fileName).c_str(), &state, &why) != FileResult::missing) {
            return true;
        }
    }
    return false;
}

// An import that finds none of its files where this form looks for them
// is a mistake, not a level to keep: one level reads DIR, several read
// DIR/<name>, and files laid out for the other form are named with the
// folder to use. Whether the folder has any was seen by the run's checks.
bool checkSectionLayout(const CommandLine &line, const char *path, const std::string &folder,
                        const LevelPlace &place)
{
    if (place.sectionFileSeen) {
        return true;
    }
    const std::string base = line.folder != nullptr ? line.folder : "";
    const bool several = line.operands.size() > 1;
    const std::string name = levelFolderName(path);
    const std::string other = several ? base : joinPath(base, name);
    if ((several || usableFolderName(name)) && anySectionFileIn(line, other)) {
        complain(path, "no section file in " + shownName(shownFolder(folder)) + ", but " +
                           shownName(shownFolder(other)) + " has them: " +
                           (several ? "import " + shownName(path) + " alone" : "use -C " + shownName(other)) +
                           "; the file was left as it was");
    } else {
        complain(path, "no section file found in " + shownName(shownFolder(folder)) + "; the file was left as it was");
    }
    return false;
}

bool importLevel(const CommandLine &line, ReportWriter *writer, const char *path, const LevelPlace &place,
                 LevelFile *level)
{
    if (!readLevelWithFolder(line, path, level)) {
        reportLevelFailed(writer, path);
        return false;
    }
    const std::string folder = sectionFolder(line, path);
    if (!checkSectionLayout(line, path, folder, place)) {
        reportLevelFailed(writer, path);
        return false;
    }
    bool unreadable = false;
    bool askedMissing = false;
    std::size_t found = 0;
    std::size_t bytesChanged = 0;
    std::size_t sectionsChanged = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (!line.sections[row]) {
            continue;
        }
        const LevelSection &section = levelSections[row];
        const std::string file = joinPath(folder, section.fileName);
        const FileState listed = listedFile(place, row);
        unsigned char *block = level->image + section.offset;
        const SectionTransfer outcome =
            place.held[row] != NO_FILE
                ? importOpenedBlock(place.held[row], place.heldState[row], block, section.size, &level->state)
                : importBlock(file.c_str(), block, section.size, &level->state, place.listed[row] ? &listed : nullptr);
        if (outcome.status == SECTION_MISSING && line.sectionsChosen) {
            complain(file, "missing, and section " + std::to_string(row + 1) + " was asked for");
            askedMissing = true;
        } else if (outcome.status != SECTION_MISSING && outcome.status != SECTION_DONE) {
            complain(file, std::string("cannot load: ") + outcome.why.text);
            unreadable = true;
        } else if (outcome.status == SECTION_DONE) {
            ++found;
            bytesChanged += outcome.bytesChanged;
            sectionsChanged += outcome.bytesChanged > 0 ? 1 : 0;
        }
        reportLoaded(writer, line, path, row, file, outcome);
    }
    // All or nothing: a level half imported is a level nobody asked for.
    if (unreadable) {
        complain(path, "not rewritten, as a section file could not be read; the file was left as it was");
        reportImported(writer, line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (askedMissing) {
        complain(path, "not rewritten, as a section asked for is missing; the file was left as it was");
        reportImported(writer, line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (found == 0) {
        complain(path, "no section file found in " + shownName(shownFolder(folder)) + "; the file was left as it was");
        reportImported(writer, line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (bytesChanged == 0) {
        reportImported(writer, line, path, "unchanged", 0, 0, std::string());
        return true;
    }
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRewriteWithBackup(*level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            reportImported(writer, line, path, "failed", bytesChanged, sectionsChanged, std::string());
            return false;
        }
        reportImported(writer, line, path, "would_rewrite", bytesChanged, sectionsChanged, std::string());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*level, line.backupControl, nullptr);
    const bool told = tellHeldOutcome();
    complainNotes(path, rewritten);
    if (rewritten.status == RewriteStatus::done) {
        reportImported(writer, line, path, "rewritten", bytesChanged, sectionsChanged, rewritten.keptAs,
                       rewritten.otherNames);
    } else {
        complain(path, std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        reportImported(writer, line, path, "failed", bytesChanged, sectionsChanged, std::string());
    }
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done;
}

}  // namespace

int runImport(const CommandLine &line)
{
    return finish(transferLevels(line, importLevel, SectionFileUse::read,
                                 "not rewritten, as a section file is a level or another section file of this "
                                 "run; the file was left as it was"),
                  EXIT_FAILED);
}
