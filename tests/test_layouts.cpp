// Layouts read and refused: every unsupported or broken layout refused at
// the line and column of what brings it, the limits met by counting (never
// by allocating what a layout claims), imports, the page's JSON form of the
// tree against libyaml's, and the vehicle enum shipped in layouts/.
#include "core/layout.h"
#include "core/layout_expr.h"
#include "core/layout_tree.h"
#include "core/layout_walk.h"
#include "core/text_encoding.h"
#include "core/vehicle_names.h"
#include "kadromix.h"
#include "layout_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Layout files by name, for imports.
using LayoutFiles = std::map<std::string, std::string>;

// This is the import callback readLayout gets, with a LayoutFiles map standing in for a folder.
// The name must match a map key exactly, extension included: an import of `common/units` is looked
// up as "common/units.ksy". A missing name sets just the reason, and the place and the "cannot
// import" words of the final message are added by the reader.
bool importFrom(void *context, const std::string &name, LayoutTree *tree, LayoutProblem *problem)
{
    // The void pointer carries no type, so this cast holds only while callers pass a LayoutFiles
    // as the context, as readProblem does.
    const auto *files = static_cast<const LayoutFiles *>(context);
    // find, not at: a missing import must come back as a refusal with a reason, not as an
    // exception.
    const auto found = files->find(name);
    if (found == files->end()) {
        problem->reason = "no such file";
        return false;
    }
    // The import's own name goes in as the file name, so a problem inside it is reported as
    // "a.ksy:5:11" and not under main.ksy.
    return layoutTreeFromYaml(found->second.data(), found->second.size(), name, tree, problem);
}

// The layout `main.ksy` (files["main.ksy"]) read: "" or the refusal's words.
std::string readProblem(const LayoutFiles &files, Layout *layout)
{
    // at throws when the map has no "main.ksy", so a wrongly built test stops here instead of
    // reading an empty layout.
    const std::string &text = files.at("main.ksy");
    LayoutTree tree;
    LayoutProblem problem;
    // Reading has two steps, YAML text to tree and then tree to layout. Either may refuse, and
    // both report through the same LayoutProblem, so a test need not know which step found the
    // trouble.
    if (!layoutTreeFromYaml(text.data(), text.size(), "main.ksy", &tree, &problem)) {
        return layoutProblemWords(problem);
    }
    // The context parameter is a plain void pointer, hence the const_cast. importFrom turns it
    // back into a pointer to const, so the caller's map is not changed.
    if (!readLayout(tree, importFrom, const_cast<LayoutFiles *>(&files), layout, &problem)) {
        return layoutProblemWords(problem);
    }
    // An empty string means the layout was read, which lets tests compare success and refusal with
    // one EXPECT_EQ.
    return std::string();
}

// For layouts in one file. The map holds main.ksy alone, so another file's import ends in "no such
// file", and the layout that was read is thrown away. Tests that look at the layout use the other
// overload.
std::string readProblem(const std::string &text)
{
    Layout layout;
    return readProblem(LayoutFiles{{"main.ksy", text}}, &layout);
}

// One row of the two tables below. The members point at string literals, which live for the whole
// run, so rows can be copied freely into the vector that ValuesIn takes.
struct RefusalCase {
    const char *name;
    const char *yaml;
    const char *words;  // "main.ksy:LINE:COLUMN: reason"
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages. Without it
// the struct would be shown as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// The empty fixture ties one test body to two tables, Unsupported and Broken. A new refusal needs
// a new row, not a new test.
class LayoutRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(LayoutRefused, AtTheLineAndColumnOfWhatBringsIt)
{
    // The whole message is compared, so a changed word, line or column in the reader fails the
    // row.
    EXPECT_EQ(readProblem(GetParam().yaml), GetParam().words);
}

#define HEAD "meta:\n  id: t\n  endian: le\nseq:\n"

// Constructs refused with "not supported here". An unsupported key is reported at the key (`if` at
// 7:5), an unsupported value at the value (`eos` after `repeat: ` at 7:13). In StaleBits the
// record is harmless once: u1 then b3 leaves five bits unread at its end. The repeat makes a
// second record follow, whose b3 comes after a u1 with those bits still left, so the refusal
// points at f.
INSTANTIATE_TEST_SUITE_P(
    Unsupported, LayoutRefused,
    testing::ValuesIn(std::vector<RefusalCase>{
        {"If", HEAD "  - id: a\n    type: u1\n    if: 1 == 1\n", "main.ksy:7:5: not supported here: if"},
        {"SwitchOn", HEAD "  - id: a\n    type:\n      switch-on: 1\n      cases: {}\n",
         "main.ksy:7:7: not supported here: switch-on"},
        {"RepeatEos", HEAD "  - id: a\n    type: u1\n    repeat: eos\n", "main.ksy:7:13: not supported here: repeat: eos"},
        {"RepeatUntil", HEAD "  - id: a\n    type: u1\n    repeat: until\n    repeat-until: _ == 0\n",
         "main.ksy:8:5: not supported here: repeat-until"},
        {"SizeEos", HEAD "  - id: a\n    size-eos: true\n", "main.ksy:6:5: not supported here: size-eos"},
        {"Process", HEAD "  - id: a\n    size: 4\n    process: xor(1)\n", "main.ksy:7:5: not supported here: process"},
        {"Terminator", HEAD "  - id: a\n    type: str\n    encoding: ASCII\n    terminator: 0\n",
         "main.ksy:8:5: not supported here: terminator"},
        {"StrzWithoutSize", HEAD "  - id: a\n    type: strz\n    encoding: ASCII\n",
         "main.ksy:6:11: not supported here: strz without a size"},
        {"SizeNamingAField", HEAD "  - id: n\n    type: u1\n  - id: a\n    size: n * 2\n",
         "main.ksy:8:11: not supported here: a size that is not a constant (n * 2)"},
        {"CountFromRoot", HEAD "  - id: a\n    type: u1\n    repeat: expr\n    repeat-expr: _root.n\n",
         "main.ksy:8:18: not supported here: a count that is not a constant (_root.n)"},
        {"PositionFromParent", "meta:\n  id: t\ninstances:\n  a:\n    pos: _parent.x\n    type: u1\n",
         "main.ksy:5:10: not supported here: a position that is not a constant (_parent.x)"},
        {"Comparison", HEAD "  - id: a\n    size: 2 < 3\n", "main.ksy:6:11: not supported here: a size that is not a constant (2 < 3)"},
        {"ValueInstance", "meta:\n  id: t\ninstances:\n  a:\n    value: 3\n", "main.ksy:5:5: not supported here: value"},
        {"Params", "meta:\n  id: t\nparams:\n  - id: p\n", "main.ksy:3:1: not supported here: params"},
        {"TypeParameters", HEAD "  - id: a\n    type: r(3)\ntypes:\n  r:\n    seq: []\n",
         "main.ksy:6:11: not supported here: a type with parameters (r(3))"},
        {"EndianSwitch", "meta:\n  id: t\n  endian:\n    switch-on: x\n",
         "main.ksy:4:5: not supported here: an endian chosen by switch-on"},
        {"OtherEncoding", HEAD "  - id: a\n    type: str\n    size: 2\n    encoding: SJIS\n",
         "main.ksy:8:15: not supported here: the encoding SJIS (ASCII, UTF-8 and CP437 are)"},
        {"ValidExpr", HEAD "  - id: a\n    type: u1\n    valid:\n      expr: _ > 3\n",
         "main.ksy:8:7: not supported here: expr"},
        {"ValidOnText", HEAD "  - id: a\n    type: str\n    size: 1\n    encoding: ASCII\n    valid: 1\n",
         "main.ksy:9:12: not supported here: valid on str"},
        {"BitsInAnInstanceWithoutSize", "meta:\n  id: t\ninstances:\n  a:\n    pos: 1\n    type: b3\n",
         "main.ksy:4:3: not supported here: bit fields in an instance without a size (Kaitai's parser would start "
         "from bits other fields left)"},
        {"StaleBits", HEAD "  - id: r\n    type: rec\n    repeat: expr\n    repeat-expr: 2\ntypes:\n  rec:\n    seq:\n"
                          "      - id: x\n        type: u1\n      - id: f\n        type: b3\n",
         "main.ksy:14:13: not supported here: a bit field after a byte-sized field that left bits of a byte unread "
         "(Kaitai's parser would take them from that earlier byte; fill the byte with bit fields first)"},
        {"BothBitOrdersInOneByte", HEAD "  - id: a\n    type: b3\n  - id: b\n    type: b2le\n",
         "main.ksy:7:9: not supported here: bit fields of both bit orders in one byte"},
        {"ImportFromThePath", "meta:\n  id: t\n  imports: [/usr/share/ksy/common]\n",
         "main.ksy:3:13: not supported here: an import that is not beside the layout (/usr/share/ksy/common)"},
        {"Alias", "meta: &m\n  id: t\nx: *m\n", "main.ksy:3:4: not supported here: YAML aliases"},
        {"Tag", "meta:\n  id: !!str t\n", "main.ksy:2:7: not supported here: YAML tags"},
        {"TwoDocuments", "meta:\n  id: t\n---\nmeta:\n  id: u\n", "main.ksy:3:1: not supported here: more than one YAML document"},
    }),
    CaseName());

// Layouts that are wrong in themselves. Something missing is reported at the map that lacks it (no
// id: 2:3, the first key in meta), and a duplicate at its second appearance, with the first one's
// line in the words. Values are compared as numbers, so enum keys 1 and 0x1 collide.
// InstanceOverrun reads two bytes from position 3, up to 5, in a type given 4. EnumOnReal names
// the built-in vehicle enum, so the lookup succeeds and the type is what gets refused.
INSTANTIATE_TEST_SUITE_P(
    Broken, LayoutRefused,
    testing::ValuesIn(std::vector<RefusalCase>{
        {"NotYaml", "meta:\n  id: t\n seq: [\n", "main.ksy:3:2: not YAML: did not find expected key while parsing a block mapping"},
        {"NotAMap", "- 1\n- 2\n", "main.ksy:1:1: not a map: a layout is a map of meta, seq, types, enums and instances"},
        {"Empty", "", "main.ksy:1:1: not a map: the layout is empty"},
        {"NoMeta", "seq: []\n", "main.ksy:1:1: the layout has no meta (with its id)"},
        {"NoId", "meta:\n  endian: le\n", "main.ksy:2:3: meta has no id"},
        {"BadId", "meta:\n  id: Bad-Id\n", "main.ksy:2:7: not an identifier ([a-z][a-z0-9_]*): Bad-Id"},
        {"UnknownTopKey", "meta:\n  id: t\nsqe: []\n", "main.ksy:3:1: unknown key in a layout: sqe"},
        {"UnknownType", HEAD "  - id: a\n    type: u3\n", "main.ksy:6:11: unknown type u3"},
        {"UnknownUserType", HEAD "  - id: a\n    type: unit\n", "main.ksy:6:11: unknown type unit"},
        {"UnknownEnum", HEAD "  - id: a\n    type: u1\n    enum: kinds\n", "main.ksy:7:11: unknown enum kinds"},
        {"EnumOnReal", HEAD "  - id: a\n    type: f4\n    enum: vehicle\n", "main.ksy:7:11: an enum names integers, not f4le"},
        {"NoByteOrder", "meta:\n  id: t\nseq:\n  - id: a\n    type: u2\n",
         "main.ksy:5:11: no byte order for u2: write u2le or u2be, or give meta an endian"},
        {"NoEncoding", HEAD "  - id: a\n    type: str\n    size: 3\n", "main.ksy:6:11: a string needs an encoding (here or in meta)"},
        {"DuplicateId", HEAD "  - id: a\n    type: u1\n  - id: a\n    type: u2\n", "main.ksy:7:9: a duplicate id: a (first at line 5)"},
        {"DuplicateInstanceId", HEAD "  - id: a\n    type: u1\ninstances:\n  a:\n    pos: 0\n    type: u1\n",
         "main.ksy:8:3: a duplicate id: a (first at line 5)"},
        {"DuplicateKey", HEAD "  - id: a\n    type: u1\n    type: u2\n", "main.ksy:7:5: a duplicate key: type (first at line 6)"},
        {"DuplicateEnumValue", "meta:\n  id: t\nenums:\n  e:\n    1: x\n    0x1: y\n", "main.ksy:6:5: a duplicate enum value: 0x1"},
        {"DuplicateEnumName", "meta:\n  id: t\nenums:\n  e:\n    1: x\n    2: x\n", "main.ksy:6:8: a duplicate enum member ID: x"},
        {"NoType", HEAD "  - id: a\n    doc: nothing\n", "main.ksy:5:5: an attribute needs a type, a size or contents"},
        {"AttributeWithoutId", HEAD "  - type: u1\n", "main.ksy:5:5: an attribute needs an id"},
        {"SizeOnInteger", HEAD "  - id: a\n    type: u2\n    size: 4\n", "main.ksy:7:11: size is for str, strz, raw bytes and user types, not u2"},
        {"NegativeSize", HEAD "  - id: a\n    size: 2 - 5\n", "main.ksy:6:11: a size below zero: -3"},
        {"DivisionByZero", HEAD "  - id: a\n    size: 4 / (2 - 2)\n", "main.ksy:6:11: a bad size: a division by zero (4 / (2 - 2))"},
        {"Overflow", HEAD "  - id: a\n    size: 0x7fffffffffffffff + 1\n",
         "main.ksy:6:11: a bad size: too large (0x7fffffffffffffff + 1)"},
        {"LeadingZero", HEAD "  - id: a\n    size: 010\n", "main.ksy:6:11: a bad size: a number with a leading zero: 010 (010)"},
        {"ByteOutOfRange", HEAD "  - id: a\n    contents: [1, 256]\n", "main.ksy:6:19: a byte of contents must be 0..255: 256"},
        {"RepeatExprAlone", HEAD "  - id: a\n    type: u1\n    repeat-expr: 2\n", "main.ksy:7:18: repeat-expr needs repeat: expr"},
        {"ValidMinAboveMax", HEAD "  - id: a\n    type: u1\n    valid:\n      min: 5\n      max: 4\n",
         "main.ksy:8:7: valid's min is above its max"},
        {"TypeContainsItself", HEAD "  - id: a\n    type: r\ntypes:\n  r:\n    seq:\n      - id: again\n        type: r\n",
         "main.ksy:10:13: the type r contains itself"},
        {"InstanceWithoutPos", "meta:\n  id: t\ninstances:\n  a:\n    type: u1\n", "main.ksy:5:5: an instance needs pos"},
        {"SizedTypeOverrun", HEAD "  - id: r\n    type: r\n    size: 2\ntypes:\n  r:\n    seq:\n      - id: x\n        type: u4\n",
         "main.ksy:11:13: overlapping the end: r has 2 bytes"},
        {"InstanceOverrun", HEAD "  - id: r\n    type: r\n    size: 4\ntypes:\n  r:\n    instances:\n      x:\n        pos: 3\n        type: u2\n",
         "main.ksy:11:7: overlapping the end: r has 4 bytes"},
        {"MapKeyNotScalar", "meta:\n  id: t\n? [a]\n: 1\n", "main.ksy:3:3: a map's key must be a scalar"},
        {"SeqNotAList", HEAD "  a: 1\n", "main.ksy:5:3: seq must be a list"},
    }),
    CaseName());

// Import problems need more than one file, which the tables above cannot hold, so these cases
// build their own maps.
TEST(LayoutRefused, AnImportLoopAndAMissingImportAtTheImport)
{
    Layout layout;
    LayoutFiles loop{{"main.ksy", "meta:\n  id: t\n  imports: [a]\n"},
                     {"a.ksy", "meta:\n  id: a\n  imports:\n    - main\n"}};
    EXPECT_EQ(readProblem(loop, &layout), "a.ksy:4:7: an import loop: main.ksy imports this layout again");
    // The missing file is reported at the import in main.ksy, since there is no place inside a
    // file that could not be opened. The message shows the name with its extension added.
    LayoutFiles missing{{"main.ksy", "meta:\n  id: t\n  imports: [common/units]\n"}};
    EXPECT_EQ(readProblem(missing, &layout), "main.ksy:3:13: cannot import common/units.ksy: no such file");
    // A bad imported layout is refused where it is bad, in its own name.
    LayoutFiles bad{{"main.ksy", "meta:\n  id: t\n  imports: [a]\n"}, {"a.ksy", "meta:\n  id: a\nseq:\n  - id: x\n    type: q9\n"}};
    EXPECT_EQ(readProblem(bad, &layout), "a.ksy:5:11: unknown type q9");
    // Names such as `d::p` find a type through its layout's id, so two files sharing an id would
    // make them ambiguous. The refusal is at the id read second.
    LayoutFiles twice{{"main.ksy", "meta:\n  id: t\n  imports: [a]\n"}, {"a.ksy", "meta:\n  id: t\n"}};
    EXPECT_EQ(readProblem(twice, &layout), "a.ksy:2:7: two layouts have the id t (the other is main.ksy)");
}

// layoutImportName works on names alone and touches no file: it takes the importing layout's
// folder, applies the import's path to it and adds ".ksy".
TEST(LayoutImports, NamesResolveBesideTheImportingLayout)
{
    std::string name;
    // The folder is "levels", which the ".." cancels, leaving "common/units.ksy".
    ASSERT_TRUE(layoutImportName("levels/main.ksy", "../common/units", &name));
    EXPECT_EQ(name, "common/units.ksy");
    ASSERT_TRUE(layoutImportName("main.ksy", "./vehicle", &name));
    EXPECT_EQ(name, "vehicle.ksy");
    // The folder a/b has two parts and the import climbs three, so one ".." is left over and stays
    // in the name instead of being dropped.
    ASSERT_TRUE(layoutImportName("a/b/c.ksy", "../../../x", &name));
    EXPECT_EQ(name, "../x.ksy");
    // An absolute path and an empty one have no place beside the layout, and the function says so
    // by returning false.
    EXPECT_FALSE(layoutImportName("main.ksy", "/abs", &name));
    EXPECT_FALSE(layoutImportName("main.ksy", "", &name));
    // A diamond reads the shared layout once; its types are known by its id.
    Layout layout;
    // main reaches d through both b and c. It does not import d itself, yet `d::p` must resolve.
    LayoutFiles diamond{{"main.ksy", "meta:\n  id: t\n  imports: [b, c]\nseq:\n  - id: x\n    type: d::p\n"},
                        {"b.ksy", "meta:\n  id: b\n  imports: [d]\n"},
                        {"c.ksy", "meta:\n  id: c\n  imports: [d]\n"},
                        {"d.ksy", "meta:\n  id: d\ntypes:\n  p:\n    seq:\n      - id: v\n        type: u1\n"}};
    EXPECT_EQ(readProblem(diamond, &layout), "");
    // main, b, c and d: a second reading of d would give five files, or a refusal for two layouts
    // with one id.
    EXPECT_EQ(layout.files.size(), 4u);
    EXPECT_EQ(layout.extent, 1u);
}

// ---- Limits, met by counting -------------------------------------------------------

TEST(LayoutLimits, AClaimedCountIsRefusedByCountingNotByAllocating)
{
    // The limit concerns the whole layout, so the refusal is at 1:1 and not at a field. The next
    // check stays under the limit in both counts, but 100000 records of 101 bits make 10100000
    // leaves.
    EXPECT_EQ(readProblem(HEAD "  - id: a\n    type: u1\n    repeat: expr\n    repeat-expr: 1000000000\n"),
              "main.ksy:1:1: more than 10000000 leaf fields");
    // Counts multiply through types.
    EXPECT_EQ(readProblem(HEAD "  - id: a\n    type: r\n    repeat: expr\n    repeat-expr: 100000\ntypes:\n  r:\n    seq:\n"
                               "      - id: b\n        type: b1\n        repeat: expr\n        repeat-expr: 101\n"),
              "main.ksy:1:1: more than 10000000 leaf fields");
    // Records with no field at all are counted too.
    EXPECT_EQ(readProblem(HEAD "  - id: a\n    type: e\n    repeat: expr\n    repeat-expr: 20000000\ntypes:\n  e:\n    seq: []\n"),
              "main.ksy:1:1: more than 10000000 values of user types");
    // 0x10000000000 is 1099511627776, and the message shows the evaluated sum, one more. This
    // limit belongs to a single size, so it is reported at that value.
    EXPECT_EQ(readProblem(HEAD "  - id: a\n    size: 0x10000000000 + 1\n"), "main.ksy:6:11: a size too large: 1099511627777");
}

// Pins both sides of the leaf limit: exactly 10000000 passes, 10000001 does not.
TEST(LayoutLimits, TenMillionLeavesAreReadAndOneMoreIsNot)
{
    Layout layout;
    EXPECT_EQ(readProblem(LayoutFiles{{"main.ksy", HEAD "  - id: a\n    type: b1\n    repeat: expr\n    repeat-expr: 10000000\n"}},
                          &layout),
              "");
    EXPECT_EQ(layout.leaves, 10000000u);
    // The extent is in bytes while the leaves are single bits: 10000000 / 8 = 1250000.
    EXPECT_EQ(layout.extent, 1250000u);
    EXPECT_EQ(readProblem(HEAD "  - id: a\n    type: b1\n    repeat: expr\n    repeat-expr: 10000000\n  - id: b\n    type: u1\n"),
              "main.ksy:1:1: more than 10000000 leaf fields");
}

// Writes a chain of types, each holding one field of the next type, with a u1 at the end. The
// depth must be at least 1, because the top level's field always names t0.
std::string nestedTypes(std::size_t depth)
{
    std::string text = HEAD "  - id: a\n    type: t0\ntypes:\n";
    for (std::size_t k = 0; k < depth; ++k) {
        // With depth 2, t0's x has type t1 and t1's x has type u1. The test k + 1 < depth keeps
        // the last type from naming one that does not exist.
        text += "  t" + std::to_string(k) + ":\n    seq:\n      - id: x\n        type: " +
                (k + 1 < depth ? "t" + std::to_string(k + 1) : std::string("u1")) + "\n";
    }
    return text;
}

TEST(LayoutLimits, NestingOf64TypesIsReadAndDeeperIsNot)
{
    Layout layout;
    EXPECT_EQ(readProblem(LayoutFiles{{"main.ksy", nestedTypes(64)}}, &layout), "");
    // The 64 types wrap a single u1, and wrapping adds no leaves.
    EXPECT_EQ(layout.leaves, 1u);
    const std::string deep = readProblem(nestedTypes(65));
    // Only the reason is checked here, because the line and column depend on how nestedTypes lays
    // out its text.
    EXPECT_NE(deep.find(": nesting beyond 64 levels of types"), std::string::npos) << deep;
}

TEST(LayoutLimits, ALayoutFileOver8MiBIsNotRead)
{
    TempFolder dir;
    std::string text = "meta:\n  id: t\ndoc: |\n";
    // Each round adds 1003 bytes, so the text ends just above the limit. The lines are indented
    // under `doc: |`, which keeps the YAML well formed and leaves the size as the reason for the
    // refusal.
    while (text.size() <= LAYOUT_FILE_MAX) {
        text += "  " + std::string(1000, 'x') + "\n";
    }
    writeFile("big.ksy", std::vector<unsigned char>(text.begin(), text.end()));
    LayoutTree tree;
    LayoutProblem problem;
    EXPECT_FALSE(readLayoutTreeFile("big.ksy", &tree, &problem));
    EXPECT_EQ(layoutProblemWords(problem), "big.ksy: larger than 8 MiB");
    // The same problem object is used again, so this call must replace the earlier reason. Neither
    // message has a line or column, since both concern the file as a whole.
    EXPECT_FALSE(readLayoutTreeFile("missing.ksy", &tree, &problem));
    EXPECT_EQ(layoutProblemWords(problem), "missing.ksy: no such file");
}

TEST(LayoutLimits, ALayoutLongerThanTheFileIsRefusedForIt)
{
    Layout layout;
    // Reading succeeds although the instance lies far out: a layout is read without knowing how
    // long the level will be. The length is checked later, by layoutFitRefusal.
    ASSERT_EQ(readProblem(LayoutFiles{{"main.ksy", HEAD "  - id: a\n    size: 100\ninstances:\n  far:\n    pos: 116010\n    type: u4\n"}},
                          &layout),
              "");
    // The extent is the furthest byte read, 116010 + 4, and not the sum of the sizes, which would
    // be 104.
    EXPECT_EQ(layout.extent, 116014u);
    EXPECT_EQ(layoutFitRefusal(layout, 116010), "the layout reads 116014 bytes, the level file has 116010");
    // A file of exactly the extent fits, so the comparison must not refuse equal lengths.
    EXPECT_EQ(layoutFitRefusal(layout, 116014), "");
}

// ---- Constants ------------------------------------------------------------------------

TEST(LayoutExpressions, KaitaisArithmeticOnConstants)
{
    struct Case {
        const char *text;
        std::int64_t value;
    };
    // Division rounds down and a remainder is not negative, unlike in C++: -7 / 2 gives -4 (C++
    // gives -3), and -7 % 3 gives 2, because -7 = 3 * -3 + 2. The rows 10 - 2 - 3 and 100 / 10 / 5
    // show that operators of one rank group from the left; from the right they would give 11 and
    // 50.
    for (const Case &c : std::vector<Case>{{"7", 7},
                                           {"0x1F", 31},
                                           {"0b101", 5},
                                           {"0o17", 15},
                                           {"1_000", 1000},
                                           {"2 + 3 * 4", 14},
                                           {"(2 + 3) * 4", 20},
                                           {"-7 / 2", -4},
                                           {"7 / -2", -4},
                                           {"-7 % 3", 2},
                                           {"7 % 3", 1},
                                           {"10 - 2 - 3", 5},
                                           {"100 / 10 / 5", 2},
                                           {"--3", 3},
                                           {" 116010 - 1 ", 116009}}) {
        std::int64_t value = 0;
        std::string why;
        // EXPECT, not ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_EQ(evaluateConstant(c.text, &value, &why), ExprStatus::Constant) << c.text << ": " << why;
        EXPECT_EQ(value, c.value) << c.text;
    }
    struct Bad {
        const char *text;
        ExprStatus status;
    };
    // The status tells apart text that is no expression (Malformed), text that needs more than
    // constant arithmetic (NotConstant) and arithmetic without a usable result (OutOfRange). A
    // negative divisor is refused for % but accepted for /, as 7 / -2 above shows. "3 )" counts as
    // NotConstant, while the unclosed "(3" is Malformed.
    for (const Bad &b : std::vector<Bad>{{"", ExprStatus::Malformed},
                                         {"3 +", ExprStatus::Malformed},
                                         {"(3", ExprStatus::Malformed},
                                         {"3 )", ExprStatus::NotConstant},
                                         {"count", ExprStatus::NotConstant},
                                         {"a.b", ExprStatus::NotConstant},
                                         {"1.5", ExprStatus::NotConstant},
                                         {"3 ? 1 : 2", ExprStatus::NotConstant},
                                         {"4 % 0", ExprStatus::OutOfRange},
                                         {"4 % -2", ExprStatus::OutOfRange},
                                         {"9223372036854775807 * 2", ExprStatus::OutOfRange},
                                         {"99999999999999999999", ExprStatus::OutOfRange},
                                         {"0x", ExprStatus::Malformed},
                                         {"1__0", ExprStatus::Malformed}}) {
        std::int64_t value = 0;
        std::string why;
        EXPECT_EQ(evaluateConstant(b.text, &value, &why), b.status) << b.text;
    }
    // Deep nesting is refused, not recursed into.
    std::int64_t value = 0;
    std::string why;
    // The brackets balance, so depth alone makes this Malformed. A parser calling itself once per
    // bracket could run out of stack here and end the whole test program.
    EXPECT_EQ(evaluateConstant(std::string(100000, '(') + "1" + std::string(100000, ')'), &value, &why),
              ExprStatus::Malformed);
    // A chain of minus signs nests just as brackets do and needs the same bound, though a short
    // one such as "--3" is fine.
    EXPECT_EQ(evaluateConstant(std::string(100000, '-') + "1", &value, &why), ExprStatus::Malformed);
}

// ---- The page's tree, libyaml's tree --------------------------------------------

TEST(LayoutTreeJson, ReadsTheSameLayoutAndRefusesAtTheSamePlace)
{
    const std::string yaml = HEAD "  - id: magic\n    contents: [0x41, \"0x42\", 'c']\n  - id: count\n    type: u2\n"
                                  "  - id: name\n    type: strz\n    size: 4\n    encoding: UTF-8\n    doc: \"Gr\\u00fc\\u00dfe\"\n";
    LayoutTree tree;
    LayoutProblem problem;
    ASSERT_TRUE(layoutTreeFromYaml(yaml.data(), yaml.size(), "main.ksy", &tree, &problem));
    const std::string json = layoutTreeToJson(tree);
    LayoutTree back;
    ASSERT_TRUE(layoutTreeFromJson(json.data(), json.size(), "main.ksy", &back, &problem)) << layoutProblemWords(problem);
    // Writing the tree read back must give the same JSON to the byte, so nothing the JSON holds is
    // lost or changed on the way.
    EXPECT_EQ(layoutTreeToJson(back), json);
    Layout a;
    Layout b;
    // No import callback is given, which works because this layout has no imports.
    ASSERT_TRUE(readLayout(tree, nullptr, nullptr, &a, &problem));
    ASSERT_TRUE(readLayout(back, nullptr, nullptr, &b, &problem));
    // ASSERT, because the lines below index seq up to 2.
    ASSERT_EQ(a.types[a.top].seq.size(), 3u);
    // A quoted "0x42" is text, a plain 0x41 a byte.
    EXPECT_EQ(a.types[a.top].seq[0].contents, (std::vector<unsigned char>{0x41, '0', 'x', '4', '2', 'c'}));
    // If the JSON dropped the quoting, b would hold the single byte 0x42 where a holds the four
    // characters of "0x42".
    EXPECT_EQ(b.types[b.top].seq[0].contents, a.types[a.top].seq[0].contents);
    EXPECT_EQ(b.types[b.top].seq[2].doc, "Grüße");

    // A refusal found after the trip through JSON must still point into the YAML text, so each
    // node has to carry its line and column along.
    const std::string bad = HEAD "  - id: a\n    type: u3\n";
    ASSERT_TRUE(layoutTreeFromYaml(bad.data(), bad.size(), "main.ksy", &tree, &problem));
    const std::string badJson = layoutTreeToJson(tree);
    ASSERT_TRUE(layoutTreeFromJson(badJson.data(), badJson.size(), "main.ksy", &back, &problem));
    EXPECT_FALSE(readLayout(back, nullptr, nullptr, &a, &problem));
    EXPECT_EQ(layoutProblemWords(problem), "main.ksy:6:11: unknown type u3");
}

TEST(LayoutTreeJson, RefusesWhatIsNoTree)
{
    struct Case {
        const char *json;
        const char *words;
    };
    // Positions here count in the JSON text itself: the 0 in the fourth row is its ninth
    // character, hence 1:9. The last row, "null", is accepted, so its expected words are empty.
    for (const Case &c : std::vector<Case>{
             {"", "page.ksy:1:1: not a layout tree: a value is missing"},
             {"[1]", "page.ksy:1:1: not a layout tree: a node must be an object"},
             {"{\"line\":1,\"column\":1}", "page.ksy:1:1: not a layout tree: a node has exactly one of \"map\", \"list\" and \"scalar\""},
             {"{\"line\":0,\"column\":1,\"scalar\":\"x\"}", "page.ksy:1:9: not a layout tree: \"line\" must be a whole number from 1"},
             {"{\"line\":1,\"column\":1,\"map\":[{\"line\":1,\"column\":1,\"scalar\":\"k\"}]}",
              "page.ksy:1:28: not a layout tree: \"map\" must hold keys and values in pairs"},
             {"{\"line\":1,\"column\":1,\"scalar\":\"x\",\"extra\":1}", "page.ksy:1:35: not a layout tree: unknown key \"extra\""},
             {"{\"line\":1,\"column\":1,\"scalar\":\"x\"} x", "page.ksy:1:36: not a layout tree: more after the JSON value"},
             {"null", ""},
         }) {
        LayoutTree tree;
        LayoutProblem problem;
        // strlen leaves out the closing NUL, which would otherwise count as text after the JSON
        // value.
        const bool read = layoutTreeFromJson(c.json, strlen(c.json), "page.ksy", &tree, &problem);
        EXPECT_EQ(read ? std::string() : layoutProblemWords(problem), c.words) << c.json;
    }
}

// ---- Vehicles ---------------------------------------------------------------------------

TEST(VehicleEnum, TheShippedLayoutIsTheOneTheTableWrites)
{
    // The path starts from the source folder fixed at build time, so the test does not depend on
    // the folder it is run from.
    const std::vector<unsigned char> shipped = readFile(std::string(KADROMIX_SOURCE_DIR) + "/layouts/vehicle.ksy");
    // Compared byte for byte, so an edit to the shipped file by hand fails as surely as a change
    // in the table. The target named in the message writes the file anew.
    EXPECT_EQ(std::string(shipped.begin(), shipped.end()), vehicleLayoutText())
        << "layouts/vehicle.ksy is stale: cmake --build build/dev --target vehicle_layout";
}

TEST(VehicleEnum, BuiltInAndImportedNamesAreOneListWithTheToolsNames)
{
    Layout builtIn;
    Layout imported;
    ASSERT_EQ(readProblem(LayoutFiles{{"main.ksy", HEAD "  - id: car\n    type: u1\n    enum: vehicle\n"}}, &builtIn), "");
    // An imported enum is named with its layout's id in front, while the built-in one above goes
    // by the bare name.
    ASSERT_EQ(readProblem(LayoutFiles{{"main.ksy", "meta:\n  id: t\n  imports: [vehicle]\nseq:\n  - id: car\n    type: u1\n"
                                                   "    enum: vehicle::vehicle\n"},
                                      {"vehicle.ksy", vehicleLayoutText()}},
                          &imported),
              "");
    const LayoutEnum &a = builtIn.enums[builtIn.types[builtIn.top].seq[0].enumIndex];
    const LayoutEnum &b = imported.enums[imported.types[imported.top].seq[0].enumIndex];
    EXPECT_EQ(a.entries, b.entries);
    // ASSERT, because the loop below indexes entries by code up to this count. It also relies on
    // the entries being in code order without gaps.
    ASSERT_EQ(a.entries.size(), VEHICLE_CODE_COUNT);
    for (std::size_t code = 0; code < VEHICLE_CODE_COUNT; ++code) {
        std::string shown = getCarType(static_cast<unsigned>(code));
        for (char &c : shown) {
            // Enum members are identifiers, so the spaces in the tool's names become underscores
            // before comparing.
            c = c == ' ' ? '_' : c;
        }
        // Only the start has to match, because a member may have its code appended, as in
        // "standard_black_car_14". Two members of one enum may not share a name, so vehicles with
        // the same shown name need that ending.
        EXPECT_EQ(a.entries[code].second.compare(0, shown.size(), shown), 0) << code;
    }
    EXPECT_EQ(a.entries[0].second, "invalid_0");
    EXPECT_EQ(a.entries[2].second, "army_car");
    EXPECT_EQ(a.entries[14].second, "standard_black_car_14");
    // A layout's own enum called vehicle comes before the built-in one.
    Layout own;
    ASSERT_EQ(readProblem(LayoutFiles{{"main.ksy", HEAD "  - id: car\n    type: u1\n    enum: vehicle\nenums:\n  vehicle:\n    1: tank\n"}},
                          &own),
              "");
    // One entry proves the layout's own enum was taken; the built-in one has VEHICLE_CODE_COUNT.
    EXPECT_EQ(own.enums[own.types[own.top].seq[0].enumIndex].entries.size(), 1u);
}

// ---- CP437 --------------------------------------------------------------------------------

TEST(TextEncodings, Cp437IsGlibcsCodePage437)
{
    // The target encoding comes first in iconv_open, the source second.
    iconv_t convert = iconv_open("UTF-8", "CP437");
    // Failure is the value -1 cast to iconv_t, not null, so a null check would miss it.
    ASSERT_NE(reinterpret_cast<std::intptr_t>(convert), -1) << "glibc's iconv has CP437";
    for (unsigned byte = 0; byte < 256; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        char out[8] = {};
        // iconv moves both pointers and lowers both counts as it works, so they are set up afresh
        // for each byte.
        char *inAt = in;
        char *outAt = out;
        std::size_t inLeft = 1;
        std::size_t outLeft = sizeof out;
        ASSERT_NE(iconv(convert, &inAt, &inLeft, &outAt, &outLeft), static_cast<std::size_t>(-1)) << byte;
        std::string ours;
        appendUtf8(&ours, cp437CodePoint(static_cast<unsigned char>(byte)));
        // The output length is the buffer's size less what is left. Building the string with a
        // length matters for byte 0, whose result is one NUL and would otherwise look empty.
        EXPECT_EQ(ours, std::string(out, sizeof out - outLeft)) << "byte " << byte;
    }
    iconv_close(convert);
}

TEST(TextEncodings, EveryByteSurvivesTheTripToTextAndBack)
{
    // The 256 values in order are mostly malformed as UTF-8 and half outside ASCII, so the trip
    // back works only if undecodable bytes are written as escapes.
    std::vector<unsigned char> all(256);
    for (unsigned k = 0; k < 256; ++k) {
        all[k] = static_cast<unsigned char>(k);
    }
    for (const TextEncoding encoding : {TextEncoding::Ascii, TextEncoding::Utf8, TextEncoding::Cp437}) {
        const std::string text = decodeText(encoding, all.data(), all.size());
        for (const char c : text) {
            // The cast matters where char is signed: bytes from 0x80 up, as in any UTF-8 letter
            // outside ASCII, would be negative and wrongly count as below 0x20.
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << textEncodingName(encoding);
        }
        std::vector<unsigned char> back;
        std::string why;
        ASSERT_TRUE(encodeText(encoding, text, &back, &why)) << why;
        EXPECT_EQ(back, all) << textEncodingName(encoding);
    }
    // In order: a, a whole two-byte é, a three-byte sequence cut short by b, an overlong form (C0
    // AF), a backslash and a whole four-byte emoji. The broken bytes come out as \xNN one by one,
    // decoding picks up again at b, and the backslash is doubled so it cannot be taken for an
    // escape.
    const unsigned char utf8[] = {'a', 0xC3, 0xA9, 0xE2, 0x82, 'b', 0xC0, 0xAF, '\\', 0xF0, 0x9F, 0x98, 0x80};
    EXPECT_EQ(decodeText(TextEncoding::Utf8, utf8, sizeof utf8), "aé\\xe2\\x82b\\xc0\\xaf\\\\😀");
    std::vector<unsigned char> bytes;
    std::string why;
    // Encoding refuses a character the target lacks instead of putting a substitute, and names it
    // in the reason.
    EXPECT_FALSE(encodeText(TextEncoding::Ascii, "é", &bytes, &why));
    EXPECT_EQ(why, "'é' is not in ASCII");
    EXPECT_FALSE(encodeText(TextEncoding::Cp437, "€", &bytes, &why));
    // The backslash is reserved for escapes even in UTF-8, which could hold these characters as
    // they are: accepting "\q" would give text that decodes back differently.
    EXPECT_FALSE(encodeText(TextEncoding::Utf8, "a\\q", &bytes, &why));
    EXPECT_EQ(why, "a backslash starts \\\\ or \\xNN only");
}

}  // namespace
