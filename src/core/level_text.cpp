// core/level_text.cpp - the text of a level file, region by region: the
// eleven sections, then the tail (or, for a file that is no level, the
// file), each in rows of 16 bytes counted from the region's start, with
// the fields a layout shows in place of the bytes they give back.
#include "core/level_text.h"

#include "core/checksum.h"
#include "core/field_bits.h"
#include "core/layout_fields.h"
#include "core/layout_walk.h"
#include "core/level_layout.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Writes a file as text, in rows of hex and characters, with field values standing in for the
// bytes they fully describe. collectFields prepares sorted field lines and a mask of the bits they
// give back; appendRegion then walks rows and lines together. One index into those lines runs
// through all regions, so regions must be written in file order. When the tail is too long for
// hex, levelTextHead stops after announcing it and the caller must add levelTextBlock lines from
// levelTextHeadSize onwards, as levelText does.
const char HEX[] = "0123456789abcdef";
constexpr std::size_t ROW = 16;
// Raw bytes longer than this stay in hex: a line of thousands of digits
// shows no reader which byte changed.
constexpr std::uint64_t BYTES_SHOWN_MAX = 16;

unsigned hexDigits(std::uint64_t value)
{
    // Starts at one so that zero still prints a digit; 0x1b5 gives 3.
    unsigned digits = 1;
    while ((value >>= 4) != 0) {
        ++digits;
    }
    return digits;
}

// The width is a minimum, not a limit: a larger value gets more digits and is never cut.
unsigned atLeastDigits(unsigned width, std::uint64_t value)
{
    const unsigned digits = hexDigits(value);
    return digits > width ? digits : width;
}

// "0x" and the value in at least `width` hex digits, at `at`; returns the end.
char *putHex(char *at, std::uint64_t value, unsigned width)
{
    const unsigned digits = atLeastDigits(width, value);
    *at++ = '0';
    *at++ = 'x';
    // Digits are filled from the right, so short values get leading zeros: 0x8 at width 4 becomes
    // 0x0008.
    for (unsigned i = digits; i > 0; --i) {
        at[i - 1] = HEX[value & 0xf];
        value >>= 4;
    }
    return at + digits;
}

void appendHex(std::string *out, std::uint64_t value, unsigned width)
{
    char text[24];
    // No terminator is written; the length comes from the returned end pointer.
    out->append(text, static_cast<std::size_t>(putHex(text, value, width) - text));
}

// A span of the file printed under one heading, end exclusive. Its widths are fixed once so that
// offsets line up in all its rows.
struct Region {
    std::uint64_t start;  // in the file
    std::uint64_t end;
    unsigned fileWidth;      // hex digits of file offsets
    unsigned relativeWidth;  // of offsets from the region's start
};

unsigned atLeast(unsigned minimum, unsigned digits)
{
    return digits > minimum ? digits : minimum;
}

// The bytes past the level: shown with as many digits as their last offset needs.
Region tailRegion(std::uint64_t fileSize)
{
    // Needs a file longer than the level, or the second subtraction wraps. For 186010 bytes the
    // last offsets are 0x2d699 and 0x1116f, so both columns take 5 digits.
    return {LEVEL_FILE_SIZE, fileSize, atLeast(5, hexDigits(fileSize - 1)),
            atLeast(4, hexDigits(fileSize - 1 - LEVEL_FILE_SIZE))};
}

// Writes the file offset, then the offset in the region: byte 0x17b61 of section 7 starts its line
// with 0x17b61 +0x0005 and two spaces.
char *putPrefix(char *at, const Region &region, std::uint64_t offset)
{
    at = putHex(at, offset, region.fileWidth);
    *at++ = ' ';
    *at++ = '+';
    at = putHex(at, offset - region.start, region.relativeWidth);
    *at++ = ' ';
    *at++ = ' ';
    return at;
}

void appendPrefix(std::string *out, const Region &region, std::uint64_t offset)
{
    char text[64];
    out->append(text, static_cast<std::size_t>(putPrefix(text, region, offset) - text));
}

// A field's line, and where it goes.
struct FieldLine {
    std::uint64_t offset;
    unsigned bit;
    std::string text;  // after the prefix, with its line break
};

// Tells whether the printed value gives back the field's bits. On false the field still has its
// line, but its bytes stay in hex too, so no change to them can go unseen.
bool shownWhole(const FieldPlace &place, const FieldRecord &record)
{
    switch (place.attribute->kind) {
    case FieldKind::Real:
        // Every NaN is shown as one word; its bits are kept in hex.
        return record.value != "nan";
    case FieldKind::Bytes:
    case FieldKind::Contents:
        return place.size <= BYTES_SHOWN_MAX;
    default:
        return true;
    }
}

std::string fieldLineText(const FieldPlace &place, const FieldRecord &record)
{
    std::string text = record.path;
    const FieldKind kind = place.attribute->kind;
    // The same size limit as in shownWhole: the line promises hex exactly when the bytes are left
    // uncovered. Change both together.
    if ((kind == FieldKind::Bytes || kind == FieldKind::Contents) && place.size > BYTES_SHOWN_MAX) {
        return text + ": " + std::to_string(place.size) + " bytes, in hex\n";
    }
    text += " = ";
    if (kind == FieldKind::Text || kind == FieldKind::TextZ) {
        text += "\"" + record.value + "\"";
    } else {
        text += record.value;
    }
    // The raw form is added only when it says something the value does not.
    if (!record.raw.empty() && record.raw != record.value) {
        text += " (" + record.raw + ")";
    }
    if (record.flagged) {
        text += kind == FieldKind::Contents ? " (expected " + record.valid + ")"
                                            : " (outside valid " + record.valid + ")";
    }
    return text + "\n";
}

// The fields of the layout in the first `headSize` bytes, in file order,
// and the bits of those bytes whose value the field lines give back.
void collectFields(const Layout &layout, const unsigned char *file, std::uint64_t headSize,
                   std::vector<FieldLine> *lines, std::vector<unsigned char> *covered)
{
    covered->assign(static_cast<std::size_t>(headSize), 0);
    LayoutWalk walk;
    startLayoutWalk(layout, true, &walk);
    FieldPlace place;
    FieldRecord record;
    while (nextLayoutField(&walk, &place)) {
        const std::uint64_t end = fieldEndOffset(place);
        // Skips fields that reach past the head. An empty field right at its end is skipped as
        // well, since no region printed from the head would contain it.
        if (end > headSize || (place.size == 0 && place.offset >= headSize)) {
            continue;
        }
        describeField(layout, place, walk.path, file, &record);
        lines->push_back({place.offset, place.bit, fieldLineText(place, record)});
        // The line has been added by now; leaving here only keeps the bytes uncovered.
        if (!shownWhole(place, record)) {
            continue;
        }
        std::uint64_t shownEnd = end;
        if (place.attribute->kind == FieldKind::TextZ) {
            // Up to its terminator: what lies after it is no part of the value.
            const void *zero = memchr(file + place.offset, 0, static_cast<std::size_t>(place.size));
            if (zero != nullptr) {
                // The + 1 takes in the terminator: text of 3 characters in an 8-byte field covers
                // 4 bytes and leaves 4 in hex. With no terminator the whole field is covered.
                shownEnd = static_cast<std::uint64_t>(static_cast<const unsigned char *>(zero) - file) + 1;
            }
        }
        for (std::uint64_t at = place.offset; at < shownEnd; ++at) {
            const auto i = static_cast<std::size_t>(at);
            (*covered)[i] = static_cast<unsigned char>((*covered)[i] | fieldByteMask(place, at));
        }
    }
    // Fields at one place keep the walk's order.
    std::stable_sort(lines->begin(), lines->end(), [](const FieldLine &a, const FieldLine &b) {
        // appendRegion only moves forward through these lines, so they must be in offset order;
        // bit fields in one byte go by their bit.
        return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
    });
}

bool isCovered(const std::vector<unsigned char> &covered, std::uint64_t at)
{
    // All eight bits must be held. A byte with only 5 bits in fields stays in hex, so the other 3
    // are not lost. An empty vector means no fields are shown.
    return !covered.empty() && covered[static_cast<std::size_t>(at)] == 0xff;
}

void appendRow(std::string *out, const Region &region, const unsigned char *file,
               const std::vector<unsigned char> &covered, std::uint64_t row)
{
    const std::uint64_t end = std::min<std::uint64_t>(row + ROW, region.end);
    char line[160];
    char *at = putPrefix(line, region, row);
    char chars[ROW] = {};
    std::size_t shown = 0;
    for (std::uint64_t offset = row; offset < row + ROW; ++offset) {
        if (offset == row + ROW / 2) {
            *at++ = ' ';
        }
        // Covered bytes and places past the end are both blanked to keep the columns aligned. Only
        // covered bytes also get a space between the bars, so a short last row closes its bar
        // early.
        if (offset >= end || isCovered(covered, offset)) {
            at[0] = at[1] = at[2] = ' ';
            at += 3;
            if (offset < end) {
                chars[shown++] = ' ';
            }
            continue;
        }
        const unsigned char byte = file[offset];
        at[0] = HEX[byte >> 4];
        at[1] = HEX[byte & 0xf];
        at[2] = ' ';
        at += 3;
        // Anything outside printable ASCII becomes a dot, which keeps control bytes and line
        // breaks out of the text.
        chars[shown++] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
    }
    *at++ = ' ';
    *at++ = '|';
    memcpy(at, chars, shown);
    at += shown;
    *at++ = '|';
    *at++ = '\n';
    out->append(line, static_cast<std::size_t>(at - line));
}

// Prints one region's rows and field lines. The index behind next carries over to the following
// region, so a field is printed once, in the region where it starts.
void appendRegion(std::string *out, const Region &region, const unsigned char *file,
                  const std::vector<unsigned char> &covered, const std::vector<FieldLine> &fields,
                  std::size_t *next)
{
    const auto fieldLine = [&](const FieldLine &field) {
        appendPrefix(out, region, field.offset);
        out->append(field.text);
    };
    for (std::uint64_t row = region.start; row < region.end; row += ROW) {
        const std::uint64_t end = std::min<std::uint64_t>(row + ROW, region.end);
        std::uint64_t first = row;
        // Finds the first byte that needs hex. If a field covers bytes 0 to 3 and byte 4 is raw,
        // the field's line comes first, then a row with four blanks.
        while (first < end && isCovered(covered, first)) {
            ++first;
        }
        // The fields of a skipped row are not lost: they wait for the next printed row or for the
        // loop after the rows.
        if (first == end) {
            continue;  // every byte of it is shown by fields
        }
        while (*next < fields.size() && fields[*next].offset <= first) {
            fieldLine(fields[(*next)++]);
        }
        appendRow(out, region, file, covered, row);
    }
    // Writes the lines still waiting, such as those of a region covered entirely by fields.
    while (*next < fields.size() && fields[*next].offset < region.end) {
        fieldLine(fields[(*next)++]);
    }
}

void appendRange(std::string *out, std::uint64_t first, std::uint64_t last, unsigned width)
{
    appendHex(out, first, width);
    out->append("..");
    appendHex(out, last, width);
}

}  // namespace

// The head is either the whole file or, when the tail exceeds the hex limit, just the level image.
std::uint64_t levelTextHeadSize(std::uint64_t fileSize)
{
    return fileSize > LEVEL_FILE_SIZE + LEVEL_TEXT_HEX_TAIL_MAX ? LEVEL_FILE_SIZE : fileSize;
}

void levelTextHead(const unsigned char *file, std::uint64_t fileSize, const Layout *layout, std::string *out)
{
    const std::uint64_t headSize = levelTextHeadSize(fileSize);
    const bool level = fileSize >= LEVEL_FILE_SIZE;
    // An estimate to save reallocations; the string still grows if the text is longer.
    out->reserve(out->size() + static_cast<std::size_t>(headSize) * 5 + 4096);
    out->append("kadromix level text, format " + std::to_string(LEVEL_TEXT_FORMAT) + ": ");
    if (level) {
        out->append("a level, " + std::to_string(LEVEL_FILE_SIZE) + " bytes");
        if (fileSize > LEVEL_FILE_SIZE) {
            out->append(" and " + std::to_string(fileSize - LEVEL_FILE_SIZE) + " past them");
        }
    } else {
        out->append(std::to_string(fileSize) + " bytes, not a level (" + std::to_string(LEVEL_FILE_SIZE) +
                    " bytes)");
    }
    std::vector<FieldLine> fields;
    std::vector<unsigned char> covered;
    if (layout != nullptr) {
        const std::string refusal = layoutFitRefusal(*layout, fileSize);
        out->append("; fields of " + layout->types[layout->top].name);
        // In this case fields and covered stay empty, and the rows below come out as plain hex.
        if (!level || !refusal.empty()) {
            out->append(" not shown: " + (level ? refusal : std::string("not a level")));
        } else {
            if (layout->extent > headSize) {
                out->append(", none past the level: its tail is in blocks");
            }
            collectFields(*layout, file, headSize, &fields, &covered);
        }
    }
    out->append("\n");
    std::size_t next = 0;
    if (!level) {
        // An empty file gets the first line alone; fileSize - 1 would wrap here.
        if (fileSize > 0) {
            const Region whole{0, fileSize, 5, 4};
            out->append("file ");
            appendRange(out, 0, fileSize - 1, 5);
            out->append("\n");
            appendRegion(out, whole, file, covered, fields, &next);
        }
        return;
    }
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const LevelSection &section = levelSections[row];
        out->append("section " + std::to_string(row + 1) + " (" + section.fileName + ") ");
        appendRange(out, section.offset, section.offset + section.size - 1, 5);
        out->append("\n");
        // The end is exclusive here, while the range in the heading names the last byte: section 1
        // prints 0x00000..0x00007.
        appendRegion(out, Region{section.offset, section.offset + section.size, 5, 4}, file, covered, fields, &next);
    }
    if (fileSize == LEVEL_FILE_SIZE) {
        return;
    }
    const Region tail = tailRegion(fileSize);
    out->append("tail ");
    appendRange(out, LEVEL_FILE_SIZE, fileSize - 1, tail.fileWidth);
    out->append(": " + std::to_string(fileSize - LEVEL_FILE_SIZE) + " bytes past the level");
    // Only the heading is written for such a tail; its block lines come from levelTextBlock.
    if (headSize < fileSize) {
        out->append(", in blocks of " + std::to_string(LEVEL_TEXT_BLOCK) + " bytes with their CRC-32\n");
        return;
    }
    out->append("\n");
    appendRegion(out, tail, file, covered, fields, &next);
}

void levelTextBlock(std::uint64_t offset, std::size_t size, std::uint32_t crc, std::uint64_t fileSize,
                    std::string *out)
{
    // Widths come from the size of the whole file, not from this block, so all block lines align.
    appendPrefix(out, tailRegion(fileSize), offset);
    out->append(std::to_string(size) + " bytes, CRC-32 ");
    // Goes from the top four bits down and always writes 8 digits, leading zeros included.
    for (int shift = 28; shift >= 0; shift -= 4) {
        out->push_back(HEX[(crc >> shift) & 0xf]);
    }
    out->append("\n");
}

std::string levelText(const unsigned char *file, std::uint64_t fileSize, const Layout *layout)
{
    std::string out;
    levelTextHead(file, fileSize, layout, &out);
    // Does not run when the head already covered the file. The last block takes whatever is left.
    for (std::uint64_t at = levelTextHeadSize(fileSize); at < fileSize; at += LEVEL_TEXT_BLOCK) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(LEVEL_TEXT_BLOCK, fileSize - at));
        levelTextBlock(at, size, crc32Of(file + at, size), fileSize, &out);
    }
    return out;
}
