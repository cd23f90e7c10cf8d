// core/map_width.cpp - the map's width read from text, digit by digit, so
// that no number past the limit is ever formed.
#include "core/map_width.h"

#include "core/level_map.h"

bool parseMapWidth(const char *text, std::int32_t *width)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::int32_t number = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        number = number * 10 + (*p - '0');
        if (number > MAP_WIDTH_MAX) {
            return false;
        }
    }
    if (number < 1) {
        return false;
    }
    *width = number;
    return true;
}
