// test_core.cpp - the level core that the command line and the web page
// share: its CRC-32 against zlib's own, the section lookups, and the map's
// pixel-to-byte lookup against the map as drawn; the import rule's count of
// changed bytes against a plain count, wherever the changes fall.
//
// Relies on: zlib is linked into the native build, so the table-driven sum
// the web build uses can be held against it on the same bytes; the map is
// drawn by drawLevelMap from an image whose every byte is told apart by its
// position (low and high byte of the offset in two images).
#include "core/checksum.h"
#include "core/level_layout.h"
#include "core/level_map.h"
#include "core/section_import.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t x = seed;
    for (unsigned char &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

std::uint32_t zlibCrc(const std::vector<unsigned char> &bytes, std::size_t from, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data() + from, static_cast<uInt>(size)));
}

// The table form (the page's) and the library form against zlib itself, on
// lengths and starts that take a library's word-at-a-time paths too.
TEST(Checksum, TableFormAndLibraryEqualZlibOnEveryLengthStartAndSplit)
{
    const std::vector<unsigned char> bytes = pattern(70000, 7);
    for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{255},
                                 std::size_t{4099}, std::size_t{65536 + 17}}) {
            EXPECT_EQ(crc32UpdateByTable(0, bytes.data() + from, size), zlibCrc(bytes, from, size))
                << size << " bytes from " << from;
            EXPECT_EQ(crc32Of(bytes.data() + from, size), zlibCrc(bytes, from, size)) << size << " bytes from " << from;
        }
    }
    // Continued in two pieces, it must come to the sum of the whole.
    const std::uint32_t first = crc32UpdateByTable(0, bytes.data(), 1000);
    EXPECT_EQ(crc32UpdateByTable(first, bytes.data() + 1000, 3099), zlibCrc(bytes, 0, 4099));
    const std::uint32_t part = crc32Update(0, bytes.data(), 333);
    EXPECT_EQ(crc32Update(part, bytes.data() + 333, 69667), zlibCrc(bytes, 0, 70000));
}

TEST(Checksum, KnownValueOfTheCheckString)
{
    const std::string check = "123456789";
    EXPECT_EQ(crc32UpdateByTable(0, reinterpret_cast<const unsigned char *>(check.data()), check.size()),
              0xCBF43926u);
}

TEST(Checksum, SectionSumsAreThoseOfTheSectionsBytes)
{
    const std::vector<unsigned char> image = pattern(LEVEL_FILE_SIZE, 11);
    std::uint32_t crcs[LEVEL_SECTION_COUNT];
    levelSectionCrcs(image.data(), crcs);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        EXPECT_EQ(crcs[row], zlibCrc(image, levelSections[row].offset, levelSections[row].size)) << "row " << row;
    }
}

TEST(SectionLookup, EveryOffsetAndNameFindsItsRow)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        EXPECT_EQ(sectionAtOffset(section.offset), row);
        EXPECT_EQ(sectionAtOffset(section.offset + section.size - 1), row);
        EXPECT_EQ(sectionNamed(section.fileName), row);
    }
    EXPECT_EQ(sectionAtOffset(LEVEL_FILE_SIZE), LEVEL_SECTION_COUNT);
    EXPECT_EQ(sectionNamed("expr12.dat"), LEVEL_SECTION_COUNT);
    EXPECT_EQ(sectionNamed("expr1.dat"), LEVEL_SECTION_COUNT);
}

class MapLookup : public ::testing::TestWithParam<std::int32_t> {};

// Three images hold the offset's low byte, its low byte shifted up by one
// (grey drops the lowest bit, so the two together keep all eight) and its
// high byte; the pixel the
// lookup names must show exactly the byte drawn there, and the bands and
// unused ends must be told as no byte at all.
TEST_P(MapLookup, NamesTheByteDrawnAtEachPixel)
{
    const std::int32_t width = GetParam();
    std::vector<unsigned char> low(LEVEL_FILE_SIZE), shifted(LEVEL_FILE_SIZE), high(LEVEL_FILE_SIZE);
    for (std::size_t i = 0; i < LEVEL_FILE_SIZE; ++i) {
        low[i] = static_cast<unsigned char>(i);
        shifted[i] = static_cast<unsigned char>(i << 1);
        high[i] = static_cast<unsigned char>(i >> 8);
    }
    const std::int32_t height = levelMapHeight(width);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned char> lowMap(pixels), shiftedMap(pixels), highMap(pixels);
    // Drawn alone, each byte is the grey byte / 2.
    drawLevelMap(low.data(), nullptr, width, lowMap.data());
    drawLevelMap(shifted.data(), nullptr, width, shiftedMap.data());
    drawLevelMap(high.data(), nullptr, width, highMap.data());
    std::size_t named = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x);
            const long long offset = levelMapOffsetAt(width, x, y);
            if (offset < 0) {
                ASSERT_TRUE(lowMap[at] == MAP_BAND || lowMap[at] == MAP_UNUSED) << x << "," << y;
                continue;
            }
            ++named;
            const std::size_t o = static_cast<std::size_t>(offset);
            ASSERT_EQ(lowMap[at], low[o] / 2) << x << "," << y;
            ASSERT_EQ(shiftedMap[at], shifted[o] / 2) << x << "," << y;
            ASSERT_EQ(highMap[at], high[o] / 2) << x << "," << y;
        }
    }
    EXPECT_EQ(named, LEVEL_FILE_SIZE);
    EXPECT_EQ(levelMapOffsetAt(width, width, 1), -1);
    EXPECT_EQ(levelMapOffsetAt(width, 0, height), -1);
}

std::string widthName(const ::testing::TestParamInfo<std::int32_t> &param)
{
    return "width" + std::to_string(param.param);
}

INSTANTIATE_TEST_SUITE_P(Widths, MapLookup, ::testing::Values(1, 7, 256, 512, 4096), widthName);

// The import rule lays a section file over a block of 10,000 bytes: the
// bytes used and the bytes changed, with changes at the ends, on both sides
// of the 4 KiB stretches the count skips through, and everywhere.
struct ImportCase {
    const char *name;
    std::size_t fileSize;
    std::vector<std::size_t> changedAt;  // offsets the file changes (all, when it holds SIZE_MAX)
};

std::vector<ImportCase> importCases()
{
    return {
        {"same bytes", 10000, {}},
        {"first and last byte", 10000, {0, 9999}},
        {"around a stretch's end", 10000, {4095, 4096, 8191, 8192}},
        {"one stretch whole", 10000, {SIZE_MAX}},
        {"short file, a change in its last byte", 4097, {4096}},
        {"long file, changes past the block ignored", 12000, {5000, 10000, 11999}},
        {"empty file", 0, {}},
    };
}

class ImportCount : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportCount, CountsEveryChangedByteAndLaysTheFileOver)
{
    const ImportCase &row = GetParam();
    const std::size_t blockLength = 10000;
    const std::vector<unsigned char> original = pattern(blockLength, 3);
    std::vector<unsigned char> file = pattern(row.fileSize, 3);
    for (std::size_t at : row.changedAt) {
        if (at == SIZE_MAX) {
            for (unsigned char &b : file) {
                b = static_cast<unsigned char>(b ^ 0x5a);
            }
        } else {
            file[at] = static_cast<unsigned char>(file[at] ^ 0xff);
        }
    }
    const std::size_t used = std::min(row.fileSize, blockLength);
    std::size_t expected = 0;
    for (std::size_t i = 0; i < used; ++i) {
        expected += original[i] != file[i] ? 1 : 0;
    }
    std::vector<unsigned char> block = original;
    const SectionImport laid = importSectionBytes(block.data(), block.size(), file.data(), file.size());
    EXPECT_EQ(laid.bytesUsed, used);
    EXPECT_EQ(laid.bytesChanged, expected);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(used), block.begin()));
    EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(used), original.end(),
                           block.begin() + static_cast<std::ptrdiff_t>(used)));
}

INSTANTIATE_TEST_SUITE_P(Files, ImportCount, ::testing::ValuesIn(importCases()),
                         [](const ::testing::TestParamInfo<ImportCase> &row) {
                             std::string name;
                             for (const char *c = row.param.name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
