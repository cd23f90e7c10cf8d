// kadromix.cpp - the level file tool's module: the section table of a level
// image, the save/load section menu with its structure-file operations, the
// ranged value prompts and the vehicle type names.
//
// Facts relied on: the eleven sections follow each other without gaps from
// offset 0 to LEVEL_FILE_SIZE; section files are raw copies named
// "exprNN.dat" in the current folder; keys come from the platform layer as
// codes 0..255 with Esc 27, or as KEY_IGNORED / KEY_END_OF_INPUT.
#include "kadromix.h"

#include "common.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

// ---- Section table ----------------------------------------------------------

const LevelSection levelSections[LEVEL_SECTION_COUNT] = {
    {"expr01.dat", 0x0, 0x8},
    {"expr02.dat", 0x8, 0x8000},
    {"expr03.dat", 0x8008, 0x5C00},
    {"expr04.dat", 0xDC08, 0xA80},
    {"expr05.dat", 0xE688, 0x2EE0},
    {"expr06.dat", 0x11568, 0x65F4},
    {"expr07.dat", 0x17B5C, 0xC},
    {"expr08.dat", 0x17B68, 0x4000},
    {"expr09.dat", 0x1BB68, 0x1B5},
    {"expr10.dat", 0x1BD1D, 0x7E},
    {"expr11.dat", 0x1BD9B, 0x78F},
};

// ---- Structure files ----------------------------------------------------------

int saveStructureToFile(const char *defaultName, const unsigned char *block,
                        std::size_t blockLength)
{
    printf("\nEnter destination file name, ie \"%s\":", defaultName);
    FILE *file = fopen(defaultName, "wb");
    if (file == nullptr) {
        printf("\nOperation skipped - file creation error.\n");
        return 1;
    }
    const std::size_t written = fwrite(block, 1, blockLength, file);
    // A full disk or a size limit often shows only when the buffer is
    // flushed, so the close counts as part of the write.
    const bool closed = fclose(file) == 0;
    if (written != blockLength || !closed) {
        // A truncated copy would look like a complete section to the user.
        remove(defaultName);
        printf("\nOperation skipped - file write error.\n");
        return 1;
    }
    printf("\nStructure saved as \"%s\".\n", defaultName);
    return 0;
}

int loadStructureFromFile(const char *defaultName, unsigned char *block,
                          std::size_t blockLength)
{
    printf("\nEnter source file name, ie \"%s\":", defaultName);
    FILE *file = fopen(defaultName, "rb");
    if (file == nullptr) {
        printf("\nOperation skipped - file opening error.\n");
        return 1;
    }
    // Read into a scratch block first, so that a read that fails part-way
    // (or a folder opened by name) leaves the section as it was.
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[blockLength > 0 ? blockLength : 1]);
    std::size_t got = 0;
    bool failed = scratch == nullptr;
    if (!failed) {
        got = fread(scratch.get(), 1, blockLength, file);
        failed = ferror(file) != 0;
    }
    fclose(file);
    if (failed) {
        printf("\nOperation skipped - file opening error.\n");
        return 1;
    }
    // A short file replaces only the leading bytes it holds.
    if (got > 0) {
        memcpy(block, scratch.get(), got);
    }
    printf("\nStructure loaded from \"%s\".\n", defaultName);
    return 0;
}

// ---- Section menu ---------------------------------------------------------------

// The menus compare key codes as signed 8-bit characters, so codes 128 and
// above never match a digit or Esc. End of input counts as Esc, so that a
// script whose keys run out still leaves every menu.
int readMenuChoice(int firstKey, int lastKey)
{
    for (;;) {
        const int key = readKey();
        if (key == KEY_END_OF_INPUT) {
            return KEY_ESC;
        }
        if (key == KEY_IGNORED) {
            continue;
        }
        const int c = static_cast<signed char>(static_cast<unsigned char>(key));
        if (c == KEY_ESC || (c >= firstKey && c <= lastKey)) {
            return c;
        }
    }
}

int editGlobalLevelParams(unsigned char *image)
{
    for (;;) {
        printf("\n\nSyndicate level file format decoder:\n");
        printf("1 - save\n");
        printf("2 - load\n");
        printf("Esc - %s\n", "Exit");
        printf("\nSelect what to edit:");

        const int key = readMenuChoice('1', '9');
        const int digit = key == KEY_ESC ? -1 : key - '0';
        if (digit < 0) {
            printf("\n\nExiting - have a nice play!\n");
            return 0;
        }

        printf("%d\n", digit);
        if (digit == 1) {
            printf("Saving files...\n");
            for (const LevelSection &section : levelSections) {
                saveStructureToFile(section.fileName, image + section.offset, section.size);
            }
        } else if (digit == 2) {
            printf("Loading files...\n");
            for (const LevelSection &section : levelSections) {
                loadStructureFromFile(section.fileName, image + section.offset, section.size);
            }
        } else {
            printf("\nUnknown function. Select one of known functions!\n");
        }
    }
}

// ---- Value prompts ---------------------------------------------------------------
