// test_form_table.cpp - the table of forms against what is made from it and
// what is written about it: --help, the bash completion the build made, and
// the manual page, which is written by hand. Each form and option must
// appear where the table says: every form's usage in --help's usage lines
// and in the manual's synopsis, in the table's order and with the options
// it takes; every form in the Modes and the manual's MODES, every option in
// the Options and the manual's OPTIONS, its entry naming the forms it goes
// with; every form that takes --json in the manual's JSON OUTPUT; every
// word in the completion's list and every option argument in its cases.
//
// The last test reads command lines by tables of the shape the forms to come
// need (a repeated form option with an argument, a required option, a
// repeatable one), which no form of today has.
//
// Relies on: KADROMIX_MAN_PAGE and KADROMIX_COMPLETION_FILE, set by the
// build to doc/kadromix.1 and the completion it made; groff's man macros
// as the manual uses them (.B and .I join their words with blanks, .BR and
// its kin join them without; \- is a dash, \fX a font change).
#include "cli.h"
#include "form_table.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

std::string fileText(const char *path)
{
    std::string text;
    FILE *in = fopen(path, "rb");
    if (in == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return text;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        text.append(chunk, got);
    }
    fclose(in);
    return text;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string helpText()
{
    FILE *out = tmpfile();
    if (out == nullptr) {
        ADD_FAILURE() << "no temp file";
        return std::string();
    }
    printHelp(out);
    rewind(out);
    std::string text;
    for (int c = fgetc(out); c != EOF; c = fgetc(out)) {
        text += static_cast<char>(c);
    }
    fclose(out);
    return text;
}

std::string trimmed(const std::string &text)
{
    const std::string::size_type first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// The forms that take an option, as the manual must name them: by their
// long option, "dialogue" for the one no option chooses.
std::vector<std::string> formsNamedFor(Option option)
{
    std::vector<std::string> names;
    for (const FormEntry &form : formTable()) {
        if (formOption(form, option) != nullptr) {
            names.push_back(form.longName != nullptr ? std::string("--") + form.longName : "dialogue");
        }
    }
    return names;
}

// ---- The manual page as plain text ------------------------------------------------------

// A groff line's text with its escapes undone.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            out += text[at];
            continue;
        }
        const char next = text[++at];
        if (next == 'f' && at + 1 < text.size()) {
            ++at;  // a font change
        } else if (next == '(' && at + 2 < text.size()) {
            const std::string name = text.substr(at + 1, 2);
            out += name == "aq" ? "'" : name == "dq" || name == "lq" || name == "rq" ? "\"" : "";
            at += 2;
        } else if (next == 'e') {
            out += '\\';
        } else if (next != '&') {
            out += next;  // \- and the like
        }
    }
    return out;
}

// A macro line's arguments, double quotes grouping words.
std::vector<std::string> macroArguments(const std::string &rest)
{
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool any = false;
    for (const char c : rest) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) {
                arguments.push_back(current);
            }
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) {
        arguments.push_back(current);
    }
    return arguments;
}

// What a line of the manual prints: a font macro's arguments, joined with
// blanks (.B, .I) or without (.BR, .RB, .IR, .RI, .BI, .IB), or the text.
std::string plainText(const std::string &line)
{
    if (line.empty() || line[0] != '.') {
        return unescaped(line);
    }
    const std::string::size_type blank = line.find(' ');
    const std::string macro = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    const std::vector<std::string> arguments =
        macroArguments(blank == std::string::npos ? std::string() : line.substr(blank + 1));
    const bool alternating = macro.size() == 2 && strchr("BIR", macro[0]) != nullptr &&
                             strchr("BIR", macro[1]) != nullptr;
    if (macro != "B" && macro != "I" && !alternating) {
        return std::string();
    }
    std::string out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        out += (i > 0 && !alternating ? " " : "") + arguments[i];
    }
    return unescaped(out);
}

struct ManPage {
    std::vector<std::string> synopsis;  // one plain line per form, as the usage lines read
    // Each tagged paragraph (.TP) of a section: its tag and its text.
    struct Entry {
        std::string tag;
        std::string text;
    };
    std::vector<Entry> modes;
    std::vector<Entry> options;
    std::vector<Entry> json;
};

ManPage readManPage()
{
    ManPage page;
    std::string section;
    std::string block;
    std::vector<ManPage::Entry> *entries = nullptr;
    bool tagNext = false;
    for (const std::string &line : linesOf(fileText(KADROMIX_MAN_PAGE))) {
        if (line.compare(0, 4, ".SH ") == 0) {
            section = unescaped(line.substr(4));
            entries = section == "MODES" ? &page.modes : section == "OPTIONS" ? &page.options
                      : section == "JSON OUTPUT"                              ? &page.json
                                                                              : nullptr;
            continue;
        }
        if (section == "SYNOPSIS") {
            if (line == ".br") {
                page.synopsis.push_back(block);
                block.clear();
            } else {
                const std::string text = plainText(line);
                block += (block.empty() || text.empty() ? "" : " ") + text;
            }
            continue;
        }
        if (entries == nullptr) {
            continue;
        }
        if (line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            entries->push_back({plainText(line), std::string()});
            tagNext = false;
        } else if (!entries->empty() && line.compare(0, 3, ".PP") != 0) {
            entries->back().text += " " + plainText(line);
        }
    }
    if (!block.empty()) {
        page.synopsis.push_back(block);
    }
    return page;
}

const ManPage::Entry *entryTagged(const std::vector<ManPage::Entry> &entries, const std::string &tag)
{
    for (const ManPage::Entry &entry : entries) {
        if (entry.tag == tag) {
            return &entry;
        }
    }
    return nullptr;
}

// ---- The tests --------------------------------------------------------------------------

// --help's usage lines, without "Usage: " and "  or:  ".
std::vector<std::string> helpUsages()
{
    std::vector<std::string> usages;
    for (const std::string &line : linesOf(helpText())) {
        if (line.compare(0, 7, "Usage: ") == 0 || line.compare(0, 7, "  or:  ") == 0) {
            usages.push_back(line.substr(7));
        }
    }
    return usages;
}

TEST(FormTable, HelpHasEveryFormsUsageInTheTablesOrder)
{
    std::vector<std::string> expected;
    std::string immediate;
    for (const FormEntry &form : formTable()) {
        if (form.immediate) {
            immediate += (immediate.empty() ? "kadromix " : " | ") + formSpelling(form);
        } else {
            expected.push_back(formUsage(form));
        }
    }
    expected.push_back(immediate);
    EXPECT_EQ(helpUsages(), expected);
    // The usage of a form is made of what the table gives it, nothing else.
    EXPECT_EQ(expected[1], "kadromix --export [-C DIR] [-s LIST] [-f] [--json | -q] LEVEL...");
}

TEST(FormTable, HelpListsEveryFormAndOptionWithItsSpelling)
{
    const std::string help = helpText();
    const std::string::size_type modes = help.find("\nModes:\n");
    const std::string::size_type options = help.find("\nOptions:\n");
    ASSERT_NE(modes, std::string::npos);
    ASSERT_NE(options, std::string::npos);
    for (const FormEntry &form : formTable()) {
        if (form.longName == nullptr) {
            continue;
        }
        const std::string::size_type at = help.find("\n  " + formOptionSpelling(form) + "  ", modes);
        EXPECT_TRUE(at > modes && at < options) << formSpelling(form) << " is not among the Modes";
    }
    for (const OptionEntry &option : optionTable()) {
        EXPECT_NE(help.find("\n  " + optionSpelling(option) + "  ", options), std::string::npos)
            << "--" << option.longName << " is not among the Options";
    }
}

// Option help that starts with the forms it goes with ("--map: bytes per
// row") names all of them, by name, by family or as the dialogue.
TEST(FormTable, HelpOfAnOptionNamesEveryFormItGoesWith)
{
    for (const OptionEntry &option : optionTable()) {
        std::string help = option.help;
        std::replace(help.begin(), help.end(), '\n', ' ');
        if (help.compare(0, 2, "--") != 0) {
            continue;
        }
        for (const FormEntry &form : formTable()) {
            if (formOption(form, option.id) == nullptr) {
                continue;
            }
            const std::string name = form.longName != nullptr ? formSpelling(form) : "the dialogue";
            const bool named = help.find(name) != std::string::npos ||
                               (form.group != nullptr && help.find(form.group) != std::string::npos);
            EXPECT_TRUE(named) << "--" << option.longName << "'s help does not name " << name;
        }
    }
}

TEST(FormTable, ManualSynopsisIsTheUsageOfEveryForm)
{
    EXPECT_EQ(readManPage().synopsis, helpUsages());
}

TEST(FormTable, ManualHasEveryFormAmongItsModes)
{
    const ManPage page = readManPage();
    for (const FormEntry &form : formTable()) {
        if (form.longName != nullptr) {
            EXPECT_NE(entryTagged(page.modes, trimmed(formOptionSpelling(form))), nullptr)
                << "no MODES entry '" << trimmed(formOptionSpelling(form)) << "'";
        }
    }
}

TEST(FormTable, ManualHasEveryOptionNamingTheFormsItGoesWith)
{
    const ManPage page = readManPage();
    for (const OptionEntry &option : optionTable()) {
        const std::string tag = trimmed(optionSpelling(option));
        const ManPage::Entry *entry = entryTagged(page.options, tag);
        ASSERT_NE(entry, nullptr) << "no OPTIONS entry '" << tag << "'";
        for (const std::string &form : formsNamedFor(option.id)) {
            const std::string::size_type at = entry->text.find(form);
            const bool whole = at != std::string::npos &&
                               (at + form.size() == entry->text.size() ||
                                strchr("abcdefghijklmnopqrstuvwxyz-", entry->text[at + form.size()]) == nullptr);
            EXPECT_TRUE(whole) << tag << " does not name " << form << ": " << entry->text;
        }
    }
}

TEST(FormTable, ManualDescribesTheJsonOfEveryFormThatTakesIt)
{
    const ManPage page = readManPage();
    for (const FormEntry &form : formTable()) {
        if (formOption(form, Option::Json) != nullptr) {
            EXPECT_NE(entryTagged(page.json, formSpelling(form)), nullptr)
                << "JSON OUTPUT has no entry for " << formSpelling(form);
        }
    }
}

TEST(FormTable, CompletionOffersEveryWordAndCompletesEveryArgument)
{
    const std::string script = fileText(KADROMIX_COMPLETION_FILE);
    const std::string::size_type list = script.find("compgen -W '--");
    ASSERT_NE(list, std::string::npos);
    const std::string words = " " + script.substr(list + 12, script.find('\'', list + 12) - list - 12) + " ";
    const auto offers = [&](const std::string &word) { return words.find(" " + word + " ") != std::string::npos; };
    for (const FormEntry &form : formTable()) {
        if (form.longName != nullptr) {
            const std::string longWord = std::string("--") + form.longName;
            EXPECT_TRUE(offers(form.argument == ArgumentUse::Required ? longWord + "=" : longWord)) << longWord;
        }
        if (form.shortName != 0) {
            EXPECT_TRUE(offers(std::string("-") + form.shortName)) << form.shortName;
        }
    }
    for (const OptionEntry &option : optionTable()) {
        const std::string longWord = std::string("--") + option.longName;
        EXPECT_TRUE(offers(option.argument == ArgumentUse::Required ? longWord + "=" : longWord)) << longWord;
        if (option.shortName != 0) {
            EXPECT_TRUE(offers(std::string("-") + option.shortName)) << option.shortName;
        }
        if (option.completion == Completion::None || option.argument == ArgumentUse::None) {
            continue;
        }
        const std::string arm = option.shortName != 0 && option.argument == ArgumentUse::Required
                                    ? std::string("        -") + option.shortName + " | " + longWord + ")\n"
                                    : "        " + longWord + ")\n";
        const std::string::size_type at = script.find(arm);
        ASSERT_NE(at, std::string::npos) << "no case for " << longWord;
        const std::string body = script.substr(at, script.find(";;", at) - at);
        if (option.completion == Completion::Words || option.completion == Completion::WordList) {
            EXPECT_NE(body.find(std::string("'") + option.completionWords + "'"), std::string::npos) << longWord;
        }
        for (const FormEntry &form : formTable()) {
            const FormOption *taken = formOption(form, option.id);
            if (option.completion == Completion::Files && taken != nullptr && taken->argumentFiles != nullptr) {
                EXPECT_NE(body.find(std::string("_kadromix_given ") + form.longName + " "), std::string::npos)
                    << longWord << " of " << form.longName;
            }
        }
    }
}

TEST(FormTable, OnlyFormsThatRewriteLevelsTakeADryRunOrABackup)
{
    for (const FormEntry &form : formTable()) {
        SCOPED_TRACE(formSpelling(form));
        const bool dryRun = formOption(form, Option::DryRun) != nullptr;
        if (dryRun || formOption(form, Option::Backup) != nullptr) {
            EXPECT_TRUE(form.rewritesLevels) << "it takes -n or --backup but writes no level";
        }
        // A batch form that writes levels can be asked what it would do;
        // the dialogue asks the user instead.
        if (form.rewritesLevels && !form.ownPause) {
            EXPECT_TRUE(dryRun) << "it rewrites levels but takes no -n";
        }
    }
}

// ---- The forms to come -------------------------------------------------------------------

bool takeAnything(CommandLine *, const char *, std::string *)
{
    return true;
}

int runNothing(const CommandLine &)
{
    return 0;
}

// Tables like those the records and git forms need: "--set PATH=VALUE",
// repeated, with a required "-L LAYOUT"; "--textconv" with "-L" optional
// and a repeatable "--note TEXT". Options take the slots of today's.
struct FutureTables {
    std::vector<OptionEntry> options;
    std::vector<FormEntry> forms;
    FutureTables()
    {
        for (std::size_t i = 0; i < OPTION_COUNT; ++i) {
            options.push_back(optionTable()[i]);
            options.back().take = takeAnything;
        }
        OptionEntry &layout = options[static_cast<std::size_t>(Option::Directory)];
        layout.longName = "layout";
        layout.shortName = 'L';
        layout.argumentName = "LAYOUT";
        OptionEntry &note = options[static_cast<std::size_t>(Option::Sections)];
        note.longName = "note";
        note.shortName = 0;
        note.argumentName = "TEXT";
        note.repeatable = true;
        forms.push_back(formTable()[0]);  // the dialogue
        FormOption requiredLayout{Option::Directory};
        requiredLayout.required = true;
        forms.push_back({"set", 0, ArgumentUse::Required, "PATH=VALUE", true, {requiredLayout}, 1, ANY_NUMBER,
                         "at least one level file", "LEVEL...", "set fields", nullptr, nullptr, true, false, false,
                         nullptr, runNothing});
        forms.push_back({"textconv", 0, ArgumentUse::None, nullptr, false, {{Option::Directory}, {Option::Sections}},
                         1, 1, "one level file", "LEVEL", "a level as text", nullptr, nullptr, false, false, false,
                         nullptr, runNothing});
    }
    FormTables tables() const { return FormTables{&forms, &options}; }
};

TEST(FormTable, ExpressesTheFormsToCome)
{
    const FutureTables future;
    // The parsed line points into its words, so they are kept for the test.
    std::list<std::vector<std::string>> kept;
    const auto parse = [&](const std::vector<std::string> &words, CommandLine *line, std::string *error) {
        kept.push_back(words);
        std::vector<char *> argv = argvOf("kadromix", &kept.back());
        return parseCommandLine(static_cast<int>(kept.back().size()), argv.data(), line, error, future.tables());
    };
    EXPECT_EQ(formUsage(future.forms[1], future.tables()),
              "kadromix --set PATH=VALUE [--set PATH=VALUE]... -L LAYOUT LEVEL...");
    EXPECT_EQ(formUsage(future.forms[2], future.tables()), "kadromix --textconv [-L LAYOUT] [--note TEXT]... LEVEL");

    CommandLine line;
    std::string error;
    ASSERT_EQ(parse({"--set", "units[3].hp=100", "-L", "l.ksy", "--set=name=X", "A", "B"}, &line, &error), PARSE_OK)
        << error;
    EXPECT_STREQ(line.form->longName, "set");
    ASSERT_EQ(line.formArguments.size(), 2u);
    EXPECT_STREQ(line.formArguments[0], "units[3].hp=100");
    EXPECT_STREQ(line.formArguments[1], "name=X");
    EXPECT_EQ(line.given[static_cast<std::size_t>(Option::Directory)], 1u);
    EXPECT_EQ(line.operands.size(), 2u);

    ASSERT_EQ(parse({"--textconv", "--note", "a", "--note=b", "A"}, &line, &error), PARSE_OK) << error;
    ASSERT_EQ(line.optionArguments[static_cast<std::size_t>(Option::Sections)].size(), 2u);
    EXPECT_STREQ(line.optionArguments[static_cast<std::size_t>(Option::Sections)][1], "b");

    const struct {
        std::vector<std::string> words;
        const char *error;
    } refusals[] = {
        {{"--set", "a=1", "A"}, "--set needs --layout"},
        {{"--set"}, "option '--set' needs an argument"},
        {{"--set", "a=1", "-L", "l", "--note", "n", "A"}, "--note only goes with --textconv"},
        {{"--textconv", "--set", "a=1", "A"}, "--textconv and --set cannot be combined"},
        {{"--textconv", "A", "B"}, "extra operand 'B'; --textconv takes one level file"},
    };
    for (const auto &refusal : refusals) {
        EXPECT_EQ(parse(refusal.words, &line, &error), PARSE_USAGE_ERROR) << refusal.error;
        EXPECT_EQ(error, refusal.error);
    }
}

}  // namespace
