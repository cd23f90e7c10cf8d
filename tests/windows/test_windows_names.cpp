// test_windows_names.cpp - names as Windows reads them, on wine's file
// system: which two names the platform takes for one entry, which written
// names it refuses as devices, and that a file another program holds for a
// moment is waited for rather than refused at once.
//
// Facts relied on: wine completes and trims names as Win32 does and folds
// case with the system's table; share modes are checked between handles,
// so a handle held here stands for another process's; GetTempPathW names a
// writable folder.
#include "platform.h"
#include "rewrite.h"

#include "platform/windows_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The rewrite of a file's first bytes, keeping the rest: the steps every
// composition of rewrite.h is made of, with no backup.
RewriteResult replaceHead(const std::string &path, const FileState &state, const std::vector<unsigned char> &head)
{
    // Rewrites only the head. The length of the tail is state.size less the size of head, so state
    // must already describe this file and head must not be longer than it. With a file of 100
    // bytes and a head of 10, 90 old bytes are kept.
    Rewrite r;
    beginRewrite(&r, path.c_str(), path.c_str(), state, false);
    // The && chain sets the order and stops at the first step that returns false, so
    // renameIntoPlace is reached only when every step before it succeeded. The combined value is
    // dropped on purpose, because the caller gets the outcome from finishRewrite.
    static_cast<void>(holdTarget(&r) && createTemp(&r) &&
                      fillHeadAndTail(&r, head.data(), head.size(), state.size - head.size()) &&
                      giveTempAttributes(&r) && flushTemp(&r) && lockTarget(&r) && checkStillAsRead(&r) &&
                      renameIntoPlace(&r));
    // Runs whether the chain reached its end or stopped early, so a failed step also comes back as
    // a RewriteResult with its status and reason.
    return finishRewrite(&r);
}

// gtest appends the returned text to the test's name, so each name in a table must be unique and
// use letters, digits and underscores only. A duplicate or a space there stops the test program
// when it registers its tests.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

std::wstring currentFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    // On success the returned length leaves out the closing null, so the string holds exactly the
    // folder's characters.
    return std::wstring(buffer, length);
}

std::string inCurrentFolder(const std::string &name)
{
    std::wstring folder = currentFolder();
    // Windows gives the current folder without a closing backslash except at the root of a drive:
    // "C:\" already has one, "C:\Work" needs one added.
    if (folder.back() != L'\\') {
        folder += L'\\';
    }
    // Only the folder is converted. The name is appended byte for byte, so it must be UTF-8
    // already.
    return wideToUtf8(folder) + name;
}

// ---- One name or two ---------------------------------------------------------------

struct PairCase {
    const char *name;
    // Both names are UTF-8, as the platform layer takes them. They are only compared, so the files
    // need not exist.
    std::string a;
    std::string b;
    bool same;
};

class SameNameTest : public testing::TestWithParam<PairCase> {};

TEST_P(SameNameTest, AsTheSystemReadsThem)
{
    const PairCase &c = GetParam();
    // Asked in both orders, since being the same name must not depend on which one comes first. A
    // comparison that trimmed or folded only one argument would fail one of the two.
    EXPECT_EQ(sameNameOnThisSystem(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(sameNameOnThisSystem(c.b, c.a), c.same) << c.b << " / " << c.a;
}

const PairCase PAIR_CASES[] = {
    {"ascii_case", "Game01", "GAME01", true},
    {"trailing_dot", "A.", "A", true},
    {"trailing_dots_and_spaces", "A. . ", "a", true},
    {"latin_beyond_ascii", "\xc3\x89", "\xc3\xa9", true},                                   // É, é
    {"cyrillic", "\xd0\xa3\xd1\x80\xd0\xbe\xd0\xb2", "\xd0\xa3\xd0\xa0\xd0\x9e\xd0\x92", true},  // Уров, УРОВ
    {"greek", "\xce\xa3", "\xcf\x83", true},                                                // Σ, σ
    {"accent_is_no_case", "\xc3\x89", "E", false},
    {"inner_dot_counts", "A.B", "AB", false},
    {"leading_space_counts", " A", "A", false},
    {"other_letters", "GAME01", "GAME02", false},
    {"long_and_short_form", "\\\\?\\C:\\Levels\\L.DAT", "c:\\levels\\l.dat", true},
    {"dot_drive_form", "\\\\.\\C:\\Levels\\L.DAT", "C:\\Levels\\L.DAT", true},
    {"literal_form_keeps_its_dot", "\\\\?\\C:\\Levels\\L.DAT.", "C:\\Levels\\L.DAT", false},
    {"short_form_drops_the_dot", "C:\\Levels\\L.DAT.", "C:\\Levels\\L.DAT", true},
    {"relative_and_full", "L.DAT", inCurrentFolder("l.dat"), true},
    {"separators", "C:/Levels//L.DAT", "C:\\Levels\\L.DAT", true},
};

INSTANTIATE_TEST_SUITE_P(Names, SameNameTest, testing::ValuesIn(PAIR_CASES), caseName<PairCase>);

// ---- Files in a folder of the test's own -----------------------------------------------

class FolderTest : public testing::Test {
protected:
    // Process id and tick count keep the folders of different runs and tests apart.
    // CreateDirectoryW fails if the folder exists, so each test starts with an empty one.
    void SetUp() override
    {
        wchar_t base[MAX_PATH + 1];
        ASSERT_NE(GetTempPathW(MAX_PATH + 1, base), 0u);
        // No separator is added after base because GetTempPathW ends its result with a backslash.
        folder_ = std::wstring(base) + L"kadromix-names-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    }

    // Lists what is really in the folder instead of keeping a list of names, so files left by the
    // code under test are found too.
    void TearDown() override
    {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((folder_ + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileW((L"\\\\?\\" + folder_ + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        // RemoveDirectoryW takes only an empty folder, so it comes after the deletions and after
        // the search handle is closed.
        RemoveDirectoryW(folder_.c_str());
    }

    // Joins without tidying the name, so trailing dots, spaces and device names reach the platform
    // layer just as the test wrote them.
    std::string path(const std::string &name) const
    {
        return wideToUtf8(folder_) + "\\" + name;
    }

    std::wstring folder_;
};

// ---- Devices as written files -------------------------------------------------------------

struct DeviceCase {
    const char *name;
    const char *file;    // in the test's folder
    const char *device;  // the device it names, or null for a file
};

class DeviceNameTest : public FolderTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceNameTest, NeverWritten)
{
    const DeviceCase &c = GetParam();
    const unsigned char bytes[] = {'B', 'M', 1, 2, 3};
    ErrorText why;
    const WriteResult written = writeWholeFile(path(c.file).c_str(), bytes, sizeof bytes, nullptr, &why);
    // A device must be refused with this exact reason, so rewording the message in the platform
    // layer means changing it here too. deviceNameOf is asked separately and must name the same
    // device.
    if (c.device != nullptr) {
        EXPECT_EQ(written, WriteResult::refused);
        EXPECT_EQ(std::string(why.text), std::string("it is the device ") + c.device);
        EXPECT_EQ(deviceNameOf(path(c.file).c_str()), c.device);
    } else {
        EXPECT_EQ(deviceNameOf(path(c.file).c_str()), "");
        EXPECT_EQ(written, WriteResult::done) << why.text;
        // Success alone would not show where the bytes went, so the path is described afterwards:
        // it must be a regular file of 5 bytes.
        FileState state;
        EXPECT_EQ(describePath(path(c.file).c_str(), &state, &why), FileResult::done) << why.text;
        EXPECT_EQ(state.kind, FILE_KIND_REGULAR);
        EXPECT_EQ(state.size, sizeof bytes);
    }
}

// Every name is tried behind the test's folder, so a path in front does not make it a file. What
// counts is the part before the first dot, without trailing spaces and in either case:
// "com1.map.bmp" gives COM1 and "CON .txt" gives CON. That part must match as a whole, which is
// why "NULL" and "my nul" are ordinary files.
const DeviceCase DEVICE_CASES[] = {
    {"nul", "NUL", "NUL"},
    {"nul_with_extension", "nul.bmp", "NUL"},
    {"aux", "AUX", "AUX"},
    {"com1", "COM1", "COM1"},
    {"com1_with_extension", "com1.map.bmp", "COM1"},
    {"con_with_space_before_extension", "CON .txt", "CON"},
    {"lpt9", "LPT9", "LPT9"},
    {"conout", "CONOUT$", "CONOUT$"},
    {"longer_name_is_a_file", "NULL.bmp", nullptr},
    {"com_without_digit_is_a_file", "COM.bmp", nullptr},
    {"device_name_inside_is_a_file", "my nul.bmp", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Write, DeviceNameTest, testing::ValuesIn(DEVICE_CASES), caseName<DeviceCase>);

// The result of the open may be anything but missing. The kind is checked whatever that result is,
// so openFileForReading has to fill it in even when it does not return done.
TEST(DeviceName, ReadsAsNoRegularFile)
{
    for (const char *name : {"NUL", "nul.dat", "COM1", "AUX.DAT"}) {
        FileHandle file = NO_FILE;
        FileState state;
        ErrorText why;
        const FileResult opened = openFileForReading(name, &file, &state, &why);
        closeFile(file);
        EXPECT_NE(opened, FileResult::missing) << name;
        EXPECT_EQ(state.kind, FILE_KIND_OTHER) << name;
    }
}

// ---- A file held by another program for a moment -------------------------------------------

struct HeldFor {
    // Owned by the thread once it is started: releaseLater closes it, and nobody else may.
    HANDLE file;
    DWORD ms;
};

// Reads its argument from the new thread, so the HeldFor must stay alive and unchanged until the
// thread has been waited for.
DWORD WINAPI releaseLater(void *context)
{
    const HeldFor *held = static_cast<const HeldFor *>(context);
    Sleep(held->ms);
    CloseHandle(held->file);
    return 0;
}

class HeldFileTest : public FolderTest {
protected:
    // ASSERT_EQ returns from this helper only. After a failure here the test is marked failed but
    // its body goes on.
    void writeLevel(const std::string &name, const std::vector<unsigned char> &bytes)
    {
        ErrorText why;
        ASSERT_EQ(writeWholeFile(path(name).c_str(), bytes.data(), bytes.size(), nullptr, &why), WriteResult::done)
            << why.text;
    }

    // Opens the file with no sharing at all, as an editor or a scanner may,
    // and closes it `ms` later from another thread.
    HANDLE holdExclusively(const std::string &name, DWORD ms)
    {
        std::wstring wide;
        EXPECT_TRUE(utf8ToWide(path(name).c_str(), &wide));
        // Share mode 0 makes other opens for reading or writing fail with a sharing violation. The
        // file is opened here and not in the thread, so the hold is already in force when this
        // method returns.
        held_.file = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        EXPECT_NE(held_.file, INVALID_HANDLE_VALUE);
        held_.ms = ms;
        // The caller must wait for the returned thread and close its handle. There is one held_
        // per test, so a second hold may start only after the first has ended.
        return CreateThread(nullptr, 0, releaseLater, &held_, 0, nullptr);
    }

    HeldFor held_{INVALID_HANDLE_VALUE, 0};
};

TEST_F(HeldFileTest, ReadingWaitsForAShortHold)
{
    writeLevel("L.DAT", std::vector<unsigned char>(100, 0x41));
    // An open that is tried only once would fail now. The test passes only if openFileForReading
    // keeps trying for longer than these 400 ms.
    const HANDLE thread = holdExclusively("L.DAT", 400);
    ASSERT_NE(thread, nullptr);
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    const FileResult opened = openFileForReading(path("L.DAT").c_str(), &file, &state, &why);
    closeFile(file);
    // Comes before the checks and before the test ends: the thread reads held_ inside this
    // fixture, and TearDown could not delete the file while it is still held.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(opened, FileResult::done) << why.text;
    EXPECT_EQ(state.size, 100u);
}

TEST_F(HeldFileTest, RewriteWaitsForAShortHoldAtItsStart)
{
    const std::vector<unsigned char> old(100, 0x41);
    writeLevel("L.DAT", old);
    FileState state;
    ErrorText why;
    // Taken before the hold begins, so the waiting falls to the rewrite and not to this call.
    ASSERT_EQ(describePath(path("L.DAT").c_str(), &state, &why), FileResult::done) << why.text;
    const HANDLE thread = holdExclusively("L.DAT", 400);
    ASSERT_NE(thread, nullptr);
    const std::vector<unsigned char> head(10, 0x42);
    const std::string level = path("L.DAT");
    const RewriteResult outcome = replaceHead(level, state, head);
    // Must stand before the ASSERT below, which would leave the test at once on failure, with the
    // thread still using held_.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_EQ(outcome.status, RewriteStatus::done) << outcome.why.text;
    FileHandle file = NO_FILE;
    ASSERT_EQ(openFileForReading(level.c_str(), &file, &state, &why), FileResult::done) << why.text;
    // Larger than the 100 bytes expected, so a file that had grown would show in the comparison.
    unsigned char bytes[200];
    const long long got = readFromFile(file, bytes, sizeof bytes, &why);
    closeFile(file);
    std::vector<unsigned char> expected(old);
    std::fill(expected.begin(), expected.begin() + 10, static_cast<unsigned char>(0x42));
    // A read that fails or gives nothing yields an empty vector, which differs from the 10 bytes
    // 0x42 and 90 bytes 0x41 expected. A negative count is never used as a range.
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + (got > 0 ? got : 0)), expected);
}

TEST_F(HeldFileTest, ALevelGivenWithATrailingDotIsTheLevel)
{
    writeLevel("L.DAT", std::vector<unsigned char>(100, 0x41));
    FileState plain;
    FileState dotted;
    ErrorText why;
    ASSERT_EQ(describePath(path("L.DAT").c_str(), &plain, &why), FileResult::done) << why.text;
    // Windows drops the trailing space and dot and ignores case, so "l.dat. " leads to the entry
    // written as "L.DAT".
    ASSERT_EQ(describePath(path("l.dat. ").c_str(), &dotted, &why), FileResult::done) << why.text;
    EXPECT_TRUE(sameFile(plain, dotted));
    // Kept literally, the dotted name is another (here: no) file.
    EXPECT_EQ(describePath(("\\\\?\\" + path("L.DAT.")).c_str(), &dotted, &why), FileResult::missing);
}

}  // namespace
