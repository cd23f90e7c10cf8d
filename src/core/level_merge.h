// core/level_merge.h - level files merged on buffers: the three-way merge of
// --merge (a base and two sides, git's merge driver) and its form with any
// number of sides, which combines several patches made against one
// original (--apply-patch given more than once).
//
// The rule, unit by unit: a unit no side changed keeps the base; one that
// some sides changed takes their value when they all agree; sides that
// changed it to different values are in conflict, which a preferred side
// (--ours, --theirs) may win. Without a layout every byte is a unit. With
// one every leaf field is a unit (a number changed in its low byte on one
// side and its high byte on the other is a conflict, not a value neither
// side wrote), its bits only for a bit field (two flags of one byte merge),
// and the bits of a byte no field holds are one unit of their own.
//
// The bytes past the level image (the tail) merge the same way when all
// files have one length. Otherwise the tail is taken whole: the base's
// when no side changed it, that of the sides that changed it when they
// agree; sides that changed it differently are in conflict (one conflict,
// the whole tail), and units there are bytes.
//
// Facts relied on: every file is at least LEVEL_FILE_SIZE bytes; the layout
// (when given) fits every file (layoutFitRefusal). Offsets are in the level
// file. No I/O here; words name no program and no file.
#ifndef KADROMIX_CORE_LEVEL_MERGE_H
#define KADROMIX_CORE_LEVEL_MERGE_H

#include "core/layout.h"
#include "core/level_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MergeInput {
    const unsigned char *bytes;
    std::size_t size;
};

// A run of units in conflict: a field, or bytes outside any field next to
// each other in one section, or the whole tail.
struct MergeConflict {
    std::size_t section;  // row (0-based); LEVEL_SECTION_COUNT for bytes past the image
    std::uint64_t first;  // file offsets of its first and last byte
    std::uint64_t last;
    std::size_t bytes;    // bytes in conflict (of a field: the bytes it holds bits of)
    bool tail;            // the whole tail: the sides left it at lengths that differ
    std::string field;    // the field's path with a layout; "" for bytes outside any field
    std::size_t sideA;    // two sides that changed it to different values
    std::size_t sideB;
    bool resolved;        // the preferred side's value was taken
};

// Per section (and the tail, at LEVEL_SECTION_COUNT): bytes each side
// changed against the base.
struct MergeSectionCounts {
    std::vector<std::size_t> changed;  // one per side
    std::size_t conflicts;             // bytes in conflict
};

constexpr std::size_t MERGE_NO_PREFERENCE = static_cast<std::size_t>(-1);

struct LevelMerge {
    std::vector<unsigned char> result;  // the merged file; with unresolved conflicts, not to be written
    std::vector<MergeConflict> conflicts;
    std::size_t unresolved;             // conflicts no preferred side won
    MergeSectionCounts sections[LEVEL_SECTION_COUNT + 1];
};

// Merges the sides into the base. `prefer` is the side that wins conflicts,
// or MERGE_NO_PREFERENCE. `layout` may be null. False with *why only when
// the memory for the result cannot be had.
bool mergeLevels(const MergeInput &base, const std::vector<MergeInput> &sides, const Layout *layout,
                 std::size_t prefer, LevelMerge *merge, std::string *why);

// "0x00010..0x00013 (0x0008..0x000b in section 2)": where a conflict lies,
// in the level file and in its section (past the image: "past the level").
std::string mergeConflictPlace(const MergeConflict &conflict);

#endif
