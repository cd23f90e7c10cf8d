// core/level_text.h - a level file as stable text, for git's
// diff.<driver>.textconv (--textconv) and for anyone comparing levels with
// a text tool: a line naming the format, then per section a header line
// ("section 2 (expr02.dat) 0x00008..0x08007") and the section's bytes 16 a
// line, each line starting with its offset in the file and in the section,
// then hex and characters; with a layout, one line per field in place of
// the hex of the bytes it shows. The bytes past the level follow the same
// way, or, past LEVEL_TEXT_HEX_TAIL_MAX of them, one line per
// LEVEL_TEXT_BLOCK bytes with their CRC-32, so that a diff stays small.
//
// The text of a file never changes between versions of kadromix without a
// note in CHANGELOG.md: git caches it, and people compare it. doc/git.md
// describes it line by line and tests/golden/ holds examples of it.
//
// Facts relied on: a field's value as core/layout_fields.h shows it gives
// back its bytes (text escapes every byte that is not a character), but
// for a NaN, the bytes of a strz after its terminator and the bits of a
// byte no field holds, which therefore stay in the hex lines. No I/O here.
#ifndef KADROMIX_CORE_LEVEL_TEXT_H
#define KADROMIX_CORE_LEVEL_TEXT_H

#include "core/layout.h"

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int LEVEL_TEXT_FORMAT = 1;
constexpr std::uint64_t LEVEL_TEXT_HEX_TAIL_MAX = std::uint64_t{1} << 20;
constexpr std::size_t LEVEL_TEXT_BLOCK = std::size_t{1} << 16;

// How many of a file's first bytes levelTextHead needs: the whole file,
// unless its tail goes in blocks, then the level image alone.
std::uint64_t levelTextHeadSize(std::uint64_t fileSize);

// The text up to the tail's blocks: the format line, the sections (or, for
// a file shorter than a level, its bytes), and a tail shown in hex. `file`
// holds levelTextHeadSize(fileSize) bytes. `layout` may be null; one that
// reads past the file is named in the format line and not used.
void levelTextHead(const unsigned char *file, std::uint64_t fileSize, const Layout *layout, std::string *out);

// One line of a tail in blocks: the block at `offset` in the file, `size`
// bytes (LEVEL_TEXT_BLOCK; the last one may be shorter) with CRC-32 `crc`.
void levelTextBlock(std::uint64_t offset, std::size_t size, std::uint32_t crc, std::uint64_t fileSize,
                    std::string *out);

// The whole text of a file held whole (the page's way, and the tests').
std::string levelText(const unsigned char *file, std::uint64_t fileSize, const Layout *layout);

#endif
