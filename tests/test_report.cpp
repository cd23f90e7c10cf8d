// test_report.cpp - names shown safely and JSON strings: each case gives the
// bytes of a name, what a message must show (as GNU ls 9.1 printed it with
// --quoting-style=shell-escape in C.UTF-8 for the same name, where that is
// the same; ls leaves bidirectional controls raw) and the JSON string; report records as the one writer prints
// them in each style; and CSV fields quoted as RFC 4180 asks. The
// end-to-end tests check the JSON with Python's own parser and the quoting
// with bash and GNU ls.
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct NameCase {
    const char *name;  // the case's name in the test list
    std::string bytes;
    const char *shown;
    const char *json;
};

class ReportNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReportNames, AreShownAndWrittenSafely)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(shownName(c.bytes), c.shown);
    EXPECT_EQ(jsonString(c.bytes), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReportNames,
    ::testing::ValuesIn(std::vector<NameCase>{
        {"Plain", "GAME01.DAT", "GAME01.DAT", "\"GAME01.DAT\""},
        // Spaces, quotes and backslashes alone leave a message's name as it
        // always was; JSON escapes what it must.
        {"SpaceAndQuotes", "my \"lev'el\\.DAT", "my \"lev'el\\.DAT", "\"my \\\"lev'el\\\\.DAT\""},
        {"Utf8", "\xd0\xa3\xd1\x80\xd0\xbe\xd0\xb2\xd0\xb5\xd0\xbd\xd1\x8c.DAT",
         "\xd0\xa3\xd1\x80\xd0\xbe\xd0\xb2\xd0\xb5\xd0\xbd\xd1\x8c.DAT",
         "\"\xd0\xa3\xd1\x80\xd0\xbe\xd0\xb2\xd0\xb5\xd0\xbd\xd1\x8c.DAT\""},
        {"NewlineInside", "a\nb", "'a'$'\\n''b'", "\"a\\nb\""},
        {"NewlineFirst", "\nb", "''$'\\n''b'", "\"\\nb\""},
        {"NewlineLast", "a\n", "'a'$'\\n'", "\"a\\n\""},
        {"RunOfControls", "a\n\tb", "'a'$'\\n\\t''b'", "\"a\\n\\tb\""},
        {"OctalControl", std::string("\x01", 1), "''$'\\001'", "\"\\u0001\""},
        {"Delete", "a\x7f", "'a'$'\\177'", "\"a\x7f\""},
        {"C1Control", "\xc2\x85x", "''$'\\302\\205''x'", "\"\xc2\x85x\""},
        {"BackslashAndNewline", "\\\n", "'\\'$'\\n'", "\"\\\\\\n\""},
        {"QuoteAndNewline", "x'y\nz", "'x'\\''y'$'\\n''z'", "\"x'y\\nz\""},
        {"InvalidByte", "a\xff" "b", "'a'$'\\377''b'", "\"a\\udcffb\""},
        {"Utf8BeforeControl", "\xc3\xa9\n", "'\xc3\xa9'$'\\n'", "\"\xc3\xa9\\n\""},
        // Not UTF-8 although each looks close: a lone continuation byte, a
        // cut sequence, an overlong '/', an encoded surrogate.
        {"LoneContinuation", "\x80", "''$'\\200'", "\"\\udc80\""},
        {"CutSequence", "\xe2\x82", "''$'\\342\\202'", "\"\\udce2\\udc82\""},
        {"Overlong", "\xc0\xaf", "''$'\\300\\257'", "\"\\udcc0\\udcaf\""},
        {"EncodedSurrogate", "\xed\xa0\x80", "''$'\\355\\240\\200'", "\"\\udced\\udca0\\udc80\""},
        {"LargestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"PastLargest", "\xf4\x90\x80\x80", "''$'\\364\\220\\200\\200'", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        // Bidirectional controls, which ls leaves raw: shown raw they would
        // turn the rest of the line around ("evil\u202eTAD.exe" reads as
        // "evilexe.DAT").
        {"RightToLeftOverride", "evil\xe2\x80\xaeTAD.exe", "'evil'$'\\342\\200\\256''TAD.exe'",
         "\"evil\xe2\x80\xaeTAD.exe\""},
        {"IsolatesAndMarks", "a\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c", "'a'$'\\342\\201\\246\\342\\200\\217\\330\\234'",
         "\"a\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c\""},
        // Their neighbours are plain text: U+2029 (a separator), U+200D
        // (the zero-width joiner of emoji).
        {"NextToBidiControls", "a\xe2\x80\xa9\xe2\x80\x8d", "a\xe2\x80\xa9\xe2\x80\x8d", "\"a\xe2\x80\xa9\xe2\x80\x8d\""},
    }),
    [](const ::testing::TestParamInfo<NameCase> &param) { return std::string(param.param.name); });

// ---- Records and the one writer ------------------------------------------------------

// What a record prints in each style through writeRecord, captured.
std::string written(ReportStyle style, const std::vector<ReportRecord> &records,
                    std::vector<const char *> columns = {})
{
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    if (out == nullptr) {
        return std::string();
    }
    ReportWriter writer = reportWriter(style, out, std::move(columns));
    for (const ReportRecord &record : records) {
        writeRecord(&writer, record);
    }
    std::string text;
    rewind(out);
    for (int c = fgetc(out); c != EOF; c = fgetc(out)) {
        text += static_cast<char>(c);
    }
    fclose(out);
    return text;
}

// A section line of an import, as --import makes it: every kind of value,
// and names that need quoting in the text, in JSON and in CSV alike.
ReportRecord importedSection()
{
    ReportRecord record = sectionRecord("lev\nel.DAT", 8);
    addName(&record, "path", "in,\"x\"/expr09.dat");
    addStatus(&record, "replaced");
    addCount(&record, "bytes_changed", 3);
    addFlag(&record, "dry_run", false);
    addCrc32(&record, "crc32", 0x0000abcdu);
    record.text = textName(&record, "in,\"x\"/expr09.dat") + ": replaced, " + textName(&record, "lev\nel.DAT") +
                  "\n";
    return record;
}

TEST(ReportRecords, OneRecordInEveryStyle)
{
    const std::vector<ReportRecord> records{importedSection()};
    EXPECT_EQ(written(ReportStyle::Text, records), "in,\"x\"/expr09.dat: replaced, 'lev'$'\\n''el.DAT'\n");
    EXPECT_EQ(written(ReportStyle::Json, records),
              "{\"level\":\"lev\\nel.DAT\",\"section\":9,\"file\":\"expr09.dat\",\"offset\":113512,\"size\":437,"
              "\"path\":\"in,\\\"x\\\"/expr09.dat\",\"status\":\"replaced\",\"bytes_changed\":3,\"dry_run\":false,"
              "\"crc32\":\"0000abcd\"}\n");
    EXPECT_EQ(written(ReportStyle::Csv, records, {"level", "section", "offset", "path", "status", "crc32", "backup"}),
              "level,section,offset,path,status,crc32,backup\r\n"
              "\"lev\nel.DAT\",9,113512,\"in,\"\"x\"\"/expr09.dat\",replaced,0000abcd,\r\n");
    EXPECT_EQ(written(ReportStyle::Quiet, records), "");
}

TEST(ReportRecords, TextOnlyAndMachineOnlyRecordsKeepToTheirStyles)
{
    ReportRecord head = textRecord();
    head.text = textName(&head, "a\x1b[31m.DAT") + ":\n";
    ReportRecord unchanged = levelRecord("A.DAT");
    addStatus(&unchanged, "same");
    const std::vector<ReportRecord> records{head, unchanged};
    EXPECT_EQ(written(ReportStyle::Text, records), "'a'$'\\033''[31m.DAT':\n");
    EXPECT_EQ(written(ReportStyle::Json, records), "{\"level\":\"A.DAT\",\"status\":\"same\"}\n");
    // The header comes with the first row, not with a record that has none.
    EXPECT_EQ(written(ReportStyle::Csv, records, {"level", "status"}), "level,status\r\nA.DAT,same\r\n");
    EXPECT_EQ(written(ReportStyle::Csv, {head}, {"level"}), "");
}

// A field's record: numbers as written (a negative one, a real), no value
// at all, a flag; the level's name guarded where a spreadsheet would run it.
TEST(ReportRecords, NumbersAndNoValueInEveryStyle)
{
    ReportRecord record = levelRecord("=HYPERLINK(\"x\").DAT");
    addNumber(&record, "value", "-30595");
    addNumber(&record, "real", "2.5e-07");
    addNull(&record, "section");
    addFlag(&record, "flagged", true);
    const std::vector<ReportRecord> records{record};
    EXPECT_EQ(written(ReportStyle::Json, records),
              "{\"level\":\"=HYPERLINK(\\\"x\\\").DAT\",\"value\":-30595,\"real\":2.5e-07,\"section\":null,"
              "\"flagged\":true}\n");
    EXPECT_EQ(written(ReportStyle::Csv, records, {"level", "section", "value", "real", "flagged"}),
              "level,section,value,real,flagged\r\n\"'=HYPERLINK(\"\"x\"\").DAT\",,-30595,2.5e-07,true\r\n");
}

struct GuardCase {
    const char *name;
    std::string given;
    std::string cell;
};

class ReportCsvGuard : public ::testing::TestWithParam<GuardCase> {};

// A cell a spreadsheet would take for a formula gets a quote, and the quote
// comes off again: every name reads back as itself.
TEST_P(ReportCsvGuard, KeepsSpreadsheetsFromRunningNamesAndReadsThemBack)
{
    EXPECT_EQ(csvGuardedName(GetParam().given), GetParam().cell);
    EXPECT_EQ(csvNameOf(GetParam().cell), GetParam().given);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReportCsvGuard,
    ::testing::ValuesIn(std::vector<GuardCase>{
        {"Plain", "GAME01.DAT", "GAME01.DAT"},
        {"Empty", "", ""},
        {"Equals", "=1+1", "'=1+1"},
        {"Plus", "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"Minus", "-2+3", "'-2+3"},
        {"At", "@SUM(A1)", "'@SUM(A1)"},
        {"Tab", "\t=1", "'\t=1"},
        {"CarriageReturn", "\r=1", "'\r=1"},
        // A name that starts with the quote itself keeps it behind a guard.
        {"Quote", "'=1", "''=1"},
        {"QuoteAlone", "'", "''"},
        {"QuoteLater", "a'=1", "a'=1"},
        {"EqualsLater", "a=1", "a=1"},
    }),
    [](const ::testing::TestParamInfo<GuardCase> &param) { return std::string(param.param.name); });

struct CsvCase {
    const char *name;
    std::string bytes;
    std::string field;
};

class ReportCsvFields : public ::testing::TestWithParam<CsvCase> {};

TEST_P(ReportCsvFields, AreQuotedAsRfc4180Asks)
{
    EXPECT_EQ(csvField(GetParam().bytes), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReportCsvFields,
    ::testing::ValuesIn(std::vector<CsvCase>{
        {"Plain", "GAME01.DAT", "GAME01.DAT"},
        {"Empty", "", ""},
        {"Comma", "a,b", "\"a,b\""},
        {"Quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
        {"LoneQuote", "\"", "\"\"\"\""},
        {"LineFeed", "a\nb", "\"a\nb\""},
        {"CarriageReturn", "a\rb", "\"a\rb\""},
        {"CrLf", "a\r\nb", "\"a\r\nb\""},
        // Readers that trim blanks would lose them; quoted they stay.
        {"LeadingBlank", " a", "\" a\""},
        {"TrailingTab", "a\t", "\"a\t\""},
        {"InnerBlank", "a b", "a b"},
        {"SingleQuote", "it's", "it's"},
        {"Utf8", "\xd0\xa3\xd1\x80.DAT", "\xd0\xa3\xd1\x80.DAT"},
        // A CSV file is bytes: a name that is not UTF-8 comes back as it was.
        {"InvalidByte", "a\xff" "b", "a\xff" "b"},
        {"EscapeSequence", "a\x1b[31m", "a\x1b[31m"},
    }),
    [](const ::testing::TestParamInfo<CsvCase> &param) { return std::string(param.param.name); });

}  // namespace
