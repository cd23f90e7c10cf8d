// Field records read back: CSV as RFC 4180 has it and JSON Lines, with the
// line each row starts on, and the rules of importing them into a level
// (unknown paths, changed offsets, sizes or types, bad values, another
// level's rows refuse it whole; only changed values are written).
#include "core/field_rows.h"
#include "core/layout.h"
#include "layout_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The expected text in rows serves both outcomes: a leading "!" marks input the reader must
// refuse, followed by the line and reason as rowsProblemWords gives them.
struct CsvCase {
    const char *name;
    const char *text;
    const char *rows;  // each row's line and cells, "3:a|b;4:c|d", or "!LINE: reason"
};
// GoogleTest finds this by the argument's namespace and prints the case's name in a failure,
// instead of dumping the struct's bytes.
void PrintTo(const CsvCase &c, std::ostream *os) { *os << c.name; }

// Flattens the read rows into one string so that a whole result is compared at once. Cells are
// joined by "|" and rows by ";", without escaping. The column names and the present flags are left
// out, so a cell that was not given looks the same as an empty one: "2:a||" is a row of a and two
// empty cells.
std::string rowsWords(const FieldRows &rows)
{
    std::string out;
    for (const FieldRow &row : rows.rows) {
        out += (out.empty() ? "" : ";") + std::to_string(row.line) + ":";
        for (std::size_t k = 0; k < row.cells.size(); ++k) {
            out += (k > 0 ? "|" : "") + row.cells[k];
        }
    }
    return out;
}

class CsvRows : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvRows, AreReadWithTheLineTheyStartOn)
{
    FieldRows rows;
    RowsProblem problem;
    const char *text = GetParam().text;
    // The length comes from strlen, so a case's text cannot hold a zero byte.
    if (readCsvRows(text, strlen(text), &rows, &problem)) {
        EXPECT_EQ(rowsWords(rows), GetParam().rows);
    } else {
        // A refusal becomes words too, so a case that should have been read fails with the
        // reader's reason in the message.
        EXPECT_EQ("!" + rowsProblemWords(problem), GetParam().rows);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4180, CsvRows,
    testing::ValuesIn(std::vector<CsvCase>{
        {"Plain", "path,value\na,1\nb,2\n", "2:a|1;3:b|2"},
        {"Crlf", "path,value\r\na,1\r\nb,2\r\n", "2:a|1;3:b|2"},
        {"NoFinalLineBreak", "path,value\na,1", "2:a|1"},
        {"QuotedComma", "path,value\na,\"1,5\"\n", "2:a|1,5"},
        {"DoubledQuote", "path,value\na,\"say \"\"hi\"\"\"\n", "2:a|say \"hi\""},
        {"LineBreakInside", "path,value\na,\"two\r\nlines\"\nb,3\n", "2:a|two\r\nlines;4:b|3"},
        {"EmptyCells", "path,value,raw\na,,\n", "2:a||"},
        {"BlankLinesSkipped", "path,value\n\na,1\n\n\n", "3:a|1"},
        {"ByteOrderMark", "\xEF\xBB\xBFpath,value\na,1\n", "2:a|1"},
        {"Utf8", "path,value\nname,Grüße\n", "2:name|Grüße"},
        {"TooFewCells", "path,value\na\n", "!2: 1 fields, the header has 2"},
        {"TooManyCells", "path,value\na,1\nb,2,3\n", "!3: 3 fields, the header has 2"},
        {"QuoteNotClosed", "path,value\na,1\nb,\"2\n\n", "!3: a quoted field is not closed"},
        {"TextAfterQuote", "path,value\na,\"1\"x\n", "!2: text after a quoted field's closing quote"},
        {"StrayQuote", "path,value\na,1\"2\n", "!2: a quote inside a field that does not start with one"},
        {"NotUtf8", "path,value\na,1\nb,\xFF\n", "!3: not UTF-8 text"},
        {"NoHeader", "\n\n", "!1: no header row"},
        {"ColumnTwice", "path,path\n", "!1: the column path is named twice"},
    }),
    CaseName());

// A level name that is not UTF-8 is written with \udcXX for each such byte
// (report.h); it reads back as those bytes, so the row names its level.
TEST(JsonLinesRows, ReadBackTheBytesOfANameThatIsNotUtf8)
{
    const char *text = "{\"level\":\"a\\udcff\\udc80b.DAT\",\"path\":\"x\",\"value\":1}\n";
    FieldRows rows;
    RowsProblem problem;
    ASSERT_TRUE(readJsonLinesRows(text, strlen(text), &rows, &problem)) << rowsProblemWords(problem);
    // The expected literal is split after \x80 because a hex escape takes in all hex digits that
    // follow, and the b of "b.DAT" is one.
    EXPECT_EQ(rows.rows[0].cells[0], "a\xff\x80" "b.DAT");
}

TEST(JsonLinesRows, KeysBecomeColumnsAndNumbersKeepTheirText)
{
    // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly, so it survives only if
    // the number's own text is kept. The empty second line checks that skipped lines still count,
    // and the second object gives its keys in another order and ends in CR LF.
    const char *text = "{\"path\":\"a\",\"value\":18446744073709551615}\n\n"
                       "{\"value\":true,\"path\":\"b\",\"raw\":null}\r\n"
                       "{\"path\":\"c\",\"value\":\"x\\u00e9\",\"size\":2}\n";
    FieldRows rows;
    RowsProblem problem;
    ASSERT_TRUE(readJsonLinesRows(text, strlen(text), &rows, &problem)) << rowsProblemWords(problem);
    // Columns stand in the order their keys first appear over all lines, so size, first seen in
    // the last object, comes last, and the earlier rows gain an empty cell for it.
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"path", "value", "raw", "size"}));
    EXPECT_EQ(rowsWords(rows), "1:a|18446744073709551615||;3:b|true||;4:c|xé||2");
    EXPECT_FALSE(rows.rows[1].present[2]);  // null is no value
    // The first object has no size key at all; the present flag is what tells such a padded cell
    // from an empty string that was given.
    EXPECT_FALSE(rows.rows[0].present[3]);
    for (const auto &bad : std::vector<std::pair<const char *, const char *>>{
             {"{\"path\":\"a\"}\n[1]\n", "2: a line must hold one JSON object"},
             {"{\"path\":\"a\",}\n", "1: not JSON: an object's key must be a string (column 13)"},
             {"{\"path\":\"a\",\"path\":\"b\"}\n", "1: the key path is given twice"},
             {"{\"path\":{\"x\":1}}\n", "1: the value of path must be a string, a number or true/false"},
             // Only the report writer's escapes of single bytes stand alone.
             {"{\"level\":\"\\udc7f\"}\n", "1: not JSON: a lone surrogate in a string (column 17)"},
             {"{\"level\":\"\\ud800\"}\n", "1: not JSON: a lone surrogate in a string (column 17)"},
         }) {
        EXPECT_FALSE(readJsonLinesRows(bad.first, strlen(bad.first), &rows, &problem)) << bad.first;
        EXPECT_EQ(rowsProblemWords(problem), bad.second);
    }
}

// ---- Importing rows ----------------------------------------------------------------

const char *const layoutText =
    "meta:\n  id: t\n  endian: le\n  encoding: ASCII\nseq:\n  - id: hp\n    type: u2\n    valid:\n      max: 1000\n"
    "  - id: kind\n    type: u1\n    enum: vehicle\n  - id: name\n    type: strz\n    size: 6\n  - id: ratio\n    type: f4\n";

// Parses layoutText afresh for each test. The fields follow one another without gaps: hp at 0,
// kind at 2, name at 3 to 8, ratio at 9 to 12, 13 bytes in all. A failure is recorded with
// ADD_FAILURE because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value.
Layout importLayout()
{
    Layout layout;
    LayoutTree tree;
    LayoutProblem problem;
    const std::string text = layoutText;
    if (!layoutTreeFromYaml(text.data(), text.size(), "t.ksy", &tree, &problem) ||
        !readLayout(tree, nullptr, nullptr, &layout, &problem)) {
        ADD_FAILURE() << layoutProblemWords(problem);
    }
    return layout;
}

// hp 48, kind army_car, name "AB" with junk after its zero, ratio 0.5.
std::vector<unsigned char> importLevel()
{
    // Numbers are little-endian: 48, 0 is hp 48, and the last four bytes are 0x3F000000, which is
    // 0.5 as a float. The x and y after the name's zero show whether a name that was not edited
    // keeps its bytes.
    return {48, 0, 2, 'A', 'B', 0, 'x', 'y', 0, 0, 0, 0, 0x3F};
}

const char *const header = "level,path,section,offset,offset_in_section,size,type,value,raw,valid\n";

struct ImportCase {
    const char *name;
    const char *rows;        // CSV after the header
    const char *outcome;     // "written: PATH before -> after, ...", "unchanged", or "refused LINE: reason"
    const char *bytesAfter;  // hex of the level after, when written
};
void PrintTo(const ImportCase &c, std::ostream *os) { *os << c.name; }

class ImportRows : public testing::TestWithParam<ImportCase> {};

TEST_P(ImportRows, FollowTheRules)
{
    const ImportCase &c = GetParam();
    const Layout layout = importLayout();
    std::vector<unsigned char> level = importLevel();
    const std::vector<unsigned char> before = level;
    const std::string text = std::string(header) + c.rows;
    FieldRows rows;
    RowsProblem problem;
    ASSERT_TRUE(readCsvRows(text.data(), text.size(), &rows, &problem)) << rowsProblemWords(problem);
    // The call gets no length for the level, so the buffer must cover the whole layout, here 13
    // bytes. The name is what the rows' level column is held against.
    const RowsImportOutcome outcome = importFieldRows(layout, level.data(), rows, "GAME01.DAT");
    std::string words;
    switch (outcome.status) {
    case RowsImportStatus::Unchanged:
        words = "unchanged";
        break;
    case RowsImportStatus::Refused:
        words = "refused " + rowsProblemWords(outcome.refusal);
        break;
    case RowsImportStatus::Written:
        words = "written:";
        // Changes are expected in the order of the rows, not of their offsets: with ratio given
        // before hp, ratio is named first.
        for (const RowsChange &change : outcome.changes) {
            words += " " + change.path + " " + change.before + " -> " + change.after + " (line " +
                     std::to_string(change.line) + ")";
        }
        break;
    }
    EXPECT_EQ(words, c.outcome);
    if (outcome.status != RowsImportStatus::Written) {
        // A refusal must leave the level whole even when good rows came before the bad one: in
        // BadValue the row setting hp to 5 is valid, yet hp must stay 48.
        EXPECT_EQ(level, before);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    std::string after;
    for (const unsigned char b : level) {
        after += hex[b >> 4];
        after += hex[b & 0xF];
    }
    EXPECT_EQ(after, c.bytesAfter);
}

// The macros build a full ten-cell row by joining string literals, so value must itself be a
// literal. It goes into the CSV as it stands, which is why a name with a comma needs its own
// quotes, as in "\"Q,R\"". The place, size and type cells agree with the layout, leaving the value
// as the one thing a case edits.
#define ROW_HP(value) "GAME01.DAT,hp,1,0,0,2,u2le," value ",,..1000\n"
#define ROW_KIND(value) "GAME01.DAT,kind,1,2,2,1,u1," value ",2,\n"
#define ROW_NAME(value) "GAME01.DAT,name,1,3,3,6,strz," value ",,\n"
#define ROW_RATIO(value) "GAME01.DAT,ratio,2,9,1,4,f4le," value ",,\n"

// Values are compared once parsed, not as text: 0x30, 2 and 5e-1 equal what the level holds, so
// nothing changes. Writing hp 100 gives 6400 and leaves the junk 7879 after the name, while
// writing Q,R zeroes the rest of its six bytes. The kind row's raw cell stays 2 while
// burning_army_car is written as 3, so a stale raw cell does not refuse a row. TOOLONG fails at 5
// bytes because the sixth is kept for the closing zero.
INSTANTIATE_TEST_SUITE_P(
    Csv, ImportRows,
    testing::ValuesIn(std::vector<ImportCase>{
        {"UneditedIsUnchanged", ROW_HP("48") ROW_KIND("army_car") ROW_NAME("AB") ROW_RATIO("0.5"), "unchanged", ""},
        {"SameValueWrittenOtherwise", ROW_HP("0x30") ROW_KIND("2") ROW_NAME("AB") ROW_RATIO("5e-1"), "unchanged", ""},
        {"OnlyChangedRowsWritten", ROW_HP("100") ROW_KIND("army_car") ROW_NAME("AB") ROW_RATIO("0.5"),
         "written: hp 48 -> 100 (line 2)", "6400024142007879000000003f"},
        {"TextAndEnumAndReal", ROW_KIND("burning_army_car") ROW_NAME("\"Q,R\"") ROW_RATIO("-2"),
         "written: kind army_car -> burning_army_car (line 2) name AB -> Q,R (line 3) ratio 0.5 -> -2 (line 4)",
         "300003512c52000000000000c0"},
        {"RowsInAnyOrderAndSubset", ROW_RATIO("1") ROW_HP("7"), "written: ratio 0.5 -> 1 (line 2) hp 48 -> 7 (line 3)",
         "0700024142007879000000803f"},
        {"UnknownPath", ROW_HP("48") "GAME01.DAT,hp2,1,0,0,2,u2le,1,,\n", "refused 3: no field hp2 in the layout", ""},
        {"ChangedOffset", "GAME01.DAT,hp,1,4,4,2,u2le,100,,\n", "refused 2: hp is at offset 0 in this layout, not 4", ""},
        {"ChangedType", "GAME01.DAT,hp,1,0,0,2,u2be,100,,\n", "refused 2: hp is of type u2le in this layout, not u2be", ""},
        {"ChangedSize", "GAME01.DAT,name,1,3,3,8,strz,AB,,\n", "refused 2: name has the size 6 in this layout, not 8", ""},
        {"BadValue", ROW_HP("5") ROW_KIND("tank"), "refused 3: kind: tank is no number and no name of vehicle (allowed: 0..255 or a name: invalid_0, invalid_1, army_car, burning_army_car, damaged_army_car, train_head_5, train_head_6, burning_train_head, damaged_train_head, train_section_9, train_section_10, burning_train_section, damaged_train_section, standard_black_car_13, standard_black_car_14, burning_black_car, damaged_black_car, on_signal_fire_car)", ""},
        {"BreaksValid", ROW_HP("1001"), "refused 2: hp: 1001 out of range (allowed: 0..1000)", ""},
        {"TooLongText", ROW_NAME("TOOLONG"), "refused 2: name: TOOLONG is 7 bytes (allowed: text of at most 5 bytes in ASCII)", ""},
        {"AnotherLevel", ROW_HP("5") "GAME02.DAT,kind,1,2,2,1,u1,3,3,\n",
         "refused 3: the row is for the level GAME02.DAT, not GAME01.DAT", ""},
        {"PathTwice", ROW_HP("5") ROW_HP("6"), "refused 3: hp is given again (first at line 2)", ""},
        {"NoPath", ",,,,,,,5,,\n", "refused 2: the row names no path", ""},
    }),
    CaseName());

// The suite name does not clash with the table's, since INSTANTIATE_TEST_SUITE_P registers that
// one as Csv/ImportRows.
TEST(ImportRows, NeedPathAndValueColumnsAndTakeRowsWithoutTheOthers)
{
    const Layout layout = importLayout();
    std::vector<unsigned char> level = importLevel();
    FieldRows rows;
    RowsProblem problem;
    const char *noValue = "path,offset\nhp,0\n";
    ASSERT_TRUE(readCsvRows(noValue, strlen(noValue), &rows, &problem));
    RowsImportOutcome outcome = importFieldRows(layout, level.data(), rows, "GAME01.DAT");
    EXPECT_EQ(outcome.status, RowsImportStatus::Refused);
    EXPECT_EQ(rowsProblemWords(outcome.refusal), "1: no value column");
    // Only path and value: nothing else is checked.
    const char *bare = "{\"path\":\"hp\",\"value\":9}\n";
    // The same rows object is filled again, so the columns of the CSV read before must not linger,
    // or the import would be judged by them.
    ASSERT_TRUE(readJsonLinesRows(bare, strlen(bare), &rows, &problem));
    outcome = importFieldRows(layout, level.data(), rows, "GAME01.DAT");
    ASSERT_EQ(outcome.status, RowsImportStatus::Written);
    // hp is little-endian, so its low byte comes first and holds the 9.
    EXPECT_EQ(level[0], 9);
}

}  // namespace
