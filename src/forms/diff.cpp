// forms/diff.cpp - --diff: which sections of two levels differ, how many
// bytes, where, and whether the bytes past them differ; answered as cmp
// answers (0 the same, 1 different, 2 trouble).
//
// With -L LAYOUT the fields that differ come first ("units[3].hp: 48 ->
// 100"), and the section lines count only the bytes outside any field; the
// answer is the same, as the same bytes differ.
//
// Facts relied on: the differences and their words are core/level_diff.h's
// and core/layout_fields.h's, shared with the web page; every text line
// starts with both names, so that the lines of many runs in one log tell
// which pair they are about; the layout and both levels are read before
// anything is said.
#include "core/layout_fields.h"
#include "core/level_diff.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"

#include <string>

namespace {

// --diff answers as cmp does.
constexpr int DIFF_SAME = 0;
constexpr int DIFF_DIFFERENT = 1;
constexpr int DIFF_TROUBLE = 2;

int diffExitCode(Comparison comparison)
{
    return comparison == Comparison::Same ? DIFF_SAME : comparison == Comparison::Different ? DIFF_DIFFERENT
                                                                                             : DIFF_TROUBLE;
}

// "A B: " before a text line, the names in the record's slots.
std::string diffPrefix(ReportRecord *record, const CommandLine &line)
{
    return diffLinePrefix(textName(record, line.operands[0]), textName(record, line.operands[1]));
}

// `outsideFields`: the counts are of the bytes no field of the layout covers.
void reportSectionDiff(ReportWriter *writer, const CommandLine &line, std::size_t row, const SectionDiff &diff,
                       bool outsideFields = false)
{
    const std::size_t offset = levelSections[row].offset;
    ReportRecord record = sectionRecord(line.operands[0], row);
    addName(&record, "other", line.operands[1]);
    addStatus(&record, diff.count > 0 ? "differ" : "same");
    addCount(&record, "bytes_differ", diff.count);
    if (diff.count > 0) {
        addCount(&record, "first", offset + diff.first);
        addCount(&record, "last", offset + diff.last);
        addCount(&record, "first_in_section", diff.first);
        addCount(&record, "last_in_section", diff.last);
        record.text = diffPrefix(&record, line) +
                      (outsideFields ? outsideFieldsDiffLine(row, diff) : sectionDiffLine(row, diff)) + "\n";
    }
    if (outsideFields) {
        addFlag(&record, "outside_fields", true);
    }
    writeRecord(writer, record);
}

// A field that differs: "A B: units[3].hp: 48 -> 100".
void reportFieldDiff(ReportWriter *writer, const CommandLine &line, const FieldDifference &difference)
{
    ReportRecord record = levelRecord(line.operands[0]);
    addName(&record, "other", line.operands[1]);
    addName(&record, "path", difference.path);
    addCount(&record, "offset", difference.offset);
    addFieldValue(&record, "value", difference.before, difference.beforeForm);
    addFieldValue(&record, "other_value", difference.after, difference.afterForm);
    record.text = diffPrefix(&record, line) + fieldDiffLine(difference) + "\n";
    writeRecord(writer, record);
}

// The bytes past the levels, in text only (the summary carries them for
// scripts): of two lengths, or of one length and different.
void reportTailDiff(ReportWriter *writer, const CommandLine &line, std::uint64_t tailA, std::uint64_t tailB,
                    Comparison tails)
{
    if (tails != Comparison::Different) {
        return;
    }
    ReportRecord record = textRecord();
    const std::string prefix = diffPrefix(&record, line);
    if (tailA != tailB) {
        record.text = prefix +
                      tailLengthsDiffLine(textName(&record, line.operands[0]), tailA,
                                          textName(&record, line.operands[1]), tailB) +
                      "\n";
    } else {
        record.text = prefix + tailsDifferLine(tailA) + "\n";
    }
    writeRecord(writer, record);
}

// A pair that could not be compared at all (a level not read, told on
// standard error): for scripts, the summary line with status "failed",
// naming both levels.
void reportNotDiffed(ReportWriter *writer, const CommandLine &line)
{
    ReportRecord record = levelRecord(line.operands[0]);
    addStatus(&record, "failed");
    addName(&record, "other", line.operands[1]);
    writeRecord(writer, record);
}

// The pair's summary, for scripts: status "same", "differ" or "failed" (a
// tail could not be compared, told on standard error).
void reportDiffed(ReportWriter *writer, const CommandLine &line, Comparison result, std::size_t bytesDiffer,
                  std::uint64_t tailA, std::uint64_t tailB, Comparison tails, const LevelFieldDiff *fields)
{
    ReportRecord record = levelRecord(line.operands[0]);
    addStatus(&record, result == Comparison::Same        ? "same"
                       : result == Comparison::Different ? "differ"
                                                         : "failed");
    addName(&record, "other", line.operands[1]);
    addCount(&record, "bytes_differ", bytesDiffer);
    addCount(&record, "tail", tailA);
    addCount(&record, "other_tail", tailB);
    if (tails != Comparison::Trouble) {
        addWord(&record, "tails", tails == Comparison::Same ? "same" : "differ");
    }
    if (fields != nullptr) {
        addCount(&record, "fields_differ", fields->fields.size());
        addCount(&record, "bytes_outside_fields", fields->outsideBytes);
    }
    writeRecord(writer, record);
}

// Without a layout, the image is all there is to compare.
bool readForDiff(const CommandLine &line, const Layout &layout, const char *path, LayoutLevel *level)
{
    if (line.layout != nullptr) {
        return readLayoutLevel(layout, path, level);
    }
    level->file = newLevel();
    return level->file && readLevel(path, level->file.get());
}

Comparison diffLevels(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    Layout layout;
    if (line.layout != nullptr && !readFormLayout(line, &layout)) {
        return Comparison::Trouble;
    }
    LayoutLevel levelA;
    LayoutLevel levelB;
    // Both are read before anything is said, so that trouble with either
    // never leaves half a report.
    const bool readA = readForDiff(line, layout, line.operands[0], &levelA);
    const bool readB = readForDiff(line, layout, line.operands[1], &levelB);
    if (!readA || !readB) {
        reportNotDiffed(&writer, line);
        return Comparison::Trouble;
    }
    const LevelFile *a = levelA.file.get();
    const LevelFile *b = levelB.file.get();
    std::unique_ptr<LevelFieldDiff> fields;
    if (line.layout != nullptr) {
        fields.reset(new LevelFieldDiff);
        diffLevelFields(layout, levelA.bytes(), levelB.bytes(), fields.get());
        for (const FieldDifference &difference : fields->fields) {
            reportFieldDiff(&writer, line, difference);
        }
    }
    Comparison result = Comparison::Same;
    std::size_t bytesDiffer = 0;
    SectionDiff diffs[LEVEL_SECTION_COUNT];
    diffLevelImages(a->image, b->image, diffs);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (fields) {
            reportSectionDiff(&writer, line, row, fields->outside[row], true);
        } else {
            reportSectionDiff(&writer, line, row, diffs[row]);
        }
        bytesDiffer += diffs[row].count;
        if (diffs[row].count > 0) {
            result = Comparison::Different;
        }
    }
    const std::uint64_t tailA = levelTailSize(*a);
    const std::uint64_t tailB = levelTailSize(*b);
    Comparison tails = Comparison::Same;
    if (tailA != tailB) {
        tails = Comparison::Different;
    } else if (tailA > 0) {
        tails = compareTails(*a, *b);
    }
    if (tails != Comparison::Same) {
        result = tails;
    }
    reportTailDiff(&writer, line, tailA, tailB, tails);
    reportDiffed(&writer, line, result, bytesDiffer, tailA, tailB, tails, fields.get());
    return result;
}

}  // namespace

int runDiff(const CommandLine &line)
{
    return finish(diffExitCode(diffLevels(line)), DIFF_TROUBLE);
}
