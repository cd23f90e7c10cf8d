// test_sections.cpp - the section table and the structure-file operations
// that export and import one section.
//
// Relies on: sections are raw byte ranges, exported to and imported from
// files in the current folder. Each test works in its own temp folder and
// uses section-sized blocks whose bytes differ per position, so a shifted
// or truncated copy shows.
#include "kadromix.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

// Checks that the section table tiles the level image and that single sections survive the trip to
// and from files. The table tests walk levelSections by offset, size and name. The file tests run
// inside a temp folder, call the save and load functions with stdout captured, and compare the
// result code, the exact messages and the bytes. The last test joins both halves by sending a
// whole level through the files and back.
TEST(SectionTable, CoversTheLevelWithoutGapsOrOverlaps)
{
    std::size_t expectedOffset = 0;
    for (const LevelSection &section : levelSections) {
        EXPECT_EQ(section.offset, expectedOffset) << section.fileName;
        EXPECT_GT(section.size, 0u) << section.fileName;
        expectedOffset += section.size;
    }
    EXPECT_EQ(expectedOffset, LEVEL_FILE_SIZE);
}

TEST(SectionTable, NamesFollowTheRowNumbers)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        char expected[16];
        // Rows count from 0 but names from 1, so row 0 must be "expr01.dat".
        snprintf(expected, sizeof expected, "expr%02zu.dat", row + 1);
        EXPECT_STREQ(levelSections[row].fileName, expected);
    }
}

TEST(SectionTable, UnalignedRowsAreExact)
{
    EXPECT_EQ(levelSections[0].size, 8u);
    EXPECT_EQ(levelSections[6].size, 12u);
    EXPECT_EQ(levelSections[8].size, 437u);
    // Index 9 ends at 113949 + 126 = 114075, exactly where index 10 must begin.
    EXPECT_EQ(levelSections[9].offset, 113949u);
    EXPECT_EQ(levelSections[9].size, 126u);
    EXPECT_EQ(levelSections[10].offset, 114075u);
    EXPECT_EQ(levelSections[10].size, 1935u);
}

// GoogleTest builds a new fixture for each test, so each one starts in an empty current folder,
// and the bare file names used below resolve there.
class StructureFiles : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(StructureFiles, SaveWritesExactlyTheBlock)
{
    const std::vector<unsigned char> block = patternedBytes(437, 3);
    std::string output;
    const int result = captureStdout(&output, [&] {
        return saveStructureToFile("expr09.dat", block.data(), block.size());
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output, "\nEnter destination file name, ie \"expr09.dat\":"
                      "\nStructure saved as \"expr09.dat\".\n");
    EXPECT_EQ(readFile("expr09.dat"), block);
}

TEST_F(StructureFiles, SaveTruncatesAnExistingLongerFile)
{
    // The old file is longer than the new block, so leftover bytes past the first 12 would make
    // the final comparison fail.
    writeFile("expr07.dat", patternedBytes(5000, 9));
    const std::vector<unsigned char> block = patternedBytes(12, 1);
    EXPECT_EQ(captureStdout(nullptr, [&] { return saveStructureToFile("expr07.dat", block.data(), block.size()); }), 0);
    EXPECT_EQ(readFile("expr07.dat"), block);
}

TEST_F(StructureFiles, SaveIntoAFolderIsACreationError)
{
    // A folder already holding the name makes opening it for writing fail, even for a privileged
    // user.
    makeFolder("expr01.dat");
    const std::vector<unsigned char> block = patternedBytes(8, 1);
    std::string output;
    EXPECT_EQ(captureStdout(&output, [&] { return saveStructureToFile("expr01.dat", block.data(), block.size()); }), 1);
    EXPECT_EQ(output, "\nEnter destination file name, ie \"expr01.dat\":"
                      "\nOperation skipped - file creation error.\n");
}

// A write cut short by a file-size limit must not be reported as saved, and
// the partial file must not stay behind looking like a complete section.
TEST_F(StructureFiles, WriteStoppedByASizeLimitIsASkip)
{
    const std::vector<unsigned char> block = patternedBytes(32768, 2);
    // The limit and the ignored signal apply to a child process only, so later tests can still
    // write large files. With SIGXFSZ ignored, passing 1000 bytes makes the write fail instead of
    // killing the child. Exit code 11 is 10 plus the expected result 1; 99 means a wrong message
    // or a leftover file.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = 1000;
            limit.rlim_max = 1000;
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string output;
            const int result = captureStdout(&output, [&] {
                return saveStructureToFile("expr02.dat", block.data(), block.size());
            });
            const bool messageRight = output == "\nEnter destination file name, ie \"expr02.dat\":"
                                                "\nOperation skipped - file write error.\n";
            exit(messageRight && !fileExists("expr02.dat") ? 10 + result : 99);
        },
        ::testing::ExitedWithCode(11), "");
    EXPECT_FALSE(fileExists("expr02.dat"));
}

struct LoadCase {
    const char *name;
    long fileLength;  // -1: no file; -2: a folder of that name
    // Leading bytes of the block that the load must overwrite; it indexes the file's bytes
    // unchecked, so it may exceed neither the file length nor 126.
    std::size_t changedBytes;
    int result;
    const char *outcome;
};
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

// Adds only the parameter interface, because StructureFiles already derives from Test and
// TestWithParam would bring in a second Test base.
class StructureLoad : public StructureFiles, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(StructureLoad, ReplacesOnlyWhatTheFileHolds)
{
    const LoadCase &c = GetParam();
    const std::size_t blockLength = 126;
    const std::vector<unsigned char> original = patternedBytes(blockLength, 5);
    // Negative markers become length 0 before the cast, which would otherwise ask for a huge
    // vector. Seeds 77 and 5 give bytes that differ by 72 (mod 256) at every position, so each
    // overwritten byte shows.
    const std::vector<unsigned char> fileBytes =
        patternedBytes(c.fileLength > 0 ? static_cast<std::size_t>(c.fileLength) : 0, 77);
    if (c.fileLength >= 0) {
        writeFile("expr10.dat", fileBytes);
    } else if (c.fileLength == -2) {
        makeFolder("expr10.dat");
    }
    std::vector<unsigned char> block = original;
    std::string output;
    EXPECT_EQ(captureStdout(&output, [&] { return loadStructureFromFile("expr10.dat", block.data(), block.size()); }),
              c.result);
    EXPECT_EQ(output, std::string("\nEnter source file name, ie \"expr10.dat\":") + c.outcome);

    std::vector<unsigned char> expected = original;
    // For the 40-byte file, bytes 0 to 39 come from the file and 40 to 125 keep their original
    // values.
    for (std::size_t i = 0; i < c.changedBytes; ++i) {
        expected[i] = fileBytes[i];
    }
    EXPECT_EQ(block, expected);
}

const char *const loaded = "\nStructure loaded from \"expr10.dat\".\n";
// Also expected for a folder, which fopen on Linux can open for reading, with only the read
// failing.
const char *const notOpened = "\nOperation skipped - file opening error.\n";

const LoadCase loadCases[] = {
    {"ExactLength", 126, 126, 0, loaded},
    {"ShortFileLeadingBytesOnly", 40, 40, 0, loaded},
    {"EmptyFileChangesNothing", 0, 0, 0, loaded},
    {"LongerFileChangesExactlyTheBlock", 500, 126, 0, loaded},
    {"MissingFileIsSkipped", -1, 0, 1, notOpened},
    {"FolderIsSkippedAndKeepsTheBlock", -2, 0, 1, notOpened},
};

// CaseName turns each row's name into part of the test name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Files, StructureLoad, ::testing::ValuesIn(loadCases), CaseName());

TEST_F(StructureFiles, SaveThenLoadOfEverySectionGivesTheImageBack)
{
    const std::vector<unsigned char> level = patternedBytes(LEVEL_FILE_SIZE, 11);
    std::vector<unsigned char> image = level;
    captureStdout(nullptr, [&] {
        for (const LevelSection &section : levelSections) {
            EXPECT_EQ(saveStructureToFile(section.fileName, image.data() + section.offset, section.size), 0);
        }
        // Starts zeroed, so a section that is not loaded back leaves a mismatch with the patterned
        // level.
        std::vector<unsigned char> blank(LEVEL_FILE_SIZE, 0);
        for (const LevelSection &section : levelSections) {
            EXPECT_EQ(loadStructureFromFile(section.fileName, blank.data() + section.offset, section.size), 0);
        }
        image = blank;
        return 0;
    });
    EXPECT_EQ(image, level);
    // Joining the files in table order checks their contents independently of the loader, so
    // matching errors in save and load cannot cancel out.
    std::vector<unsigned char> joined;
    for (const LevelSection &section : levelSections) {
        const std::vector<unsigned char> part = readFile(section.fileName);
        EXPECT_EQ(part.size(), section.size) << section.fileName;
        joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, level);
}

}  // namespace
