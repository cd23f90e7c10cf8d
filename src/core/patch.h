// core/patch.h - patches that turn one whole file into another: BPS (with
// the CRC-32s of source, target and the patch itself) and IPS (no checksum
// at all), made and applied on buffers, so the command line and the web
// page share one reader and one writer.
//
// Facts relied on: both formats as publicly described (BPS: "BPS1", three
// varints, actions, three CRC-32s least significant byte first; IPS:
// "PATCH", records of a 3-byte offset and a 2-byte size, "EOF", an optional
// 3-byte truncation); the CRC-32 is core/checksum.h's. Nothing here does
// I/O, includes a platform header or starts a thread: long work reports its
// progress through a callback (PatchProgress), and making a BPS patch can
// also be driven in slices (BpsMaker) by a caller that must stay
// responsive between them, such as the web page's worker.
#ifndef KADROMIX_CORE_PATCH_H
#define KADROMIX_CORE_PATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum PatchFormat { PATCH_FORMAT_BPS, PATCH_FORMAT_IPS, PATCH_FORMAT_UNKNOWN };

// The format a patch file's first bytes say it is ("BPS1", "PATCH").
PatchFormat patchFormatOf(const unsigned char *patch, std::size_t size);

// Progress of long work, for a front end that shows it and may stop it:
// `report` is called about every PATCH_PROGRESS_STEP units of work, and
// once at the end, with the work done so far and the whole of it (bytes of
// the files, each step's weighed by about the time a byte of it takes;
// only their ratio means anything). A false return stops the work: making
// fails with *why "cancelled", applying with PATCH_CANCELLED. Only BPS
// reports: IPS is one pass over the file.
struct PatchProgress {
    bool (*report)(void *context, std::uint64_t done, std::uint64_t total);
    void *context;
};
constexpr std::uint64_t PATCH_PROGRESS_STEP = std::uint64_t{1} << 20;

// A whole-file patch that turns source into target (metadata empty for BPS).
// Returns true, or false with *why when the format cannot express it (IPS:
// offsets past 16 MiB, say), a file is larger than PATCH_FILE_MAX, the
// memory it needs cannot be had, or `progress` said stop.
bool makePatch(PatchFormat format, const unsigned char *source, std::size_t sourceSize,
               const unsigned char *target, std::size_t targetSize,
               std::vector<unsigned char> *patch, std::string *why, const PatchProgress *progress = nullptr);

// What applying a patch came to. A type of its own, so that it is never
// taken for another family's 0/1/2; the constants name its values.
enum class PatchResult {
    Applied,         // *target holds the result (BPS: its CRC-32 checked)
    Bad,             // malformed, truncated or hostile patch; *why says how
    WrongSource,     // BPS: the file is not the patch's source; *why gives both CRC-32s
    AlreadyApplied,  // BPS: the file already equals the patch's target, and the
                     // patch's actions are sound for its source and target sizes
    NoMemory,        // the result does not fit the memory there is; *why says how large
    Cancelled,       // `progress` said stop
};
constexpr PatchResult PATCH_APPLIED = PatchResult::Applied;
constexpr PatchResult PATCH_BAD = PatchResult::Bad;
constexpr PatchResult PATCH_WRONG_SOURCE = PatchResult::WrongSource;
constexpr PatchResult PATCH_ALREADY_APPLIED = PatchResult::AlreadyApplied;
constexpr PatchResult PATCH_NO_MEMORY = PatchResult::NoMemory;
constexpr PatchResult PATCH_CANCELLED = PatchResult::Cancelled;

// How much of a patch applyPatch checks before its actions: all of it, or
// all but a BPS patch's own CRC-32, which a caller that applies one patch
// to many files found right once (patchRefusal) on the same bytes. Nothing
// is trusted unchecked by that: the result is still held to the CRC-32 the
// patch gives its target, and a patch damaged since is refused by it.
enum class PatchCheck { Whole, OwnCrcKnown };

// Applies the patch to the whole file `source`. Memory for the result is
// set aside once the patch's own CRC-32 and its source are found right,
// for the size it states (at most PATCH_FILE_MAX), before anything is
// made; memory that cannot be had is PATCH_NO_MEMORY, never an exception.
PatchResult applyPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                       std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why,
                       const PatchProgress *progress = nullptr, PatchCheck check = PatchCheck::Whole);

// ---- Beyond the shared interface ------------------------------------------------

// The largest source or target either format is made or applied for here:
// 128 MiB. A level is 116,010 bytes; this leaves room for any tail a level
// file has been seen with (the benchmarks use tails of 64 MiB), while a
// patch claiming gigabytes is refused before anything is done for it. The
// bound is what the memory of the work allows: applying holds the patch,
// the file and the result (at most about 3 x 128 MiB), making holds both
// files, the patch and the encoder's tables (at most about 3.4 x 128 MiB,
// see makeBpsPatch), which a 32-bit process and the web page's WebAssembly
// memory (2 GiB at most) both have room for. IPS reaches 16 MiB and a
// record past it at most. File positions fit 32 bits in the encoder.
constexpr std::size_t PATCH_FILE_MAX = std::size_t{128} << 20;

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

// Checks the magic, the patch's own CRC-32 (unless `check` says it is
// known), the three varints, the metadata and the size limit: true when the
// header is fine, else false with *why.
bool readBpsHeader(const unsigned char *patch, std::size_t patchSize, BpsHeader *header, std::string *why,
                   PatchCheck check = PatchCheck::Whole);

// The number of bytes of the varint encoding of n.
std::size_t bpsVarintSize(std::uint64_t n);

// The two formats one by one, as makePatch and applyPatch call them.
//
// makeBpsPatch costs time in proportion to sourceSize + targetSize on any
// input. Its memory, all set aside before the work starts: a patch buffer
// as large as the target given as literals (targetSize and at most 32
// bytes; no patch made is larger) and tables of at most (sourceSize +
// targetSize) / 8 + 20 MiB. With the two files that is at most 2.2 x
// (sourceSize + targetSize) + 20 MiB.
bool makeBpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why,
                  const PatchProgress *progress = nullptr);
PatchResult applyBpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                  std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why,
                  const PatchProgress *progress = nullptr, PatchCheck check = PatchCheck::Whole);
bool makeIpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why);
PatchResult applyIpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                          std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why);

// ---- Making a BPS patch in slices ------------------------------------------------
//
// For a caller that cannot wait for the whole of makeBpsPatch and has no
// thread to run it on (the web page's worker, which must read its messages
// between slices to be stopped): start, run slice after slice until
// finished, showing the progress between them, then take the patch; free
// in every case, also to stop early. The files must stay as they are and
// in place until then. makeBpsPatch is this, run to the end.
struct BpsMaker;

// Sets aside all the memory the patch will need; nullptr with *why when a
// file is larger than PATCH_FILE_MAX or the memory cannot be had.
BpsMaker *bpsMakerStart(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                        std::size_t targetSize, std::string *why);

// Goes on for about `work` more units of work (see bpsMakerWork; a unit
// is about one byte compared or one position indexed) and returns true
// once the patch is made.
bool bpsMakerRun(BpsMaker *maker, std::uint64_t work);

// The progress so far, as PatchProgress reports it.
void bpsMakerProgress(const BpsMaker *maker, std::uint64_t *done, std::uint64_t *total);

// The encoder's count of its own work: bytes compared, candidates looked
// at and positions hashed or indexed. It grows in proportion to the files'
// sizes whatever they hold; the tests hold it to that.
std::uint64_t bpsMakerWork(const BpsMaker *maker);

// Once bpsMakerRun returned true: the patch, swapped into *patch.
void bpsMakerTake(BpsMaker *maker, std::vector<unsigned char> *patch);

void bpsMakerFree(BpsMaker *maker);

// Sets aside room for `size` bytes in *bytes without the exception a
// std::vector throws when memory runs out: false when it cannot be had.
bool reserveBytes(std::vector<unsigned char> *bytes, std::size_t size);

#endif
