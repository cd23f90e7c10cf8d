// fuzz_command_line.cpp - feeds arbitrary command lines to the parser and
// arbitrary text to the section list, and checks each outcome against rules
// stated here on their own, not taken from the parser.
//
// Input layout: the words of argv after the program name, separated by NUL
// bytes (at most 24 words). The first word is also given to the section list
// on its own. The rules:
// - a section list is accepted exactly when it is items separated by single
//   commas, each "N" or "N-M" of decimal digits with 1 <= N <= M <= 11 (leading
//   zeros allowed); a refused list leaves the selection as it was and says
//   why; an accepted one adds exactly the sections it names;
// - a parsed command line has its operands taken from argv's words, the
//   count its form needs, a width from 1 to 65536 and, in a transfer form,
//   at least one section; a usage error comes with a reason.
#include "cli.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool allDigits(const std::string &text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The value of a run of digits, capped so that any long run stays "too big".
unsigned long cappedValue(const std::string &digits)
{
    unsigned long value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 1000) {
            return 1000;
        }
    }
    return value;
}

// The sections a list names by the rules above, or false for a bad list.
bool expectedSections(const std::string &list, bool out[LEVEL_SECTION_COUNT])
{
    std::memset(out, 0, LEVEL_SECTION_COUNT);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        const std::string low = item.substr(0, dash);
        const std::string high = dash == std::string::npos ? low : item.substr(dash + 1);
        if (!allDigits(low) || !allDigits(high)) {
            return false;
        }
        const unsigned long from = cappedValue(low);
        const unsigned long to = cappedValue(high);
        if (from < 1 || to > LEVEL_SECTION_COUNT || from > to) {
            return false;
        }
        for (unsigned long n = from; n <= to; ++n) {
            out[n - 1] = true;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

void checkSectionList(const std::string &text)
{
    // Start from an asymmetric selection, so that "adds to" and "left as it
    // was" can both be seen.
    bool selected[LEVEL_SECTION_COUNT] = {};
    selected[3] = true;
    bool before[LEVEL_SECTION_COUNT];
    std::memcpy(before, selected, sizeof selected);

    bool named[LEVEL_SECTION_COUNT];
    const bool valid = expectedSections(text, named);
    std::string why;
    const int accepted = parseSectionList(text.c_str(), selected, &why);
    if ((accepted != 0) != valid) {
        abort();
    }
    for (std::size_t i = 0; i < LEVEL_SECTION_COUNT; ++i) {
        const bool want = valid ? (before[i] || named[i]) : before[i];
        if (selected[i] != want) {
            abort();
        }
    }
    if (!valid && why.empty()) {
        abort();
    }
}

void checkCommandLine(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    static char program[] = "kadromix";
    argv.push_back(program);
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    const std::vector<char *> given(argv.begin() + 1, argv.end());
    argv.push_back(nullptr);

    CommandLine line;
    std::string error;
    const ParseResult parsed = parseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), &line, &error);
    if (parsed != PARSE_OK) {
        if (error.empty()) {
            abort();
        }
        return;
    }
    for (const char *operand : line.operands) {
        bool found = false;
        for (const char *word : given) {
            found = found || operand == word;
        }
        if (!found) {
            abort();
        }
    }
    const std::size_t count = line.operands.size();
    bool fits = true;
    // The forms by their names, so that the rules stay this file's own.
    const std::string form = line.form->longName != nullptr ? line.form->longName : "";
    if (form == "export" || form == "import") {
        bool any = false;
        for (bool chosen : line.sections) {
            any = any || chosen;
        }
        fits = count >= 1 && any;
    } else if (form == "list" || form == "restore") {
        fits = count >= 1;
    } else if (form == "diff" || form == "make-patch") {
        fits = count == 2;
    } else if (form == "map") {
        fits = count >= 1 && count <= 2;
    } else if (form == "apply-patch") {
        // The first patch is the form's own argument (its operand when it
        // follows --apply-patch alone), the levels come after it.
        fits = count >= 1 && !line.formArguments.empty();
    }
    if (!fits || line.mapWidth < 1 || line.mapWidth > MAP_WIDTH_MAX) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (words.size() == 24) {
                break;
            }
            words.emplace_back();
        } else {
            words.back() += static_cast<char>(data[i]);
        }
    }
    checkSectionList(words[0]);
    checkCommandLine(words);
    return 0;
}
