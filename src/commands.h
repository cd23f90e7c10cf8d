// commands.h - the batch forms of kadromix: export, import, list, diff and
// map, each run on the levels of a parsed command line without asking
// anything. Reports go to standard output, every failure to standard error
// as "kadromix: FILE: reason".
//
// Facts relied on: the export/import core (exportBlock, importBlock), the
// level reading and the safe rewrite (readLevelFile, rewriteLevelFile) are
// the dialogue's own; these forms only choose the files and report.
#ifndef KADROMIX_COMMANDS_H
#define KADROMIX_COMMANDS_H

#include "cli.h"
#include "core/level_map.h"
#include "report.h"

#include <cstdint>
#include <string>

// --diff answers as cmp does.
constexpr int DIFF_SAME = 0;
constexpr int DIFF_DIFFERENT = 1;
constexpr int DIFF_TROUBLE = 2;

// Runs the batch form line.mode (RUN_EXPORT .. RUN_APPLY_PATCH) and returns the
// exit code.
int runBatchCommand(const CommandLine &line);

// The patch forms (commands_patch.cpp): --make-patch and --apply-patch.
// Each returns the exit code; runBatchCommand calls them.
int runMakePatch(const CommandLine &line);
int runApplyPatch(const CommandLine &line);

// The name a level's own folder gets when several levels are exported or
// imported at once: its file name without the last extension ("a/GAME01.DAT"
// gives "GAME01"; a leading dot is no extension). On Windows '\' and a drive
// letter end the folder part too.
std::string levelFolderName(const char *levelPath);

// The members every section line of every form's --json report starts
// with: level, section, file, offset and size.
JsonLine sectionJson(const char *level, std::size_t row);

#endif
