// file_utils.cpp - the size of a named file and of an open stream, the file
// name part of a path, and single bits of a byte and of a four-byte
// big-endian number, declared in common.h.
//
// Facts relied on: the platform layer opens the paths kept inside
// (openStream) and seeks with 64-bit offsets (seekStream), so a size past
// 2 GiB is seen as such and refused rather than cut short; a stream's
// position is told by seeking 0 bytes from where it is.
#include "common.h"

#include "platform.h"

#include <cstring>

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
