// cli.h - the command line of kadromix: which form a run takes (the
// interactive dialogue or one of the batch forms, from the table of forms),
// its options as one plain struct, the section list syntax and the help
// text. Parsing only: nothing here opens a file.
//
// Facts relied on: getopt_long (glibc, mingw-w64) permutes the operands
// behind the options unless "--" ends them, and with opterr set to 0 prints
// nothing itself, so every message here names the program "kadromix"
// whatever argv[0] is. Sections are numbered 1 to LEVEL_SECTION_COUNT.
#ifndef KADROMIX_CLI_H
#define KADROMIX_CLI_H

#include "backup_control.h"
#include "core/level_layout.h"
#include "core/level_map.h"
#include "form_table.h"
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Exit codes of every form; --diff answers as cmp does instead (see
// forms/diff.cpp).
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;  // a level or a section failed, the others were processed
constexpr int EXIT_USAGE = 2;

struct CommandLine {
    const FormEntry *form = nullptr;  // the form chosen; parseCommandLine sets it (the dialogue by default)
    const char *program = nullptr;            // argv[0]: how the tool was run (--git-setup names it so)
    std::size_t formGiven = 0;                // how many times the form's option was given
    std::vector<const char *> formArguments;  // the form option's own arguments, in order
                                              // (--apply-patch: its patches)
    unsigned given[OPTION_COUNT] = {};        // how many times each option was given
    std::vector<const char *> optionArguments[OPTION_COUNT];  // a repeatable option's arguments, in order

    const char *folder = nullptr;  // -C: where the section files are; null for the current folder
    bool sections[LEVEL_SECTION_COUNT] = {};  // -s, or every section when it is not given
    bool sectionsChosen = false;              // -s was given: every section named must be there
    const char *layout = nullptr;             // -L: the layout file (.ksy) of the records forms
    bool dryRun = false;                      // -n (--import, --apply-patch, --restore)
    bool force = false;                       // -f: --export may overwrite section files that differ
    bool backup = false;                      // --backup of a kind other than none (the dialogue,
                                              // --import, --apply-patch)
    BackupControl backupControl = BACKUP_NONE;  // which kind: --backup=CONTROL, VERSION_CONTROL
    std::int32_t mapWidth = MAP_WIDTH_DEFAULT;  // -w
    const char *mapOutput = nullptr;            // -o; null for "<name>.map.bmp" here
                                                // (--make-patch: the patch, "-" for stdout;
                                                // --merge: the merged level, OURS by default)
    const char *levelName = nullptr;            // --name: the level a merge is of (git's %P)
    bool ours = false;                          // --ours, --theirs: that side wins a merge's conflicts
    bool theirs = false;
    std::vector<const char *> operands;         // the level files, in the order given
                                                // (not the form option's operands: --apply-patch's patches)
    ReportStyle report = ReportStyle::Text;     // --json, --csv, -q
};

// The tables a command line is read by and its usage made from: the
// tool's own, or others of the same shape for a test (options indexed by
// Option, one form with no option: the default).
struct FormTables {
    const std::vector<FormEntry> *forms;
    const std::vector<OptionEntry> *options;
};
FormTables toolTables();

enum class ParseResult { Ok, UsageError };
constexpr ParseResult PARSE_OK = ParseResult::Ok;
constexpr ParseResult PARSE_USAGE_ERROR = ParseResult::UsageError;

// Reads the whole command line into *line. On a usage error returns
// PARSE_USAGE_ERROR with *error set to one line without the program name
// ("unknown option '-x'"). argv may be reordered (getopt_long permutes it).
// --help and --version take effect where they stand: what follows them is
// not looked at.
ParseResult parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error,
                             const FormTables &tables = toolTables());

// "2,5-7": section numbers and ranges, separated by commas, without blanks.
// Sets the chosen sections in `selected` (adding to what is set already) and
// returns 1, or returns 0 with *why telling what is wrong and `selected`
// left as it was.
int parseSectionList(const char *text, bool selected[LEVEL_SECTION_COUNT], std::string *why);

// How --help writes a form's usage ("kadromix --export [-C DIR] ...
// LEVEL...") and an option's or a form's spelling ("-C, --directory=DIR").
std::string formUsage(const FormEntry &form, const FormTables &tables = toolTables());
std::string optionSpelling(const OptionEntry &option);
std::string formOptionSpelling(const FormEntry &form);

// The --help text, every form with its options and the exit status, from
// the tables.
void printHelp(FILE *out);

#endif
