// make_demo_level.cpp - writes a demo level file of LEVEL_FILE_SIZE bytes in
// a plain pattern of our own, so the tool can be tried without game data.
//
// Facts relied on: the tool never interprets section contents, so any bytes
// make a valid level. The pattern differs between sections and runs through
// every byte value inside each, so a misplaced section is easy to spot.
#include "kadromix.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_demo_level <output file>\n");
        return 1;
    }
    static unsigned char image[LEVEL_FILE_SIZE];
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        for (std::size_t i = 0; i < section.size; ++i) {
            image[section.offset + i] = static_cast<unsigned char>((row * 37 + i * 11 + (i >> 8)) & 0xFF);
        }
    }
    FILE *out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const bool written = fwrite(image, 1, sizeof image, out) == sizeof image;
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "make_demo_level: cannot write %s\n", argv[1]);
        remove(argv[1]);
        return 1;
    }
    return 0;
}
