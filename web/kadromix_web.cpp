// kadromix_web.cpp - the entry points of the WebAssembly module the web page
// calls: plain C functions over byte buffers in the module's memory, each a
// thin call into the level core, plus the report lines the page shows, worded
// as the command line words them.
//
// Facts relied on: the page's JavaScript allocates every buffer with
// kx_alloc, copies bytes in and out and frees them; it owns no rule of its
// own. Sizes cross the boundary as 32-bit ints or, for a file's size (which
// may pass 4 GiB on the disk even though only its head is read), as a
// double, exact up to 2^53. The module keeps no state between calls.
#include "core/checksum.h"
#include "core/level_diff.h"
#include "core/level_layout.h"
#include "core/level_map.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "core/section_import.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#define KX_EXPORT extern "C" EMSCRIPTEN_KEEPALIVE
#else
#define KX_EXPORT extern "C"
#endif

namespace {

// The text buffers the page hands in are at least this long; longer lines
// are cut, never overrun.
void putText(char *text, int textSize, const std::string &line)
{
    if (text == nullptr || textSize <= 0) {
        return;
    }
    snprintf(text, static_cast<std::size_t>(textSize), "%s", line.c_str());
}

const char *plural(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

// snprintf into a line; the report lines are short.
template <typename... Values>
std::string format(const char *pattern, Values... values)
{
    char line[512];
    snprintf(line, sizeof line, pattern, values...);
    return line;
}

// A level's file name without the last extension ("GAME01.DAT" gives
// "GAME01"; a leading dot is no extension), as --export names a level's
// folder and --make-patch its patch; the page's file names have no folder.
std::string stemOf(const char *name)
{
    std::string stem = name;
    const std::string::size_type dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem.erase(dot);
    }
    return stem;
}

bool validRow(int row)
{
    return row >= 0 && static_cast<std::size_t>(row) < LEVEL_SECTION_COUNT;
}

bool validWidth(int width)
{
    return width >= 1 && width <= MAP_WIDTH_MAX;
}

}  // namespace

// ---- Memory ----------------------------------------------------------------------------------------

// Null when the module's memory cannot grow that far; the page says so.
KX_EXPORT unsigned char *kx_alloc(int size)
{
    return size < 0 ? nullptr : static_cast<unsigned char *>(malloc(size == 0 ? 1 : static_cast<std::size_t>(size)));
}

KX_EXPORT void kx_free(void *block)
{
    free(block);
}

// ---- The section table -------------------------------------------------------------------------------

KX_EXPORT int kx_level_size()
{
    return static_cast<int>(LEVEL_FILE_SIZE);
}

KX_EXPORT int kx_section_count()
{
    return static_cast<int>(LEVEL_SECTION_COUNT);
}

KX_EXPORT const char *kx_section_file_name(int row)
{
    return validRow(row) ? levelSections[row].fileName : "";
}

KX_EXPORT int kx_section_offset(int row)
{
    return validRow(row) ? static_cast<int>(levelSections[row].offset) : -1;
}

KX_EXPORT int kx_section_size(int row)
{
    return validRow(row) ? static_cast<int>(levelSections[row].size) : -1;
}

// The row of the section file called `fileName`, or -1.
KX_EXPORT int kx_section_named(const char *fileName)
{
    const std::size_t row = fileName != nullptr ? sectionNamed(fileName) : LEVEL_SECTION_COUNT;
    return row < LEVEL_SECTION_COUNT ? static_cast<int>(row) : -1;
}

// The row holding byte `offset` of a level, or -1.
KX_EXPORT int kx_section_at_offset(int offset)
{
    if (offset < 0) {
        return -1;
    }
    const std::size_t row = sectionAtOffset(static_cast<std::size_t>(offset));
    return row < LEVEL_SECTION_COUNT ? static_cast<int>(row) : -1;
}

// ---- Levels --------------------------------------------------------------------------------------------

// 1 when a file of `fileSize` bytes can be opened as a level (its first
// LEVEL_FILE_SIZE bytes are the level, the rest its tail, kept as it is);
// 0 with the refusal in `text`, worded as --list refuses it.
KX_EXPORT int kx_check_level(const char *name, double fileSize, char *text, int textSize)
{
    if (fileSize >= static_cast<double>(LEVEL_FILE_SIZE)) {
        putText(text, textSize, "");
        return 1;
    }
    const unsigned long long size = fileSize > 0 ? static_cast<unsigned long long>(fileSize) : 0;
    putText(text, textSize, format("%s: %s", name, levelTooShortWords(size).c_str()));
    return 0;
}

// The bytes a file of `fileSize` bytes holds past the level, as --list
// reports them; 0 for none.
KX_EXPORT double kx_level_tail(double fileSize)
{
    return fileSize > static_cast<double>(LEVEL_FILE_SIZE) ? fileSize - static_cast<double>(LEVEL_FILE_SIZE) : 0;
}

// The eleven sections' CRC-32s, in row order.
KX_EXPORT void kx_section_crcs(const unsigned char *image, std::uint32_t *crcs)
{
    levelSectionCrcs(image, crcs);
}

KX_EXPORT std::uint32_t kx_crc32(const unsigned char *bytes, int size)
{
    return size > 0 ? crc32Of(bytes, static_cast<std::size_t>(size)) : crc32Of(bytes, 0);
}

// ---- Differences --------------------------------------------------------------------------------------

// Fills counts[row * 3 + 0..2] with the differing bytes, the first and the
// last (section-relative) of each section, and `text` with --diff's lines
// for the sections that differ, then the tails' line if theirs differ
// (tailsDiffer: the page compared the two tails, which stay outside the
// module). Returns the differing bytes in all.
KX_EXPORT int kx_diff(const unsigned char *a, const unsigned char *b, const char *nameA, double sizeA,
                      const char *nameB, double sizeB, int tailsDiffer, std::uint32_t *counts, char *text,
                      int textSize)
{
    SectionDiff diffs[LEVEL_SECTION_COUNT];
    diffLevelImages(a, b, diffs);
    std::string lines;
    std::size_t total = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const SectionDiff &diff = diffs[row];
        counts[row * 3] = static_cast<std::uint32_t>(diff.count);
        counts[row * 3 + 1] = static_cast<std::uint32_t>(diff.first);
        counts[row * 3 + 2] = static_cast<std::uint32_t>(diff.last);
        total += diff.count;
        if (diff.count > 0) {
            lines += diffLinePrefix(nameA, nameB) + sectionDiffLine(row, diff) + "\n";
        }
    }
    const double tailA = kx_level_tail(sizeA);
    const double tailB = kx_level_tail(sizeB);
    // --diff's words, from the core; a tail size is a whole number of bytes.
    if (tailA != tailB) {
        lines += diffLinePrefix(nameA, nameB) +
                 tailLengthsDiffLine(nameA, static_cast<std::uint64_t>(tailA), nameB, static_cast<std::uint64_t>(tailB)) +
                 "\n";
    } else if (tailA > 0 && tailsDiffer != 0) {
        lines += diffLinePrefix(nameA, nameB) + tailsDifferLine(static_cast<std::uint64_t>(tailA)) + "\n";
    }
    putText(text, textSize, lines);
    return static_cast<int>(total);
}

// ---- The map --------------------------------------------------------------------------------------------

// Rows of a map `width` bytes wide, or 0 for a width --map refuses.
KX_EXPORT int kx_map_height(int width)
{
    return validWidth(width) ? static_cast<int>(levelMapHeight(width)) : 0;
}

// Draws the level (and its differences from `other`, which may be null)
// into `pixels`, width * kx_map_height(width) bytes. Returns 0 for a width
// --map refuses, leaving `pixels` alone.
KX_EXPORT int kx_draw_map(const unsigned char *image, const unsigned char *other, int width, unsigned char *pixels)
{
    if (!validWidth(width)) {
        return 0;
    }
    drawLevelMap(image, other, width, pixels);
    return 1;
}

// 256 red, green, blue triples.
KX_EXPORT void kx_map_palette(unsigned char *rgb)
{
    makeLevelMapPalette(rgb);
}

// The level offset drawn at (x, y), or -1 for a band, an unused pixel or a
// point off the map. Offsets fit an int: a level is 116,010 bytes.
KX_EXPORT int kx_map_offset_at(int width, int x, int y)
{
    const long long offset = validWidth(width) ? levelMapOffsetAt(width, x, y) : -1;
    return static_cast<int>(offset);
}

// ---- Section files -----------------------------------------------------------------------------------

// How many leading bytes of a section file of `fileSize` bytes the import
// reads: the page reads no more than these. -1 for a name that is no
// section file's.
KX_EXPORT int kx_section_bytes_wanted(const char *fileName, double fileSize)
{
    const int row = kx_section_named(fileName);
    if (row < 0) {
        return -1;
    }
    const std::uint64_t size = fileSize > 0 ? static_cast<std::uint64_t>(fileSize) : 0;
    return static_cast<int>(sectionBytesWanted(size, levelSections[row].size));
}

// Lays the section file `fileName` of `fileSize` bytes, whose first
// `dataSize` bytes are `data` (kx_section_bytes_wanted of them), over its
// section of `image` by the import rule, and puts --import's line for it
// into `text`. Returns the bytes it changed, or -1 (the image untouched,
// the refusal in `text`) for a name that is no section file's.
KX_EXPORT int kx_import_section(unsigned char *image, const char *fileName, double fileSize,
                                const unsigned char *data, int dataSize, char *text, int textSize)
{
    const int wanted = kx_section_bytes_wanted(fileName, fileSize);
    if (wanted < 0) {
        putText(text, textSize,
                format("%s: not a section file - its name must be one of expr01.dat .. expr11.dat; nothing was imported",
                       fileName));
        return -1;
    }
    if (dataSize != wanted) {
        putText(text, textSize, format("%s: cannot load: %d of its first %d bytes were read; nothing was imported",
                                       fileName, dataSize, wanted));
        return -1;
    }
    const LevelSection &section = levelSections[kx_section_named(fileName)];
    const std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    const SectionImport outcome =
        importSectionBytes(image + section.offset, section.size, data, static_cast<std::size_t>(dataSize));
    const std::string line = format("%s: %s", fileName, sectionImportWords(size, section.size, outcome).c_str());
    putText(text, textSize, line);
    return static_cast<int>(outcome.bytesChanged);
}

// The closing line of an import into the level `name`, as --import words
// its outcome; here the level is offered for saving instead of rewritten.
KX_EXPORT void kx_import_summary(const char *name, int bytesChanged, int sectionsChanged, char *text, int textSize)
{
    if (bytesChanged <= 0) {
        putText(text, textSize, format("%s: unchanged", name));
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(bytesChanged);
    const std::size_t sections = static_cast<std::size_t>(sectionsChanged);
    putText(text, textSize,
            format("%s: %zu %s changed in %zu %s", name, bytes, plural(bytes, "byte", "bytes"), sections,
                   plural(sections, "section", "sections")));
}

// ---- Names and bytes --------------------------------------------------------------------------------

// The name of what is made from a level (its zip of sections): stemOf.
KX_EXPORT void kx_level_stem(const char *name, char *text, int textSize)
{
    putText(text, textSize, stemOf(name));
}

// 1 when the `size` bytes at a and b are the same: the page compares the
// two levels' tails through this, piece by piece.
KX_EXPORT int kx_bytes_equal(const unsigned char *a, const unsigned char *b, int size)
{
    return size <= 0 || memcmp(a, b, static_cast<std::size_t>(size)) == 0 ? 1 : 0;
}

// ---- Patches ---------------------------------------------------------------------------------------
//
// The checks and words are --make-patch's and --apply-patch's
// (core/patch_report.h); a report goes into `report`, a refusal into
// `refusal`, each line "FILE: ..." as the command line has it after
// "kadromix: ". The bytes made are a block the page frees with kx_free.

namespace {

std::string named(const char *name, const std::string &text)
{
    return std::string(name) + ": " + text;
}

unsigned char *handOver(const std::vector<unsigned char> &bytes, int *size)
{
    unsigned char *block = static_cast<unsigned char *>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (block != nullptr && !bytes.empty()) {
        memcpy(block, bytes.data(), bytes.size());
    }
    *size = block != nullptr ? static_cast<int>(bytes.size()) : 0;
    return block;
}

}  // namespace

// 1 when a level file of `fileSize` bytes can be patched (or a patch made
// from it); else 0 with the refusal. The page asks before it reads the file.
KX_EXPORT int kx_patch_level_size_ok(const char *name, double fileSize, char *text, int textSize)
{
    const std::string refusal = levelPatchSizeRefusal(fileSize > 0 ? static_cast<std::uint64_t>(fileSize) : 0);
    putText(text, textSize, refusal.empty() ? refusal : named(name, refusal));
    return refusal.empty() ? 1 : 0;
}

// The same for a patch file.
KX_EXPORT int kx_patch_file_size_ok(const char *name, double fileSize, char *text, int textSize)
{
    const std::string refusal = patchFileSizeRefusal(fileSize > 0 ? static_cast<std::uint64_t>(fileSize) : 0);
    putText(text, textSize, refusal.empty() ? refusal : named(name, refusal));
    return refusal.empty() ? 1 : 0;
}

// The name --make-patch gives the patch of the level `moddedName`: its
// name with the extension replaced by ".bps".
KX_EXPORT void kx_patch_name(const char *moddedName, char *text, int textSize)
{
    putText(text, textSize, stemOf(moddedName) + ".bps");
}

// A BPS patch that turns the whole file `source` into `target`. Null when
// there is nothing to save: the files are alike (a report) or the patch
// cannot be made (a refusal).
KX_EXPORT unsigned char *kx_make_bps(const unsigned char *source, int sourceSize, const unsigned char *target,
                                     int targetSize, const char *sourceName, const char *targetName,
                                     const char *patchName, int *patchSize, char *report, char *refusal,
                                     int textSize)
{
    *patchSize = 0;
    putText(report, textSize, "");
    putText(refusal, textSize, "");
    if (sourceSize < 0 || targetSize < 0 || !kx_patch_level_size_ok(sourceName, sourceSize, refusal, textSize) ||
        !kx_patch_level_size_ok(targetName, targetSize, refusal, textSize)) {
        return nullptr;
    }
    const auto sourceBytes = static_cast<std::size_t>(sourceSize);
    const auto targetBytes = static_cast<std::size_t>(targetSize);
    if (sourceBytes == targetBytes && memcmp(source, target, sourceBytes) == 0) {
        putText(report, textSize, identicalLevelsLine(sourceName, targetName));
        return nullptr;
    }
    std::vector<unsigned char> patch;
    std::string why;
    if (!makePatch(PATCH_FORMAT_BPS, source, sourceBytes, target, targetBytes, &patch, &why)) {
        putText(refusal, textSize, named(patchName, patchNotMadeReason(PATCH_FORMAT_BPS, why)));
        return nullptr;
    }
    unsigned char *block = handOver(patch, patchSize);
    if (block == nullptr) {
        putText(refusal, textSize, named(patchName, "not enough memory in the page"));
        return nullptr;
    }
    const PatchChanges changes = patchChangesBetween(source, sourceBytes, target, targetBytes);
    putText(report, textSize,
            patchChangeLines(changes) + named(patchName, patchMadeSummary(PATCH_FORMAT_BPS, patch.size(), changes)));
    return block;
}

// Applies a BPS or IPS patch to the level's whole file `source`. Null when
// there is nothing to save: the level was patched already (a report), or
// the patch or the level is refused.
KX_EXPORT unsigned char *kx_apply_patch(const unsigned char *patch, int patchSize, const unsigned char *source,
                                        int sourceSize, const char *patchName, const char *levelName,
                                        int *resultSize, char *report, char *refusal, int textSize)
{
    *resultSize = 0;
    putText(report, textSize, "");
    putText(refusal, textSize, "");
    if (patchSize < 0 || sourceSize < 0 || !kx_patch_file_size_ok(patchName, patchSize, refusal, textSize)) {
        return nullptr;
    }
    const auto patchBytes = static_cast<std::size_t>(patchSize);
    const auto sourceBytes = static_cast<std::size_t>(sourceSize);
    const std::string refused = patchRefusal(patch, patchBytes);
    if (!refused.empty()) {
        putText(refusal, textSize, named(patchName, refused));
        return nullptr;
    }
    std::string lines;
    if (patchFormatOf(patch, patchBytes) == PATCH_FORMAT_IPS) {
        lines = named(patchName, ipsUnverifiedNote()) + "\n";
    }
    if (!kx_patch_level_size_ok(levelName, sourceSize, refusal, textSize)) {
        putText(report, textSize, lines);
        return nullptr;
    }
    std::vector<unsigned char> result;
    const LevelPatchOutcome outcome =
        patchLevelContents(patch, patchBytes, source, sourceBytes, levelName, &result);
    if (outcome.status == LEVEL_ALREADY_PATCHED) {
        putText(report, textSize, lines + named(levelName, outcome.reason));
        return nullptr;
    }
    if (outcome.status != LEVEL_PATCHED) {
        putText(report, textSize, lines);
        putText(refusal, textSize, named(outcome.blamePatch ? patchName : levelName, outcome.reason));
        return nullptr;
    }
    unsigned char *block = handOver(result, resultSize);
    if (block == nullptr) {
        putText(report, textSize, lines);
        putText(refusal, textSize, named(levelName, "not patched: not enough memory in the page"));
        return nullptr;
    }
    const PatchChanges changes = patchChangesBetween(source, sourceBytes, result.data(), result.size());
    putText(report, textSize,
            lines + patchChangeLines(changes) + named(levelName, "patched, " + patchChangeSummary(changes)));
    return block;
}
