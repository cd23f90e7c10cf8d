// kadromix_web.cpp - the entry points of the WebAssembly module the web page
// calls: plain C functions over byte buffers in the module's memory, each a
// thin call into the level core, plus the report lines the page shows, worded
// as the command line words them, and the page's own lines about a level.
//
// Facts relied on: the page's JavaScript allocates every buffer with
// kx_alloc, copies bytes in and out and frees them; it owns no rule of its
// own. Sizes cross the boundary as 32-bit ints or, for a file's size (which
// may pass 4 GiB on the disk even though only its head is read), as a
// double, exact up to 2^53. The module keeps no state between calls. The
// page runs it twice: on its own thread for what takes a moment, and in a
// Web Worker for patches and tails, where kx_progress reaches the worker's
// script. Every name put into a line goes through shownName first, as the
// command line shows it.
#include "core/checksum.h"
#include "core/level_diff.h"
#include "core/level_layout.h"
#include "core/level_map.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "core/map_width.h"
#include "core/section_import.h"
#include "core/shown_name.h"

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
// Long work says how far it is: the worker's script sets Module.onProgress
// and passes it on to the page (done and total in bytes, or total 0 for
// work whose length is not known). On the page's own thread nothing listens.
EM_JS(void, kx_progress, (double done, double total), {
    if (Module["onProgress"]) {
        Module["onProgress"](done, total);
    }
});
#else
#define KX_EXPORT extern "C"
inline void kx_progress(double, double) {}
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

// The extension stemOf leaves out, dot included ("" for none).
std::string extensionOf(const char *name)
{
    const std::string whole = name;
    return whole.substr(stemOf(name).size());
}

std::string shown(const char *name)
{
    return shownName(name != nullptr ? name : "");
}

// A count with its thousands grouped as the page writes sizes: "116,010".
std::string grouped(std::uint64_t count)
{
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string bytesWords(std::uint64_t count)
{
    return grouped(count) + (count == 1 ? " byte" : " bytes");
}

std::uint64_t wholeBytes(double size)
{
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::string hexOf(std::uint64_t value, int digits)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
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
    putText(text, textSize, shown(name) + ": " + levelTooShortWords(size));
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
            lines += diffLinePrefix(shown(nameA), shown(nameB)) + sectionDiffLine(row, diff) + "\n";
        }
    }
    const double tailA = kx_level_tail(sizeA);
    const double tailB = kx_level_tail(sizeB);
    // --diff's words, from the core; a tail size is a whole number of bytes.
    if (tailA != tailB) {
        lines += diffLinePrefix(shown(nameA), shown(nameB)) +
                 tailLengthsDiffLine(shown(nameA), static_cast<std::uint64_t>(tailA), shown(nameB),
                                     static_cast<std::uint64_t>(tailB)) +
                 "\n";
    } else if (tailA > 0 && tailsDiffer != 0) {
        lines += diffLinePrefix(shown(nameA), shown(nameB)) + tailsDifferLine(static_cast<std::uint64_t>(tailA)) + "\n";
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
                shown(fileName) +
                    ": not a section file - its name must be one of expr01.dat .. expr11.dat; nothing was imported");
        return -1;
    }
    if (dataSize != wanted) {
        putText(text, textSize, shown(fileName) + format(": cannot load: %d of its first %d bytes were read; nothing was imported",
                                                         dataSize, wanted));
        return -1;
    }
    const LevelSection &section = levelSections[kx_section_named(fileName)];
    const std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    const SectionImport outcome =
        importSectionBytes(image + section.offset, section.size, data, static_cast<std::size_t>(dataSize));
    const std::string line = shown(fileName) + ": " + sectionImportWords(size, section.size, outcome);
    putText(text, textSize, line);
    return static_cast<int>(outcome.bytesChanged);
}

// ---- Names and bytes --------------------------------------------------------------------------------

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
    return shown(name) + ": " + text;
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
        putText(report, textSize, identicalLevelsLine(shown(sourceName).c_str(), shown(targetName).c_str()));
        return nullptr;
    }
    std::vector<unsigned char> patch;
    std::string why;
    // PROGRESS HOOK. Today's encoder says nothing until it is done: the page
    // hears that it started and that it ended (total 0: of unknown length)
    // and can stop it by ending its worker. When core/patch.h reports
    // progress and can be cancelled, pass a callback here that calls
    // kx_progress(done, total) with the encoder's own count.
    kx_progress(0, 0);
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
        patchLevelContents(patch, patchBytes, source, sourceBytes, shown(levelName).c_str(), &result);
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

// ---- The page's own lines -----------------------------------------------------------------------
//
// What only the page says about a level, worded as the command line words
// its kin: sizes with their thousands grouped, names through shownName.

// A name as every line shows it.
KX_EXPORT void kx_shown_name(const char *name, char *text, int textSize)
{
    putText(text, textSize, shown(name));
}

// A name made from the level's for what the page saves from it: `suffix`
// before its extension ("GAME01.DAT", "-patched": "GAME01-patched.DAT").
// The one place where the page splits a name.
KX_EXPORT void kx_derived_name(const char *name, const char *suffix, char *text, int textSize)
{
    putText(text, textSize, stemOf(name) + suffix + extensionOf(name));
}

// What is open: "Level: GAME01.DAT (116,047 bytes); compared with
// GAME02.DAT (116,047 bytes)." `otherName` null or empty when there is no
// second level; `name` null or empty when there is none at all.
KX_EXPORT void kx_level_line(const char *name, double size, const char *otherName, double otherSize, char *text,
                             int textSize)
{
    if (name == nullptr || *name == '\0') {
        putText(text, textSize, "No level open.");
        return;
    }
    std::string line = "Level: " + shown(name) + " (" + bytesWords(wholeBytes(size)) + ")";
    if (otherName != nullptr && *otherName != '\0') {
        line += "; compared with " + shown(otherName) + " (" + bytesWords(wholeBytes(otherSize)) + ")";
    }
    putText(text, textSize, line + ".");
}

// The line under the table about the bytes past the level, "" for none.
KX_EXPORT void kx_tail_line(double tail, char *text, int textSize)
{
    const std::uint64_t bytes = wholeBytes(tail);
    putText(text, textSize,
            bytes == 0 ? std::string()
                       : "The file holds " + bytesWords(bytes) +
                             " past the level; they are kept as they are when the level is saved.");
}

// The map's width from what was typed in "Bytes per row", as -w reads it;
// 0 with the refusal in `text` for anything else ("1e3", "2.5", " 8").
KX_EXPORT int kx_parse_map_width(const char *input, char *text, int textSize)
{
    std::int32_t width = 0;
    if (input != nullptr && parseMapWidth(input, &width)) {
        putText(text, textSize, "");
        return width;
    }
    putText(text, textSize,
            "Bytes per row: " + shown(input) + " - a whole number from 1 to " + std::to_string(MAP_WIDTH_MAX) +
                ", please.");
    return 0;
}

// A width the browser's canvas cannot draw (more than `side` pixels a side).
KX_EXPORT void kx_map_too_large_line(int width, int height, int side, char *text, int textSize)
{
    putText(text, textSize,
            format("Bytes per row: at %d the map would be %d x %d pixels, more than the browser can draw (%d a "
                   "side); kadromix --map draws it.",
                   width, width, height, side));
}

namespace {

std::string byteWords(const unsigned char *image, const unsigned char *other, const char *otherName,
                      std::size_t offset)
{
    const std::size_t row = sectionAtOffset(offset);
    const LevelSection &section = levelSections[row];
    const unsigned byte = image[offset];
    std::string line = "Offset " + hexOf(offset, 5) + " (" + std::to_string(offset) + "): section " +
                       std::to_string(row + 1) + " (" + section.fileName + "), byte " +
                       hexOf(offset - section.offset, 4) + " of it; value " + hexOf(byte, 2) + " (" +
                       std::to_string(byte) + ")";
    if (other != nullptr) {
        const unsigned theirs = other[offset];
        line += theirs == byte ? ", the same in " + shown(otherName)
                               : ", " + hexOf(theirs, 2) + " (" + std::to_string(theirs) + ") in " + shown(otherName);
    }
    return line + ".";
}

}  // namespace

// What the byte at `offset` of the level is: its offset, section and value,
// and the second level's (`other` may be null).
KX_EXPORT void kx_byte_line(const unsigned char *image, const unsigned char *other, const char *otherName, int offset,
                            char *text, int textSize)
{
    if (offset < 0 || static_cast<std::size_t>(offset) >= LEVEL_FILE_SIZE) {
        putText(text, textSize, "");
        return;
    }
    putText(text, textSize, byteWords(image, other, otherName, static_cast<std::size_t>(offset)));
}

// What a byte past the level is. `value` and `otherValue` are -1 where the
// page has not read them (yet), `otherValue` also where the second level's
// file ends before it.
KX_EXPORT void kx_tail_byte_line(double offset, int value, int otherValue, const char *otherName, double tail,
                                 char *text, int textSize)
{
    const std::uint64_t at = wholeBytes(offset);
    const std::uint64_t into = at - LEVEL_FILE_SIZE;
    std::string line = "Offset " + hexOf(at, 5) + " (" + std::to_string(at) + "): byte " + grouped(into) +
                       " of the " + bytesWords(wholeBytes(tail)) + " past the level, kept as they are";
    if (value >= 0) {
        line += "; value " + hexOf(static_cast<unsigned>(value), 2) + " (" + std::to_string(value) + ")";
        if (otherName != nullptr && *otherName != '\0') {
            line += otherValue < 0 ? ", none in " + shown(otherName)
                    : otherValue == value
                        ? ", the same in " + shown(otherName)
                        : ", " + hexOf(static_cast<unsigned>(otherValue), 2) + " (" + std::to_string(otherValue) +
                              ") in " + shown(otherName);
        }
    }
    putText(text, textSize, line + ".");
}

// What the map shows at pixel (x, y) of a map `width` wide: the byte's
// line, or the band's or an unused pixel's. Returns the byte's offset, or
// -1 (and "" for a point off the map).
KX_EXPORT int kx_map_point_line(const unsigned char *image, const unsigned char *other, const char *otherName,
                                int width, int x, int y, char *text, int textSize)
{
    putText(text, textSize, "");
    if (!validWidth(width) || x < 0 || y < 0 || x >= width || y >= static_cast<int>(levelMapHeight(width))) {
        return -1;
    }
    const long long offset = levelMapOffsetAt(width, x, y);
    if (offset < 0) {
        putText(text, textSize,
                format("Row %d, column %d: %s", y, x,
                       levelMapOffsetAt(width, 0, y) < 0 ? "the band before a section." : "past the end of the section."));
        return -1;
    }
    putText(text, textSize, byteWords(image, other, otherName, static_cast<std::size_t>(offset)));
    return static_cast<int>(offset);
}

// The line that closes a comparison: what differs in all, the level and
// the bytes past it (tailsState: 0 none or alike, 1 they differ, 2 not
// compared as the comparison was stopped, 3 being compared).
KX_EXPORT void kx_diff_closing_line(const char *nameA, const char *nameB, int total, double tailA, double tailB,
                                    int tailsState, char *text, int textSize)
{
    const bool tailsDiffer = wholeBytes(tailA) != wholeBytes(tailB) || tailsState == 1;
    const std::string pair = shown(nameA) + " and " + shown(nameB);
    const std::size_t count = total > 0 ? static_cast<std::size_t>(total) : 0;
    const std::string levels = grouped(count) + (count == 1 ? " byte differs" : " bytes differ");
    std::string line;
    if (tailsState == 3) {
        line = (count == 0 ? "The levels are the same" : levels + " in the levels") +
               "; the bytes past them are being compared";
    } else if (tailsState == 2 && !tailsDiffer) {
        line = (count == 0 ? "The levels are the same" : levels + " in the levels") +
               "; the bytes past them were not compared (stopped)";
    } else if (tailsDiffer) {
        line = count == 0 ? pair + ": the levels are the same; only the bytes past them differ"
                          : levels + " in the levels, and the bytes past them differ too";
    } else {
        line = count == 0 ? pair + " are the same" : levels + " in all";
    }
    putText(text, textSize, line);
}

// Where "Go to" takes the cursor: a decimal or 0x offset in the file
// ("71016", "0x11568"), or a section's start ("expr06.dat", "s6"). Returns
// the offset, or -1 with the refusal in `text`.
KX_EXPORT double kx_goto(const char *input, double fileSize, char *text, int textSize)
{
    putText(text, textSize, "");
    const std::string typed = input != nullptr ? input : "";
    const std::size_t row = sectionNamed(typed.c_str());
    if (row < LEVEL_SECTION_COUNT) {
        return static_cast<double>(levelSections[row].offset);
    }
    const bool section = typed.size() > 1 && (typed[0] == 's' || typed[0] == 'S');
    const bool hex = !section && typed.size() > 2 && typed[0] == '0' && (typed[1] == 'x' || typed[1] == 'X');
    const std::size_t from = section ? 1 : hex ? 2 : 0;
    std::uint64_t number = 0;
    bool fine = typed.size() > from && typed.size() - from <= 16;
    for (std::size_t at = from; fine && at < typed.size(); ++at) {
        const char c = typed[at];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        fine = digit >= 0;
        number = number * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit < 0 ? 0 : digit);
    }
    if (!fine) {
        putText(text, textSize,
                "Go to: " + shown(typed.c_str()) +
                    " - an offset (71016 or 0x11568) or a section (expr06.dat or s6), please.");
        return -1;
    }
    if (section) {
        if (number < 1 || number > LEVEL_SECTION_COUNT) {
            putText(text, textSize, "Go to: sections are numbered 1 to " + std::to_string(LEVEL_SECTION_COUNT) + ".");
            return -1;
        }
        return static_cast<double>(levelSections[number - 1].offset);
    }
    const std::uint64_t size = wholeBytes(fileSize);
    if (number >= size) {
        putText(text, textSize,
                "Go to: " + hexOf(number, 5) + " (" + std::to_string(number) + ") is past the end of the file (" +
                    bytesWords(size) + ").");
        return -1;
    }
    return static_cast<double>(number);
}

// Typing over a byte past the level.
KX_EXPORT void kx_tail_edit_line(double offset, char *text, int textSize)
{
    putText(text, textSize,
            "Offset " + hexOf(wholeBytes(offset), 5) +
                " is past the level: the bytes there are kept as they are, not edited here.");
}

namespace {

struct Changes {
    std::size_t bytes;
    std::size_t sections;
};

Changes changesBetween(const unsigned char *before, const unsigned char *after)
{
    SectionDiff diffs[LEVEL_SECTION_COUNT];
    diffLevelImages(before, after, diffs);
    Changes changes{0, 0};
    for (const SectionDiff &diff : diffs) {
        changes.bytes += diff.count;
        changes.sections += diff.count > 0 ? 1 : 0;
    }
    return changes;
}

std::string changesWords(const Changes &changes, bool tailChanged)
{
    if (changes.bytes == 0) {
        return tailChanged ? "the bytes past the level changed" : "unchanged";
    }
    return bytesWords(changes.bytes) + " changed in " + std::to_string(changes.sections) +
           (changes.sections == 1 ? " section" : " sections") + (tailChanged ? " and the bytes past the level" : "");
}

}  // namespace

// The closing line of an import into the level `name`: the bytes it
// changed in all, counted between the level before and after it (a file
// given twice undoes itself and counts as nothing).
KX_EXPORT void kx_import_closing_line(const char *name, const unsigned char *before, const unsigned char *after,
                                      char *text, int textSize)
{
    const Changes changes = changesBetween(before, after);
    if (changes.bytes == 0) {
        putText(text, textSize, shown(name) + ": unchanged");
        return;
    }
    putText(text, textSize, shown(name) + ": " + changesWords(changes, false) + "; save the level to keep it");
}

// One section named by two of the files put back together: which should
// win cannot be told, so none is taken.
KX_EXPORT void kx_import_twice_line(const char *name, char *text, int textSize)
{
    putText(text, textSize,
            shown(name) + ": chosen twice - give each section one file; nothing was imported");
}

// What "Save the level" saves: its name, its size and what changed since
// it was opened.
KX_EXPORT void kx_save_level_line(const char *name, const unsigned char *opened, const unsigned char *image,
                                  double tail, int tailChanged, char *text, int textSize)
{
    const Changes changes = changesBetween(opened, image);
    const std::uint64_t bytes = LEVEL_FILE_SIZE + wholeBytes(tail);
    putText(text, textSize,
            shown(name) + ", " + bytesWords(bytes) + ": " +
                (changes.bytes == 0 && tailChanged == 0 ? std::string("as it was opened")
                                                        : changesWords(changes, tailChanged != 0) +
                                                              " since it was opened") +
                ".");
}

// What "Save a patch of the edits" saves: a BPS patch from the level as it
// was opened to the level as it is.
KX_EXPORT void kx_save_patch_line(const char *patchName, const char *levelName, const unsigned char *opened,
                                  const unsigned char *image, int tailChanged, char *text, int textSize)
{
    const Changes changes = changesBetween(opened, image);
    if (changes.bytes == 0 && tailChanged == 0) {
        putText(text, textSize, shown(levelName) + " is as it was opened: there is no edit to make a patch of.");
        return;
    }
    putText(text, textSize,
            shown(patchName) + ": a BPS patch of the " + changesWords(changes, tailChanged != 0) + ", from " +
                shown(levelName) + " as it was opened.");
}

// A level file the page cannot read (again): changed, moved or removed
// since it was chosen. `doing`: 0 saving, 1 patching, 2 comparing, 3
// opening, 4 showing the bytes past the level.
KX_EXPORT void kx_unreadable_line(const char *name, int doing, char *text, int textSize)
{
    static const char *const outcome[] = {
        "nothing was saved; the edits are still here - put the file back as it was, or save the sections as a zip",
        "the patch was not made or applied; the level here is as it was",
        "the bytes past the level were not compared",
        "it was not opened",
        "its bytes past the level cannot be shown",
    };
    const bool opening = doing == 3;
    putText(text, textSize,
            shown(name) + (opening ? ": cannot read: the file changed or went away while it was read; "
                                   : ": cannot read the file again - it was changed, moved or removed after it was "
                                     "opened; ") +
                outcome[doing >= 0 && doing <= 4 ? doing : 0]);
}

// A section's cell in the table's Differences column, offsets in the
// section, as --diff words them after the file's: "same" or "3 bytes
// differ, first at 0x0005, last at 0x7fff".
KX_EXPORT void kx_diff_cell(int count, int first, int last, char *text, int textSize)
{
    if (count <= 0) {
        putText(text, textSize, "same");
        return;
    }
    putText(text, textSize,
            std::to_string(count) + (count == 1 ? " byte differs" : " bytes differ") +
                ", first at " + hexOf(static_cast<unsigned>(first), 4) + ", last at " +
                hexOf(static_cast<unsigned>(last), 4));
}

// The zip of a level's eleven section files: its stem and ".zip".
KX_EXPORT void kx_zip_name(const char *name, char *text, int textSize)
{
    putText(text, textSize, stemOf(name) + ".zip");
}

// What an undo or redo undid or did again: the edit's kind (0 a typed
// byte at `offset`, 1 section files put back, 2 a patch applied, named
// `name`).
KX_EXPORT void kx_edit_line(int kind, const char *name, int offset, int redone, char *text, int textSize)
{
    std::string what;
    if (kind == 0) {
        what = "the byte typed at " + hexOf(offset > 0 ? static_cast<unsigned>(offset) : 0u, 5);
    } else if (kind == 1) {
        what = "the section files put back";
    } else {
        what = "the patch " + shown(name);
    }
    putText(text, textSize, std::string(redone != 0 ? "Done again: " : "Undone: ") + what + ".");
}
