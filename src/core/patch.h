// core/patch.h - patches that turn one whole file into another: BPS (with
// the CRC-32s of source, target and the patch itself) and IPS (no checksum
// at all), made and applied on buffers, so the command line and the web
// page share one reader and one writer.
//
// Facts relied on: both formats as publicly described (BPS: "BPS1", three
// varints, actions, three CRC-32s least significant byte first; IPS:
// "PATCH", records of a 3-byte offset and a 2-byte size, "EOF", an optional
// 3-byte truncation); the CRC-32 is core/checksum.h's. Nothing here does
// I/O or includes a platform header.
#ifndef KADROMIX_CORE_PATCH_H
#define KADROMIX_CORE_PATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum PatchFormat { PATCH_FORMAT_BPS, PATCH_FORMAT_IPS, PATCH_FORMAT_UNKNOWN };

// The format a patch file's first bytes say it is ("BPS1", "PATCH").
PatchFormat patchFormatOf(const unsigned char *patch, std::size_t size);

// A whole-file patch that turns source into target (metadata empty for BPS).
// Returns true, or false with *why when the format cannot express it (IPS:
// offsets past 16 MiB, say).
bool makePatch(PatchFormat format, const unsigned char *source, std::size_t sourceSize,
               const unsigned char *target, std::size_t targetSize,
               std::vector<unsigned char> *patch, std::string *why);

// What applying a patch came to. A type of its own, so that it is never
// taken for another family's 0/1/2; the constants name its values.
enum class PatchResult {
    Applied,         // *target holds the result (BPS: its CRC-32 checked)
    Bad,             // malformed, truncated or hostile patch; *why says how
    WrongSource,     // BPS: the file is not the patch's source; *why gives both CRC-32s
    AlreadyApplied,  // BPS: the file already equals the patch's target
};
constexpr PatchResult PATCH_APPLIED = PatchResult::Applied;
constexpr PatchResult PATCH_BAD = PatchResult::Bad;
constexpr PatchResult PATCH_WRONG_SOURCE = PatchResult::WrongSource;
constexpr PatchResult PATCH_ALREADY_APPLIED = PatchResult::AlreadyApplied;

// Applies the patch to the whole file `source`; nothing is allocated in
// proportion to a size the patch merely claims.
PatchResult applyPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                       std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why);

// ---- Beyond the shared interface ------------------------------------------------

// The largest source or target either format is made or applied for here. A
// level is 116,010 bytes; this leaves room for any tail a level file has
// been seen with, while a patch claiming gigabytes is refused before
// anything is done for it. IPS reaches 16 MiB and a record past it at most.
constexpr std::size_t PATCH_FILE_MAX = std::size_t{64} << 20;

// IPS cannot tell a wrong source, so a patch that would change the file's
// size is refused as well: records reaching past the end of the file, or a
// truncation to another size. makePatch refuses IPS for files of different
// sizes for the same reason.
constexpr std::size_t IPS_OFFSET_LIMIT = std::size_t{1} << 24;
constexpr std::size_t IPS_EOF_OFFSET = 0x454F46;  // reads as "EOF"

// What a BPS patch's header and trailer say, for reports. Filled by
// readBpsHeader only from bytes that are there.
struct BpsHeader {
    std::uint64_t sourceSize;
    std::uint64_t targetSize;
    std::uint32_t sourceCrc;
    std::uint32_t targetCrc;
    std::size_t metadataSize;
    std::size_t actionsStart;  // offset of the first action in the patch
};

// Checks the magic, the patch's own CRC-32, the three varints, the metadata
// and the size limit: true when the header is fine, else false with *why.
bool readBpsHeader(const unsigned char *patch, std::size_t patchSize, BpsHeader *header, std::string *why);

// The number of bytes of the varint encoding of n.
std::size_t bpsVarintSize(std::uint64_t n);

// The two formats one by one, as makePatch and applyPatch call them.
bool makeBpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why);
PatchResult applyBpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                          std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why);
bool makeIpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why);
PatchResult applyIpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                          std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why);

#endif
