// bmp_layout.h - the BMP file layout that the in-memory image (make_bmp_idx,
// which --map writes) and the stream writers (write_bmp_idx, write_bmp_24b)
// share: the header sizes, the header fields in file order, and how a
// palette entry is made from its sources.
//
// Facts relied on: a BMP is a 14-byte file header, a 40-byte info header, an
// optional 256-entry palette of blue, green, red, 0 and bottom-up rows
// padded with zeros to a multiple of 4 bytes, every multi-byte field
// little-endian.
#ifndef KADROMIX_BMP_LAYOUT_H
#define KADROMIX_BMP_LAYOUT_H

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t BMP_FILE_HEADER_BYTES = 14;
constexpr std::uint32_t BMP_INFO_HEADER_BYTES = 40;
constexpr std::uint32_t BMP_PALETTE_BYTES = 256 * 4;

// One header field: its value and its width in bytes (2 or 4; 0 ends the list).
struct BmpHeaderField {
    std::uint32_t value;
    std::uint32_t bytes;
};
constexpr std::size_t BMP_HEADER_FIELD_COUNT = 16;

// The fields of both headers in file order; the writers differ in these
// numbers only.
void bmp_header_fields(BmpHeaderField fields[BMP_HEADER_FIELD_COUNT], std::int32_t width, std::int32_t height,
                       std::uint32_t fileSize, std::uint32_t pixelOffset, std::uint32_t bitsPerPixel);

// Palette entry `entry` as the file stores it: blue, green, red, 0, each
// source value times `factor`, its low 8 bits kept.
void bmp_palette_entry(unsigned char out[4], std::int32_t entry, std::int32_t paletteOffset, const unsigned char *red,
                       const unsigned char *green, const unsigned char *blue, std::int32_t factor);

#endif
