// value_prompts.cpp - the ranged value prompts: a number typed as one word
// on standard input, checked against an inclusive range, reported, and
// handed back as an integer, a real, one byte or a little-endian 16-bit
// word of a buffer; their wide kin for 64-bit fields; and the word parsers
// they use.
//
// Facts relied on: words are read through the platform layer's
// readInputByte, the same stdio stream the key reader uses, so that a byte
// buffered by one is never lost to the other; numbers are read as scanf's
// "%i" and "%f" read them in the C locale, but never wrapped or infinite.
#include "kadromix.h"

#include "common.h"
#include "platform.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// The separators of scanf's "%s" in the C locale, spelled out so that where
// a word ends never depends on a locale.
static bool isWordSeparator(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using WordBuffer = std::unique_ptr<char, void (*)(void *)>;

// Takes the next word from standard input the way scanf's "%s" does. It reads
// through stdio's stdin because the key reader does too: a byte buffered by
// one is then never lost to, or read again by, the other. The separator that
// ends the word is put back, so the rest of the line is left for whatever
// reads next. The word is held whole, whatever its length. Returns null when
// input ends before a word starts, or when memory for the word runs out; the
// word is then still read to its end so that the next read starts after it.
static WordBuffer readWord()
{
    WordBuffer word(nullptr, free);
    int c = readInputByte();
    while (c != EOF && isWordSeparator(c)) {
        c = readInputByte();
    }
    if (c == EOF) {
        return word;
    }
    std::size_t length = 0;
    std::size_t capacity = 0;
    bool outOfMemory = false;
    while (c != EOF && !isWordSeparator(c)) {
        if (!outOfMemory && length + 1 >= capacity) {
            const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
            char *bigger = grown > capacity ? static_cast<char *>(realloc(word.get(), grown)) : nullptr;
            if (bigger == nullptr) {
                outOfMemory = true;
            } else {
                static_cast<void>(word.release());  // realloc already moved or freed the old block
                word.reset(bigger);
                capacity = grown;
            }
        }
        if (!outOfMemory) {
            word.get()[length++] = static_cast<char>(c);
        }
        c = readInputByte();
    }
    if (c != EOF) {
        ungetc(c, stdin);
    }
    if (outOfMemory) {
        word.reset();
        return word;
    }
    word.get()[length] = '\0';
    return word;
}

static unsigned int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned int>(c - 'A' + 10);
    }
    return 16;  // fits no base
}

// scanf's "%i" stores a number too wide for its int by wrapping it, or with
// undefined behaviour; here such a number simply does not parse, so that
// "4294967297" can never sneak into a range as 1.
int parseIntegerWord(const char *word, std::int32_t *value)
{
    const char *p = word;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    unsigned int base = 10;
    bool sawDigit = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // The longest prefix that is a number counts, so a lone "0x" (or
        // "0xg") is the 0 in front of the x, as strtol reads it.
        base = 16;
        sawDigit = true;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    std::uint64_t magnitude = 0;
    for (; digitValue(*p) < base; ++p) {
        sawDigit = true;
        // magnitude stays at most 2^31 here, so the next step fits 64 bits.
        magnitude = magnitude * base + digitValue(*p);
        if (magnitude > limit) {
            return 0;
        }
    }
    if (!sawDigit) {
        return 0;
    }
    const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude);
    *value = static_cast<std::int32_t>(signedValue);
    return 1;
}

// NaN and the infinities are refused, typed ("nan", "inf") or reached by
// overflow ("1e999"): no level field can hold them, and NaN would slip past
// any range test written the other way round. A number too small for a float
// is kept as the float strtof rounds it to (zero or a subnormal).
template <typename Real>
static int parseFiniteWord(const char *word, Real (*convert)(const char *, char **), Real *value)
{
    // A word never starts with a separator; strtof would skip one.
    if (isWordSeparator(static_cast<unsigned char>(word[0]))) {
        return 0;
    }
    char *end = nullptr;
    const Real parsed = convert(word, &end);
    if (end == word || !std::isfinite(parsed)) {
        return 0;
    }
    *value = parsed;
    return 1;
}

int parseRealWord(const char *word, float *value)
{
    return parseFiniteWord(word, strtof, value);
}

// The value reported for input that did not parse: below the range, and
// negative even when the range starts above zero. For a range starting at
// INT32_MIN nothing lies below it, so INT32_MIN itself is used; the prompt
// rejects unparsed input by its parsed flag, never by this value alone.
static std::int32_t integerPreset(std::int32_t min)
{
    const std::int64_t below = static_cast<std::int64_t>(min) - 1;
    if (below >= 0) {
        return -1;
    }
    return below < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(below);
}

int getUsrUValue(std::int32_t min, std::int32_t max, std::int32_t *answer)
{
    *answer = integerPreset(min);
    printf("Enter new value (%d..%d):", min, max);
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseIntegerWord(word.get(), answer) != 0;
    if (!parsed || *answer < min || *answer > max) {
        printf("\nValue %d out of range, ignored.\n", *answer);
        return 0;
    }
    printf("\nValue %d accepted.\n", *answer);
    return 1;
}

// Same dialogue for a real number. For a very negative min, min - 1 rounds
// back to min and the pre-set lies inside the range; the parsed flag keeps
// unparsed input out all the same.
int getUsrFValue(float min, float max, float *answer)
{
    float preset = min - 1.0f;
    if (preset > -1.0f) {
        preset = -1.0f;
    }
    *answer = preset;
    printf("Enter new value (%f..%f):", static_cast<double>(min), static_cast<double>(max));
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseRealWord(word.get(), answer) != 0;
    if (parsed && min <= *answer && *answer <= max) {
        printf("\nValue %f saved.\n", static_cast<double>(*answer));
        return 1;
    }
    printf("\nValue %f out of range, ignored.\n", static_cast<double>(*answer));
    return 0;
}

// A range may be wider than the field (0..300 for a byte); the field keeps
// the low bits of the accepted value, as the level format stores it.
int getUsr8bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest)
{
    std::int32_t value = 0;
    if (getUsrUValue(min, max, &value) == 0) {
        return 0;
    }
    dest[0] = static_cast<unsigned char>(static_cast<std::uint32_t>(value) & 0xFFu);
    return 1;
}

int getUsr16bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest)
{
    std::int32_t value = 0;
    if (getUsrUValue(min, max, &value) == 0) {
        return 0;
    }
    write_short_le_buf(dest, static_cast<std::uint32_t>(value));  // keeps the low 16 bits
    return 1;
}

// ---- Wide numbers ---------------------------------------------------------------

namespace {

// -1, 0 or 1 as a is below, equal to or above b.
int compareWide(const WideNumber &a, const WideNumber &b)
{
    const bool aNegative = a.negative && a.magnitude != 0;
    const bool bNegative = b.negative && b.magnitude != 0;
    if (aNegative != bNegative) {
        return aNegative ? -1 : 1;
    }
    const int byMagnitude = a.magnitude < b.magnitude ? -1 : a.magnitude > b.magnitude ? 1 : 0;
    return aNegative ? -byMagnitude : byMagnitude;
}

std::string wideText(const WideNumber &n)
{
    char text[32];
    snprintf(text, sizeof text, "%s%" PRIu64, n.negative && n.magnitude != 0 ? "-" : "", n.magnitude);
    return text;
}

// The smaller of min - 1 and -1, as the 32-bit prompt has it.
WideNumber widePreset(const WideNumber &min)
{
    if (!min.negative || min.magnitude == 0) {
        return WideNumber{true, 1};
    }
    return WideNumber{true, min.magnitude + 1};
}

}  // namespace

int parseWideWord(const char *word, WideNumber *value)
{
    const char *p = word;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    unsigned int base = 10;
    bool sawDigit = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        sawDigit = true;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    std::uint64_t magnitude = 0;
    for (; digitValue(*p) < base; ++p) {
        sawDigit = true;
        if (magnitude > (UINT64_MAX - digitValue(*p)) / base) {
            return 0;  // past 64 bits: no number here, never a wrapped one
        }
        magnitude = magnitude * base + digitValue(*p);
    }
    if (!sawDigit) {
        return 0;
    }
    *value = WideNumber{negative && magnitude != 0, magnitude};
    return 1;
}

int parseDoubleWord(const char *word, double *value)
{
    return parseFiniteWord(word, strtod, value);
}

int getUsrWideValue(WideNumber min, WideNumber max, WideNumber *answer)
{
    *answer = widePreset(min);
    printf("Enter new value (%s..%s):", wideText(min).c_str(), wideText(max).c_str());
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseWideWord(word.get(), answer) != 0;
    if (!parsed || compareWide(*answer, min) < 0 || compareWide(*answer, max) > 0) {
        printf("\nValue %s out of range, ignored.\n", wideText(*answer).c_str());
        return 0;
    }
    printf("\nValue %s accepted.\n", wideText(*answer).c_str());
    return 1;
}

int getUsrDValue(double min, double max, double *answer)
{
    double preset = min - 1.0;
    if (preset > -1.0) {
        preset = -1.0;
    }
    *answer = preset;
    printf("Enter new value (%f..%f):", min, max);
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseDoubleWord(word.get(), answer) != 0;
    if (parsed && min <= *answer && *answer <= max) {
        printf("\nValue %f saved.\n", *answer);
        return 1;
    }
    printf("\nValue %f out of range, ignored.\n", *answer);
    return 0;
}
