// cli.cpp - the command line read by the table of forms (forms/table.cpp)
// and the table of options below: the getopt_long tables, the checks of
// which options and how many operands go with each form, the section list
// syntax, and the help text, all made from the two tables.
//
// Facts relied on: getopt_long returns '?' for an unknown option (optopt 0
// for a long one, the letter for a short one, the option's value for a long
// option given "=ARG" it does not take) and, with ':' first in the option
// string, ':' for a missing argument; argv[optind - 1] is then the word it
// was looking at. Setting optind to 0 makes both glibc and mingw-w64 start
// afresh, so the parser can run more than once in one process (the tests).
// A short option with an optional argument would take the next letters as
// it ("-bn"), so such an option has no argument in its short form.
#include "cli.h"

#include "platform.h"
#include "core/map_width.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A word of the command line in a message, in quotes: 'x', or as a shell
// would take it back when it holds control characters or bytes that are
// not UTF-8 ('a'$'\n''b'), so that it cannot upset the terminal.
std::string quoted(const std::string &word)
{
    const std::string shown = shownName(word);
    return shown != word ? shown : "'" + word + "'";
}

// A word of the command line as the user typed it, without any "=ARG".
std::string optionWord(const char *word)
{
    const char *equals = strchr(word, '=');
    return equals != nullptr && word[0] == '-' && word[1] == '-' ? std::string(word, equals) : word;
}

// The word getopt_long was looking at when it returned an error, or null.
const char *wordAtFault(int argc, char **argv)
{
    const int index = optind - 1;
    return index > 0 && index < argc ? argv[index] : nullptr;
}

// That word as an option; a cluster of short options ("-nx") is named by
// the letter at fault instead.
std::string offendingOption(int argc, char **argv, bool longForm)
{
    if (!longForm && optopt != 0) {
        return std::string("-") + static_cast<char>(optopt);
    }
    const char *word = wordAtFault(argc, argv);
    return word != nullptr ? optionWord(word) : std::string("?");
}

bool isLongForm(int argc, char **argv)
{
    const char *word = wordAtFault(argc, argv);
    return word != nullptr && strncmp(word, "--", 2) == 0;
}

// A decimal number without sign, blanks or anything after it, at most
// `limit`; a run of digits longer than the limit has is refused before it
// can overflow.
bool parseBoundedNumber(const char *text, unsigned long limit, unsigned long *value)
{
    if (*text == '\0') {
        return false;
    }
    unsigned long number = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(*p - '0');
        if (number > limit) {
            return false;
        }
    }
    *value = number;
    return true;
}

// One item of a section list, "N" or "N-M", between start and end.
bool parseSectionItem(const std::string &item, std::size_t *first, std::size_t *last, std::string *why)
{
    if (item.empty()) {
        *why = "an item is empty";
        return false;
    }
    const std::string::size_type dash = item.find('-');
    const std::string low = dash == std::string::npos ? item : item.substr(0, dash);
    const std::string high = dash == std::string::npos ? item : item.substr(dash + 1);
    if (dash != std::string::npos && (low.empty() || high.empty())) {
        *why = "a range needs a first and a last section";
        return false;
    }
    unsigned long from = 0;
    unsigned long to = 0;
    // Anything past LEVEL_SECTION_COUNT is as wrong as junk, but deserves
    // its own word: the user may have counted from another table.
    const unsigned long wide = 1000000;
    if (!parseBoundedNumber(low.c_str(), wide, &from) || !parseBoundedNumber(high.c_str(), wide, &to)) {
        *why = quoted(item) + " is not a section number or range";
        return false;
    }
    if (from < 1 || from > LEVEL_SECTION_COUNT || to < 1 || to > LEVEL_SECTION_COUNT) {
        *why = "sections are numbered 1 to " + std::to_string(LEVEL_SECTION_COUNT);
        return false;
    }
    if (from > to) {
        *why = "the range " + quoted(item) + " runs backwards";
        return false;
    }
    *first = from;
    *last = to;
    return true;
}

// ---- The options' arguments, taken as they come ----------------------------------------

bool takeFolder(CommandLine *line, const char *argument, std::string *)
{
    line->folder = argument;
    return true;
}

bool takeSections(CommandLine *line, const char *argument, std::string *error)
{
    std::string why;
    if (parseSectionList(argument, line->sections, &why) == 0) {
        *error = "bad section list " + quoted(argument) + ": " + why;
        return false;
    }
    return true;
}

bool takeLayout(CommandLine *line, const char *argument, std::string *)
{
    line->layout = argument;
    return true;
}

bool takeDryRun(CommandLine *line, const char *, std::string *)
{
    line->dryRun = true;
    return true;
}

bool takeForce(CommandLine *line, const char *, std::string *)
{
    line->force = true;
    return true;
}

// As GNU cp: a plain -b or --backup takes VERSION_CONTROL.
bool takeBackup(CommandLine *line, const char *argument, std::string *error)
{
    const bool fine = backupControlOf(argument, getenv("VERSION_CONTROL"), &line->backupControl, error);
    line->backup = line->backupControl != BACKUP_NONE;
    return fine;
}

bool takeWidth(CommandLine *line, const char *argument, std::string *error)
{
    if (!parseMapWidth(argument, &line->mapWidth)) {
        *error = "bad width " + quoted(argument) + ": give a number of bytes from 1 to " + std::to_string(MAP_WIDTH_MAX);
        return false;
    }
    return true;
}

bool takeOutput(CommandLine *line, const char *argument, std::string *)
{
    line->mapOutput = argument;
    return true;
}

bool takeName(CommandLine *line, const char *argument, std::string *)
{
    line->levelName = argument;
    return true;
}

bool takeOurs(CommandLine *line, const char *, std::string *)
{
    line->ours = true;
    return true;
}

bool takeTheirs(CommandLine *line, const char *, std::string *)
{
    line->theirs = true;
    return true;
}

Option optionOfStyle(ReportStyle style)
{
    return style == ReportStyle::Json ? Option::Json : style == ReportStyle::Csv ? Option::Csv : Option::Quiet;
}

// One report style per run; the option named first in the table is named
// first in the refusal.
bool takeReportStyle(CommandLine *line, ReportStyle style, Option option, std::string *error)
{
    if (line->report != ReportStyle::Text && line->report != style) {
        const Option earlier = optionOfStyle(line->report);
        const Option first = static_cast<int>(earlier) < static_cast<int>(option) ? earlier : option;
        const Option second = first == earlier ? option : earlier;
        *error = std::string("--") + optionEntry(first).longName + " and --" + optionEntry(second).longName +
                 " cannot be combined";
        line->report = style;
        return false;
    }
    line->report = style;
    return true;
}

bool takeJson(CommandLine *line, const char *, std::string *error)
{
    return takeReportStyle(line, ReportStyle::Json, Option::Json, error);
}

bool takeCsv(CommandLine *line, const char *, std::string *error)
{
    return takeReportStyle(line, ReportStyle::Csv, Option::Csv, error);
}

bool takeQuiet(CommandLine *line, const char *, std::string *error)
{
    return takeReportStyle(line, ReportStyle::Quiet, Option::Quiet, error);
}

// ---- The table of options ---------------------------------------------------------------

const std::vector<OptionEntry> OPTIONS = {
    {Option::Directory, "directory", 'C', ArgumentUse::Required, "DIR", false, takeFolder, false,
     "the section files are in DIR (default: the current\n"
     "folder); with several levels in DIR/NAME, NAME\n"
     "being the level's file name without its extension\n"
     "(created by --export)",
     nullptr, Completion::Folders, nullptr},
    {Option::Sections, "sections", 's', ArgumentUse::Required, "LIST", false, takeSections, false,
     "only these sections (--fields: the fields that lie\n"
     "in them): numbers from 1 to 11 and ranges,\n"
     "separated by commas, e.g. 2,5-7; may be repeated",
     nullptr, Completion::WordList, "1 2 3 4 5 6 7 8 9 10 11 1-11"},
    {Option::Layout, "layout", 'L', ArgumentUse::Required, "LAYOUT", false, takeLayout, false,
     "the Kaitai Struct layout (a .ksy file) that says\n"
     "what a level's fields are; the layouts it imports\n"
     "are read from beside it",
     nullptr, Completion::Files, nullptr},
    {Option::DryRun, "dry-run", 'n', ArgumentUse::None, nullptr, false, takeDryRun, false,
     "--import, --apply-patch, --restore, --merge, --set,\n"
     "--import-fields, --edit: report what would change,\n"
     "change nothing",
     nullptr, Completion::None, nullptr},
    {Option::Force, "force", 'f', ArgumentUse::None, nullptr, false, takeForce, false,
     "--export: overwrite section files that hold other\n"
     "bytes (edits); without it such a level is refused",
     nullptr, Completion::None, nullptr},
    {Option::Backup, "backup", 'b', ArgumentUse::Optional, "CONTROL", false, takeBackup, false,
     "--import, --apply-patch, --merge, --set,\n"
     "--import-fields, --edit and the dialogue: keep the\n"
     "previous contents beside the level when it changes\n"
     "(see Backups below); -b takes no CONTROL",
     "Backups, as with GNU cp: CONTROL is none or off (no backup), numbered or t\n"
     "(LEVEL.~1~, LEVEL.~2~, ...), existing or nil (numbered if LEVEL has numbered\n"
     "backups already, simple otherwise), simple or never (LEVEL.bak, replaced\n"
     "each time). Without CONTROL the VERSION_CONTROL environment variable\n"
     "chooses, and existing when it is unset. A level given through a link is\n"
     "backed up beside the file the link leads to.",
     Completion::Words, "none off numbered t existing nil simple never"},
    {Option::Width, "width", 'w', ArgumentUse::Required, "WIDTH", false, takeWidth, false,
     "--map: bytes per row, 1 to 65536 (default 256); a\n"
     "record size shows a section's records as columns",
     nullptr, Completion::Words, "256 8 12 32 64 128 437 512 1024"},
    {Option::Output, "output", 'o', ArgumentUse::Required, "OUT.bmp", false, takeOutput, false,
     "--map: the image to write, whole or not at all\n"
     "(default: NAME.map.bmp in the current folder), - for\n"
     "standard output (the report then goes to standard\n"
     "error); --make-patch: the patch to write, - for\n"
     "standard output; --merge: where the merged level\n"
     "goes instead of OURS",
     nullptr, Completion::Files, nullptr},
    {Option::Name, "name", 0, ArgumentUse::Required, "NAME", false, takeName, false,
     "--merge: the level's own name in the report, for\n"
     "files under temporary names (git's %P)",
     nullptr, Completion::None, nullptr},
    {Option::Ours, "ours", 0, ArgumentUse::None, nullptr, false, takeOurs, false,
     "--merge: OURS wins every conflict",
     nullptr, Completion::None, nullptr},
    {Option::Theirs, "theirs", 0, ArgumentUse::None, nullptr, false, takeTheirs, false,
     "--merge: THEIRS wins every conflict",
     nullptr, Completion::None, nullptr},
    {Option::Json, "json", 0, ArgumentUse::None, nullptr, false, takeJson, true,
     "--export, --import, --list, --diff, the patch\n"
     "forms, --merge, --fields, --set and --import-fields:\n"
     "report as JSON Lines, one object per section, field\n"
     "or level (see the manual page); errors stay as they\n"
     "are",
     nullptr, Completion::None, nullptr},
    {Option::Csv, "csv", 0, ArgumentUse::None, nullptr, false, takeCsv, true,
     "report as CSV (RFC 4180) under a header row, for\n"
     "a spreadsheet (see the manual page)",
     nullptr, Completion::None, nullptr},
    {Option::Quiet, "quiet", 'q', ArgumentUse::None, nullptr, false, takeQuiet, true,
     "the same forms but --fields: no report, only\n"
     "errors; the exit status is the same",
     nullptr, Completion::None, nullptr},
};

// ---- What the tables say --------------------------------------------------------------

// The forms that take `option`, named as one list: forms chosen by an
// option first and in the table's order, then the one no option chooses
// ("the dialogue"); a family whose every form takes it by its own name
// ("the patch forms"). Report styles go with a family of forms and are
// listed with "and"; other options with "or".
std::string formsTaking(const OptionEntry &option, const FormTables &tables)
{
    std::vector<std::string> named;
    std::vector<std::string> unnamed;
    std::vector<const char *> groupsNamed;
    for (const FormEntry &form : *tables.forms) {
        if (formOption(form, option.id) == nullptr) {
            continue;
        }
        if (form.group != nullptr) {
            bool whole = true;
            for (const FormEntry &other : *tables.forms) {
                whole = whole && (other.group == nullptr || strcmp(other.group, form.group) != 0 ||
                                  formOption(other, option.id) != nullptr);
            }
            if (whole) {
                bool already = false;
                for (const char *group : groupsNamed) {
                    already = already || strcmp(group, form.group) == 0;
                }
                if (!already) {
                    groupsNamed.push_back(form.group);
                    named.push_back(form.group);
                }
                continue;
            }
        }
        (form.longName != nullptr ? named : unnamed).push_back(formSpelling(form));
    }
    named.insert(named.end(), unnamed.begin(), unnamed.end());
    std::string list;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) {
            list += i + 1 == named.size() ? (option.isReportStyle ? " and " : " or ") : ", ";
        }
        list += named[i];
    }
    return list;
}

// The table's checks once every word is read: each option given goes with
// the form, the form's own checks pass, its required options are there,
// and it has as many operands as it takes.
bool checkAgainstTable(const CommandLine &line, const FormTables &tables, std::string *error)
{
    const std::vector<OptionEntry> &options = *tables.options;
    const FormEntry &form = *line.form;
    const auto given = [&](Option option) { return line.given[static_cast<std::size_t>(option)] > 0; };
    const auto misplaced = std::find_if(options.begin(), options.end(), [&](const OptionEntry &option) {
        return given(option.id) && formOption(form, option.id) == nullptr;
    });
    if (misplaced != options.end()) {
        *error = std::string("--") + misplaced->longName + " only goes with " + formsTaking(*misplaced, tables);
        return false;
    }
    if (form.check != nullptr && !form.check(line, error)) {
        return false;
    }
    const auto missing = std::find_if(form.options.begin(), form.options.end(),
                                      [&](const FormOption &taken) { return taken.required && !given(taken.option); });
    if (missing != form.options.end()) {
        *error = formSpelling(form) + " needs --" + options[static_cast<std::size_t>(missing->option)].longName;
        return false;
    }
    const std::size_t count = line.operands.size();
    const bool operandsShort = form.argument == ArgumentUse::Operand && line.formArguments.size() < line.formGiven;
    if (count < form.leastOperands || operandsShort) {
        *error = formSpelling(form) + " needs " + form.operandWords;
        return false;
    }
    if (count > form.mostOperands) {
        *error = "extra operand " + quoted(line.operands[form.mostOperands]) + "; " + formSpelling(form) + " takes " +
                 form.operandWords;
        return false;
    }
    return true;
}

// What getopt_long is given, made from the tables: each entry's value is
// its short letter, or 256 and up for one without.
struct GetoptTables {
    std::string shortOptions = ":";
    std::vector<struct option> longOptions;
    struct Choice {
        int value;
        const FormEntry *form;
        const OptionEntry *option;
    };
    std::vector<Choice> choices;
};

void addChoice(GetoptTables *tables, const char *longName, char shortName, ArgumentUse argument,
               const FormEntry *form, const OptionEntry *option)
{
    const int value = shortName != 0 ? static_cast<unsigned char>(shortName)
                                     : 256 + static_cast<int>(tables->choices.size());
    if (shortName != 0) {
        tables->shortOptions += shortName;
        tables->shortOptions += argument == ArgumentUse::Required ? ":" : "";
    }
    const int hasArgument = argument == ArgumentUse::Required   ? required_argument
                            : argument == ArgumentUse::Optional ? optional_argument
                                                                : no_argument;
    tables->longOptions.push_back({longName, hasArgument, nullptr, value});
    tables->choices.push_back({value, form, option});
}

GetoptTables getoptTables(const FormTables &from)
{
    GetoptTables tables;
    for (const FormEntry &form : *from.forms) {
        if (form.longName != nullptr) {
            addChoice(&tables, form.longName, form.shortName, form.argument, &form, nullptr);
        }
    }
    for (const OptionEntry &option : *from.options) {
        addChoice(&tables, option.longName, option.shortName, option.argument, nullptr, &option);
    }
    tables.longOptions.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

const FormEntry &defaultFormOf(const FormTables &tables)
{
    const std::vector<FormEntry> &forms = *tables.forms;
    const auto found =
        std::find_if(forms.begin(), forms.end(), [](const FormEntry &form) { return form.longName == nullptr; });
    return found != forms.end() ? *found : forms.front();
}

// Does the word start no long option, or more than one? getopt_long takes
// any unambiguous start of a long option's name for the option.
bool isAmbiguous(const GetoptTables &tables, const std::string &word)
{
    if (word.compare(0, 2, "--") != 0) {
        return false;
    }
    const std::string start = word.substr(2);
    int matches = 0;
    for (const struct option &entry : tables.longOptions) {
        matches += entry.name != nullptr && strncmp(entry.name, start.c_str(), start.size()) == 0 ? 1 : 0;
    }
    return matches > 1;
}

const FormEntry &helpForm(const FormTables &tables)
{
    for (const FormEntry &form : *tables.forms) {
        if (form.immediate && form.longName != nullptr && strcmp(form.longName, "help") == 0) {
            return form;
        }
    }
    return defaultFormOf(tables);
}

// "kadromix /?" is how Windows asks a console program for its help. No
// Windows file can be named "?", so the word is never a level there; on
// POSIX it is a file in the root folder like any other.
bool asksForWindowsHelp(int argc, char **argv)
{
    if (platformPathStyle() != PathStyle::Windows) {
        return false;
    }
    for (int index = 1; index < argc; ++index) {
        if (strcmp(argv[index], "--") == 0) {
            return false;
        }
        if (strcmp(argv[index], "/?") == 0) {
            return true;
        }
    }
    return false;
}

// ---- Help -------------------------------------------------------------------------------

// One entry of the Modes or Options list: the spelling, then the help
// lines in a column of their own.
void printEntry(FILE *out, const std::string &spelling, const char *help)
{
    std::string text = help != nullptr ? help : "";
    std::string::size_type newline = text.find('\n');
    fprintf(out, "  %-20s  %s\n", spelling.c_str(), text.substr(0, newline).c_str());
    while (newline != std::string::npos) {
        const std::string::size_type next = text.find('\n', newline + 1);
        fprintf(out, "%26s%s\n", "", text.substr(newline + 1, next - newline - 1).c_str());
        newline = next;
    }
}

std::string argumentOf(const FormOption &taken, const OptionEntry &option)
{
    return taken.argumentName != nullptr ? taken.argumentName : option.argumentName;
}

// One option as a form's usage shows it: "[-C DIR]", "[-f]",
// "[--backup[=CONTROL]]", "-L LAYOUT" (required), "[--set PATH=VALUE]...".
std::string optionUsage(const FormOption &taken, const OptionEntry &option)
{
    std::string word;
    if (option.argument == ArgumentUse::Optional) {
        word = std::string("--") + option.longName + "[=" + argumentOf(taken, option) + "]";
    } else {
        word = option.shortName != 0 ? std::string("-") + option.shortName : std::string("--") + option.longName;
        if (option.argument == ArgumentUse::Required) {
            word += " " + argumentOf(taken, option);
        }
    }
    if (taken.required) {
        return word;
    }
    return "[" + word + "]" + (option.repeatable ? "..." : "");
}

}  // namespace

// ---- The tables -------------------------------------------------------------------------

const std::vector<OptionEntry> &optionTable()
{
    return OPTIONS;
}

const OptionEntry &optionEntry(Option option)
{
    return OPTIONS[static_cast<std::size_t>(option)];
}

FormTables toolTables()
{
    return FormTables{&formTable(), &optionTable()};
}

const FormEntry &defaultForm()
{
    return defaultFormOf(toolTables());
}

std::string formSpelling(const FormEntry &form)
{
    return form.longName != nullptr ? std::string("--") + form.longName : std::string("the dialogue");
}

const FormOption *formOption(const FormEntry &form, Option option)
{
    const auto found = std::find_if(form.options.begin(), form.options.end(),
                                    [&](const FormOption &taken) { return taken.option == option; });
    return found != form.options.end() ? &*found : nullptr;
}

int parseSectionList(const char *text, bool selected[LEVEL_SECTION_COUNT], std::string *why)
{
    bool chosen[LEVEL_SECTION_COUNT] = {};
    const std::string list = text;
    if (list.empty()) {
        *why = "the list is empty";
        return 0;
    }
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t first = 0;
        std::size_t last = 0;
        if (!parseSectionItem(item, &first, &last, why)) {
            return 0;
        }
        for (std::size_t number = first; number <= last; ++number) {
            chosen[number - 1] = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        selected[row] = selected[row] || chosen[row];
    }
    return 1;
}

ParseResult parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error, const FormTables &from)
{
    *line = CommandLine();
    const FormEntry &dialogue = defaultFormOf(from);
    line->form = &dialogue;
    if (asksForWindowsHelp(argc, argv)) {
        line->form = &helpForm(from);
        return PARSE_OK;
    }
    const GetoptTables tables = getoptTables(from);
    line->program = argc > 0 ? argv[0] : nullptr;
    std::size_t operandArguments = 0;  // times the form's option was given
    opterr = 0;
    optind = 0;
    for (;;) {
        const int value = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
        if (value == -1) {
            break;
        }
        const auto found = std::find_if(tables.choices.begin(), tables.choices.end(),
                                        [&](const GetoptTables::Choice &candidate) { return candidate.value == value; });
        const GetoptTables::Choice *choice = found != tables.choices.end() ? &*found : nullptr;
        if (value == ':') {
            // mingw-w64's getopt_long (from BSD) also returns ':' for a long
            // option given "=ARG" it does not take; glibc's returns '?'.
            const bool longForm = isLongForm(argc, argv);
            const bool gaveArgument = longForm && strchr(wordAtFault(argc, argv), '=') != nullptr;
            *error = "option " + quoted(offendingOption(argc, argv, longForm)) +
                     (gaveArgument ? " takes no argument" : " needs an argument");
            return PARSE_USAGE_ERROR;
        }
        if (choice == nullptr) {
            const bool longForm = isLongForm(argc, argv);
            const std::string word = offendingOption(argc, argv, longForm);
            if (longForm && optopt != 0) {
                *error = "option " + quoted(word) + " takes no argument";
            } else if (longForm && isAmbiguous(tables, word)) {
                *error = "option " + quoted(word) + " is ambiguous";
            } else {
                *error = "unknown option " + quoted(word);
            }
            return PARSE_USAGE_ERROR;
        }
        if (choice->form != nullptr) {
            const FormEntry &form = *choice->form;
            if (form.immediate) {
                line->form = &form;
                return PARSE_OK;
            }
            if (line->form != &dialogue && line->form != &form) {
                *error = formSpelling(*line->form) + " and " + formSpelling(form) + " cannot be combined";
                return PARSE_USAGE_ERROR;
            }
            line->form = &form;
            if (optarg != nullptr) {
                line->formArguments.push_back(optarg);
            }
            ++operandArguments;
            continue;
        }
        const OptionEntry &option = *choice->option;
        const auto index = static_cast<std::size_t>(option.id);
        ++line->given[index];
        if (option.repeatable && optarg != nullptr) {
            line->optionArguments[index].push_back(optarg);
        }
        if (!option.take(line, optarg, error)) {
            return PARSE_USAGE_ERROR;
        }
    }
    for (int index = optind; index < argc; ++index) {
        line->operands.push_back(argv[index]);
    }
    // The first operands are the form option's own, one for each time it
    // was given (too few of them is the form's operand error, below).
    line->formGiven = operandArguments;
    if (line->form->argument == ArgumentUse::Operand) {
        const auto split = line->operands.begin() +
                           static_cast<std::ptrdiff_t>(std::min(operandArguments, line->operands.size()));
        line->formArguments.assign(line->operands.begin(), split);
        line->operands.erase(line->operands.begin(), split);
    }
    line->sectionsChosen = line->given[static_cast<std::size_t>(Option::Sections)] > 0;
    if (!line->sectionsChosen) {
        for (bool &section : line->sections) {
            section = true;
        }
    }
    return checkAgainstTable(*line, from, error) ? PARSE_OK : PARSE_USAGE_ERROR;
}

// ---- Help -------------------------------------------------------------------------------

std::string optionSpelling(const OptionEntry &option)
{
    std::string spelling = option.shortName != 0 ? std::string("-") + option.shortName + ", " : std::string("    ");
    spelling += std::string("--") + option.longName;
    if (option.argument == ArgumentUse::Required) {
        spelling += std::string("=") + option.argumentName;
    } else if (option.argument == ArgumentUse::Optional) {
        spelling += std::string("[=") + option.argumentName + "]";
    }
    return spelling;
}

std::string formOptionSpelling(const FormEntry &form)
{
    std::string spelling = form.shortName != 0 ? std::string("-") + form.shortName + ", " : std::string("    ");
    spelling += formSpelling(form);
    if (form.argument == ArgumentUse::Required) {
        spelling += std::string("=") + form.argumentName;
    } else if (form.argument == ArgumentUse::Operand) {
        spelling += std::string(" ") + form.argumentName;
    }
    return spelling;
}

std::string formUsage(const FormEntry &form, const FormTables &tables)
{
    std::string usage = "kadromix";
    if (form.longName != nullptr) {
        const std::string own =
            formSpelling(form) + (form.argument == ArgumentUse::Required || form.argument == ArgumentUse::Operand
                                      ? std::string(" ") + form.argumentName
                                      : "");
        usage += " " + own + (form.repeatable ? " [" + own + "]..." : "");
    }
    // The report styles are one choice: "[--json | -q]".
    std::string styles;
    for (const FormOption &taken : form.options) {
        const OptionEntry &option = (*tables.options)[static_cast<std::size_t>(taken.option)];
        if (option.isReportStyle) {
            styles += (styles.empty() ? "" : " | ") +
                      (option.shortName != 0 ? std::string("-") + option.shortName : std::string("--") + option.longName);
            continue;
        }
        usage += " " + optionUsage(taken, option);
    }
    if (!styles.empty()) {
        usage += " [" + styles + "]";
    }
    if (form.operandUsage != nullptr) {
        usage += std::string(" ") + form.operandUsage;
    }
    return usage;
}

void printHelp(FILE *out)
{
    const char *lead = "Usage: ";
    std::string immediate;
    for (const FormEntry &form : formTable()) {
        if (form.immediate) {
            immediate += (immediate.empty() ? "" : " | ") + formSpelling(form);
            continue;
        }
        fprintf(out, "%s%s\n", lead, formUsage(form).c_str());
        lead = "  or:  ";
    }
    fprintf(out, "%skadromix %s\n", lead, immediate.c_str());
    fputs("Export and import the eleven sections of Syndicate level files (116,010 bytes\n"
          "each) as the raw files expr01.dat .. expr11.dat.\n"
          "\n"
          "With a LEVEL and no mode, the interactive dialogue runs on it: keys choose to\n"
          "export or import all sections, then the level is rewritten. The modes below\n"
          "run without asking anything and report on standard output, errors on\n"
          "standard error.\n"
          "\n"
          "Modes:\n",
          out);
    for (const FormEntry &form : formTable()) {
        if (form.longName != nullptr) {
            printEntry(out, formOptionSpelling(form), form.help);
        }
    }
    fputs("\nOptions:\n", out);
    for (const OptionEntry &option : optionTable()) {
        printEntry(out, optionSpelling(option), option.help);
    }
    printEntry(out, "--", "end of the options: what follows is a level file");
    for (const OptionEntry &option : optionTable()) {
        if (option.helpNote != nullptr) {
            fprintf(out, "\n%s\n", option.helpNote);
        }
    }
    for (const FormEntry &form : formTable()) {
        if (form.helpNote != nullptr) {
            fprintf(out, "\n%s\n", form.helpNote);
        }
    }
    fputs("\n"
          "Exit status:\n"
          "  0  done; --diff: the levels are identical\n"
          "  1  a level or a section failed (the others were still processed), or a\n"
          "       patch was refused;\n"
          "       --diff: the levels differ\n"
          "  2  usage error (unknown option, missing operand, bad list, two modes);\n"
          "       --diff: trouble (a level could not be read)\n",
          out);
}
