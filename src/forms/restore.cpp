// forms/restore.cpp - --restore: each level's newest backup put back, the
// contents it replaces kept as a new backup of the same kind, so that
// running it again undoes it.
//
// Facts relied on: the newest backup is the highest-numbered LEVEL.~N~ when
// there are numbered ones, else LEVEL.bak (level_file.h finds it and names
// the next); the restore goes through the same safe rewrite as every other,
// tail included, and a level that already holds the backup's bytes is not
// rewritten; two levels of the run that are one file are refused before
// anything is done, as the second would undo the first. Its report is text
// only.
#include "forms/form_support.h"
#include "platform.h"

#include <cstring>
#include <string>

namespace {

// Does the level hold the backup's bytes already, its tail included?
Comparison sameContents(const LevelFile &level, const LevelFile &backup)
{
    if (sameFile(level.state, backup.state)) {
        return Comparison::Same;
    }
    if (level.state.size != backup.state.size || memcmp(level.image, backup.image, LEVEL_FILE_SIZE) != 0) {
        return Comparison::Different;
    }
    return levelTailSize(level) > 0 ? compareTails(level, backup) : Comparison::Same;
}

// Puts the newest backup of one level back, keeping what it replaces as a
// backup of the same kind: the next number, or the simple backup itself,
// so that running it again undoes it.
bool restoreLevel(ReportWriter *writer, const CommandLine &line, const char *path, LevelFile *level,
                  LevelFile *backup)
{
    if (!readLevel(path, level)) {
        return false;
    }
    std::string backupPath;
    BackupControl kind = BACKUP_SIMPLE;
    ErrorText why;
    const FileResult found = findNewestBackup(level->target, &backupPath, &kind, &why);
    if (found == FileResult::missing) {
        complain(path, "no backup to restore: there is no " + shownName(level->target + ".bak") + " nor any " +
                           shownName(level->target + ".~N~"));
        return false;
    }
    if (found != FileResult::done) {
        complain(path, std::string("cannot look for its backups: ") + why.text);
        return false;
    }
    if (!readLevel(backupPath.c_str(), backup)) {
        complain(path, "not restored, as its backup " + shownName(backupPath) +
                           " could not be read; the file was left as it was");
        return false;
    }
    const Comparison same = sameContents(*level, *backup);
    if (same == Comparison::Trouble) {
        return false;
    }
    if (same == Comparison::Same) {
        ReportRecord record = textRecord();
        record.text = textName(&record, path) + ": already holds the contents of " + textName(&record, backupPath) +
                      ", not rewritten\n";
        writeRecord(writer, record);
        return true;
    }
    std::string keepAs;
    if (backupPathFor(level->target, kind, &keepAs, &why) != FileResult::done) {
        complain(path, std::string("cannot choose a name for its backup: ") + why.text);
        return false;
    }
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRestore(*level, *backup, kind, keepAs);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            return false;
        }
        ReportRecord record = textRecord();
        record.text = textName(&record, path) + ": would be restored from " + textName(&record, backupPath) +
                      "; its contents would be kept as " + textName(&record, keepAs) + " (dry run)\n";
        writeRecord(writer, record);
        return true;
    }
    holdSignals();
    const RewriteResult restored = restoreLevelFile(*level, *backup, kind, keepAs);
    const bool told = tellHeldOutcome();
    complainNotes(path, restored);
    if (restored.status == RewriteStatus::done) {
        ReportRecord record = textRecord();
        record.text = textName(&record, path) + ": restored from " + textName(&record, backupPath) +
                      rewrittenEnding(&record, path, restored.keptAs, restored.otherNames);
        writeRecord(writer, record);
    } else {
        complain(path, std::string("cannot restore: ") + restored.why.text + "; the file was left as it was");
    }
    endHeldOutcome(told);
    return restored.status == RewriteStatus::done;
}

int restoreLevels(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    if (!checkDistinctLevels(line, 0, nullptr)) {
        reportLevelsFailed(&writer, line, 0);
        return EXIT_FAILED;
    }
    std::unique_ptr<LevelFile> level = newLevel();
    std::unique_ptr<LevelFile> backup = newLevel();
    if (!level || !backup) {
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    for (const char *path : line.operands) {
        if (!restoreLevel(&writer, line, path, level.get(), backup.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

}  // namespace

int runRestore(const CommandLine &line)
{
    return finish(restoreLevels(line), EXIT_FAILED);
}
