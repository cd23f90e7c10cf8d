// core/level_diff.cpp - byte-by-byte comparison of two level images.
#include "core/level_diff.h"

void diffLevelImages(const unsigned char *a, const unsigned char *b, SectionDiff diffs[LEVEL_SECTION_COUNT])
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        const unsigned char *x = a + section.offset;
        const unsigned char *y = b + section.offset;
        SectionDiff diff{0, 0, 0};
        for (std::size_t i = 0; i < section.size; ++i) {
            if (x[i] != y[i]) {
                diff.first = diff.count == 0 ? i : diff.first;
                diff.last = i;
                ++diff.count;
            }
        }
        diffs[row] = diff;
    }
}

std::size_t countDifferingBytes(const unsigned char *a, const unsigned char *b)
{
    std::size_t differing = 0;
    for (std::size_t i = 0; i < LEVEL_FILE_SIZE; ++i) {
        differing += a[i] != b[i] ? 1 : 0;
    }
    return differing;
}
