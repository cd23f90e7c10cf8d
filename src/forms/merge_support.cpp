// forms/merge_support.cpp - the layout of a merging run and the records of
// its conflicts.
#include "forms/merge_support.h"

#include "core/layout_fields.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"

#include <cstdio>

// Reads the layout for a merging run and turns the conflicts of a finished merge into report
// records. Each conflict gives one record, filled with keyed values while a sentence about the
// same conflict is built beside them, and written before the next one starts. The wording goes by
// what is known: field values when the layout has the field, tail sizes for a conflict past the
// level, otherwise a byte count. Names in the sentence go through the record too, so the record
// has to exist before its text.
bool readMergeLayout(const CommandLine &line, Layout *layout)
{
    return readFormLayout(line, layout);
}

namespace {

// A name of the merge in a line of text: a file's through its slot.
std::string named(ReportRecord *record, const MergeNames &names, const std::string &name)
{
    // A file's name takes its slot in *record, so pass the record that the finished text will be
    // stored in.
    return names.files ? textName(record, name) : name;
}

void addSideName(ReportRecord *record, const MergeNames &names, const char *key, const std::string &name)
{
    if (names.files) {
        addName(record, key, name);
    } else {
        addWord(record, key, name);
    }
}

const char *bytesWord(std::size_t count)
{
    return plural(count, "byte", "bytes");
}

// The field's value in one file, as --fields shows it.
std::string fieldValue(const Layout &layout, const FieldPlace &place, const std::string &path,
                       const unsigned char *file)
{
    // describeField fills a whole record, of which only the value is kept, so one field can be set
    // side by side for several files.
    FieldRecord record;
    describeField(layout, place, path, file, &record);
    return record.value;
}

}  // namespace

void reportMergeConflicts(ReportWriter *writer, const std::string &level, const LevelMerge &merge,
                          const MergeNames &names, const Layout *layout, const MergeInput &base,
                          const std::vector<MergeInput> &sides)
{
    for (const MergeConflict &conflict : merge.conflicts) {
        // An index of LEVEL_SECTION_COUNT or more means the conflict lies past the sections. Such
        // an index must not reach levelSections, so the lookups below depend on this flag.
        const bool inSection = conflict.section < LEVEL_SECTION_COUNT;
        ReportRecord record = inSection ? sectionRecord(level, conflict.section) : levelRecord(level);
        addStatus(&record, "conflict");
        if (!inSection) {
            addFlag(&record, "tail", true);
        }
        addCount(&record, "first", conflict.first);
        addCount(&record, "last", conflict.last);
        // Conflict offsets count from the start of the file, and taking off the start makes them
        // relative. In a section that starts at 8, a conflict at 16..19 is also given as 8..11.
        const std::uint64_t start = inSection ? levelSections[conflict.section].offset : LEVEL_FILE_SIZE;
        addCount(&record, inSection ? "first_in_section" : "first_in_tail", conflict.first - start);
        addCount(&record, inSection ? "last_in_section" : "last_in_tail", conflict.last - start);
        addCount(&record, "bytes", conflict.bytes);
        // sideA and sideB index both names.sides and sides, so the two lists must hold the same
        // sides in the same order.
        const std::string &sideA = names.sides[conflict.sideA];
        const std::string &sideB = names.sides[conflict.sideB];
        addSideName(&record, names, "side", sideA);
        addSideName(&record, names, "other_side", sideB);
        std::string text = inSection ? "section " + std::to_string(conflict.section + 1) + " (" +
                                           levelSections[conflict.section].fileName + "): "
                                     : std::string("tail: ");
        text += "conflict ";
        FieldPlace place;
        // An empty field name, no layout, or a name the layout lacks all fall through to the tail
        // or byte count wording; place is used only once findField has succeeded.
        if (!conflict.field.empty() && layout != nullptr && findField(*layout, conflict.field, &place)) {
            const std::string before = fieldValue(*layout, place, conflict.field, base.bytes);
            const std::string valueA = fieldValue(*layout, place, conflict.field, sides[conflict.sideA].bytes);
            const std::string valueB = fieldValue(*layout, place, conflict.field, sides[conflict.sideB].bytes);
            addName(&record, "field", conflict.field);
            addName(&record, "base_value", before);
            addName(&record, "side_value", valueA);
            addName(&record, "other_value", valueB);
            // In the order the names take their slots.
            text.append("in ").append(conflict.field).append(" at ").append(mergeConflictPlace(conflict));
            text.append(": ").append(before).append(" in ").append(named(&record, names, names.base));
            text.append(", ").append(valueA).append(" in ").append(named(&record, names, sideA));
            text.append(", ").append(valueB).append(" in ").append(named(&record, names, sideB));
        } else if (conflict.tail) {
            // These subtractions are unsigned: an input shorter than LEVEL_FILE_SIZE would wrap
            // round to a huge count, so each must hold at least a full level.
            const std::size_t tailA = sides[conflict.sideA].size - LEVEL_FILE_SIZE;
            const std::size_t tailB = sides[conflict.sideB].size - LEVEL_FILE_SIZE;
            const std::size_t tailBase = base.size - LEVEL_FILE_SIZE;
            addCount(&record, "base_tail", tailBase);
            addCount(&record, "side_tail", tailA);
            addCount(&record, "other_tail", tailB);
            text += "at " + mergeConflictPlace(conflict) + ": both changed the bytes past the level, to " +
                    std::to_string(tailA) + " " + bytesWord(tailA) + " in " + named(&record, names, sideA) + " and " +
                    std::to_string(tailB) + " in " + named(&record, names, sideB) + " (" + std::to_string(tailBase) +
                    " in " + named(&record, names, names.base) + ")";
        } else {
            text += "at " + mergeConflictPlace(conflict) + ": " + std::to_string(conflict.bytes) + " " +
                    bytesWord(conflict.bytes) + " changed differently in " + named(&record, names, sideA) + " and " +
                    named(&record, names, sideB);
        }
        // A resolved conflict is still reported with status "conflict"; the winner is only added
        // to it, and an unresolved one gets no "taken" key.
        if (conflict.resolved) {
            addSideName(&record, names, "taken", names.winner);
            text += "; " + named(&record, names, names.winner) + " taken";
        }
        record.text = text + "\n";
        writeRecord(writer, record);
    }
}
