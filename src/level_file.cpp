// level_file.cpp - reading a level file into its image and rewriting it.
//
// Facts relied on: the platform layer opens without blocking and reports
// what it opened, so anything but a regular file is refused before a byte
// is read; the path is resolved once, here, so that a link retargeted later
// can never send the rewrite to another file.
#include "level_file.h"

#include "core/patch.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
static const char PATH_SEPARATORS[] = "/\\";
#else
static const char PATH_SEPARATORS[] = "/";
#endif

static void setText(ErrorText *why, const char *text)
{
    snprintf(why->text, sizeof why->text, "%s", text);
}

// Reads the whole of an open file, stat'ed at `size` bytes, into
// *contents, and not into the image: a patch works on the whole file, and
// a second copy of the image would only add to the peak memory.
static int readWhole(FileHandle file, std::uint64_t size, std::vector<unsigned char> *contents,
                     std::uint64_t *bytesRead, ErrorText *why)
{
    if (size > PATCH_FILE_MAX) {
        *bytesRead = size;
        return LEVEL_TOO_LARGE;
    }
    // One byte more than the file had: a file that grew since is caught.
    const auto wanted = static_cast<std::size_t>(size) + 1;
    if (!reserveBytes(contents, wanted)) {
        setText(why, "there is not enough memory to hold it whole");
        return LEVEL_CANNOT_READ;
    }
    contents->resize(wanted);
    const long long got = readFromFile(file, contents->data(), wanted, why);
    if (got < 0) {
        contents->clear();
        return LEVEL_CANNOT_READ;
    }
    *bytesRead = static_cast<std::uint64_t>(got);
    contents->resize(static_cast<std::size_t>(got));
    if (*bytesRead < LEVEL_FILE_SIZE) {
        return LEVEL_TOO_SHORT;
    }
    if (*bytesRead != size) {
        contents->clear();
        setText(why, "it changed size while it was read");
        return LEVEL_CANNOT_READ;
    }
    return LEVEL_READ;
}

static int readLevel(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                     std::uint64_t *bytesRead, ErrorText *why)
{
    *bytesRead = 0;
    level->path = path;
    FileHandle file = NO_FILE;
    const int opened = openFileForReading(path, &file, &level->state, why);
    if (opened != FILE_DONE) {
        if (level->state.kind == FILE_KIND_OTHER) {
            setText(why, "it is not a regular file");
            return LEVEL_CANNOT_READ;
        }
        return LEVEL_CANNOT_OPEN;
    }
    int result = LEVEL_READ;
    if (level->state.kind == FILE_KIND_FOLDER) {
        setText(why, "it is a folder");
        result = LEVEL_CANNOT_READ;
    } else if (level->state.kind != FILE_KIND_REGULAR) {
        setText(why, "it is not a regular file");
        result = LEVEL_CANNOT_READ;
    } else if (resolvePath(path, &level->target, why) != FILE_DONE) {
        result = LEVEL_CANNOT_READ;
    } else if (contents != nullptr) {
        result = readWhole(file, level->state.size, contents, bytesRead, why);
    } else {
        const long long got = readFromFile(file, level->image, LEVEL_FILE_SIZE, why);
        if (got < 0) {
            result = LEVEL_CANNOT_READ;
        } else {
            *bytesRead = static_cast<std::uint64_t>(got);
            if (*bytesRead < LEVEL_FILE_SIZE) {
                result = LEVEL_TOO_SHORT;
            }
        }
    }
    closeFile(file);
    return result;
}

int readLevelFile(const char *path, LevelFile *level, std::uint64_t *bytesRead, ErrorText *why)
{
    return readLevel(path, level, nullptr, bytesRead, why);
}

int readWholeLevelFile(const char *path, LevelFile *level, std::vector<unsigned char> *contents,
                       std::uint64_t *bytesRead, ErrorText *why)
{
    return readLevel(path, level, contents, bytesRead, why);
}

// What a rewrite of `level` asks of the platform layer: the new head (or
// the whole new contents) in place of the file exactly as it was read.
static Replacement levelReplacement(const LevelFile &level, const unsigned char *head, std::size_t headSize,
                                    bool wholeFile, const char *backupPath)
{
    Replacement replacement;
    replacement.target = level.target.c_str();
    replacement.givenPath = level.path.c_str();
    replacement.expected = level.state;
    replacement.head = head;
    replacement.headSize = headSize;
    replacement.backupPath = backupPath;
    replacement.wholeFile = wholeFile;
    return replacement;
}

static int replaceLevel(const LevelFile &level, const unsigned char *head, std::size_t headSize, bool wholeFile,
                        const char *backupPath, ErrorText *why)
{
    const int outcome = replaceFileHead(levelReplacement(level, head, headSize, wholeFile, backupPath), why);
    if (outcome == REPLACE_CHANGED) {
        setText(why, "it was changed by another program since it was read");
    }
    return outcome;
}

int rewriteLevelFile(const LevelFile &level, const char *backupPath, ErrorText *why)
{
    return replaceLevel(level, level.image, LEVEL_FILE_SIZE, false, backupPath, why);
}

int rewriteWholeLevelFile(const LevelFile &level, const unsigned char *contents, std::size_t size,
                          const char *backupPath, ErrorText *why)
{
    return replaceLevel(level, contents, size, true, backupPath, why);
}

int checkLevelRewrite(const LevelFile &level, const char *backupPath, ErrorText *why)
{
    const int outcome =
        checkReplacement(levelReplacement(level, level.image, LEVEL_FILE_SIZE, false, backupPath), why);
    if (outcome == REPLACE_CHANGED && why->text[0] == '\0') {
        setText(why, "it was changed by another program since it was read");
    }
    return outcome;
}

FileIdentity identifyFile(const char *path)
{
    FileIdentity identity;
    ErrorText why;
    // A file that is there is told by its device and inode alone; only a
    // name that leads to nothing yet needs the path it would be created at
    // (a real path that names an existing file would have been found).
    if (describePath(path, &identity.state, &why) == FILE_DONE) {
        return identity;
    }
    identity.state.kind = FILE_KIND_MISSING;
    if (resolveWritePath(path, &identity.path, &why) != FILE_DONE) {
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

std::string levelBackupPath(const LevelFile &level)
{
    return level.target + ".bak";
}

// ---- Backups with history -----------------------------------------------------

namespace {

struct ControlWord {
    const char *word;
    BackupControl control;
};

// GNU's words, in GNU's order.
const ControlWord CONTROL_WORDS[] = {
    {"none", BACKUP_NONE},         {"off", BACKUP_NONE},       {"simple", BACKUP_SIMPLE},
    {"never", BACKUP_SIMPLE},      {"existing", BACKUP_EXISTING}, {"nil", BACKUP_EXISTING},
    {"numbered", BACKUP_NUMBERED}, {"t", BACKUP_NUMBERED},
};

const char SIMPLE_SUFFIX[] = ".bak";

std::string folderPart(const std::string &path)
{
    const std::string::size_type slash = path.find_last_of(PATH_SEPARATORS);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string namePart(const std::string &path)
{
    const std::string::size_type slash = path.find_last_of(PATH_SEPARATORS);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The N of "<name>.~N~", or 0 when the entry is no numbered backup of name.
struct HighestNumber {
    std::string name;
    unsigned long highest;
    bool any;
};

void noteNumbered(const char *entry, void *context)
{
    HighestNumber *search = static_cast<HighestNumber *>(context);
    const std::size_t nameLength = search->name.size();
    const std::size_t length = strlen(entry);
    if (length < nameLength + 4 || strncmp(entry, search->name.c_str(), nameLength) != 0 ||
        entry[nameLength] != '.' || entry[nameLength + 1] != '~' || entry[length - 1] != '~') {
        return;
    }
    unsigned long number = 0;
    for (std::size_t at = nameLength + 2; at + 1 < length; ++at) {
        const char c = entry[at];
        // A number too long to count with cannot be the highest one made here.
        if (c < '0' || c > '9' || number > 100000000UL) {
            return;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0) {
        return;  // "~0~" and "~~" are nobody's backups
    }
    search->any = true;
    if (number > search->highest) {
        search->highest = number;
    }
}

int highestNumbered(const std::string &target, HighestNumber *search, ErrorText *why)
{
    search->name = namePart(target);
    search->highest = 0;
    search->any = false;
    return listFolder(folderPart(target).c_str(), noteNumbered, search, why) == FILE_DONE ? FILE_DONE
                                                                                         : FILE_FAILED;
}

std::string numberedName(const std::string &target, unsigned long number)
{
    return target + ".~" + std::to_string(number) + "~";
}

}  // namespace

bool parseBackupControl(const char *word, BackupControl *control)
{
    const std::size_t length = strlen(word);
    if (length == 0) {
        return false;
    }
    bool found = false;
    BackupControl match = BACKUP_NONE;
    for (const ControlWord &entry : CONTROL_WORDS) {
        if (strcmp(entry.word, word) == 0) {
            *control = entry.control;
            return true;
        }
        if (strncmp(entry.word, word, length) == 0) {
            if (found && match != entry.control) {
                return false;  // "n": none, never, nil or numbered
            }
            found = true;
            match = entry.control;
        }
    }
    if (found) {
        *control = match;
    }
    return found;
}

bool backupControlOf(const char *given, const char *environment, BackupControl *control, std::string *error)
{
    const char *word = given;
    const char *from = "--backup";
    if (word == nullptr && environment != nullptr && environment[0] != '\0') {
        word = environment;
        from = "VERSION_CONTROL";
    }
    if (word == nullptr) {
        *control = BACKUP_EXISTING;
        return true;
    }
    if (!parseBackupControl(word, control)) {
        *error = std::string("invalid argument '") + word + "' for '" + from +
                 "'; valid arguments are none, off, numbered, t, existing, nil, simple and never";
        return false;
    }
    return true;
}

int backupPathFor(const std::string &target, BackupControl control, std::string *path, ErrorText *why)
{
    path->clear();
    if (control == BACKUP_NONE) {
        return FILE_DONE;
    }
    if (control == BACKUP_SIMPLE) {
        *path = target + SIMPLE_SUFFIX;
        return FILE_DONE;
    }
    HighestNumber search;
    if (highestNumbered(target, &search, why) != FILE_DONE) {
        return FILE_FAILED;
    }
    if (control == BACKUP_EXISTING && !search.any) {
        *path = target + SIMPLE_SUFFIX;
    } else {
        *path = numberedName(target, search.highest + 1);
    }
    return FILE_DONE;
}

int chooseLevelBackup(const LevelFile &level, BackupControl control, std::string *path, ErrorText *why)
{
    return backupPathFor(level.target, control, path, why);
}

int rewriteLevelWithBackup(const LevelFile &level, BackupControl control, const std::vector<unsigned char> *contents,
                           std::string *backupPath, ErrorText *why)
{
    if (chooseLevelBackup(level, control, backupPath, why) != FILE_DONE) {
        const std::string reason = std::string("cannot choose a name for its backup: ") + why->text;
        setText(why, reason.c_str());
        return REPLACE_FAILED;
    }
    const char *backup = backupPath->empty() ? nullptr : backupPath->c_str();
    return contents != nullptr ? rewriteWholeLevelFile(level, contents->data(), contents->size(), backup, why)
                               : rewriteLevelFile(level, backup, why);
}

int checkLevelRewriteWithBackup(const LevelFile &level, BackupControl control, ErrorText *why)
{
    std::string backupPath;
    if (chooseLevelBackup(level, control, &backupPath, why) != FILE_DONE) {
        return REPLACE_FAILED;
    }
    return checkLevelRewrite(level, backupPath.empty() ? nullptr : backupPath.c_str(), why);
}

int findNewestBackup(const std::string &target, std::string *path, BackupControl *kind, ErrorText *why)
{
    HighestNumber search;
    if (highestNumbered(target, &search, why) != FILE_DONE) {
        return FILE_FAILED;
    }
    if (search.any) {
        *path = numberedName(target, search.highest);
        *kind = BACKUP_NUMBERED;
        return FILE_DONE;
    }
    *path = target + SIMPLE_SUFFIX;
    *kind = BACKUP_SIMPLE;
    FileState state;
    const int described = describePath(path->c_str(), &state, why);
    if (described == FILE_MISSING) {
        path->clear();
    }
    return described;
}

int restoreLevelFile(const LevelFile &level, const LevelFile &backup, const char *keepAs, ErrorText *why)
{
    Replacement replacement = levelReplacement(level, backup.image, LEVEL_FILE_SIZE, false, keepAs);
    replacement.tailFrom = backup.target.c_str();
    replacement.tailFromExpected = backup.state;
    const int outcome = replaceFileHead(replacement, why);
    if (outcome == REPLACE_CHANGED) {
        setText(why, "it was changed by another program since it was read");
    }
    return outcome;
}
