// kadromix_web.cpp - the entry points of the WebAssembly module the web page
// calls: plain C functions over byte buffers in the module's memory, each a
// thin call into the level core, plus the report lines the page shows, worded
// as the command line words them, and the page's own lines about a level.
//
// Facts relied on: the page's JavaScript allocates every buffer with
// kx_alloc, copies bytes in and out and frees them; it owns no rule of its
// own. Sizes cross the boundary as 32-bit ints or, for a file's size (which
// may pass 4 GiB on the disk even though only its head is read), as a
// double, exact up to 2^53. The module keeps no state between calls but a
// layout read and a patch being made, each held by the pointer it was
// given. The page runs it twice: on its own thread for what takes a
// moment, and in a Web Worker for patches and tails, which makes a patch
// slice by slice (kx_bps_run) and hears how far applying one is through
// kx_progress. Every name put into a line goes through shownName first, as the
// command line shows it.
#include "core/checksum.h"
#include "core/level_diff.h"
#include "core/level_layout.h"
#include "core/layout.h"
#include "core/layout_fields.h"
#include "core/layout_tree.h"
#include "core/layout_walk.h"
#include "core/level_map.h"
#include "core/patch.h"
#include "core/patch_report.h"
#include "core/path.h"
#include "core/map_width.h"
#include "core/section_import.h"
#include "core/shown_name.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

// A chosen file's name split as core/path splits a path's last name: the
// browser gives the name alone, never its folder, so no separator is
// looked for ("GAME01.DAT" gives "GAME01"; a leading dot is no extension).
std::string stemOf(const char *name)
{
    return fileStem(name != nullptr ? name : "");
}

// The extension stemOf leaves out, dot included ("" for none).
std::string extensionOf(const char *name)
{
    const std::string whole = name != nullptr ? name : "";
    return whole.substr(fileStem(whole).size());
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

// Applying is one call the worker cannot interrupt (it is fast: one pass
// over the patch and the result): it only tells how far it is, and Stop
// ends its worker.
bool tellProgress(void *, std::uint64_t done, std::uint64_t total)
{
    kx_progress(static_cast<double>(done), static_cast<double>(total));
    return true;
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
// name with the extension replaced by ".bps", by the same call. A chosen
// file's name has no folder; under POSIX rules a '\\' in it is part of it.
KX_EXPORT void kx_patch_name(const char *moddedName, char *text, int textSize)
{
    putText(text, textSize, withExtension(moddedName != nullptr ? moddedName : "", ".bps", PathStyle::Posix));
}

// A BPS patch made in slices, for the worker: it runs a slice, tells the
// page how far it is, and reads its messages before the next, so that Stop
// reaches the encoder (which then frees what it holds) and the worker is
// never busy for long. The files stay in place, unchanged, until the patch
// is taken or freed: the worker holds them.
struct PagePatch {
    BpsMaker *maker;
    const unsigned char *source;
    std::size_t sourceSize;
    const unsigned char *target;
    std::size_t targetSize;
};

// Starts a BPS patch that turns the whole file `source` into `target`.
// Null when there is nothing to make: the files are alike (a report) or
// the patch cannot be made (a refusal, also for the memory its tables
// need, set aside here before any work).
KX_EXPORT PagePatch *kx_bps_start(const unsigned char *source, int sourceSize, const unsigned char *target,
                                  int targetSize, const char *sourceName, const char *targetName,
                                  const char *patchName, char *report, char *refusal, int textSize)
{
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
    std::string why;
    BpsMaker *maker = bpsMakerStart(source, sourceBytes, target, targetBytes, &why);
    auto *made = maker != nullptr ? new (std::nothrow) PagePatch{maker, source, sourceBytes, target, targetBytes} : nullptr;
    if (made == nullptr) {
        bpsMakerFree(maker);
        putText(refusal, textSize,
                named(patchName, patchNotMadeReason(PATCH_FORMAT_BPS, maker == nullptr ? why : "not enough memory in the page")));
    }
    return made;
}

// Goes on for about `work` more units of the encoder's work; 1 once the
// patch is made.
KX_EXPORT int kx_bps_run(PagePatch *made, double work)
{
    return bpsMakerRun(made->maker, work > 1 ? static_cast<std::uint64_t>(work) : 1) ? 1 : 0;
}

// How far the patch is: progress[0] done, progress[1] the whole, in the
// encoder's weighed bytes (only their ratio means anything).
KX_EXPORT void kx_bps_progress(const PagePatch *made, double *progress)
{
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bpsMakerProgress(made->maker, &done, &total);
    progress[0] = static_cast<double>(done);
    progress[1] = static_cast<double>(total);
}

// Once kx_bps_run gave 1: the patch, a block the page frees with kx_free,
// and --make-patch's report; null with a refusal when the block cannot be
// had. `made` is freed by kx_bps_free all the same.
KX_EXPORT unsigned char *kx_bps_take(PagePatch *made, const char *patchName, int *patchSize, char *report,
                                     char *refusal, int textSize)
{
    *patchSize = 0;
    putText(report, textSize, "");
    putText(refusal, textSize, "");
    std::vector<unsigned char> patch;
    bpsMakerTake(made->maker, &patch);
    unsigned char *block = handOver(patch, patchSize);
    if (block == nullptr) {
        putText(refusal, textSize, named(patchName, "not enough memory in the page"));
        return nullptr;
    }
    const PatchChanges changes = patchChangesBetween(made->source, made->sourceSize, made->target, made->targetSize);
    putText(report, textSize,
            patchChangeLines(changes) + named(patchName, patchMadeSummary(PATCH_FORMAT_BPS, patch.size(), changes)));
    return block;
}

// Ends a patch, made or not (Stop), and gives back the encoder's tables.
KX_EXPORT void kx_bps_free(PagePatch *made)
{
    if (made != nullptr) {
        bpsMakerFree(made->maker);
        delete made;
    }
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
    const PatchProgress told{tellProgress, nullptr};
    const LevelPatchOutcome outcome =
        patchLevelContents(patch, patchBytes, source, sourceBytes, shown(levelName).c_str(), &result, &told,
                           PatchCheck::OwnCrcKnown);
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
// `name`, 3 a field's value set, `name` the change as kx_field_set said it).
KX_EXPORT void kx_edit_line(int kind, const char *name, int offset, int redone, char *text, int textSize)
{
    std::string what;
    if (kind == 0) {
        what = "the byte typed at " + hexOf(offset > 0 ? static_cast<unsigned>(offset) : 0u, 5);
    } else if (kind == 1) {
        what = "the section files put back";
    } else if (kind == 3) {
        what = "the field " + std::string(name != nullptr ? name : "");
    } else {
        what = "the patch " + shown(name);
    }
    putText(text, textSize, std::string(redone != 0 ? "Done again: " : "Undone: ") + what + ".");
}

// ---- Layouts and their fields ------------------------------------------------------------------
//
// A layout (.ksy) comes to the module as the trees of the files the user
// chose, each made by the page's YAML library (web/layout_tree.js) as
// core/layout_tree.h's JSON form, or as the place and reason that library
// refused it for. The module finds the layout among them (the one the
// others do not import), reads it with its imports by the core's reader,
// and keeps it, with what the page needs to show a page of fields at a
// time, in a PageLayout the page holds and frees: the one thing the module
// keeps between calls. Records are the core's describeField, values are
// parsed and written by parseFieldValue and writeFieldEdit, as --set does;
// the page only shows them.

namespace {

struct LayoutFile {
    std::string name;
    bool hasTree;
    LayoutTree tree;
    LayoutProblem problem;  // why the file has no tree
};

struct LayoutFiles {
    std::vector<LayoutFile> files;
    std::vector<std::string> asked;  // the names an importer was asked for
    std::string missing;             // an import none of the files is
};

// What the page holds of a layout read: the layout, the walk as it stood
// every `every` fields (so that a page of fields far down is reached
// without walking from the start), and for each byte of the level the
// first field holding it.
struct PageLayout {
    Layout layout;
    std::uint64_t every;
    std::vector<LayoutWalk> checkpoints;
    std::vector<std::int32_t> fieldOfByte;
};

constexpr std::uint64_t CHECKPOINTS_MAX = 4096;

// The name after the last folder ("../common/units.ksy" gives "units.ksy").
// An import is named as it was written on whichever system, so both
// separators count: Windows' rules, which take '/' and '\\' alike.
std::string baseName(const std::string &name)
{
    return fileNameOf(name, PathStyle::Windows);
}

// The file called `name`: the browser gives a chosen file's name without
// its folder, so an import named with folders ("../common/units.ksy") is
// the chosen file of its base name when no file has the whole name.
const LayoutFile *layoutFileNamed(const LayoutFiles &set, const std::string &name)
{
    for (const LayoutFile &file : set.files) {
        if (file.name == name) {
            return &file;
        }
    }
    const std::string base = baseName(name);
    for (const LayoutFile &file : set.files) {
        if (file.name == base) {
            return &file;
        }
    }
    return nullptr;
}

bool importChosen(void *context, const std::string &name, LayoutTree *tree, LayoutProblem *problem)
{
    LayoutFiles &set = *static_cast<LayoutFiles *>(context);
    set.asked.push_back(name);
    const LayoutFile *file = layoutFileNamed(set, name);
    if (file == nullptr) {
        if (set.missing.empty()) {
            set.missing = name;
        }
        *problem = LayoutProblem{name, 0, 0, "not among the files chosen - choose it too"};
        return false;
    }
    if (!file->hasTree) {
        *problem = file->problem;
        problem->layout = name;
        return false;
    }
    *tree = file->tree;
    return true;
}

std::string problemWords(LayoutProblem problem)
{
    problem.layout = shownName(problem.layout);
    return layoutProblemWords(problem);
}

std::string jsonText(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A block the page reads as text and frees with kx_free.
char *handOverText(const std::string &text)
{
    char *block = static_cast<char *>(malloc(text.size() + 1));
    if (block != nullptr) {
        memcpy(block, text.c_str(), text.size() + 1);
    }
    return block;
}

// The bytes a field's value lies in: a bit field's from the byte of its
// first bit to that of its last.
void fieldBytes(const FieldPlace &place, std::uint64_t *from, std::uint64_t *count)
{
    *from = place.offset;
    const bool bits = place.attribute->kind == FieldKind::Bits || place.attribute->kind == FieldKind::Flag;
    *count = bits ? (place.bit + place.size + 7) / 8 : place.size;
}

// Walks to field `index` (counted from 0 in file order): true with its
// place, the walk's path its path.
bool walkToField(const PageLayout &page, std::uint64_t index, LayoutWalk *walk, FieldPlace *place)
{
    if (index >= page.layout.leaves) {
        return false;
    }
    const std::uint64_t checkpoint = index / page.every;
    *walk = page.checkpoints[static_cast<std::size_t>(checkpoint)];
    for (std::uint64_t k = checkpoint * page.every; k <= index; ++k) {
        if (!nextLayoutField(walk, place)) {
            return false;
        }
    }
    return true;
}

// Makes the checkpoints and the map of bytes to fields, in one walk.
void indexFields(PageLayout *page)
{
    const std::uint64_t leaves = page->layout.leaves;
    page->every = std::max<std::uint64_t>(256, (leaves + CHECKPOINTS_MAX - 1) / CHECKPOINTS_MAX);
    const std::size_t mapped = static_cast<std::size_t>(std::min<std::uint64_t>(page->layout.extent, LEVEL_FILE_SIZE));
    page->fieldOfByte.assign(mapped, -1);
    // next[k]: the first byte at or after k not given a field yet, so that
    // fields lying over fields cost nothing more.
    std::vector<std::uint32_t> next(mapped + 1);
    for (std::size_t k = 0; k <= mapped; ++k) {
        next[k] = static_cast<std::uint32_t>(k);
    }
    const auto unset = [&next](std::size_t k) {
        std::size_t root = k;
        while (next[root] != root) {
            root = next[root];
        }
        while (next[k] != root) {
            const std::size_t up = next[k];
            next[k] = static_cast<std::uint32_t>(root);
            k = up;
        }
        return root;
    };
    LayoutWalk walk;
    FieldPlace place;
    startLayoutWalk(page->layout, true, &walk);
    for (std::uint64_t index = 0;; ++index) {
        if (index % page->every == 0) {
            page->checkpoints.push_back(walk);
        }
        if (!nextLayoutField(&walk, &place)) {
            break;
        }
        std::uint64_t from = 0;
        std::uint64_t count = 0;
        fieldBytes(place, &from, &count);
        const std::uint64_t end = std::min<std::uint64_t>(from + count, mapped);
        for (std::size_t k = from < mapped ? unset(static_cast<std::size_t>(from)) : mapped; k < end;
             k = unset(k + 1)) {
            page->fieldOfByte[k] = static_cast<std::int32_t>(index);
            next[k] = static_cast<std::uint32_t>(k + 1);
        }
    }
}

const char *formName(ValueForm form)
{
    return form == ValueForm::Number ? "number" : form == ValueForm::Boolean ? "boolean" : "text";
}

void appendRow(const PageLayout &page, std::uint64_t index, const FieldPlace &place, const std::string &path,
               const unsigned char *file, std::string *out)
{
    FieldRecord r;
    describeField(page.layout, place, path, file, &r);
    const LayoutAttribute &a = *place.attribute;
    std::uint64_t from = 0;
    std::uint64_t count = 0;
    fieldBytes(place, &from, &count);
    const char *edit = a.kind == FieldKind::Contents       ? "none"
                       : from + count > LEVEL_FILE_SIZE     ? "none"
                       : a.enumIndex != LAYOUT_NO_ENUM      ? "enum"
                       : a.kind == FieldKind::Flag          ? "flag"
                                                            : "text";
    *out += "{\"index\":" + std::to_string(index) + ",\"path\":" + jsonText(r.path) +
            ",\"section\":" + std::to_string(r.section < LEVEL_SECTION_COUNT ? r.section + 1 : 0) +
            ",\"offset\":" + std::to_string(r.offset) + ",\"offset_in_section\":" + std::to_string(r.offsetInSection) +
            ",\"size\":" + std::to_string(r.size) + ",\"bits\":" + (r.sizeInBits ? "true" : "false") +
            ",\"bit\":" + std::to_string(r.bit) + ",\"type\":" + jsonText(r.type) +
            ",\"encoding\":" + jsonText(r.encoding) + ",\"enum\":" + jsonText(r.enumName) +
            ",\"enum_index\":" + (a.enumIndex != LAYOUT_NO_ENUM ? std::to_string(a.enumIndex) : std::string("-1")) +
            ",\"value\":" + jsonText(r.value) + ",\"form\":\"" + formName(r.form) + "\",\"raw\":" + jsonText(r.raw) +
            ",\"valid\":" + jsonText(r.valid) + ",\"flagged\":" + (r.flagged ? "true" : "false") +
            ",\"from\":" + std::to_string(from) + ",\"count\":" + std::to_string(count) + ",\"edit\":\"" + edit +
            "\"}";
}

}  // namespace

// The files chosen for a layout, gathered one by one; freed with
// kx_layout_files_free.
KX_EXPORT LayoutFiles *kx_layout_files_new()
{
    return new LayoutFiles();
}

KX_EXPORT void kx_layout_files_free(LayoutFiles *files)
{
    delete files;
}

// 1 when a layout file of `fileSize` bytes is too large to be read: the
// page reads none of it, and it is kept among `files` (when not null) as
// refused ("larger than 8 MiB").
KX_EXPORT int kx_layout_file_too_large(LayoutFiles *files, const char *name, double fileSize)
{
    if (wholeBytes(fileSize) <= LAYOUT_FILE_MAX) {
        return 0;
    }
    if (files == nullptr) {
        return 1;
    }
    files->files.push_back(LayoutFile{name, false, LayoutTree{},
                                      LayoutProblem{name, 0, 0,
                                                    "larger than " + std::to_string(LAYOUT_FILE_MAX >> 20) + " MiB"}});
    return 1;
}

// A chosen file's tree in its JSON form (`size` bytes); a tree that is no
// such JSON is kept as the reason.
KX_EXPORT void kx_layout_file_tree(LayoutFiles *files, const char *name, const char *json, int size)
{
    LayoutFile file{name, true, LayoutTree{}, LayoutProblem{name, 0, 0, std::string()}};
    if (size < 0 || !layoutTreeFromJson(json, static_cast<std::size_t>(size), name, &file.tree, &file.problem)) {
        file.hasTree = false;
    }
    files->files.push_back(std::move(file));
}

// A chosen file the YAML library refused, at `line` and `column` (0 and 0
// for no place), for `reason`.
KX_EXPORT void kx_layout_file_problem(LayoutFiles *files, const char *name, int line, int column, const char *reason)
{
    files->files.push_back(LayoutFile{name, false, LayoutTree{},
                                      LayoutProblem{name, static_cast<std::uint32_t>(line > 0 ? line : 0),
                                                    static_cast<std::uint32_t>(column > 0 ? column : 0), reason}});
}

// Reads the layout among the chosen files: the one no other one imports,
// with the ones it imports. Gives the layout for the page to hold (freed
// with kx_layout_free), and in `text` JSON: {"line": what was read, "name":
// the layout's name as shown} or, with
// no layout given, {"refusal": the core's LAYOUT:LINE:COLUMN words,
// "missing": an import none of the files is, or ""}.
KX_EXPORT PageLayout *kx_layout_read(LayoutFiles *files, char *text, int textSize)
{
    std::vector<LayoutFile> &chosen = files->files;
    if (chosen.empty()) {
        putText(text, textSize, "{\"refusal\":\"Choose a layout file (.ksy).\",\"missing\":\"\"}");
        return nullptr;
    }
    // Which file is the layout: each is read once, its imports noted.
    std::size_t main = 0;
    if (chosen.size() > 1) {
        std::vector<bool> imported(chosen.size(), false);
        for (const LayoutFile &file : chosen) {
            if (!file.hasTree) {
                continue;
            }
            files->asked.clear();
            Layout scratch;
            LayoutProblem ignored;
            readLayout(file.tree, importChosen, files, &scratch, &ignored);
            for (const std::string &name : files->asked) {
                const LayoutFile *found = layoutFileNamed(*files, name);
                if (found != nullptr && found != &file) {
                    imported[static_cast<std::size_t>(found - chosen.data())] = true;
                }
            }
        }
        std::vector<std::size_t> tops;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            if (!imported[k]) {
                tops.push_back(k);
            }
        }
        if (tops.size() > 1) {
            std::string names;
            for (std::size_t k = 0; k < tops.size(); ++k) {
                names += (k == 0 ? "" : k + 1 == tops.size() ? " and " : ", ") + shown(chosen[tops[k]].name.c_str());
            }
            putText(text, textSize,
                    "{\"refusal\":" +
                        jsonText("Which is the layout? " + names +
                                 " import none of the others: choose one layout with the layouts it imports.") +
                        ",\"missing\":\"\"}");
            return nullptr;
        }
        main = tops.empty() ? 0 : tops[0];
    }
    files->missing.clear();
    const LayoutFile &top = chosen[main];
    LayoutProblem problem{top.name, 0, 0, std::string()};
    auto *page = new PageLayout();
    const bool read = top.hasTree ? readLayout(top.tree, importChosen, files, &page->layout, &problem)
                                  : (problem = top.problem, false);
    if (!read) {
        delete page;
        putText(text, textSize,
                "{\"refusal\":" + jsonText(problemWords(problem)) + ",\"missing\":" +
                    jsonText(files->missing.empty() ? std::string() : baseName(files->missing)) + "}");
        return nullptr;
    }
    indexFields(page);
    std::string line = "Layout " + shown(top.name.c_str());
    for (std::size_t k = 1; k < page->layout.files.size(); ++k) {
        line += (k == 1 ? " (with " : k + 1 == page->layout.files.size() ? " and " : ", ") +
                shown(page->layout.files[k].c_str()) + (k + 1 == page->layout.files.size() ? ")" : "");
    }
    const std::uint64_t leaves = page->layout.leaves;
    line += ": " + grouped(leaves) + (leaves == 1 ? " field" : " fields") + " in the first " +
            bytesWords(page->layout.extent) + " of the level file.";
    putText(text, textSize, "{\"line\":" + jsonText(line) + ",\"name\":" + jsonText(shown(top.name.c_str())) + "}");
    return page;
}

KX_EXPORT void kx_layout_free(PageLayout *page)
{
    delete page;
}

KX_EXPORT double kx_layout_fields(const PageLayout *page)
{
    return static_cast<double>(page->layout.leaves);
}

// The bytes of the level file the layout reads.
KX_EXPORT double kx_layout_extent(const PageLayout *page)
{
    return static_cast<double>(page->layout.extent);
}

// The bytes past the level the page reads for fields that lie there (it
// keeps a level's tail in its file and reads from it what it shows).
constexpr std::uint64_t FIELDS_TAIL_MAX = std::uint64_t{1} << 20;

// 1 when a level file of `fileSize` bytes can be read with the layout;
// else 0 with the refusal, worded as --fields refuses the level, or the
// page's own for a layout reading further past the level than it reads.
KX_EXPORT int kx_layout_fit(const PageLayout *page, const char *levelName, double fileSize, char *text, int textSize)
{
    std::string refusal = layoutFitRefusal(page->layout, wholeBytes(fileSize));
    if (refusal.empty() && page->layout.extent > LEVEL_FILE_SIZE + FIELDS_TAIL_MAX) {
        refusal = "the layout reads " + bytesWords(page->layout.extent) + ", more than the page reads (" +
                  bytesWords(LEVEL_FILE_SIZE + FIELDS_TAIL_MAX) + ", 1 MiB past the level); kadromix --fields reads it";
    }
    putText(text, textSize, refusal.empty() ? refusal : named(levelName, refusal));
    return refusal.empty() ? 1 : 0;
}

// The bytes past the level that the layout's fields need (0 for none).
KX_EXPORT double kx_layout_tail_bytes(const PageLayout *page)
{
    return page->layout.extent > LEVEL_FILE_SIZE ? static_cast<double>(page->layout.extent - LEVEL_FILE_SIZE) : 0;
}

// Fields first .. first + count - 1 of the level file `file` (`fileSize`
// bytes of it at hand, at least the layout's extent), as a JSON list of
// records: --fields' keys (path, section - 0 past the level -, offset,
// offset_in_section, size, bit, type, encoding, enum, value, raw, valid,
// flagged), the value always as text with its form, and the page's own:
// index, bits (size in bits), enum_index, from and count (the bytes the
// value lies in) and edit (how it is edited: "text", "enum", "flag", or
// "none" for contents and fields past the level). Null when the bytes at
// hand are too few.
KX_EXPORT char *kx_fields_rows(const PageLayout *page, const unsigned char *file, double fileSize, double first,
                               int count)
{
    if (wholeBytes(fileSize) < page->layout.extent || first < 0 || count < 0) {
        return nullptr;
    }
    std::string out = "[";
    LayoutWalk walk;
    FieldPlace place;
    const std::uint64_t start = wholeBytes(first);
    if (count > 0 && walkToField(*page, start, &walk, &place)) {
        for (int k = 0;; ++k) {
            if (k > 0) {
                out += ',';
            }
            appendRow(*page, start + static_cast<std::uint64_t>(k), place, walk.path, file, &out);
            if (k + 1 >= count || !nextLayoutField(&walk, &place)) {
                break;
            }
        }
    }
    out += "]";
    return handOverText(out);
}

// The field holding byte `offset` of the level (the first in file order
// where fields lie over each other), or -1.
KX_EXPORT double kx_field_at(const PageLayout *page, double offset)
{
    const std::uint64_t at = wholeBytes(offset);
    if (offset < 0 || at >= page->fieldOfByte.size()) {
        return -1;
    }
    return page->fieldOfByte[static_cast<std::size_t>(at)];
}

// The field whose path is `path`, or -1 with the refusal in `text`.
KX_EXPORT double kx_field_named(const PageLayout *page, const char *path, char *text, int textSize)
{
    const std::string wanted = path != nullptr ? path : "";
    putText(text, textSize, "");
    LayoutWalk walk;
    FieldPlace place;
    startLayoutWalk(page->layout, true, &walk);
    for (std::uint64_t index = 0; nextLayoutField(&walk, &place); ++index) {
        if (walk.path == wanted) {
            return static_cast<double>(index);
        }
    }
    putText(text, textSize, "Find: no field " + shown(wanted.c_str()) + " in the layout.");
    return -1;
}

// The names and numbers of enum `index`, as a JSON list of [name, number]
// pairs (numbers as text), for the page's choice lists.
KX_EXPORT char *kx_layout_enum(const PageLayout *page, int index)
{
    std::string out = "[";
    if (index >= 0 && static_cast<std::size_t>(index) < page->layout.enums.size()) {
        const LayoutEnum &e = page->layout.enums[static_cast<std::size_t>(index)];
        for (std::size_t k = 0; k < e.entries.size(); ++k) {
            out += (k == 0 ? "[" : ",[") + jsonText(e.entries[k].second) + ",\"" + std::to_string(e.entries[k].first) +
                   "\"]";
        }
    }
    return handOverText(out + "]");
}

// Sets field `index` of the level file `file` to `value` (as typed), with
// --set's checks and words: the value parsed for the field's type and the
// layout's valid, then exactly its bytes or bits written. JSON in `text`:
// {"refusal": "LEVEL: PATH: VALUE ... (allowed: ...)"}, or {"line":
// "LEVEL: PATH: BEFORE -> AFTER", "change": the same without the level,
// "changed": true|false, "from": first byte, "count": bytes}, `file`
// changed only then.
KX_EXPORT void kx_field_set(const PageLayout *page, unsigned char *file, double fileSize, double index,
                            const char *value, const char *levelName, char *text, int textSize)
{
    LayoutWalk walk;
    FieldPlace place;
    if (index < 0 || wholeBytes(fileSize) < page->layout.extent || !walkToField(*page, wholeBytes(index), &walk, &place)) {
        putText(text, textSize, "{\"refusal\":\"No such field.\"}");
        return;
    }
    std::uint64_t from = 0;
    std::uint64_t count = 0;
    fieldBytes(place, &from, &count);
    if (from + count > LEVEL_FILE_SIZE) {
        putText(text, textSize,
                "{\"refusal\":" +
                    jsonText(walk.path + " lies past the level: the bytes there are kept as they are, not edited here.") +
                    "}");
        return;
    }
    FieldEdit edit;
    std::string why;
    if (!parseFieldValue(page->layout, place, walk.path, value != nullptr ? value : "", &edit, &why)) {
        putText(text, textSize, "{\"refusal\":" + jsonText(named(levelName, why)) + "}");
        return;
    }
    FieldRecord before;
    describeField(page->layout, place, walk.path, file, &before);
    const bool changes = fieldEditChanges(file, edit);
    std::string line;
    std::string change;
    if (changes) {
        writeFieldEdit(file, edit);
        FieldRecord after;
        describeField(page->layout, place, walk.path, file, &after);
        change = fieldDiffLine(FieldDifference{walk.path, before.value, after.value, place.offset, before.form, after.form});
        line = named(levelName, change);
    } else {
        line = named(levelName, walk.path + " is " + before.value + " already: unchanged");
    }
    putText(text, textSize,
            "{\"line\":" + jsonText(line) + ",\"change\":" + jsonText(change) +
                ",\"changed\":" + (changes ? "true" : "false") +
                ",\"from\":" + std::to_string(from) + ",\"count\":" + std::to_string(count) + "}");
}
