// bmp_writers.cpp - the BMP stream writers: an 8-bit palette image
// (write_bmp_idx) and a 24-bit one (write_bmp_24b) written to a named file,
// headers field by field through the stream byte-order writers, then the
// rows bottom-up, each in one block write.
//
// Facts relied on: the layout is bmp_layout.h's, shared with make_bmp_idx.
// A failure is told on standard output in the words the writers have
// always used (ending "Aborting.", as they once ended the process) and
// returned; a regular file left half written is removed.
#include "bmp_layout.h"
#include "common.h"

#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

// Rows go out in one fwrite each; a stdio buffer this large lets many rows
// share one system call instead of splitting every row around a small one.
static constexpr std::size_t BMP_STREAM_BUFFER_BYTES = std::size_t{256} * 1024;

// What a writer needs to know about an image once it has been accepted.
struct BmpGeometry {
    std::size_t rowBytes;    // bytes of one row in the pixel buffer
    std::size_t padBytes;    // zeros after each row in the file
    std::uint32_t fileSize;  // whole file, for the size field
};

// Refuses the image (message, false) before anything touches the disk when
// it cannot be stored: the size field must hold the whole file. 64-bit
// arithmetic cannot overflow here: 3 * (2^31 - 1) * (2^31 - 1) < 2^64.
static bool bmp_geometry(const char *fileName, std::int32_t width, std::int32_t height,
                         std::uint32_t bytesPerPixel, std::uint32_t headerBytes, BmpGeometry *geometry)
{
    if (width < 0 || height < 0) {
        std::printf("\nCan't write file %s: image size %ld x %ld is negative. Aborting.\n",
                    fileName, static_cast<long>(width), static_cast<long>(height));
        return false;
    }
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * bytesPerPixel;
    const std::uint64_t padBytes = (0 - rowBytes) & 3u;
    const std::uint64_t fileSize =
        headerBytes + (rowBytes + padBytes) * static_cast<std::uint64_t>(height);
    if (fileSize > UINT32_MAX) {
        std::printf("\nCan't write file %s: a %ld x %ld image does not fit in a BMP file"
                    " (over 4 GiB). Aborting.\n",
                    fileName, static_cast<long>(width), static_cast<long>(height));
        return false;
    }
    *geometry = BmpGeometry{static_cast<std::size_t>(rowBytes), static_cast<std::size_t>(padBytes),
                            static_cast<std::uint32_t>(fileSize)};
    return true;
}

// Opens the file for writing (message, null when it cannot be created) and
// gives it a large buffer; `buffer` receives the memory to free after fclose
// (nullptr when stdio's own buffer had to do).
static FILE *open_bmp(const char *fileName, char **buffer)
{
    FILE *stream = openStream(fileName, "wb");
    if (stream == nullptr) {
        std::printf("\nCan't open file %s. Aborting.\n", fileName);
        return nullptr;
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
// final flush inside fclose), says so and removes what was written.
static bool close_bmp(FILE *stream, char *buffer, const char *fileName, bool rowsWritten)
{
    int error = 0;
    if (!rowsWritten || std::ferror(stream) != 0)
        error = errno != 0 ? errno : EIO;
    if (std::fclose(stream) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    std::free(buffer);
    if (error == 0)
        return true;

    std::printf("\nCan't write file %s: %s. Aborting.\n", fileName, std::strerror(error));
    std::error_code ignored;
    const std::filesystem::path path = std::filesystem::u8path(fileName);
    if (std::filesystem::is_regular_file(path, ignored))
        std::filesystem::remove(path, ignored);
    return false;
}

bool write_bmp_idx(const char *fileName, std::int32_t width, std::int32_t height,
                   std::int32_t paletteOffset, const unsigned char *pixels,
                   const unsigned char *red, const unsigned char *green,
                   const unsigned char *blue, std::int32_t factor)
{
    const std::uint32_t pixelOffset =
        BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES + BMP_PALETTE_BYTES;
    BmpGeometry geometry;
    if (!bmp_geometry(fileName, width, height, 1, pixelOffset, &geometry))
        return false;

    char *buffer = nullptr;
    FILE *stream = open_bmp(fileName, &buffer);
    if (stream == nullptr)
        return false;
    write_bmp_headers(stream, width, height, geometry.fileSize, pixelOffset, 8);

    for (std::int32_t entry = 0; entry < 256; ++entry) {
        unsigned char bytes[4];
        bmp_palette_entry(bytes, entry, paletteOffset, red, green, blue, factor);
        for (const unsigned char byte : bytes) {
            std::fputc(byte, stream);
        }
    }

    const bool rowsWritten = write_bmp_rows(stream, pixels, height, geometry);
    return close_bmp(stream, buffer, fileName, rowsWritten);
}

bool write_bmp_24b(const char *fileName, std::int32_t width, std::int32_t height,
                   const unsigned char *pixels)
{
    const std::uint32_t pixelOffset = BMP_FILE_HEADER_BYTES + BMP_INFO_HEADER_BYTES;
    BmpGeometry geometry;
    if (!bmp_geometry(fileName, width, height, 3, pixelOffset, &geometry))
        return false;

    char *buffer = nullptr;
    FILE *stream = open_bmp(fileName, &buffer);
    if (stream == nullptr)
        return false;
    write_bmp_headers(stream, width, height, geometry.fileSize, pixelOffset, 24);
    const bool rowsWritten = write_bmp_rows(stream, pixels, height, geometry);
    return close_bmp(stream, buffer, fileName, rowsWritten);
}
