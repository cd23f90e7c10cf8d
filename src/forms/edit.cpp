// forms/edit.cpp - --edit: the interactive field editor (field_editor.h) on
// one level, and on leaving the level rewritten safely if a value changed,
// said in the manner of the dialogue.
//
// Facts relied on: the layout is read before the level (a bad one ends the
// run with exit 2, nothing read); the editor changes only the bytes it is
// given, so comparing them with a copy tells whether anything changed; the
// rewrite is the batch forms' (lock, change check, backup; -n checks it
// without writing). Keys are read as the dialogue reads them, and end of
// input counts as Esc, so piped keys that run out leave every menu.
#include "core/layout_fields.h"
#include "field_editor.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int leaveEditor(const CommandLine &line, const char *path, const Layout &layout, const LayoutLevel &level,
                const std::vector<unsigned char> &original)
{
    const std::size_t size = original.size();
    if (memcmp(original.data(), level.bytes(), size) == 0) {
        printf("\n\nNo value changed; the level file was left as it was.\n");
        return EXIT_DONE;
    }
    LevelFieldDiff diff;
    diffLevelFields(layout, original.data(), level.bytes(), &diff);
    const std::size_t changed = diff.fields.size();
    const std::string counts = std::to_string(changed) + (changed == 1 ? " field" : " fields") + " changed";
    if (line.dryRun) {
        const RewriteResult check = checkLayoutLevelRewrite(level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            printf("\n\nLevel file \"%s\" would not be rewritten - %s (dry run).\n", shownName(path).c_str(),
                   check.why.text);
            return EXIT_FAILED;
        }
        printf("\n\nLevel file \"%s\" would be rewritten, %s (dry run).\n", shownName(path).c_str(), counts.c_str());
        return EXIT_DONE;
    }
    // A signal that comes during the rewrite waits until the user has been
    // told what became of the level; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLayoutLevel(level, line.backupControl);
    const bool told = tellHeldOutcome();
    complainNotes(path, rewritten);
    if (rewritten.status != RewriteStatus::done) {
        printf("\n\nCannot rewrite level file \"%s\" - %s. The file was left as it was.\n", shownName(path).c_str(),
               rewritten.why.text);
    } else {
        printf("\n\nLevel file \"%s\" has been rewritten, %s.\n", shownName(path).c_str(), counts.c_str());
        if (!rewritten.keptAs.empty()) {
            printf("Previous contents kept as \"%s\".\n", shownName(rewritten.keptAs).c_str());
        }
        if (rewritten.otherNames) {
            printf("It has another name, which keeps the previous contents.\n");
        }
    }
    fflush(stdout);
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int runEdit(const CommandLine &line)
{
    Layout layout;
    if (!readFormLayout(line, &layout)) {
        return EXIT_USAGE;
    }
    const char *path = line.operands[0];
    printf("\nSyndicate level fields editor");
    printf("\n-----------------------------\n");
    printf("Reading level file...");
    LayoutLevel level;
    if (!readLayoutLevel(layout, path, &level)) {
        return EXIT_FAILED;
    }
    printf("done.\n");
    const std::size_t size = level.wholeFile ? level.whole.size() : LEVEL_FILE_SIZE;
    const std::vector<unsigned char> original(level.bytes(), level.bytes() + size);
    editLevelFields(layout, level.bytes(), path);
    return leaveEditor(line, path, layout, level, original);
}
