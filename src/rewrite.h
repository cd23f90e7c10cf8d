// rewrite.h - how a file is replaced so that no version of it is ever lost:
// the steps of a safe rewrite, each one call of the platform layer with one
// error path, in the manner of git's lockfile (hold, write, commit). The
// callers compose them: a level with its tail, a whole new file, a restore,
// with no backup, a simple or a numbered one (level_file.cpp); a section
// file or a map (writeWholeFile, below).
//
// The order every composition keeps, and why:
//   hold the file -> check the backup's place -> create the temp beside it
//   -> fill it (the head; with a tail, the held file copied whole and the
//   head written over its start) -> give it the old file's attributes ->
//   flush -> lock -> check the file is still as read -> give the previous
//   contents their backup name -> rename over -> put the backup in its
//   place -> flush the folder -> release.
// - Nothing is written before the checks a dry run makes too (the same
//   functions, see checkRewrite), so `-n` refuses exactly when a run would.
// - The previous contents get their new name as a second name of the old
//   file, made before the rename: a name nothing had (a numbered backup), or
//   for a simple backup a holding name that moves onto the backup only
//   after the level's rename succeeded. A refused or failed rename
//   therefore leaves the level and its previous backup as they were, and a
//   run killed at any moment leaves every version under a real name. A
//   restore from a simple backup swaps the two names in one step where the
//   system can.
// - On Windows without POSIX rename semantics a file that is open cannot
//   be renamed over, so the hold is given up for the rename itself, and a
//   rename that another program keeps out is tried again, each time taking
//   the hold back and checking again first.
//
// Facts relied on: the platform's rename within one folder replaces a name
// in one step for readers at the same time; a temp file is held from its
// first moment, so a later run never takes it for a leftover; signals that
// would end the process are held from the first write to the last rename.
#ifndef KADROMIX_REWRITE_H
#define KADROMIX_REWRITE_H

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class RewriteStatus {
    done,
    failed,   // the file was left as it was; `why` tells why
    changed,  // changed by someone else since it was read; left as it is
};

struct RewriteResult {
    RewriteStatus status = RewriteStatus::done;
    ErrorText why = {};
    std::string keptAs;               // where the previous contents are now kept, when they were
    bool otherNames = false;          // the file has other names, which keep the previous contents
    std::vector<std::string> notes;   // what could not be kept and did not stop the rewrite
};

// One rewrite under way: what was read, and what its steps hold. The
// strings it points to outlive it.
struct Rewrite {
    const char *target = nullptr;     // the real file, resolved when it was read
    const char *givenPath = nullptr;  // the name the user gave, which must still lead to it
    FileState expected = {};          // the file as it was read
    bool dryRun = false;
    FileHandle held = NO_FILE;
    FileState heldState = {};
    FileHandle temp = NO_FILE;
    std::string tempPath;
    std::string secondName;  // the previous contents' new name, made before the rename
    bool secondIsHolding = false;  // ... on its way to the backup's place
    FileHandle source = NO_FILE;   // a restore's backup, its bytes copied from here
    const char *sourceName = nullptr;
    FileState sourceExpected = {};
    std::string exchangedWith;     // a backup whose name was swapped with the file's
    bool renamed = false;          // the new file is in place
    bool signalsHeld = false;
    RewriteResult result;
};

// ---- The steps --------------------------------------------------------------------
// Each returns true to go on; false once the result says why not.

// Starts a rewrite (or, with dryRun, its checks) of `target` as it was read.
// A real one holds signals until finishRewrite.
void beginRewrite(Rewrite *r, const char *target, const char *givenPath, const FileState &expected, bool dryRun);

// The file may be written, is held, and is still the very file that was
// read, as it was read.
bool holdTarget(Rewrite *r);

// A backup could take its place at `name`.
bool checkBackupPlace(Rewrite *r, const std::string &name);

// Temp files of killed runs beside the file are removed, and a new one made.
bool createTemp(Rewrite *r);
// A dry run's createTemp: could it be made?
bool checkTempPlace(Rewrite *r);

// A restore's backup, opened to copy from: still as it was read.
bool holdSource(Rewrite *r, const char *name, const FileState &expected);

// `size` bytes of `head`, then the held file's `tail` bytes past them. The
// held file is copied from its start, `size` + `tail` bytes, and the head
// written over the first `size`: a copy from an offset in the middle of a
// page (116,010) makes the kernel's copy and the writeback of a large tail
// a third slower than one that runs page by page.
bool fillHeadAndTail(Rewrite *r, const unsigned char *head, std::size_t size, std::uint64_t tail);
// The same from the source, which must not change while it is copied.
bool fillHeadAndTailFromSource(Rewrite *r, const unsigned char *head, std::size_t size, std::uint64_t tail);

bool giveTempAttributes(Rewrite *r);
bool flushTemp(Rewrite *r);

// Does the held file hold other bytes than `size` bytes of `data` would
// make it (the whole file when `whole`, else its first bytes)?
bool previousDiffers(Rewrite *r, const unsigned char *data, std::size_t size, bool whole, bool *differs);

bool lockTarget(Rewrite *r);
// The final check, once the lock is taken: the file as read, under its own
// name and the name the user gave.
bool checkStillAsRead(Rewrite *r);
// The same for the source, by its name: it did not change while it was copied.
bool checkSourceStillAsRead(Rewrite *r);
// A dry run's lock: no other run in the middle of rewriting the file.
bool checkLockFree(Rewrite *r);

// The previous contents under `name`, a name nothing has: a second name of
// the held file, or a flushed copy where there are no hard links.
bool keepPreviousAs(Rewrite *r, const std::string &name);
// The same under a holding name beside `backup` (the first free one of
// "BACKUP.~1~", "BACKUP.~2~" ...), moved onto `backup` by placeBackup once
// the rename is done, because `backup` holds an earlier version until then.
bool holdPreviousAs(Rewrite *r, const std::string &backup);
// The holding name a dry run checks the place of.
std::string holdingNameOf(const std::string &backup);
// A restore's swap: `backup` and the file change names in one step. *swapped
// false (and true returned) where the system cannot.
bool exchangeWithBackup(Rewrite *r, const std::string &backup, bool *swapped);

// The new file takes the file's name, with the system's rules for open files.
bool renameIntoPlace(Rewrite *r);
// The holding name moves onto `backup`. Done after the rename, so a failure
// here leaves the previous contents under the holding name, and says so.
bool placeBackup(Rewrite *r, const std::string &backup);

// Ends the rewrite: after a failure everything made is undone (second
// names, a swap, the temp); after success the folder is flushed. Releases
// what was held, and the signals.
RewriteResult finishRewrite(Rewrite *r);

// ---- Whole files ----------------------------------------------------------------------

// Writes a whole file so that `path` holds its old bytes or its new ones at
// every moment, also for a reader running at the same time: the bytes go to
// a temp file beside it (beside the target when `path` is a link), which is
// renamed into place once complete; those of a new file, where the system
// can, to a file with no name at all, which is named once complete and
// leaves nothing if the process dies first. An existing file keeps its
// permission bits; one that may not be written is left alone. Refused
// before anything is created: a path that leads to the file `mustNotBe`
// (the level itself, through a link, a hard link or its own name), or to
// anything but a regular file.
enum class WriteResult {
    done,
    refused,  // nothing was created or changed
    failed,   // writing failed; the old file (if any) is kept
};
// `newFile`: the caller has just made the folder, so `path` leads to
// nothing yet and is not looked at first; only a name taken meanwhile is
// (and is then written as any other).
enum class WriteExpect { any, newFile };
WriteResult writeWholeFile(const char *path, const unsigned char *data, std::size_t size,
                           const FileState *mustNotBe, ErrorText *why, WriteExpect expect = WriteExpect::any);

#endif
