// test_support.h - small helpers shared by the unit tests: a temp folder
// that is also the current folder for the test's duration (section files
// live in the current folder), patterned byte blocks, whole-file reads and
// writes, argv vectors, and capture of what a call prints on standard output.
#ifndef KADROMIX_TEST_SUPPORT_H
#define KADROMIX_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

// Readable names for table-driven cases: every case struct has a `name`.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &p) const
    {
        return p.param.name;
    }
};

inline int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Bytes that differ from position to position and from seed to seed, so a
// shifted, truncated or swapped copy never compares equal by accident.
inline std::vector<unsigned char> patternedBytes(std::size_t count, unsigned seed)
{
    std::vector<unsigned char> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<unsigned char>((i * 31u + seed * 97u + (i >> 8) * 7u + 1u) & 0xFFu);
    }
    return out;
}

inline bool fileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

inline std::vector<unsigned char> readFile(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    unsigned char chunk[4096];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        out.insert(out.end(), chunk, chunk + got);
    }
    fclose(file);
    return out;
}

inline void writeFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << "cannot create " << path;
    const std::size_t written = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), file);
    ASSERT_EQ(fclose(file), 0);
    ASSERT_EQ(written, bytes.size());
}

inline void makeFolder(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// An argv for a parser that wants char **: the program name, then `words`
// (which must outlive it), then the closing null.
inline std::vector<char *> argvOf(const char *program, std::vector<std::string> *words)
{
    words->insert(words->begin(), program);
    std::vector<char *> argv;
    argv.reserve(words->size() + 1);
    for (std::string &word : *words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    return argv;
}

// A fresh folder under TMPDIR that is the current folder while it lives.
class TempFolder {
public:
    TempFolder()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kadromix-test-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = pattern;
        char previous[4096];
        if (getcwd(previous, sizeof previous) != nullptr) {
            previous_ = previous;
        }
        if (chdir(path_.c_str()) != 0) {
            ADD_FAILURE() << "cannot enter " << path_;
        }
    }
    ~TempFolder()
    {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << previous_;
        }
        if (!path_.empty()) {
            chmod(path_.c_str(), 0700);
            if (nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
                ADD_FAILURE() << "cannot remove " << path_;
            }
        }
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Runs `call`, returns its result and, when `output` is given, stores what
// it printed on standard output.
template <typename Call>
int captureStdout(std::string *output, Call call)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    const int result = call();
    fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (output != nullptr) {
        *output = printed;
    }
    return result;
}

#endif
