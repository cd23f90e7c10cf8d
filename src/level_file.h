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

#include "backup_control.h"
#include "core/level_layout.h"
#include "platform.h"

#include <cstdint>
#include <string>
#include <vector>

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

// For patches, which are made of whole files: reads the level as
// readLevelFile does, but the whole file into *contents, tail and all, and
// leaves level->image unfilled. A
// file larger than the largest a patch is made for is LEVEL_TOO_LARGE
// (*bytesRead its size); one that changes size while it is read is
// LEVEL_CANNOT_READ.
constexpr int LEVEL_TOO_LARGE = 4;
int readWholeLevelFile(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                       std::uint64_t *bytesRead, ErrorText *why);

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

// Replaces the whole file that was read by `contents` (any size), in the
// same crash-safe way and with the same checks and backup as
// rewriteLevelFile: a patched file may get another tail or size.
int rewriteWholeLevelFile(const LevelFile &level, const unsigned char *contents, std::size_t size,
                          const char *backupPath, ErrorText *why);

// What a dry run reports: would rewriteLevelFile go ahead now? Checks what
// it checks before writing (the file as read, write access to it and its
// folder, no other run in the middle of rewriting it) and writes nothing.
// REPLACE_DONE, or REPLACE_FAILED / REPLACE_CHANGED with `why`.
int checkLevelRewrite(const LevelFile &level, const char *backupPath, ErrorText *why);

// Which file a path is, or would be once written: the file it leads to
// (device and inode) where there is one, and the real path it leads to or
// would be created at. Two paths with the same identity are one file, for
// a second name, a symbolic link, a hard link or a link to a file not
// there yet alike; that is how the operands and section files of one run
// are kept from writing over each other.
struct FileIdentity {
    FileState state;   // FILE_KIND_MISSING when nothing is there yet
    std::string path;  // for such a name, where it would be created; empty when it cannot be told
};

FileIdentity identifyFile(const char *path);

inline bool sameIdentity(const FileIdentity &a, const FileIdentity &b)
{
    return sameFile(a.state, b.state) || (!a.path.empty() && a.path == b.path);
}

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
// The kinds (BackupControl) are backup_control.h's.

// The name the backup of the file at `target` gets under `control`, always
// beside the real file (a level given through a link is backed up beside
// what the link leads to). Empty for BACKUP_NONE. Numbered names need the
// folder read: FILE_DONE, or FILE_FAILED with `why`.
int backupPathFor(const std::string &target, BackupControl control, std::string *path, ErrorText *why);

// The same for a level that was read: the choice --import, the dialogue and
// any other rewrite of a level make.
int chooseLevelBackup(const LevelFile &level, BackupControl control, std::string *path, ErrorText *why);

// rewriteLevelFile (or, with `contents`, rewriteWholeLevelFile) with the
// backup `control` asks for, its name chosen first; *backupPath is the
// backup's name, empty for none. A name that cannot be chosen fails the
// rewrite before anything is written, with `why` saying so.
int rewriteLevelWithBackup(const LevelFile &level, BackupControl control, const std::vector<unsigned char> *contents,
                           std::string *backupPath, ErrorText *why);

// What a dry run asks of the same: would it go ahead now? REPLACE_DONE, or
// a refusal with `why` (see checkLevelRewrite).
int checkLevelRewriteWithBackup(const LevelFile &level, BackupControl control, ErrorText *why);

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
