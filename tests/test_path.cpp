// test_path.cpp - the path module under both systems' rules: the root, the
// last name, the folder and the stem of one table of POSIX and Windows
// paths (drive letters, UNC shares, the \\?\ literal form, trailing
// separators, dots), and joining a name to a folder.
//
// Relies on: the rules are a parameter, so both systems' tables run on
// either build; nothing touches a disk.
#include "core/path.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr PathStyle POSIX = PathStyle::Posix;
constexpr PathStyle WINDOWS = PathStyle::Windows;

struct SplitCase {
    const char *name;
    PathStyle style;
    std::string path;
    std::size_t root;    // pathRootLength
    std::string file;    // fileNameOf
    std::string folder;  // folderOf
    std::string stem;    // pathStem
    std::string patch;   // withExtension(path, ".bps")
};

class PathSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PathSplit, GivesRootNameFolderAndStem)
{
    const SplitCase &c = GetParam();
    EXPECT_EQ(pathRootLength(c.path, c.style), c.root);
    EXPECT_EQ(fileNameOf(c.path, c.style), c.file);
    EXPECT_EQ(fileNameStart(c.path, c.style) + c.file.size(), c.path.size());
    EXPECT_EQ(folderOf(c.path, c.style), c.folder);
    EXPECT_EQ(pathStem(c.path, c.style), c.stem);
    EXPECT_EQ(withExtension(c.path, ".bps", c.style), c.patch);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathSplit,
    ::testing::ValuesIn(std::vector<SplitCase>{
        // POSIX: '/' alone separates, a run of it at the start is the root.
        {"PosixBareName", POSIX, "GAME01.DAT", 0, "GAME01.DAT", ".", "GAME01", "GAME01.bps"},
        {"PosixNested", POSIX, "a/b/GAME01.DAT", 0, "GAME01.DAT", "a/b", "GAME01", "a/b/GAME01.bps"},
        {"PosixDotFolder", POSIX, "./GAME01.DAT", 0, "GAME01.DAT", ".", "GAME01", "./GAME01.bps"},
        {"PosixInRoot", POSIX, "/GAME01.DAT", 1, "GAME01.DAT", "/", "GAME01", "/GAME01.bps"},
        {"PosixDoubleSlashRoot", POSIX, "//x", 2, "x", "//", "x", "//x.bps"},
        {"PosixRootAlone", POSIX, "/", 1, "", "/", "", "/.bps"},
        {"PosixTrailingSeparator", POSIX, "a/", 0, "", "a", "", "a/.bps"},
        {"PosixSeparatorRun", POSIX, "a//b.DAT", 0, "b.DAT", "a", "b", "a//b.bps"},
        {"PosixBackslashIsAName", POSIX, "a\\b.DAT", 0, "a\\b.DAT", ".", "a\\b", "a\\b.bps"},
        {"PosixColonIsAName", POSIX, "C:x", 0, "C:x", ".", "C:x", "C:x.bps"},
        {"PosixLeadingDot", POSIX, "lv/.hidden", 0, ".hidden", "lv", ".hidden", "lv/.hidden.bps"},
        {"PosixLastExtensionOnly", POSIX, "lv/LEVEL.ONE.DAT", 0, "LEVEL.ONE.DAT", "lv", "LEVEL.ONE",
         "lv/LEVEL.ONE.bps"},
        {"PosixDotsInFolderOnly", POSIX, "mods.d/NOEXT", 0, "NOEXT", "mods.d", "NOEXT", "mods.d/NOEXT.bps"},
        {"PosixDotDot", POSIX, "..", 0, "..", ".", ".", "..bps"},
        // Windows: '\' and '/', drives, UNC shares, the literal form.
        {"WindowsNested", WINDOWS, "C:\\dir\\GAME01.DAT", 3, "GAME01.DAT", "C:\\dir", "GAME01",
         "C:\\dir\\GAME01.bps"},
        {"WindowsDriveRoot", WINDOWS, "C:\\GAME01.DAT", 3, "GAME01.DAT", "C:\\", "GAME01", "C:\\GAME01.bps"},
        {"WindowsDriveRelative", WINDOWS, "C:GAME01.DAT", 2, "GAME01.DAT", "C:", "GAME01", "C:GAME01.bps"},
        {"WindowsLowerDrive", WINDOWS, "d:/x/GAME01.DAT", 3, "GAME01.DAT", "d:/x", "GAME01", "d:/x/GAME01.bps"},
        {"WindowsCurrentDriveRoot", WINDOWS, "\\GAME01.DAT", 1, "GAME01.DAT", "\\", "GAME01", "\\GAME01.bps"},
        {"WindowsMixedSeparators", WINDOWS, "dir/sub\\GAME01.DAT", 0, "GAME01.DAT", "dir/sub", "GAME01",
         "dir/sub\\GAME01.bps"},
        {"WindowsTrailingSeparator", WINDOWS, "dir\\", 0, "", "dir", "", "dir\\.bps"},
        {"WindowsUncShare", WINDOWS, "\\\\server\\share\\GAME01.DAT", 15, "GAME01.DAT", "\\\\server\\share\\",
         "GAME01", "\\\\server\\share\\GAME01.bps"},
        {"WindowsUncShareForwardSlashes", WINDOWS, "//server/share/a/GAME01.DAT", 15, "GAME01.DAT",
         "//server/share/a", "GAME01", "//server/share/a/GAME01.bps"},
        {"WindowsUncShareAlone", WINDOWS, "\\\\server\\share", 14, "", "\\\\server\\share", "",
         "\\\\server\\share.bps"},
        {"WindowsLiteralDrive", WINDOWS, "\\\\?\\C:\\dir\\GAME01.DAT", 7, "GAME01.DAT", "\\\\?\\C:\\dir", "GAME01",
         "\\\\?\\C:\\dir\\GAME01.bps"},
        {"WindowsLiteralDriveRoot", WINDOWS, "\\\\?\\C:\\GAME01.DAT", 7, "GAME01.DAT", "\\\\?\\C:\\", "GAME01",
         "\\\\?\\C:\\GAME01.bps"},
        // After \\?\ the system takes '/' as part of a name.
        {"WindowsLiteralSlashIsAName", WINDOWS, "\\\\?\\C:\\dir\\a/b.DAT", 7, "a/b.DAT", "\\\\?\\C:\\dir", "a/b",
         "\\\\?\\C:\\dir\\a/b.bps"},
        {"WindowsLiteralUnc", WINDOWS, "\\\\?\\UNC\\server\\share\\x.DAT", 21, "x.DAT",
         "\\\\?\\UNC\\server\\share\\", "x", "\\\\?\\UNC\\server\\share\\x.bps"},
        {"WindowsLiteralVolume", WINDOWS, "\\\\?\\Volume{1}\\x.DAT", 14, "x.DAT", "\\\\?\\Volume{1}\\", "x",
         "\\\\?\\Volume{1}\\x.bps"},
        {"WindowsDevice", WINDOWS, "\\\\.\\COM1", 8, "", "\\\\.\\COM1", "", "\\\\.\\COM1.bps"},
        {"WindowsDigitIsNoDrive", WINDOWS, "1:x.DAT", 0, "1:x.DAT", ".", "1:x", "1:x.bps"},
        // A colon past the drive (an NTFS stream) is part of the name.
        {"WindowsStreamName", WINDOWS, "dir\\a.b:c", 0, "a.b:c", "dir", "a", "dir\\a.bps"},
        {"WindowsTrailingDot", WINDOWS, "dir\\GAME01.", 0, "GAME01.", "dir", "GAME01", "dir\\GAME01.bps"},
    }),
    CaseName());

struct JoinCase {
    const char *name;
    PathStyle style;
    std::string folder;
    std::string file;
    std::string joined;
};

class PathJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PathJoin, PutsOneSeparatorBetween)
{
    const JoinCase &c = GetParam();
    EXPECT_EQ(joinPath(c.folder, c.file, c.style), c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathJoin,
    ::testing::ValuesIn(std::vector<JoinCase>{
        {"PosixCurrentFolder", POSIX, "", "expr01.dat", "expr01.dat"},
        {"PosixFolder", POSIX, "out", "expr01.dat", "out/expr01.dat"},
        {"PosixFolderWithSeparator", POSIX, "out/", "expr01.dat", "out/expr01.dat"},
        {"PosixRoot", POSIX, "/", "expr01.dat", "/expr01.dat"},
        {"PosixBackslashIsNoSeparator", POSIX, "out\\", "x", "out\\/x"},
        {"PosixColonIsNoDrive", POSIX, "C:", "x", "C:/x"},
        {"WindowsFolder", WINDOWS, "out", "expr01.dat", "out\\expr01.dat"},
        {"WindowsForwardSlash", WINDOWS, "out/", "expr01.dat", "out/expr01.dat"},
        {"WindowsBackslash", WINDOWS, "out\\", "expr01.dat", "out\\expr01.dat"},
        // "C:" is drive C's current folder, "C:\" its root: both kept so.
        {"WindowsDriveAlone", WINDOWS, "C:", "x", "C:x"},
        {"WindowsDriveRoot", WINDOWS, "C:\\", "x", "C:\\x"},
        {"WindowsLiteralDrive", WINDOWS, "\\\\?\\C:", "x", "\\\\?\\C:\\x"},
        {"WindowsLiteralSlashIsNoSeparator", WINDOWS, "\\\\?\\C:\\a/", "x", "\\\\?\\C:\\a/\\x"},
        {"WindowsUncShare", WINDOWS, "\\\\server\\share", "x", "\\\\server\\share\\x"},
    }),
    CaseName());

TEST(PathStem, OfABareName)
{
    // The page's names have no folder; its stem is the command line's.
    EXPECT_EQ(fileStem("GAME01.DAT"), "GAME01");
    EXPECT_EQ(fileStem(".hidden"), ".hidden");
    EXPECT_EQ(fileStem("NOEXT"), "NOEXT");
    EXPECT_EQ(fileStem("a.b.c"), "a.b");
    EXPECT_EQ(fileStem(""), "");
}

}  // namespace
