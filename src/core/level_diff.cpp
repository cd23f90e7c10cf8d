// core/level_diff.cpp - byte-by-byte comparison of two level images, and
// the words --diff says about it.
#include "core/level_diff.h"

#include <cstdio>

// Compares two level images byte by byte and words the differences. diffLevelImages fills one
// entry per row of levelSections, with offsets counted from the section's start, and
// sectionDiffLine adds the section's offset to show places in the file as well. Both images must
// be readable to the end of each section. An equal section keeps count, first and last at 0, so
// test the count before wording it.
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

std::string diffLinePrefix(const std::string &shownA, const std::string &shownB)
{
    return shownA + " " + shownB + ": ";
}

std::string sectionDiffLine(std::size_t row, const SectionDiff &diff)
{
    const LevelSection &section = levelSections[row];
    char line[200];
    // Rows count from 0 but are shown from 1. For a section at 0x100 whose first difference is at
    // 0x10, the line shows 0x00110 and then 0x0010. Text beyond 199 characters is cut off.
    snprintf(line, sizeof line,
             "section %zu (%s): %zu %s, first at 0x%05zx, last at 0x%05zx (0x%04zx and 0x%04zx in the section)",
             row + 1, section.fileName, diff.count, diff.count == 1 ? "byte differs" : "bytes differ",
             section.offset + diff.first, section.offset + diff.last, diff.first, diff.last);
    return line;
}

std::string tailLengthsDiffLine(const std::string &shownA, std::uint64_t tailA, const std::string &shownB,
                                std::uint64_t tailB)
{
    return "tail: " + shownA + " has " + std::to_string(tailA) + " bytes past the level, " + shownB + " has " +
           std::to_string(tailB);
}

std::string tailsDifferLine(std::uint64_t tail)
{
    return "tail: " + std::to_string(tail) + " bytes past the level in both, and they differ";
}
