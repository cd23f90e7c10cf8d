// core/level_map.h - a level drawn as a picture: one palette index per
// byte, rows of `width` bytes, each section starting on a new row after a
// one-row band, so that a section's layout and its changes can be seen at a
// glance. --map writes it as an 8-bit BMP; the web page draws the same
// indices and palette on a canvas.
//
// Facts relied on: the section table covers the image (core/level_layout.h).
#ifndef KADROMIX_CORE_LEVEL_MAP_H
#define KADROMIX_CORE_LEVEL_MAP_H

#include <cstdint>

constexpr std::int32_t MAP_WIDTH_DEFAULT = 256;
constexpr std::int32_t MAP_WIDTH_MAX = 65536;

constexpr unsigned char MAP_GREY_FIRST = 0;    // a byte b equal in both: index b / 2
constexpr unsigned char MAP_GREY_LAST = 127;
constexpr unsigned char MAP_DIFFER_FIRST = 128;  // a byte b that differs: 128 + b * 126 / 256
constexpr unsigned char MAP_DIFFER_LAST = 253;
constexpr unsigned char MAP_BAND = 254;
constexpr unsigned char MAP_UNUSED = 255;  // past a section's end on its last row

// Rows of a map `width` bytes wide (1..MAP_WIDTH_MAX).
std::int32_t levelMapHeight(std::int32_t width);

// Fills `pixels` (width * levelMapHeight(width) bytes, top row first) from
// the level image; with `other`, the bytes that differ from it are drawn in
// the colour ramp.
void drawLevelMap(const unsigned char *image, const unsigned char *other, std::int32_t width,
                  unsigned char *pixels);

// The 256 colours of the map as red, green, blue triples.
void makeLevelMapPalette(unsigned char rgb[768]);

// The byte of the level drawn at pixel (x, y) of a map `width` wide, or -1
// where the pixel is a band or past a section's end.
long long levelMapOffsetAt(std::int32_t width, std::int32_t x, std::int32_t y);

#endif
