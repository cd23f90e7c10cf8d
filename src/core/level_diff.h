// core/level_diff.h - where two level images differ, section by section:
// the counts --diff reports and the page marks.
//
// Facts relied on: both images are LEVEL_FILE_SIZE bytes; offsets given
// back are section-relative, and the section's offset turns them into
// offsets in the level file. The words of --diff live here too, so that
// the command line and the page say the same; names come in as they are to
// be shown (a front end quotes them first if it must).
#ifndef KADROMIX_CORE_LEVEL_DIFF_H
#define KADROMIX_CORE_LEVEL_DIFF_H

#include "core/level_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct SectionDiff {
    std::size_t count;  // bytes that differ
    std::size_t first;  // section-relative offset of the first; 0 when none differ
    std::size_t last;   // and of the last
};

// Fills diffs[row] for each of the eleven sections of images a and b.
void diffLevelImages(const unsigned char *a, const unsigned char *b, SectionDiff diffs[LEVEL_SECTION_COUNT]);

// Bytes of the two images that differ, over the whole image.
std::size_t countDifferingBytes(const unsigned char *a, const unsigned char *b);

// "A B: ", which starts every line --diff says about the pair A and B, so
// that the lines of many runs in one log tell which pair they are about.
std::string diffLinePrefix(const std::string &shownA, const std::string &shownB);

// A section that differs, after the prefix: "section 7 (expr07.dat): 1 byte
// differs, first at 0x17b61, last at 0x17b61 (0x0005 and 0x0005 in the
// section)" - offsets in the level file, then in the section.
std::string sectionDiffLine(std::size_t row, const SectionDiff &diff);

// The bytes past the levels, after the prefix: of two lengths, or of one
// length and different.
std::string tailLengthsDiffLine(const std::string &shownA, std::uint64_t tailA, const std::string &shownB,
                                std::uint64_t tailB);
std::string tailsDifferLine(std::uint64_t tail);

#endif
