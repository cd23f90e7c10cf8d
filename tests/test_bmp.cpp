// test_bmp.cpp - the 8-bit (palette) and 24-bit BMP writers: header bytes,
// row order and padding, palette entries, and the refusals and failures,
// each told and returned, with no file left behind.
//
// Facts relied on: a BMP starts with a 14-byte file header and a 40-byte
// info header (little-endian fields), then for 8 bits 256 palette entries of
// blue, green, red, 0; rows are stored bottom row first, each padded with
// zeros to a multiple of 4 bytes. stb_image, when present, is an
// independent decoder: it returns RGB, so a 24-bit pixel stored as bytes
// B,G,R comes back reversed, and palette indices come back as their colours.
// The writers report failures on standard output and return false. Cases
// that limit the file size run in a child (a death test), which ends with
// the writer's answer as its exit code; death tests see only the child's
// standard error, so the child points its standard output there first.
#include "common.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define STBI_ONLY_BMP
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

using Bytes = std::vector<unsigned char>;

// Little-endian fields of a written file, read without the module's own
// readers so that a fault in those cannot hide a fault here.
static std::uint32_t fieldLe32(const Bytes &file, std::size_t offset)
{
    return std::uint32_t{file.at(offset)} | std::uint32_t{file.at(offset + 1)} << 8
         | std::uint32_t{file.at(offset + 2)} << 16 | std::uint32_t{file.at(offset + 3)} << 24;
}

static std::uint32_t fieldLe16(const Bytes &file, std::size_t offset)
{
    return std::uint32_t{file.at(offset)} | std::uint32_t{file.at(offset + 1)} << 8;
}

static std::size_t paddedRow(std::size_t rowBytes)
{
    return (rowBytes + 3) / 4 * 4;
}

// Exactly as long as the writer may read (offset + 766), so that ASan
// reports a read past the end; the three arrays differ everywhere.
struct Palette {
    Bytes red, green, blue;
};

static Palette distinctPalette(std::size_t offset)
{
    return Palette{patternedBytes(offset + 766, 1), patternedBytes(offset + 766, 2),
                   patternedBytes(offset + 766, 3)};
}

// Each test writes into a fresh folder of its own.
class BmpFolderTest : public ::testing::Test {
protected:
    std::string pathTo(const char *name) const { return folder.path() + "/" + name; }
    TempFolder folder;
};

// Low 8 bits of the true product, worked out in 64 bits.
static unsigned char scaled(unsigned char value, std::int32_t factor)
{
    const std::int64_t product = std::int64_t{value} * factor;
    return static_cast<unsigned char>(((product % 256) + 256) % 256);
}

// The pixel rows of a written file, back in the buffer's top-first order and
// without padding; also checks that every padding byte is zero.
static Bytes rowsOfFile(const Bytes &file, std::size_t pixelOffset, std::size_t rowBytes,
                        std::size_t height)
{
    Bytes rows;
    const std::size_t stride = paddedRow(rowBytes);
    for (std::size_t fromTop = 0; fromTop < height; ++fromTop) {
        const std::size_t start = pixelOffset + (height - 1 - fromTop) * stride;
        rows.insert(rows.end(), file.begin() + static_cast<std::ptrdiff_t>(start),
                    file.begin() + static_cast<std::ptrdiff_t>(start + rowBytes));
        for (std::size_t pad = start + rowBytes; pad < start + stride; ++pad)
            EXPECT_EQ(file[pad], 0) << "padding byte at " << pad;
    }
    return rows;
}

// Fields every header has; the caller knows the rest.
static void expectHeaders(const Bytes &file, std::int32_t width, std::int32_t height,
                          std::uint32_t pixelOffset, std::uint32_t bitsPerPixel)
{
    ASSERT_GE(file.size(), 54u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(fieldLe32(file, 2), file.size()) << "file size field";
    EXPECT_EQ(fieldLe32(file, 6), 0u) << "reserved";
    EXPECT_EQ(fieldLe32(file, 10), pixelOffset);
    EXPECT_EQ(fieldLe32(file, 14), 40u) << "info header size";
    EXPECT_EQ(fieldLe32(file, 18), static_cast<std::uint32_t>(width));
    EXPECT_EQ(fieldLe32(file, 22), static_cast<std::uint32_t>(height));
    EXPECT_EQ(fieldLe16(file, 26), 1u) << "planes";
    EXPECT_EQ(fieldLe16(file, 28), bitsPerPixel);
    for (std::size_t offset = 30; offset < 54; offset += 4)
        EXPECT_EQ(fieldLe32(file, offset), 0u) << "field at " << offset;
}

// Decoded RGB pixels, empty if stb_image refuses the file.
static Bytes decodeRgb(const Bytes &file, int *width, int *height)
{
    int channels = 0;
    unsigned char *rgb = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), width,
                                               height, &channels, 3);
    if (rgb == nullptr)
        return {};
    Bytes pixels(rgb, rgb + static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 3);
    stbi_image_free(rgb);
    return pixels;
}

// ---- Geometry: padding, row order, headers ----------------------------------

struct GeometryCase {
    const char *name;
    std::int32_t width;
    std::int32_t height;
};
void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }

// Widths 1..4 need 3, 2, 1, 0 padding bytes at 8 bits and 1, 2, 3, 0 at 24.
const GeometryCase geometryCases[] = {
    {"Width1", 1, 3},
    {"Width2", 2, 3},
    {"Width3", 3, 2},
    {"Width4", 4, 2},
    {"Width5", 5, 2},
    {"Tall", 2, 5},
    {"Height0", 3, 0},
    {"Width0", 0, 2},
};

class BmpGeometry : public BmpFolderTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(BmpGeometry, TrueColourFile)
{
    const GeometryCase &c = GetParam();
    const std::size_t width = static_cast<std::size_t>(c.width);
    const std::size_t height = static_cast<std::size_t>(c.height);
    const Bytes pixels = patternedBytes(3 * width * height, 0);
    const std::string path = pathTo("true.bmp");

    write_bmp_24b(path.c_str(), c.width, c.height, pixels.data());

    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), 54 + paddedRow(3 * width) * height);
    expectHeaders(file, c.width, c.height, 54, 24);
    EXPECT_EQ(rowsOfFile(file, 54, 3 * width, height), pixels);

    if (width == 0 || height == 0)
        return;  // stb_image refuses empty images; the checks above cover them
    int decodedWidth = 0, decodedHeight = 0;
    const Bytes rgb = decodeRgb(file, &decodedWidth, &decodedHeight);
    ASSERT_FALSE(rgb.empty()) << stbi_failure_reason();
    EXPECT_EQ(decodedWidth, c.width);
    EXPECT_EQ(decodedHeight, c.height);
    for (std::size_t i = 0; i < width * height; ++i) {
        EXPECT_EQ(rgb[3 * i + 0], pixels[3 * i + 2]) << "red of pixel " << i;
        EXPECT_EQ(rgb[3 * i + 1], pixels[3 * i + 1]) << "green of pixel " << i;
        EXPECT_EQ(rgb[3 * i + 2], pixels[3 * i + 0]) << "blue of pixel " << i;
    }
}

TEST_P(BmpGeometry, PaletteFile)
{
    const GeometryCase &c = GetParam();
    const std::size_t width = static_cast<std::size_t>(c.width);
    const std::size_t height = static_cast<std::size_t>(c.height);
    const Bytes pixels = patternedBytes(width * height, 0);
    const Palette palette = distinctPalette(0);
    const std::string path = pathTo("palette.bmp");

    write_bmp_idx(path.c_str(), c.width, c.height, 0, pixels.data(), palette.red.data(),
                  palette.green.data(), palette.blue.data(), 1);

    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), 1078 + paddedRow(width) * height);
    expectHeaders(file, c.width, c.height, 1078, 8);
    EXPECT_EQ(rowsOfFile(file, 1078, width, height), pixels);

    if (width == 0 || height == 0)
        return;  // stb_image refuses empty images; the checks above cover them
    int decodedWidth = 0, decodedHeight = 0;
    const Bytes rgb = decodeRgb(file, &decodedWidth, &decodedHeight);
    ASSERT_FALSE(rgb.empty()) << stbi_failure_reason();
    EXPECT_EQ(decodedWidth, c.width);
    EXPECT_EQ(decodedHeight, c.height);
    for (std::size_t i = 0; i < width * height; ++i) {
        const std::size_t source = 3 * std::size_t{pixels[i]};
        EXPECT_EQ(rgb[3 * i + 0], palette.red[source]) << "red of pixel " << i;
        EXPECT_EQ(rgb[3 * i + 1], palette.green[source]) << "green of pixel " << i;
        EXPECT_EQ(rgb[3 * i + 2], palette.blue[source]) << "blue of pixel " << i;
    }
}

// The in-memory form is what the file form writes, byte for byte, with a
// palette offset and a factor that wraps, so that a header field, palette
// entry, row or pad laid out anywhere else would show.
TEST_P(BmpGeometry, InMemoryFormIsTheFileByteForByte)
{
    const GeometryCase &c = GetParam();
    const std::size_t width = static_cast<std::size_t>(c.width);
    const std::size_t height = static_cast<std::size_t>(c.height);
    const Bytes pixels = patternedBytes(width * height, 7);
    const Palette palette = distinctPalette(2);
    const std::string path = pathTo("palette.bmp");

    write_bmp_idx(path.c_str(), c.width, c.height, 2, pixels.data(), palette.red.data(),
                  palette.green.data(), palette.blue.data(), 5);
    std::size_t size = 0;
    const std::unique_ptr<unsigned char[]> image =
        make_bmp_idx(c.width, c.height, 2, pixels.data(), palette.red.data(), palette.green.data(),
                     palette.blue.data(), 5, &size);

    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Bytes(image.get(), image.get() + size), readFile(path));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BmpGeometry, ::testing::ValuesIn(geometryCases),
                         CaseName());

// Where the file form would end the process, the in-memory form returns
// nothing and says so by its size.
TEST(BmpInMemory, RefusesWhatCannotBeABmp)
{
    const Palette palette = distinctPalette(0);
    const unsigned char pixel = 0;
    const struct {
        std::int32_t width;
        std::int32_t height;
    } refused[] = {{-1, 2}, {2, -1}, {65536, 65536}};
    for (const auto &c : refused) {
        std::size_t size = 99;
        EXPECT_EQ(make_bmp_idx(c.width, c.height, 0, &pixel, palette.red.data(), palette.green.data(),
                               palette.blue.data(), 1, &size),
                  nullptr)
            << c.width << " x " << c.height;
        EXPECT_EQ(size, 0u);
    }
}

// ---- Header bytes, spelt out ----------------------------------------------------
// Widths and heights above 255 so that a byte swapped inside a field shows.

// Calls the writer for `bitsPerPixel` with a palette of its own.
static bool writeBmp(int bitsPerPixel, const std::string &path, std::int32_t width,
                     std::int32_t height, const unsigned char *pixels)
{
    if (bitsPerPixel == 24) {
        return write_bmp_24b(path.c_str(), width, height, pixels);
    }
    const Palette palette = distinctPalette(0);
    return write_bmp_idx(path.c_str(), width, height, 0, pixels, palette.red.data(),
                         palette.green.data(), palette.blue.data(), 1);
}

struct HeaderCase {
    const char *name;
    int bitsPerPixel;
    std::int32_t width;
    std::int32_t height;
    Bytes expected;  // the first 54 bytes of the file
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

// Widths chosen so that the little-endian fields have two non-zero bytes and
// a byte swap or a wrong field width shows.
const HeaderCase headerCases[] = {
    {"TrueColour", 24, 258, 3, {
        'B', 'M',
        0x4E, 0x09, 0x00, 0x00,  // file size 54 + 776 * 3 = 2382
        0x00, 0x00, 0x00, 0x00,  // reserved
        0x36, 0x00, 0x00, 0x00,  // pixels at 54
        0x28, 0x00, 0x00, 0x00,  // info header size 40
        0x02, 0x01, 0x00, 0x00,  // width 258
        0x03, 0x00, 0x00, 0x00,  // height 3
        0x01, 0x00,              // planes
        0x18, 0x00,              // 24 bits per pixel
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
    }},
    {"Palette", 8, 259, 2, {
        'B', 'M',
        0x3E, 0x06, 0x00, 0x00,  // file size 1078 + 260 * 2 = 1598
        0x00, 0x00, 0x00, 0x00,  // reserved
        0x36, 0x04, 0x00, 0x00,  // pixels at 1078
        0x28, 0x00, 0x00, 0x00,  // info header size 40
        0x03, 0x01, 0x00, 0x00,  // width 259
        0x02, 0x00, 0x00, 0x00,  // height 2
        0x01, 0x00,              // planes
        0x08, 0x00,              // 8 bits per pixel
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
    }},
};

class BmpHeaderBytes : public BmpFolderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(BmpHeaderBytes, AreExactlyTheTabledFields)
{
    const HeaderCase &c = GetParam();
    const std::string path = pathTo("header.bmp");
    const Bytes pixels(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) *
                       static_cast<std::size_t>(c.bitsPerPixel / 8));
    writeBmp(c.bitsPerPixel, path, c.width, c.height, pixels.data());

    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), c.expected.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 54), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Writers, BmpHeaderBytes, ::testing::ValuesIn(headerCases), CaseName());

struct PaletteCase {
    const char *name;
    std::int32_t paletteOffset;
    std::int32_t factor;
};
void PrintTo(const PaletteCase &c, std::ostream *os) { *os << c.name; }

const PaletteCase paletteCases[] = {
    {"Factor1", 0, 1},
    {"Factor1Offset2", 2, 1},
    {"Factor4", 0, 4},
    {"Factor4Offset1", 1, 4},
    // Naive int arithmetic would overflow here (UBSan reports it).
    {"LargestFactorWraps", 0, INT32_MAX},
    {"NegativeFactor", 0, -3},
};

class BmpPalette : public BmpFolderTest, public ::testing::WithParamInterface<PaletteCase> {};

TEST_P(BmpPalette, EntriesAreScaledSourceValues)
{
    const PaletteCase &c = GetParam();
    const std::size_t offset = static_cast<std::size_t>(c.paletteOffset);
    const Palette palette = distinctPalette(offset);
    // Both ends of the palette and two neighbours, so an entry stride other
    // than 3 or an off-by-one entry shows.
    const Bytes pixels = {0, 1, 2, 128, 254, 255};
    const std::string path = pathTo("palette.bmp");

    write_bmp_idx(path.c_str(), 3, 2, c.paletteOffset, pixels.data(), palette.red.data(),
                  palette.green.data(), palette.blue.data(), c.factor);

    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), 1078u + 2 * 4);
    for (std::size_t entry = 0; entry < 256; ++entry) {
        const std::size_t source = 3 * entry + offset;
        const Bytes expected = {scaled(palette.blue[source], c.factor),
                                scaled(palette.green[source], c.factor),
                                scaled(palette.red[source], c.factor), 0};
        const auto at = file.begin() + static_cast<std::ptrdiff_t>(54 + 4 * entry);
        EXPECT_EQ(Bytes(at, at + 4), expected) << "palette entry " << entry;
    }

    int decodedWidth = 0, decodedHeight = 0;
    const Bytes rgb = decodeRgb(file, &decodedWidth, &decodedHeight);
    ASSERT_EQ(rgb.size(), 3 * pixels.size()) << stbi_failure_reason();
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::size_t source = 3 * std::size_t{pixels[i]} + offset;
        EXPECT_EQ(rgb[3 * i + 0], scaled(palette.red[source], c.factor)) << "pixel " << i;
        EXPECT_EQ(rgb[3 * i + 1], scaled(palette.green[source], c.factor)) << "pixel " << i;
        EXPECT_EQ(rgb[3 * i + 2], scaled(palette.blue[source], c.factor)) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, BmpPalette, ::testing::ValuesIn(paletteCases),
                         CaseName());

class BmpPaletteEntry : public BmpFolderTest {};

TEST_F(BmpPaletteEntry, FactorFourKeepsLowByteOfProduct)
{
    Palette palette = distinctPalette(0);
    palette.red[0] = 70;    // 280: low byte 24
    palette.green[0] = 64;  // 256: low byte 0
    palette.blue[0] = 63;   // 252
    const std::string path = pathTo("factor.bmp");
    const Bytes pixels(4);
    write_bmp_idx(path.c_str(), 4, 1, 0, pixels.data(), palette.red.data(), palette.green.data(),
                  palette.blue.data(), 4);

    const Bytes file = readFile(path);
    ASSERT_GE(file.size(), 58u);
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 58), (Bytes{252, 0, 24, 0}));
}

// ---- Refusals and failures: message, false, no file left -----------------------------

// Death tests match the child's standard error; the writers speak on
// standard output.
static void stdoutToStderr()
{
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Makes writes past `bytes` fail with EFBIG instead of killing the process.
static void limitFileSize(rlim_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Read-only zero pages standing in for a pixel buffer of several GiB;
// only the pages the writer touches before failing are ever materialised.
static const unsigned char *hugeZeroBuffer(std::uint64_t bytes)
{
    void *memory = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(memory);
}

// An image size for one of the writers, by its bits per pixel.
struct ImageSizeCase {
    const char *name;
    int bitsPerPixel;
    std::int32_t width;
    std::int32_t height;
};
void PrintTo(const ImageSizeCase &c, std::ostream *os) { *os << c.name; }

// Sizes just past the 32-bit size field: 54 + 4294967244 * 1 and
// 1078 + 2147483112 * 2 are both 4294967298 and over 4294967295.
const ImageSizeCase refusalCases[] = {
    {"NegativeWidthTrueColour", 24, -1, 2},
    {"NegativeHeightTrueColour", 24, 2, -1},
    {"NegativeWidthPalette", 8, -3, 2},
    {"NegativeHeightPalette", 8, 2, -2147483647 - 1},
    {"JustTooLargeTrueColour", 24, 1431655747, 1},
    {"JustTooLargePalette", 8, 2147483109, 2},
    {"ProductOverflows32BitsTrueColour", 24, 65536, 65536},
    {"LargestDimensionsPalette", 8, INT32_MAX, INT32_MAX},
};

class BmpRefusal : public BmpFolderTest, public ::testing::WithParamInterface<ImageSizeCase> {};

TEST_P(BmpRefusal, FailsBeforeCreatingTheFile)
{
    const ImageSizeCase &c = GetParam();
    const std::string path = pathTo("refused.bmp");
    const unsigned char pixels[4] = {};
    std::string printed;
    EXPECT_EQ(captureStdout(&printed, [&] { return writeBmp(c.bitsPerPixel, path, c.width, c.height, pixels); }),
              false);
    EXPECT_TRUE(std::regex_match(printed, std::regex("\nCan't write file [^\n]*refused\\.bmp: [^\n]*Aborting\\.\n")))
        << printed;
    EXPECT_FALSE(fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Images, BmpRefusal, ::testing::ValuesIn(refusalCases),
                         CaseName());

// The largest images that fit are accepted: with the file size limited they
// get as far as writing and fail there, not at the size check.
// 54 + 4294967240 * 1 and 1078 + 2147483108 * 2 are both 4294967294.
const ImageSizeCase largestCases[] = {
    {"TrueColour", 24, 1431655746, 1},
    {"Palette", 8, 2147483108, 2},
};

class BmpLargestAccepted : public BmpFolderTest,
                           public ::testing::WithParamInterface<ImageSizeCase> {};

TEST_P(BmpLargestAccepted, GoesOnToWriting)
{
    const ImageSizeCase &c = GetParam();
    const std::string path = pathTo("largest.bmp");
    const std::uint64_t bufferBytes = std::uint64_t(c.bitsPerPixel / 8)
                                    * static_cast<std::uint64_t>(c.width)
                                    * static_cast<std::uint64_t>(c.height);
    EXPECT_EXIT(
        {
            stdoutToStderr();
            const unsigned char *pixels = hugeZeroBuffer(bufferBytes);
            if (pixels == nullptr) {
                std::fprintf(stderr, "cannot map %llu bytes\n",
                             static_cast<unsigned long long>(bufferBytes));
                std::exit(2);
            }
            limitFileSize(rlim_t{64} * 1024);
            std::exit(writeBmp(c.bitsPerPixel, path, c.width, c.height, pixels) ? 0 : 1);
        },
        ::testing::ExitedWithCode(1), "Can't write file [^\n]*largest\\.bmp: File too large");
    EXPECT_FALSE(fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Images, BmpLargestAccepted, ::testing::ValuesIn(largestCases),
                         CaseName());

struct WriteFailureCase {
    const char *name;
    int bitsPerPixel;
    std::int32_t width;
    std::int32_t height;
    rlim_t fileSizeLimit;
};
void PrintTo(const WriteFailureCase &c, std::ostream *os) { *os << c.name; }

const WriteFailureCase writeFailureCases[] = {
    // Far more than any stdio buffer: the failure shows while rows are written.
    {"WhileWritingRowsTrueColour", 24, 600, 400, 4096},
    {"WhileWritingRowsPalette", 8, 1000, 600, 4096},
    // Small enough to sit in the stream buffer until fclose flushes it.
    {"OnlyAtCloseTrueColour", 24, 8, 8, 100},
    {"OnlyAtClosePalette", 8, 8, 8, 1100},
};

class BmpWriteFailure : public BmpFolderTest,
                        public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(BmpWriteFailure, FailsAndRemovesThePartialFile)
{
    const WriteFailureCase &c = GetParam();
    const std::string path = pathTo("partial.bmp");
    const Bytes pixels = patternedBytes(static_cast<std::size_t>(c.bitsPerPixel / 8)
                                        * static_cast<std::size_t>(c.width)
                                        * static_cast<std::size_t>(c.height), 0);
    EXPECT_EXIT(
        {
            stdoutToStderr();
            limitFileSize(c.fileSizeLimit);
            std::exit(writeBmp(c.bitsPerPixel, path, c.width, c.height, pixels.data()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(1),
        "Can't write file [^\n]*partial\\.bmp: File too large\\. Aborting\\.");
    EXPECT_FALSE(fileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Limits, BmpWriteFailure, ::testing::ValuesIn(writeFailureCases),
                         CaseName());

struct WriterCase {
    const char *name;
    int bitsPerPixel;
};
void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

const WriterCase writerCases[] = {{"TrueColour", 24}, {"Palette", 8}};

class BmpOpenFailure : public BmpFolderTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(BmpOpenFailure, FailsNamingTheFile)
{
    const std::string path = pathTo("no-such-dir/image.bmp");
    const unsigned char pixels[4] = {};
    std::string printed;
    EXPECT_EQ(captureStdout(&printed, [&] { return writeBmp(GetParam().bitsPerPixel, path, 1, 1, pixels); }),
              false);
    EXPECT_EQ(printed, "\nCan't open file " + path + ". Aborting.\n");
}

INSTANTIATE_TEST_SUITE_P(Writers, BmpOpenFailure, ::testing::ValuesIn(writerCases),
                         CaseName());
