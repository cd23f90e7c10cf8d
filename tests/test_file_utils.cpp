// test_file_utils.cpp - file sizes, the file-name part of a path, and single
// bits of a byte or of a big-endian 32-bit number.
//
// Facts relied on: file sizes above INT32_MAX come back as -1, never
// truncated; truncate() makes sparse files, so a 2 GiB file costs no disk;
// a pipe cannot seek; '/' separates path parts and '\' does so only in
// paths without any '/'.
#include "common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// ---- file_length and file_length_opened -----------------------------------

// Each test works in a fresh folder of its own.
class FileFolderTest : public ::testing::Test {
protected:
    std::string pathTo(const char *name) const { return folder.path() + "/" + name; }
    TempFolder folder;
};

struct SizeCase {
    const char *name;
    std::int64_t size;      // made as a sparse file
    std::int32_t expected;  // what both size functions must report
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

const SizeCase sizeCases[] = {
    {"Empty", 0, 0},
    {"FiveBytes", 5, 5},
    {"LargestThatFits", 2147483647, 2147483647},
    {"TwoGiB", 2147483648, -1},
    // Cut to 32 bits this would look like a plausible 5-byte file.
    {"FourGiBPlusFive", 4294967301, -1},
};

class FileSize : public FileFolderTest, public ::testing::WithParamInterface<SizeCase> {
protected:
    std::string makeFile()
    {
        std::string path = pathTo("sized.bin");
        writeFile(path, {});
        if (truncate(path.c_str(), GetParam().size) != 0)
            ADD_FAILURE() << "cannot make a file of " << GetParam().size << " bytes";
        return path;
    }
};

TEST_P(FileSize, ByName)
{
    EXPECT_EQ(file_length(makeFile().c_str()), GetParam().expected);
}

TEST_P(FileSize, OfOpenStreamKeepsItsPosition)
{
    const std::string path = makeFile();
    FILE *stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    // Somewhere other than the start or the end, where a forgetful
    // implementation would leave it.
    const long position = GetParam().size > 3 ? 3 : 0;
    ASSERT_EQ(std::fseek(stream, position, SEEK_SET), 0);

    EXPECT_EQ(file_length_opened(stream), GetParam().expected);
    EXPECT_EQ(std::ftell(stream), position);
    std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSize, ::testing::ValuesIn(sizeCases), CaseName());

class FileSizeEdges : public FileFolderTest {};

TEST_F(FileSizeEdges, MissingFileOrNoNameIsMinusOne)
{
    EXPECT_EQ(file_length(pathTo("absent.bin").c_str()), -1);
    EXPECT_EQ(file_length(nullptr), -1);
}

TEST_F(FileSizeEdges, NoStreamIsMinusOne)
{
    EXPECT_EQ(file_length_opened(nullptr), -1);
}

TEST_F(FileSizeEdges, StreamThatCannotSeekIsMinusOne)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "abc", 3), 3);
    FILE *reading = fdopen(ends[0], "rb");
    ASSERT_NE(reading, nullptr);

    EXPECT_EQ(file_length_opened(reading), -1);
    // The failed measurement must not have eaten any input.
    EXPECT_EQ(std::fgetc(reading), 'a');
    std::fclose(reading);
    close(ends[1]);
}

TEST_F(FileSizeEdges, StreamCountsWritesStillInItsBuffer)
{
    FILE *stream = std::fopen(pathTo("pending.bin").c_str(), "w+b");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, stream), 10u);

    EXPECT_EQ(file_length_opened(stream), 10);
    EXPECT_EQ(std::ftell(stream), 10L);
    std::fclose(stream);
}

// ---- filename_from_path -------------------------------------------------------

struct PathCase {
    const char *name;
    const char *path;
    std::size_t nameStart;  // offset of the expected result within path
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

const PathCase pathCases[] = {
    {"ForwardSlashes", "dir/sub/name.ext", 8},
    {"Backslashes", "dir\\sub\\name.ext", 8},
    {"BackslashAfterSlashIsPartOfName", "a/b\\c", 2},
    {"SlashAfterBackslashWins", "a\\b/c", 4},
    {"PlainName", "name.ext", 0},
    {"TrailingSlash", "dir/sub/", 8},
    {"TrailingBackslash", "dir\\", 4},
    {"RootFile", "/name", 1},
    {"Empty", "", 0},
};

class FileNameFromPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(FileNameFromPath, PointsIntoThePath)
{
    const PathCase &c = GetParam();
    // Comparing pointers, not text: the result must be part of the caller's
    // string (same pointer for a plain name), not a copy.
    EXPECT_EQ(filename_from_path(c.path), c.path + c.nameStart) << "result: "
                                                                 << filename_from_path(c.path);
}

INSTANTIATE_TEST_SUITE_P(Paths, FileNameFromPath, ::testing::ValuesIn(pathCases),
                         CaseName());

TEST(FileNameFromPathEdges, NullPathGivesNull)
{
    EXPECT_EQ(filename_from_path(static_cast<const char *>(nullptr)), nullptr);
    EXPECT_EQ(filename_from_path(static_cast<char *>(nullptr)), nullptr);
}

TEST(FileNameFromPathEdges, WritableArrayGivesWritableName)
{
    char path[] = "dir/old.ext";
    char *name = filename_from_path(path);
    ASSERT_EQ(name, path + 4);
    name[0] = 'n';
    EXPECT_STREQ(path, "dir/nld.ext");
}

// ---- nth_bit and nth_bit_fourbytes ----------------------------------------------

struct BitCase {
    const char *name;
    unsigned char bytes[4];  // nth_bit uses bytes[0] only
    int bitIndex;
    int expected;
};
void PrintTo(const BitCase &c, std::ostream *os) { *os << c.name; }

const BitCase byteBitCases[] = {
    {"LowBitSet", {0x01}, 0, 1},
    {"HighBitClearWhenLowSet", {0x01}, 7, 0},
    {"HighBitSet", {0x80}, 7, 1},
    {"LowBitClearWhenHighSet", {0x80}, 0, 0},
    {"MiddleBitSet", {0x10}, 4, 1},
    {"NeighbourOfMiddleBit", {0x10}, 3, 0},
    {"BelowRangeIsZero", {0xFF}, -1, 0},
    {"AboveRangeIsZero", {0xFF}, 8, 0},
};

class NthBit : public ::testing::TestWithParam<BitCase> {};

TEST_P(NthBit, OfByte)
{
    EXPECT_EQ(nth_bit(GetParam().bytes[0], GetParam().bitIndex), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bits, NthBit, ::testing::ValuesIn(byteBitCases), CaseName());

const BitCase fourByteBitCases[] = {
    {"Bit0IsLowBitOfLastByte", {0x80, 0x00, 0x00, 0x01}, 0, 1},
    {"Bit31IsHighBitOfFirstByte", {0x80, 0x00, 0x00, 0x01}, 31, 1},
    {"Bit7IsClear", {0x80, 0x00, 0x00, 0x01}, 7, 0},
    {"Bit24IsClear", {0x80, 0x00, 0x00, 0x01}, 24, 0},
    {"Bit14FromThirdByte", {0x00, 0x02, 0x40, 0x00}, 14, 1},
    {"Bit17FromSecondByte", {0x00, 0x02, 0x40, 0x00}, 17, 1},
    {"Bit9IsClear", {0x00, 0x02, 0x40, 0x00}, 9, 0},
    {"Bit22IsClear", {0x00, 0x02, 0x40, 0x00}, 22, 0},
    {"BelowRangeIsZero", {0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},
    {"AboveRangeIsZero", {0xFF, 0xFF, 0xFF, 0xFF}, 32, 0},
};

class NthBitFourBytes : public ::testing::TestWithParam<BitCase> {};

TEST_P(NthBitFourBytes, OfBigEndianNumber)
{
    EXPECT_EQ(nth_bit_fourbytes(GetParam().bytes, GetParam().bitIndex), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bits, NthBitFourBytes, ::testing::ValuesIn(fourByteBitCases),
                         CaseName());
