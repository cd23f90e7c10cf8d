// core/level_diff.h - where two level images differ, section by section:
// the counts --diff reports and the page marks.
//
// Facts relied on: both images are LEVEL_FILE_SIZE bytes; offsets given
// back are section-relative, and the section's offset turns them into
// offsets in the level file.
#ifndef KADROMIX_CORE_LEVEL_DIFF_H
#define KADROMIX_CORE_LEVEL_DIFF_H

#include "core/level_layout.h"

#include <cstddef>

struct SectionDiff {
    std::size_t count;  // bytes that differ
    std::size_t first;  // section-relative offset of the first; 0 when none differ
    std::size_t last;   // and of the last
};

// Fills diffs[row] for each of the eleven sections of images a and b.
void diffLevelImages(const unsigned char *a, const unsigned char *b, SectionDiff diffs[LEVEL_SECTION_COUNT]);

// Bytes of the two images that differ, over the whole image.
std::size_t countDifferingBytes(const unsigned char *a, const unsigned char *b);

#endif
