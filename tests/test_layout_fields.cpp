// Fields on a buffer: bit fields of both bit orders (up to 64 bits, which
// Kaitai's JavaScript runtime cannot read, so the oracle cannot check them)
// read and written bit by bit; values given as text checked against the
// type and valid, refused in words that name the path, the value and the
// range; --set's rules; two levels compared field by field.
#include "core/layout.h"
#include "core/layout_fields.h"
#include "core/layout_walk.h"
#include "core/level_layout.h"
#include "layout_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Turns YAML text into a Layout in two steps: the text becomes a tree, then the tree becomes the
// layout. The || stops at the first step that fails, so readLayout is not handed a tree that did
// not parse, and one problem object serves both steps. The nullptr arguments leave two optional
// inputs of readLayout unset.
Layout layoutOf(const std::string &yaml)
{
    Layout layout;
    LayoutTree tree;
    LayoutProblem problem;
    if (!layoutTreeFromYaml(yaml.data(), yaml.size(), "t.ksy", &tree, &problem) ||
        !readLayout(tree, nullptr, nullptr, &layout, &problem)) {
        // ADD_FAILURE marks the test as failed but lets it run on, and it works in a function that
        // returns a value, where an ASSERT_ macro would not compile. The caller then gets the
        // layout in whatever state the failed step left it, so later failures in the same test may
        // only be echoes of this one.
        ADD_FAILURE() << layoutProblemWords(problem);
    }
    return layout;
}

// Walks the layout field by field and describes each place against the file's bytes, keyed by the
// path the walk has reached. Only file.data() is passed on, without a length, so the vector must
// cover the fields the layout places. The map sorts by path text, not by offset, and a path met
// twice would keep its last record.
std::map<std::string, FieldRecord> recordsOf(const Layout &layout, const std::vector<unsigned char> &file)
{
    std::map<std::string, FieldRecord> out;
    LayoutWalk walk;
    FieldPlace place;
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        FieldRecord record;
        describeField(layout, place, walk.path, file.data(), &record);
        out[walk.path] = record;
    }
    return out;
}

// ---- Bit fields ---------------------------------------------------------------

TEST(BitFields, BigEndianOrderTakesTheHighBitsFirst)
{
    // 0b1011'0011 0b1100'0101 0x80 0xFF...: a b3, a b9 across the first two
    // bytes, a b4, then a b64 across nine bytes starting mid-byte.
    const Layout layout = layoutOf("meta:\n  id: t\nseq:\n  - id: a\n    type: b3\n  - id: b\n    type: b9\n"
                                   "  - id: c\n    type: b4\n  - id: d\n    type: b1\n  - id: e\n    type: b64\n"
                                   "  - id: f\n    type: b7\n");
    // The fields take 3 + 9 + 4 + 1 + 64 + 7 = 88 bits, which is exactly the first eleven bytes.
    // The last byte, 0x01, lies past the layout and must not leak into f.
    std::vector<unsigned char> file = {0xB3, 0xC5, 0x80, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x01};
    const auto r = recordsOf(layout, file);
    EXPECT_EQ(r.at("a").value, "5");         // 101
    EXPECT_EQ(r.at("b").value, "316");       // 10011 then 1100
    EXPECT_EQ(r.at("b").offset, 0u);
    // In this order bit counts from the byte's high end: b begins after the three bits of a. After
    // 12 bits comes c, so it sits at byte 1, bit 4.
    EXPECT_EQ(r.at("b").bit, 3u);
    EXPECT_EQ(r.at("c").value, "5");         // 0101
    EXPECT_EQ(r.at("c").offset, 1u);
    EXPECT_EQ(r.at("c").bit, 4u);
    EXPECT_EQ(r.at("d").value, "true");      // 1 of 0x80
    // Seventeen bits come before e, hence byte 2, bit 1. It takes seven bits of byte 2, all of
    // bytes 3 to 9 and one bit of byte 10. That is nine bytes, or 72 bits, so code that gathers
    // the covering bytes in one 64-bit integer before shifting would lose bits.
    EXPECT_EQ(r.at("e").offset, 2u);
    EXPECT_EQ(r.at("e").bit, 1u);
    EXPECT_EQ(r.at("e").size, 64u);
    // The 64 bits after 0x80's top bit: 0000000 11111111 00000000 00010010 ... 0xBC's top bit.
    EXPECT_EQ(r.at("e").value, std::to_string(0x00FF00123456789AULL << 1 | (0xBC >> 7)));
    EXPECT_EQ(r.at("f").value, std::to_string(0xBC & 0x7F));
    EXPECT_EQ(r.at("e").type, "b64");
}

// The mirror of the test above: fields fill each byte from its low end, and a field that crosses
// into the next byte finds its more significant bits there.
TEST(BitFields, LittleEndianOrderTakesTheLowBitsFirst)
{
    const Layout layout = layoutOf("meta:\n  id: t\n  bit-endian: le\nseq:\n  - id: a\n    type: b3\n  - id: b\n    type: b9\n"
                                   "  - id: c\n    type: b4\n  - id: e\n    type: b64\n  - id: f\n    type: b1\n");
    std::vector<unsigned char> file = {0xB3, 0xC5, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01};
    const auto r = recordsOf(layout, file);
    EXPECT_EQ(r.at("a").value, "3");    // 0xB3 & 7
    // The upper five bits of 0xB3 (10110, 22) are the low part of b, and the low four bits of 0xC5
    // (5) go above them: 22 + (5 << 5) = 182.
    EXPECT_EQ(r.at("b").value, std::to_string((0xB3 >> 3) | ((0xC5 & 0xF) << 5)));
    EXPECT_EQ(r.at("c").value, "12");   // 0xC5 >> 4
    // The first 16 bits are used up by a, b and c, so e starts on a byte boundary and reads as a
    // plain little-endian 64-bit number: the last byte, 0xF0, becomes the highest.
    EXPECT_EQ(r.at("e").value, std::to_string(0xF0DEBC9A78563412ULL));
    // The type text carries the bit order as a suffix when it is little-endian; the big-endian
    // test expects plain b64.
    EXPECT_EQ(r.at("e").type, "b64le");
    EXPECT_EQ(r.at("f").value, "true");
    EXPECT_EQ(r.at("f").type, "b1le");
}

// Writes each field once as all ones and once as zero, on separate copies of the same bytes, and
// compares the copies. For bit fields place.size counts bits, so the three bits of a give the text
// 7 and the 13 of b give 8191. A 64-bit field would need its own branch, since shifting a 64-bit
// value by 64 is undefined in C++.
TEST(BitFields, WritingChangesExactlyTheFieldsBitsInBothOrders)
{
    for (const char *order : {"be", "le"}) {
        const Layout layout = layoutOf(std::string("meta:\n  id: t\n  bit-endian: ") + order +
                                       "\nseq:\n  - id: a\n    type: b3\n  - id: b\n    type: b13\n  - id: c\n    type: b41\n"
                                       "  - id: d\n    type: b7\n");
        // The four fields fill 64 bits, the first eight bytes. The other eight are there so that a
        // write running past the last field shows up as a change.
        const std::vector<unsigned char> original = patternedBytes(16, 3);
        for (const char *path : {"a", "b", "c", "d"}) {
            FieldPlace place;
            ASSERT_TRUE(findField(layout, path, &place));
            std::vector<unsigned char> file = original;
            FieldEdit edit;
            std::string why;
            // All ones, then all zeros: every one of the field's bits, no other.
            const std::string ones = std::to_string(place.size == 64 ? ~0ULL : (1ULL << place.size) - 1);
            ASSERT_TRUE(parseFieldValue(layout, place, path, ones, &edit, &why)) << why;
            writeFieldEdit(file.data(), edit);
            std::vector<unsigned char> zeros = original;
            ASSERT_TRUE(parseFieldValue(layout, place, path, "0", &edit, &why));
            writeFieldEdit(zeros.data(), edit);
            // Bits that differ between the two copies are the bits the writes control. Their
            // number must equal the field's width, which catches a bit left out as well as one too
            // many.
            std::size_t changedBits = 0;
            for (std::size_t k = 0; k < file.size(); ++k) {
                // A bit still set after writing zero must also be set after writing ones. With
                // this the XOR below can hold only bits that went from 0 to 1, so a swapped or
                // inverted write cannot pass on the count alone.
                EXPECT_EQ(file[k] & zeros[k], zeros[k]) << order << " " << path;
                changedBits += static_cast<std::size_t>(__builtin_popcount(file[k] ^ zeros[k]));
                // Bits the two writes did not touch are the original's.
                EXPECT_EQ((file[k] ^ original[k]) & ~(file[k] ^ zeros[k]) & 0xFF, 0) << order << " " << path;
            }
            EXPECT_EQ(changedBits, place.size) << order << " " << path;
            // And the field reads back what was written.
            const auto r = recordsOf(layout, file);
            // Reading goes through describeField rather than the write path, so both must agree on
            // where the bits are.
            EXPECT_EQ(r.at(path).value, ones);
        }
    }
}

// ---- Values given as text -------------------------------------------------------

struct ValueCase {
    // One row of the tables below. An empty bytes string is what marks a row as a refusal, so a
    // row that expects success must name at least one byte, and a row that expects refusal must
    // give the full message.
    const char *name;
    const char *attribute;  // the YAML of one seq attribute `x`
    const char *text;
    const char *bytes;      // the field's bytes in hex after writing; "" when refused
    const char *refusal;    // the refusal's words when refused
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ValueCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }

// Holds no state of its own; it only ties the parameter type to the test body, which the four
// tables below share.
class FieldValue : public testing::TestWithParam<ValueCase> {};

// Builds a layout around the row's attribute, parses the row's text for the field x and then
// checks either the refusal's words or the bytes written. The attribute text is pasted in as it
// is, so it needs four spaces of indent and a final newline, or the enums key after it would break
// the YAML.
TEST_P(FieldValue, IsCheckedAndWritten)
{
    const ValueCase &c = GetParam();
    const Layout layout = layoutOf(std::string("meta:\n  id: t\n  endian: le\n  encoding: UTF-8\nseq:\n  - id: pad\n    size: 2\n  - id: x\n") +
                                   c.attribute + "enums:\n  kind:\n    1: tank\n    7: truck\n");
    FieldPlace place;
    ASSERT_TRUE(findField(layout, "x", &place));
    FieldEdit edit;
    std::string why;
    const bool parsed = parseFieldValue(layout, place, "x", c.text, &edit, &why);
    // A refused row ends here, because the edit of a failed parse is not meant to be written.
    if (*c.bytes == '\0') {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(why, c.refusal);
        return;
    }
    ASSERT_TRUE(parsed) << why;
    // The unit of place.size depends on the kind: bits for Bits and Flag, bytes for the rest. A
    // b12 field therefore needs (12 + 7) / 8 = 2 bytes.
    const bool bits = place.attribute->kind == FieldKind::Bits || place.attribute->kind == FieldKind::Flag;
    std::vector<unsigned char> file(2 + (bits ? (place.size + 7) / 8 : place.size), 0);
    // The two pad bytes before x get a value other than the zero fill, so that a write starting
    // too early is noticed by the checks at the end.
    file[0] = file[1] = 0xEE;
    writeFieldEdit(file.data(), edit);
    // Lower-case digits, so the bytes column of the tables must be written in lower case too.
    static const char hex[] = "0123456789abcdef";
    std::string written;
    for (std::size_t k = 2; k < file.size(); ++k) {
        written += hex[file[k] >> 4];
        written += hex[file[k] & 0xF];
    }
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(file[0], 0xEE);
    EXPECT_EQ(file[1], 0xEE);
}

// The rows sit on the edges of each type. 18446744073709551616 is one more than 64 bits can hold
// and must be refused, not wrapped to 0. Bit fields start at the high end by default, so 4095 in a
// b12 gives ff f0 and a true flag gives 80.
INSTANTIATE_TEST_SUITE_P(
    Integers, FieldValue,
    testing::ValuesIn(std::vector<ValueCase>{
        {"U1Decimal", "    type: u1\n", "200", "c8", ""},
        {"U1Hex", "    type: u1\n", "0xFF", "ff", ""},
        {"U1TooLarge", "    type: u1\n", "256", "", "x: 256 out of range (allowed: 0..255)"},
        {"U1Negative", "    type: u1\n", "-1", "", "x: -1 out of range (allowed: 0..255)"},
        {"U2Be", "    type: u2be\n", "0x1234", "1234", ""},
        {"U2Le", "    type: u2\n", "0x1234", "3412", ""},
        {"U8Max", "    type: u8\n", "18446744073709551615", "ffffffffffffffff", ""},
        {"U8TooLarge", "    type: u8\n", "18446744073709551616", "",
         "x: 18446744073709551616 out of range (allowed: 0..18446744073709551615)"},
        {"S1Min", "    type: s1\n", "-128", "80", ""},
        {"S1TooSmall", "    type: s1\n", "-129", "", "x: -129 out of range (allowed: -128..127)"},
        {"S2Negative", "    type: s2be\n", "-2", "fffe", ""},
        {"S8Min", "    type: s8\n", "-9223372036854775808", "0000000000000080", ""},
        {"S8TooSmall", "    type: s8\n", "-9223372036854775809", "",
         "x: -9223372036854775809 out of range (allowed: -9223372036854775808..9223372036854775807)"},
        {"NotANumber", "    type: u2\n", "12abc", "", "x: 12abc is not a whole number (allowed: 0..65535)"},
        {"Empty", "    type: u2\n", "", "", "x: an empty value is not a whole number (allowed: 0..65535)"},
        {"Real", "    type: u2\n", "1.5", "", "x: 1.5 is not a whole number (allowed: 0..65535)"},
        {"Bits", "    type: b12\n", "4095", "fff0", ""},
        {"BitsTooLarge", "    type: b12\n", "4096", "", "x: 4096 out of range (allowed: 0..4095)"},
        {"Flag", "    type: b1\n", "true", "80", ""},
        {"FlagWord", "    type: b1\n", "yes", "", "x: yes is not true or false"},
    }),
    CaseName());

// A valid with one bound keeps the type's own limit on the other side: min -5 on an s2 allows
// -5..32767, max 9 on a u1 allows 0..9. Bounds are inclusive, so 100 passes where 101 does not.
// Messages print numbers in decimal, which is why 0x30 appears as 48, and a bare value after valid
// means the same as eq.
INSTANTIATE_TEST_SUITE_P(
    Valid, FieldValue,
    testing::ValuesIn(std::vector<ValueCase>{
        {"InRange", "    type: u2\n    valid:\n      min: 10\n      max: 100\n", "100", "6400", ""},
        {"AboveMax", "    type: u2\n    valid:\n      min: 10\n      max: 100\n", "101", "", "x: 101 out of range (allowed: 10..100)"},
        {"BelowMin", "    type: s2\n    valid:\n      min: -5\n", "-6", "", "x: -6 out of range (allowed: -5..32767)"},
        {"MaxOnly", "    type: u1\n    valid:\n      max: 9\n", "10", "", "x: 10 out of range (allowed: 0..9)"},
        {"Equal", "    type: u1\n    valid: 0x30\n", "47", "", "x: 47 out of range (allowed: 48)"},
        {"EqualMet", "    type: u1\n    valid:\n      eq: 48\n", "0x30", "30", ""},
        {"AnyOf", "    type: u1\n    valid:\n      any-of: [1, 2, 5]\n", "3", "", "x: 3 out of range (allowed: 1|2|5)"},
        {"AnyOfMet", "    type: u1\n    valid:\n      any-of: [1, 2, 5]\n", "5", "05", ""},
        {"RealValid", "    type: f4\n    valid:\n      max: 1\n", "1.5", "", "x: 1.5 out of range (allowed: -3.4028235e+38..1)"},
    }),
    CaseName());

// An enum adds names but does not narrow the numbers: 3 has no name in kind and is still written,
// since it fits a u1. The rows with vehicle use an enum that the YAML above does not declare, so
// the layout code has to know it by itself, for fields of different widths.
INSTANTIATE_TEST_SUITE_P(
    Enums, FieldValue,
    testing::ValuesIn(std::vector<ValueCase>{
        {"ByName", "    type: u1\n    enum: kind\n", "truck", "07", ""},
        {"ByNumber", "    type: u1\n    enum: kind\n", "3", "03", ""},
        {"UnknownName", "    type: u1\n    enum: kind\n", "plane", "",
         "x: plane is no number and no name of kind (allowed: 0..255 or a name: tank, truck)"},
        {"Vehicle", "    type: u2\n    enum: vehicle\n", "army_car", "0200", ""},
        {"VehicleShared", "    type: u1\n    enum: vehicle\n", "train_head_6", "06", ""},
    }),
    CaseName());

// The largest f4 is shown as 3.4028235e+38, which as a double is slightly above the true float
// maximum. It must still be accepted, so the range check has to follow rounding to float;
// 3.4028236e+38 rounds to infinity and is refused. A str must fill its size exactly, while a strz
// keeps one byte for its zero, so size 3 takes two bytes of text. Lengths count encoded bytes: ü€
// is 2 + 3 = 5 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    RealsTextBytes, FieldValue,
    testing::ValuesIn(std::vector<ValueCase>{
        {"F4", "    type: f4be\n", "1.5", "3fc00000", ""},
        {"F8", "    type: f8\n", "-2", "00000000000000c0", ""},
        {"F4LargestAsShown", "    type: f4\n", "3.4028235e+38", "ffff7f7f", ""},
        {"F4RoundsToInfinity", "    type: f4\n", "3.4028236e+38", "", "x: 3.4028236e+38 out of range (allowed: -3.4028235e+38..3.4028235e+38)"},
        {"F4TooLarge", "    type: f4\n", "1e39", "", "x: 1e39 out of range (allowed: -3.4028235e+38..3.4028235e+38)"},
        {"Infinity", "    type: f8\n", "inf", "", "x: inf is not a finite number (allowed: -1.7976931348623157e+308..1.7976931348623157e+308)"},
        {"RealWithJunk", "    type: f8\n", "1.5x", "", "x: 1.5x is not a finite number (allowed: -1.7976931348623157e+308..1.7976931348623157e+308)"},
        {"Str", "    type: str\n    size: 4\n", "ABCD", "41424344", ""},
        {"StrShort", "    type: str\n    size: 4\n", "AB", "", "x: AB is 2 bytes (allowed: text of exactly 4 bytes in UTF-8)"},
        {"StrEscapes", "    type: str\n    size: 4\n", "A\\x00\\\\\\xff", "41005cff", ""},
        {"StrUtf8", "    type: str\n    size: 4\n", "ü€", "", "x: ü€ is 5 bytes (allowed: text of exactly 4 bytes in UTF-8)"},
        {"StrzEmpty", "    type: strz\n    size: 1\n", "", "00", ""},
        {"StrzPadded", "    type: strz\n    size: 6\n", "Hi", "486900000000", ""},
        {"StrzFull", "    type: strz\n    size: 3\n", "abc", "", "x: abc is 3 bytes (allowed: text of at most 2 bytes in UTF-8)"},
        {"StrzZero", "    type: strz\n    size: 6\n", "a\\x00b", "",
         "x: a\\x00b holds a zero byte, which ends a strz (allowed: text of at most 5 bytes in UTF-8)"},
        {"Cp437", "    type: str\n    size: 3\n    encoding: CP437\n", "É░π", "90b0e3", ""},
        {"AsciiRefusesUmlaut", "    type: strz\n    size: 3\n    encoding: ASCII\n", "ü", "",
         "x: ü cannot be written: 'ü' is not in ASCII"},
        {"Bytes", "    size: 3\n", "00ABff", "00abff", ""},
        {"BytesWrongLength", "    size: 3\n", "00ab", "", "x: 00ab is not 3 bytes in hex (allowed: 3 bytes as 6 hex digits)"},
        {"BytesNotHex", "    size: 2\n", "zz00", "", "x: zz00 is not 2 bytes in hex (allowed: 2 bytes as 4 hex digits)"},
        {"Contents", "    contents: [1, 2]\n", "0102", "", "x: 0102 cannot be written: contents are fixed bytes"},
    }),
    CaseName());

// Checks what a record says beyond its value: the valid text, the flag for a value that breaks it,
// the form, the enum name and the section. Reading does not refuse bad values as parseFieldValue
// does; it shows them and flags them.
TEST(FieldRecords, ValuesFlagsSectionsAndTheTail)
{
    const Layout layout = layoutOf("meta:\n  id: t\n  endian: le\nseq:\n  - id: magic\n    contents: abc\n  - id: f\n    type: f4\n"
                                   "  - id: g\n    type: f8\n  - id: hp\n    type: u1\n    valid:\n      max: 10\n"
                                   "  - id: k\n    type: u1\n    enum: vehicle\n"
                                   "instances:\n  s7:\n    pos: 0x17B5C + 2\n    type: u2\n  tail:\n    pos: 116010 + 1\n    type: u1\n");
    std::vector<unsigned char> file(116020, 0);
    // The bytes follow the seq in order: three for magic (its last differs from the contents),
    // four for f, eight for g, then hp and k at offsets 15 and 16.
    const unsigned char bytes[] = {'a', 'b', 'd', 0xCD, 0xCC, 0xCC, 0x3D, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F, 11, 2};
    std::copy(bytes, bytes + sizeof bytes, file.begin());
    file[116011] = 9;
    const auto r = recordsOf(layout, file);
    EXPECT_EQ(r.at("magic").value, "616264");
    EXPECT_EQ(r.at("magic").valid, "616263");
    EXPECT_TRUE(r.at("magic").flagged);
    EXPECT_EQ(r.at("f").value, "0.1");  // the float nearest 0.1, shown as short as it reads back
    EXPECT_EQ(r.at("f").form, ValueForm::Number);
    EXPECT_EQ(r.at("g").value, "nan");
    // The form depends on the value and not just on the type: a NaN in a real field is Text, while
    // 0.1 above is Number.
    EXPECT_EQ(r.at("g").form, ValueForm::Text);
    EXPECT_EQ(r.at("hp").value, "11");
    EXPECT_EQ(r.at("hp").valid, "..10");
    EXPECT_TRUE(r.at("hp").flagged);
    EXPECT_EQ(r.at("k").value, "army_car");
    EXPECT_EQ(r.at("k").raw, "2");
    EXPECT_EQ(r.at("k").enumName, "vehicle");
    // Sections count from zero here, so index 6 is the seventh. Its start is 0x17B5C and the
    // instance lies two bytes further.
    EXPECT_EQ(r.at("s7").section, 6u);
    EXPECT_EQ(r.at("s7").offsetInSection, 2u);
    // Bytes behind the last section get the section count itself as their index, one past the
    // valid ones. Code that indexes a table by section has to allow for that. The tail begins at
    // 116010, so 116011 is offset 1.
    EXPECT_EQ(r.at("tail").section, LEVEL_SECTION_COUNT);
    EXPECT_EQ(r.at("tail").offsetInSection, 1u);
    EXPECT_EQ(r.at("tail").value, "9");
}

// ---- --set -------------------------------------------------------------------

const char *const unitsLayout =
    "meta:\n  id: t\n  endian: le\nseq:\n  - id: units\n    type: unit\n    repeat: expr\n    repeat-expr: 4\n"
    "types:\n  unit:\n    seq:\n      - id: hp\n        type: u1\n        valid:\n          max: 200\n"
    "      - id: pos\n        type: pos\n  pos:\n    seq:\n      - id: x\n        type: s1\n";

// Later assignments override earlier ones before changes are reported, so a field set twice
// appears once, with its original and its final value.
TEST(SetFields, AStarSetsEveryRecordAndALaterAssignmentWins)
{
    // Each unit is two bytes, hp and then pos.x, so the four hp fields are at the even offsets.
    const Layout layout = layoutOf(unitsLayout);
    std::vector<unsigned char> file = {10, 1, 20, 2, 30, 3, 40, 4};
    const SetOutcome outcome = setFields(layout, file.data(), {{"units[*].hp", "100"}, {"units[2].hp", "7"}, {"units[1].pos.x", "2"}});
    ASSERT_EQ(outcome.status, SetStatus::Written) << outcome.refusal;
    EXPECT_EQ(file, (std::vector<unsigned char>{100, 1, 100, 2, 7, 3, 100, 4}));
    // The three assignments match 4 + 1 + 1 = 6 times, but units[2].hp is matched twice and counts
    // once, which leaves 5.
    EXPECT_EQ(outcome.fieldsMatched, 5u);
    ASSERT_EQ(outcome.changes.size(), 4u);  // units[1].pos.x was 2 already
    EXPECT_EQ(outcome.changes[2].path, "units[2].hp");
    // The value before is the file's 30, not the 100 that the star would have put there.
    EXPECT_EQ(outcome.changes[2].before, "30");
    EXPECT_EQ(outcome.changes[2].after, "7");
}

// All assignments must be accepted before a byte is written. Several cases start with a good one,
// units[0].hp to 5, which would show in the buffer if writing began too soon.
TEST(SetFields, AnyRefusalLeavesTheLevelAsItWas)
{
    const Layout layout = layoutOf(unitsLayout);
    struct Case {
        std::vector<FieldAssignment> assignments;
        const char *refusal;
    };
    // The messages tell apart a path with bad syntax (a capital letter, an index with a leading
    // zero), a well-formed path that leads nowhere, and a path that stops at a record. A star that
    // is refused names the first field it reached, here units[0].hp.
    for (const Case &c : std::vector<Case>{
             {{{"units[0].hp", "5"}, {"units[*].hp", "201"}}, "units[0].hp: 201 out of range (allowed: 0..200)"},
             {{{"units[0].hp", "5"}, {"units[9].hp", "1"}}, "no field units[9].hp in the layout"},
             {{{"units[0].hp", "5"}, {"units[0].pos", "1"}}, "units[0].pos is a record, not a field: name a field inside it"},
             {{{"units[0]", "1"}}, "units[0] is a record, not a field: name a field inside it"},
             {{{"units.hp", "1"}}, "no field units.hp in the layout"},
             {{{"Units[0].hp", "1"}}, "not a field path: Units[0].hp"},
             {{{"units[01].hp", "1"}}, "not a field path: units[01].hp"},
             {{{"units[0].pos.x", "-129"}}, "units[0].pos.x: -129 out of range (allowed: -128..127)"},
         }) {
        // Built anew for each case, so a case that did write cannot disturb the next.
        std::vector<unsigned char> file = {10, 1, 20, 2, 30, 3, 40, 4};
        const std::vector<unsigned char> before = file;
        const SetOutcome outcome = setFields(layout, file.data(), c.assignments);
        EXPECT_EQ(outcome.status, SetStatus::Refused);
        EXPECT_EQ(outcome.refusal, c.refusal);
        EXPECT_EQ(file, before);
    }
}

// The last argument lets a pattern also match paths inside the record it names. Even then whole
// steps are compared, not characters: units[3] must not take units[30].hp. A star stands for one
// index and does not match a missing one.
TEST(SetFields, PathPatterns)
{
    EXPECT_TRUE(fieldPathMatches("units[*].hp", "units[12].hp", false));
    EXPECT_FALSE(fieldPathMatches("units[*].hp", "units[12].hpx", false));
    EXPECT_FALSE(fieldPathMatches("units[*].hp", "units.hp", false));
    EXPECT_TRUE(fieldPathMatches("units[3]", "units[3].pos.x", true));
    EXPECT_FALSE(fieldPathMatches("units[3]", "units[3].pos.x", false));
    EXPECT_FALSE(fieldPathMatches("units[3]", "units[30].hp", true));
    EXPECT_TRUE(fieldPathMatches("grid[*][*]", "grid[1][2]", false));
}

// ---- Comparing two levels -------------------------------------------------------

TEST(DiffFields, NamesTheFieldsAndTheBytesOutsideAnyField)
{
    // A sized record with a padding byte, a byte with three unused bits.
    const Layout layout = layoutOf("meta:\n  id: t\n  endian: le\nseq:\n  - id: units\n    type: unit\n    size: 4\n"
                                   "    repeat: expr\n    repeat-expr: 2\n  - id: flags\n    type: b5\n"
                                   "types:\n  unit:\n    seq:\n      - id: hp\n        type: u2\n      - id: kind\n        type: u1\n"
                                   "        enum: vehicle\n");
    // The diff receives bare pointers, so both buffers must have the full level size even though
    // the layout covers just nine bytes.
    std::vector<unsigned char> a(LEVEL_FILE_SIZE, 0);
    std::vector<unsigned char> b = a;
    b[0] = 48;       // units[0].hp: 0 -> 48
    b[6] = 2;        // units[1].kind: invalid_0 -> army_car
    b[3] = 1;        // units[0]'s padding
    // The five bits of flags are the high ones, mask 0xF8, so 0x03 touches only the three bits
    // that no field owns.
    b[8] = 0x03;     // the unused low bits after flags
    b[9] = 0xFF;     // past the layout, section 2
    b[0x8008] = 1;   // section 3
    LevelFieldDiff diff;
    diffLevelFields(layout, a.data(), b.data(), &diff);
    ASSERT_EQ(diff.fields.size(), 2u);
    EXPECT_EQ(fieldDiffLine(diff.fields[0]), "units[0].hp: 0 -> 48");
    // A zero has a name in the vehicle enum as well, so the line shows names on both sides instead
    // of numbers.
    EXPECT_EQ(fieldDiffLine(diff.fields[1]), "units[1].kind: invalid_0 -> army_car");
    // Bytes 3, 8, 9 and 0x8008. Such bytes are grouped by section, with first and last counted
    // from the section's start; the index is one less than the section number in the comments.
    EXPECT_EQ(diff.outsideBytes, 4u);
    EXPECT_EQ(diff.outside[0].count, 1u);  // byte 3
    EXPECT_EQ(diff.outside[0].first, 3u);
    EXPECT_EQ(diff.outside[1].count, 2u);  // bytes 8 and 9: offsets 0 and 1 of section 2
    EXPECT_EQ(diff.outside[1].first, 0u);
    EXPECT_EQ(diff.outside[1].last, 1u);
    EXPECT_EQ(diff.outside[2].count, 1u);
    // A change in flags' own bits is a field's, not outside.
    b[8] = 0x08;
    diffLevelFields(layout, a.data(), b.data(), &diff);
    // The same diff object is used again, so diffLevelFields must start it afresh. 0x08 is now
    // inside the mask of flags and the low three bits are equal again, which leaves byte 9 as the
    // one outside byte of its section.
    EXPECT_EQ(diff.fields.back().path, "flags");
    EXPECT_EQ(diff.outside[1].count, 1u);
}

// Ties reading and writing together: the text that describeField shows for a field must be
// accepted by setFields and give the same bytes.
TEST(DiffFields, ALevelWrittenWithItsOwnValuesIsUnchanged)
{
    TempFolder dir;
    const std::string yaml = std::string(unitsLayout);
    std::vector<unsigned char> file = patternedBytes(8, 5);
    // Keeps hp within its valid maximum of 200, since setFields would refuse a value above it.
    // Bytes from 128 up stay legal for pos.x, where they read as negative numbers.
    for (auto &b : file) {
        b = static_cast<unsigned char>(b % 200);
    }
    const Layout layout = layoutOf(yaml);
    const std::vector<unsigned char> before = file;
    // Every field set to the text it shows.
    std::vector<FieldAssignment> assignments;
    for (const auto &entry : recordsOf(layout, file)) {
        assignments.push_back(FieldAssignment{entry.first, entry.second.value});
    }
    const SetOutcome outcome = setFields(layout, file.data(), assignments);
    ASSERT_EQ(outcome.status, SetStatus::Written) << outcome.refusal;
    // Written is the status even when nothing differs; that the level stayed the same shows in the
    // empty list of changes.
    EXPECT_TRUE(outcome.changes.empty());
    EXPECT_EQ(file, before);
}

}  // namespace

namespace {

// Checks that fieldRange combines the type's limits with valid, as the refusal messages do. The
// flags numeric, isSigned and isReal tell which pair of bounds to read.
TEST(FieldRanges, ComeFromTheTypeAndValidForTheEditorsPrompts)
{
    const Layout layout = layoutOf("meta:\n  id: t\n  endian: le\nseq:\n  - id: a\n    type: u1\n    valid:\n      max: 9\n"
                                   "  - id: b\n    type: s2\n    valid:\n      min: -5\n  - id: c\n    type: b1\n"
                                   "  - id: d\n    type: b12\n  - id: e\n    type: f4\n    valid:\n      min: 0\n      max: 1\n"
                                   "  - id: f\n    type: strz\n    size: 4\n    encoding: ASCII\n");
    FieldPlace place;
    ASSERT_TRUE(findField(layout, "a", &place));
    FieldRange r = fieldRange(place);
    EXPECT_TRUE(r.numeric && !r.isSigned && !r.isReal);
    EXPECT_EQ(r.minUnsigned, 0u);
    EXPECT_EQ(r.maxUnsigned, 9u);
    ASSERT_TRUE(findField(layout, "b", &place));
    r = fieldRange(place);
    EXPECT_TRUE(r.isSigned);
    EXPECT_EQ(r.minSigned, -5);
    EXPECT_EQ(r.maxSigned, 32767);
    ASSERT_TRUE(findField(layout, "c", &place));
    // A flag has the numeric range 0..1, although as text it is given as true or false.
    EXPECT_EQ(fieldRange(place).maxUnsigned, 1u);
    ASSERT_TRUE(findField(layout, "d", &place));
    EXPECT_EQ(fieldRange(place).maxUnsigned, 4095u);
    ASSERT_TRUE(findField(layout, "e", &place));
    r = fieldRange(place);
    EXPECT_TRUE(r.isReal);
    EXPECT_EQ(r.minReal, 0.0);
    EXPECT_EQ(r.maxReal, 1.0);
    ASSERT_TRUE(findField(layout, "f", &place));
    // Text has no numeric range, so a caller must test numeric before using any bound.
    EXPECT_FALSE(fieldRange(place).numeric);
}

}  // namespace
