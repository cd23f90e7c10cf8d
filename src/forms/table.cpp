// forms/table.cpp - the table of forms: each form of kadromix, once. Its
// order is the order of the usage lines and the Modes of --help, of the
// lists in "only goes with" messages (the dialogue last, as it has no
// option) and of the manual page's synopsis.
//
// Facts relied on: form_table.h says what each field means; cli.cpp holds
// the table of options the forms take, in the order the synopsis lists
// them. Each form's run function lives in a file of its own in forms/.
#include "form_table.h"

#include "cli.h"

// Ties each form's name and letter to the options it takes, the operands it accepts, its help text
// and the function that carries it out, so that adding or changing a form is mostly a matter of
// one row. The functions are defined elsewhere and only declared here; FORMS stores their
// addresses and formTable hands the rows out read-only. Where a row has a check function, it has
// to succeed before the run function is called, because runSet builds on what checkSet has
// established. The rows never change once they are built.
int runDialogue(const CommandLine &line);
// These declarations stand outside the unnamed namespace on purpose: inside it they would name
// separate functions local to this file, and the table would not link to the real ones. No header
// shared with the definitions is included here, so a changed signature has to be changed in both
// places. The table also needs them all to keep one signature, since their addresses go into the
// same field.
int runExport(const CommandLine &line);
int runImport(const CommandLine &line);
int runList(const CommandLine &line);
int runDiff(const CommandLine &line);
// The row allows one or two operands, so the second one has to be looked for before it is used:
// LEVEL alone draws a plain map, LEVEL OTHER a comparison.
int runMap(const CommandLine &line);
int runMakePatch(const CommandLine &line);
// Only make-patch, set and merge have a check function; every other row holds null in that place,
// so a caller must test the pointer before calling through it.
bool checkMakePatch(const CommandLine &line, std::string *error);
int runApplyPatch(const CommandLine &line);
int runRestore(const CommandLine &line);
int runFields(const CommandLine &line);
int runSet(const CommandLine &line);
// Must have returned true before runSet runs, since runSet ignores the result of splitting each
// argument. The split is at the first equals sign: "units[3].hp=100" gives the path "units[3].hp"
// and the value "100", and "a=b=c" gives "a" and "b=c". An argument with no equals sign would
// reach the plan as an empty path and value if this check were skipped.
bool checkSet(const CommandLine &line, std::string *error);
// FILE is an operand like the levels after it, which is why the row's minimum is 2: FILE alone
// counts 1 and falls short, FILE with one LEVEL is enough.
int runImportFields(const CommandLine &line);
int runEdit(const CommandLine &line);
// Reads the first operand without looking at how many there are, so it depends on the row's limits
// of exactly one. The layout is optional here: a null one gives the text without fields.
int runTextconv(const CommandLine &line);
// The operands are told apart by position alone. Git fills %O, %A and %B with the ancestor, the
// current version and the other one, which is the BASE, OURS, THEIRS order of the row; changing
// that order would break repositories already set up to call this form.
int runMerge(const CommandLine &line);
bool checkMerge(const CommandLine &line, std::string *error);
// The row's minimum is 0, so the operand list may be empty, which stands for the current folder.
int runGitSetup(const CommandLine &line);
int runHelp(const CommandLine &line);
int runVersion(const CommandLine &line);

namespace {

// Group names are kept as single arrays so that the rows of a group carry the same pointer and the
// same words. This one is shared by make-patch and apply-patch; rows outside a group hold null.
const char PATCH_FORMS[] = "the patch forms";
// Shared by textconv, merge and git-setup.
const char GIT_FORMS[] = "the git forms";

// Rows are filled by position, so a value left out or swapped can still compile, above all among
// the three flags before the check function. The first is set for the forms that rewrite levels,
// the second for help and version, the third for the dialogue alone. The dialogue's name is null,
// as are the operand texts of help and version, so code comparing or printing them must test
// first. A layout entry ending in true belongs to a form that cannot work without one: runSet
// reads it untested, while textconv tests for null. Help texts carry their own line breaks.
const std::vector<FormEntry> FORMS = {
    {nullptr, 0, ArgumentUse::None, nullptr, false,
     {{Option::Backup}},
     0, 1, "one level file", "LEVEL",
     nullptr, nullptr, nullptr,
     true, false, true, nullptr, runDialogue},
    {"export", 'e', ArgumentUse::None, nullptr, false,
     {{Option::Directory}, {Option::Sections}, {Option::Force}, {Option::Json}, {Option::Quiet}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "write the sections of each LEVEL as exprNN.dat; the\n"
     "level is only read",
     nullptr, nullptr,
     false, false, false, nullptr, runExport},
    {"import", 'i', ArgumentUse::None, nullptr, false,
     {{Option::Directory}, {Option::Sections}, {Option::DryRun}, {Option::Backup}, {Option::Json}, {Option::Quiet}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "read exprNN.dat back into each LEVEL and rewrite it\n"
     "safely (a level nothing changes in is not rewritten)",
     "Import reports one line per section: replaced, short file, too long,\n"
     "missing (the section is kept) or unchanged. A section file that cannot be\n"
     "read leaves its level as it was. A name holding control characters or bytes\n"
     "that are not UTF-8 is shown quoted as a shell would take it: 'a'$'\\n''b'.",
     nullptr,
     true, false, false, nullptr, runImport},
    {"list", 'l', ArgumentUse::None, nullptr, false,
     {{Option::Json}, {Option::Quiet}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "print each LEVEL's sections: number, file name,\n"
     "offset, size and CRC-32",
     nullptr, nullptr,
     false, false, false, nullptr, runList},
    {"diff", 'd', ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy"}, {Option::Json}, {Option::Quiet}},
     2, 2, "two level files", "LEVEL_A LEVEL_B",
     "tell which sections of two levels differ and where,\n"
     "and whether the bytes past 116,010 differ; with -L,\n"
     "which fields differ, and the bytes outside them",
     nullptr, nullptr,
     false, false, false, nullptr, runDiff},
    {"map", 'm', ArgumentUse::None, nullptr, false,
     {{Option::Width}, {Option::Output, nullptr, "bmp"}},
     1, 2, "a level file and at most one other to compare it with", "LEVEL [OTHER]",
     "draw LEVEL as an 8-bit BMP, one pixel per byte;\n"
     "with OTHER, the bytes that differ are coloured",
     "Map: each section starts on a new row, after a one-pixel band. Colours:\n"
     "  grey, black to white   a byte (equal in both levels), brighter for higher\n"
     "                           values; palette indices 0-127, index = byte / 2\n"
     "  red to yellow          a byte that differs from OTHER, yellower for higher\n"
     "                           values; indices 128-253\n"
     "  blue                   the band before each section; index 254\n"
     "  dark blue              the unused end of a section's last row; index 255",
     nullptr,
     false, false, false, nullptr, runMap},
    {"make-patch", 0, ArgumentUse::None, nullptr, false,
     {{Option::Output, "PATCH", "bps ips"}, {Option::Json}, {Option::Quiet}},
     2, 2, "the original level and the modded one", "ORIGINAL MODDED",
     "write a patch that turns ORIGINAL into MODDED, made\n"
     "of the two whole files: BPS, or IPS when PATCH\n"
     "ends in .ips (default: MODDED's name with .bps)",
     "Patches: --make-patch reports per section how many bytes the patch changes,\n"
     "and writes nothing when the levels are identical (exit 0). --apply-patch\n"
     "refuses a level a BPS patch was not made for, giving both CRC-32s, leaves\n"
     "one that already equals the patch's target alone (already patched), and\n"
     "checks the result's CRC-32 before it rewrites anything. IPS carries no\n"
     "checksum, so the level cannot be verified; an IPS patch that would change\n"
     "the level's size is refused. No result shorter than 116,010 bytes is written.",
     PATCH_FORMS,
     false, false, false, checkMakePatch, runMakePatch},
    {"apply-patch", 0, ArgumentUse::Operand, "PATCH", true,
     {{Option::DryRun}, {Option::Backup}, {Option::Json}, {Option::Quiet}},
     1, ANY_NUMBER, "a patch and at least one level file", "LEVEL...",
     "apply PATCH (BPS or IPS) to each LEVEL and rewrite\n"
     "it safely; a BPS patch is checked against the\n"
     "level's size and CRC-32 first; several patches made\n"
     "against one original are merged, and refused where\n"
     "two change the same bytes differently",
     nullptr, PATCH_FORMS,
     true, false, false, nullptr, runApplyPatch},
    {"restore", 0, ArgumentUse::None, nullptr, false,
     {{Option::DryRun}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "put each LEVEL's newest backup back, keeping the\n"
     "contents it replaces as a new backup (run it\n"
     "again to undo)",
     nullptr, nullptr,
     true, false, false, nullptr, runRestore},
    {"fields", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy", true}, {Option::Sections}, {Option::Json}, {Option::Csv}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "print each LEVEL's fields as LAYOUT describes them:\n"
     "path, section, offset, size, type and value",
     "Fields: --fields prints one line per field of the layout (see the manual\n"
     "page for the keys of --json and --csv). --set takes a path, or a pattern\n"
     "with [*] for every element (units[*].hp=100), and a value in decimal, 0x\n"
     "hex, negative for signed types, an enum's name, true or false, text (\\xNN\n"
     "for any byte) or hex for raw bytes. A value is checked against its type and\n"
     "the layout's valid; a refused one leaves its level as it was.\n"
     "--import-fields reads back what --fields --csv or --json wrote, and writes\n"
     "only the rows whose value changed. A bad layout is told as\n"
     "LAYOUT:LINE:COLUMN: reason, and nothing is read or written.",
     nullptr,
     false, false, false, nullptr, runFields},
    {"set", 0, ArgumentUse::Required, "PATH=VALUE", true,
     {{Option::Layout, nullptr, "ksy", true}, {Option::DryRun}, {Option::Backup}, {Option::Json}, {Option::Quiet}},
     1, ANY_NUMBER, "at least one level file", "LEVEL...",
     "set the field PATH of each LEVEL to VALUE and\n"
     "rewrite it safely (a level nothing changes in is\n"
     "not rewritten)",
     nullptr, nullptr,
     true, false, false, checkSet, runSet},
    {"import-fields", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy", true}, {Option::DryRun}, {Option::Backup}, {Option::Json}, {Option::Quiet}},
     2, ANY_NUMBER, "a file of fields and at least one level file", "FILE LEVEL...",
     "write the values of FILE (what --fields --csv or\n"
     "--json wrote, edited) into each LEVEL and rewrite\n"
     "it safely",
     nullptr, nullptr,
     true, false, false, nullptr, runImportFields},
    {"edit", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy", true}, {Option::DryRun}, {Option::Backup}},
     1, 1, "one level file", "LEVEL",
     "edit LEVEL's fields with single keys, menu by menu,\n"
     "and rewrite it safely if a value changed",
     nullptr, nullptr,
     true, false, false, nullptr, runEdit},
    {"textconv", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy"}},
     1, 1, "one level file", "LEVEL",
     "print LEVEL as stable text for git diff: a line per\n"
     "16 bytes under each section's header; with -L, a\n"
     "line per field in place of its bytes",
     nullptr, GIT_FORMS,
     false, false, false, nullptr, runTextconv},
    {"merge", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy"}, {Option::Output, "OUT"}, {Option::Ours}, {Option::Theirs},
      {Option::Name}, {Option::DryRun}, {Option::Backup}, {Option::Json}, {Option::Quiet}},
     3, 3, "three level files: BASE, OURS and THEIRS", "BASE OURS THEIRS",
     "merge what THEIRS changed against BASE into OURS,\n"
     "byte by byte (field by field with -L), and rewrite\n"
     "OURS safely (git's merge driver: --merge %O %A %B)",
     "Merge: a byte (with -L a field) that one side changed takes that side's\n"
     "value, one both changed alike is fine, one they changed differently is a\n"
     "conflict. Conflicts are reported by section, offset and field, and leave\n"
     "every file as it was (exit 1) unless --ours or --theirs takes a side. The\n"
     "bytes past the level merge alike, or whole when their lengths differ.",
     GIT_FORMS,
     true, false, false, checkMerge, runMerge},
    {"git-setup", 0, ArgumentUse::None, nullptr, false,
     {{Option::Layout, nullptr, "ksy"}},
     0, 1, "at most one folder", "[DIR]",
     "set up the git repository of DIR (default: the\n"
     "current folder) to diff and merge levels with\n"
     "kadromix: DIR's .gitattributes and git's config",
     nullptr, GIT_FORMS,
     false, false, false, nullptr, runGitSetup},
    {"help", 'h', ArgumentUse::None, nullptr, false,
     {},
     0, ANY_NUMBER, nullptr, nullptr,
     "display this help and exit",
     nullptr, nullptr,
     false, true, false, nullptr, runHelp},
    {"version", 'V', ArgumentUse::None, nullptr, false,
     {},
     0, ANY_NUMBER, nullptr, nullptr,
     "output version information and exit",
     nullptr, nullptr,
     false, true, false, nullptr, runVersion},
};

}  // namespace

// The only way to the rows from other files, as FORMS is local to this one. The vector is built
// during the program's start-up, so this must not be called from the initialiser of a global in
// another file, which may run before the rows exist.
const std::vector<FormEntry> &formTable()
{
    // Returned by reference, so no rows are copied, and a pointer a caller keeps to a row stays
    // valid until the program's globals are destroyed, because a constant vector never grows or
    // moves its elements.
    return FORMS;
}
