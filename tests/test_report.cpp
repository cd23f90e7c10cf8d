// test_report.cpp - names shown safely and JSON strings: each case gives the
// bytes of a name, what a message must show (as GNU ls 9.1 printed it with
// --quoting-style=shell-escape in C.UTF-8 for the same name, where that is
// the same; ls leaves bidirectional controls raw) and the JSON string. The
// end-to-end tests check the JSON with Python's own parser and the quoting
// with bash.
#include "report.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(ReportJson, LinesHoldTheirMembersInOrder)
{
    JsonLine line;
    jsonAdd(&line, "level", std::string("a\"b"));
    jsonAdd(&line, "section", std::uint64_t{11});
    jsonAdd(&line, "dry_run", false);
    jsonAddCrc32(&line, "crc32", 0x0000abcdu);
    EXPECT_EQ(line.text + "}", "{\"level\":\"a\\\"b\",\"section\":11,\"dry_run\":false,\"crc32\":\"0000abcd\"}");
}

}  // namespace
