// core/checksum.h - the CRC-32 of zip, PNG and zlib, over byte buffers: the
// checksum --list shows per section and the patch formats carry.
//
// Facts relied on: the native builds link zlib and use its crc32; the web
// build has no zlib (the toolchain's offline cache lacks it), so it uses the
// table-driven form here, which the unit tests hold equal to zlib's.
#ifndef KADROMIX_CORE_CHECKSUM_H
#define KADROMIX_CORE_CHECKSUM_H

#include <cstddef>
#include <cstdint>

// CRC-32 of `size` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char *bytes, std::size_t size);

inline std::uint32_t crc32Of(const unsigned char *bytes, std::size_t size)
{
    return crc32Update(0, bytes, size);
}

// The same sum by the table alone, whatever the build links.
std::uint32_t crc32UpdateByTable(std::uint32_t crc, const unsigned char *bytes, std::size_t size);

// The eleven sections' CRC-32s of a level image, in row order.
void levelSectionCrcs(const unsigned char *image, std::uint32_t crcs[]);

#endif
