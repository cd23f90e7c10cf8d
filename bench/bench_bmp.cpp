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

static void Bmp24(benchmark::State &state)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(3u * WIDTH * HEIGHT);
    for (auto _ : state)
        write_bmp_24b(path.c_str(), WIDTH, HEIGHT, pixels.data());
    reportFileSize(state, path);
    removeScratch(dir, path);
}

static void Floor24(benchmark::State &state)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(3u * WIDTH * HEIGHT);
    const std::vector<unsigned char> headers(54);
    for (auto _ : state)
        writeFloor(path.c_str(), headers, pixels.data(), 3u * WIDTH);
    reportFileSize(state, path);
    removeScratch(dir, path);
}

static void Stb24(benchmark::State &state)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(3u * WIDTH * HEIGHT);
    for (auto _ : state)
        stbi_write_bmp(path.c_str(), WIDTH, HEIGHT, 3, pixels.data());
    reportFileSize(state, path);
    removeScratch(dir, path);
}

static void BmpIdx(benchmark::State &state)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(std::size_t{WIDTH} * HEIGHT);
    const auto red = patternBytes(768), green = patternBytes(769), blue = patternBytes(770);
    for (auto _ : state)
        write_bmp_idx(path.c_str(), WIDTH, HEIGHT, 0, pixels.data(), red.data(), green.data(),
                      blue.data(), 4);
    reportFileSize(state, path);
    removeScratch(dir, path);
}

static void FloorIdx(benchmark::State &state)
{
    const std::string dir = makeScratchDir();
    if (dir.empty()) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string path = dir + "/image.bmp";
    const auto pixels = patternBytes(std::size_t{WIDTH} * HEIGHT);
    const std::vector<unsigned char> headers(1078);
    for (auto _ : state)
        writeFloor(path.c_str(), headers, pixels.data(), WIDTH);
    reportFileSize(state, path);
    removeScratch(dir, path);
}

BENCHMARK(Bmp24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Floor24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Stb24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BmpIdx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FloorIdx)->Unit(benchmark::kMillisecond)->UseRealTime();
