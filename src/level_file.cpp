// level_file.cpp - reading a level file into its image and rewriting it.
//
// Facts relied on: the platform layer opens without blocking and reports
// what it opened, so anything but a regular file is refused before a byte
// is read; the path is resolved once, here, so that a link retargeted later
// can never send the rewrite to another file.
#include "level_file.h"

#include <cstdio>

static void setText(ErrorText *why, const char *text)
{
    snprintf(why->text, sizeof why->text, "%s", text);
}

int readLevelFile(const char *path, LevelFile *level, std::uint64_t *bytesRead, ErrorText *why)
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

int rewriteLevelFile(const LevelFile &level, const char *backupPath, ErrorText *why)
{
    Replacement replacement;
    replacement.target = level.target.c_str();
    replacement.givenPath = level.path.c_str();
    replacement.expected = level.state;
    replacement.head = level.image;
    replacement.headSize = LEVEL_FILE_SIZE;
    replacement.backupPath = backupPath;
    const int outcome = replaceFileHead(replacement, why);
    if (outcome == REPLACE_CHANGED) {
        setText(why, "it was changed by another program since it was read");
    }
    return outcome;
}

int checkLevelRewrite(const LevelFile &level, const char *backupPath, ErrorText *why)
{
    Replacement replacement;
    replacement.target = level.target.c_str();
    replacement.givenPath = level.path.c_str();
    replacement.expected = level.state;
    replacement.head = level.image;
    replacement.headSize = LEVEL_FILE_SIZE;
    replacement.backupPath = backupPath;
    const int outcome = checkReplacement(replacement, why);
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

std::string levelBackupPath(const LevelFile &level)
{
    return level.target + ".bak";
}
