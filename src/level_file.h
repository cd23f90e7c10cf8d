// level_file.h - one level file from the moment it is read to the moment it
// is rewritten: the image of its first LEVEL_FILE_SIZE bytes, and what the
// file was when it was read, so that the rewrite can keep the bytes past
// the image and can refuse to overwrite a file someone else changed.
//
// Facts relied on: a level is at least LEVEL_FILE_SIZE bytes; bytes past
// them are not part of the level but belong to the file, so they are kept,
// copied from the file itself at rewrite time rather than held in memory.
// Every rewrite here is one composition of the steps of rewrite.h; the
// backups are named as GNU cp names them.
#ifndef KADROMIX_LEVEL_FILE_H
#define KADROMIX_LEVEL_FILE_H

#include "backup_control.h"
#include "core/level_layout.h"
#include "platform.h"
#include "rewrite.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct LevelFile {
    std::string path;    // as the user gave it, for messages
    std::string target;  // the real file behind it, resolved once when read
    FileState state;     // that file as it was read
    unsigned char image[LEVEL_FILE_SIZE];
};

enum class LevelRead {
    read,
    cannotOpen,  // missing, or may not be opened
    cannotRead,  // a folder, a device, a read error: see `why`
    tooShort,    // *bytesRead tells how long it is
    tooLarge,    // (whole files only) *bytesRead tells how long it is
};

// Reads the level at `path` into `level`. Never waits on a FIFO or device.
LevelRead readLevelFile(const char *path, LevelFile *level, std::uint64_t *bytesRead, ErrorText *why);

// For patches, which are made of whole files: reads the level as
// readLevelFile does, but the whole file into *contents, tail and all, and
// leaves level->image unfilled. A file larger than the largest a patch is
// made for is tooLarge; one that changes size while it is read cannotRead.
LevelRead readWholeLevelFile(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                             std::uint64_t *bytesRead, ErrorText *why);

// A whole file as a patch reads it: mapped from the file when it is large
// (MAPPED_READ_MIN bytes or more), so that neither a copy of it nor fresh
// memory as large as it is made, else (or where the system maps nothing)
// read into `copy`. A mapped file is unmapped when this goes.
struct WholeFile {
    std::vector<unsigned char> copy;
    MappedFile mapped;

    WholeFile() = default;
    WholeFile(WholeFile &&other) noexcept : copy(std::move(other.copy)), mapped(other.mapped)
    {
        other.mapped = MappedFile();
    }
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;
    ~WholeFile() { unmapFile(&mapped); }

    const unsigned char *data() const { return mapped.bytes != nullptr ? mapped.bytes : copy.data(); }
    std::size_t size() const { return mapped.bytes != nullptr ? mapped.size : copy.size(); }
    // False once the file shrank under its mapping: what was read of it
    // since is not the file's, and nothing made of it may be kept.
    bool intact() const { return mappedFileIntact(mapped); }
};
constexpr std::uint64_t MAPPED_READ_MIN = std::uint64_t{1} << 20;

// The whole of an open file, stat'ed at `size` bytes (at most
// PATCH_READ_MAX), into *whole: true, or false with *why.
bool readWholeOpened(FileHandle file, std::uint64_t size, WholeFile *whole, ErrorText *why);

// readWholeLevelFile into a WholeFile: a large level is mapped.
LevelRead readWholeLevelMapped(const char *path, LevelFile *level, WholeFile *whole, std::uint64_t *bytesRead,
                               ErrorText *why);

// The bytes the file holds past the level image.
inline std::uint64_t levelTailSize(const LevelFile &level)
{
    return level.state.size > LEVEL_FILE_SIZE ? level.state.size - LEVEL_FILE_SIZE : 0;
}

// Which file a path is, or would be once written: the file it leads to
// (device and inode) where there is one, and the real path it leads to or
// would be created at. Two paths with the same identity are one file, for
// a second name, a symbolic link, a hard link or a link to a file not
// there yet alike; that is how the operands and section files of one run
// are kept from writing over each other.
struct FileIdentity {
    FileState state;   // FILE_KIND_MISSING when nothing is there yet
    std::string path;  // for such a name, where it would be created; empty when it cannot be told
    FileResult found = FileResult::missing;  // what looking at the path answered (failed: something may be there)
};

FileIdentity identifyFile(const char *path);

// Whether what is there has an identity that tells it from other files.
// What the system gives none (Windows' devices: no volume, no file index)
// is no file of a run at all, and so the same as none: it is refused for
// what it is when it is opened.
inline bool hasFileIdentity(const FileState &state)
{
    return state.device != 0 || state.inode != 0 || state.kind != FILE_KIND_OTHER;
}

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

// ---- Backups with history -----------------------------------------------------
// The kinds (BackupControl) are backup_control.h's.

// The name the backup of the file at `target` gets under `control`, always
// beside the real file (a level given through a link is backed up beside
// what the link leads to). Empty for BACKUP_NONE. Numbered names need the
// folder read, and follow GNU's rules: "~N~" with N from 1 up, no leading
// zero, of any length; on a system that folds case, the level's name in any
// case.
FileResult backupPathFor(const std::string &target, BackupControl control, std::string *path, ErrorText *why);

// Rewrites the level with its image (or, with `contents`, the whole new
// contents of the file, of any size: a patched level) in place of the file
// exactly as it was read, keeping the bytes past the image, and the
// previous contents as the backup `control` asks for when they differ from
// the new ones (result.keptAs). A backup name that cannot be chosen fails
// the rewrite before anything is written. A caller that wants to report the
// outcome before a signal that came in the meantime ends the process holds
// signals around the call.
RewriteResult rewriteLevelWithBackup(const LevelFile &level, BackupControl control,
                                     const std::vector<unsigned char> *contents);

// What a dry run asks of the same: would it go ahead now? The checks it
// makes before writing (the file as read, write access to it and its
// folder, the backup's place, no other run in the middle of rewriting it),
// with nothing written.
RewriteResult checkLevelRewriteWithBackup(const LevelFile &level, BackupControl control);

// The newest backup of the file at `target`: the highest-numbered one when
// there are numbered backups, else the simple one. Done with *path and
// *kind (BACKUP_NUMBERED or BACKUP_SIMPLE), missing when there is none.
FileResult findNewestBackup(const std::string &target, std::string *path, BackupControl *kind, ErrorText *why);

// Puts the contents of `backup` (a level read from a backup of the `kind`
// findNewestBackup found, bytes past its image included) over `level`
// through the same safe rewrite, and keeps the contents it replaces at
// `keepAs` (backupPathFor of that kind), so that the restore can be undone:
// from a simple backup the level and its backup change places. A backup
// changed since it was read, or while it is copied, fails the restore;
// changed concerns the level.
RewriteResult restoreLevelFile(const LevelFile &level, const LevelFile &backup, BackupControl kind,
                               const std::string &keepAs);
RewriteResult checkLevelRestore(const LevelFile &level, const LevelFile &backup, BackupControl kind,
                                const std::string &keepAs);

#endif
