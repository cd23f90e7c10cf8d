// forms/diff.cpp - --diff: which sections of two levels differ, how many
// bytes, where, and whether the bytes past them differ; answered as cmp
// answers (0 the same, 1 different, 2 trouble).
//
// Facts relied on: the differences and their words are core/level_diff.h's,
// shared with the web page; every text line starts with both names, so
// that the lines of many runs in one log tell which pair they are about;
// both levels are read before anything is said.
#include "core/level_diff.h"
#include "forms/form_support.h"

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

void reportSectionDiff(ReportWriter *writer, const CommandLine &line, std::size_t row, const SectionDiff &diff)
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
        record.text = diffPrefix(&record, line) + sectionDiffLine(row, diff) + "\n";
    }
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
                  std::uint64_t tailA, std::uint64_t tailB, Comparison tails)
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
    writeRecord(writer, record);
}

Comparison diffLevels(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    std::unique_ptr<LevelFile> a = newLevel();
    std::unique_ptr<LevelFile> b = a ? newLevel() : nullptr;
    // Both are read before anything is said, so that trouble with either
    // never leaves half a report.
    const bool readA = b && readLevel(line.operands[0], a.get());
    const bool readB = b && readLevel(line.operands[1], b.get());
    if (!readA || !readB) {
        reportNotDiffed(&writer, line);
        return Comparison::Trouble;
    }
    Comparison result = Comparison::Same;
    std::size_t bytesDiffer = 0;
    SectionDiff diffs[LEVEL_SECTION_COUNT];
    diffLevelImages(a->image, b->image, diffs);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        reportSectionDiff(&writer, line, row, diffs[row]);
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
    reportDiffed(&writer, line, result, bytesDiffer, tailA, tailB, tails);
    return result;
}

}  // namespace

int runDiff(const CommandLine &line)
{
    return finish(diffExitCode(diffLevels(line)), DIFF_TROUBLE);
}
