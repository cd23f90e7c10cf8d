// core/level_merge.cpp - the merge, unit by unit.
//
// The bits first: a bit that some side flipped takes the flipped value (two
// sides that flipped it agree, a bit having two values), so the result
// starts as the base with every side's changed bits. Conflicts are then a
// matter of units: a unit that several sides changed, not all to the same
// bits, is one; a preferred side's bits are put back over it.
#include "core/level_merge.h"

#include "core/field_bits.h"
#include "core/layout_walk.h"
#include "core/patch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Merges changed copies of a base file into one result and lists where they disagree. mergeLevels
// settles the tail first when lengths differ, then mergeRegion combines flipped bits byte by byte
// and reports conflicts in bits outside fields, and mergeFields judges each field as a unit. The
// passes share one Merger: markFields must fill its covered masks before mergeRegion reads them,
// and mergeFields must run last because it puts preferred bits over bytes mergeRegion has written.
// Offsets past the image are counted in the extra row LEVEL_SECTION_COUNT.
std::size_t sectionOf(std::uint64_t offset)
{
    return offset < LEVEL_FILE_SIZE ? sectionAtOffset(static_cast<std::size_t>(offset)) : LEVEL_SECTION_COUNT;
}

// Working state of one merge. It points at the caller's base, sides and result and owns only the
// masks and the open run, so it must not outlive the mergeLevels call.
struct Merger {
    const MergeInput *base;
    const std::vector<MergeInput> *sides;
    std::size_t prefer;
    std::size_t regionEnd;               // bytes merged unit by unit, from 0
    std::vector<unsigned char> covered;  // with a layout: the bits fields hold, per byte of the region
    LevelMerge *merge;
    MergeConflict open;                  // a run of byte conflicts still growing
    bool hasOpen;
};

const unsigned char *sideBytes(const Merger &m, std::size_t side)
{
    return (*m.sides)[side].bytes;
}

// Marks a unit's conflict won by the preferred side, where there is one.
void resolve(Merger *m, std::size_t offset, unsigned char mask)
{
    if (m->prefer == MERGE_NO_PREFERENCE) {
        return;
    }
    unsigned char &byte = m->merge->result[offset];
    // Only the unit's bits are replaced: result 0x35, preferred byte 0x5a and mask 0x0f give 0x3a.
    // The preferred side need not be one of the two named in the conflict; if it left the unit
    // alone, the base's bits come back.
    byte = static_cast<unsigned char>((byte & ~mask) | (sideBytes(*m, m->prefer)[offset] & mask));
}

// Moves the growing run into the conflict list. Until this is called the run exists only in the
// Merger, so a walk over bytes has to end with it; with no run open it does nothing.
void closeRun(Merger *m)
{
    if (m->hasOpen) {
        m->merge->conflicts.push_back(m->open);
        m->hasOpen = false;
    }
}

void byteConflict(Merger *m, std::size_t offset, std::size_t sideA, std::size_t sideB)
{
    const std::size_t section = sectionOf(offset);
    ++m->merge->sections[section].conflicts;
    // A run grows only while offset, section and pair of sides all carry on. Conflicts at 0x7 and
    // 0x8 touch, yet stay two entries because section 2 starts at 0x8.
    if (m->hasOpen && m->open.last + 1 == offset && m->open.section == section && m->open.sideA == sideA &&
        m->open.sideB == sideB) {
        m->open.last = offset;
        ++m->open.bytes;
        return;
    }
    closeRun(m);
    m->open = MergeConflict{section, offset, offset, 1, false, std::string(), sideA, sideB,
                            m->prefer != MERGE_NO_PREFERENCE};
    m->hasOpen = true;
}

// One byte: its count per side, and its bits no field holds as a unit.
void mergeByte(Merger *m, std::size_t offset)
{
    const unsigned char base = m->base->bytes[offset];
    const std::size_t count = m->sides->size();
    const std::size_t section = sectionOf(offset);
    unsigned char flipped = 0;
    for (std::size_t s = 0; s < count; ++s) {
        const unsigned char change = static_cast<unsigned char>(sideBytes(*m, s)[offset] ^ base);
        flipped = static_cast<unsigned char>(flipped | change);
        // Counts the byte if any bit changed, field bits included, so mergeFields adds only
        // conflicts and leaves these counts alone.
        m->merge->sections[section].changed[s] += change != 0 ? 1 : 0;
    }
    // Base 0x01 with sides 0x03 and 0x05 flips 0x02 and 0x04, giving 0x07. If the whole byte is
    // one unit, that is a conflict, and 0x07 stays only when no side is preferred.
    m->merge->result[offset] = static_cast<unsigned char>(base ^ flipped);
    // An empty covered means no layout, so the whole byte is the unit; otherwise the unit is just
    // the bits no field holds.
    const unsigned char mask = m->covered.empty() ? 0xff : static_cast<unsigned char>(~m->covered[offset]);
    if ((flipped & mask) == 0) {
        return;
    }
    std::size_t first = count;
    for (std::size_t s = 0; s < count; ++s) {
        const unsigned char value = sideBytes(*m, s)[offset];
        if (((value ^ base) & mask) == 0) {
            continue;
        }
        if (first == count) {
            // Comparing later sides with the first changer is enough: if all of them match it,
            // they match each other.
            first = s;
        } else if (((value ^ sideBytes(*m, first)[offset]) & mask) != 0) {
            byteConflict(m, offset, first, s);
            resolve(m, offset, mask);
            return;
        }
    }
}

// A block no side changed is the base's.
bool blockUnchanged(const Merger &m, std::size_t at, std::size_t size)
{
    for (std::size_t s = 0; s < m.sides->size(); ++s) {
        if (memcmp(sideBytes(m, s) + at, m.base->bytes + at, size) != 0) {
            return false;
        }
    }
    return true;
}

void mergeRegion(Merger *m)
{
    constexpr std::size_t BLOCK = 4096;
    // The result starts as the base, which lets unchanged blocks be skipped below without writing
    // them.
    memcpy(m->merge->result.data(), m->base->bytes, m->regionEnd);
    for (std::size_t at = 0; at < m->regionEnd; at += BLOCK) {
        // The last block may be short: 116010 bytes make 28 full blocks and one of 1322.
        const std::size_t size = std::min(BLOCK, m->regionEnd - at);
        if (blockUnchanged(*m, at, size)) {
            closeRun(m);
            continue;
        }
        for (std::size_t offset = at; offset < at + size; ++offset) {
            mergeByte(m, offset);
        }
    }
    closeRun(m);
}

// markFields and mergeFields must use this same test. A field reaching past the region is left
// uncovered, so its bytes inside the region merge as plain bytes instead of being missed by both
// passes.
bool fieldInRegion(const Merger &m, const FieldPlace &place)
{
    return place.size > 0 && fieldEndOffset(place) <= m.regionEnd;
}

void markFields(Merger *m, const Layout &layout)
{
    m->covered.assign(m->regionEnd, 0);
    LayoutWalk walk;
    startLayoutWalk(layout, false, &walk);
    FieldPlace place;
    while (nextLayoutField(&walk, &place)) {
        if (!fieldInRegion(*m, place)) {
            continue;
        }
        for (std::uint64_t at = place.offset; at < fieldEndOffset(place); ++at) {
            const auto i = static_cast<std::size_t>(at);
            // Masks are combined with OR because several bit fields can share one byte.
            m->covered[i] = static_cast<unsigned char>(m->covered[i] | fieldByteMask(place, at));
        }
    }
}

// Do two files hold the same bits of the field?
bool sameField(const FieldPlace &place, const unsigned char *a, const unsigned char *b)
{
    for (std::uint64_t at = place.offset; at < fieldEndOffset(place); ++at) {
        if (((a[at] ^ b[at]) & fieldByteMask(place, at)) != 0) {
            return false;
        }
    }
    return true;
}

void mergeFields(Merger *m, const Layout &layout)
{
    LayoutWalk walk;
    startLayoutWalk(layout, true, &walk);
    FieldPlace place;
    const std::size_t count = m->sides->size();
    while (nextLayoutField(&walk, &place)) {
        if (!fieldInRegion(*m, place)) {
            continue;
        }
        std::size_t first = count;
        std::size_t other = count;
        // Stops at the first side that disagrees with an earlier changer; one such pair is all a
        // conflict records.
        for (std::size_t s = 0; s < count && other == count; ++s) {
            if (sameField(place, sideBytes(*m, s), m->base->bytes)) {
                continue;
            }
            if (first == count) {
                first = s;
            } else if (!sameField(place, sideBytes(*m, s), sideBytes(*m, first))) {
                other = s;
            }
        }
        // Without a second value, the sides that changed the field flipped the same bits, and
        // mergeRegion has already put them in the result.
        if (other == count) {
            continue;
        }
        const std::uint64_t end = fieldEndOffset(place);
        // A field is counted wholly under the section of its first byte, even if it runs on into
        // the next.
        const std::size_t section = sectionOf(place.offset);
        m->merge->sections[section].conflicts += static_cast<std::size_t>(end - place.offset);
        m->merge->conflicts.push_back(MergeConflict{section, place.offset, end - 1,
                                                    static_cast<std::size_t>(end - place.offset), false, walk.path,
                                                    first, other, m->prefer != MERGE_NO_PREFERENCE});
        for (std::uint64_t at = place.offset; at < end; ++at) {
            resolve(m, static_cast<std::size_t>(at), fieldByteMask(place, at));
        }
    }
}

// The length test comes first so that memcmp reads the same span of both. Sizes below
// LEVEL_FILE_SIZE would make the subtraction wrap.
bool sameTail(const MergeInput &a, const MergeInput &b)
{
    return a.size == b.size &&
           memcmp(a.bytes + LEVEL_FILE_SIZE, b.bytes + LEVEL_FILE_SIZE, a.size - LEVEL_FILE_SIZE) == 0;
}

// Bytes of a tail that differ from another's, the added or cut ones included.
std::size_t tailBytesChanged(const MergeInput &from, const MergeInput &to)
{
    const std::size_t a = from.size - LEVEL_FILE_SIZE;
    const std::size_t b = to.size - LEVEL_FILE_SIZE;
    const std::size_t common = std::min(a, b);
    // Starts with the difference in length: tails of 10 and 7 bytes with 2 differences in the
    // first 7 count as 5.
    std::size_t changed = a > b ? a - b : b - a;
    for (std::size_t i = 0; i < common; ++i) {
        changed += from.bytes[LEVEL_FILE_SIZE + i] != to.bytes[LEVEL_FILE_SIZE + i] ? 1 : 0;
    }
    return changed;
}

// Tails of lengths that differ: one of them whole. Returns the side whose
// tail the result takes, or `count` for the base's.
std::size_t chooseTail(Merger *m)
{
    const std::vector<MergeInput> &sides = *m->sides;
    const std::size_t count = sides.size();
    std::size_t first = count;
    std::size_t other = count;
    for (std::size_t s = 0; s < count; ++s) {
        if (sameTail(sides[s], *m->base)) {
            continue;
        }
        // Recorded for every side with a changed tail, which is why the loop runs on after a
        // conflict is found.
        m->merge->sections[LEVEL_SECTION_COUNT].changed[s] = tailBytesChanged(*m->base, sides[s]);
        if (first == count) {
            first = s;
        } else if (other == count && !sameTail(sides[s], sides[first])) {
            other = s;
        }
    }
    // No disagreement: first is a side whose tail changed, or still count when none did.
    if (other == count) {
        return first;
    }
    const MergeInput &a = sides[first];
    // The conflict reaches to the longest of the three files, so a cut tail is reported over the
    // bytes it lost.
    const std::size_t longest = std::max({m->base->size, a.size, sides[other].size});
    MergeConflict conflict{LEVEL_SECTION_COUNT, LEVEL_FILE_SIZE, longest - 1, longest - LEVEL_FILE_SIZE, true,
                           std::string(), first, other, m->prefer != MERGE_NO_PREFERENCE};
    m->merge->sections[LEVEL_SECTION_COUNT].conflicts += conflict.bytes;
    m->merge->conflicts.push_back(conflict);
    return m->prefer != MERGE_NO_PREFERENCE ? m->prefer : count;
}

}  // namespace

// The order of steps matters here: counters, tail choice, result size, field masks, bytes, fields,
// tail copy, then sorting and counting.
bool mergeLevels(const MergeInput &base, const std::vector<MergeInput> &sides, const Layout *layout,
                 std::size_t prefer, LevelMerge *merge, std::string *why)
{
    *merge = LevelMerge();
    // Each counter needs a slot per side before chooseTail and mergeByte index into it.
    for (MergeSectionCounts &counts : merge->sections) {
        counts.changed.assign(sides.size(), 0);
        counts.conflicts = 0;
    }
    bool oneLength = true;
    for (const MergeInput &side : sides) {
        oneLength = oneLength && side.size == base.size;
    }
    // With one common length the tail is merged byte by byte like the image; otherwise the region
    // stops at LEVEL_FILE_SIZE.
    Merger m{&base, &sides, prefer, oneLength ? base.size : LEVEL_FILE_SIZE, {}, merge, {}, false};
    // The tail first: it decides the result's length.
    std::size_t tailSide = sides.size();
    if (!oneLength) {
        tailSide = chooseTail(&m);
    }
    const MergeInput &tailFrom = tailSide < sides.size() ? sides[tailSide] : base;
    if (!reserveBytes(&merge->result, tailFrom.size)) {
        *why = "not enough memory for a merged file of " + std::to_string(tailFrom.size) + " bytes";
        return false;
    }
    merge->result.resize(tailFrom.size);
    if (layout != nullptr) {
        markFields(&m, *layout);
    }
    mergeRegion(&m);
    if (layout != nullptr) {
        mergeFields(&m, *layout);
    }
    if (!oneLength) {
        memcpy(merge->result.data() + LEVEL_FILE_SIZE, tailFrom.bytes + LEVEL_FILE_SIZE,
               tailFrom.size - LEVEL_FILE_SIZE);
    }
    // Conflicts arrive as tail, byte runs, then fields. Being stable, the sort keeps a byte run
    // ahead of a field that starts at the same offset.
    std::stable_sort(merge->conflicts.begin(), merge->conflicts.end(),
                     [](const MergeConflict &a, const MergeConflict &b) { return a.first < b.first; });
    merge->unresolved = 0;
    for (const MergeConflict &conflict : merge->conflicts) {
        merge->unresolved += conflict.resolved ? 0 : 1;
    }
    return true;
}

std::string mergeConflictPlace(const MergeConflict &conflict)
{
    char text[160];
    if (conflict.section < LEVEL_SECTION_COUNT) {
        // For section 7, starting at 0x17b5c, file offset 0x17b61 prints as 0x0005 in the section.
        const std::size_t start = levelSections[conflict.section].offset;
        snprintf(text, sizeof text, "0x%05llx..0x%05llx (0x%04llx..0x%04llx in the section)",
                 static_cast<unsigned long long>(conflict.first), static_cast<unsigned long long>(conflict.last),
                 static_cast<unsigned long long>(conflict.first - start),
                 static_cast<unsigned long long>(conflict.last - start));
    } else {
        snprintf(text, sizeof text, "0x%05llx..0x%05llx (0x%04llx..0x%04llx past the level)",
                 static_cast<unsigned long long>(conflict.first), static_cast<unsigned long long>(conflict.last),
                 static_cast<unsigned long long>(conflict.first - LEVEL_FILE_SIZE),
                 static_cast<unsigned long long>(conflict.last - LEVEL_FILE_SIZE));
    }
    return text;
}
