// test_map.cpp - the --map form: the BMP it writes, decoded by stb_image,
// has the size the width asks for, a band row before each section, one
// pixel per byte whose grey follows the byte's value, a colour of its own
// for the unused end of a section's last row, and colour only where the two
// levels differ.
//
// Relies on: the map is drawn through the command entry point, as the tool
// runs it, from level files written here; stb_image (its implementation is
// compiled in test_bmp.cpp) decodes an 8-bit BMP to RGB, top row first. The
// expected layout is worked out here from the section table alone: section
// s starts after a band row, on the row following the previous section's
// last, and byte i of it is at row i / width, column i % width.
#include "cli.h"
#include "kadromix.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb &o) const { return !(*this == o); }
    bool grey() const { return r == g && g == b; }
    int sum() const { return r + g + b; }
};

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
    Rgb at(std::size_t row, std::size_t column) const
    {
        return pixels.at(row * static_cast<std::size_t>(width) + column);
    }
};

Decoded decode(const std::string &path)
{
    const Bytes file = readFile(path);
    Decoded out;
    int channels = 0;
    unsigned char *rgb = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &out.width,
                                               &out.height, &channels, 3);
    if (rgb == nullptr) {
        ADD_FAILURE() << "stb_image refuses " << path << ": " << stbi_failure_reason();
        return out;
    }
    const std::size_t count = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height);
    for (std::size_t i = 0; i < count; ++i) {
        out.pixels.push_back(Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
    }
    stbi_image_free(rgb);
    return out;
}

// Runs the tool's command line in this process; returns the exit code and
// what it printed.
int runTool(std::vector<std::string> words, std::string *printed)
{
    std::vector<char *> argv = argvOf("kadromix", &words);
    CommandLine line;
    std::string error;
    if (parseCommandLine(static_cast<int>(words.size()), argv.data(), &line, &error) != PARSE_OK) {
        ADD_FAILURE() << error;
        return -1;
    }
    return captureStdout(printed, [&] { return line.form->run(line); });
}

// Where the rows of each section start, worked out from the table: a band
// row, then as many rows as the section needs.
struct Layout {
    std::vector<std::size_t> bandRow;   // per section
    std::vector<std::size_t> firstRow;  // per section
    std::size_t height = 0;
};

Layout layoutFor(std::size_t width)
{
    Layout layout;
    std::size_t row = 0;
    for (const LevelSection &section : levelSections) {
        layout.bandRow.push_back(row++);
        layout.firstRow.push_back(row);
        row += (section.size + width - 1) / width;
    }
    layout.height = row;
    return layout;
}

// Each section runs through all 256 byte values, from another start each.
Bytes chosenLevel()
{
    Bytes image(LEVEL_FILE_SIZE);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        for (std::size_t i = 0; i < section.size; ++i) {
            image[section.offset + i] = static_cast<unsigned char>((i * 7 + row * 41) & 0xFF);
        }
    }
    return image;
}

class LevelMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = chosenLevel();
        writeFile(folder.path() + "/A.DAT", image);
    }
    // The map's pixel for byte `i` of section `row`.
    static Rgb pixelOf(const Decoded &map, const Layout &layout, std::size_t row, std::size_t i)
    {
        const std::size_t width = static_cast<std::size_t>(map.width);
        return map.at(layout.firstRow[row] + i / width, i % width);
    }
    TempFolder folder;
    Bytes image;
};

// ---- Size, band rows and the unused ends, for several widths --------------------------------

struct WidthCase {
    const char *name;
    int width;
    std::size_t height;  // worked out by hand from the section sizes
};

class MapWidth : public LevelMap, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(MapWidth, HasTheSizeBandsAndUnusedEndsTheWidthGives)
{
    const WidthCase &c = GetParam();
    const std::size_t width = static_cast<std::size_t>(c.width);
    const Layout layout = layoutFor(width);
    ASSERT_EQ(layout.height, c.height) << "the layout worked out here disagrees with the hand count";

    std::string printed;
    ASSERT_EQ(runTool({"--map", "-w", std::to_string(c.width), "-o", "m.bmp", "A.DAT"}, &printed), 0);
    EXPECT_EQ(printed, "m.bmp: " + std::to_string(c.width) + " x " + std::to_string(c.height) + " map of A.DAT\n");
    const Decoded map = decode("m.bmp");
    ASSERT_EQ(map.width, c.width);
    ASSERT_EQ(map.height, static_cast<int>(c.height));

    // The first row is a band: its colour is the band colour, which is no
    // grey and appears nowhere else.
    const Rgb band = map.at(0, 0);
    EXPECT_FALSE(band.grey());
    std::set<std::size_t> bandRows(layout.bandRow.begin(), layout.bandRow.end());
    bool unusedSeen = false;
    Rgb unused{0, 0, 0};
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        for (std::size_t column = 0; column < width; ++column) {
            ASSERT_EQ(map.at(layout.bandRow[row], column), band) << "band before section " << row + 1;
        }
        for (std::size_t i = 0; i < section.size; ++i) {
            const Rgb pixel = pixelOf(map, layout, row, i);
            ASSERT_TRUE(pixel.grey()) << "section " << row + 1 << " byte " << i;
        }
        // The rest of the section's last row: one colour of its own.
        const std::size_t rows = (section.size + width - 1) / width;
        for (std::size_t i = section.size; i < rows * width; ++i) {
            const Rgb pixel = pixelOf(map, layout, row, i);
            if (!unusedSeen) {
                unused = pixel;
                unusedSeen = true;
            }
            ASSERT_EQ(pixel, unused) << "unused end of section " << row + 1 << " at " << i;
        }
    }
    if (unusedSeen) {
        EXPECT_FALSE(unused.grey());
        EXPECT_NE(unused, band);
    }
    bool someRowNotFull = false;
    for (const LevelSection &section : levelSections) {
        someRowNotFull = someRowNotFull || section.size % width != 0;
    }
    EXPECT_EQ(unusedSeen, someRowNotFull);
}

// Heights: for each section one band row plus its size in rows, rounded up.
INSTANTIATE_TEST_SUITE_P(
    Widths, MapWidth,
    ::testing::ValuesIn(std::vector<WidthCase>{
        // 1+128+92+11+47+102+1+64+2+1+8 section rows
        {"Default256", 256, 11 + 457},
        // 8: 1+4096+2944+336+1500+3263+2+2048+55+16+242
        {"FirstSectionExactly8", 8, 11 + 14503},
        // 100: 1+328+236+27+120+261+1+164+5+2+20
        {"Odd100", 100, 11 + 1165},
        {"OneBytePerRow", 1, 11 + LEVEL_FILE_SIZE},
        {"WidestRowOfEachSectionIsOne", 65536, 11 + 11},
    }),
    CaseName());

// ---- A pixel's value follows its byte -------------------------------------------------------

TEST_F(LevelMap, GreyFollowsTheByteFromBlackToWhite)
{
    std::string printed;
    ASSERT_EQ(runTool({"--map", "-w", "64", "-o", "m.bmp", "A.DAT"}, &printed), 0);
    const Decoded map = decode("m.bmp");
    const Layout layout = layoutFor(64);
    ASSERT_EQ(map.height, static_cast<int>(layout.height));
    // One grey per byte value, the same wherever the byte stands.
    std::vector<int> greyOf(256, -1);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        for (std::size_t i = 0; i < levelSections[row].size; ++i) {
            const unsigned char byte = image[levelSections[row].offset + i];
            const Rgb pixel = pixelOf(map, layout, row, i);
            ASSERT_TRUE(pixel.grey());
            if (greyOf[byte] < 0) {
                greyOf[byte] = pixel.r;
            }
            ASSERT_EQ(pixel.r, greyOf[byte]) << "byte " << int{byte} << " drawn in two greys";
        }
    }
    std::set<int> distinct;
    for (int byte = 0; byte < 256; ++byte) {
        ASSERT_GE(greyOf[byte], 0) << "byte " << byte << " never drawn: the level was meant to hold it";
        if (byte > 0) {
            EXPECT_LE(greyOf[byte - 1], greyOf[byte]) << "darker for a higher byte at " << byte;
        }
        distinct.insert(greyOf[byte]);
    }
    EXPECT_EQ(greyOf[0], 0) << "byte 0 is black";
    EXPECT_EQ(greyOf[255], 255) << "byte 255 is white";
    EXPECT_GE(distinct.size(), 128u) << "too few greys to tell bytes apart";
}

// ---- Only the bytes that differ are coloured ------------------------------------------------

TEST_F(LevelMap, OnlyTheDifferingBytesAreColoured)
{
    Bytes other = image;
    std::vector<bool> differs(LEVEL_FILE_SIZE, false);
    for (std::size_t i = 3; i < LEVEL_FILE_SIZE; i += 97) {
        other[i] = static_cast<unsigned char>(other[i] ^ 0x80);
        differs[i] = true;
    }
    const LevelSection &whole = levelSections[6];  // 12 bytes, all changed
    for (std::size_t i = whole.offset; i < whole.offset + whole.size; ++i) {
        other[i] = static_cast<unsigned char>(~other[i]);
        differs[i] = true;
    }
    other[LEVEL_FILE_SIZE - 1] = static_cast<unsigned char>(other[LEVEL_FILE_SIZE - 1] + 1);
    differs[LEVEL_FILE_SIZE - 1] = true;
    std::size_t count = 0;
    for (const bool d : differs) {
        count += d ? 1 : 0;
    }
    writeFile(folder.path() + "/B.DAT", other);

    std::string printed;
    ASSERT_EQ(runTool({"--map", "--width=37", "A.DAT", "B.DAT"}, &printed), 0);
    EXPECT_EQ(printed, "A.map.bmp: 37 x " + std::to_string(layoutFor(37).height) + " map of A.DAT, " +
                           std::to_string(count) + " bytes differ from B.DAT\n");
    const Decoded map = decode("A.map.bmp");
    const Layout layout = layoutFor(37);
    ASSERT_EQ(map.height, static_cast<int>(layout.height));
    const Rgb band = map.at(0, 0);
    std::vector<int> colourSum(256, -1);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        for (std::size_t i = 0; i < section.size; ++i) {
            const std::size_t at = section.offset + i;
            const Rgb pixel = pixelOf(map, layout, row, i);
            ASSERT_EQ(!pixel.grey(), differs[at]) << "section " << row + 1 << " byte " << i;
            if (differs[at]) {
                ASSERT_NE(pixel, band);
                // The colour, too, follows the byte of the level drawn.
                const unsigned char byte = image[at];
                if (colourSum[byte] < 0) {
                    colourSum[byte] = pixel.sum();
                }
                ASSERT_EQ(pixel.sum(), colourSum[byte]) << "byte " << int{byte} << " in two colours";
            }
        }
    }
    int previous = -1;
    for (int byte = 0; byte < 256; ++byte) {
        if (colourSum[byte] >= 0) {
            EXPECT_LE(previous, colourSum[byte]) << "the colour ramp goes down at byte " << byte;
            previous = colourSum[byte];
        }
    }
}

// ---- The image's file is tried before anything is drawn -------------------------------------

TEST_F(LevelMap, AFolderInThePlaceOfTheImageIsReportedNotCrashedOn)
{
    makeFolder(folder.path() + "/m.bmp");
    std::string printed;
    ::testing::internal::CaptureStderr();
    const int code = runTool({"--map", "-o", "m.bmp", "A.DAT"}, &printed);
    const std::string complaint = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, EXIT_FAILED);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(complaint, "kadromix: m.bmp: cannot create: it is a folder\n");
}

}  // namespace
