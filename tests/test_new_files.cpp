// test_new_files.cpp - a whole file written where there was none: with no
// name until it is complete where the system can, never named over what
// is there; and a write told the name is new that finds it taken after
// all, which must end as the checked write ends (the level refused, a link
// written through, a file replaced, a folder refused).
//
// Facts relied on: Linux makes files without a name (O_TMPFILE) on the
// file systems temp folders live on (tmpfs, ext4, XFS, Btrfs); elsewhere
// createUnnamedBeside declines and the tests that need it are skipped.
#include "platform.h"
#include "rewrite.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string BYTES = "the new file's bytes";

std::string contentsOf(const std::string &path)
{
    const std::vector<unsigned char> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void put(const std::string &path, const std::string &text)
{
    writeFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// Every entry of `folder` but . and .., sorted.
std::string entriesOf(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return "(no folder)";
    }
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &name : names) {
        all += name + " ";
    }
    return all;
}

const unsigned char *bytesOf(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

class UnnamedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileHandle probe = NO_FILE;
        if (!createUnnamedBeside((dir.path() + "/probe").c_str(), &probe)) {
            GTEST_SKIP() << "this system makes no file without a name here (" << strerror(errno) << ")";
        }
        closeFile(probe);
    }

    TempFolder dir;
};

TEST_F(UnnamedFileTest, IsSeenOnlyOnceNamedWholeWithTheModeOfANewFile)
{
    const mode_t previous = umask(027);
    const std::string path = dir.path() + "/new.dat";
    FileHandle file = NO_FILE;
    ErrorText why;
    const bool made = createUnnamedBeside(path.c_str(), &file);
    umask(previous);
    ASSERT_TRUE(made);
    ASSERT_TRUE(writeToFile(file, bytesOf(BYTES), BYTES.size(), &why)) << why.text;
    EXPECT_EQ(entriesOf(dir.path()), "");
    ASSERT_TRUE(closeKeepingHold(&file, &why)) << why.text;
    ASSERT_TRUE(linkUnnamed(file, path.c_str()));
    closeFile(file);
    EXPECT_EQ(entriesOf(dir.path()), "new.dat ");
    EXPECT_EQ(contentsOf(path), BYTES);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
}

TEST_F(UnnamedFileTest, ClosedUnnamedLeavesNothing)
{
    FileHandle file = NO_FILE;
    ErrorText why;
    ASSERT_TRUE(createUnnamedBeside((dir.path() + "/gone.dat").c_str(), &file));
    ASSERT_TRUE(writeToFile(file, bytesOf(BYTES), BYTES.size(), &why)) << why.text;
    closeFile(file);
    EXPECT_EQ(entriesOf(dir.path()), "");
}

// What is at the name before the file is named, and what must still be
// there after.
struct TakenName {
    const char *name;
    std::function<void(const std::string &path)> make;
    std::function<void(const std::string &path)> expectKept;
};

const TakenName takenNames[] = {
    {"File", [](const std::string &path) { put(path, "someone's file"); },
     [](const std::string &path) { EXPECT_EQ(contentsOf(path), "someone's file"); }},
    {"LinkToNothing", [](const std::string &path) { ASSERT_EQ(symlink("nowhere.dat", path.c_str()), 0); },
     [](const std::string &path) {
         char target[64] = {};
         EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
         EXPECT_STREQ(target, "nowhere.dat");
     }},
    {"Folder", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
     [](const std::string &path) { EXPECT_EQ(entriesOf(path), ""); }},
};

void PrintTo(const TakenName &taken, std::ostream *out)
{
    *out << taken.name;
}

class UnnamedFileOverTakenName : public UnnamedFileTest, public ::testing::WithParamInterface<TakenName> {};

TEST_P(UnnamedFileOverTakenName, IsNotNamedAndTakesNothing)
{
    const std::string path = dir.path() + "/taken";
    GetParam().make(path);
    const std::string before = entriesOf(dir.path());
    FileHandle file = NO_FILE;
    ErrorText why;
    ASSERT_TRUE(createUnnamedBeside(path.c_str(), &file));
    ASSERT_TRUE(writeToFile(file, bytesOf(BYTES), BYTES.size(), &why)) << why.text;
    EXPECT_FALSE(linkUnnamed(file, path.c_str()));
    closeFile(file);
    EXPECT_EQ(entriesOf(dir.path()), before);
    GetParam().expectKept(path);
}

INSTANTIATE_TEST_SUITE_P(Names, UnnamedFileOverTakenName, ::testing::ValuesIn(takenNames), CaseName());

// A write told its file is new, when the name has been taken since:
// each outcome must be the one the checked write gives.
struct TakenSince {
    const char *name;
    std::function<void(const std::string &folder)> make;
    WriteResult result;
    const char *why;                 // start of the reason, when refused
    const char *writtenAt;           // where the bytes go, when written
    const char *entriesAfter;        // the folder's entries afterwards
};

const TakenSince takenSince[] = {
    {"Nothing", [](const std::string &) {}, WriteResult::done, "", "expr02.dat", "expr02.dat level.dat "},
    {"AnEditedFile", [](const std::string &f) { put(f + "/expr02.dat", "an edit"); }, WriteResult::done, "",
     "expr02.dat", "expr02.dat level.dat "},
    {"TheLevelByAHardLink",
     [](const std::string &f) { ASSERT_EQ(link((f + "/level.dat").c_str(), (f + "/expr02.dat").c_str()), 0); },
     WriteResult::refused, "it is the level file itself", nullptr, "expr02.dat level.dat "},
    {"ALinkToNothing",
     [](const std::string &f) { ASSERT_EQ(symlink("elsewhere.dat", (f + "/expr02.dat").c_str()), 0); },
     WriteResult::done, "", "elsewhere.dat", "elsewhere.dat expr02.dat level.dat "},
    {"AFolder", [](const std::string &f) { ASSERT_EQ(mkdir((f + "/expr02.dat").c_str(), 0755), 0); },
     WriteResult::refused, "it is a folder", nullptr, "expr02.dat level.dat "},
};

void PrintTo(const TakenSince &taken, std::ostream *out)
{
    *out << taken.name;
}

class NewFileWrite : public ::testing::TestWithParam<TakenSince> {};

TEST_P(NewFileWrite, EndsAsTheCheckedWriteEnds)
{
    for (const WriteExpect expect : {WriteExpect::any, WriteExpect::newFile}) {
        SCOPED_TRACE(expect == WriteExpect::any ? "any" : "newFile");
        TempFolder dir;
        const std::string level = dir.path() + "/level.dat";
        put(level, "the level");
        FileState levelState;
        ErrorText why;
        ASSERT_EQ(describePath(level.c_str(), &levelState, &why), FileResult::done);
        GetParam().make(dir.path());
        const std::string path = dir.path() + "/expr02.dat";
        const WriteResult result = writeWholeFile(path.c_str(), bytesOf(BYTES), BYTES.size(), &levelState, &why,
                                                  expect);
        EXPECT_EQ(result, GetParam().result) << why.text;
        EXPECT_EQ(std::string(why.text).rfind(GetParam().why, 0), 0u) << why.text;
        if (GetParam().writtenAt != nullptr) {
            EXPECT_EQ(contentsOf(dir.path() + "/" + GetParam().writtenAt), BYTES);
        }
        EXPECT_EQ(contentsOf(level), "the level");
        EXPECT_EQ(entriesOf(dir.path()), GetParam().entriesAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NewFileWrite, ::testing::ValuesIn(takenSince), CaseName());

}  // namespace
