// forms/fields.cpp - --fields: every leaf field of each level as the layout
// describes it, one record a field, as text, JSON Lines or CSV; -s keeps
// the fields whose first byte lies in the sections named.
//
// Facts relied on: the records are core/layout_fields.h's (the page and the
// editor show the same); the layout is read before any level, and a bad one
// ends the run with exit 2; a level that cannot be read is told and the
// others go on (exit 1). The report is data only: no summary lines, so
// that what --fields --csv writes reads back as rows of fields alone.
#include "core/layout_walk.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"

int runFields(const CommandLine &line)
{
    Layout layout;
    if (!readFormLayout(line, &layout)) {
        return finish(EXIT_USAGE, EXIT_USAGE);
    }
    ReportWriter writer = reportWriter(line.report, stdout, fieldColumns());
    int code = EXIT_DONE;
    LayoutLevel level;
    LayoutWalk walk;
    FieldPlace place;
    FieldRecord field;
    for (const char *path : line.operands) {
        if (!readLayoutLevel(layout, path, &level)) {
            code = EXIT_FAILED;
            continue;
        }
        startLayoutWalk(layout, true, &walk);
        while (nextLayoutField(&walk, &place)) {
            describeField(layout, place, walk.path, level.bytes(), &field);
            if (line.sectionsChosen && (field.section >= LEVEL_SECTION_COUNT || !line.sections[field.section])) {
                continue;
            }
            writeRecord(&writer, fieldReportRecord(path, field, line.report));
        }
    }
    return finish(code, EXIT_FAILED);
}
