// core/level_layout.cpp - the section table of a level image.
//
// Facts relied on: the rows are in file order and cover the image exactly,
// which the unit tests check against LEVEL_FILE_SIZE.
#include "core/level_layout.h"

#include <cstring>
#include <string>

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

std::size_t sectionAtOffset(std::size_t offset)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (offset < levelSections[row].offset + levelSections[row].size) {
            return row;
        }
    }
    return LEVEL_SECTION_COUNT;
}

std::size_t sectionNamed(const char *fileName)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (strcmp(fileName, levelSections[row].fileName) == 0) {
            return row;
        }
    }
    return LEVEL_SECTION_COUNT;
}

std::string levelTooShortWords(std::uint64_t size)
{
    return "too short - " + std::to_string(size) + " bytes, expected " + std::to_string(LEVEL_FILE_SIZE);
}
