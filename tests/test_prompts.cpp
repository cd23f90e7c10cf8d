// The ranged value prompts, driven in-process: standard input is pointed at
// a file holding what the user types, standard output is captured, and what
// the prompt left unread is collected afterwards through stdio, the way the
// next prompt or key read would see it.
#include "kadromix.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <ostream>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Holds what one converse call observed. Both strings stay empty if the input file could not be
// set up, and in that case a test failure has already been recorded.
struct Dialogue {
    std::string printed;  // everything the prompt wrote to standard output
    std::string unread;   // the input still there after the prompt returned
};

// Runs `talk` with standard input reading `input`, then puts standard input
// back on the descriptor it had, with stdio's buffer and pushback dropped.
template <typename Talk>
Dialogue converse(const std::string &input, Talk talk)
{
    // The order here is fixed: write the input file, save the real descriptor, reopen stdin on the
    // file, run the talk under output capture, drain what is left, then restore. Draining after
    // the capture has ended still sees the same stdio stream the prompts used. The three early
    // returns come before the talk runs, so a caller's variables then keep their starting values.
    Dialogue dialogue;
    std::string pattern = testing::TempDir() + "kadromix_input_XXXXXX";
    // mkstemp overwrites the six X characters in place and needs a terminated, writable buffer, so
    // the pattern is copied into a vector and a null byte is appended. From here on path.data() is
    // the real file name.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        ADD_FAILURE() << "cannot create the input file " << pattern;
        return dialogue;
    }
    // A short write counts as failure, because a prompt fed half its input would fail for a
    // misleading reason. Empty input is valid: writing 0 bytes returns 0, which equals the size,
    // and the prompt then meets end of input at once.
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    if (!written) {
        unlink(path.data());
        ADD_FAILURE() << "cannot write the input file " << path.data();
        return dialogue;
    }

    // freopen closes the descriptor behind stdin, so a duplicate must be taken first. If standard
    // input was already closed, dup returns -1, and the checks on savedStdin skip the restore.
    const int savedStdin = dup(fileno(stdin));
    if (freopen(path.data(), "r", stdin) == nullptr) {
        if (savedStdin >= 0) {
            // After a failed freopen the stream is closed and fileno(stdin) can't be relied on, so
            // the descriptor is put back by its fixed number. The success path below can ask the
            // stream instead.
            dup2(savedStdin, STDIN_FILENO);
            close(savedStdin);
        }
        unlink(path.data());
        ADD_FAILURE() << "cannot redirect standard input";
        return dialogue;
    }
    // The lambda's own return value is a constant 0. Whatever the prompt returned leaves through
    // variables that the caller's talk captured by reference.
    captureStdout(&dialogue.printed, [&] {
        talk();
        return 0;
    });
    // Reading through getc rather than read() matters: it also returns characters that stdio has
    // buffered or that were pushed back, which the raw descriptor would no longer show. The int
    // type keeps a 0xFF byte distinct from EOF.
    for (int c = getc(stdin); c != EOF; c = getc(stdin)) {
        dialogue.unread.push_back(static_cast<char>(c));
    }

    // Seeking while stdin is still the file throws away whatever stdio holds
    // of it, so nothing of this input reaches the next reader.
    fseek(stdin, 0, SEEK_SET);
    // dup2 closes the input file and puts the saved descriptor in its place in one step, so the
    // stream keeps its descriptor number. The duplicate is closed afterwards, since otherwise each
    // call would leak one descriptor over a run of many cases.
    if (savedStdin >= 0) {
        dup2(savedStdin, fileno(stdin));
        close(savedStdin);
    }
    // The end-of-file and error flags belong to the FILE object, not to the descriptor, so
    // swapping descriptors does not reset them.
    clearerr(stdin);
    unlink(path.data());
    return dialogue;
}

const std::string kFullRange = "(-2147483648..2147483647):";

// ---- Integer prompt ----------------------------------------------------------

struct IntegerCase {
    // Initialisers below fill these fields by position. A result of 1 means accepted and 0
    // refused, but answer is expected in both cases: typing 11 for the range 1..10 gives result 0
    // and still stores 11.
    const char *name;
    std::int32_t min;
    std::int32_t max;
    std::string input;
    std::string printed;
    int result;
    std::int32_t answer;
    std::string unread;
};

// Cases show by name in listings and failure messages, not as raw bytes.
void PrintTo(const IntegerCase &c, std::ostream *os) { *os << c.name; }

// The refused words pin the pre-set value. In the junk cases it is -1 when min is zero or above
// (min 10 gives -1) and min - 1 when min is negative (min -5 gives -6). At INT_MIN there is
// nothing lower, so it stays INT_MIN.
std::vector<IntegerCase> integerCases()
{
    const std::string byteRange = "Enter new value (0..255):";
    // Fits the refused cases whose range is 0..255, where the pre-set is -1. A case with another
    // min has to spell out its own text, as the range -1..255 does with its pre-set of -2.
    const std::string rejectedPreset = byteRange + "\nValue -1 out of range, ignored.\n";
    const std::string full = "Enter new value " + kFullRange;
    // Here the pre-set INT_MIN lies inside the full range, so a plain range test would accept it.
    // The refusal has to come from the word not being a number. The IntMin case stores the same
    // value but expects result 1 and "accepted".
    const std::string rejectedAtIntMin = full + "\nValue -2147483648 out of range, ignored.\n";
    // The prompt takes a whole blank-delimited word even when just its start is a number: "08" is
    // octal 0 followed by an 8 that is no octal digit, yet the 8 is not left over. The blank or
    // newline that ends the word stays unread, hence "\n" in the last column of most rows.
    return {
        // Number forms, as "%i" reads them.
        {"Decimal", 0, 255, "200\n", byteRange + "\nValue 200 accepted.\n", 1, 200, "\n"},
        {"PlusSign", 0, 255, "+7\n", byteRange + "\nValue 7 accepted.\n", 1, 7, "\n"},
        {"Negative", -10, 10, "-5\n", "Enter new value (-10..10):\nValue -5 accepted.\n", 1, -5, "\n"},
        {"Hexadecimal", 0, 255, "0x1F\n", byteRange + "\nValue 31 accepted.\n", 1, 31, "\n"},
        {"HexadecimalUpperPrefix", 0, 255, "0X1f\n", byteRange + "\nValue 31 accepted.\n", 1, 31, "\n"},
        {"NegativeHexadecimal", -20, 0, "-0x10\n", "Enter new value (-20..0):\nValue -16 accepted.\n", 1, -16, "\n"},
        {"Octal", 0, 255, "017\n", byteRange + "\nValue 15 accepted.\n", 1, 15, "\n"},
        {"OctalStopsAtEight", 0, 255, "08\n", byteRange + "\nValue 0 accepted.\n", 1, 0, "\n"},
        {"LoneHexPrefixIsZero", 0, 255, "0x\n", byteRange + "\nValue 0 accepted.\n", 1, 0, "\n"},
        {"HexPrefixThenJunkIsZero", 0, 255, "0xg\n", byteRange + "\nValue 0 accepted.\n", 1, 0, "\n"},
        {"TrailingJunkIsPartOfTheWord", 0, 255, "12abc\n", byteRange + "\nValue 12 accepted.\n", 1, 12, "\n"},
        // Words that are no number keep the pre-set value and are refused.
        {"Junk", 0, 255, "abc\n", rejectedPreset, 0, -1, "\n"},
        {"SignAlone", 0, 255, "-\n", rejectedPreset, 0, -1, "\n"},
        {"JunkWithMinAboveZero", 10, 20, "abc\n", "Enter new value (10..20):\nValue -1 out of range, ignored.\n", 0, -1, "\n"},
        {"JunkWithMinOne", 1, 10, "abc\n", "Enter new value (1..10):\nValue -1 out of range, ignored.\n", 0, -1, "\n"},
        {"JunkWithMinBelowZero", -5, 5, "abc\n", "Enter new value (-5..5):\nValue -6 out of range, ignored.\n", 0, -6, "\n"},
        {"JunkWithMinAtIntMin", INT_MIN, 0, "abc\n", "Enter new value (-2147483648..0):\nValue -2147483648 out of range, ignored.\n", 0, INT_MIN, "\n"},
        // Range edges.
        {"AtMin", 1, 10, "1\n", "Enter new value (1..10):\nValue 1 accepted.\n", 1, 1, "\n"},
        {"AtMax", 1, 10, "10\n", "Enter new value (1..10):\nValue 10 accepted.\n", 1, 10, "\n"},
        {"BelowMin", 1, 10, "0\n", "Enter new value (1..10):\nValue 0 out of range, ignored.\n", 0, 0, "\n"},
        {"AboveMax", 1, 10, "11\n", "Enter new value (1..10):\nValue 11 out of range, ignored.\n", 0, 11, "\n"},
        {"IntMin", INT_MIN, INT_MAX, "-2147483648\n", full + "\nValue -2147483648 accepted.\n", 1, INT_MIN, "\n"},
        {"IntMax", INT_MIN, INT_MAX, "2147483647\n", full + "\nValue 2147483647 accepted.\n", 1, INT_MAX, "\n"},
        {"IntMinHexadecimal", INT_MIN, INT_MAX, "-0x80000000\n", full + "\nValue -2147483648 accepted.\n", 1, INT_MIN, "\n"},
        {"IntMaxHexadecimal", INT_MIN, INT_MAX, "0x7FFFFFFF\n", full + "\nValue 2147483647 accepted.\n", 1, INT_MAX, "\n"},
        // Too wide for 32 bits: refused, never wrapped (4294967297 would wrap
        // to 1, 0xFFFFFFFF to -1, both inside their ranges).
        {"TooWideWouldWrapIntoRange", 0, 255, "4294967297\n", rejectedPreset, 0, -1, "\n"},
        {"TooWideHexadecimal", 0, 255, "0x100000001\n", rejectedPreset, 0, -1, "\n"},
        {"AllOnesHexadecimal", -1, 255, "0xFFFFFFFF\n", "Enter new value (-1..255):\nValue -2 out of range, ignored.\n", 0, -2, "\n"},
        {"OneAboveIntMax", INT_MIN, INT_MAX, "2147483648\n", rejectedAtIntMin, 0, INT_MIN, "\n"},
        {"OneBelowIntMin", INT_MIN, INT_MAX, "-2147483649\n", rejectedAtIntMin, 0, INT_MIN, "\n"},
        {"FarBelowIntMin", INT_MIN, INT_MAX, "-9999999999\n", rejectedAtIntMin, 0, INT_MIN, "\n"},
        {"BeyondSixtyFourBits", 0, 255, "99999999999999999999999\n", rejectedPreset, 0, -1, "\n"},
        // Where the word comes from and what it leaves.
        {"BlanksAndLinesBeforeWord", 0, 255, " \t\r\n\v\f 42 next\n", byteRange + "\nValue 42 accepted.\n", 1, 42, " next\n"},
        {"FirstOfSeveralWords", 0, 255, "5 6 7\n", byteRange + "\nValue 5 accepted.\n", 1, 5, " 6 7\n"},
        {"WordEndsInput", 0, 255, "9", byteRange + "\nValue 9 accepted.\n", 1, 9, ""},
        {"EndOfInput", 0, 255, "", rejectedPreset, 0, -1, ""},
        {"OnlyBlanksThenEnd", 0, 255, "  \n\n", rejectedPreset, 0, -1, ""},
        // A word that fills the first buffer (64 bytes) leaves no room for
        // its terminator unless the buffer grows first: a terminator one
        // byte past the end is seen only by AddressSanitizer, so this case
        // must stay in the sanitize preset's run (it runs every test).
        {"SixtyFourCharacterWord", 0, 255, std::string(63, '0') + "7\n", byteRange + "\nValue 7 accepted.\n", 1, 7, "\n"},
        // 100,000-character words are held whole.
        {"LongOctalWord", 0, 255, std::string(99999, '0') + "7\n", byteRange + "\nValue 7 accepted.\n", 1, 7, "\n"},
        {"LongDigitWord", 0, 255, std::string(100000, '9') + "\n", rejectedPreset, 0, -1, "\n"},
        {"LongJunkWord", 0, 255, std::string(100000, 'x') + " 1\n", rejectedPreset, 0, -1, " 1\n"},
        {"LongWordWithTrailingJunk", 0, 255, "12" + std::string(99998, 'x') + "\n", byteRange + "\nValue 12 accepted.\n", 1, 12, "\n"},
    };
}

// The fixture is empty because converse does the set-up. gtest joins a test body to its case table
// through the fixture class, so each prompt needs a class of its own, even where two prompts share
// a case type.
class IntegerPrompt : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerPrompt, PrintsResultAndStores)
{
    const IntegerCase &c = GetParam();
    std::int32_t answer = 12345;  // not any case's result, so a missing store shows
    // Neither 0 nor 1, so the check on the result also fails when converse gave up before calling
    // the prompt.
    int result = -1;
    const Dialogue dialogue = converse(c.input, [&] { result = getUsrUValue(c.min, c.max, &answer); });
    EXPECT_EQ(dialogue.printed, c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(dialogue.unread, c.unread);
}

INSTANTIATE_TEST_SUITE_P(Words, IntegerPrompt, testing::ValuesIn(integerCases()),
                         CaseName());

// ---- Byte and 16-bit field prompts -------------------------------------------

constexpr unsigned char kUntouched = 0xA5;

// Shared by the 8-bit and 16-bit prompts. Expected bytes are listed one by one instead of as a
// number, which fixes the byte order whatever the host's own order is. A refused case expects
// kUntouched in both bytes.
struct FieldCase {
    const char *name;
    std::int32_t min;
    std::int32_t max;
    const char *input;
    int result;
    unsigned char low;   // dest[0] afterwards
    unsigned char high;  // dest[1] afterwards (the 8-bit prompt must leave it)
};

// gtest finds PrintTo by argument-dependent lookup, so each overload has to stay in the same
// namespace as its case type. Moved elsewhere, it would be ignored without an error.
void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

class BytePrompt : public testing::TestWithParam<FieldCase> {};

TEST_P(BytePrompt, StoresLowEightBitsOnlyWhenAccepted)
{
    const FieldCase &c = GetParam();
    // The second byte is a guard: a store wider than 8 bits would overwrite it. Unlike the integer
    // prompt, which stores the refused number, this one must leave the destination as it was.
    unsigned char dest[2] = {kUntouched, kUntouched};
    int result = -1;
    // The returned dialogue is dropped on purpose of scope: this test looks at the result and the
    // stored bytes, not at the printed text or the unread input.
    converse(c.input, [&] { result = getUsr8bitUValueTo(c.min, c.max, dest); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dest[0], c.low);
    EXPECT_EQ(dest[1], c.high);
}

// The range is checked on the full number and the value is cut afterwards. With max 300, the word
// 300 (0x12C) is accepted and its low byte 0x2C, which is 44, is stored. With max 255, the word
// 256 is refused instead of being cut to 0.
INSTANTIATE_TEST_SUITE_P(
    Words, BytePrompt,
    testing::ValuesIn(std::vector<FieldCase>{
        {"InRange", 0, 255, "200\n", 1, 200, kUntouched},
        {"WiderRangeKeepsLowBits", 0, 300, "300\n", 1, 44, kUntouched},
        {"NegativeAsTwosComplement", -128, 127, "-1\n", 1, 0xFF, kUntouched},
        {"OutOfRangeKeepsByte", 0, 255, "256\n", 0, kUntouched, kUntouched},
        {"JunkKeepsByte", 0, 255, "abc\n", 0, kUntouched, kUntouched},
        // 2^32 + 44 would wrap to 44.
        {"TooWideKeepsByte", 0, 255, "4294967340\n", 0, kUntouched, kUntouched},
        {"EndOfInputKeepsByte", 0, 255, "", 0, kUntouched, kUntouched},
    }),
    CaseName());

class ShortPrompt : public testing::TestWithParam<FieldCase> {};

TEST_P(ShortPrompt, StoresLeastSignificantByteFirstOnlyWhenAccepted)
{
    const FieldCase &c = GetParam();
    // Two bytes for the field and one guard byte behind it, so a 32-bit store would show in
    // dest[2].
    unsigned char dest[3] = {kUntouched, kUntouched, kUntouched};
    int result = -1;
    converse(c.input, [&] { result = getUsr16bitUValueTo(c.min, c.max, dest); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dest[0], c.low);
    EXPECT_EQ(dest[1], c.high);
    EXPECT_EQ(dest[2], kUntouched);
}

// For 70000, which is 0x11170, the low 16 bits are 0x1170, stored as 0x70 then 0x11. For -2 they
// are 0xFFFE, stored as 0xFE then 0xFF. The word 65536 is refused by its range and not stored as
// two zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Words, ShortPrompt,
    testing::ValuesIn(std::vector<FieldCase>{
        {"LittleEndian", 0, 0xFFFF, "0x1234\n", 1, 0x34, 0x12},
        {"Max", 0, 0xFFFF, "65535\n", 1, 0xFF, 0xFF},
        {"WiderRangeKeepsLowBits", 0, 70000, "70000\n", 1, 0x70, 0x11},
        {"NegativeAsTwosComplement", -10, 10, "-2\n", 1, 0xFE, 0xFF},
        {"OutOfRangeKeepsBytes", 0, 0xFFFF, "65536\n", 0, kUntouched, kUntouched},
        // 0x100001234 would wrap to 0x1234.
        {"TooWideKeepsBytes", 0, 0xFFFF, "0x100001234\n", 0, kUntouched, kUntouched},
        {"JunkKeepsBytes", 0, 0xFFFF, "abc\n", 0, kUntouched, kUntouched},
    }),
    CaseName());

// ---- Real prompt ---------------------------------------------------------------

struct RealCase {
    // As with the integer cases, answer is expected after a refusal too: 2 typed for the range
    // 0..1 gives result 0 and stores 2.0. The prompt reports success with "saved" where the
    // integer prompt says "accepted".
    const char *name;
    float min;
    float max;
    std::string input;
    std::string printed;
    int result;
    float answer;
    std::string unread;
};

void PrintTo(const RealCase &c, std::ostream *os) { *os << c.name; }

std::vector<RealCase> realCases()
{
    const std::string unit = "Enter new value (0.000000..1.000000):";
    const std::string rejectedPreset = unit + "\nValue -1.000000 out of range, ignored.\n";
    // Subtracting 1 from negative infinity gives negative infinity again, so the pre-set equals
    // min and passes any range comparison. These cases pass just when the refusal depends on the
    // parse having failed.
    const std::string infinite = "Enter new value (-inf..inf):\nValue -inf out of range, ignored.\n";
    // Overflow and underflow are treated differently. 3.5e38 is above the largest float, about
    // 3.4028e38, and is refused like junk, while 1e-50 is below the smallest float and is accepted
    // as 0. In "3e" the exponent has no digits, so the number is 3 and the "e" is trailing junk.
    // "0x1p-1" is 1 times 2 to the power -1, or 0.5.
    return {
        {"Half", 0.0f, 1.0f, "0.5\n", unit + "\nValue 0.500000 saved.\n", 1, 0.5f, "\n"},
        {"AboveMax", 0.0f, 1.0f, "2\n", unit + "\nValue 2.000000 out of range, ignored.\n", 0, 2.0f, "\n"},
        {"BelowMin", 0.0f, 1.0f, "-0.5\n", unit + "\nValue -0.500000 out of range, ignored.\n", 0, -0.5f, "\n"},
        {"AtMin", 0.0f, 1.0f, "0\n", unit + "\nValue 0.000000 saved.\n", 1, 0.0f, "\n"},
        {"AtMax", 0.0f, 1.0f, "1\n", unit + "\nValue 1.000000 saved.\n", 1, 1.0f, "\n"},
        {"Negative", -1.0f, 1.0f, "-0.25\n", "Enter new value (-1.000000..1.000000):\nValue -0.250000 saved.\n", 1, -0.25f, "\n"},
        {"Exponent", 0.0f, 1.0f, "1e-1\n", unit + "\nValue 0.100000 saved.\n", 1, 0.1f, "\n"},
        {"NoLeadingDigit", 0.0f, 1.0f, ".5\n", unit + "\nValue 0.500000 saved.\n", 1, 0.5f, "\n"},
        {"Hexadecimal", 0.0f, 1.0f, "0x1p-1\n", unit + "\nValue 0.500000 saved.\n", 1, 0.5f, "\n"},
        {"TrailingJunkIsPartOfTheWord", 0.0f, 1.0f, "0.25abc\n", unit + "\nValue 0.250000 saved.\n", 1, 0.25f, "\n"},
        {"DanglingExponent", 0.0f, 10.0f, "3e\n", "Enter new value (0.000000..10.000000):\nValue 3.000000 saved.\n", 1, 3.0f, "\n"},
        {"UnderflowIsZero", 0.0f, 1.0f, "1e-50\n", unit + "\nValue 0.000000 saved.\n", 1, 0.0f, "\n"},
        // No number: the pre-set value is reported and kept.
        {"Junk", 0.0f, 1.0f, "abc\n", rejectedPreset, 0, -1.0f, "\n"},
        {"JunkWithMinAboveZero", 5.0f, 10.0f, "abc\n", "Enter new value (5.000000..10.000000):\nValue -1.000000 out of range, ignored.\n", 0, -1.0f, "\n"},
        {"JunkWithMinBetweenZeroAndOne", 0.5f, 1.0f, "abc\n", "Enter new value (0.500000..1.000000):\nValue -1.000000 out of range, ignored.\n", 0, -1.0f, "\n"},
        {"JunkWithMinBelowZero", -5.0f, 5.0f, "abc\n", "Enter new value (-5.000000..5.000000):\nValue -6.000000 out of range, ignored.\n", 0, -6.0f, "\n"},
        // min - 1 rounds back to min here, so the pre-set lies in the range.
        {"JunkWithVeryNegativeMin", -1e30f, 0.0f, "abc\n",
         "Enter new value (-1000000015047466219876688855040.000000..0.000000):"
         "\nValue -1000000015047466219876688855040.000000 out of range, ignored.\n",
         0, -1e30f, "\n"},
        {"EndOfInput", 0.0f, 1.0f, "", rejectedPreset, 0, -1.0f, ""},
        // Not finite, typed or by overflow: treated like junk.
        {"NotANumber", 0.0f, 1.0f, "nan\n", rejectedPreset, 0, -1.0f, "\n"},
        {"NotANumberWithPayload", 0.0f, 1.0f, "NaN(12)\n", rejectedPreset, 0, -1.0f, "\n"},
        {"Infinity", 0.0f, 1.0f, "inf\n", rejectedPreset, 0, -1.0f, "\n"},
        {"InfinitySpelledOut", 0.0f, 1.0f, "infinity\n", rejectedPreset, 0, -1.0f, "\n"},
        {"NegativeInfinity", 0.0f, 1.0f, "-inf\n", rejectedPreset, 0, -1.0f, "\n"},
        {"OverflowsFloat", 0.0f, 1.0f, "1e999\n", rejectedPreset, 0, -1.0f, "\n"},
        {"JustAboveFloatMax", 0.0f, 1.0f, "3.5e38\n", rejectedPreset, 0, -1.0f, "\n"},
        // An infinite range would let these through a plain range test.
        {"InfinityInInfiniteRange", -INFINITY, INFINITY, "inf\n", infinite, 0, -INFINITY, "\n"},
        {"NotANumberInInfiniteRange", -INFINITY, INFINITY, "nan\n", infinite, 0, -INFINITY, "\n"},
        {"FirstOfSeveralWords", 0.0f, 1.0f, "0.25 0.75\n", unit + "\nValue 0.250000 saved.\n", 1, 0.25f, " 0.75\n"},
        {"LongWord", 0.0f, 1.0f, "0.5" + std::string(99997, '0') + "\n", unit + "\nValue 0.500000 saved.\n", 1, 0.5f, "\n"},
        {"LongDigitWord", 0.0f, 1.0f, std::string(100000, '9') + "\n", rejectedPreset, 0, -1.0f, "\n"},
    };
}

class RealPrompt : public testing::TestWithParam<RealCase> {};

TEST_P(RealPrompt, PrintsResultAndStores)
{
    const RealCase &c = GetParam();
    // Differs from every answer in the table, so a prompt that stored nothing is noticed.
    float answer = 12345.0f;
    int result = -1;
    const Dialogue dialogue = converse(c.input, [&] { result = getUsrFValue(c.min, c.max, &answer); });
    EXPECT_EQ(dialogue.printed, c.printed);
    EXPECT_EQ(result, c.result);
    // The comparison is exact, because the expected floats are the nearest ones to the typed text.
    // Infinities compare equal to themselves, but NaN equals nothing, so a stored NaN would fail
    // here.
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(dialogue.unread, c.unread);
}

INSTANTIATE_TEST_SUITE_P(Words, RealPrompt, testing::ValuesIn(realCases()),
                         CaseName());

// ---- The wide prompts (64-bit fields) -------------------------------------------------

struct WideCase {
    // There is no unread column: this suite does not check what is left of the input.
    const char *name;
    WideNumber min;
    WideNumber max;
    std::string input;
    std::string printed;
    int result;
    WideNumber answer;
};

void PrintTo(const WideCase &c, std::ostream *os) { *os << c.name; }

// A sign flag beside a 64-bit magnitude covers both UINT64_MAX and values below INT64_MIN, which
// no single 64-bit integer type does. The magnitude of the signed minimum is 2^63, one more than
// that of the maximum, so the shift is done on an unsigned type.
constexpr WideNumber kZero{false, 0};
constexpr WideNumber kU64Max{false, UINT64_MAX};
constexpr WideNumber kS64Min{true, std::uint64_t{1} << 63};
constexpr WideNumber kS64Max{false, (std::uint64_t{1} << 63) - 1};

std::vector<WideCase> wideCases()
{
    const std::string u64 = "Enter new value (0..18446744073709551615):";
    const std::string s64 = "Enter new value (-9223372036854775808..9223372036854775807):";
    // "-1" for an unsigned field is a real number that is out of range, and it happens to equal
    // the pre-set, so its row matches the junk row. OneAboveS64Max shows the difference: the typed
    // 2^63 is reported and stored, not the pre-set. JunkAtS64Min expects -(2^63 + 1), which the
    // sign and magnitude form can hold, so no clamping to min is needed as it is at INT_MIN.
    return {
        {"U64Max", kZero, kU64Max, "18446744073709551615\n", u64 + "\nValue 18446744073709551615 accepted.\n", 1, kU64Max},
        {"U64MaxHexadecimal", kZero, kU64Max, "0xFFFFFFFFFFFFFFFF\n", u64 + "\nValue 18446744073709551615 accepted.\n", 1, kU64Max},
        {"AboveInt32", kZero, kU64Max, "4294967297\n", u64 + "\nValue 4294967297 accepted.\n", 1, {false, 4294967297u}},
        {"Octal", kZero, kU64Max, "017\n", u64 + "\nValue 15 accepted.\n", 1, {false, 15}},
        // One past 64 bits is no number, never a wrapped one.
        {"PastSixtyFourBits", kZero, kU64Max, "18446744073709551616\n", u64 + "\nValue -1 out of range, ignored.\n", 0, {true, 1}},
        {"NegativeForUnsigned", kZero, kU64Max, "-1\n", u64 + "\nValue -1 out of range, ignored.\n", 0, {true, 1}},
        {"Junk", kZero, kU64Max, "abc\n", u64 + "\nValue -1 out of range, ignored.\n", 0, {true, 1}},
        {"S64Min", kS64Min, kS64Max, "-9223372036854775808\n", s64 + "\nValue -9223372036854775808 accepted.\n", 1, kS64Min},
        {"S64Max", kS64Min, kS64Max, "9223372036854775807\n", s64 + "\nValue 9223372036854775807 accepted.\n", 1, kS64Max},
        {"OneAboveS64Max", kS64Min, kS64Max, "9223372036854775808\n", s64 + "\nValue 9223372036854775808 out of range, ignored.\n", 0, {false, std::uint64_t{1} << 63}},
        // The pre-set is min - 1, as in the 32-bit prompt: below INT64_MIN here.
        {"JunkAtS64Min", kS64Min, kS64Max, "abc\n", s64 + "\nValue -9223372036854775809 out of range, ignored.\n", 0, {true, (std::uint64_t{1} << 63) + 1}},
        {"EndOfInput", kZero, kU64Max, "", u64 + "\nValue -1 out of range, ignored.\n", 0, {true, 1}},
    };
}

class WidePrompt : public testing::TestWithParam<WideCase> {};

TEST_P(WidePrompt, PrintsResultAndStores)
{
    const WideCase &c = GetParam();
    WideNumber answer{false, 12345};
    int result = -1;
    const Dialogue dialogue = converse(c.input, [&] { result = getUsrWideValue(c.min, c.max, &answer); });
    EXPECT_EQ(dialogue.printed, c.printed);
    EXPECT_EQ(result, c.result);
    // Sign and magnitude are compared separately, so a zero stored with the negative flag set
    // would fail even though it prints as a number equal to zero.
    EXPECT_EQ(answer.negative, c.answer.negative);
    EXPECT_EQ(answer.magnitude, c.answer.magnitude);
}

INSTANTIATE_TEST_SUITE_P(Words, WidePrompt, testing::ValuesIn(wideCases()), CaseName());

TEST(DoublePrompt, KeepsEveryDigitOfADoubleAndRefusesWhatIsNotFinite)
{
    double answer = 0;
    Dialogue dialogue = converse("0.1000000000000000055511151231257827\n", [&] {
        EXPECT_EQ(getUsrDValue(-1.0, 1.0, &answer), 1);
    });
    // The printed text has six decimals and would look the same had the value passed through a
    // float. The exact comparison of answer below is what catches that loss.
    EXPECT_EQ(dialogue.printed, "Enter new value (-1.000000..1.000000):\nValue 0.100000 saved.\n");
    EXPECT_EQ(answer, 0.1);
    // More than a float holds, exactly.
    dialogue = converse("16777217\n", [&] { EXPECT_EQ(getUsrDValue(0.0, 1e300, &answer), 1); });
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold. Passing through a float
    // would give 16777216.
    EXPECT_EQ(answer, 16777217.0);
    // The word is streamed into the failure messages because the loop gives its inputs no case
    // names. 1e999 is beyond the range of a double as well, so it overflows to infinity and is
    // refused.
    for (const char *word : {"nan\n", "inf\n", "1e999\n", "abc\n", ""}) {
        dialogue = converse(word, [&] { EXPECT_EQ(getUsrDValue(0.0, 1.0, &answer), 0) << word; });
        EXPECT_EQ(dialogue.printed, "Enter new value (0.000000..1.000000):\nValue -1.000000 out of range, ignored.\n") << word;
    }
}

// ---- Sharing standard input ------------------------------------------------------

TEST(PromptInput, WordsOnOneLineAnswerSuccessivePrompts)
{
    std::int32_t first = 0;
    float second = 0.0f;
    std::int32_t third = 0;
    // The three prompts run inside one converse call, so they share one stdin buffer. A prompt
    // that read ahead by itself and kept the rest would leave the later ones without input. Mixing
    // integer and real prompts checks that both kinds take their words from the same stream.
    const Dialogue dialogue = converse("5 0.5 6\n", [&] {
        getUsrUValue(0, 255, &first);
        getUsrFValue(0.0f, 1.0f, &second);
        getUsrUValue(0, 255, &third);
    });
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0.5f);
    EXPECT_EQ(third, 6);
    EXPECT_EQ(dialogue.printed,
              "Enter new value (0..255):\nValue 5 accepted.\n"
              "Enter new value (0.000000..1.000000):\nValue 0.500000 saved.\n"
              "Enter new value (0..255):\nValue 6 accepted.\n");
    // Each prompt skips the blank left by the one before it, so after the last word just the final
    // newline remains.
    EXPECT_EQ(dialogue.unread, "\n");
}

TEST(PromptInput, NextStdioReadGetsExactlyTheRestOfTheLine)
{
    std::int32_t answer = 0;
    char line[64] = {};
    // EOF as the starting value makes a key read that never happened fail the comparison with 'n'.
    int keyAfterLine = EOF;
    const Dialogue dialogue = converse("42 rest of line\nnext\n", [&] {
        getUsrUValue(0, 255, &answer);
        // fgets returns null without storing anything at end of input, so the buffer is emptied
        // explicitly. The string comparison below then fails cleanly instead of depending on
        // earlier contents.
        if (fgets(line, sizeof line, stdin) == nullptr) {
            line[0] = '\0';
        }
        keyAfterLine = getc(stdin);
    });
    EXPECT_EQ(answer, 42);
    // The leading space shows that the blank ending "42" was given back to the stream. The key
    // read then takes the 'n' of "next", which is why the unread part starts at "ext".
    EXPECT_STREQ(line, " rest of line\n");
    EXPECT_EQ(keyAfterLine, 'n');
    EXPECT_EQ(dialogue.unread, "ext\n");
}

// ---- Word parsers ------------------------------------------------------------------
// What the prompts cannot show: a refused word leaves the caller's value alone,
// and words the prompts never pass (empty, starting with a separator).

struct IntegerWordCase {
    // When parsed is 0, value must be 777, the number the test puts in beforehand. When it is 1,
    // value is the parsed number.
    const char *name;
    const char *word;
    int parsed;
    std::int32_t value;
};

void PrintTo(const IntegerWordCase &c, std::ostream *os) { *os << c.name; }

class IntegerWord : public testing::TestWithParam<IntegerWordCase> {};

TEST_P(IntegerWord, ParsesOrLeavesValue)
{
    const IntegerWordCase &c = GetParam();
    std::int32_t value = 777;
    EXPECT_EQ(parseIntegerWord(c.word, &value), c.parsed);
    EXPECT_EQ(value, c.value);
}

// The strtol family skips leading blanks, so " 5" checks that the parser refuses them itself.
// Octal 017777777777 is 2 * 8^10 - 1, which is INT_MAX, and 020000000000 is one more and refused.
// 2^64 would wrap to 0 in 64-bit arithmetic, so it must be caught as too wide before any 32-bit
// range check.
INSTANTIATE_TEST_SUITE_P(
    Words, IntegerWord,
    testing::ValuesIn(std::vector<IntegerWordCase>{
        {"Empty", "", 0, 777},
        {"LeadingBlank", " 5", 0, 777},
        {"SignThenBlank", "- 5", 0, 777},
        {"DoubleSign", "+-5", 0, 777},
        {"NegativeZero", "-0", 1, 0},
        {"NegativeLoneHexPrefix", "-0x", 1, 0},
        {"OctalIntMax", "017777777777", 1, INT_MAX},
        {"OctalOneAboveIntMax", "020000000000", 0, 777},
        {"TwoToTheSixtyFour", "18446744073709551616", 0, 777},
    }),
    CaseName());

// Follows the same contract as the integer words, with 777.0f as the value a refused word must
// leave in place.
struct RealWordCase {
    const char *name;
    const char *word;
    int parsed;
    float value;
};

void PrintTo(const RealWordCase &c, std::ostream *os) { *os << c.name; }

class RealWord : public testing::TestWithParam<RealWordCase> {};

TEST_P(RealWord, ParsesOrLeavesValue)
{
    const RealWordCase &c = GetParam();
    float value = 777.0f;
    EXPECT_EQ(parseRealWord(c.word, &value), c.parsed);
    EXPECT_EQ(value, c.value);
}

// The C library's strtof accepts "nan", "INF" and a leading blank, so these rows require checks
// beyond a successful conversion. The largest finite float must still be accepted. "0x1.8p1" is
// 1.5 times 2, or 3.
INSTANTIATE_TEST_SUITE_P(
    Words, RealWord,
    testing::ValuesIn(std::vector<RealWordCase>{
        {"Empty", "", 0, 777.0f},
        {"LeadingBlank", " 5", 0, 777.0f},
        {"SignAlone", "-", 0, 777.0f},
        {"NotANumber", "nan", 0, 777.0f},
        {"Infinity", "INF", 0, 777.0f},
        {"FloatMax", "3.40282347e38", 1, 3.40282347e38f},
        {"HexadecimalFraction", "0x1.8p1", 1, 3.0f},
    }),
    CaseName());

}  // namespace
