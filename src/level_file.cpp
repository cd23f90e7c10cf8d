// level_file.cpp - reading a level file into its image, and rewriting it:
// each kind of rewrite (the image with the file's tail, a whole new file, a
// restore) with each kind of backup, composed of the steps of rewrite.h.
//
// Facts relied on: the platform layer opens without blocking and reports
// what it opened, so anything but a regular file is refused before a byte
// is read; the path is resolved once, here, so that a link retargeted later
// can never send the rewrite to another file. GNU cp takes "NAME.~N~" for a
// numbered backup when N is decimal digits of any length not starting with
// 0, compares the numbers as digit strings (so they never overflow), and
// makes the next one one past the highest.
#include "level_file.h"

#include "core/patch.h"
#include "core/path.h"

#include <cstdio>
#include <cstring>

static void setText(ErrorText *why, const char *text)
{
    snprintf(why->text, sizeof why->text, "%s", text);
}

// Reads the whole of an open file, stat'ed at `size` bytes, into *bytes:
// 1 when it is in, 0 when the file no longer has that size, -1 otherwise,
// each with *why.
static int readAll(FileHandle file, std::uint64_t size, std::vector<unsigned char> *bytes, ErrorText *why)
{
    // One byte more than the file had: a file that grew since is caught.
    const auto wanted = static_cast<std::size_t>(size) + 1;
    if (!reserveBytes(bytes, wanted)) {
        setText(why, "there is not enough memory to hold it whole");
        return -1;
    }
    bytes->resize(wanted);
    const long long got = readFromFile(file, bytes->data(), wanted, why);
    if (got < 0) {
        bytes->clear();
        return -1;
    }
    bytes->resize(static_cast<std::size_t>(got));
    if (static_cast<std::uint64_t>(got) != size) {
        setText(why, "it changed size while it was read");
        return 0;
    }
    return 1;
}

// Reads the whole of an open level file, stat'ed at `size` bytes, into
// *contents, and not into the image: a patch works on the whole file, and
// a second copy of the image would only add to the peak memory.
static LevelRead readWhole(FileHandle file, std::uint64_t size, std::vector<unsigned char> *contents,
                           std::uint64_t *bytesRead, ErrorText *why)
{
    if (size > PATCH_FILE_MAX) {
        *bytesRead = size;
        return LevelRead::tooLarge;
    }
    const int read = readAll(file, size, contents, why);
    if (read < 0) {
        return LevelRead::cannotRead;
    }
    *bytesRead = contents->size();
    if (*bytesRead < LEVEL_FILE_SIZE) {
        return LevelRead::tooShort;
    }
    if (read == 0) {
        contents->clear();
        return LevelRead::cannotRead;
    }
    return LevelRead::read;
}

// A large file is mapped rather than read. What cannot be mapped is read:
// the reason it could not be is no fault of the file's.
static bool mapLarge(FileHandle file, std::uint64_t size, WholeFile *whole)
{
    ErrorText notMapped{};
    return size >= MAPPED_READ_MIN && mapFileForReading(file, size, &whole->mapped, &notMapped) == FileResult::done;
}

bool readWholeOpened(FileHandle file, std::uint64_t size, WholeFile *whole, ErrorText *why)
{
    return mapLarge(file, size, whole) || readAll(file, size, &whole->copy, why) == 1;
}

static LevelRead readWholeMapped(FileHandle file, std::uint64_t size, WholeFile *whole, std::uint64_t *bytesRead,
                                 ErrorText *why)
{
    if (size <= PATCH_FILE_MAX && mapLarge(file, size, whole)) {
        *bytesRead = size;
        return LevelRead::read;
    }
    return readWhole(file, size, &whole->copy, bytesRead, why);
}

static LevelRead readLevel(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                           WholeFile *whole, std::uint64_t *bytesRead, ErrorText *why)
{
    *bytesRead = 0;
    level->path = path;
    FileHandle file = NO_FILE;
    // A name that is a device (Windows' NUL, AUX.DAT) is said to be one,
    // whatever opening it would have answered.
    const std::string device = deviceNameOf(path);
    if (!device.empty()) {
        level->state.kind = FILE_KIND_OTHER;
        setText(why, ("it is the device " + device).c_str());
        return LevelRead::cannotRead;
    }
    const FileResult opened = openFileForReading(path, &file, &level->state, why);
    if (opened != FileResult::done) {
        if (level->state.kind == FILE_KIND_OTHER) {
            setText(why, "it is not a regular file");
            return LevelRead::cannotRead;
        }
        return LevelRead::cannotOpen;
    }
    LevelRead result = LevelRead::read;
    if (level->state.kind == FILE_KIND_FOLDER) {
        setText(why, "it is a folder");
        result = LevelRead::cannotRead;
    } else if (level->state.kind != FILE_KIND_REGULAR) {
        setText(why, "it is not a regular file");
        result = LevelRead::cannotRead;
    } else if (resolvePath(path, &level->target, why) != FileResult::done) {
        result = LevelRead::cannotRead;
    } else if (contents != nullptr) {
        result = readWhole(file, level->state.size, contents, bytesRead, why);
    } else if (whole != nullptr) {
        result = readWholeMapped(file, level->state.size, whole, bytesRead, why);
    } else {
        const long long got = readFromFile(file, level->image, LEVEL_FILE_SIZE, why);
        if (got < 0) {
            result = LevelRead::cannotRead;
        } else {
            *bytesRead = static_cast<std::uint64_t>(got);
            if (*bytesRead < LEVEL_FILE_SIZE) {
                result = LevelRead::tooShort;
            }
        }
    }
    closeFile(file);
    return result;
}

LevelRead readLevelFile(const char *path, LevelFile *level, std::uint64_t *bytesRead, ErrorText *why)
{
    return readLevel(path, level, nullptr, nullptr, bytesRead, why);
}

LevelRead readWholeLevelFile(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                             std::uint64_t *bytesRead, ErrorText *why)
{
    return readLevel(path, level, contents, nullptr, bytesRead, why);
}

LevelRead readWholeLevelMapped(const char *path, LevelFile *level, WholeFile *whole, std::uint64_t *bytesRead,
                               ErrorText *why)
{
    return readLevel(path, level, nullptr, whole, bytesRead, why);
}

FileIdentity identifyFile(const char *path)
{
    FileIdentity identity;
    ErrorText why;
    // A file that is there is told by its device and inode alone; only a
    // name that leads to nothing yet needs the path it would be created at
    // (a real path that names an existing file would have been found).
    identity.found = describePath(path, &identity.state, &why);
    if (identity.found == FileResult::done && hasFileIdentity(identity.state)) {
        return identity;
    }
    identity.state.kind = FILE_KIND_MISSING;
    if (resolveWritePath(path, &identity.path, &why) != FileResult::done) {
        identity.path.clear();
    }
    return identity;
}

constexpr int HELD_REPORT_WAIT_MS = 300;

bool tellHeldOutcome()
{
    if (heldSignalWaiting() && outputReadySoon(stdout, HELD_REPORT_WAIT_MS)) {
        return true;
    }
    releaseSignals();
    return false;
}

void endHeldOutcome(bool stillHeld)
{
    if (stillHeld) {
        fflush(stdout);
        fflush(stderr);
        releaseSignals();
    }
}

// ---- Backups with history -----------------------------------------------------

namespace {

const char SIMPLE_SUFFIX[] = ".bak";

std::string folderPart(const std::string &path)
{
    return folderOf(path, platformPathStyle());
}

std::string namePart(const std::string &path)
{
    return fileNameOf(path, platformPathStyle());
}

// Is the decimal number `a` smaller than `b` (digit strings without
// leading zeros)?
bool numberBelow(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string numberAfter(std::string number)
{
    std::string::size_type at = number.size();
    while (at > 0 && number[at - 1] == '9') {
        number[--at] = '0';
    }
    if (at == 0) {
        return "1" + number;
    }
    ++number[at - 1];
    return number;
}

// The numbered backups of one name in its folder: the highest number, and
// the entry that has it (on a system that folds case, not always in the
// name's own case).
struct NumberedSearch {
    std::string name;
    std::string highest;  // empty: none found
    std::string entry;
};

void noteNumbered(const char *entry, void *context)
{
    NumberedSearch *search = static_cast<NumberedSearch *>(context);
    const std::size_t length = strlen(entry);
    if (length < 4 || entry[length - 1] != '~') {
        return;
    }
    std::size_t digits = length - 1;
    while (digits > 0 && entry[digits - 1] >= '0' && entry[digits - 1] <= '9') {
        --digits;
    }
    // ".~" right before the digits, and a first digit that is no 0: GNU
    // takes "~01~" and "~~" for no numbered backup at all.
    if (digits == length - 1 || digits < 3 || entry[digits] == '0' || entry[digits - 1] != '~' ||
        entry[digits - 2] != '.') {
        return;
    }
    if (!sameNameOnThisSystem(std::string(entry, digits - 2), search->name)) {
        return;
    }
    const std::string number(entry + digits, length - 1 - digits);
    if (search->highest.empty() || numberBelow(search->highest, number)) {
        search->highest = number;
        search->entry = entry;
    }
}

FileResult findNumbered(const std::string &target, NumberedSearch *search, ErrorText *why)
{
    search->name = namePart(target);
    search->highest.clear();
    search->entry.clear();
    return listFolder(folderPart(target).c_str(), noteNumbered, search, why) == FileResult::done ? FileResult::done
                                                                                              : FileResult::failed;
}

std::string nextNumberedName(const std::string &target, const NumberedSearch &search)
{
    return target + ".~" + numberAfter(search.highest.empty() ? std::string("0") : search.highest) + "~";
}

// Which backup a rewrite keeps, and where. A simple backup replaces an
// earlier one, so the previous contents wait under a holding name until
// the level's rename is done; a numbered one takes a new name at once.
struct BackupPlan {
    std::string name;  // empty: no backup
    bool replaces = false;
};

FileResult planBackup(const std::string &target, BackupControl control, BackupPlan *plan, ErrorText *why)
{
    *plan = BackupPlan();
    if (control == BACKUP_NONE) {
        return FileResult::done;
    }
    if (control == BACKUP_SIMPLE) {
        plan->name = target + SIMPLE_SUFFIX;
        plan->replaces = true;
        return FileResult::done;
    }
    NumberedSearch search;
    if (findNumbered(target, &search, why) != FileResult::done) {
        return FileResult::failed;
    }
    if (control == BACKUP_EXISTING && search.highest.empty()) {
        plan->name = target + SIMPLE_SUFFIX;
        plan->replaces = true;
    } else {
        plan->name = nextNumberedName(target, search);
    }
    return FileResult::done;
}

bool checkPlanPlaces(Rewrite *r, const BackupPlan &plan)
{
    return plan.name.empty() ||
           (checkBackupPlace(r, plan.name) && (!plan.replaces || checkBackupPlace(r, holdingNameOf(plan.name))));
}

// The previous contents under the plan's name: at once for a new name, or
// under a holding name until placeBackup.
bool keepPlanned(Rewrite *r, const BackupPlan &plan)
{
    return plan.replaces ? holdPreviousAs(r, plan.name) : keepPreviousAs(r, plan.name);
}

RewriteResult refusedPlan(const ErrorText &why)
{
    RewriteResult result;
    result.status = RewriteStatus::failed;
    const std::string text = std::string("cannot choose a name for its backup: ") + why.text;
    snprintf(result.why.text, sizeof result.why.text, "%s", text.c_str());
    return result;
}

}  // namespace

FileResult backupPathFor(const std::string &target, BackupControl control, std::string *path, ErrorText *why)
{
    BackupPlan plan;
    const FileResult planned = planBackup(target, control, &plan, why);
    *path = plan.name;
    return planned;
}

RewriteResult rewriteLevelWithBackup(const LevelFile &level, BackupControl control,
                                     const std::vector<unsigned char> *contents)
{
    BackupPlan plan;
    ErrorText why;
    if (planBackup(level.target, control, &plan, &why) != FileResult::done) {
        return refusedPlan(why);
    }
    const bool whole = contents != nullptr;
    const unsigned char *head = whole ? contents->data() : level.image;
    const std::size_t headSize = whole ? contents->size() : LEVEL_FILE_SIZE;
    const std::uint64_t tail = whole ? 0 : levelTailSize(level);
    bool differs = false;
    Rewrite r;
    beginRewrite(&r, level.target.c_str(), level.path.c_str(), level.state, false);
    static_cast<void>(
        holdTarget(&r) && checkPlanPlaces(&r, plan) && createTemp(&r) && fillHeadAndTail(&r, head, headSize, tail) &&
        giveTempAttributes(&r) && flushTemp(&r) &&
        (plan.name.empty() || previousDiffers(&r, head, headSize, whole, &differs)) && lockTarget(&r) &&
        checkStillAsRead(&r) && (!differs || keepPlanned(&r, plan)) && renameIntoPlace(&r) &&
        (!differs || !plan.replaces || placeBackup(&r, plan.name)));
    return finishRewrite(&r);
}

RewriteResult checkLevelRewriteWithBackup(const LevelFile &level, BackupControl control)
{
    BackupPlan plan;
    ErrorText why;
    if (planBackup(level.target, control, &plan, &why) != FileResult::done) {
        return refusedPlan(why);
    }
    Rewrite r;
    beginRewrite(&r, level.target.c_str(), level.path.c_str(), level.state, true);
    static_cast<void>(holdTarget(&r) && checkPlanPlaces(&r, plan) && checkTempPlace(&r) && checkStillAsRead(&r) &&
                      checkLockFree(&r));
    return finishRewrite(&r);
}

FileResult findNewestBackup(const std::string &target, std::string *path, BackupControl *kind, ErrorText *why)
{
    NumberedSearch search;
    if (findNumbered(target, &search, why) != FileResult::done) {
        return FileResult::failed;
    }
    if (!search.highest.empty()) {
        // The entry as the folder has it, which may differ in case.
        *path = target.substr(0, target.size() - search.name.size()) + search.entry;
        *kind = BACKUP_NUMBERED;
        return FileResult::done;
    }
    *path = target + SIMPLE_SUFFIX;
    *kind = BACKUP_SIMPLE;
    FileState state;
    const FileResult described = describePath(path->c_str(), &state, why);
    if (described == FileResult::missing) {
        path->clear();
    }
    return described;
}

namespace {

// A restore from a simple backup replaces that very backup with what it
// replaces: the two change places, in one step where the system can swap
// two names, else through a holding name, so that neither version is ever
// without a name of its own.
bool keepRestored(Rewrite *r, BackupControl kind, const std::string &keepAs)
{
    if (kind != BACKUP_SIMPLE) {
        return keepPreviousAs(r, keepAs) && renameIntoPlace(r);
    }
    bool swapped = false;
    if (!exchangeWithBackup(r, keepAs, &swapped)) {
        return false;
    }
    if (swapped) {
        return renameIntoPlace(r);
    }
    return holdPreviousAs(r, keepAs) && renameIntoPlace(r) && placeBackup(r, keepAs);
}

bool checkRestorePlaces(Rewrite *r, BackupControl kind, const std::string &keepAs)
{
    return checkBackupPlace(r, keepAs) && (kind != BACKUP_SIMPLE || checkBackupPlace(r, holdingNameOf(keepAs)));
}

}  // namespace

RewriteResult restoreLevelFile(const LevelFile &level, const LevelFile &backup, BackupControl kind,
                               const std::string &keepAs)
{
    Rewrite r;
    beginRewrite(&r, level.target.c_str(), level.path.c_str(), level.state, false);
    static_cast<void>(holdTarget(&r) && holdSource(&r, backup.target.c_str(), backup.state) &&
                      checkRestorePlaces(&r, kind, keepAs) && createTemp(&r) &&
                      fillHeadAndTailFromSource(&r, backup.image, LEVEL_FILE_SIZE, levelTailSize(backup)) &&
                      giveTempAttributes(&r) &&
                      flushTemp(&r) && checkSourceStillAsRead(&r) && lockTarget(&r) && checkStillAsRead(&r) &&
                      keepRestored(&r, kind, keepAs));
    return finishRewrite(&r);
}

RewriteResult checkLevelRestore(const LevelFile &level, const LevelFile &backup, BackupControl kind,
                                const std::string &keepAs)
{
    Rewrite r;
    beginRewrite(&r, level.target.c_str(), level.path.c_str(), level.state, true);
    static_cast<void>(holdTarget(&r) && holdSource(&r, backup.target.c_str(), backup.state) &&
                      checkRestorePlaces(&r, kind, keepAs) && checkTempPlace(&r) && checkStillAsRead(&r) &&
                      checkSourceStillAsRead(&r) && checkLockFree(&r));
    return finishRewrite(&r);
}
