// rewrite.cpp - the steps of a safe rewrite and the whole-file write made
// of them (see rewrite.h for the order and why it is that order).
//
// Facts relied on: every platform call used here has one error path and
// gives the system's own words in its ErrorText; a step that fails sets the
// result once and every later step of the chain is skipped, so the message
// names the step that failed and nothing after it ran.
#include "rewrite.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

const char CHANGED_TEXT[] = "it was changed by another program since it was read";

// Below this the two hints of flushTemp cost about what they save.
constexpr std::uint64_t OVERLAPPED_FLUSH_MIN = std::uint64_t{16} << 20;

void setText(ErrorText *why, const std::string &text)
{
    snprintf(why->text, sizeof why->text, "%s", text.c_str());
}

bool stop(Rewrite *r, RewriteStatus status, const std::string &text)
{
    r->result.status = status;
    setText(&r->result.why, text);
    return false;
}

// "STEP failed: the system's words", the way every step names itself.
bool stepFailed(Rewrite *r, const char *step, const ErrorText &why)
{
    return stop(r, RewriteStatus::failed, std::string(step) + " failed: " + why.text);
}

bool changed(Rewrite *r)
{
    return stop(r, RewriteStatus::changed, CHANGED_TEXT);
}

// A rename another program keeps out for now is tried again a while.
RenameResult renameRetrying(const char *from, const char *to, ErrorText *why)
{
    const FileRules rules = fileRules();
    RenameResult renamed = renameOver(from, to, why);
    for (int attempt = 1; renamed == RenameResult::busy && attempt < rules.busyAttempts; ++attempt) {
        waitMilliseconds(rules.busyRetryDelayMs);
        renamed = renameOver(from, to, why);
    }
    return renamed;
}

// After the previous contents got a name of their own, a later look at
// the held file sees a new change time and link count from that alone.
void noteOwnLink(Rewrite *r)
{
    FileState now;
    ErrorText ignored;
    if (stateOfFile(r->held, &now, &ignored)) {
        r->expected.changedNs = now.changedNs;
        r->expected.links = now.links;
    }
}

// Where there are no hard links, the previous contents are kept as a
// flushed copy, made beside `name` and renamed onto it once complete; a
// file already there is never replaced (`exists`, and *exists set).
bool copyPreviousTo(Rewrite *r, const std::string &name, bool *exists)
{
    *exists = false;
    FileHandle copy = NO_FILE;
    std::string copyPath;
    std::string folder;
    ErrorText why;
    if (!createTempBeside(name.c_str(), TempMode::privateFile, &copy, &copyPath, &folder, &why)) {
        return stepFailed(r, "create the backup", why);
    }
    // What the copy cannot keep of the attributes, the new file could not
    // either: said once, for that one.
    std::vector<std::string> sameNotes;
    const CopyResult copied = copyFileRange(r->held, 0, copy, r->expected.size, &why);
    bool done = copied == CopyResult::done && giveAttributes(r->held, copy, &sameNotes, &why) &&
                flushFile(copy, &why) && closeKeepingHold(&copy, &why);
    if (copied == CopyResult::shrank) {
        setText(&why, CHANGED_TEXT);
    }
    if (done) {
        const RenameResult renamed = renameNoReplace(copyPath.c_str(), name.c_str(), &why);
        *exists = renamed == RenameResult::exists;
        done = renamed == RenameResult::done;
    }
    if (!done) {
        ErrorText ignored;
        removeName(copyPath.c_str(), &ignored);
    }
    closeFile(copy);
    if (*exists) {
        // Not yet a failure: the caller may take another name.
        setText(&r->result.why, std::string("keep the backup failed: ") + why.text);
        return false;
    }
    if (!done) {
        return stepFailed(r, "write the backup", why);
    }
    return true;
}

// The previous contents under `name`, a name nothing has: *exists when
// something has it after all.
bool secondNameFor(Rewrite *r, const std::string &name, bool *exists)
{
    ErrorText why;
    *exists = false;
    const LinkResult linked = linkName(r->target, name.c_str(), &why);
    if (linked == LinkResult::unsupported) {
        return copyPreviousTo(r, name, exists);
    }
    if (linked == LinkResult::exists) {
        *exists = true;
        setText(&r->result.why, std::string("keep the backup failed: ") + why.text);
        return false;
    }
    if (linked != LinkResult::done) {
        return stepFailed(r, "keep the backup", why);
    }
    noteOwnLink(r);
    return true;
}

constexpr unsigned HOLDING_NAMES = 100;

}  // namespace

void beginRewrite(Rewrite *r, const char *target, const char *givenPath, const FileState &expected, bool dryRun)
{
    r->target = target;
    r->givenPath = givenPath;
    r->expected = expected;
    r->dryRun = dryRun;
    if (!dryRun) {
        holdSignals();
        r->signalsHeld = true;
    }
}

bool holdTarget(Rewrite *r)
{
    ErrorText why;
    const FileResult may = checkMayWrite(r->target, &why);
    if (may == FileResult::missing) {
        return changed(r);
    }
    if (may != FileResult::done) {
        return stop(r, RewriteStatus::failed, why.text);
    }
    const HoldResult held = holdFile(r->target, &r->held, &r->heldState, &why);
    if (held == HoldResult::missing) {
        return changed(r);
    }
    if (held == HoldResult::busy && r->dryRun) {
        return stop(r, RewriteStatus::failed, "another program, or another kadromix run, has it open");
    }
    if (held != HoldResult::held) {
        return stop(r, RewriteStatus::failed, why.text);
    }
    // The bytes past the head come from the file itself, so it must be the
    // very file that was read, as it was read.
    if (!sameFileUnchanged(r->heldState, r->expected)) {
        return changed(r);
    }
    r->result.otherNames = r->heldState.links > 1;
    return true;
}

bool holdSource(Rewrite *r, const char *name, const FileState &expected)
{
    r->sourceName = name;
    r->sourceExpected = expected;
    FileState opened;
    ErrorText why;
    if (openFileForReading(name, &r->source, &opened, &why) != FileResult::done ||
        !sameFileUnchanged(opened, expected)) {
        return stop(r, RewriteStatus::failed, std::string(name) + " was changed by another program since it was read");
    }
    return true;
}

bool checkBackupPlace(Rewrite *r, const std::string &name)
{
    ErrorText why;
    if (!checkReplaceable(name.c_str(), &why)) {
        return stepFailed(r, "keep the backup", why);
    }
    return true;
}

bool createTemp(Rewrite *r)
{
    removeLeftoverTemps(r->target);
    std::string folder;
    ErrorText why;
    if (!createTempBeside(r->target, TempMode::privateFile, &r->temp, &r->tempPath, &folder, &why)) {
        return stop(r, RewriteStatus::failed, "cannot create a temporary file in " + folder + ": " + why.text);
    }
    return true;
}

bool checkTempPlace(Rewrite *r)
{
    std::string folder;
    ErrorText why;
    if (!checkMayCreateBeside(r->target, &folder, &why)) {
        return stop(r, RewriteStatus::failed, "cannot create a temporary file in " + folder + ": " + why.text);
    }
    return true;
}

namespace {

// The first `size` + `tail` bytes of `from` into the empty temp, then
// `head` over the first `size` of them.
CopyResult copyThenHead(Rewrite *r, FileHandle from, const unsigned char *head, std::size_t size, std::uint64_t tail,
                        ErrorText *why)
{
    if (tail == 0) {
        return writeToFile(r->temp, head, size, why) ? CopyResult::done : CopyResult::failed;
    }
    const CopyResult copied = copyFileRange(from, 0, r->temp, size + tail, why);
    if (copied != CopyResult::done) {
        return copied;
    }
    return writeFileAt(r->temp, 0, head, size, why) ? CopyResult::done : CopyResult::failed;
}

}  // namespace

bool fillHeadAndTail(Rewrite *r, const unsigned char *head, std::size_t size, std::uint64_t tail)
{
    ErrorText why;
    const CopyResult copied = copyThenHead(r, r->held, head, size, tail, &why);
    if (copied == CopyResult::shrank) {
        return changed(r);  // cut short by someone else
    }
    if (copied != CopyResult::done) {
        return stepFailed(r, "write", why);
    }
    return true;
}

bool fillHeadAndTailFromSource(Rewrite *r, const unsigned char *head, std::size_t size, std::uint64_t tail)
{
    ErrorText why;
    const CopyResult copied = copyThenHead(r, r->source, head, size, tail, &why);
    // Copied: from here on the source is looked at by its name only, and
    // an open handle would keep Windows from renaming over it.
    closeFile(r->source);
    r->source = NO_FILE;
    if (copied == CopyResult::shrank) {
        return stop(r, RewriteStatus::failed,
                    std::string(r->sourceName) + " was changed by another program while it was copied");
    }
    if (copied != CopyResult::done) {
        return stepFailed(r, "write", why);
    }
    return true;
}

bool giveTempAttributes(Rewrite *r)
{
    ErrorText why;
    if (!giveAttributes(r->held, r->temp, &r->result.notes, &why)) {
        return stepFailed(r, fileRules().attributesStep, why);
    }
    return true;
}

bool flushTemp(Rewrite *r)
{
    // A long file is set on its way to the disk first, and while the disk
    // writes it the pages kept of the file it replaces are let go: the
    // kernel would free them anyway once that file is replaced and closed,
    // at the end of the run, with nothing else going on. Nothing of the
    // file itself changes, so a rewrite that stops later loses nothing.
    if (r->heldState.size >= OVERLAPPED_FLUSH_MIN) {
        startFlushing(r->temp);
        forgetCachedPages(r->held);
    }
    ErrorText why;
    if (!flushFile(r->temp, &why)) {
        return stepFailed(r, "sync", why);
    }
    return true;
}

bool previousDiffers(Rewrite *r, const unsigned char *data, std::size_t size, bool whole, bool *differs)
{
    *differs = false;
    if (whole && size != r->expected.size) {
        *differs = true;  // new whole contents of another size differ without a look
        return true;
    }
    constexpr std::size_t CHUNK = std::size_t{1} << 16;
    std::unique_ptr<unsigned char[]> old(new (std::nothrow) unsigned char[CHUNK]);
    ErrorText why;
    if (!old) {
        setText(&why, "not enough memory");
        return stepFailed(r, "compare with the backup", why);
    }
    for (std::size_t at = 0; at < size && !*differs;) {
        const std::size_t piece = size - at < CHUNK ? size - at : CHUNK;
        const long long got = readFileAt(r->held, at, old.get(), piece, &why);
        if (got < 0 || static_cast<std::size_t>(got) != piece) {
            if (got >= 0) {
                setText(&why, CHANGED_TEXT);
            }
            return stepFailed(r, "compare with the backup", why);
        }
        *differs = memcmp(old.get(), data + at, piece) != 0;
        at += piece;
    }
    return true;
}

bool lockTarget(Rewrite *r)
{
    // From here to the rename this run holds the level's lock, and looks at
    // the file only once it has it: a run that renamed its own new file over
    // the level meanwhile is then seen, and this one refused.
    ErrorText why;
    if (!lockHeldFile(r->held, &why)) {
        return stepFailed(r, "lock the file", why);
    }
    return true;
}

bool checkStillAsRead(Rewrite *r)
{
    FileState now;
    ErrorText why;
    if (!stateOfFile(r->held, &now, &why) || !sameFileUnchanged(now, r->expected) ||
        describePath(r->target, &now, &why) != FileResult::done || !sameFileUnchanged(now, r->expected) ||
        describePath(r->givenPath, &now, &why) != FileResult::done || !sameFile(now, r->expected)) {
        return changed(r);
    }
    return true;
}

bool checkSourceStillAsRead(Rewrite *r)
{
    FileState now;
    ErrorText why;
    if (describePath(r->sourceName, &now, &why) != FileResult::done || !sameFileUnchanged(now, r->sourceExpected)) {
        return stop(r, RewriteStatus::failed,
                    std::string(r->sourceName) + " was changed by another program while it was copied");
    }
    return true;
}

bool checkLockFree(Rewrite *r)
{
    ErrorText why;
    const LockProbe probe = probeLock(r->held, &why);
    if (probe == LockProbe::taken) {
        // Another run holds the lock: it is about to rename its own file
        // over this one, after which this run would find the level changed.
        return stop(r, RewriteStatus::changed, "another kadromix run is rewriting it");
    }
    if (probe != LockProbe::free) {
        return stepFailed(r, "lock the file", why);
    }
    return true;
}

bool keepPreviousAs(Rewrite *r, const std::string &name)
{
    bool exists = false;
    if (!secondNameFor(r, name, &exists)) {
        if (exists) {
            r->result.status = RewriteStatus::failed;
        }
        return false;
    }
    r->secondName = name;
    r->secondIsHolding = false;
    return true;
}

bool holdPreviousAs(Rewrite *r, const std::string &backup)
{
    // The first of "BACKUP.~1~", "BACKUP.~2~" ... that nothing has: a name
    // of GNU's numbered kind, but of the backup's own name, so that it is
    // never taken for a numbered backup of the level.
    for (unsigned number = 1; number <= HOLDING_NAMES; ++number) {
        const std::string holding = backup + ".~" + std::to_string(number) + "~";
        bool exists = false;
        if (secondNameFor(r, holding, &exists)) {
            r->secondName = holding;
            r->secondIsHolding = true;
            return true;
        }
        if (!exists) {
            return false;
        }
    }
    r->result.status = RewriteStatus::failed;
    return false;
}

std::string holdingNameOf(const std::string &backup)
{
    return backup + ".~1~";
}

bool exchangeWithBackup(Rewrite *r, const std::string &backup, bool *swapped)
{
    *swapped = false;
    ErrorText why;
    const RenameResult exchanged = exchangeNames(r->target, backup.c_str(), &why);
    if (exchanged == RenameResult::unsupported) {
        return true;
    }
    if (exchanged != RenameResult::done) {
        return stepFailed(r, "keep the backup", why);
    }
    *swapped = true;
    r->exchangedWith = backup;
    r->result.keptAs = backup;
    return true;
}

bool renameIntoPlace(Rewrite *r)
{
    const FileRules rules = fileRules();
    ErrorText why;
    // Renamed while the temp file is still open, and so held: a run that
    // looks for leftovers in between must not take it for one. Its bytes are
    // on disk already, so closing it afterwards loses nothing.
    RenameResult renamed = renameHeldOver(r->temp, r->tempPath.c_str(), r->target, &why);
    for (int attempt = 1; renamed == RenameResult::busy && attempt < rules.busyAttempts; ++attempt) {
        waitMilliseconds(rules.busyRetryDelayMs);
        renamed = renameHeldOver(r->temp, r->tempPath.c_str(), r->target, &why);
    }
    if (renamed == RenameResult::unsupported) {
        // A file that is open cannot be renamed over here, so the hold is
        // given up for the rename itself, right after the check. When
        // another program has the file open just then, every new try takes
        // the hold back and checks again first: a write that came in
        // meanwhile stops the rewrite instead of being overwritten.
        for (int attempt = 1;; ++attempt) {
            if (r->held == NO_FILE) {
                const HoldResult held = holdFile(r->target, &r->held, &r->heldState, &why);
                if (held == HoldResult::missing) {
                    return changed(r);
                }
                if (held != HoldResult::held) {
                    return stepFailed(r, "rename", why);
                }
                if (!checkStillAsRead(r)) {
                    return false;
                }
            }
            closeFile(r->held);
            r->held = NO_FILE;
            renamed = renameOver(r->tempPath.c_str(), r->target, &why);
            if (renamed != RenameResult::busy || attempt >= rules.busyAttempts) {
                break;
            }
            waitMilliseconds(rules.busyRetryDelayMs);
        }
    }
    if (renamed != RenameResult::done) {
        return stepFailed(r, "rename", why);
    }
    r->renamed = true;
    if (!r->secondIsHolding && !r->secondName.empty()) {
        r->result.keptAs = r->secondName;
    }
    return true;
}

bool placeBackup(Rewrite *r, const std::string &backup)
{
    ErrorText why;
    if (renameRetrying(r->secondName.c_str(), backup.c_str(), &why) != RenameResult::done) {
        // The file is rewritten; its previous contents stay where they are.
        r->result.keptAs = r->secondName;
        r->result.notes.push_back("its previous contents could not be moved to " + backup + " (" + why.text +
                                  "), and are kept as " + r->secondName);
    } else {
        r->result.keptAs = backup;
        // A rename between two names of one file does nothing and leaves
        // both: the backup was a second name of the level already.
        FileState left;
        FileState kept;
        if (describePath(r->secondName.c_str(), &left, &why) == FileResult::done &&
            describePath(backup.c_str(), &kept, &why) == FileResult::done && sameFile(left, kept)) {
            removeName(r->secondName.c_str(), &why);
        }
    }
    r->secondName.clear();
    return true;
}

RewriteResult finishRewrite(Rewrite *r)
{
    ErrorText ignored;
    if (r->result.status != RewriteStatus::done && !r->renamed) {
        // Undone in the reverse order of making, each a step that cannot lose
        // a version: the swap put back, the second name of the previous
        // contents (which keep their own) and the temp removed.
        if (!r->exchangedWith.empty() &&
            exchangeNames(r->target, r->exchangedWith.c_str(), &ignored) != RenameResult::done) {
            const std::string text = std::string(r->result.why.text) + "; its backup " + r->exchangedWith +
                                     " now holds its previous contents and it those of the backup";
            setText(&r->result.why, text);
        }
        if (!r->secondName.empty()) {
            removeName(r->secondName.c_str(), &ignored);
        }
        if (r->temp != NO_FILE) {
            removeName(r->tempPath.c_str(), &ignored);
        }
        r->result.keptAs.clear();
    }
    if (r->result.status == RewriteStatus::done && !r->dryRun) {
        flushFolderOf(r->target);
    }
    closeFile(r->temp);
    closeFile(r->source);
    closeFile(r->held);
    r->temp = NO_FILE;
    r->source = NO_FILE;
    r->held = NO_FILE;
    if (r->signalsHeld) {
        r->signalsHeld = false;
        releaseSignals();
    }
    return r->result;
}

// ---- Whole files --------------------------------------------------------------------

// A file new to its folder (an export's section file, most often) is
// written with no name and then given its name, which fails if anything
// has taken the name meanwhile: it needs no temp name, so no lock against
// another run's leftover search, and no rename. Whatever goes wrong leaves
// nothing behind, and the named temp's way does it all again; its steps
// say what is wrong, if anything is.
static bool writeNewUnnamed(const char *path, const unsigned char *data, std::size_t size)
{
    FileHandle file = NO_FILE;
    if (!createUnnamedBeside(path, &file)) {
        return false;
    }
    ErrorText ignored;
    const bool placed = writeToFile(file, data, size, &ignored) && closeKeepingHold(&file, &ignored) &&
                        linkUnnamed(file, path);
    closeFile(file);
    return placed;
}

WriteResult writeWholeFile(const char *path, const unsigned char *data, std::size_t size,
                           const FileState *mustNotBe, ErrorText *why, WriteExpect expect)
{
    // Once a file with no name has failed, the named temp's way takes over.
    const bool unnamedTried = expect == WriteExpect::newFile;
    if (unnamedTried) {
        holdSignals();
        removeLeftoverTemps(path);
        const bool placed = writeNewUnnamed(path, data, size);
        releaseSignals();
        if (placed) {
            return WriteResult::done;
        }
    }
    std::string target;
    FileState existing;
    if (describeWriteTarget(path, &target, &existing, why) == FileResult::failed) {
        return WriteResult::refused;
    }
    const bool exists = existing.kind != FILE_KIND_MISSING;
    if (exists) {
        if (mustNotBe != nullptr && sameFile(existing, *mustNotBe)) {
            setText(why, "it is the level file itself");
            return WriteResult::refused;
        }
        if (existing.kind != FILE_KIND_REGULAR) {
            const std::string device = existing.kind == FILE_KIND_OTHER ? deviceNameOf(path) : std::string();
            setText(why, existing.kind == FILE_KIND_FOLDER ? std::string("it is a folder")
                         : device.empty()                  ? std::string("it is not a regular file")
                                                           : "it is the device " + device);
            return WriteResult::refused;
        }
        if (checkMayWrite(target.c_str(), why) != FileResult::done) {
            return WriteResult::refused;
        }
    }

    holdSignals();
    removeLeftoverTemps(target.c_str());
    if (!exists && !unnamedTried && writeNewUnnamed(target.c_str(), data, size)) {
        releaseSignals();
        return WriteResult::done;
    }
    FileHandle temp = NO_FILE;
    std::string tempPath;
    std::string folder;
    if (!createTempBeside(target.c_str(), exists ? TempMode::privateFile : TempMode::newFile, &temp, &tempPath,
                          &folder, why)) {
        releaseSignals();
        return WriteResult::refused;
    }
    // The temp file stays held until the rename, past the close whose
    // error is checked, so that a later run's cleanup never takes it for a
    // leftover.
    ErrorText reason;
    const char *failedStep = nullptr;
    if (!writeToFile(temp, data, size, &reason)) {
        failedStep = "write";
    } else if (exists && !giveAttributesOf(target.c_str(), temp, &reason)) {
        failedStep = fileRules().attributesStep;
    } else if (!closeKeepingHold(&temp, &reason)) {
        failedStep = "close";
    } else if (renameRetrying(tempPath.c_str(), target.c_str(), &reason) != RenameResult::done) {
        failedStep = "rename";
    }
    if (failedStep != nullptr) {
        ErrorText ignored;
        removeName(tempPath.c_str(), &ignored);
    }
    closeFile(temp);
    releaseSignals();
    if (failedStep != nullptr) {
        setText(why, std::string(failedStep) + " failed: " + reason.text);
        return WriteResult::failed;
    }
    return WriteResult::done;
}
