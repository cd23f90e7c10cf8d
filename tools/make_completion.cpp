// make_completion.cpp - writes kadromix's bash completion: the template
// doc/kadromix.bash-completion.in with the words of every form and option,
// and the completion of each option's argument, filled in from the tables
// of forms and options that the parser and --help are made from. Run by
// the build; the result is what is installed and packaged.
//
// Facts relied on: the template holds @KADROMIX_ARGUMENT_CASES@ where the
// arms of `case $prev in` go, @KADROMIX_OPTION_WORDS@ where the words for
// compgen -W go, @KADROMIX_LONG_NAMES@ where the long options' names go (an
// abbreviation is completed as the option it starts, as getopt_long takes
// it), and @KADROMIX_SHORT_ARGUMENTS@ and @KADROMIX_SHORT_FLAGS@ where the
// letters of the short options that take an argument and of those that take
// none go (a cluster such as -nC ends in the option whose argument follows,
// or holds it: -Cwork). In an arm, $cur is the argument begun so far and
// $before, when set, what the answers are put back behind ("--option=",
// "-C"). An option's optional argument is only ever given after '='
// (getopt_long), and its short form takes none.
#include "cli.h"
#include "form_table.h"

#include <cstdio>
#include <string>

namespace {

bool readWhole(const char *path, std::string *text)
{
    FILE *in = fopen(path, "rb");
    if (in == nullptr) {
        return false;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        text->append(chunk, got);
    }
    const bool fine = ferror(in) == 0;
    fclose(in);
    return fine;
}

bool writeWhole(const char *path, const std::string &text)
{
    FILE *out = fopen(path, "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    return fclose(out) == 0 && written;
}

bool replaceOnce(std::string *text, const std::string &mark, const std::string &with)
{
    const std::string::size_type at = text->find(mark);
    if (at == std::string::npos) {
        return false;
    }
    text->replace(at, mark.size(), with);
    return true;
}

// Every `mark` replaced; false when there is none.
bool replaceEvery(std::string *text, const std::string &mark, const std::string &with)
{
    if (!replaceOnce(text, mark, with)) {
        return false;
    }
    while (replaceOnce(text, mark, with)) {
    }
    return true;
}

// "bps" as a compgen -X filter that keeps the names ending in it, any case.
std::string keepExtension(const std::string &extension)
{
    std::string glob = "'!*.";
    for (const char c : extension) {
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        glob += upper != c ? std::string("[") + c + upper + "]" : std::string(1, c);
    }
    return glob + "'";
}

// Files of the blank-separated extensions, and folders to find them in.
std::string filesOf(const char *extensions)
{
    std::string reply = "COMPREPLY=(";
    const std::string list = extensions;
    std::string::size_type start = 0;
    while (start < list.size()) {
        std::string::size_type end = list.find(' ', start);
        end = end == std::string::npos ? list.size() : end;
        reply += "$(compgen -f -X " + keepExtension(list.substr(start, end - start)) + " -- \"$cur\") ";
        start = end + 1;
    }
    return reply + "$(compgen -d -- \"$cur\"))";
}

// Is the form on the command line (its long option, abbreviated or not, or
// its short one, alone or in a cluster)?
std::string formGiven(const FormEntry &form)
{
    return std::string("_kadromix_given ") + form.longName + " " +
           (form.shortName != 0 ? std::string(1, form.shortName) : std::string("''"));
}

// The lines that fill COMPREPLY for the option's argument, indented by
// `indent`.
std::string argumentReply(const OptionEntry &option, const std::string &indent)
{
    switch (option.completion) {
    case Completion::Folders:
        return indent + "COMPREPLY=($(compgen -d -- \"$cur\"))\n" + indent +
               "# In one word with the option bash cannot see a folder: the\n" + indent +
               "# slash and the missing blank are given here.\n" + indent + "if [[ -n $before ]]; then\n" + indent +
               "    COMPREPLY=(\"${COMPREPLY[@]/%//}\")\n" + indent + "    compopt -o nospace 2>/dev/null\n" +
               indent + "fi\n";
    case Completion::Words:
        return indent + "COMPREPLY=($(compgen -W '" + option.completionWords + "' -- \"$cur\"))\n";
    case Completion::WordList:
        // The list's last item is completed, the items before it kept.
        return indent + "local items=\n" + indent + "if [[ $cur == *,* ]]; then\n" + indent + "    items=${cur%,*},\n" +
               indent + "    cur=${cur##*,}\n" + indent + "fi\n" + indent + "COMPREPLY=($(compgen -W '" +
               option.completionWords + "' -- \"$cur\"))\n" + indent + "COMPREPLY=(\"${COMPREPLY[@]/#/$items}\")\n";
    case Completion::Files: {
        // Each form names the files it takes; without a form, any file.
        std::string lines;
        const char *keyword = "if";
        for (const FormEntry &form : formTable()) {
            const FormOption *taken = formOption(form, option.id);
            if (form.longName == nullptr || taken == nullptr || taken->argumentFiles == nullptr) {
                continue;
            }
            lines += indent;
            lines += keyword;
            lines += " " + formGiven(form) + "; then\n";
            lines += indent + "    " + filesOf(taken->argumentFiles) + "\n";
            keyword = "elif";
        }
        if (lines.empty()) {
            return indent + "COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        }
        return lines + indent + "else\n" + indent + "    COMPREPLY=($(compgen -f -- \"$cur\"))\n" + indent + "fi\n";
    }
    case Completion::None: break;
    }
    return std::string();
}

// The arms of `case $prev in`, one per option whose argument is completed.
std::string argumentCases()
{
    std::string arms;
    for (const OptionEntry &option : optionTable()) {
        if (option.completion == Completion::None || option.argument == ArgumentUse::None) {
            continue;
        }
        const std::string longWord = std::string("--") + option.longName;
        if (option.argument == ArgumentUse::Optional) {
            // The short form takes no argument, and the long one only
            // after '=': what follows a plain one after a blank is a level.
            arms += "        " + longWord + ")\n";
            arms += "            # Only \"" + longWord + "=";
            arms += option.argumentName;
            arms += "\" takes a value: a plain " + longWord + " takes\n";
            arms += "            # no word after a blank, and what follows it is a level.\n"
                    "            if [[ -n $before || ${COMP_WORDS[COMP_CWORD]} == = || "
                    "${COMP_WORDS[COMP_CWORD-1]} == = ]]; then\n";
            arms += argumentReply(option, "                ");
            arms += "            else\n"
                    "                prev=\n"
                    "            fi\n"
                    "            ;;\n";
            continue;
        }
        const std::string pattern =
            option.shortName != 0 ? std::string("-") + option.shortName + " | " + longWord : longWord;
        arms += "        " + pattern + ")\n" + argumentReply(option, "            ") + "            ;;\n";
    }
    if (!arms.empty() && arms.back() == '\n') {
        arms.pop_back();
    }
    return arms;
}

// Every word that starts an option: the forms', then the options' (those
// that take a value after '=' with the '=', so that no blank follows),
// then every short one, then "--".
std::string optionWords()
{
    std::string longWords;
    std::string shortWords;
    for (const FormEntry &form : formTable()) {
        if (form.longName != nullptr) {
            longWords += std::string(" --") + form.longName + (form.argument == ArgumentUse::Required ? "=" : "");
        }
        if (form.shortName != 0) {
            shortWords += std::string(" -") + form.shortName;
        }
    }
    for (const OptionEntry &option : optionTable()) {
        const std::string word = std::string("--") + option.longName;
        switch (option.argument) {
        case ArgumentUse::None:
        case ArgumentUse::Operand: longWords += " " + word; break;
        case ArgumentUse::Required: longWords += " " + word + "="; break;
        case ArgumentUse::Optional:
            longWords += " " + word;
            longWords += " " + word + "=";
            break;
        }
        if (option.shortName != 0) {
            shortWords += std::string(" -") + option.shortName;
        }
    }
    return longWords.substr(1) + shortWords + " --";
}

// The names of every long option, forms' and options' alike, blank-separated.
std::string longNames()
{
    std::string names;
    for (const FormEntry &form : formTable()) {
        if (form.longName != nullptr) {
            names += std::string(" ") + form.longName;
        }
    }
    for (const OptionEntry &option : optionTable()) {
        names += std::string(" ") + option.longName;
    }
    return names.substr(1);
}

// The letters of the short options that take an argument (`taking`), or of
// those that take none: an optional argument is never given to the short
// form, so such an option is one of the latter.
std::string shortLetters(bool taking)
{
    std::string letters;
    for (const FormEntry &form : formTable()) {
        if (form.shortName != 0 && (form.argument == ArgumentUse::Required) == taking) {
            letters += form.shortName;
        }
    }
    for (const OptionEntry &option : optionTable()) {
        if (option.shortName != 0 && (option.argument == ArgumentUse::Required) == taking) {
            letters += option.shortName;
        }
    }
    return letters;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: make_completion TEMPLATE OUTPUT\n");
        return 2;
    }
    std::string script;
    if (!readWhole(argv[1], &script)) {
        fprintf(stderr, "make_completion: cannot read %s\n", argv[1]);
        return 1;
    }
    if (!replaceOnce(&script, "@KADROMIX_ARGUMENT_CASES@", argumentCases()) ||
        !replaceOnce(&script, "@KADROMIX_OPTION_WORDS@", optionWords()) ||
        !replaceEvery(&script, "@KADROMIX_LONG_NAMES@", longNames()) ||
        !replaceEvery(&script, "@KADROMIX_SHORT_ARGUMENTS@", shortLetters(true)) ||
        !replaceEvery(&script, "@KADROMIX_SHORT_FLAGS@", shortLetters(false))) {
        fprintf(stderr, "make_completion: %s lacks a place for the cases or the words\n", argv[1]);
        return 1;
    }
    if (!writeWhole(argv[2], script)) {
        fprintf(stderr, "make_completion: cannot write %s\n", argv[2]);
        remove(argv[2]);
        return 1;
    }
    return 0;
}
