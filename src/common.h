// common.h - general utilities with no knowledge of Syndicate levels:
// byte-order conversion for buffers and stdio streams, BMP image writers,
// and small file, path and bit helpers. The tool itself calls only the
// buffer conversions and make_bmp_idx (byte_order.cpp, bmp_image.cpp); the
// rest is the kadromix_utilities library (src/utilities/), which the
// tests, fuzzers and benchmarks link.
//
// Facts relied on: "short" is 16 bits, "long" 32 bits; "le" stores the least
// significant byte first, "be" the most significant byte first. Every
// conversion is done with shifts and masks, so the host's own byte order
// never matters. A BMP file's size field is an unsigned 32-bit number, and
// the image rows it stores are padded with zero bytes to a multiple of 4.
#ifndef KADROMIX_COMMON_H
#define KADROMIX_COMMON_H

#include <cstdint>
#include <cstdio>
#include <memory>

// ---- Byte order -----------------------------------------------------------
// 16-bit writers take a 32-bit number so that callers holding a wider value
// need no cast; only its low 16 bits are stored. 16-bit readers return the
// value zero-extended.
//
// Stream functions read or write one byte at a time at the stream's current
// position and report nothing; a caller who cares checks ferror()/feof().
// When a stream ends before a reader has all its bytes, the bytes that were
// read are kept in their places and the missing ones count as 0 (a stream
// holding only 0xAB gives 0x00AB from read_short_le_file); feof() is then
// set on the stream.

void write_short_le_file(FILE *stream, std::uint32_t number);
void write_short_le_buf(unsigned char *bytes, std::uint32_t number);
void write_long_le_file(FILE *stream, std::uint32_t number);
void write_long_le_buf(unsigned char *bytes, std::uint32_t number);
std::uint32_t read_long_le_file(FILE *stream);
std::uint32_t read_long_le_buf(const unsigned char *bytes);
std::uint16_t read_short_le_buf(const unsigned char *bytes);
std::uint16_t read_short_le_file(FILE *stream);
std::uint32_t read_long_be_buf(const unsigned char *bytes);
void write_short_be_buf(unsigned char *bytes, std::uint32_t number);
void write_long_be_buf(unsigned char *bytes, std::uint32_t number);

// ---- BMP writers ----------------------------------------------------------
// Both write an uncompressed bottom-up Windows BMP (14-byte file header,
// 40-byte info header). `pixels` holds the rows top row first with no gaps:
// one palette index per pixel for write_bmp_idx, three bytes per pixel for
// write_bmp_24b, stored as they are (BMP reads them as blue, green, red).
//
// Palette entry i of write_bmp_idx takes red/green/blue[3*i + paletteOffset]
// times `factor`, keeping the low 8 bits of the product; each of the three
// arrays must therefore hold paletteOffset + 766 bytes.
//
// Each returns true once the whole file is written. On a failure it prints a
// message naming the file to standard output ("Can't open file NAME.
// Aborting." and its kin, the words of the writers that ended the process)
// and returns false; the caller decides what happens next. Negative
// dimensions and images whose file size would not fit the 32-bit size field
// (over 4 GiB) are refused before the file is created. When writing or
// closing fails, the partly written file is removed if it is a regular file
// (a device such as /dev/full is left alone).

bool write_bmp_idx(const char *fileName, std::int32_t width, std::int32_t height,
                   std::int32_t paletteOffset, const unsigned char *pixels,
                   const unsigned char *red, const unsigned char *green,
                   const unsigned char *blue, std::int32_t factor);
bool write_bmp_24b(const char *fileName, std::int32_t width, std::int32_t height,
                   const unsigned char *pixels);

// The bytes write_bmp_idx would write, built in memory for a caller that
// writes them its own way (whole or not at all, or to standard output).
// Returns them with *size set, or nullptr (size 0) for negative dimensions,
// an image over 4 GiB or a lack of memory; never ends the process.
std::unique_ptr<unsigned char[]> make_bmp_idx(std::int32_t width, std::int32_t height,
                                              std::int32_t paletteOffset, const unsigned char *pixels,
                                              const unsigned char *red, const unsigned char *green,
                                              const unsigned char *blue, std::int32_t factor,
                                              std::size_t *size);

// ---- File, path and bit helpers -------------------------------------------

// Size in bytes of the named file, or -1 when it cannot be opened, measured
// or is larger than INT32_MAX bytes (a size is never truncated).
std::int32_t file_length(const char *fileName);
// Size in bytes of an open stream, or -1 for nullptr, a stream that cannot
// seek (a pipe) or a size larger than INT32_MAX. The stream's position is
// restored before returning.
std::int32_t file_length_opened(FILE *stream);

// Pointer into fullPath where the file name starts: just after the last '/'
// if there is any '/', otherwise just after the last '\', otherwise fullPath
// itself; nullptr for nullptr. A path ending in a separator gives "".
const char *filename_from_path(const char *fullPath);
inline char *filename_from_path(char *fullPath)
{
    // The result points into the caller's own array, so it may be written
    // through when that array may.
    return const_cast<char *>(filename_from_path(static_cast<const char *>(fullPath)));
}

// Bit `bitIndex` (0 = least significant) of a byte, 0 for an index outside 0..7.
int nth_bit(unsigned char byteValue, int bitIndex);
// Bit `bitIndex` of bytes[0..3] read as a big-endian 32-bit number (bit 0 is
// the low bit of bytes[3]), 0 for an index outside 0..31.
int nth_bit_fourbytes(const unsigned char *bytes, int bitIndex);

#endif
