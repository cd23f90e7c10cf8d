// core/patch_report.cpp - the patch forms' checks and report lines.
#include "core/patch_report.h"

#include <cstring>

namespace {

// Picks the noun by its count for every report line here; zero takes the plural, so a change in
// the tail alone reads "in 0 sections".
const char *plural(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

}  // namespace

// Compares position by position and does not realign: one byte inserted early in a tail makes the
// bytes after it count as changed wherever they differ from their new neighbours.
PatchChanges patchChangesBetween(const unsigned char *before, std::size_t beforeSize, const unsigned char *after,
                                 std::size_t afterSize)
{
    // The empty braces zero every count, which the additions below rely on.
    PatchChanges c{};
    diffLevelImages(before, after, c.sections);
    for (const SectionDiff &diff : c.sections) {
        c.bytes += diff.count;
        c.sectionsChanged += diff.count > 0 ? 1 : 0;
    }
    // Both subtractions are unsigned, so a file shorter than a level would wrap to a huge tail and
    // send the loop below past its buffer. Callers must have ruled that out, as
    // levelPatchSizeRefusal does.
    c.tailBefore = beforeSize - LEVEL_FILE_SIZE;
    c.tailAfter = afterSize - LEVEL_FILE_SIZE;
    const std::size_t common = c.tailBefore < c.tailAfter ? c.tailBefore : c.tailAfter;
    // A tail may be large and mostly the same: equal blocks are passed
    // over at memcmp's speed.
    constexpr std::size_t BLOCK = 4096;
    const unsigned char *x = before + LEVEL_FILE_SIZE;
    const unsigned char *y = after + LEVEL_FILE_SIZE;
    std::size_t changed = 0;
    for (std::size_t at = 0; at < common; at += BLOCK) {
        // The last block is cut to what both tails hold: with 5000 bytes in common, n is 4096 and
        // then 904.
        const std::size_t n = common - at < BLOCK ? common - at : BLOCK;
        if (memcmp(x + at, y + at, n) != 0) {
            for (std::size_t i = at; i < at + n; ++i) {
                changed += x[i] != y[i] ? 1 : 0;
            }
        }
    }
    c.tailChanged = changed;
    // Bytes only one tail has count as changed: tails of 10 and 14 bytes that differ at 2 common
    // positions give 2 + 4 = 6.
    c.tailChanged += c.tailBefore > c.tailAfter ? c.tailBefore - c.tailAfter : c.tailAfter - c.tailBefore;
    // The tail joins the byte total but not sectionsChanged, which is why patchChangeSummary names
    // it separately.
    c.bytes += c.tailChanged;
    return c;
}

std::string patchChangeLines(const PatchChanges &c)
{
    std::string lines;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const SectionDiff &diff = c.sections[row];
        if (diff.count > 0) {
            // The noun agrees with the section's size, not with the count of changes, as in "1 of
            // 16 bytes changed".
            lines += "section " + std::to_string(row + 1) + " (" + levelSections[row].fileName + "): " +
                     std::to_string(diff.count) + " of " + std::to_string(levelSections[row].size) + " " +
                     plural(levelSections[row].size, "byte", "bytes") + " changed\n";
        }
    }
    // A change of length takes the place of the count, even if common bytes differ too. The other
    // branch can therefore give tailBefore as the size of both tails.
    if (c.tailBefore != c.tailAfter) {
        lines += "tail: " + std::to_string(c.tailBefore) + " bytes past the level become " +
                 std::to_string(c.tailAfter) + "\n";
    } else if (c.tailChanged > 0) {
        lines += "tail: " + std::to_string(c.tailChanged) + " of " + std::to_string(c.tailBefore) +
                 " bytes past the level changed\n";
    }
    return lines;
}

// With 3 bytes changed in one section and 2 in the tail, this gives "5 bytes changed in 1 section
// and the tail".
std::string patchChangeSummary(const PatchChanges &c)
{
    std::string text = std::to_string(c.bytes) + " " + plural(c.bytes, "byte", "bytes") + " changed in " +
                       std::to_string(c.sectionsChanged) + " " + plural(c.sectionsChanged, "section", "sections");
    if (c.tailChanged > 0) {
        text += " and the tail";
    }
    return text;
}

// Every format but IPS is named BPS, PATCH_FORMAT_UNKNOWN included, so the format must be known
// before this is called.
const char *patchFormatName(PatchFormat format)
{
    return format == PATCH_FORMAT_IPS ? "IPS" : "BPS";
}

// Both limits are themselves accepted. The size stays 64 bits wide, so that a huge file is not cut
// to a small number before it is compared.
std::string levelPatchSizeRefusal(std::uint64_t size)
{
    if (size < LEVEL_FILE_SIZE) {
        return "too short - " + std::to_string(size) + " bytes, expected " + std::to_string(LEVEL_FILE_SIZE);
    }
    if (size > PATCH_FILE_MAX) {
        return "too large to patch - " + std::to_string(size) + " bytes, at most " + std::to_string(PATCH_FILE_MAX) +
               " are patched";
    }
    return std::string();
}

std::string patchFileSizeRefusal(std::uint64_t size)
{
    return size > PATCH_READ_MAX ? "too large to be a patch - " + std::to_string(size) + " bytes" : std::string();
}

std::string identicalLevelsLine(const char *originalName, const char *moddedName)
{
    return std::string(originalName) + " and " + moddedName + " are identical: no patch written";
}

std::string patchNotMadeReason(PatchFormat format, const std::string &why)
{
    return std::string(format == PATCH_FORMAT_IPS ? "cannot make an " : "cannot make a ") +
           patchFormatName(format) + " patch: " + why;
}

std::string patchMadeSummary(PatchFormat format, std::size_t patchSize, const PatchChanges &changes)
{
    return std::string(patchFormatName(format)) + " patch of " + std::to_string(patchSize) + " " +
           plural(patchSize, "byte", "bytes") + ", " + patchChangeSummary(changes);
}

// An IPS patch passes on its first bytes alone; faults in its records show only when it is
// applied.
std::string patchRefusal(const unsigned char *patch, std::size_t size)
{
    const PatchFormat format = patchFormatOf(patch, size);
    if (format == PATCH_FORMAT_UNKNOWN) {
        return "not a patch: it is neither BPS (BPS1) nor IPS (PATCH)";
    }
    std::string why;
    BpsHeader header;
    // The default check covers the patch's own CRC-32, which is what lets a caller pass
    // OwnCrcKnown for the same bytes later. The header is read only for its verdict and then
    // dropped.
    if (format == PATCH_FORMAT_BPS && !readBpsHeader(patch, size, &header, &why)) {
        return why;
    }
    return std::string();
}

std::string ipsUnverifiedNote()
{
    return "IPS carries no checksum, so the levels cannot be verified as its source";
}

// Turns applyPatch's result into a status and a message. Go by the status, not by *result, which
// can hold bytes even when the level is not to be replaced.
LevelPatchOutcome patchLevelContents(const unsigned char *patch, std::size_t patchSize, const unsigned char *contents,
                                     std::size_t contentsSize, const char *levelName,
                                     std::vector<unsigned char> *result, const PatchProgress *progress,
                                     PatchCheck check)
{
    std::string why;
    const PatchResult applied = applyPatch(patch, patchSize, contents, contentsSize, result, &why, progress, check);
    // IPS cannot tell a file it was applied to already but by the result;
    // BPS told it before applying, by the CRC-32 of the patch's target.
    const bool unchanged = applied == PATCH_APPLIED && patchFormatOf(patch, patchSize) == PATCH_FORMAT_IPS &&
                           result->size() == contentsSize &&
                           (contentsSize == 0 || memcmp(result->data(), contents, contentsSize) == 0);
    // This comes first because an unchanged IPS result is also PATCH_APPLIED and would otherwise
    // reach the end as patched.
    if (applied == PATCH_ALREADY_APPLIED || unchanged) {
        return {LEVEL_ALREADY_PATCHED, false, "already patched, left as it was"};
    }
    if (applied == PATCH_NO_MEMORY) {
        return {LEVEL_NOT_PATCHED, false, "not patched: " + why + "; the file was left as it was"};
    }
    if (applied == PATCH_CANCELLED) {
        return {LEVEL_NOT_PATCHED, false, "not patched: stopped; the file was left as it was"};
    }
    if (applied == PATCH_WRONG_SOURCE) {
        return {LEVEL_NOT_PATCHED, false, "not patched: " + why + "; the file was left as it was"};
    }
    // Only PATCH_BAD is left here, the one outcome that blames the patch; the message is then
    // about the patch, so it has to name the level itself.
    if (applied != PATCH_APPLIED) {
        return {LEVEL_NOT_PATCHED, true, why + "; " + levelName + " was left as it was"};
    }
    // A patch can apply without fault and still cut the file below a level's size, so the result
    // is measured before it is accepted.
    if (result->size() < LEVEL_FILE_SIZE) {
        return {LEVEL_NOT_PATCHED, false,
                "not patched: the result would be " + std::to_string(result->size()) +
                    " bytes, shorter than a level (" + std::to_string(LEVEL_FILE_SIZE) +
                    "); the file was left as it was"};
    }
    return {LEVEL_PATCHED, false, std::string()};
}
