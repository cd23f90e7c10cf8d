// common.cpp - byte-order conversion, BMP writers and the file, path and bit
// helpers declared in common.h.
//
// Facts relied on: stdio's fputc/fgetc move one byte at the stream position;
// the platform layer's seekStream measures files past 2 GiB; a BMP is a 14-byte file header, a 40-byte info header, an optional
// 256-entry palette of blue, green, red, 0 and bottom-up rows padded with
// zeros to a multiple of 4 bytes, all multi-byte fields little-endian.

#include "common.h"

#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

// ---- Byte order -----------------------------------------------------------

void write_short_le_file(FILE *stream, std::uint32_t number)
{
    std::fputc(static_cast<int>(number & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 8) & 0xFFu), stream);
}

void write_short_le_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>(number & 0xFFu);
    bytes[1] = static_cast<unsigned char>((number >> 8) & 0xFFu);
}

void write_long_le_file(FILE *stream, std::uint32_t number)
{
    std::fputc(static_cast<int>(number & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 8) & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 16) & 0xFFu), stream);
    std::fputc(static_cast<int>((number >> 24) & 0xFFu), stream);
}

void write_long_le_buf(unsigned char *bytes, std::uint32_t number)
{
    bytes[0] = static_cast<unsigned char>(number & 0xFFu);
    bytes[1] = static_cast<unsigned char>((number >> 8) & 0xFFu);
    bytes[2] = static_cast<unsigned char>((number >> 16) & 0xFFu);
    bytes[3] = static_cast<unsigned char>((number >> 24) & 0xFFu);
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

std::uint16_t read_short_le_file(FILE *stream)
{
    return static_cast<std::uint16_t>(read_le_file(stream, 2));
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

// ---- BMP writers ----------------------------------------------------------

static constexpr std::uint32_t BMP_FILE_HEADER_BYTES = 14;
static constexpr std::uint32_t BMP_INFO_HEADER_BYTES = 40;
static constexpr std::uint32_t BMP_PALETTE_BYTES = 256 * 4;

// Rows go out in one fwrite each; a stdio buffer this large lets many rows
// share one system call instead of splitting every row around a small one.
static constexpr std::size_t BMP_STREAM_BUFFER_BYTES = std::size_t{256} * 1024;

// What a writer needs to know about an image once it has been accepted.
struct BmpGeometry {
    std::size_t rowBytes;    // bytes of one row in the pixel buffer
    std::size_t padBytes;    // zeros after each row in the file
    std::uint32_t fileSize;  // whole file, for the size field
};

// Refuses the image (message, exit 1) before anything touches the disk when
// it cannot be stored: the size field must hold the whole file. 64-bit
// arithmetic cannot overflow here: 3 * (2^31 - 1) * (2^31 - 1) < 2^64.
static BmpGeometry bmp_geometry_or_exit(const char *fileName, std::int32_t width,
                                        std::int32_t height, std::uint32_t bytesPerPixel,
                                        std::uint32_t headerBytes)
{
    if (width < 0 || height < 0) {
        std::printf("\nCan't write file %s: image size %ld x %ld is negative. Aborting.\n",
                    fileName, static_cast<long>(width), static_cast<long>(height));
        std::exit(1);
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * bytesPerPixel;
    const std::uint64_t padBytes = (0 - rowBytes) & 3u;
    const std::uint64_t fileSize =
        headerBytes + (rowBytes + padBytes) * static_cast<std::uint64_t>(height);
    if (fileSize > UINT32_MAX) {
        std::printf("\nCan't write file %s: a %ld x %ld image does not fit in a BMP file"
                    " (over 4 GiB). Aborting.\n",
                    fileName, static_cast<long>(width), static_cast<long>(height));
        std::exit(1);
    }
    return BmpGeometry{static_cast<std::size_t>(rowBytes), static_cast<std::size_t>(padBytes),
                       static_cast<std::uint32_t>(fileSize)};
}

// Opens the file for writing (message, exit 1 when it cannot be created) and
// gives it a large buffer; `buffer` receives the memory to free after fclose
// (nullptr when stdio's own buffer had to do).
static FILE *open_bmp_or_exit(const char *fileName, char **buffer)
{
    FILE *stream = openStream(fileName, "wb");
    if (stream == nullptr) {
        std::printf("\nCan't open file %s. Aborting.\n", fileName);
        std::exit(1);
    }
    *buffer = static_cast<char *>(std::malloc(BMP_STREAM_BUFFER_BYTES));
    if (*buffer != nullptr
        && std::setvbuf(stream, *buffer, _IOFBF, BMP_STREAM_BUFFER_BYTES) != 0) {
        std::free(*buffer);
        *buffer = nullptr;
    }
    errno = 0;
    return stream;
}

// The one layout of the two headers, field by field in file order, for
// the stream writers and the in-memory form alike. They differ between the
// writers only in the three numbers passed here.
struct BmpHeaderField {
    std::uint32_t value;
    std::uint32_t bytes;  // 2 or 4, little-endian
};
static constexpr std::size_t BMP_HEADER_FIELD_COUNT = 16;

static void bmp_header_fields(BmpHeaderField fields[BMP_HEADER_FIELD_COUNT], std::int32_t width,
                              std::int32_t height, std::uint32_t fileSize,
                              std::uint32_t pixelOffset, std::uint32_t bitsPerPixel)
{
    const BmpHeaderField layout[BMP_HEADER_FIELD_COUNT] = {
        // File header
        {'B' | ('M' << 8), 2},                     // 0: signature "BM"
        {fileSize, 4},                             // 2: whole file size
        {0, 4},                                    // 6: reserved
        {pixelOffset, 4},                          // 10: where the rows start
        // Info header
        {BMP_INFO_HEADER_BYTES, 4},                // 14: its own size
        {static_cast<std::uint32_t>(width), 4},    // 18
        {static_cast<std::uint32_t>(height), 4},   // 22: > 0, bottom-up
        {1, 2},                                    // 26: planes
        {bitsPerPixel, 2},                         // 28
        {0, 4},                                    // 30: no compression
        {0, 4},                                    // 34: image size, 0 is allowed uncompressed
        {0, 4},                                    // 38: horizontal resolution
        {0, 4},                                    // 42: vertical resolution
        {0, 4},                                    // 46: colours used, 0 = all 256
        {0, 4},                                    // 50: important colours, 0 = all
        {0, 0},                                    // (end)
    };
    std::memcpy(fields, layout, sizeof layout);
}

static void write_bmp_headers(FILE *stream, std::int32_t width, std::int32_t height,
                              std::uint32_t fileSize, std::uint32_t pixelOffset,
                              std::uint32_t bitsPerPixel)
{
    BmpHeaderField fields[BMP_HEADER_FIELD_COUNT];
    bmp_header_fields(fields, width, height, fileSize, pixelOffset, bitsPerPixel);
    for (const BmpHeaderField &field : fields) {
        if (field.bytes == 2) {
            write_short_le_file(stream, field.value);
        } else if (field.bytes == 4) {
            write_long_le_file(stream, field.value);
        }
    }
}

// Palette entry `entry` as the file stores it: blue, green, red, 0.
static void bmp_palette_entry(unsigned char out[4], std::int32_t entry, std::int32_t paletteOffset,
                              const unsigned char *red, const unsigned char *green,
                              const unsigned char *blue, std::int32_t factor)
{
    // Unsigned multiplication wraps instead of overflowing, and its low
    // 8 bits are those of the true product for any factor, negative too.
    const std::uint32_t multiplier = static_cast<std::uint32_t>(factor);
    const std::ptrdiff_t source = 3 * static_cast<std::ptrdiff_t>(entry) + paletteOffset;
    out[0] = static_cast<unsigned char>((static_cast<std::uint32_t>(blue[source]) * multiplier) & 0xFFu);
    out[1] = static_cast<unsigned char>((static_cast<std::uint32_t>(green[source]) * multiplier) & 0xFFu);
    out[2] = static_cast<unsigned char>((static_cast<std::uint32_t>(red[source]) * multiplier) & 0xFFu);
    out[3] = 0;
}

// BMP stores the bottom row first; the buffer has the top row first.
static bool write_bmp_rows(FILE *stream, const unsigned char *pixels, std::int32_t height,
                           const BmpGeometry &geometry)
{
    static const unsigned char zeros[3] = {0, 0, 0};
    for (std::int32_t row = height - 1; row >= 0; --row) {
        if (geometry.rowBytes != 0) {
            const unsigned char *rowStart =
                pixels + static_cast<std::size_t>(row) * geometry.rowBytes;
            if (std::fwrite(rowStart, 1, geometry.rowBytes, stream) != geometry.rowBytes)
                return false;
        }
        if (geometry.padBytes != 0
            && std::fwrite(zeros, 1, geometry.padBytes, stream) != geometry.padBytes)
            return false;
    }
    return true;
}

// Closes the file and, if anything went wrong on the way (including the
// final flush inside fclose), removes what was written and ends the process.
static void close_bmp_or_exit(FILE *stream, char *buffer, const char *fileName, bool rowsWritten)
{
    int error = 0;
    if (!rowsWritten || std::ferror(stream) != 0)
        error = errno != 0 ? errno : EIO;
    if (std::fclose(stream) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    std::free(buffer);
    if (error == 0)
        return;

    std::printf("\nCan't write file %s: %s. Aborting.\n", fileName, std::strerror(error));
    std::error_code ignored;
    const std::filesystem::path path = std::filesystem::u8path(fileName);
    if (std::filesystem::is_regular_file(path, ignored))
        std::filesystem::remove(path, ignored);
    std::exit(1);
}

void write_bmp_idx(const char *fileName, std::int32_t width, std::int32_t height,
                   std::int32_t paletteOffset, const unsigned char *pixels,
                   const unsigned char *red, const unsigned char *green,
                   const unsigned char *blue, std::int32_t factor)
{
    const std::uint32_t pixelOffset =
        BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES + BMP_PALETTE_BYTES;
    const BmpGeometry geometry = bmp_geometry_or_exit(fileName, width, height, 1, pixelOffset);

    char *buffer = nullptr;
    FILE *stream = open_bmp_or_exit(fileName, &buffer);
    write_bmp_headers(stream, width, height, geometry.fileSize, pixelOffset, 8);

    for (std::int32_t entry = 0; entry < 256; ++entry) {
        unsigned char bytes[4];
        bmp_palette_entry(bytes, entry, paletteOffset, red, green, blue, factor);
        for (const unsigned char byte : bytes) {
            std::fputc(byte, stream);
        }
    }

    const bool rowsWritten = write_bmp_rows(stream, pixels, height, geometry);
    close_bmp_or_exit(stream, buffer, fileName, rowsWritten);
}

void write_bmp_24b(const char *fileName, std::int32_t width, std::int32_t height,
                   const unsigned char *pixels)
{
    const std::uint32_t pixelOffset = BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES;
    const BmpGeometry geometry = bmp_geometry_or_exit(fileName, width, height, 3, pixelOffset);

    char *buffer = nullptr;
    FILE *stream = open_bmp_or_exit(fileName, &buffer);
    write_bmp_headers(stream, width, height, geometry.fileSize, pixelOffset, 24);
    const bool rowsWritten = write_bmp_rows(stream, pixels, height, geometry);
    close_bmp_or_exit(stream, buffer, fileName, rowsWritten);
}

// ---- File, path and bit helpers -------------------------------------------

// Size of the stream's file, or -1 when it cannot be measured or does not
// fit the int32 result. Leaves the position at the end. The offsets are
// 64-bit (seekStream), so a size past 2 GiB is seen as such rather than
// failing or wrapping.
static std::int32_t size_by_seeking_to_end(FILE *stream)
{
    const std::int64_t size = seekStream(stream, 0, SEEK_END);
    if (size < 0 || size > INT32_MAX)
        return -1;
    return static_cast<std::int32_t>(size);
}

std::int32_t file_length(const char *fileName)
{
    if (fileName == nullptr)
        return -1;
    FILE *stream = openStream(fileName, "rb");
    if (stream == nullptr)
        return -1;
    const std::int32_t size = size_by_seeking_to_end(stream);
    std::fclose(stream);
    return size;
}

std::int32_t file_length_opened(FILE *stream)
{
    if (stream == nullptr)
        return -1;
    const std::int64_t position = seekStream(stream, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    const std::int32_t size = size_by_seeking_to_end(stream);
    if (seekStream(stream, position, SEEK_SET) < 0)
        return -1;
    return size;
}

const char *filename_from_path(const char *fullPath)
{
    if (fullPath == nullptr)
        return nullptr;
    // Any '/' makes this a POSIX-style path, where '\' is an ordinary
    // character of a name.
    if (const char *slash = std::strrchr(fullPath, '/'))
        return slash + 1;
    if (const char *backslash = std::strrchr(fullPath, '\\'))
        return backslash + 1;
    return fullPath;
}

int nth_bit(unsigned char byteValue, int bitIndex)
{
    if (bitIndex < 0 || bitIndex > 7)
        return 0;
    return (byteValue >> bitIndex) & 1;
}

int nth_bit_fourbytes(const unsigned char *bytes, int bitIndex)
{
    if (bitIndex < 0 || bitIndex > 31)
        return 0;
    return static_cast<int>((read_long_be_buf(bytes) >> bitIndex) & 1u);
}

std::unique_ptr<unsigned char[]> make_bmp_idx(std::int32_t width, std::int32_t height,
                                              std::int32_t paletteOffset, const unsigned char *pixels,
                                              const unsigned char *red, const unsigned char *green,
                                              const unsigned char *blue, std::int32_t factor,
                                              std::size_t *size)
{
    *size = 0;
    const std::uint32_t pixelOffset =
        BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES + BMP_PALETTE_BYTES;
    if (width < 0 || height < 0) {
        return nullptr;
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width);
    const std::uint64_t padBytes = (0 - rowBytes) & 3u;
    const std::uint64_t fileSize = pixelOffset + (rowBytes + padBytes) * static_cast<std::uint64_t>(height);
    if (fileSize > UINT32_MAX || fileSize > SIZE_MAX) {
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[static_cast<std::size_t>(fileSize)]);
    if (!image) {
        return nullptr;
    }
    unsigned char *at = image.get();
    BmpHeaderField fields[BMP_HEADER_FIELD_COUNT];
    bmp_header_fields(fields, width, height, static_cast<std::uint32_t>(fileSize), pixelOffset, 8);
    for (const BmpHeaderField &field : fields) {
        if (field.bytes == 2) {
            write_short_le_buf(at, field.value);
        } else if (field.bytes == 4) {
            write_long_le_buf(at, field.value);
        }
        at += field.bytes;
    }
    for (std::int32_t entry = 0; entry < 256; ++entry) {
        bmp_palette_entry(at, entry, paletteOffset, red, green, blue, factor);
        at += 4;
    }
    // Bottom row first, as write_bmp_rows does.
    for (std::int32_t row = height - 1; row >= 0; --row) {
        if (rowBytes != 0) {
            std::memcpy(at, pixels + static_cast<std::size_t>(row) * rowBytes, static_cast<std::size_t>(rowBytes));
            at += rowBytes;
        }
        std::memset(at, 0, static_cast<std::size_t>(padBytes));
        at += padBytes;
    }
    *size = static_cast<std::size_t>(fileSize);
    return image;
}
