// bmp_image.cpp - the BMP layout shared by every writer (bmp_layout.h), and
// make_bmp_idx, the 8-bit image built whole in memory for a caller that
// writes it its own way (--map: whole or not at all, or to standard output).
//
// Facts relied on: see bmp_layout.h; the size field is an unsigned 32-bit
// number, so an image whose file would pass 4 GiB cannot be stored.
#include "bmp_layout.h"
#include "common.h"

#include <cstddef>
#include <cstring>
#include <new>

void bmp_header_fields(BmpHeaderField fields[BMP_HEADER_FIELD_COUNT], std::int32_t width, std::int32_t height,
                       std::uint32_t fileSize, std::uint32_t pixelOffset, std::uint32_t bitsPerPixel)
{
    const BmpHeaderField layout[BMP_HEADER_FIELD_COUNT] = {
        // File header
        {'B' | ('M' << 8), 2},                     // 0: signature "BM"
        {fileSize, 4},                             // 2: whole file size
        {0, 4},                                    // 6: reserved
        {pixelOffset, 4},                          // 10: where the rows start
        // Info header
        {BMP_INFO_HEADER_BYTES, 4},                // 14: its own size
        {static_cast<std::uint32_t>(width), 4},    // 18
        {static_cast<std::uint32_t>(height), 4},   // 22: > 0, bottom-up
        {1, 2},                                    // 26: planes
        {bitsPerPixel, 2},                         // 28
        {0, 4},                                    // 30: no compression
        {0, 4},                                    // 34: image size, 0 is allowed uncompressed
        {0, 4},                                    // 38: horizontal resolution
        {0, 4},                                    // 42: vertical resolution
        {0, 4},                                    // 46: colours used, 0 = all 256
        {0, 4},                                    // 50: important colours, 0 = all
        {0, 0},                                    // (end)
    };
    std::memcpy(fields, layout, sizeof layout);
}

void bmp_palette_entry(unsigned char out[4], std::int32_t entry, std::int32_t paletteOffset, const unsigned char *red,
                       const unsigned char *green, const unsigned char *blue, std::int32_t factor)
{
    // Unsigned multiplication wraps instead of overflowing, and its low
    // 8 bits are those of the true product for any factor, negative too.
    const std::uint32_t multiplier = static_cast<std::uint32_t>(factor);
    const std::ptrdiff_t source = 3 * static_cast<std::ptrdiff_t>(entry) + paletteOffset;
    out[0] = static_cast<unsigned char>((static_cast<std::uint32_t>(blue[source]) * multiplier) & 0xFFu);
    out[1] = static_cast<unsigned char>((static_cast<std::uint32_t>(green[source]) * multiplier) & 0xFFu);
    out[2] = static_cast<unsigned char>((static_cast<std::uint32_t>(red[source]) * multiplier) & 0xFFu);
    out[3] = 0;
}

std::unique_ptr<unsigned char[]> make_bmp_idx(std::int32_t width, std::int32_t height,
                                              std::int32_t paletteOffset, const unsigned char *pixels,
                                              const unsigned char *red, const unsigned char *green,
                                              const unsigned char *blue, std::int32_t factor,
                                              std::size_t *size)
{
    *size = 0;
    const std::uint32_t pixelOffset =
        BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES + BMP_PALETTE_BYTES;
    if (width < 0 || height < 0) {
        return nullptr;
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width);
    const std::uint64_t padBytes = (0 - rowBytes) & 3u;
    const std::uint64_t fileSize = pixelOffset + (rowBytes + padBytes) * static_cast<std::uint64_t>(height);
    if (fileSize > UINT32_MAX || fileSize > SIZE_MAX) {
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[static_cast<std::size_t>(fileSize)]);
    if (!image) {
        return nullptr;
    }
    unsigned char *at = image.get();
    BmpHeaderField fields[BMP_HEADER_FIELD_COUNT];
    bmp_header_fields(fields, width, height, static_cast<std::uint32_t>(fileSize), pixelOffset, 8);
    for (const BmpHeaderField &field : fields) {
        if (field.bytes == 2) {
            write_short_le_buf(at, field.value);
        } else if (field.bytes == 4) {
            write_long_le_buf(at, field.value);
        }
        at += field.bytes;
    }
    for (std::int32_t entry = 0; entry < 256; ++entry) {
        bmp_palette_entry(at, entry, paletteOffset, red, green, blue, factor);
        at += 4;
    }
    // Bottom row first, as write_bmp_rows does.
    for (std::int32_t row = height - 1; row >= 0; --row) {
        if (rowBytes != 0) {
            std::memcpy(at, pixels + static_cast<std::size_t>(row) * rowBytes, static_cast<std::size_t>(rowBytes));
            at += rowBytes;
        }
        std::memset(at, 0, static_cast<std::size_t>(padBytes));
        at += padBytes;
    }
    *size = static_cast<std::size_t>(fileSize);
    return image;
}
