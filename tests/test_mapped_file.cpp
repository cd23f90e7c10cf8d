// test_mapped_file.cpp - files mapped for reading by the platform layer: the
// bytes are the file's; a file another program shrinks while it is mapped
// reads as zeros past its new end and is no longer called intact, instead
// of ending the process; a bus error that is none of the mappings' goes to
// the action there was before, which is the caller's again once nothing is
// mapped.
//
// Facts relied on: truncate() of a mapped file takes its pages past the new
// end out of the mapping, so reading one raises SIGBUS (Linux and the BSDs
// alike); death tests run their statement in a child process.
#include "platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{3} << 20;

std::vector<unsigned char> patterned(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    }
    return bytes;
}

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.path() + "/mapped.bin";
        contents = patterned(FILE_BYTES);
        FILE *out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), out), contents.size());
        ASSERT_EQ(fclose(out), 0);
        FileState state;
        ErrorText why;
        ASSERT_EQ(openFileForReading(path.c_str(), &file, &state, &why), FileResult::done) << why.text;
    }
    void TearDown() override { closeFile(file); }

    TempFolder dir;
    std::string path;
    std::vector<unsigned char> contents;
    FileHandle file = NO_FILE;
};

void (*busHandlerNow())(int)
{
    struct sigaction now;
    sigaction(SIGBUS, nullptr, &now);
    return now.sa_handler;
}

TEST_F(MappedFileTest, HoldsTheFilesBytesAndGivesTheSignalBackWhenUnmapped)
{
    const auto before = busHandlerNow();
    MappedFile mapped;
    ErrorText why;
    ASSERT_EQ(mapFileForReading(file, FILE_BYTES, &mapped, &why), FileResult::done) << why.text;
    ASSERT_EQ(mapped.size, FILE_BYTES);
    EXPECT_EQ(std::vector<unsigned char>(mapped.bytes, mapped.bytes + mapped.size), contents);
    EXPECT_TRUE(mappedFileIntact(mapped));
    unmapFile(&mapped);
    EXPECT_EQ(mapped.bytes, nullptr);
    EXPECT_EQ(busHandlerNow(), before);
}

TEST_F(MappedFileTest, AFileShrunkUnderItsMappingReadsZerosPastItsEndAndIsNotIntact)
{
    MappedFile mapped;
    MappedFile other;
    ErrorText why;
    ASSERT_EQ(mapFileForReading(file, FILE_BYTES, &mapped, &why), FileResult::done) << why.text;
    ASSERT_EQ(mapFileForReading(file, FILE_BYTES, &other, &why), FileResult::done) << why.text;
    const std::size_t kept = FILE_BYTES / 2 + 100;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kept)), 0);
    // Read to the end, as a checksum would: no bus error ends the test.
    std::vector<unsigned char> seen(mapped.bytes, mapped.bytes + mapped.size);
    EXPECT_FALSE(mappedFileIntact(mapped));
    EXPECT_TRUE(std::equal(contents.begin(), contents.begin() + static_cast<long>(kept), seen.begin()));
    EXPECT_EQ(std::vector<unsigned char>(seen.begin() + static_cast<long>(FILE_BYTES - 4096), seen.end()),
              std::vector<unsigned char>(4096, 0));
    // The other mapping of the file has not been read past its end yet.
    EXPECT_TRUE(mappedFileIntact(other));
    EXPECT_EQ(other.bytes[FILE_BYTES - 1], 0);
    EXPECT_FALSE(mappedFileIntact(other));
    unmapFile(&mapped);
    unmapFile(&other);

    MappedFile again;
    ASSERT_EQ(mapFileForReading(file, kept, &again, &why), FileResult::done) << why.text;
    EXPECT_EQ(again.bytes[kept - 1], contents[kept - 1]);
    EXPECT_TRUE(mappedFileIntact(again));
    unmapFile(&again);
}

// What the process had for SIGBUS before anything was mapped: a handler
// that ends it with a status of its own (under AddressSanitizer, whose own
// handler would otherwise come first, as well).
constexpr int PREVIOUS_ACTION_STATUS = 42;

void previousBusAction(int)
{
    _exit(PREVIOUS_ACTION_STATUS);
}

void setPreviousBusAction()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = previousBusAction;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// A bus error the mappings did not cause, from a fault or from kill, goes
// to the action there was before, as it would with nothing mapped.
TEST_F(MappedFileTest, ABusErrorOfAnythingElseGoesToThePreviousAction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto faultElsewhere = [this]() {
        setPreviousBusAction();
        MappedFile mapped;
        ErrorText why;
        if (mapFileForReading(file, FILE_BYTES, &mapped, &why) != FileResult::done) {
            _exit(3);
        }
        const int fd = open(path.c_str(), O_RDONLY);
        void *own = mmap(nullptr, FILE_BYTES, PROT_READ, MAP_PRIVATE, fd, 0);
        if (own == MAP_FAILED || truncate(path.c_str(), 4096) != 0) {
            _exit(4);
        }
        const volatile unsigned char *past = static_cast<const unsigned char *>(own) + FILE_BYTES - 1;
        _exit(*past == 0 ? 5 : 6);
    };
    EXPECT_EXIT(faultElsewhere(), ::testing::ExitedWithCode(PREVIOUS_ACTION_STATUS), "");
    const auto sent = [this]() {
        setPreviousBusAction();
        MappedFile mapped;
        ErrorText why;
        if (mapFileForReading(file, FILE_BYTES, &mapped, &why) != FileResult::done) {
            _exit(3);
        }
        kill(getpid(), SIGBUS);
        _exit(7);
    };
    EXPECT_EXIT(sent(), ::testing::ExitedWithCode(PREVIOUS_ACTION_STATUS), "");
}

}  // namespace
