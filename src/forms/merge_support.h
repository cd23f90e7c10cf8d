// forms/merge_support.h - what the forms that merge levels share (--merge,
// and --apply-patch given several patches): the layout -L names, and the
// report of a merge's conflicts, one record each, named by section, offset
// range and, with a layout, by field.
//
// Facts relied on: the merge itself is core/level_merge.h's; a bad layout
// ends the run before any level is read ("kadromix: LAYOUT:LINE:COLUMN:
// reason", exit 2), as every form that takes -L reads it
// (forms/layout_support.h).
#ifndef KADROMIX_FORMS_MERGE_SUPPORT_H
#define KADROMIX_FORMS_MERGE_SUPPORT_H

#include "cli.h"
#include "core/layout.h"
#include "core/level_merge.h"
#include "report.h"

#include <string>
#include <vector>

// The layout -L names, or false once its problem has been told.
bool readMergeLayout(const CommandLine &line, Layout *layout);

// How a merge's report names what it merged: the base and each side
// ("ours", "theirs"; a patch's file name), and whether those are names of
// files (quoted as every name is) or words of ours.
struct MergeNames {
    std::string base;
    std::vector<std::string> sides;
    std::string winner;  // the side that wins conflicts (--ours, --theirs), or ""
    bool files;
};

// One record per conflict about `level`: text "section 2 (expr02.dat):
// conflict at 0x00010..0x00013 (0x0008..0x000b in the section): ..." and a
// machine line (status "conflict"). With a layout, a field's conflict gives
// its value in the base and on both sides, read from the files.
void reportMergeConflicts(ReportWriter *writer, const std::string &level, const LevelMerge &merge,
                          const MergeNames &names, const Layout *layout, const MergeInput &base,
                          const std::vector<MergeInput> &sides);

#endif
