// core/level_layout.h - what a Syndicate level file is to this tool: a fixed
// image of LEVEL_FILE_SIZE bytes cut into eleven consecutive sections, each
// a run of bytes at a fixed offset with a fixed length. Nothing inside a
// section is interpreted.
//
// Facts relied on: the sections follow each other without gaps from offset
// 0 to LEVEL_FILE_SIZE; section files are named "exprNN.dat" after their row
// number. This header, like everything in core/, uses no platform header
// and does no I/O, so the command line, the dialogue and the web page share
// it as it is.
#ifndef KADROMIX_CORE_LEVEL_LAYOUT_H
#define KADROMIX_CORE_LEVEL_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t LEVEL_FILE_SIZE = 116010;
constexpr std::size_t LEVEL_SECTION_COUNT = 11;

struct LevelSection {
    const char *fileName;  // relative: section files live in the current folder
    std::size_t offset;    // first byte of the section within the level image
    std::size_t size;      // section length, also the exact section file length
};

extern const LevelSection levelSections[LEVEL_SECTION_COUNT];

// The row (0-based) of the section that holds byte `offset` of the image,
// or LEVEL_SECTION_COUNT for an offset past the image.
std::size_t sectionAtOffset(std::size_t offset);

// The row (0-based) whose section file is called `fileName` ("expr06.dat";
// case as written in the table), or LEVEL_SECTION_COUNT for any other name.
std::size_t sectionNamed(const char *fileName);

// Why a file of `size` bytes (fewer than LEVEL_FILE_SIZE) is no level, as
// the batch forms and the web page say it after its name: "too short - 12
// bytes, expected 116010".
std::string levelTooShortWords(std::uint64_t size);

#endif
