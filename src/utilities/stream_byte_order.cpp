// stream_byte_order.cpp - 16- and 32-bit little-endian values to and from
// stdio streams, one byte at a time, declared in common.h.
//
// Facts relied on: fputc and fgetc move one byte at the stream's position;
// a reader that meets the end keeps the bytes it had and counts the missing
// ones as 0.
#include "common.h"

void write_short_le_file(FILE *stream, std::uint32_t number)
{
    std::fputc(static_cast<int>(number & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 8) & 0xFFu), stream);
}

void write_long_le_file(FILE *stream, std::uint32_t number)
{
    std::fputc(static_cast<int>(number & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 8) & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 16) & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 24) & 0xFFu), stream);
}

// Reads up to byteCount bytes, least significant first. Stops at the first
// EOF so that a short stream yields the bytes it had and zeros above them.
static std::uint32_t read_le_file(FILE *stream, unsigned byteCount)
{
    std::uint32_t value = 0;
    for (unsigned i = 0; i < byteCount; ++i) {
        const int c = std::fgetc(stream);
        if (c == EOF)
            break;
        value |= static_cast<std::uint32_t>(c) << (8 * i);
    }
    return value;
}

std::uint32_t read_long_le_file(FILE *stream)
{
    return read_le_file(stream, 4);
}

std::uint16_t read_short_le_file(FILE *stream)
{
    return static_cast<std::uint16_t>(read_le_file(stream, 2));
}
