// forms/patch_changes.cpp - the per-section records and the counts of the
// patch forms' reports.
#include "forms/patch_changes.h"

#include "core/level_layout.h"

// Turns the computed changes of a patch into report records: one for each section, changed or not,
// then a single one with the text for the whole patch, while the totals go into a record the
// caller supplies.
void reportChanges(ReportWriter *writer, const char *level, const char *otherKey, const char *other,
                   const PatchChanges &changes)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const SectionDiff &diff = changes.sections[row];
        ReportRecord record = sectionRecord(level, row);
        addName(&record, otherKey, other);
        addStatus(&record, diff.count > 0 ? "changed" : "same");
        addCount(&record, "bytes_changed", diff.count);
        // An unchanged section has no range to give. diff.first counts from the section's start,
        // so 2 in a section at offset 8 is reported as 10.
        if (diff.count > 0) {
            addCount(&record, "first", levelSections[row].offset + diff.first);
            addCount(&record, "last", levelSections[row].offset + diff.last);
        }
        writeRecord(writer, record);
    }
    ReportRecord lines = textRecord();
    lines.text = patchChangeLines(changes);
    writeRecord(writer, lines);
}

// Only adds to the record; writing it is left to the caller.
void addChangeCounts(ReportRecord *record, const PatchChanges &changes)
{
    addCount(record, "bytes_changed", changes.bytes);
    addCount(record, "sections_changed", changes.sectionsChanged);
    addCount(record, "tail", changes.tailBefore);
    addCount(record, "new_tail", changes.tailAfter);
    addCount(record, "tail_bytes_changed", changes.tailChanged);
}
