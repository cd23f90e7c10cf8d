// byte_order.cpp - 16- and 32-bit values to and from byte buffers in an
// explicit byte order, declared in common.h.
//
// Facts relied on: "le" stores the least significant byte first, "be" the
// most significant byte first; shifts and masks make the host's own order
// irrelevant.
#include "common.h"

void write_short_le_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>(number & 0xFFu);
    bytes[1] = static_cast<unsigned char>((number >> 8) & 0xFFu);
}

void write_long_le_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>(number & 0xFFu);
    bytes[1] = static_cast<unsigned char>((number >> 8) & 0xFFu);
    bytes[2] = static_cast<unsigned char>((number >> 16) & 0xFFu);
    bytes[3] = static_cast<unsigned char>((number >> 24) & 0xFFu);
}

std::uint32_t read_long_le_buf(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0])
         | static_cast<std::uint32_t>(bytes[1]) << 8
         | static_cast<std::uint32_t>(bytes[2]) << 16
         | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t read_short_le_buf(const unsigned char *bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t read_long_be_buf(const unsigned char *bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) << 24
         | static_cast<std::uint32_t>(bytes[1]) << 16
         | static_cast<std::uint32_t>(bytes[2]) << 8
         | static_cast<std::uint32_t>(bytes[3]);
}

void write_short_be_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>((number >> 8) & 0xFFu);
    bytes[1] = static_cast<unsigned char>(number & 0xFFu);
}

void write_long_be_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>((number >> 24) & 0xFFu);
    bytes[1] = static_cast<unsigned char>((number >> 16) & 0xFFu);
    bytes[2] = static_cast<unsigned char>((number >> 8) & 0xFFu);
    bytes[3] = static_cast<unsigned char>(number & 0xFFu);
}
