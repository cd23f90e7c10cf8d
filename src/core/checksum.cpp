// core/checksum.cpp - CRC-32 (reflected polynomial 0xEDB88320, initial and
// final value all ones): through libdeflate where the build has it (twice
// zlib's speed on the large files of a patch here, by carry-less
// multiplication), else through zlib, else by table (the web page).
#include "core/checksum.h"

#include "core/level_layout.h"

#if defined(KADROMIX_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(KADROMIX_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace {

struct CrcTable {
    std::uint32_t entry[256];
};

constexpr CrcTable makeCrcTable()
{
    CrcTable table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table.entry[n] = c;
    }
    return table;
}

constexpr CrcTable CRC_TABLE = makeCrcTable();

}  // namespace

std::uint32_t crc32UpdateByTable(std::uint32_t crc, const unsigned char *bytes, std::size_t size)
{
    std::uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = CRC_TABLE.entry[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t crc32Update(std::uint32_t crc, const unsigned char *bytes, std::size_t size)
{
#if defined(KADROMIX_HAVE_LIBDEFLATE)
    return libdeflate_crc32(crc, bytes, size);
#elif defined(KADROMIX_HAVE_ZLIB)
    // One call of zlib's crc32 takes at most a uInt of bytes.
    uLong sum = crc;
    while (size > 0) {
        const uInt piece = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        sum = ::crc32(sum, bytes, piece);
        bytes += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(sum);
#else
    return crc32UpdateByTable(crc, bytes, size);
#endif
}

void levelSectionCrcs(const unsigned char *image, std::uint32_t crcs[])
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        crcs[row] = crc32Of(image + levelSections[row].offset, levelSections[row].size);
    }
}
