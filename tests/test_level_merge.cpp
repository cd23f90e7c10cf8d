// test_level_merge.cpp - the merge of core/level_merge.h on small edits of one
// level, as a table of cases (which side changed which bytes, and what must
// come out: the bytes, the conflicts, the counts), the tails of lengths that
// differ, a preferred side, three sides; with a layout, fields as units (a
// number changed in two bytes by two sides, two bit fields of one byte, the
// bits of a byte no field holds); and the text of core/level_text.h where
// a field cannot give back its bytes (a strz's bytes after its terminator,
// a NaN, long raw bytes, a byte half held by bit fields), whose bytes must
// stay in the hex lines.
//
// Relies on layout_file.h's YAML reader for the layouts (libyaml).
#include "core/layout.h"
#include "core/level_layout.h"
#include "core/level_merge.h"
#include "core/level_text.h"
#include "layout_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes level(std::size_t tail = 0)
{
    Bytes bytes(LEVEL_FILE_SIZE + tail);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    }
    return bytes;
}

Bytes with(Bytes bytes, std::size_t offset, std::vector<unsigned char> data)
{
    for (std::size_t i = 0; i < data.size(); ++i) {
        bytes[offset + i] = data[i];
    }
    return bytes;
}

MergeInput in(const Bytes &bytes)
{
    return MergeInput{bytes.data(), bytes.size()};
}

struct MergeCase {
    const char *name;
    Bytes ours;
    Bytes theirs;
    std::size_t prefer;
    Bytes expected;  // the result when no conflict is left
    std::vector<std::pair<std::uint64_t, std::uint64_t>> conflicts;  // first, last
    std::size_t unresolved;
};

void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, TakesEachSidesChangesAndNamesTheConflicts)
{
    const MergeCase &c = GetParam();
    const Bytes base = level();
    LevelMerge merge;
    std::string why;
    ASSERT_TRUE(mergeLevels(in(base), {in(c.ours), in(c.theirs)}, nullptr, c.prefer, &merge, &why)) << why;
    ASSERT_EQ(merge.conflicts.size(), c.conflicts.size());
    for (std::size_t i = 0; i < c.conflicts.size(); ++i) {
        EXPECT_EQ(merge.conflicts[i].first, c.conflicts[i].first) << i;
        EXPECT_EQ(merge.conflicts[i].last, c.conflicts[i].second) << i;
        EXPECT_EQ(merge.conflicts[i].sideA, 0u);
        EXPECT_EQ(merge.conflicts[i].sideB, 1u);
    }
    EXPECT_EQ(merge.unresolved, c.unresolved);
    if (c.unresolved == 0) {
        EXPECT_TRUE(merge.result == c.expected);
    }
}

const Bytes BASE = level();
const unsigned char B100 = BASE[100];

INSTANTIATE_TEST_SUITE_P(
    Bytes, Merge,
    ::testing::ValuesIn(std::vector<MergeCase>{
        {"nothing changed", BASE, BASE, MERGE_NO_PREFERENCE, BASE, {}, 0},
        {"ours only", with(BASE, 10, {1, 2}), BASE, MERGE_NO_PREFERENCE, with(BASE, 10, {1, 2}), {}, 0},
        {"theirs only", BASE, with(BASE, 50000, {9}), MERGE_NO_PREFERENCE, with(BASE, 50000, {9}), {}, 0},
        {"both, apart", with(BASE, 10, {1}), with(BASE, 50000, {9}), MERGE_NO_PREFERENCE,
         with(with(BASE, 10, {1}), 50000, {9}), {}, 0},
        {"both, next to each other", with(BASE, 10, {1}), with(BASE, 11, {9}), MERGE_NO_PREFERENCE,
         with(BASE, 10, {1, 9}), {}, 0},
        {"both, alike", with(BASE, 10, {1, 2}), with(BASE, 10, {1, 2}), MERGE_NO_PREFERENCE, with(BASE, 10, {1, 2}),
         {}, 0},
        {"a run in conflict", with(BASE, 100, {1, 2, 3}), with(BASE, 100, {4, 5, 6}), MERGE_NO_PREFERENCE, {},
         {{100, 102}}, 1},
        {"a byte alike splits two runs", with(BASE, 100, {1, 7, 3}), with(BASE, 100, {4, 7, 6}),
         MERGE_NO_PREFERENCE, {}, {{100, 100}, {102, 102}}, 2},
        // Sections 1 and 2 meet at 8: a run across them is two conflicts.
        {"a run across two sections", with(BASE, 6, {1, 1, 1, 1}), with(BASE, 6, {2, 2, 2, 2}),
         MERGE_NO_PREFERENCE, {}, {{6, 7}, {8, 9}}, 2},
        {"ours wins", with(BASE, 100, {1, 2}), with(with(BASE, 100, {3, 4}), 300, {5}), 0,
         with(with(BASE, 100, {1, 2}), 300, {5}), {{100, 101}}, 0},
        // A byte only ours changed is ours' still; theirs wins where both did.
        {"theirs wins", with(BASE, 100, {1, 2}), with(BASE, 100, {B100, 4}), 1, with(BASE, 100, {1, 4}),
         {{101, 101}}, 0},
    }));

TEST(MergeTails, OfOneLengthMergeByteByByteAndOfOthersWhole)
{
    const Bytes base = level(100);
    const Bytes longer = level(300);
    // One length: bytes of the tail merge as the image's do.
    LevelMerge merge;
    std::string why;
    ASSERT_TRUE(mergeLevels(in(base), {in(with(base, LEVEL_FILE_SIZE + 5, {1})), in(with(base, 3, {2}))}, nullptr,
                            MERGE_NO_PREFERENCE, &merge, &why));
    EXPECT_TRUE(merge.result == with(with(base, LEVEL_FILE_SIZE + 5, {1}), 3, {2}));
    EXPECT_EQ(merge.sections[LEVEL_SECTION_COUNT].changed[0], 1u);
    // One side kept the base's tail: the other's is taken whole.
    ASSERT_TRUE(mergeLevels(in(base), {in(with(base, 3, {2})), in(longer)}, nullptr, MERGE_NO_PREFERENCE, &merge,
                            &why));
    EXPECT_EQ(merge.unresolved, 0u);
    Bytes expected = with(longer, 3, {2});
    EXPECT_TRUE(merge.result == expected);
    // Both changed it, to lengths that differ: one conflict, the whole tail.
    ASSERT_TRUE(mergeLevels(in(base), {in(level(0)), in(longer)}, nullptr, MERGE_NO_PREFERENCE, &merge, &why));
    ASSERT_EQ(merge.conflicts.size(), 1u);
    EXPECT_TRUE(merge.conflicts[0].tail);
    EXPECT_EQ(merge.conflicts[0].section, LEVEL_SECTION_COUNT);
    EXPECT_EQ(merge.conflicts[0].first, LEVEL_FILE_SIZE);
    EXPECT_EQ(merge.unresolved, 1u);
    // ... which a side may win.
    ASSERT_TRUE(mergeLevels(in(base), {in(level(0)), in(longer)}, nullptr, 1, &merge, &why));
    EXPECT_EQ(merge.unresolved, 0u);
    EXPECT_TRUE(merge.result == longer);
    // Both to one new tail: fine.
    ASSERT_TRUE(mergeLevels(in(base), {in(longer), in(longer)}, nullptr, MERGE_NO_PREFERENCE, &merge, &why));
    EXPECT_EQ(merge.unresolved, 0u);
    EXPECT_TRUE(merge.result == longer);
}

TEST(MergeSides, ThreeSidesAgreeOrNameTheTwoThatDiffer)
{
    const Bytes base = level();
    LevelMerge merge;
    std::string why;
    ASSERT_TRUE(mergeLevels(in(base), {in(with(base, 10, {1})), in(with(base, 20, {2})), in(with(base, 10, {1}))},
                            nullptr, MERGE_NO_PREFERENCE, &merge, &why));
    EXPECT_EQ(merge.unresolved, 0u);
    EXPECT_TRUE(merge.result == with(with(base, 10, {1}), 20, {2}));
    ASSERT_TRUE(mergeLevels(in(base), {in(with(base, 10, {1})), in(base), in(with(base, 10, {3}))}, nullptr,
                            MERGE_NO_PREFERENCE, &merge, &why));
    ASSERT_EQ(merge.conflicts.size(), 1u);
    EXPECT_EQ(merge.conflicts[0].sideA, 0u);
    EXPECT_EQ(merge.conflicts[0].sideB, 2u);
}

Layout layoutOf(const std::string &yaml)
{
    LayoutTree tree;
    LayoutProblem problem;
    Layout layout;
    if (!layoutTreeFromYaml(yaml.data(), yaml.size(), "t.ksy", &tree, &problem) ||
        !readLayout(tree, nullptr, nullptr, &layout, &problem)) {
        ADD_FAILURE() << layoutProblemWords(problem);
    }
    return layout;
}

// At 0x08, in section 2: a u2, two flags and a b3 sharing one byte (three
// bits held by no field), a strz of 6, a real, 20 raw bytes.
const char RECORD_LAYOUT[] = "meta: {id: t, endian: le}\n"
                             "seq:\n"
                             "  - {id: head, size: 8}\n"
                             "  - {id: hp, type: u2}\n"
                             "  - {id: armed, type: b1}\n"
                             "  - {id: damaged, type: b1}\n"
                             "  - {id: team, type: b3}\n"
                             "  - {id: name, type: strz, size: 6, encoding: ASCII}\n"
                             "  - {id: speed, type: f4}\n"
                             "  - {id: blob, size: 20}\n";

TEST(MergeFields, AFieldIsOneUnitAndBitsOfOneByteAreNot)
{
    const Layout layout = layoutOf(RECORD_LAYOUT);
    const Bytes base = level();
    const unsigned char flags = base[10];
    struct Case {
        const char *name;
        Bytes ours;
        Bytes theirs;
        const char *conflictField;  // null: merges
        Bytes expected;
    } cases[] = {
        {"one u2, a byte each", with(base, 8, {1}), with(base, 9, {2}), "hp", {}},
        {"two flags of one byte", with(base, 10, {static_cast<unsigned char>(flags ^ 0x80)}),
         with(base, 10, {static_cast<unsigned char>(flags ^ 0x40)}), nullptr,
         with(base, 10, {static_cast<unsigned char>(flags ^ 0xC0)})},
        // The low three bits of that byte are no field's: one unit of their own.
        {"a flag beside the bits no field holds", with(base, 10, {static_cast<unsigned char>(flags ^ 0x80)}),
         with(base, 10, {static_cast<unsigned char>(flags ^ 0x01)}), nullptr,
         with(base, 10, {static_cast<unsigned char>(flags ^ 0x81)})},
        {"the bits no field holds, differently", with(base, 10, {static_cast<unsigned char>(flags ^ 0x01)}),
         with(base, 10, {static_cast<unsigned char>(flags ^ 0x02)}), "", {}},
        {"different fields of the record", with(base, 8, {1, 2}), with(base, 17, {0, 0, 0x80, 0x3f}), nullptr,
         with(with(base, 8, {1, 2}), 17, {0, 0, 0x80, 0x3f})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LevelMerge merge;
        std::string why;
        ASSERT_TRUE(mergeLevels(in(base), {in(c.ours), in(c.theirs)}, &layout, MERGE_NO_PREFERENCE, &merge, &why));
        if (c.conflictField == nullptr) {
            EXPECT_EQ(merge.unresolved, 0u);
            EXPECT_TRUE(merge.result == c.expected);
        } else {
            ASSERT_EQ(merge.conflicts.size(), 1u);
            EXPECT_EQ(merge.conflicts[0].field, c.conflictField);
        }
    }
    // Without the layout the u2 merges byte by byte into a number neither side wrote.
    LevelMerge merge;
    std::string why;
    ASSERT_TRUE(
        mergeLevels(in(base), {in(with(base, 8, {1})), in(with(base, 9, {2}))}, nullptr, MERGE_NO_PREFERENCE, &merge, &why));
    EXPECT_EQ(merge.unresolved, 0u);
    // With it, a side may win the field whole.
    ASSERT_TRUE(mergeLevels(in(base), {in(with(base, 8, {1})), in(with(base, 9, {2}))}, &layout, 1, &merge, &why));
    EXPECT_TRUE(merge.result == with(base, 9, {2}));
}

// The line of the text that starts with `start`, or "".
std::string lineStarting(const std::string &text, const std::string &start)
{
    const std::string::size_type at = text.find("\n" + start);
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(LevelText, BytesAFieldDoesNotShowStayInHex)
{
    const Layout layout = layoutOf(RECORD_LAYOUT);
    Bytes file = level();
    // name: "ab", its terminator, then 3 bytes no value shows; speed: a NaN.
    file = with(file, 11, {'a', 'b', 0, 'x', 'y', 'z'});
    file = with(file, 17, {0x01, 0x00, 0xc0, 0x7f});
    const std::string text = levelText(file.data(), file.size(), &layout);
    EXPECT_EQ(lineStarting(text, "0x00008 +0x0000  hp"), "0x00008 +0x0000  hp = " +
                                                             std::to_string(file[8] | file[9] << 8));
    EXPECT_EQ(lineStarting(text, "0x0000b +0x0003  name"), "0x0000b +0x0003  name = \"ab\"");
    EXPECT_EQ(lineStarting(text, "0x00011 +0x0009  speed"), "0x00011 +0x0009  speed = nan");
    EXPECT_EQ(lineStarting(text, "0x00015 +0x000d  blob"), "0x00015 +0x000d  blob: 20 bytes, in hex");
    // The section's first row: hp and name's first bytes are shown by
    // fields; the flags' byte (three bits no field holds), name's bytes
    // after its terminator, the NaN and the blob stay.
    char row[128];
    snprintf(row, sizeof row, "0x00008 +0x0000        %02x          78 79  7a 01 00 c0 7f %02x %02x %02x  |",
             file[10], file[21], file[22], file[23]);
    EXPECT_EQ(lineStarting(text, "0x00008 +0x0000        ").substr(0, strlen(row)), row);
    // The fields' lines come before the row their first shown byte is in.
    EXPECT_LT(text.find("hp = "), text.find("0x00008 +0x0000        "));
    EXPECT_GT(text.find("name = "), text.find("0x00008 +0x0000        "));
}

}  // namespace
