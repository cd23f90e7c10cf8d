// core/patch_report.h - what the patch forms decide and say about a patch
// and a level, beyond the formats themselves: the checks a patch and a
// patched level must pass, and the words of their reports. --make-patch,
// --apply-patch and the web page all take them from here, so the three say
// the same things for the same files.
//
// Facts relied on: a level file is at least LEVEL_FILE_SIZE bytes and at
// most PATCH_FILE_MAX are patched; the bytes past the level (its tail) are
// patched with it; core/patch.h makes and applies the formats. Messages
// name no program: a front end puts "kadromix: FILE: " or "FILE: " before
// them. No I/O here.
#ifndef KADROMIX_CORE_PATCH_REPORT_H
#define KADROMIX_CORE_PATCH_REPORT_H

#include "core/level_diff.h"
#include "core/level_layout.h"
#include "core/patch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a patch changes between two whole level files.
struct PatchChanges {
    SectionDiff sections[LEVEL_SECTION_COUNT];
    std::size_t sectionsChanged;
    std::size_t bytes;  // every byte that differs, a tail's added or cut bytes included
    std::size_t tailBefore;
    std::size_t tailAfter;
    std::size_t tailChanged;
};

// Both files at least LEVEL_FILE_SIZE bytes long.
PatchChanges patchChangesBetween(const unsigned char *before, std::size_t beforeSize, const unsigned char *after,
                                 std::size_t afterSize);

// One line per section that changes, and one for the tail, each ending in
// a line break.
std::string patchChangeLines(const PatchChanges &changes);

// "N bytes changed in K sections" (and the tail).
std::string patchChangeSummary(const PatchChanges &changes);

const char *patchFormatName(PatchFormat format);

// Why a file of `size` bytes is not patched (too short for a level, too
// large for a patch), or "" when it is.
std::string levelPatchSizeRefusal(std::uint64_t size);

// The largest patch file read: a patch that makes a file of at most
// PATCH_FILE_MAX bytes out of literals is hardly longer.
constexpr std::size_t PATCH_READ_MAX = PATCH_FILE_MAX + (std::size_t{1} << 20);

// Why a patch file of `size` bytes is not read, or "" when it is.
std::string patchFileSizeRefusal(std::uint64_t size);

// --make-patch's words: two files alike ("A and B are identical: no patch
// written"), a patch the format cannot hold, and the patch made ("BPS
// patch of N bytes, ...", after the patch's name).
std::string identicalLevelsLine(const char *originalName, const char *moddedName);
std::string patchNotMadeReason(PatchFormat format, const std::string &why);
std::string patchMadeSummary(PatchFormat format, std::size_t patchSize, const PatchChanges &changes);

// Why a patch is refused before any level is looked at (not a patch; a BPS
// patch whose header or own CRC-32 is wrong), or "" when it is not.
std::string patchRefusal(const unsigned char *patch, std::size_t size);

// The note an IPS patch gets before it is applied.
std::string ipsUnverifiedNote();

enum class LevelPatchStatus {
    Patched,         // *result holds the patched file
    AlreadyPatched,  // a report, not a failure: reason says so
    NotPatched,      // refused; reason is about the patch when blamePatch, else the level
};
constexpr LevelPatchStatus LEVEL_PATCHED = LevelPatchStatus::Patched;
constexpr LevelPatchStatus LEVEL_ALREADY_PATCHED = LevelPatchStatus::AlreadyPatched;
constexpr LevelPatchStatus LEVEL_NOT_PATCHED = LevelPatchStatus::NotPatched;

struct LevelPatchOutcome {
    LevelPatchStatus status;
    bool blamePatch;
    std::string reason;
};

// Applies the patch to a level file's whole `contents` (already found a
// patchable size) named `levelName`, and decides as --apply-patch does: a
// file the patch was applied to already, one it is not for, a damaged
// patch, a result shorter than a level or larger than the memory there is.
// `check` as applyPatch's: OwnCrcKnown once patchRefusal passed the bytes.
LevelPatchOutcome patchLevelContents(const unsigned char *patch, std::size_t patchSize, const unsigned char *contents,
                                     std::size_t contentsSize, const char *levelName,
                                     std::vector<unsigned char> *result, const PatchProgress *progress = nullptr,
                                     PatchCheck check = PatchCheck::Whole);

#endif
