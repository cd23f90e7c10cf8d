// cli.cpp - parsing the command line into a CommandLine, the section list
// syntax, and the help text.
//
// Facts relied on: getopt_long returns '?' for an unknown option (optopt 0
// for a long one, the letter for a short one, the option's value for a long
// option given "=ARG" it does not take) and, with ':' first in the option
// string, ':' for a missing argument; argv[optind - 1] is then the word it
// was looking at. Setting optind to 0 makes both glibc and mingw-w64 start
// afresh, so the parser can run more than once in one process (the tests).
#include "cli.h"

#include "core/map_width.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The short spellings double as the values getopt_long returns.
constexpr int OPT_EXPORT = 'e';
constexpr int OPT_IMPORT = 'i';
constexpr int OPT_LIST = 'l';
constexpr int OPT_DIFF = 'd';
constexpr int OPT_MAP = 'm';
constexpr int OPT_FOLDER = 'C';
constexpr int OPT_SECTIONS = 's';
constexpr int OPT_DRY_RUN = 'n';
constexpr int OPT_BACKUP = 'b';
constexpr int OPT_FORCE = 'f';
constexpr int OPT_WIDTH = 'w';
constexpr int OPT_OUTPUT = 'o';
constexpr int OPT_HELP = 'h';
constexpr int OPT_VERSION = 'V';
// Long only: a patch is made or applied rarely enough to be spelt out,
// and --json has no short spelling either.
constexpr int OPT_MAKE_PATCH = 256;
constexpr int OPT_APPLY_PATCH = 257;
constexpr int OPT_RESTORE = 258;
constexpr int OPT_JSON = 259;
constexpr int OPT_QUIET = 'q';

const char SHORT_OPTIONS[] = ":eildmC:s:nbfw:o:hVq";

const struct option LONG_OPTIONS[] = {
    {"export", no_argument, nullptr, OPT_EXPORT},
    {"import", no_argument, nullptr, OPT_IMPORT},
    {"list", no_argument, nullptr, OPT_LIST},
    {"diff", no_argument, nullptr, OPT_DIFF},
    {"map", no_argument, nullptr, OPT_MAP},
    {"make-patch", no_argument, nullptr, OPT_MAKE_PATCH},
    {"apply-patch", no_argument, nullptr, OPT_APPLY_PATCH},
    {"directory", required_argument, nullptr, OPT_FOLDER},
    {"sections", required_argument, nullptr, OPT_SECTIONS},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"backup", optional_argument, nullptr, OPT_BACKUP},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"restore", no_argument, nullptr, OPT_RESTORE},
    {"width", required_argument, nullptr, OPT_WIDTH},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"json", no_argument, nullptr, OPT_JSON},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

const char *modeName(RunMode mode)
{
    switch (mode) {
    case RUN_EXPORT: return "--export";
    case RUN_IMPORT: return "--import";
    case RUN_LIST: return "--list";
    case RUN_DIFF: return "--diff";
    case RUN_MAP: return "--map";
    case RUN_MAKE_PATCH: return "--make-patch";
    case RUN_APPLY_PATCH: return "--apply-patch";
    case RUN_RESTORE: return "--restore";
    default: return "";
    }
}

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

// Does the word start no long option, or more than one? getopt_long takes
// any unambiguous start of a long option's name for the option.
bool isAmbiguous(const std::string &word)
{
    if (word.compare(0, 2, "--") != 0) {
        return false;
    }
    const std::string start = word.substr(2);
    int matches = 0;
    for (const struct option *entry = LONG_OPTIONS; entry->name != nullptr; ++entry) {
        matches += strncmp(entry->name, start.c_str(), start.size()) == 0 ? 1 : 0;
    }
    return matches > 1;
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

bool setMode(CommandLine *line, RunMode mode, std::string *error)
{
    if (line->mode != RUN_DIALOGUE && line->mode != mode) {
        *error = std::string(modeName(line->mode)) + " and " + modeName(mode) + " cannot be combined";
        return false;
    }
    line->mode = mode;
    return true;
}

// Options given for a form that has no use for them are refused rather than
// ignored: "--list -s 3" would otherwise look as if it listed section 3.
bool checkOptionsFitMode(const CommandLine &line, bool sectionsGiven, bool widthGiven, bool backupGiven,
                         std::string *error)
{
    const bool transfer = line.mode == RUN_EXPORT || line.mode == RUN_IMPORT;
    const char *misplaced = nullptr;
    const char *belongs = nullptr;
    if (line.folder != nullptr && !transfer) {
        misplaced = "--directory";
        belongs = "--export or --import";
    } else if (sectionsGiven && !transfer) {
        misplaced = "--sections";
        belongs = "--export or --import";
    } else if (line.dryRun && line.mode != RUN_IMPORT && line.mode != RUN_APPLY_PATCH &&
               line.mode != RUN_RESTORE) {
        misplaced = "--dry-run";
        belongs = "--import, --apply-patch or --restore";
    } else if (line.force && line.mode != RUN_EXPORT) {
        misplaced = "--force";
        belongs = "--export";
    } else if (backupGiven && line.mode != RUN_IMPORT && line.mode != RUN_DIALOGUE &&
               line.mode != RUN_APPLY_PATCH) {
        misplaced = "--backup";
        belongs = "--import, --apply-patch or the dialogue";
    } else if (widthGiven && line.mode != RUN_MAP) {
        misplaced = "--width";
        belongs = "--map";
    } else if (line.mapOutput != nullptr && line.mode != RUN_MAP && line.mode != RUN_MAKE_PATCH) {
        misplaced = "--output";
        belongs = "--map or --make-patch";
    } else if (line.report != REPORT_TEXT &&
               (line.mode == RUN_DIALOGUE || line.mode == RUN_MAP || line.mode == RUN_RESTORE)) {
        // The dialogue's texts are fixed, and the map's and --restore's
        // reports go their own way; none has a machine form yet.
        misplaced = line.report == REPORT_JSON ? "--json" : "--quiet";
        belongs = "--export, --import, --list, --diff and the patch forms";
    }
    if (misplaced != nullptr) {
        *error = std::string(misplaced) + " only goes with " + belongs;
        return false;
    }
    // The JSON lines would have to share standard output with the patch.
    if (line.mode == RUN_MAKE_PATCH && line.report == REPORT_JSON && line.mapOutput != nullptr &&
        strcmp(line.mapOutput, "-") == 0) {
        *error = "--json and -o - cannot be combined: the patch goes to standard output";
        return false;
    }
    return true;
}

bool checkOperands(const CommandLine &line, std::string *error)
{
    const std::size_t count = line.operands.size();
    std::size_t least = 0;
    std::size_t most = static_cast<std::size_t>(-1);
    const char *needs = "";
    switch (line.mode) {
    case RUN_EXPORT:
    case RUN_IMPORT:
    case RUN_LIST:
    case RUN_RESTORE:
        least = 1;
        needs = "at least one level file";
        break;
    case RUN_DIFF:
        least = 2;
        most = 2;
        needs = "two level files";
        break;
    case RUN_MAP:
        least = 1;
        most = 2;
        needs = "a level file and at most one other to compare it with";
        break;
    case RUN_MAKE_PATCH:
        least = 2;
        most = 2;
        needs = "the original level and the modded one";
        break;
    case RUN_APPLY_PATCH:
        least = 2;
        needs = "a patch and at least one level file";
        break;
    default:
        // The dialogue takes its level from the first operand and ignores
        // the rest, as it always has; without one it prints its own usage.
        return true;
    }
    if (count < least) {
        *error = std::string(modeName(line.mode)) + " needs " + needs;
        return false;
    }
    if (count > most) {
        *error = "extra operand " + quoted(line.operands[most]) + "; " + modeName(line.mode) +
                 " takes " + needs;
        return false;
    }
    return true;
}

// "kadromix /?" is how Windows asks a console program for its help. No
// Windows file can be named "?", so the word is never a level there; on
// POSIX it is a file in the root folder like any other.
bool asksForWindowsHelp(int argc, char **argv)
{
#ifdef _WIN32
    for (int index = 1; index < argc; ++index) {
        if (strcmp(argv[index], "--") == 0) {
            return false;
        }
        if (strcmp(argv[index], "/?") == 0) {
            return true;
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
    return false;
}

}  // namespace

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

int parseCommandLine(int argc, char **argv, CommandLine *line, std::string *error)
{
    *line = CommandLine();
    bool sectionsGiven = false;
    bool widthGiven = false;
    if (asksForWindowsHelp(argc, argv)) {
        line->mode = RUN_HELP;
        return PARSE_OK;
    }
    bool backupGiven = false;
    opterr = 0;
    optind = 0;
    for (;;) {
        const int option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (option == -1) {
            break;
        }
        bool fine = true;
        switch (option) {
        case OPT_EXPORT: fine = setMode(line, RUN_EXPORT, error); break;
        case OPT_IMPORT: fine = setMode(line, RUN_IMPORT, error); break;
        case OPT_LIST: fine = setMode(line, RUN_LIST, error); break;
        case OPT_DIFF: fine = setMode(line, RUN_DIFF, error); break;
        case OPT_MAP: fine = setMode(line, RUN_MAP, error); break;
        case OPT_MAKE_PATCH: fine = setMode(line, RUN_MAKE_PATCH, error); break;
        case OPT_APPLY_PATCH: fine = setMode(line, RUN_APPLY_PATCH, error); break;
        case OPT_FOLDER: line->folder = optarg; break;
        case OPT_SECTIONS: {
            std::string why;
            fine = parseSectionList(optarg, line->sections, &why) != 0;
            if (!fine) {
                *error = "bad section list " + quoted(optarg) + ": " + why;
            }
            sectionsGiven = true;
            break;
        }
        case OPT_DRY_RUN: line->dryRun = true; break;
        case OPT_BACKUP:
            // As GNU cp: a plain -b or --backup takes VERSION_CONTROL.
            fine = backupControlOf(optarg, getenv("VERSION_CONTROL"), &line->backupControl, error);
            line->backup = line->backupControl != BACKUP_NONE;
            backupGiven = true;
            break;
        case OPT_FORCE: line->force = true; break;
        case OPT_RESTORE: fine = setMode(line, RUN_RESTORE, error); break;
        case OPT_WIDTH: {
            fine = parseMapWidth(optarg, &line->mapWidth);
            if (!fine) {
                *error = "bad width " + quoted(optarg) + ": give a number of bytes from 1 to " +
                         std::to_string(MAP_WIDTH_MAX);
            }
            widthGiven = true;
            break;
        }
        case OPT_OUTPUT: line->mapOutput = optarg; break;
        case OPT_JSON:
        case OPT_QUIET: {
            const ReportStyle style = option == OPT_JSON ? REPORT_JSON : REPORT_QUIET;
            if (line->report != REPORT_TEXT && line->report != style) {
                *error = "--json and --quiet cannot be combined";
                fine = false;
            }
            line->report = style;
            break;
        }
        case OPT_HELP:
            line->mode = RUN_HELP;
            return PARSE_OK;
        case OPT_VERSION:
            line->mode = RUN_VERSION;
            return PARSE_OK;
        case ':': {
            // mingw-w64's getopt_long (from BSD) also returns ':' for a long
            // option given "=ARG" it does not take; glibc's returns '?'.
            const bool longForm = isLongForm(argc, argv);
            const bool gaveArgument = longForm && strchr(wordAtFault(argc, argv), '=') != nullptr;
            *error = "option " + quoted(offendingOption(argc, argv, longForm)) +
                     (gaveArgument ? " takes no argument" : " needs an argument");
            fine = false;
            break;
        }
        default: {
            const bool longForm = isLongForm(argc, argv);
            const std::string word = offendingOption(argc, argv, longForm);
            if (longForm && optopt != 0) {
                *error = "option " + quoted(word) + " takes no argument";
            } else if (longForm && isAmbiguous(word)) {
                *error = "option " + quoted(word) + " is ambiguous";
            } else {
                *error = "unknown option " + quoted(word);
            }
            fine = false;
            break;
        }
        }
        if (!fine) {
            return PARSE_USAGE_ERROR;
        }
    }
    for (int index = optind; index < argc; ++index) {
        line->operands.push_back(argv[index]);
    }
    line->sectionsChosen = sectionsGiven;
    if (!sectionsGiven) {
        for (bool &section : line->sections) {
            section = true;
        }
    }
    if (!checkOptionsFitMode(*line, sectionsGiven, widthGiven, backupGiven, error) || !checkOperands(*line, error)) {
        return PARSE_USAGE_ERROR;
    }
    return PARSE_OK;
}

void printHelp(FILE *out)
{
    fputs("Usage: kadromix [--backup[=CONTROL]] LEVEL\n"
          "  or:  kadromix --export [-C DIR] [-s LIST] [-f] [--json | -q] LEVEL...\n"
          "  or:  kadromix --import [-C DIR] [-s LIST] [-n] [--backup[=CONTROL]] [--json | -q] LEVEL...\n"
          "  or:  kadromix --restore [-n] LEVEL...\n"
          "  or:  kadromix --list [--json | -q] LEVEL...\n"
          "  or:  kadromix --diff [--json | -q] LEVEL_A LEVEL_B\n"
          "  or:  kadromix --map [-w WIDTH] [-o OUT.bmp] LEVEL [OTHER]\n"
          "  or:  kadromix --make-patch [-o PATCH] [--json | -q] ORIGINAL MODDED\n"
          "  or:  kadromix --apply-patch [-n] [--backup[=CONTROL]] [--json | -q] PATCH LEVEL...\n"
          "  or:  kadromix --help | --version\n"
          "Export and import the eleven sections of Syndicate level files (116,010 bytes\n"
          "each) as the raw files expr01.dat .. expr11.dat.\n"
          "\n"
          "With a LEVEL and no mode, the interactive dialogue runs on it: keys choose to\n"
          "export or import all sections, then the level is rewritten. The modes below\n"
          "run without asking anything and report on standard output, errors on\n"
          "standard error.\n"
          "\n"
          "Modes:\n"
          "  -e, --export          write the sections of each LEVEL as exprNN.dat; the\n"
          "                          level is only read\n"
          "  -i, --import          read exprNN.dat back into each LEVEL and rewrite it\n"
          "                          safely (a level nothing changes in is not rewritten)\n"
          "  -l, --list            print each LEVEL's sections: number, file name,\n"
          "                          offset, size and CRC-32\n"
          "  -d, --diff            tell which sections of two levels differ and where,\n"
          "                          and whether the bytes past 116,010 differ\n"
          "  -m, --map             draw LEVEL as an 8-bit BMP, one pixel per byte;\n"
          "                          with OTHER, the bytes that differ are coloured\n"
          "      --restore         put each LEVEL's newest backup back, keeping the\n"
          "                          contents it replaces as a new backup (run it\n"
          "                          again to undo)\n"
          "      --make-patch      write a patch that turns ORIGINAL into MODDED, made\n"
          "                          of the two whole files: BPS, or IPS when PATCH\n"
          "                          ends in .ips (default: MODDED's name with .bps)\n"
          "      --apply-patch     apply PATCH (BPS or IPS) to each LEVEL and rewrite\n"
          "                          it safely; a BPS patch is checked against the\n"
          "                          level's size and CRC-32 first\n"
          "  -h, --help            display this help and exit\n"
          "  -V, --version         output version information and exit\n"
          "\n"
          "Options:\n"
          "  -C, --directory=DIR   the section files are in DIR (default: the current\n"
          "                          folder); with several levels in DIR/NAME, NAME\n"
          "                          being the level's file name without its extension\n"
          "                          (created by --export)\n"
          "  -s, --sections=LIST   only these sections: numbers from 1 to 11 and ranges,\n"
          "                          separated by commas, e.g. 2,5-7; may be repeated\n"
          "  -n, --dry-run         --import, --apply-patch, --restore: report what would\n"
          "                          change, change nothing\n"
          "  -f, --force           --export: overwrite section files that hold other\n"
          "                          bytes (edits); without it such a level is refused\n"
          "  -b, --backup[=CONTROL]  --import, --apply-patch and the dialogue: keep the\n"
          "                          previous contents beside the level when it changes\n"
          "                          (see Backups below); -b takes no CONTROL\n"
          "  -w, --width=WIDTH     --map: bytes per row, 1 to 65536 (default 256); a\n"
          "                          record size shows a section's records as columns\n"
          "  -o, --output=OUT.bmp  --map: the image to write, whole or not at all\n"
          "                          (default: NAME.map.bmp in the current folder), - for\n"
          "                          standard output (the report then goes to standard\n"
          "                          error); --make-patch: the patch to write, - for\n"
          "                          standard output\n"
          "      --json            --export, --import, --list, --diff and the patch\n"
          "                          forms: report as JSON Lines, one object per\n"
          "                          section and one per level (see the manual page);\n"
          "                          errors stay as they are\n"
          "  -q, --quiet           the same forms: no report, only errors; the exit\n"
          "                          status is the same\n"
          "  --                    end of the options: what follows is a level file\n"
          "\n"
          "Backups, as with GNU cp: CONTROL is none or off (no backup), numbered or t\n"
          "(LEVEL.~1~, LEVEL.~2~, ...), existing or nil (numbered if LEVEL has numbered\n"
          "backups already, simple otherwise), simple or never (LEVEL.bak, replaced\n"
          "each time). Without CONTROL the VERSION_CONTROL environment variable\n"
          "chooses, and existing when it is unset. A level given through a link is\n"
          "backed up beside the file the link leads to.\n"
          "\n"
          "Import reports one line per section: replaced, short file, too long,\n"
          "missing (the section is kept) or unchanged. A section file that cannot be\n"
          "read leaves its level as it was. A name holding control characters or bytes\n"
          "that are not UTF-8 is shown quoted as a shell would take it: 'a'$'\\n''b'.\n"
          "\n"
          "Patches: --make-patch reports per section how many bytes the patch changes,\n"
          "and writes nothing when the levels are identical (exit 0). --apply-patch\n"
          "refuses a level a BPS patch was not made for, giving both CRC-32s, leaves\n"
          "one that already equals the patch's target alone (already patched), and\n"
          "checks the result's CRC-32 before it rewrites anything. IPS carries no\n"
          "checksum, so the level cannot be verified; an IPS patch that would change\n"
          "the level's size is refused. No result shorter than 116,010 bytes is written.\n"
          "\n"
          "Map: each section starts on a new row, after a one-pixel band. Colours:\n"
          "  grey, black to white   a byte (equal in both levels), brighter for higher\n"
          "                           values; palette indices 0-127, index = byte / 2\n"
          "  red to yellow          a byte that differs from OTHER, yellower for higher\n"
          "                           values; indices 128-253\n"
          "  blue                   the band before each section; index 254\n"
          "  dark blue              the unused end of a section's last row; index 255\n"
          "\n"
          "Exit status:\n"
          "  0  done; --diff: the levels are identical\n"
          "  1  a level or a section failed (the others were still processed), or a\n"
          "       patch was refused;\n"
          "       --diff: the levels differ\n"
          "  2  usage error (unknown option, missing operand, bad list, two modes);\n"
          "       --diff: trouble (a level could not be read)\n",
          out);
}
