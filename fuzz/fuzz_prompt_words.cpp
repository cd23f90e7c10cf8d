// fuzz_prompt_words.cpp - types arbitrary input at the value prompts and
// checks every answer against the rules, stated here independently of the
// prompts' own parsers.
//
// Input layout: byte 0 picks the prompt (integer, real, 8-bit store, 16-bit
// store, the wide one of 64-bit fields), bytes 1..8 are min and max (two
// little-endian 32-bit numbers, integers or float bit patterns; for the wide
// prompt one 64-bit max, min 0), the rest is what arrives on standard
// input. The rules: the first whitespace-delimited word answers; a value is
// accepted only when it is a number that fits the type (read as strtoll /
// strtod read it, from the word's first character) and lies inside the range;
// it is never wrapped; anything else is rejected and leaves a store's bytes
// untouched.
#include "kadromix.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

char inputPath[] = "/dev/shm/kadromix-fuzz-prompt-XXXXXX";

void removeInputFile()
{
    unlink(inputPath);
}

std::uint32_t bytes32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The word the prompt should see, or false when input holds none.
bool firstWord(const std::string &text, std::string *word)
{
    std::size_t start = 0;
    while (start < text.size() && isSeparator(text[start])) {
        ++start;
    }
    if (start == text.size()) {
        return false;
    }
    std::size_t end = start;
    while (end < text.size() && !isSeparator(text[end])) {
        ++end;
    }
    *word = text.substr(start, end - start);
    return true;
}

bool expectedInteger(const std::string &word, std::int32_t *value)
{
    if (word.find('\0') != std::string::npos) {
        return expectedInteger(word.substr(0, word.find('\0')), value);
    }
    errno = 0;
    char *end = nullptr;
    const long long parsed = strtoll(word.c_str(), &end, 0);
    if (end == word.c_str() || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    *value = static_cast<std::int32_t>(parsed);
    return true;
}

// A 64-bit magnitude with its sign, as strtoull reads the digits (one sign,
// then no blank or second sign), refusing what is past 64 bits.
bool expectedWide(const std::string &word, bool *negative, unsigned long long *magnitude)
{
    const std::string text = word.substr(0, word.find('\0'));
    std::size_t at = 0;
    *negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        *negative = text[0] == '-';
        at = 1;
    }
    if (at >= text.size() || text[at] == '+' || text[at] == '-' || isSeparator(text[at])) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    *magnitude = strtoull(text.c_str() + at, &end, 0);
    return end != text.c_str() + at && errno != ERANGE;
}

bool expectedReal(const std::string &word, double *value)
{
    const std::string text = word.substr(0, word.find('\0'));
    char *end = nullptr;
    const double parsed = strtod(text.c_str(), &end);
    // Past FLT_MAX plus half a step a float can only be infinite.
    if (end == text.c_str() || !std::isfinite(parsed) || std::fabs(parsed) >= 3.4028235677973366e38) {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const int fd = mkstemp(inputPath);
    if (fd < 0) {
        abort();
    }
    close(fd);
    atexit(removeInputFile);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9) {
        return 0;
    }
    const int prompt = data[0] % 5;
    const std::uint32_t rawMin = bytes32(data + 1);
    const std::uint32_t rawMax = bytes32(data + 5);
    const std::string text(reinterpret_cast<const char *>(data + 9), size - 9);

    FILE *input = fopen(inputPath, "wb");
    if (input == nullptr || (!text.empty() && fwrite(text.data(), 1, text.size(), input) != text.size()) ||
        fclose(input) != 0 || freopen(inputPath, "rb", stdin) == nullptr) {
        abort();
    }

    std::string word;
    const bool haveWord = firstWord(text, &word);

    if (prompt == 4) {
        const std::uint64_t max = static_cast<std::uint64_t>(rawMax) << 32 | rawMin;
        WideNumber answer{false, 12345};
        const int result = getUsrWideValue(WideNumber{false, 0}, WideNumber{false, max}, &answer);
        bool negative = false;
        unsigned long long typed = 0;
        const bool number = haveWord && expectedWide(word, &negative, &typed);
        const bool accept = number && (!negative || typed == 0) && typed <= max;
        if (result != (accept ? 1 : 0)) {
            abort();
        }
        if (number && (answer.magnitude != typed || answer.negative != (negative && typed != 0))) {
            abort();  // the value reported is not the number typed
        }
        if (!number && !(answer.negative && answer.magnitude == 1)) {
            abort();  // junk is reported as the pre-set, -1
        }
        return 0;
    }

    if (prompt == 1) {
        float min;
        float max;
        memcpy(&min, &rawMin, sizeof min);
        memcpy(&max, &rawMax, sizeof max);
        float answer = 0;
        const int result = getUsrFValue(min, max, &answer);
        double typed = 0;
        const bool number = haveWord && expectedReal(word, &typed);
        const bool inRange = number && static_cast<double>(min) <= static_cast<double>(answer) &&
                             static_cast<double>(answer) <= static_cast<double>(max);
        if (result != (inRange ? 1 : 0)) {
            abort();
        }
        if (number && std::fabs(static_cast<double>(answer) - typed) > std::fabs(typed) * 1e-6 + 1e-37) {
            abort();  // the stored value is not the number typed
        }
        if (result == 1 && !std::isfinite(answer)) {
            abort();
        }
        return 0;
    }

    const auto min = static_cast<std::int32_t>(rawMin);
    const auto max = static_cast<std::int32_t>(rawMax);
    std::int32_t typed = 0;
    const bool number = haveWord && expectedInteger(word, &typed);
    const bool accept = number && min <= typed && typed <= max;

    if (prompt == 0) {
        std::int32_t answer = 0;
        const int result = getUsrUValue(min, max, &answer);
        if (result != (accept ? 1 : 0) || (number && answer != typed)) {
            abort();
        }
        if (!number && answer >= min && answer <= max && min != INT32_MIN) {
            abort();  // junk reported with a value that lies in the range
        }
        return 0;
    }

    unsigned char store[3] = {0xA5, 0x5A, 0xC3};
    const int result = prompt == 2 ? getUsr8bitUValueTo(min, max, store) : getUsr16bitUValueTo(min, max, store);
    if (result != (accept ? 1 : 0) || store[2] != 0xC3) {
        abort();
    }
    const auto bits = static_cast<std::uint32_t>(typed);
    if (prompt == 2) {
        const unsigned char expected = accept ? static_cast<unsigned char>(bits & 0xFFu) : 0xA5;
        if (store[0] != expected || store[1] != 0x5A) {
            abort();
        }
    } else {
        const unsigned char low = accept ? static_cast<unsigned char>(bits & 0xFFu) : 0xA5;
        const unsigned char high = accept ? static_cast<unsigned char>((bits >> 8) & 0xFFu) : 0x5A;
        if (store[0] != low || store[1] != high) {
            abort();
        }
    }
    return 0;
}
