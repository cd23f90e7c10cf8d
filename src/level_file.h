// level_file.h - one level file from the moment it is read to the moment it
// is rewritten: the image of its first LEVEL_FILE_SIZE bytes, and what the
// file was when it was read, so that the rewrite can keep the bytes past
// the image and can refuse to overwrite a file someone else changed.
//
// Facts relied on: a level is at least LEVEL_FILE_SIZE bytes; bytes past
// them are not part of the level but belong to the file, so they are kept,
// copied from the file itself at rewrite time rather than held in memory.
#ifndef KADROMIX_LEVEL_FILE_H
#define KADROMIX_LEVEL_FILE_H

#include "kadromix.h"
#include "platform.h"

#include <cstdint>
#include <string>

struct LevelFile {
    std::string path;    // as the user gave it, for messages
    std::string target;  // the real file behind it, resolved once when read
    FileState state;     // that file as it was read
    unsigned char image[LEVEL_FILE_SIZE];
};

constexpr int LEVEL_READ = 0;
constexpr int LEVEL_CANNOT_OPEN = 1;  // missing, or may not be opened
constexpr int LEVEL_CANNOT_READ = 2;  // a folder, a device, a read error: see `why`
constexpr int LEVEL_TOO_SHORT = 3;    // *bytesRead tells how long it is

// Reads the level at `path` into `level`. Never waits on a FIFO or device.
int readLevelFile(const char *path, LevelFile *level, std::uint64_t *bytesRead, ErrorText *why);

// The bytes the file holds past the level image.
inline std::uint64_t levelTailSize(const LevelFile &level)
{
    return level.state.size > LEVEL_FILE_SIZE ? level.state.size - LEVEL_FILE_SIZE : 0;
}

// Writes the image back over the file that was read, keeping its tail, in
// the crash-safe way of replaceFileHead. With `backupPath`, the previous
// contents are kept there when they differ from the image. Returns one of
// REPLACE_DONE, REPLACE_FAILED, REPLACE_CHANGED, with `why` set for both
// failures. A caller that wants to report the outcome before a signal that
// came in the meantime ends the process holds signals around the call.
int rewriteLevelFile(const LevelFile &level, const char *backupPath, ErrorText *why);

// A caller holds signals around a rewrite so that one arriving meanwhile
// ends the run only once the user knows what became of the level. Right
// after the rewrite, tellHeldOutcome lets signals through at once when none
// came, so that telling the outcome can never keep them held (a reader that
// has stopped reading), and returns false. When one came it keeps them held
// and returns true if standard output takes the outcome within a moment;
// endHeldOutcome(true) then flushes what was told and lets the signal end
// the run. Otherwise the signal ends the run at once: the file is whole,
// only the telling is lost.
bool tellHeldOutcome();
void endHeldOutcome(bool stillHeld);

// The name a level's simple backup gets: its real file's name with ".bak"
// added.
std::string levelBackupPath(const LevelFile &level);

// ---- Backups with history -----------------------------------------------------
// The kinds of backup GNU cp and mv make, under their names: none (no
// backup), numbered ("LEVEL.~N~", one past the highest N there is),
// existing (numbered when the level has numbered backups already, simple
// otherwise) and simple ("LEVEL.bak" here, replaced each time).
enum BackupControl : int { BACKUP_NONE, BACKUP_NUMBERED, BACKUP_EXISTING, BACKUP_SIMPLE };

// One CONTROL word as GNU takes it: none/off, numbered/t, existing/nil,
// simple/never, or a start of one that names one kind ("num", "ex").
bool parseBackupControl(const char *word, BackupControl *control);

// What --backup means: `given` (the word of --backup=CONTROL, or null for a
// plain --backup), else `environment` (VERSION_CONTROL, null or empty when
// unset), else existing. On a word that names no kind returns false with
// *error telling which word and where it came from.
bool backupControlOf(const char *given, const char *environment, BackupControl *control, std::string *error);

// The name the backup of the file at `target` gets under `control`, always
// beside the real file (a level given through a link is backed up beside
// what the link leads to). Empty for BACKUP_NONE. Numbered names need the
// folder read: FILE_DONE, or FILE_FAILED with `why`.
int backupPathFor(const std::string &target, BackupControl control, std::string *path, ErrorText *why);

// The same for a level that was read: the choice --import, the dialogue and
// any other rewrite of a level make.
int chooseLevelBackup(const LevelFile &level, BackupControl control, std::string *path, ErrorText *why);

// The newest backup of the file at `target`: the highest-numbered one when
// there are numbered backups, else the simple one. FILE_DONE with *path and
// *kind (BACKUP_NUMBERED or BACKUP_SIMPLE), FILE_MISSING when there is
// none, FILE_FAILED with `why`.
int findNewestBackup(const std::string &target, std::string *path, BackupControl *kind, ErrorText *why);

// Puts the contents of `backup` (a level read from a backup file, bytes
// past its image included) over `level` through the same safe rewrite, and
// keeps the contents it replaces at `keepAs`, so that the restore can be
// undone. Returns as rewriteLevelFile does; REPLACE_CHANGED concerns the
// level, a backup changed since it was read is REPLACE_FAILED.
int restoreLevelFile(const LevelFile &level, const LevelFile &backup, const char *keepAs, ErrorText *why);

#endif
