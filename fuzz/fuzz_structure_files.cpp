// fuzz_structure_files.cpp - imports section files of arbitrary contents and
// lengths into a level image, then exports the section again.
//
// Input layout: the first byte's low 7 bits pick the row of the section
// table. With its top bit clear the rest of the input is the section file's
// contents. With it set, the second byte sets the file's length to the
// section's size -128..+127 and the rest is repeated to fill it: the large
// sections (up to 32768 bytes) are thus met shorter than, exactly as long as
// and longer than their size without inputs of that length. Checked: every byte of the image is either its original or the
// matching byte of the file (the file's first `size` bytes land at the
// section's offset, nothing else changes), and an export right after the
// import writes exactly the section as it now stands.
#include "kadromix.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<unsigned char> originalImage()
{
    std::vector<unsigned char> image(LEVEL_FILE_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<unsigned char>((i * 131u + (i >> 9)) & 0xFFu);
    }
    return image;
}

// Memory-backed when the system has it: the target does file I/O every run.
char workFolder[] = "/dev/shm/kadromix-fuzz-XXXXXX";

void removeWorkFolder()
{
    rmdir(workFolder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Section files go to a private folder (named by full path, so the
    // fuzzer's own relative corpus paths keep working), and the operations'
    // dialogue stays off the fuzzer's output.
    if (mkdtemp(workFolder) == nullptr) {
        abort();
    }
    atexit(removeWorkFolder);
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const LevelSection &section = levelSections[(data[0] & 0x7Fu) % LEVEL_SECTION_COUNT];
    static std::vector<std::uint8_t> sized;
    const std::uint8_t *contents = data + 1;
    std::size_t length = size - 1;
    if ((data[0] & 0x80u) != 0 && size >= 2) {
        const long wanted = static_cast<long>(section.size) + data[1] - 128;
        sized.assign(wanted > 0 ? static_cast<std::size_t>(wanted) : 0, 0);
        for (std::size_t i = 0; size > 2 && i < sized.size(); ++i) {
            sized[i] = data[2 + i % (size - 2)];
        }
        contents = sized.data();
        length = sized.size();
    }
    const std::string path = std::string(workFolder) + "/" + section.fileName;
    const char *name = path.c_str();
    if (!writeWhole(name, contents, length)) {
        abort();
    }

    static const std::vector<unsigned char> original = originalImage();
    static std::vector<unsigned char> image;
    image = original;
    if (loadStructureFromFile(name, image.data() + section.offset, section.size) != 0) {
        abort();
    }
    // Compared in whole ranges: before the section, the part taken from the
    // file, the rest of the section, after the section.
    const std::size_t loaded = length < section.size ? length : section.size;
    const std::size_t end = section.offset + section.size;
    if (memcmp(image.data(), original.data(), section.offset) != 0 ||
        memcmp(image.data() + section.offset, contents, loaded) != 0 ||
        memcmp(image.data() + section.offset + loaded, original.data() + section.offset + loaded,
               section.size - loaded) != 0 ||
        memcmp(image.data() + end, original.data() + end, LEVEL_FILE_SIZE - end) != 0) {
        abort();
    }

    if (saveStructureToFile(name, image.data() + section.offset, section.size) != 0) {
        abort();
    }
    const std::vector<unsigned char> exported = readWhole(name);
    if (exported.size() != section.size ||
        memcmp(exported.data(), contents, loaded) != 0 ||
        memcmp(exported.data() + loaded, original.data() + section.offset + loaded, section.size - loaded) != 0) {
        abort();
    }
    remove(name);
    return 0;
}
