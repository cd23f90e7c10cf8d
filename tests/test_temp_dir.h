// test_temp_dir.h - a GoogleTest fixture giving each test its own empty
// directory, plus small file helpers shared by the common-module tests.
//
// Facts relied on: mkdtemp (POSIX) creates a fresh directory from a template
// ending in XXXXXX; TMPDIR names the place for temporary files when set.
#ifndef KADROMIX_TEST_TEMP_DIR_H
#define KADROMIX_TEST_TEMP_DIR_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp")
                            + "/kadromix-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot create " << pattern;
        dir = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }

    std::string pathTo(const char *name) const { return dir + "/" + name; }

    std::string dir;
};

// Whole contents of a file; empty when it cannot be read.
inline std::vector<unsigned char> readWholeFile(const std::string &path)
{
    std::vector<unsigned char> bytes;
    if (FILE *stream = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(stream)) != EOF)
            bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(stream);
    }
    return bytes;
}

inline bool writeWholeFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    FILE *stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr)
        return false;
    // fwrite's buffer must not be null, even for 0 bytes.
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    return std::fclose(stream) == 0 && written;
}

inline bool fileExists(const std::string &path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

#endif
