// core/section_import.h - the import rule of a section file, on buffers: a
// file shorter than its section replaces only the leading bytes it holds,
// a longer one no more than the section's length, so nothing ever spills
// into the next section.
//
// Facts relied on: the caller has already read the file's first
// sectionBytesWanted(...) bytes; where they came from (a file, a page's
// drop) is not this code's business.
#ifndef KADROMIX_CORE_SECTION_IMPORT_H
#define KADROMIX_CORE_SECTION_IMPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// How many leading bytes of a section file of `fileSize` bytes take part in
// the import into a block of `blockLength` bytes.
std::size_t sectionBytesWanted(std::uint64_t fileSize, std::size_t blockLength);

struct SectionImport {
    std::size_t bytesUsed;     // leading bytes of the block replaced
    std::size_t bytesChanged;  // of those, the ones that differ from before
};

// Copies the first min(dataSize, blockLength) bytes of `data` over the
// start of `block` and tells how many of them changed it.
SectionImport importSectionBytes(unsigned char *block, std::size_t blockLength, const unsigned char *data,
                                 std::size_t dataSize);

// What the import of a section file of `fileSize` bytes did to a section
// of `sectionSize` bytes, in the words --import and the web page report it
// with after the file's name and ": " ("replaced, 12 of 437 bytes
// changed", "short file, replaced the first ...", "too long, ...").
std::string sectionImportWords(std::uint64_t fileSize, std::size_t sectionSize, const SectionImport &laid);

#endif
