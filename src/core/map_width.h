// core/map_width.h - the map's width as a person types it: --map's -w and
// the page's "Bytes per row" take the same text the same way.
//
// Facts relied on: a width is a whole number of bytes from 1 to
// MAP_WIDTH_MAX (core/level_map.h), written in decimal digits only: no
// sign, no spaces, no exponent ("1e3"), no fraction.
#ifndef KADROMIX_CORE_MAP_WIDTH_H
#define KADROMIX_CORE_MAP_WIDTH_H

#include <cstdint>

// True with *width set when `text` is such a width; false, *width left
// alone, for anything else (an empty text, "0", "65537", "+4", "1e3").
bool parseMapWidth(const char *text, std::int32_t *width);

#endif
