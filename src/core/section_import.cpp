// core/section_import.cpp - a section file's bytes laid over its section.
#include "core/section_import.h"

#include <algorithm>
#include <cstring>
#include <string>

// Lays a file's bytes over a block in memory and words the result for a report. The smaller of
// file size and block length bounds both the comparison and the copy, and the counts gathered on
// the way go into SectionImport. The wording function takes that result together with the real
// file size, since the capped count cannot show that a file was too long.
std::size_t sectionBytesWanted(std::uint64_t fileSize, std::size_t blockLength)
{
    // The comparison is made in 64 bits and the cast happens only below blockLength, so a huge
    // file size is never truncated.
    return fileSize < blockLength ? static_cast<std::size_t>(fileSize) : blockLength;
}

SectionImport importSectionBytes(unsigned char *block, std::size_t blockLength, const unsigned char *data,
                                 std::size_t dataSize)
{
    SectionImport outcome{sectionBytesWanted(dataSize, blockLength), 0};
    // Most imports change few bytes or none: memcmp passes over equal
    // stretches at memory speed, and only a stretch that differs is counted
    // byte by byte.
    const std::size_t stretch = 4096;
    for (std::size_t at = 0; at < outcome.bytesUsed; at += stretch) {
        // The last stretch is shorter: 10000 bytes are compared as 4096, 4096 and 1808.
        const std::size_t length = std::min(stretch, outcome.bytesUsed - at);
        if (memcmp(block + at, data + at, length) == 0) {
            continue;
        }
        for (std::size_t i = at; i < at + length; ++i) {
            outcome.bytesChanged += block[i] != data[i] ? 1 : 0;
        }
    }
    // The copy comes after the counting, which needs the old contents. With nothing to copy,
    // memcpy is skipped, as it must not be given null pointers even for zero bytes.
    if (outcome.bytesUsed > 0) {
        memcpy(block, data, outcome.bytesUsed);
    }
    return outcome;
}

std::string sectionImportWords(std::uint64_t fileSize, std::size_t sectionSize, const SectionImport &laid)
{
    const std::string changed = std::to_string(laid.bytesChanged);
    const std::string size = std::to_string(sectionSize);
    // A short file is reported as short even when it changed nothing; "unchanged" is kept for a
    // file of exactly the section's size.
    if (fileSize < sectionSize) {
        return "short file, replaced the first " + std::to_string(laid.bytesUsed) + " of " + size + " bytes, " +
               changed + " changed";
    }
    if (fileSize > sectionSize) {
        // Cannot wrap, as fileSize is the larger here: 440 bytes for a section of 437 gives 3
        // extra bytes.
        const std::uint64_t extra = fileSize - sectionSize;
        return "too long, " + std::to_string(extra) + (extra == 1 ? " extra byte" : " extra bytes") + " ignored, " +
               changed + " of " + size + " bytes changed";
    }
    if (laid.bytesChanged == 0) {
        return "unchanged";
    }
    return "replaced, " + changed + " of " + size + " bytes changed";
}
