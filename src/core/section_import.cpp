// core/section_import.cpp - a section file's bytes laid over its section.
#include "core/section_import.h"

#include <cstring>

std::size_t sectionBytesWanted(std::uint64_t fileSize, std::size_t blockLength)
{
    return fileSize < blockLength ? static_cast<std::size_t>(fileSize) : blockLength;
}

SectionImport importSectionBytes(unsigned char *block, std::size_t blockLength, const unsigned char *data,
                                 std::size_t dataSize)
{
    SectionImport outcome{sectionBytesWanted(dataSize, blockLength), 0};
    for (std::size_t i = 0; i < outcome.bytesUsed; ++i) {
        outcome.bytesChanged += block[i] != data[i] ? 1 : 0;
    }
    if (outcome.bytesUsed > 0) {
        memcpy(block, data, outcome.bytesUsed);
    }
    return outcome;
}
