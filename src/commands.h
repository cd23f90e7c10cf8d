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

#include <cstdint>
#include <string>

// --diff answers as cmp does.
constexpr int DIFF_SAME = 0;
constexpr int DIFF_DIFFERENT = 1;
constexpr int DIFF_TROUBLE = 2;

// Runs the batch form line.mode (RUN_EXPORT .. RUN_MAP) and returns the
// exit code.
int runBatchCommand(const CommandLine &line);

// The name a level's own folder gets when several levels are exported or
// imported at once: its file name without the last extension ("a/GAME01.DAT"
// gives "GAME01"; a leading dot is no extension). On Windows '\' and a drive
// letter end the folder part too.
std::string levelFolderName(const char *levelPath);

// ---- The map ------------------------------------------------------------------------
// One palette index per byte of the level, rows of `width` bytes, each
// section starting on a new row after a one-row band.

constexpr unsigned char MAP_GREY_FIRST = 0;    // a byte b equal in both: index b / 2
constexpr unsigned char MAP_GREY_LAST = 127;
constexpr unsigned char MAP_DIFFER_FIRST = 128;  // a byte b that differs: 128 + b * 126 / 256
constexpr unsigned char MAP_DIFFER_LAST = 253;
constexpr unsigned char MAP_BAND = 254;
constexpr unsigned char MAP_UNUSED = 255;  // past a section's end on its last row

// Rows of a map `width` bytes wide (1..MAP_WIDTH_MAX).
std::int32_t levelMapHeight(std::int32_t width);

// Fills `pixels` (width * levelMapHeight(width) bytes, top row first) from
// the level image; with `other`, the bytes that differ from it are drawn in
// the colour ramp.
void drawLevelMap(const unsigned char *image, const unsigned char *other, std::int32_t width,
                  unsigned char *pixels);

// The 256 colours of the map as red, green, blue triples.
void makeLevelMapPalette(unsigned char rgb[768]);

#endif
