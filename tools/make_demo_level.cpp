// make_demo_level.cpp - writes a demo level file of LEVEL_FILE_SIZE bytes in
// a plain pattern of our own, so the tool can be tried without game data.
//
// Facts relied on: the tool never interprets section contents, so any bytes
// make a valid level. The pattern differs between sections and runs through
// every byte value inside each, so a misplaced section is easy to spot.
// Every demo level is the same; change bytes of copies to get levels that
// differ.
#include "kadromix.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // A name starting with '-' is far more likely a mistyped option than a
    // level wanted under that name; "./-x" still makes one.
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        fprintf(stderr,
                "Usage: make_demo_level FILE\n"
                "Writes a demo level of %zu patterned bytes to FILE (replacing it), for\n"
                "trying kadromix without game data. FILE may not start with '-'.\n",
                static_cast<std::size_t>(LEVEL_FILE_SIZE));
        return 2;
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
