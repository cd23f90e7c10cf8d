// test_cli.cpp - the command line: the section list syntax, and whole
// command lines read into their CommandLine or refused with a usage error.
//
// Relies on: sections are numbered 1 to 11; getopt_long may reorder the
// argv it is given, so each case parses a copy of its own words, and the
// parser starts afresh on every call. A parsed command line is compared as
// one summary text, so every field is checked in every case and a
// difference shows whole.
#include "cli.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- Section lists ------------------------------------------------------------------------

struct ListCase {
    const char *name;
    const char *list;
    std::vector<int> sections;  // the sections chosen; empty for a list that is refused
    const char *why;            // part of the reason for a refused list
};

std::string chosen(const bool selected[LEVEL_SECTION_COUNT])
{
    std::string out;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (selected[row]) {
            out += (out.empty() ? "" : ",") + std::to_string(row + 1);
        }
    }
    return out;
}

std::string chosen(const std::vector<int> &sections)
{
    std::string out;
    for (const int section : sections) {
        out += (out.empty() ? "" : ",") + std::to_string(section);
    }
    return out;
}

class SectionList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SectionList, ChoosesTheSectionsOrRefusesTheList)
{
    const ListCase &c = GetParam();
    bool selected[LEVEL_SECTION_COUNT] = {};
    std::string why = "untouched";
    const int parsed = parseSectionList(c.list, selected, &why);
    if (c.sections.empty()) {
        EXPECT_EQ(parsed, 0);
        EXPECT_EQ(chosen(selected), "") << "a refused list chose sections";
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    } else {
        EXPECT_EQ(parsed, 1) << why;
        EXPECT_EQ(chosen(selected), chosen(c.sections));
        EXPECT_EQ(why, "untouched");
    }
}

const char *const NUMBERED = "sections are numbered 1 to 11";
const char *const NOT_A_NUMBER = "is not a section number or range";
const char *const OPEN_RANGE = "a range needs a first and a last section";
const char *const EMPTY_ITEM = "an item is empty";

INSTANTIATE_TEST_SUITE_P(
    Lists, SectionList,
    ::testing::ValuesIn(std::vector<ListCase>{
        {"First", "1", {1}, ""},
        {"Last", "11", {11}, ""},
        {"ItemAndRange", "2,5-7", {2, 5, 6, 7}, ""},
        {"Whole", "1-11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, ""},
        {"OneWideRange", "3-3", {3}, ""},
        {"AnyOrder", "9,2", {2, 9}, ""},
        {"Overlapping", "1-3,2-4", {1, 2, 3, 4}, ""},
        {"Repeated", "4,4", {4}, ""},
        {"LeadingZero", "07", {7}, ""},
        {"Zero", "0", {}, NUMBERED},
        {"Twelve", "12", {}, NUMBERED},
        {"RangeFromZero", "0-2", {}, NUMBERED},
        {"RangePastTheEnd", "10-12", {}, NUMBERED},
        {"GoodThenBad", "2,12", {}, NUMBERED},
        {"Huge", "99999999999999999999", {}, NOT_A_NUMBER},
        {"OpenEnd", "3-", {}, OPEN_RANGE},
        {"OpenStart", "-3", {}, OPEN_RANGE},
        {"LoneDash", "-", {}, OPEN_RANGE},
        {"Junk", "junk", {}, NOT_A_NUMBER},
        {"NumberThenJunk", "2x", {}, NOT_A_NUMBER},
        {"Hexadecimal", "0x2", {}, NOT_A_NUMBER},
        {"Sign", "+2", {}, NOT_A_NUMBER},
        {"Blank", "2, 3", {}, NOT_A_NUMBER},
        {"DoubleDash", "3--5", {}, NOT_A_NUMBER},
        {"TwoDashes", "2-5-7", {}, NOT_A_NUMBER},
        {"Empty", "", {}, "the list is empty"},
        {"LoneComma", ",", {}, EMPTY_ITEM},
        {"LeadingComma", ",2", {}, EMPTY_ITEM},
        {"TrailingComma", "2,", {}, EMPTY_ITEM},
        {"DoubleComma", "2,,3", {}, EMPTY_ITEM},
        {"Backwards", "7-5", {}, "runs backwards"},
    }),
    CaseName());

TEST(SectionListAdds, ToWhatIsChosenAndARefusalKeepsIt)
{
    bool selected[LEVEL_SECTION_COUNT] = {};
    selected[0] = true;
    std::string why;
    ASSERT_EQ(parseSectionList("11", selected, &why), 1);
    EXPECT_EQ(chosen(selected), "1,11");
    ASSERT_EQ(parseSectionList("3,0", selected, &why), 0);
    EXPECT_EQ(chosen(selected), "1,11") << "a refused list changed the choice half-way";
}

// ---- Whole command lines ------------------------------------------------------------------

struct LineCase {
    const char *name;
    std::vector<std::string> words;  // after the program name
    const char *parsed;              // summary of the CommandLine, or null for a usage error
    const char *error;               // the whole usage error, for a refused line
};

// The form's name in a summary: its long option without dashes.
std::string modeText(const CommandLine &line)
{
    return line.form->longName != nullptr ? line.form->longName : "dialogue";
}

// Every field of the result, in one line.
std::string summary(const CommandLine &line)
{
    std::string out = modeText(line);
    if (line.form->immediate) {
        return out;
    }
    out += std::string(" C=") + (line.folder != nullptr ? line.folder : "-");
    out += " s=" + chosen(line.sections);
    out += line.dryRun ? " dry" : "";
    // The default kind reads as it always did; any other names itself.
    const char *const kinds[] = {"none", "numbered", "existing", "simple"};
    if (line.backup) {
        out += line.backupControl == BACKUP_EXISTING ? std::string(" backup")
                                                     : std::string(" backup=") + kinds[line.backupControl];
    }
    out += line.report == ReportStyle::Json ? " json" : line.report == ReportStyle::Quiet ? " quiet" : "";
    out += " w=" + std::to_string(line.mapWidth);
    out += std::string(" o=") + (line.mapOutput != nullptr ? line.mapOutput : "-");
    out += " :";
    for (const char *argument : line.formArguments) {
        out += std::string(" [") + argument + "]";
    }
    for (const char *operand : line.operands) {
        out += std::string(" ") + operand;
    }
    return out;
}

class CommandLineParse : public ::testing::TestWithParam<LineCase> {};

// What a plain --backup means depends on VERSION_CONTROL; the table is
// about the command line alone.
void setVersionControl(const char *value)
{
#ifdef _WIN32
    _putenv_s("VERSION_CONTROL", value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv("VERSION_CONTROL", value, 1);
    } else {
        unsetenv("VERSION_CONTROL");
    }
#endif
}

TEST_P(CommandLineParse, GivesTheFormAndItsOptions)
{
    setVersionControl(nullptr);
    const LineCase &c = GetParam();
    std::vector<std::string> words = c.words;
    std::vector<char *> argv = argvOf("/some/where/else-named", &words);
    CommandLine line;
    std::string error;
    const ParseResult result = parseCommandLine(static_cast<int>(words.size()), argv.data(), &line, &error);
    if (c.parsed != nullptr) {
        ASSERT_EQ(result, PARSE_OK) << error;
        EXPECT_EQ(summary(line), c.parsed);
    } else {
        ASSERT_EQ(result, PARSE_USAGE_ERROR) << summary(line);
        EXPECT_EQ(error, c.error);
    }
}

const char *const ALL = "1,2,3,4,5,6,7,8,9,10,11";

std::string plain(const char *mode, const char *operands)
{
    return std::string(mode) + " C=- s=" + ALL + " w=256 o=- :" + operands;
}

// Summaries kept alive for the whole run, as the table holds pointers.
const std::string DIALOGUE_NONE = plain("dialogue", "");
const std::string DIALOGUE_ONE = plain("dialogue", " L");
const std::string DIALOGUE_EXPORT_NAMED = plain("dialogue", " --export");
const std::string LIST_DASH_X = plain("list", " -x");
const std::string DIFF_AB = plain("diff", " A B");

INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineParse,
    ::testing::ValuesIn(std::vector<LineCase>{
        // ---- The dialogue ----
        {"NoArguments", {}, DIALOGUE_NONE.c_str(), ""},
        {"LoneLevel", {"L"}, DIALOGUE_ONE.c_str(), ""},
        {"DialogueBackup", {"--backup", "L"}, "dialogue C=- s=1,2,3,4,5,6,7,8,9,10,11 backup w=256 o=- : L", ""},
        {"DoubleDashEndsOptions", {"--", "--export"}, DIALOGUE_EXPORT_NAMED.c_str(), ""},
        {"LoneDashIsAnOperand", {"-"}, "dialogue C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : -", ""},
        // ---- Batch forms ----
        {"ExportWithEverything", {"-e", "-C", "out", "-s", "2,5-7", "A", "B"},
         "export C=out s=2,5,6,7 w=256 o=- : A B", ""},
        {"AttachedArguments", {"--directory=out", "--sections=3", "--export", "A"},
         "export C=out s=3 w=256 o=- : A", ""},
        {"AttachedShortArguments", {"-Cout", "-s3", "-e", "A"}, "export C=out s=3 w=256 o=- : A", ""},
        {"SectionsAddUp", {"-e", "-s", "1", "-s", "11", "A"}, "export C=- s=1,11 w=256 o=- : A", ""},
        {"LastFolderCounts", {"-i", "-C", "a", "-C", "b", "A"},
         "import C=b s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A", ""},
        {"OptionsAfterOperands", {"L", "--import", "-n", "--backup"},
         "import C=- s=1,2,3,4,5,6,7,8,9,10,11 dry backup w=256 o=- : L", ""},
        {"ClusteredShortOptions", {"-inb", "L"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 dry backup w=256 o=- : L", ""},
        {"OperandAfterDoubleDash", {"--list", "--", "-x"}, LIST_DASH_X.c_str(), ""},
        {"Diff", {"--diff", "A", "B"}, DIFF_AB.c_str(), ""},
        {"LongOptionPrefix", {"--dif", "A", "B"}, DIFF_AB.c_str(), ""},
        {"MapDefaults", {"-m", "A"}, "map C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A", ""},
        {"MapOptions", {"--map", "-w", "37", "-o", "x.bmp", "A", "B"},
         "map C=- s=1,2,3,4,5,6,7,8,9,10,11 w=37 o=x.bmp : A B", ""},
        {"NarrowestMap", {"--map", "--width=1", "A"}, "map C=- s=1,2,3,4,5,6,7,8,9,10,11 w=1 o=- : A", ""},
        {"WidestMap", {"--map", "-w", "65536", "A"}, "map C=- s=1,2,3,4,5,6,7,8,9,10,11 w=65536 o=- : A", ""},
        {"MakePatch", {"--make-patch", "-o", "p.ips", "A", "B"},
         "make-patch C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=p.ips : A B", ""},
        {"ApplyPatchToTwo", {"--apply-patch", "-n", "--backup", "P", "A", "B"},
         "apply-patch C=- s=1,2,3,4,5,6,7,8,9,10,11 dry backup w=256 o=- : [P] A B", ""},
        // Each --apply-patch takes the next operand as its patch, the rest are levels.
        {"TwoPatches", {"--apply-patch", "P", "--apply-patch", "-n", "Q", "A"},
         "apply-patch C=- s=1,2,3,4,5,6,7,8,9,10,11 dry w=256 o=- : [P] [Q] A", ""},
        {"TwoPatchesNoLevel", {"--apply-patch", "P", "--apply-patch", "Q"}, nullptr,
         "--apply-patch needs a patch and at least one level file"},
        {"PatchAlone", {"--apply-patch", "P"}, nullptr, "--apply-patch needs a patch and at least one level file"},
        {"PatchMisplacedOptionFirst", {"--apply-patch", "-w", "5"}, nullptr, "--width only goes with --map"},
        {"MergeBothSides", {"--merge", "--ours", "--theirs", "B", "O", "T"}, nullptr,
         "--ours and --theirs cannot be combined"},
        {"MergeToStdout", {"--merge", "-o", "-", "B", "O", "T"}, nullptr,
         "--merge writes a level file: -o - is not taken"},
        {"MergeBackupElsewhere", {"--merge", "-b", "-o", "X", "B", "O", "T"}, nullptr,
         "--backup and -o cannot be combined: the backup is kept of OURS, which -o leaves alone"},
        {"MergeTwoFiles", {"--merge", "B", "O"}, nullptr, "--merge needs three level files: BASE, OURS and THEIRS"},
        {"OursWithImport", {"-i", "--ours", "A"}, nullptr, "--ours only goes with --merge"},
        {"TextconvTwo", {"--textconv", "A", "B"}, nullptr, "extra operand 'B'; --textconv takes one level file"},
        {"GitSetupTwo", {"--git-setup", "A", "B"}, nullptr, "extra operand 'B'; --git-setup takes at most one folder"},
        {"SameModeTwice", {"-l", "--list", "A"}, "list C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A", ""},
        // ---- Report styles ----
        {"JsonList", {"--list", "--json", "A"}, "list C=- s=1,2,3,4,5,6,7,8,9,10,11 json w=256 o=- : A", ""},
        {"JsonDiff", {"--json", "-d", "A", "B"}, "diff C=- s=1,2,3,4,5,6,7,8,9,10,11 json w=256 o=- : A B", ""},
        {"QuietInCluster", {"-iqn", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 dry quiet w=256 o=- : A", ""},
        {"QuietTwice", {"-e", "-q", "--quiet", "A"}, "export C=- s=1,2,3,4,5,6,7,8,9,10,11 quiet w=256 o=- : A", ""},
        {"JsonAndQuiet", {"-l", "--json", "-q", "A"}, nullptr, "--json and --quiet cannot be combined"},
        {"JsonWithMap", {"-m", "--json", "A"}, nullptr, "--json only goes with --export, --import, --list, --diff, the patch forms, --fields, --set, --import-fields and --merge"},
        {"QuietWithDialogue", {"-q", "A"}, nullptr, "--quiet only goes with --export, --import, --list, --diff, the patch forms, --set, --import-fields and --merge"},
        {"JsonWithPatchOnStdout", {"--make-patch", "--json", "-o", "-", "A", "B"}, nullptr,
         "--json and -o - cannot be combined: the patch goes to standard output"},
        // ---- Help and version act where they stand ----
        {"Help", {"--help"}, "help", ""},
        {"ShortHelp", {"-h", "A"}, "help", ""},
        {"HelpBeforeAnError", {"--export", "--help", "--bogus"}, "help", ""},
        {"Version", {"-V"}, "version", ""},
        {"ErrorBeforeHelp", {"--bogus", "--help"}, nullptr, "unknown option '--bogus'"},
        // ---- Usage errors ----
        {"UnknownShort", {"-x", "A"}, nullptr, "unknown option '-x'"},
        {"UnknownInCluster", {"-nx", "A"}, nullptr, "unknown option '-x'"},
        {"UnknownLong", {"--frobnicate", "A"}, nullptr, "unknown option '--frobnicate'"},
        {"UnknownLongWithArgument", {"--frob=3", "A"}, nullptr, "unknown option '--frob'"},
        {"Ambiguous", {"--d", "A", "B"}, nullptr, "option '--d' is ambiguous"},
        {"ArgumentNotTaken", {"--list=3", "A"}, nullptr, "option '--list' takes no argument"},
        {"MissingShortArgument", {"-e", "A", "-C"}, nullptr, "option '-C' needs an argument"},
        {"MissingLongArgument", {"-e", "A", "--sections"}, nullptr, "option '--sections' needs an argument"},
        {"BadList", {"-e", "-s", "3-", "A"}, nullptr, "bad section list '3-': a range needs a first and a last section"},
        {"TwoModes", {"--map", "--import", "A"}, nullptr, "--map and --import cannot be combined"},
        {"ExportWithoutLevel", {"-e"}, nullptr, "--export needs at least one level file"},
        {"ImportWithoutLevel", {"--import", "-n"}, nullptr, "--import needs at least one level file"},
        {"DialogueWithTwo", {"A", "B"}, nullptr, "extra operand 'B'; the dialogue takes one level file"},
        {"DiffWithOne", {"-d", "A"}, nullptr, "--diff needs two level files"},
        {"DiffWithThree", {"-d", "A", "B", "C"}, nullptr, "extra operand 'C'; --diff takes two level files"},
        {"MapWithoutLevel", {"-m"}, nullptr,
         "--map needs a level file and at most one other to compare it with"},
        {"MapWithThree", {"-m", "A", "B", "C"}, nullptr,
         "extra operand 'C'; --map takes a level file and at most one other to compare it with"},
        {"MakePatchWithOne", {"--make-patch", "A"}, nullptr,
         "--make-patch needs the original level and the modded one"},
        {"MakePatchWithThree", {"--make-patch", "A", "B", "C"}, nullptr,
         "extra operand 'C'; --make-patch takes the original level and the modded one"},
        {"ApplyPatchWithoutLevel", {"--apply-patch", "P"}, nullptr,
         "--apply-patch needs a patch and at least one level file"},
        {"DryRunWithMakePatch", {"--make-patch", "-n", "A", "B"}, nullptr,
         "--dry-run only goes with --import, --apply-patch, --restore, --set, --import-fields, --edit or --merge"},
        {"SectionsWithApplyPatch", {"--apply-patch", "-s", "2", "P", "A"}, nullptr,
         "--sections only goes with --export, --import or --fields"},
        {"FolderWithList", {"-l", "-C", "x", "A"}, nullptr, "--directory only goes with --export or --import"},
        {"SectionsWithDiff", {"-d", "-s", "2", "A", "B"}, nullptr, "--sections only goes with --export, --import or --fields"},
        {"DryRunWithExport", {"-e", "-n", "A"}, nullptr, "--dry-run only goes with --import, --apply-patch, --restore, --set, --import-fields, --edit or --merge"},
        {"BackupNumbered", {"-i", "--backup=numbered", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 backup=numbered w=256 o=- : A", ""},
        {"BackupT", {"-i", "--backup=t", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 backup=numbered w=256 o=- : A", ""},
        {"BackupNil", {"-i", "--backup=nil", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 backup w=256 o=- : A", ""},
        {"BackupNever", {"--backup=never", "A"}, "dialogue C=- s=1,2,3,4,5,6,7,8,9,10,11 backup=simple w=256 o=- : A", ""},
        {"BackupSimpleStart", {"-i", "--backup=si", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 backup=simple w=256 o=- : A", ""},
        {"BackupNumberedStart", {"-i", "--backup=nu", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 backup=numbered w=256 o=- : A", ""},
        {"BackupOff", {"-i", "--backup=off", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A", ""},
        {"BackupNone", {"-i", "--backup=none", "A"}, "import C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A", ""},
        {"BackupAmbiguous", {"-i", "--backup=n", "A"}, nullptr,
         "invalid argument 'n' for '--backup'; valid arguments are none, off, numbered, t, existing, nil, simple and never"},
        {"BackupUnknown", {"-i", "--backup=daily", "A"}, nullptr,
         "invalid argument 'daily' for '--backup'; valid arguments are none, off, numbered, t, existing, nil, simple and never"},
        {"BackupNoneWithExport", {"-e", "--backup=none", "A"}, nullptr, "--backup only goes with --import, --apply-patch, --set, --import-fields, --edit, --merge or the dialogue"},
        {"Restore", {"--restore", "A", "B"}, "restore C=- s=1,2,3,4,5,6,7,8,9,10,11 w=256 o=- : A B", ""},
        {"RestoreDryRun", {"--restore", "-n", "A"}, "restore C=- s=1,2,3,4,5,6,7,8,9,10,11 dry w=256 o=- : A", ""},
        {"RestoreWithoutLevel", {"--restore"}, nullptr, "--restore needs at least one level file"},
        {"RestoreWithBackup", {"--restore", "-b", "A"}, nullptr, "--backup only goes with --import, --apply-patch, --set, --import-fields, --edit, --merge or the dialogue"},
        {"RestoreWithImport", {"--restore", "-i", "A"}, nullptr, "--restore and --import cannot be combined"},
        {"RestoreWithSections", {"--restore", "-s", "2", "A"}, nullptr, "--sections only goes with --export, --import or --fields"},
        {"BackupWithExport", {"-e", "-b", "A"}, nullptr, "--backup only goes with --import, --apply-patch, --set, --import-fields, --edit, --merge or the dialogue"},
        {"WidthWithDialogue", {"-w", "8", "A"}, nullptr, "--width only goes with --map"},
        {"OutputWithImport", {"-i", "-o", "x", "A"}, nullptr, "--output only goes with --map, --make-patch or --merge"},
        {"WidthZero", {"-m", "-w", "0", "A"}, nullptr, "bad width '0': give a number of bytes from 1 to 65536"},
        {"WidthTooLarge", {"-m", "-w", "65537", "A"}, nullptr,
         "bad width '65537': give a number of bytes from 1 to 65536"},
        {"WidthNegative", {"-m", "-w", "-4", "A"}, nullptr, "bad width '-4': give a number of bytes from 1 to 65536"},
        {"WidthEmpty", {"-m", "--width=", "A"}, nullptr, "bad width '': give a number of bytes from 1 to 65536"},
        // A word with control characters is quoted as a shell takes it back.
        {"ExtraOperandWithNewline", {"-d", "A", "B", "C\nD"}, nullptr,
         "extra operand 'C'$'\\n''D'; --diff takes two level files"},
        {"BadListWithControl", {"-e", "-s", "1\x01", "A"}, nullptr,
         "bad section list '1'$'\\001': '1'$'\\001' is not a section number or range"},
        {"UnknownLongWithEscape", {"--\x1b[2J", "A"}, nullptr, "unknown option '--'$'\\033''[2J'"},
    }),
    CaseName());

// A plain --backup (or -b) takes its kind from VERSION_CONTROL, as GNU cp
// does; a CONTROL word wins over it, and a bad value is named as coming
// from the variable.
TEST(BackupControlFromEnvironment, PlainBackupFollowsVersionControl)
{
    struct EnvCase {
        const char *value;
        std::vector<std::string> words;
        ParseResult result;
        BackupControl control;
        const char *error;
    };
    const EnvCase cases[] = {
        {"numbered", {"-i", "-b", "A"}, PARSE_OK, BACKUP_NUMBERED, ""},
        {"never", {"-i", "--backup", "A"}, PARSE_OK, BACKUP_SIMPLE, ""},
        {"off", {"-i", "--backup", "A"}, PARSE_OK, BACKUP_NONE, ""},
        {"", {"-i", "--backup", "A"}, PARSE_OK, BACKUP_EXISTING, ""},
        {"numbered", {"-i", "--backup=simple", "A"}, PARSE_OK, BACKUP_SIMPLE, ""},
        {"weekly", {"-i", "-b", "A"}, PARSE_USAGE_ERROR, BACKUP_NONE,
         "invalid argument 'weekly' for 'VERSION_CONTROL'; valid arguments are none, off, numbered, t, existing, "
         "nil, simple and never"},
        {"weekly", {"-i", "--backup=t", "A"}, PARSE_OK, BACKUP_NUMBERED, ""},
    };
    for (const EnvCase &c : cases) {
        SCOPED_TRACE(std::string("VERSION_CONTROL=") + c.value + " " + c.words[1]);
        setVersionControl(c.value);
        std::vector<std::string> words = c.words;
        std::vector<char *> argv = argvOf("kadromix", &words);
        CommandLine line;
        std::string error;
        ASSERT_EQ(parseCommandLine(static_cast<int>(words.size()), argv.data(), &line, &error), c.result);
        if (c.result == PARSE_OK) {
            EXPECT_EQ(line.backupControl, c.control);
            EXPECT_EQ(line.backup, c.control != BACKUP_NONE);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    setVersionControl(nullptr);
}

}  // namespace
