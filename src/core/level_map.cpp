// core/level_map.cpp - the map's rows and palette.
#include "core/level_map.h"

#include "core/level_layout.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <numeric>

namespace {

// Draws a level image as palette indices, gives that picture's height and colours, and turns a
// pixel back into a byte offset. Height, drawing and lookup each walk levelSections in table order
// and spend one band row plus the section's rounded-up rows, so the three must change together. A
// caller sizes the pixel buffer from levelMapHeight and passes drawLevelMap the same width, which
// must be at least 1 because it is a divisor.
std::size_t rowsFor(std::size_t bytes, std::size_t width)
{
    return (bytes + width - 1) / width;
}

unsigned char greyIndex(unsigned char byte)
{
    // Halving fits 256 byte values into 128 greys, so 0x10 and 0x11 look the same and 255 lands on
    // 127.
    return static_cast<unsigned char>(MAP_GREY_FIRST + byte / 2);
}

unsigned char differIndex(unsigned char byte)
{
    const unsigned steps = MAP_DIFFER_LAST - MAP_DIFFER_FIRST + 1;
    // With 126 steps, byte 255 gives 255 * 126 / 256 = 125, so index 253, one short of MAP_BAND.
    return static_cast<unsigned char>(MAP_DIFFER_FIRST + byte * steps / 256);
}

}  // namespace

std::int32_t levelMapHeight(std::int32_t width)
{
    const std::size_t columns = static_cast<std::size_t>(width);
    // Each section: its band, then its rows.
    const std::size_t rows = std::accumulate(
        std::begin(levelSections), std::end(levelSections), std::size_t{0},
        [columns](std::size_t sum, const LevelSection &section) { return sum + 1 + rowsFor(section.size, columns); });
    return static_cast<std::int32_t>(rows);
}

void drawLevelMap(const unsigned char *image, const unsigned char *other, std::int32_t width,
                  unsigned char *pixels)
{
    const std::size_t columns = static_cast<std::size_t>(width);
    unsigned char *row = pixels;
    for (const LevelSection &section : levelSections) {
        memset(row, MAP_BAND, columns);
        row += columns;
        const unsigned char *bytes = image + section.offset;
        for (std::size_t i = 0; i < section.size; ++i) {
            const bool differs = other != nullptr && other[section.offset + i] != bytes[i];
            row[i] = differs ? differIndex(bytes[i]) : greyIndex(bytes[i]);
        }
        const std::size_t area = rowsFor(section.size, columns) * columns;
        // Pads the last row: 8 bytes at width 256 leave 248 unused pixels, an exact fit leaves
        // none.
        memset(row + section.size, MAP_UNUSED, area - section.size);
        row += area;
    }
}

void makeLevelMapPalette(unsigned char rgb[768])
{
    const auto colour = [rgb](std::size_t index) { return rgb + 3 * index; };
    const unsigned greys = MAP_GREY_LAST - MAP_GREY_FIRST;
    for (unsigned i = 0; i <= greys; ++i) {
        // Adding half the divisor rounds to the nearest value: i = 64 gives 16383 / 127 = 129, and
        // the ends stay 0 and 255.
        const unsigned char value = static_cast<unsigned char>((i * 255 + greys / 2) / greys);
        unsigned char *entry = colour(MAP_GREY_FIRST + i);
        entry[0] = value;
        entry[1] = value;
        entry[2] = value;
    }
    // Red for the lowest differing byte to yellow for the highest: never a
    // grey, and still telling high values from low ones.
    const unsigned steps = MAP_DIFFER_LAST - MAP_DIFFER_FIRST;
    for (unsigned i = 0; i <= steps; ++i) {
        unsigned char *entry = colour(MAP_DIFFER_FIRST + i);
        entry[0] = 255;
        entry[1] = static_cast<unsigned char>(i * 230 / steps);
        entry[2] = 0;
    }
    unsigned char *band = colour(MAP_BAND);
    band[0] = 0;
    band[1] = 128;
    band[2] = 255;
    unsigned char *unused = colour(MAP_UNUSED);
    unused[0] = 0;
    unused[1] = 0;
    unused[2] = 96;
}

long long levelMapOffsetAt(std::int32_t width, std::int32_t x, std::int32_t y)
{
    if (width < 1 || x < 0 || x >= width || y < 0) {
        return -1;
    }
    const std::size_t columns = static_cast<std::size_t>(width);
    std::size_t row = static_cast<std::size_t>(y);
    for (const LevelSection &section : levelSections) {
        if (row == 0) {
            return -1;  // the band above the section
        }
        --row;
        const std::size_t rows = rowsFor(section.size, columns);
        if (row < rows) {
            // At width 256, pixel (5, 3) lies below two bands and one data row, in the first row
            // of section 2: 5 plus the section's offset 8 gives 13.
            const std::size_t i = row * columns + static_cast<std::size_t>(x);
            return i < section.size ? static_cast<long long>(section.offset + i) : -1;
        }
        row -= rows;
    }
    return -1;
}
