// bench_bmp.cpp - time to write a 4099 x 3001 BMP with write_bmp_24b and
// write_bmp_idx, against two references run in the same process:
//   Floor*  the same file bytes written with one fwrite per row and one per
//           row padding, through plain stdio - no writer can do much less;
//   Stb24   stbi_write_bmp (24-bit, 3 components), a widely used writer.
// The odd width makes every row need padding (3 bytes at 24 bits, 1 at 8).
//
// Facts relied on: the files go to /dev/shm when it exists (memory, so disk
// noise stays out of the numbers), else TMPDIR or /tmp; wall-clock time is
// reported because the work is mostly copying inside write().
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "common.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

constexpr std::int32_t WIDTH = 4099;
constexpr std::int32_t HEIGHT = 3001;

// A fresh directory for one benchmark's output file; empty on failure.
static std::string makeScratchDir()
{
    struct stat info;
    const char *tmp = std::getenv("TMPDIR");
    std::string base = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm"
                     : tmp != nullptr && *tmp != '\0'                      ? tmp
                                                                            : "/tmp";
    std::string pattern = base + "/kadromix-bench-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

static void removeScratch(const std::string &dir, const std::string &file)
{
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// Pixel bytes that are not all alike, so nothing can shortcut them.
static std::vector<unsigned char> patternBytes(std::size_t count)
{
    std::vector<unsigned char> bytes(count);
    std::uint32_t x = 12345;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// The floor: the file's bytes, headers as one block, then per row one fwrite
// of the row and one of its padding, bottom row first like the writers.
static void writeFloor(const char *path, const std::vector<unsigned char> &headers,
                       const unsigned char *pixels, std::size_t rowBytes)
{
    static const unsigned char zeros[3] = {0, 0, 0};
    const std::size_t pad = (0 - rowBytes) & 3u;
    FILE *stream = std::fopen(path, "wb");
    if (stream == nullptr)
        return;
    std::fwrite(headers.data(), 1, headers.size(), stream);
    for (std::int32_t row = HEIGHT - 1; row >= 0; --row) {
        std::fwrite(pixels + static_cast<std::size_t>(row) * rowBytes, 1, rowBytes, stream);
        if (pad != 0)
            std::fwrite(zeros, 1, pad, stream);
    }
    std::fclose(stream);
}

static void reportFileSize(benchmark::State &state, const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        state.SkipWithError("no output file");
        return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
                            * static_cast<std::int64_t>(info.st_size));
}

// Times `write(path, pixels)` over an image of `pixelBytes` patterned bytes,
// each benchmark in a scratch directory of its own.
template <typename Write>
static void timeWrites(benchmark::State &state, std::size_t pixelBytes, Write write)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(pixelBytes);
    for (auto _ : state)
        write(path.c_str(), pixels.data());
    reportFileSize(state, path);
    removeScratch(dir, path);
}

static constexpr std::size_t PIXELS = std::size_t{WIDTH} * HEIGHT;

static void Bmp24(benchmark::State &state)
{
    timeWrites(state, 3 * PIXELS, [](const char *path, const unsigned char *pixels) {
        write_bmp_24b(path, WIDTH, HEIGHT, pixels);
    });
}

static void Floor24(benchmark::State &state)
{
    const std::vector<unsigned char> headers(54);
    timeWrites(state, 3 * PIXELS, [&headers](const char *path, const unsigned char *pixels) {
        writeFloor(path, headers, pixels, 3u * WIDTH);
    });
}

static void Stb24(benchmark::State &state)
{
    timeWrites(state, 3 * PIXELS, [](const char *path, const unsigned char *pixels) {
        stbi_write_bmp(path, WIDTH, HEIGHT, 3, pixels);
    });
}

static void BmpIdx(benchmark::State &state)
{
    const auto red = patternBytes(768), green = patternBytes(769), blue = patternBytes(770);
    timeWrites(state, PIXELS, [&](const char *path, const unsigned char *pixels) {
        write_bmp_idx(path, WIDTH, HEIGHT, 0, pixels, red.data(), green.data(), blue.data(), 4);
    });
}

static void FloorIdx(benchmark::State &state)
{
    const std::vector<unsigned char> headers(1078);
    timeWrites(state, PIXELS, [&headers](const char *path, const unsigned char *pixels) {
        writeFloor(path, headers, pixels, WIDTH);
    });
}

BENCHMARK(Bmp24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Stb24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BmpIdx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FloorIdx)->Unit(benchmark::kMillisecond)->UseRealTime();
