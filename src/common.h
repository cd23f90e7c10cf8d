// common.h - general utilities with no knowledge of Syndicate levels:
// byte-order conversion for buffers and stdio streams, BMP image writers,
// and small file, path and bit helpers.
//
// Facts relied on: "short" is 16 bits, "long" 32 bits; "le" stores the least
// significant byte first, "be" the most significant byte first. Every
// conversion is done with shifts and masks, so the host's own byte order
// never matters.
#ifndef KADROMIX_COMMON_H
#define KADROMIX_COMMON_H

#include <cstdint>
#include <cstdio>

// ---- Byte order -----------------------------------------------------------
// 16-bit writers use the low 16 bits of `number`; 16-bit readers return the
// value zero-extended.

void write_short_le_file(FILE *stream, std::uint16_t number);
void write_short_le_buf(unsigned char *bytes, std::uint16_t number);
void write_long_le_file(FILE *stream, std::uint32_t number);
void write_long_le_buf(unsigned char *bytes, std::uint32_t number);
std::uint32_t read_long_le_file(FILE *stream);
std::uint32_t read_long_le_buf(const unsigned char *bytes);
std::uint16_t read_short_le_buf(const unsigned char *bytes);
std::uint16_t read_short_le_file(FILE *stream);
std::uint32_t read_long_be_buf(const unsigned char *bytes);
void write_short_be_buf(unsigned char *bytes, std::uint16_t number);
void write_long_be_buf(unsigned char *bytes, std::uint32_t number);

// ---- BMP writers ----------------------------------------------------------

void write_bmp_idx(const char *fileName, std::int32_t width, std::int32_t height,
                   std::int32_t paletteOffset, const unsigned char *pixels,
                   const unsigned char *red, const unsigned char *green,
                   const unsigned char *blue, std::int32_t factor);
void write_bmp_24b(const char *fileName, std::int32_t width, std::int32_t height,
                   const unsigned char *pixels);

// ---- File, path and bit helpers -------------------------------------------

std::int32_t file_length(const char *fileName);
std::int32_t file_length_opened(FILE *stream);
const char *filename_from_path(const char *fullPath);
int nth_bit(unsigned char byteValue, int bitIndex);
int nth_bit_fourbytes(const unsigned char *bytes, int bitIndex);

#endif
