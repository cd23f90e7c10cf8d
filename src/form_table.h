// form_table.h - the table of forms: every way kadromix can run (the
// dialogue, each batch form, --help, --version) described once, with the
// option that chooses it, the options it takes, its operands, its help
// line, whether it rewrites levels and the function that runs it; and the
// table of options (cli.cpp) the forms choose from. The parser, --help, the
// "only goes with" and operand errors, the bash completion and the tests
// of the manual page all read these two tables; nothing else lists forms.
//
// Adding a form is one entry in forms/table.cpp and one file in forms/ that
// holds its run function. A form option may take an argument (or an
// operand, ArgumentUse::Operand) and be repeated (each argument kept in
// CommandLine::formArguments); an option
// may be repeatable too (every argument kept), required by a form, and
// named by each form its own way ("-o OUT.bmp", "-o PATCH").
#ifndef KADROMIX_FORM_TABLE_H
#define KADROMIX_FORM_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

struct CommandLine;

// The options of the forms. The order is the table's: --help lists them so,
// and a command line with several misplaced options is told about the
// first of them.
enum class Option {
    Directory, Sections, Layout, DryRun, Force, Backup, Width, Output, Name, Ours, Theirs, Json, Csv, Quiet
};
constexpr std::size_t OPTION_COUNT = 14;

enum class ArgumentUse {
    None,
    Required,  // "-C DIR", "--directory=DIR"
    Optional,  // only as "--backup=CONTROL"; the short form takes none
    // A form's option only: its argument is an operand, the first of them
    // for the first time the option is given, the next for the next, so
    // that "--apply-patch -n P L" reads as it did before the option could
    // be repeated ("--apply-patch P1 --apply-patch P2 L").
    Operand,
};

// What the completion offers for an option's argument.
enum class Completion {
    None,     // nothing of its own
    Folders,  // folder names
    Files,    // file names, of the extensions the form gives (FormOption)
    Words,    // the option's own words
    WordList, // the option's own words, several of them joined by commas ("2,5-7")
};

struct OptionEntry {
    Option id;
    const char *longName;  // "directory"
    char shortName;        // 'C', or 0 for none
    ArgumentUse argument;
    const char *argumentName;  // "DIR", as --help names it
    bool repeatable;           // every argument kept, in order; the synopsis says "..."
    // Reads the argument (null when none was given) into the line, or
    // refuses it with *error; given for every occurrence.
    bool (*take)(CommandLine *line, const char *argument, std::string *error);
    bool isReportStyle;  // one of the report styles (--json, -q): named as a family when misplaced
    const char *help;    // the --help lines after the spelling, joined by '\n'
    const char *helpNote;  // a paragraph of --help after the options, or null
    Completion completion;
    const char *completionWords;  // Words: the words, blank-separated
};

// An option as one form takes it.
struct FormOption {
    Option option;
    const char *argumentName = nullptr;    // this form's name for the argument, or null for the option's
    const char *argumentFiles = nullptr;   // Completion::Files: the extensions, blank-separated ("bps ips")
    bool required = false;                 // the form needs it: no brackets in the synopsis
};

struct FormEntry {
    const char *longName;  // "export"; null for the dialogue, the form no option chooses
    char shortName;        // 'e', or 0
    ArgumentUse argument;  // whether the form's own option takes an argument
    const char *argumentName;
    bool repeatable;  // the form's option may be given again, each argument kept
    std::vector<FormOption> options;
    std::size_t leastOperands;
    std::size_t mostOperands;  // ANY_NUMBER for no limit
    const char *operandWords;  // "at least one level file", for the operand errors
    const char *operandUsage;  // "LEVEL...", for the synopsis
    const char *help;          // the --help lines after the spelling, joined by '\n'
    const char *helpNote;      // a paragraph of --help after the options, or null
    const char *group;         // the family it belongs to in messages ("the patch forms"), or null
    bool rewritesLevels;       // writes level files (and so takes the lock, backups, -n where it can)
    bool immediate;            // --help, --version: takes effect where it stands, nothing else is checked
    bool ownPause;             // ends with a pause of its own (the dialogue); main pauses the others
    // Checks of the form's own beyond the table's, after them: true, or
    // false with *error. Null for none.
    bool (*check)(const CommandLine &line, std::string *error);
    // Runs the form on a parsed command line; returns the exit code.
    int (*run)(const CommandLine &line);
};

constexpr std::size_t ANY_NUMBER = static_cast<std::size_t>(-1);

// The tables, in their order.
const std::vector<FormEntry> &formTable();
const std::vector<OptionEntry> &optionTable();

const OptionEntry &optionEntry(Option option);

// The form no option chooses (the dialogue).
const FormEntry &defaultForm();

// How the form is named in messages: "--export", or "the dialogue".
std::string formSpelling(const FormEntry &form);

// The form's entry for the option, or null when it does not take it.
const FormOption *formOption(const FormEntry &form, Option option);

#endif
