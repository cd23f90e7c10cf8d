// test_windows_files.cpp - the rewrite of the Windows platform layer on a
// real (wine's) file system: which temp files beside the level it takes
// for leftovers of killed runs. One held open the way a running copy of the
// tool holds its own must survive; a closed one must go, and a name that
// only looks like one is never touched.
//
// Facts relied on: share modes are checked between handles, so a handle
// held here stands for another process's; GetTempPathW names a writable
// folder.
#include "platform.h"
#include "rewrite.h"

#include "platform/windows_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The rewrite of a file's first bytes, keeping the rest: the steps every
// composition of rewrite.h is made of, with no backup.
RewriteResult replaceHead(const std::string &path, const FileState &state, const std::vector<unsigned char> &head)
{
    Rewrite r;
    beginRewrite(&r, path.c_str(), path.c_str(), state, false);
    static_cast<void>(holdTarget(&r) && createTemp(&r) &&
                      fillHeadAndTail(&r, head.data(), head.size(), state.size - head.size()) &&
                      giveTempAttributes(&r) && flushTemp(&r) && lockTarget(&r) && checkStillAsRead(&r) &&
                      renameIntoPlace(&r));
    return finishRewrite(&r);
}

struct LeftoverCase {
    const char *name;
    const wchar_t *tempName;  // beside the level L.DAT
    bool heldOpen;            // as a running copy holds its temp file
    bool kept;
};

class LeftoverTest : public testing::TestWithParam<LeftoverCase> {
protected:
    void SetUp() override
    {
        wchar_t base[MAX_PATH + 1];
        ASSERT_NE(GetTempPathW(MAX_PATH + 1, base), 0u);
        folder_ = std::wstring(base) + L"kadromix-leftover-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64());
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    }

    void TearDown() override
    {
        for (const std::wstring &path : created_) {
            DeleteFileW(path.c_str());
        }
        RemoveDirectoryW(folder_.c_str());
    }

    std::wstring path(const std::wstring &name)
    {
        const std::wstring full = folder_ + L"\\" + name;
        created_.push_back(full);
        return full;
    }

    static bool write(const std::wstring &file, const std::vector<unsigned char> &bytes)
    {
        const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD written = 0;
        const bool done = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                          written == bytes.size();
        CloseHandle(handle);
        return done;
    }

    static bool exists(const std::wstring &file)
    {
        return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    std::wstring folder_;
    std::vector<std::wstring> created_;
};

TEST_P(LeftoverTest, OnlyTheDeadAreRemoved)
{
    const LeftoverCase &c = GetParam();
    const std::wstring level = path(L"L.DAT");
    const std::vector<unsigned char> old(64, 0x11);
    ASSERT_TRUE(write(level, old));
    const std::wstring temp = path(c.tempName);
    ASSERT_TRUE(write(temp, std::vector<unsigned char>(16, 0x22)));
    HANDLE held = INVALID_HANDLE_VALUE;
    if (c.heldOpen) {
        held = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }

    const std::string levelPath = wideToUtf8(level);
    FileState state;
    ErrorText why;
    ASSERT_EQ(describePath(levelPath.c_str(), &state, &why), FileResult::done) << why.text;
    const std::vector<unsigned char> head(32, 0x33);
    const RewriteResult outcome = replaceHead(levelPath, state, head);
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
    }
    ASSERT_EQ(outcome.status, RewriteStatus::done) << outcome.why.text;
    EXPECT_EQ(exists(temp), c.kept);

    FileHandle file = NO_FILE;
    ASSERT_EQ(openFileForReading(levelPath.c_str(), &file, &state, &why), FileResult::done) << why.text;
    unsigned char bytes[128];
    const long long got = readFromFile(file, bytes, sizeof bytes, &why);
    closeFile(file);
    ASSERT_EQ(got, 64);
    std::vector<unsigned char> expected(old);
    std::fill(expected.begin(), expected.begin() + 32, static_cast<unsigned char>(0x33));
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 64), expected);
}

const LeftoverCase LEFTOVER_CASES[] = {
    {"own_name_of_a_killed_run", L".L.DAT.kadromix-dead01", false, false},
    {"own_name_held_by_a_running_copy", L".L.DAT.kadromix-live01", true, true},
    {"short_name_of_a_killed_run", L".kadromix-dead02", false, false},
    {"short_name_held_by_a_running_copy", L".kadromix-live02", true, true},
    // Whichever file a dead run's temp stood in for, it is removed.
    {"another_file_s_temp_of_a_killed_run", L".M.DAT.kadromix-dead03", false, false},
    {"another_file_s_temp_held_by_a_running_copy", L".expr02.dat.kadromix-live03", true, true},
    // Names that only look like a temp file are someone's files.
    {"near_miss_with_a_tilde_is_kept", L".notes.kadromix-abcde~", false, true},
    {"near_miss_with_seven_letters_is_kept", L".notes.kadromix-abcdefg", false, true},
    {"near_miss_without_the_dot_is_kept", L"notes.kadromix-abcdef", false, true},
};

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rewrite, LeftoverTest, testing::ValuesIn(LEFTOVER_CASES), caseName<LeftoverCase>);

}  // namespace
