// forms/set.cpp - --set PATH=VALUE...: fields of each level set as the
// layout names them ([*] for every element), each value checked against
// its type and the layout's valid, and the level rewritten safely when a
// value changed.
//
// Facts relied on: planFieldSet (core/layout_fields.h) checks every value
// of every assignment before one is written, once for all levels, so a
// refusal leaves every image as it was read; the assignments are checked for their shape when the
// command line is read (checkSet), so a typo is a usage error before any
// file is touched. A level is all or nothing; the others go on.
#include "core/layout_fields.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// A word of the command line in a usage error: 'x', or as a shell takes it
// back when it must be quoted so.
std::string quotedWord(const std::string &word)
{
    const std::string shown = shownName(word);
    return shown != word ? shown : "'" + word + "'";
}

bool splitAssignment(const char *text, FieldAssignment *assignment)
{
    const char *equals = strchr(text, '=');
    if (equals == nullptr) {
        return false;
    }
    assignment->pattern.assign(text, equals);
    assignment->value = equals + 1;
    return true;
}

bool setLevel(const CommandLine &line, const Layout &layout, const FieldSetPlan &plan, ReportWriter *writer,
              const char *path)
{
    LayoutLevel level;
    if (!readLayoutLevel(layout, path, &level)) {
        reportLevelFailed(writer, path);
        return false;
    }
    const SetOutcome outcome = applyFieldSet(layout, plan, level.bytes());
    if (outcome.status == SetStatus::Refused) {
        complain(path, outcome.refusal + "; the file was left as it was");
        reportLevelFailed(writer, path);
        return false;
    }
    for (const FieldChange &change : outcome.changes) {
        reportFieldChange(writer, path, change.path, change.before, change.beforeForm, change.after, change.afterForm,
                          std::string(), std::string(), 0);
    }
    return finishFieldsLevel(writer, line, path, level, outcome.changes.size());
}

}  // namespace

// Every --set is PATH=VALUE with a path (or pattern) a layout could have.
bool checkSet(const CommandLine &line, std::string *error)
{
    for (const char *argument : line.formArguments) {
        FieldAssignment assignment;
        std::string why;
        if (!splitAssignment(argument, &assignment)) {
            *error = "bad assignment " + quotedWord(argument) + ": give PATH=VALUE, for example 'units[3].hp=100'";
            return false;
        }
        if (!isFieldPattern(assignment.pattern, &why)) {
            *error = "bad assignment " + quotedWord(argument) + ": " + why;
            return false;
        }
    }
    return true;
}

int runSet(const CommandLine &line)
{
    Layout layout;
    if (!readFormLayout(line, &layout)) {
        return finish(EXIT_USAGE, EXIT_USAGE);
    }
    std::vector<FieldAssignment> assignments;
    for (const char *argument : line.formArguments) {
        FieldAssignment assignment;
        splitAssignment(argument, &assignment);  // checkSet saw to their shape
        assignments.push_back(assignment);
    }
    // Which bytes each field gets is the same for every level.
    const FieldSetPlan plan = planFieldSet(layout, assignments);
    ReportWriter writer = formWriter(line, stdout);
    if (!checkDistinctLevels(line, 0, nullptr)) {
        reportLevelsFailed(&writer, line, 0);
        return finish(EXIT_FAILED, EXIT_FAILED);
    }
    bool allDone = true;
    for (const char *path : line.operands) {
        allDone = setLevel(line, layout, plan, &writer, path) && allDone;
    }
    return finish(allDone ? EXIT_DONE : EXIT_FAILED, EXIT_FAILED);
}
