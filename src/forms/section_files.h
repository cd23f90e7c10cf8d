// forms/section_files.h - where --export and --import find the section
// files of the levels of a run, and the checks made before anything is
// read or written: the -C folder is one, no two levels share a folder or a
// file, no section file is a level or another section file of the run.
//
// Facts relied on: with one level its files are in the -C folder (or the
// current one); with several, each level's are in a folder named after the
// level's file name without its extension (core/path.h), inside it. Files
// are told apart by what they are (device and inode), not by their names.
#ifndef KADROMIX_FORMS_SECTION_FILES_H
#define KADROMIX_FORMS_SECTION_FILES_H

#include "cli.h"
#include "level_file.h"
#include "report.h"

#include <cstdint>
#include <string>

// The name a level's own folder gets when several levels are exported or
// imported at once: its file name without the last extension ("a/GAME01.DAT"
// gives "GAME01"; a leading dot is no extension), under the system's rules.
std::string levelFolderName(const char *levelPath);

bool usableFolderName(const std::string &name);

// `name` in `folder` (empty: the current one), joined under the system's rules.
std::string joinPath(const std::string &folder, const std::string &name);

// "." for the current folder, as messages show it.
std::string shownFolder(const std::string &folder);

// Where the section files of the level `levelPath` are: the -C folder, or
// the current one; with several levels, the level's own folder inside it.
std::string sectionFolder(const CommandLine &line, const char *levelPath);

// The level read, once it is known to have a folder of its own where it
// needs one.
bool readLevelWithFolder(const CommandLine &line, const char *path, LevelFile *level);

// What the checks of the run, made before anything was read or written,
// saw of one level's section files, handed on so that no name is looked
// at twice: whether any of the sections chosen has a file in the level's
// folder, and each file known from the folder's listing alone (its inode
// on the folder's device; none for one looked at by its name, or not
// there). Whoever opens a listed file checks it is that file
// (sameListedFile): one mounted over the entry, or put there since, was
// not checked, and is refused.
//
// An import's checks open the files they tell apart instead, where the
// system has room for them all (roomForOpenFiles): `held` is then the
// file checked, open for reading, and `heldState` what it was when it was
// opened, so that the import reads the very file checked, with no look at
// its name. The run closes them once the level is done.
struct LevelPlace {
    bool sectionFileSeen = false;
    bool listed[LEVEL_SECTION_COUNT] = {};
    std::uint64_t listedDevice = 0;
    std::uint64_t listedInode[LEVEL_SECTION_COUNT] = {};
    FileHandle held[LEVEL_SECTION_COUNT] = {NO_FILE, NO_FILE, NO_FILE, NO_FILE, NO_FILE, NO_FILE,
                                            NO_FILE, NO_FILE, NO_FILE, NO_FILE, NO_FILE};
    FileState heldState[LEVEL_SECTION_COUNT] = {};
};
static_assert(LEVEL_SECTION_COUNT == 11, "one NO_FILE per section in LevelPlace::held");

// The file the checks listed for section `row`, as a state sameFile takes
// (kind FILE_KIND_MISSING when the listing named none).
FileState listedFile(const LevelPlace &place, std::size_t row);

// `opened` is the file the checks listed for section `row`, or the
// listing named none.
bool sameListedFile(const LevelPlace &place, std::size_t row, const FileState &opened);

// Export and import run level by level, each in one image, and go on after
// a level fails, as cp does with many files. Before anything is read or
// written the places of the run are checked; a level whose section files
// are another level or another section file of the run is refused with
// `refusal` (what became of it, in the form's words). The section files of
// an import (SectionFileUse::read) are held open from those checks on.
// Returns the exit code.
using LevelTransfer = bool (*)(const CommandLine &line, ReportWriter *writer, const char *path,
                               const LevelPlace &place, LevelFile *level);
enum class SectionFileUse { written, read };
int transferLevels(const CommandLine &line, LevelTransfer transfer, SectionFileUse use, const char *refusal);

#endif
