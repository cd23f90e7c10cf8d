// fuzz_support.h - whole-file helpers shared by the fuzz targets. A target
// that cannot set up its own files aborts: that is a broken harness, and
// libFuzzer must not count it as a clean run.
#ifndef KADROMIX_FUZZ_SUPPORT_H
#define KADROMIX_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

inline bool writeWhole(const char *name, const std::uint8_t *data, std::size_t size)
{
    FILE *file = fopen(name, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

inline std::vector<unsigned char> readWhole(const char *name)
{
    std::vector<unsigned char> out;
    FILE *file = fopen(name, "rb");
    if (file == nullptr) {
        abort();
    }
    unsigned char chunk[8192];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        out.insert(out.end(), chunk, chunk + got);
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        abort();
    }
    return out;
}

#endif
