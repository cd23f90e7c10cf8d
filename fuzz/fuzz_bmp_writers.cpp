// fuzz_bmp_writers.cpp - writes BMP files of arbitrary small dimensions,
// palette offset and factor with both writers and checks what lands on disk.
//
// Input layout: byte 0 picks the writer (bit 0), bytes 1-2 give the width
// and height (0..63 each); bytes 3-4 the palette offset (0..511);
// bytes 5-8 the factor (any int32, little-endian); the rest seeds the pixel
// and palette bytes. Checked, from a model written here on its own terms:
//  - the file's length equals the header's size field, and both equal
//    54 (+ 1024 for the palette) + height * (row bytes rounded up to 4);
//  - every header field, each palette entry (blue, green, red, 0 with the
//    low 8 bits of value * factor) and every row, bottom row first, with
//    zero padding.
// Negative sizes end the process by design, so they are left out here.
#include "common.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

char workFolder[] = "/dev/shm/kadromix-bmp-fuzz-XXXXXX";
std::string bmpPath;

void removeWorkFolder()
{
    remove(bmpPath.c_str());
    rmdir(workFolder);
}

std::uint32_t le32(const std::vector<unsigned char> &bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The fuzzer's bytes stretched over a buffer of any length, so that short
// inputs still give varied pixels.
std::vector<unsigned char> filled(std::size_t size, const std::uint8_t *seed, std::size_t seedSize,
                                  unsigned salt)
{
    std::vector<unsigned char> out(size);
    std::uint32_t state = 0x9E3779B9u ^ salt;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        const unsigned char mix = seedSize == 0 ? 0 : seed[i % seedSize];
        out[i] = static_cast<unsigned char>((state >> 24) ^ mix);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(workFolder) == nullptr) {
        abort();
    }
    bmpPath = std::string(workFolder) + "/image.bmp";
    atexit(removeWorkFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9) {
        return 0;
    }
    const bool indexed = (data[0] & 1u) != 0;
    const std::int32_t w = data[1] % 64;
    const std::int32_t h = data[2] % 64;
    const std::int32_t paletteOffset = (data[3] | data[4] << 8) % 512;
    const std::int32_t factor = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(data[5]) | static_cast<std::uint32_t>(data[6]) << 8 |
        static_cast<std::uint32_t>(data[7]) << 16 | static_cast<std::uint32_t>(data[8]) << 24);
    const std::uint8_t *seed = data + 9;
    const std::size_t seedSize = size - 9;

    const std::size_t bytesPerPixel = indexed ? 1 : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * bytesPerPixel;
    const std::size_t stride = (rowBytes + 3) / 4 * 4;
    const std::size_t pixelOffset = indexed ? 54 + 1024 : 54;
    const std::size_t expectedSize = pixelOffset + stride * static_cast<std::size_t>(h);

    // Exactly as large as the writers may read, so ASan sees any overreach.
    const std::vector<unsigned char> pixels = filled(rowBytes * static_cast<std::size_t>(h), seed, seedSize, 1);
    const std::size_t paletteSource = static_cast<std::size_t>(paletteOffset) + 766;
    const std::vector<unsigned char> red = filled(paletteSource, seed, seedSize, 2);
    const std::vector<unsigned char> green = filled(paletteSource, seed, seedSize, 3);
    const std::vector<unsigned char> blue = filled(paletteSource, seed, seedSize, 4);

    if (indexed) {
        write_bmp_idx(bmpPath.c_str(), w, h, paletteOffset, pixels.data(), red.data(), green.data(),
                      blue.data(), factor);
    } else {
        write_bmp_24b(bmpPath.c_str(), w, h, pixels.data());
    }
    const std::vector<unsigned char> file = readWhole(bmpPath.c_str());

    if (file.size() != expectedSize || le32(file, 2) != file.size()) {
        abort();
    }
    if (file[0] != 'B' || file[1] != 'M' || le32(file, 6) != 0 || le32(file, 10) != pixelOffset ||
        le32(file, 14) != 40 || le32(file, 18) != static_cast<std::uint32_t>(w) ||
        le32(file, 22) != static_cast<std::uint32_t>(h) || file[26] != 1 || file[27] != 0 ||
        file[28] != (indexed ? 8 : 24) || file[29] != 0) {
        abort();
    }
    for (std::size_t at = 30; at < 54; ++at) {
        if (file[at] != 0) {
            abort();
        }
    }
    if (indexed) {
        // The product's low 8 bits depend only on the low 8 bits of both
        // numbers; written that way, the model shares no arithmetic with the
        // writer.
        const unsigned factorLow = static_cast<unsigned>(factor) & 0xFFu;
        for (std::size_t entry = 0; entry < 256; ++entry) {
            const std::size_t source = 3 * entry + static_cast<std::size_t>(paletteOffset);
            const std::size_t at = 54 + 4 * entry;
            if (file[at] != ((blue[source] * factorLow) & 0xFFu) ||
                file[at + 1] != ((green[source] * factorLow) & 0xFFu) ||
                file[at + 2] != ((red[source] * factorLow) & 0xFFu) || file[at + 3] != 0) {
                abort();
            }
        }
    }
    for (std::int32_t row = 0; row < h; ++row) {
        // File row `row` is image row h-1-row.
        const std::size_t fileRow = pixelOffset + static_cast<std::size_t>(row) * stride;
        const std::size_t imageRow = static_cast<std::size_t>(h - 1 - row) * rowBytes;
        for (std::size_t i = 0; i < stride; ++i) {
            const unsigned expected = i < rowBytes ? pixels[imageRow + i] : 0u;
            if (file[fileRow + i] != expected) {
                abort();
            }
        }
    }
    return 0;
}
