// test_patch.cpp - the BPS and IPS codec of the level core: round trips on
// a table of edit kinds, the BPS encoder's use of its four actions (a moved
// or repeated run must cost a few bytes, not the run), its work on inputs
// that defeat a naive matcher (counted, and held to grow in proportion to
// the input), making a patch in slices with progress and a stop, the
// refusals of a wrong, already patched or size-changing file, and a table
// of hand-built bad patches, each of which must be refused with nothing
// produced.
//
// Relies on: hand-built BPS patches get a correct patch CRC-32 (bpsSealed),
// so each bad case is refused for its own fault and not for the checksum;
// the encoder's work count (bpsMakerWork) counts every byte it compares and
// every position it indexes.
#include "core/checksum.h"
#include "core/level_layout.h"
#include "core/patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (unsigned char &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

Bytes level(std::uint32_t seed)
{
    Bytes image;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        const Bytes part = pattern(levelSections[row].size, seed * 100 + static_cast<std::uint32_t>(row));
        image.insert(image.end(), part.begin(), part.end());
    }
    return image;
}

std::size_t sectionStart(std::size_t row)
{
    return levelSections[row].offset;
}

struct EditKind {
    const char *name;
    Bytes (*edit)(const Bytes &original);
    std::size_t bpsMax;  // the largest BPS patch that still counts as using the right actions
    bool ipsPossible;    // IPS keeps the size
};

Bytes fewBytes(const Bytes &a)
{
    Bytes b = a;
    b[3] ^= 0xff;
    b[sectionStart(5) + 100] ^= 0x5a;
    b[LEVEL_FILE_SIZE - 1] ^= 1;
    return b;
}

Bytes sectionRewritten(const Bytes &a)
{
    Bytes b = a;
    const Bytes fresh = pattern(levelSections[5].size, 999);
    std::copy(fresh.begin(), fresh.end(), b.begin() + static_cast<long>(sectionStart(5)));
    return b;
}

// 2,000 bytes of section 2 move 5,000 bytes later; what was there moves up.
Bytes runMoved(const Bytes &a)
{
    Bytes b = a;
    const std::size_t from = sectionStart(1) + 1000;
    const std::size_t run = 2000;
    const std::size_t shift = 5000;
    std::copy(a.begin() + static_cast<long>(from + run), a.begin() + static_cast<long>(from + run + shift),
              b.begin() + static_cast<long>(from));
    std::copy(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(from + run),
              b.begin() + static_cast<long>(from + shift));
    return b;
}

// A 300-byte record of section 5 repeated ten times over what followed it.
Bytes runRepeated(const Bytes &a)
{
    Bytes b = a;
    const std::size_t from = sectionStart(4) + 600;
    for (std::size_t copy = 1; copy <= 10; ++copy) {
        std::copy(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(from + 300),
                  b.begin() + static_cast<long>(from + copy * 300));
    }
    return b;
}

// 3,000 bytes of section 2 copied into the middle of section 6.
Bytes movedAcrossSections(const Bytes &a)
{
    Bytes b = a;
    std::copy(a.begin() + static_cast<long>(sectionStart(1) + 7000),
              a.begin() + static_cast<long>(sectionStart(1) + 10000),
              b.begin() + static_cast<long>(sectionStart(5) + 4000));
    return b;
}

Bytes unrelated(const Bytes &)
{
    return level(77);
}

Bytes identical(const Bytes &a)
{
    return a;
}

// The file as it is, tail and all: a tail that changes and grows.
Bytes tailGrown(const Bytes &a)
{
    Bytes b = fewBytes(a);
    const Bytes tail = pattern(5000, 31);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes cutToLevel(const Bytes &a)
{
    return Bytes(a.begin(), a.begin() + static_cast<long>(LEVEL_FILE_SIZE - 10));
}

const EditKind EDIT_KINDS[] = {
    {"few_bytes", fewBytes, 40, true},
    {"section_rewritten", sectionRewritten, 26100 + 40, true},
    {"run_moved_within_section", runMoved, 60, true},
    {"run_repeated", runRepeated, 40, true},
    {"moved_across_sections", movedAcrossSections, 40, true},
    {"unrelated_levels", unrelated, LEVEL_FILE_SIZE + 40, true},
    {"identical", identical, 30, true},
    {"tail_grown", tailGrown, 5000 + 60, false},
    {"file_shortened", cutToLevel, 40, false},
};

class PatchRoundTrip : public ::testing::TestWithParam<EditKind> {};

TEST_P(PatchRoundTrip, BpsTurnsOriginalIntoModdedAndKnowsBothEnds)
{
    const Bytes original = level(1);
    const Bytes modded = GetParam().edit(original);
    Bytes patch;
    std::string why;
    ASSERT_TRUE(makePatch(PATCH_FORMAT_BPS, original.data(), original.size(), modded.data(), modded.size(),
                          &patch, &why))
        << why;
    EXPECT_EQ(patchFormatOf(patch.data(), patch.size()), PATCH_FORMAT_BPS);
    EXPECT_LE(patch.size(), GetParam().bpsMax);
    Bytes result;
    const bool same = original == modded;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), original.data(), original.size(), &result, &why),
              same ? PATCH_ALREADY_APPLIED : PATCH_APPLIED)
        << why;
    if (!same) {
        EXPECT_EQ(result, modded);
    }
    EXPECT_EQ(applyPatch(patch.data(), patch.size(), modded.data(), modded.size(), &result, &why),
              PATCH_ALREADY_APPLIED);
    const Bytes stranger = level(5);
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), stranger.data(), stranger.size(), &result, &why),
              PATCH_WRONG_SOURCE);
    EXPECT_TRUE(result.empty());
    char crcs[2][9];
    snprintf(crcs[0], sizeof crcs[0], "%08lx", static_cast<unsigned long>(crc32Of(stranger.data(), stranger.size())));
    snprintf(crcs[1], sizeof crcs[1], "%08lx", static_cast<unsigned long>(crc32Of(original.data(), original.size())));
    EXPECT_NE(why.find(crcs[0]), std::string::npos) << why;
    EXPECT_NE(why.find(crcs[1]), std::string::npos) << why;
}

TEST_P(PatchRoundTrip, IpsTurnsOriginalIntoModdedOrRefusesASizeChange)
{
    const Bytes original = level(1);
    const Bytes modded = GetParam().edit(original);
    Bytes patch;
    std::string why;
    const bool made =
        makePatch(PATCH_FORMAT_IPS, original.data(), original.size(), modded.data(), modded.size(), &patch, &why);
    ASSERT_EQ(made, GetParam().ipsPossible) << why;
    if (!made) {
        EXPECT_NE(why.find("BPS"), std::string::npos) << why;
        return;
    }
    EXPECT_EQ(patchFormatOf(patch.data(), patch.size()), PATCH_FORMAT_IPS);
    Bytes result;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), original.data(), original.size(), &result, &why),
              PATCH_APPLIED)
        << why;
    EXPECT_EQ(result, modded);
}

INSTANTIATE_TEST_SUITE_P(EditKinds, PatchRoundTrip, ::testing::ValuesIn(EDIT_KINDS),
                         [](const ::testing::TestParamInfo<EditKind> &row) { return std::string(row.param.name); });

// ---- The encoder's work ----------------------------------------------------------------
//
// Inputs on which a matcher that tries every candidate, or compares each
// to its end, does work growing with the square of the size: every
// position a failed candidate (random), every candidate matching to the
// end (runs, periods longer than any hash window, a block moved by one
// byte), chains thousands of candidates long (text of few words).

struct Pair {
    Bytes source;
    Bytes target;
};

Bytes periodic(std::size_t size, std::size_t period, std::uint32_t seed, std::size_t phase)
{
    const Bytes block = pattern(period, seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = block[(i + phase) % period];
    }
    return bytes;
}

Bytes words(std::size_t size, std::uint32_t seed)
{
    static const char *const vocabulary[] = {"the ", "agent ", "city ", "of ", "and ", "mission ", "weapon ",
                                             "street ", "guard ", "a ", "to ", "in ", "door ", "vehicle "};
    const Bytes picks = pattern(size, seed);
    Bytes bytes;
    for (std::size_t i = 0; bytes.size() < size; ++i) {
        const char *word = vocabulary[picks[i] % 14];
        bytes.insert(bytes.end(), word, word + strlen(word));
    }
    bytes.resize(size);
    return bytes;
}

// Runs of `byte` 997 bytes long, each followed by 3 bytes of a pattern.
Bytes runs(std::size_t size, unsigned char byte)
{
    Bytes bytes(size, byte);
    const Bytes breaks = pattern(size, 10);
    for (std::size_t i = 997; i < size; i += 1000) {
        for (std::size_t j = i; j < i + 3 && j < size; ++j) {
            bytes[j] = breaks[j];
        }
    }
    return bytes;
}

struct HardInput {
    const char *name;
    Pair (*make)(std::size_t size);
    std::size_t patchMax;  // bytes beyond the literals the input needs, and per 1,000 bytes of it
    std::size_t perBlock;
    bool literals;         // the target's new bytes are all literals
};

const HardInput HARD_INPUTS[] = {
    {"random", [](std::size_t n) { return Pair{pattern(n, 1), pattern(n, 2)}; }, 64, 0, true},
    {"runs_of_one_byte_in_both", [](std::size_t n) { return Pair{Bytes(n, 'A'), runs(n, 'A')}; }, 64, 12, false},
    {"new_runs_of_one_byte", [](std::size_t n) { return Pair{pattern(n, 3), runs(n, 0)}; }, 64, 12, false},
    {"period_longer_than_any_hash_window",
     [](std::size_t n) { return Pair{periodic(n, 1000, 4, 0), periodic(n, 1000, 4, 500)}; }, 64, 0, false},
    {"new_periodic_data", [](std::size_t n) { return Pair{pattern(n, 5), periodic(n, 1000, 6, 0)}; }, 1100, 0,
     false},
    {"block_moved_by_one_byte",
     [](std::size_t n) {
         const Bytes source = pattern(n, 7);
         Bytes target = {0x5a};
         target.insert(target.end(), source.begin(), source.end() - 1);
         return Pair{source, target};
     },
     64, 0, false},
    {"text_of_few_words", [](std::size_t n) { return Pair{words(n, 8), words(n, 9)}; }, 0, 0, false},
};

struct Scale {
    const char *name;
    std::size_t size;  // of source and target each; the test also makes them 4 times as large
};

// Both searches: files up to 1 MiB together get the thorough one.
const Scale SCALES[] = {{"small_files", 64 << 10}, {"large_files", 640 << 10}};

class EncoderWork : public ::testing::TestWithParam<std::tuple<HardInput, Scale>> {};

std::uint64_t workToMake(const Pair &pair, Bytes *patch)
{
    std::string why;
    BpsMaker *maker = bpsMakerStart(pair.source.data(), pair.source.size(), pair.target.data(), pair.target.size(), &why);
    EXPECT_NE(maker, nullptr) << why;
    if (maker == nullptr) {
        return 0;
    }
    while (!bpsMakerRun(maker, 1 << 16)) {
    }
    const std::uint64_t work = bpsMakerWork(maker);
    bpsMakerTake(maker, patch);
    bpsMakerFree(maker);
    return work;
}

TEST_P(EncoderWork, RoundTripsAndGrowsInProportionToTheInput)
{
    const HardInput &input = std::get<0>(GetParam());
    const std::size_t n = std::get<1>(GetParam()).size;
    std::uint64_t work[2] = {0, 0};
    for (int scale = 0; scale < 2; ++scale) {
        const Pair pair = input.make(scale == 0 ? n : 4 * n);
        Bytes patch;
        work[scale] = workToMake(pair, &patch);
        const std::size_t size = pair.target.size();
        const std::size_t bound =
            input.patchMax == 0 ? size : (input.literals ? size : 0) + input.patchMax + input.perBlock * size / 1000;
        EXPECT_LE(patch.size(), bound) << "size " << size;
        Bytes result;
        std::string why;
        ASSERT_EQ(applyPatch(patch.data(), patch.size(), pair.source.data(), pair.source.size(), &result, &why),
                  PATCH_APPLIED)
            << why;
        EXPECT_TRUE(result == pair.target) << "size " << size;
    }
    // Four times the input, at most about four times the work (less where
    // a source too large for the chains is indexed only around the target
    // position); a search that is quadratic somewhere does sixteen times.
    EXPECT_GE(work[0], n);
    EXPECT_LE(static_cast<double>(work[1]), 4.5 * static_cast<double>(work[0])) << work[0] << " then " << work[1];
}

INSTANTIATE_TEST_SUITE_P(HardInputs, EncoderWork, ::testing::Combine(::testing::ValuesIn(HARD_INPUTS), ::testing::ValuesIn(SCALES)),
                         [](const ::testing::TestParamInfo<std::tuple<HardInput, Scale>> &row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// A source larger than its chains is indexed ahead of the target position
// from the first one on: a short block moved near the start (too short for
// the sampled windows) is a copy, not 40 new bytes.
TEST(BpsPatch, AShortBlockMovedNearTheStartOfALargeSourceIsCopied)
{
    const Bytes source = pattern(3 << 20, 15);
    Bytes target = source;
    std::copy(source.begin() + 201000, source.begin() + 201040, target.begin() + 1000);
    Bytes patch;
    std::string why;
    ASSERT_TRUE(makePatch(PATCH_FORMAT_BPS, source.data(), source.size(), target.data(), target.size(), &patch, &why))
        << why;
    EXPECT_LT(patch.size(), 50u);
    Bytes result;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), source.data(), source.size(), &result, &why), PATCH_APPLIED)
        << why;
    EXPECT_TRUE(result == target);
}

// ---- Slices, progress and a stop -----------------------------------------------------

struct Progress {
    std::uint64_t lastDone = 0;
    std::uint64_t total = 0;
    int calls = 0;
    bool backwards = false;
    int stopAfter = -1;
};

bool noteProgress(void *context, std::uint64_t done, std::uint64_t total)
{
    Progress *p = static_cast<Progress *>(context);
    p->backwards = p->backwards || done < p->lastDone || (p->total != 0 && total != p->total) || done > total;
    p->lastDone = done;
    p->total = total;
    ++p->calls;
    return p->stopAfter < 0 || p->calls < p->stopAfter;
}

TEST(BpsMaker, SlicesMakeTheSamePatchAndProgressRunsForwardToTheEnd)
{
    const Bytes source = pattern(3 << 20, 11);
    Bytes target = source;
    const Bytes fresh = pattern(1 << 20, 12);
    std::copy(fresh.begin(), fresh.end(), target.begin() + (1 << 20));
    Bytes whole;
    Progress progress;
    const PatchProgress hook{noteProgress, &progress};
    std::string why;
    ASSERT_TRUE(makePatch(PATCH_FORMAT_BPS, source.data(), source.size(), target.data(), target.size(), &whole, &why,
                          &hook))
        << why;
    EXPECT_GT(progress.calls, 3);
    EXPECT_FALSE(progress.backwards);
    EXPECT_EQ(progress.lastDone, progress.total);

    BpsMaker *maker = bpsMakerStart(source.data(), source.size(), target.data(), target.size(), &why);
    ASSERT_NE(maker, nullptr) << why;
    int slices = 1;
    while (!bpsMakerRun(maker, 1000)) {
        ++slices;
    }
    Bytes sliced;
    bpsMakerTake(maker, &sliced);
    bpsMakerFree(maker);
    EXPECT_GT(slices, 100);
    EXPECT_TRUE(sliced == whole);

    Bytes result;
    Progress applying;
    const PatchProgress applyHook{noteProgress, &applying};
    ASSERT_EQ(applyPatch(whole.data(), whole.size(), source.data(), source.size(), &result, &why, &applyHook),
              PATCH_APPLIED)
        << why;
    EXPECT_TRUE(result == target);
    EXPECT_GT(applying.calls, 2);
    EXPECT_FALSE(applying.backwards);
    EXPECT_EQ(applying.lastDone, applying.total);
}

TEST(BpsMaker, AProgressHookThatSaysStopStopsMakingAndApplying)
{
    const Bytes source = pattern(2 << 20, 13);
    const Bytes target = pattern(2 << 20, 14);
    Bytes patch = {1};
    Progress stop;
    stop.stopAfter = 2;
    const PatchProgress hook{noteProgress, &stop};
    std::string why;
    EXPECT_FALSE(makePatch(PATCH_FORMAT_BPS, source.data(), source.size(), target.data(), target.size(), &patch, &why,
                           &hook));
    EXPECT_EQ(why, "cancelled");
    EXPECT_EQ(stop.calls, 2);
    EXPECT_TRUE(patch.empty());

    ASSERT_TRUE(makePatch(PATCH_FORMAT_BPS, source.data(), source.size(), target.data(), target.size(), &patch, &why))
        << why;
    Progress stopApplying;
    stopApplying.stopAfter = 2;
    const PatchProgress applyHook{noteProgress, &stopApplying};
    Bytes result = {1};
    EXPECT_EQ(applyPatch(patch.data(), patch.size(), source.data(), source.size(), &result, &why, &applyHook),
              PATCH_CANCELLED);
    EXPECT_TRUE(result.empty());
}

// Runs of one byte become run records, and a change at 0x454F46, where a
// record cannot start because its offset reads as "EOF", still lands.
TEST(IpsPatch, RunsAndTheOffsetThatReadsAsEofRoundTrip)
{
    const std::size_t size = IPS_EOF_OFFSET + 4000;
    Bytes original = pattern(size, 3);
    Bytes modded = original;
    for (std::size_t i = 100; i < 1100; ++i) {
        modded[i] = 0;
    }
    modded[IPS_EOF_OFFSET] ^= 0xff;
    modded[IPS_EOF_OFFSET + 1] ^= 0xff;
    for (std::size_t i = IPS_EOF_OFFSET + 100; i < IPS_EOF_OFFSET + 200; ++i) {
        modded[i] = 7;
    }
    Bytes patch;
    std::string why;
    ASSERT_TRUE(makePatch(PATCH_FORMAT_IPS, original.data(), size, modded.data(), size, &patch, &why)) << why;
    EXPECT_LT(patch.size(), 40u);  // two runs and one short record, not 1,100 bytes
    Bytes result;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), original.data(), size, &result, &why), PATCH_APPLIED) << why;
    EXPECT_EQ(result, modded);
}

TEST(IpsPatch, ChangesPastSixteenMebibytesCannotBeExpressed)
{
    const std::size_t size = IPS_OFFSET_LIMIT + 10;
    Bytes original(size, 1);
    Bytes modded = original;
    modded[IPS_OFFSET_LIMIT + 2] = 2;
    Bytes patch;
    std::string why;
    EXPECT_FALSE(makePatch(PATCH_FORMAT_IPS, original.data(), size, modded.data(), size, &patch, &why));
    EXPECT_NE(why.find("16 MiB"), std::string::npos) << why;
}

// ---- Bad patches --------------------------------------------------------------------

void varint(Bytes *out, std::uint64_t n)
{
    for (;;) {
        const auto x = static_cast<unsigned char>(n & 0x7f);
        n >>= 7;
        if (n == 0) {
            out->push_back(static_cast<unsigned char>(0x80 | x));
            return;
        }
        out->push_back(x);
        --n;
    }
}

void crcBytes(Bytes *out, std::uint32_t crc)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<unsigned char>(crc >> shift));
    }
}

const Bytes SOURCE = pattern(64, 8);

// "BPS1", the sizes, no metadata, the given actions, and the three CRC-32s,
// the target's being `targetCrc`.
Bytes bps(std::uint64_t sourceSize, std::uint64_t targetSize, const Bytes &actions, std::uint32_t targetCrc)
{
    Bytes out = {'B', 'P', 'S', '1'};
    varint(&out, sourceSize);
    varint(&out, targetSize);
    varint(&out, 0);
    out.insert(out.end(), actions.begin(), actions.end());
    crcBytes(&out, crc32Of(SOURCE.data(), SOURCE.size()));
    crcBytes(&out, targetCrc);
    crcBytes(&out, crc32Of(out.data(), out.size()));
    return out;
}

Bytes action(std::uint64_t command, std::uint64_t length, std::int64_t offset = 0, bool withOffset = false)
{
    Bytes out;
    varint(&out, ((length - 1) << 2) | command);
    if (withOffset) {
        const std::uint64_t magnitude = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
        varint(&out, magnitude << 1 | (offset < 0 ? 1 : 0));
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes sealed(Bytes body)
{
    crcBytes(&body, crc32Of(body.data(), body.size()));
    return body;
}

struct BadPatch {
    const char *name;
    Bytes patch;
    const char *reason;  // a phrase the refusal must hold
};

std::vector<BadPatch> badPatches()
{
    const Bytes good = bps(64, 8, action(0, 8), crc32Of(SOURCE.data(), 8));
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes corrupted = good;
    corrupted[7] ^= 1;
    Bytes overflow = {'B', 'P', 'S', '1'};
    overflow.insert(overflow.end(), 10, 0x7f);
    overflow.push_back(0xff);
    overflow.insert(overflow.end(), {0x80, 0x80});
    overflow.insert(overflow.end(), 8, 0);
    Bytes metadata = {'B', 'P', 'S', '1', 0xc0, 0x88, 0x90};  // 64, 8, then 16 bytes of metadata
    metadata.insert(metadata.end(), 8, 0);
    const std::uint32_t someCrc = 0x12345678;
    return {
        {"truncated", truncated, "CRC-32"},
        {"corrupted", corrupted, "CRC-32"},
        {"too_short", {'B', 'P', 'S', '1', 0x80}, "cut short"},
        {"varint_overflows", sealed(overflow), "too large"},
        {"gigabytes_claimed", bps(64, std::uint64_t{5} << 30, action(1, 1), someCrc), "claims a target"},
        {"metadata_longer_than_patch", sealed(metadata), "metadata"},
        {"source_read_past_source", bps(64, 80, action(0, 80), someCrc), "SourceRead"},
        {"source_copy_before_start", bps(64, 8, action(2, 4, -1, true), someCrc), "before the start"},
        {"source_copy_past_end", bps(64, 8, action(2, 8, 60, true), someCrc), "past the end of the source"},
        // The second copy moves forward from where the first ended, 62, by
        // 5: past the source's 64 bytes although 5 alone is not.
        {"source_copy_forward_from_later_offset_past_end",
         bps(64, 8, join({action(2, 2, 60, true), action(2, 1, 5, true)}), someCrc), "starts past the end of the source"},
        {"target_copy_before_anything_written", bps(64, 8, action(3, 8, 0, true), someCrc),
         "before anything is written"},
        {"target_copy_past_written", bps(64, 8, join({action(1, 2), {1, 2}, action(3, 6, 2, true)}), someCrc),
         "past the end of the target written"},
        {"target_read_past_actions", bps(64, 8, join({action(1, 8), {1, 2}}), someCrc), "TargetRead"},
        {"action_past_target_end", bps(64, 8, action(0, 9), someCrc), "past the end of the target"},
        {"target_not_filled", bps(64, 8, action(0, 4), someCrc), "make 4 bytes"},
        {"action_varint_cut", bps(64, 8, {0x00}, someCrc), "cut short"},
        {"action_varint_cut_after_output", bps(64, 8, join({action(0, 4), {0x00}}), someCrc), "cut short"},
        {"wrong_target_crc", bps(64, 8, action(0, 8), someCrc), "result's CRC-32"},
        {"ips_without_eof", {'P', 'A', 'T', 'C', 'H', 0, 0, 1, 0, 1, 9}, "without EOF"},
        {"ips_bare_magic", {'P', 'A', 'T', 'C', 'H'}, "without EOF"},
        {"ips_record_cut", {'P', 'A', 'T', 'C', 'H', 0, 0, 1, 0, 9, 1, 2}, "cut short"},
        {"ips_run_cut", {'P', 'A', 'T', 'C', 'H', 0, 0, 1, 0, 0, 0}, "cut short"},
        {"ips_record_past_end", {'P', 'A', 'T', 'C', 'H', 0, 0, 63, 0, 2, 1, 2, 'E', 'O', 'F'}, "past the end"},
        {"ips_run_past_end", {'P', 'A', 'T', 'C', 'H', 0, 0, 60, 0, 0, 0, 5, 7, 'E', 'O', 'F'}, "past the end"},
        {"ips_truncation", {'P', 'A', 'T', 'C', 'H', 'E', 'O', 'F', 0, 0, 32}, "truncation to 32"},
        {"ips_trailing_bytes", {'P', 'A', 'T', 'C', 'H', 'E', 'O', 'F', 1, 2}, "follow its EOF"},
        {"neither_format", {'P', 'A', 'T', 'C', 'X'}, "neither"},
    };
}

class BadPatchRefused : public ::testing::TestWithParam<BadPatch> {};

TEST_P(BadPatchRefused, WithItsReasonAndNothingProduced)
{
    const BadPatch &bad = GetParam();
    Bytes result = {1, 2, 3};
    std::string why;
    EXPECT_EQ(applyPatch(bad.patch.data(), bad.patch.size(), SOURCE.data(), SOURCE.size(), &result, &why),
              PATCH_BAD);
    EXPECT_NE(why.find(bad.reason), std::string::npos) << why;
    EXPECT_TRUE(result.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadPatchRefused, ::testing::ValuesIn(badPatches()),
                         [](const ::testing::TestParamInfo<BadPatch> &row) { return std::string(row.param.name); });

// A patch whose stated target is the file as it is, but whose actions could
// never have made it, is a bad patch, not a sign the file was patched: the
// actions are checked against the sizes the patch states even then.
TEST(BpsPatch, AMalformedPatchForTheFileAsItIsIsNotCalledApplied)
{
    const std::uint32_t itself = crc32Of(SOURCE.data(), SOURCE.size());
    const struct {
        const char *name;
        Bytes actions;
        const char *reason;
    } cases[] = {
        {"target copy first", action(3, 64, 0, true), "before anything is written"},
        {"too few bytes made", action(1, 1), "TargetRead"},
        {"source read past the source", join({action(1, 1), {1}, action(0, 63)}), "SourceRead"},
        {"a target not filled", join({action(0, 32)}), "make 32 bytes"},
    };
    for (const auto &c : cases) {
        const Bytes patch = bps(40, 64, c.actions, itself);
        Bytes result;
        std::string why;
        EXPECT_EQ(applyPatch(patch.data(), patch.size(), SOURCE.data(), SOURCE.size(), &result, &why), PATCH_BAD)
            << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    // Sound actions for those sizes: already applied.
    const Bytes sound = bps(40, 64, join({action(0, 40), action(1, 24), Bytes(SOURCE.begin() + 40, SOURCE.end())}), itself);
    Bytes result;
    std::string why;
    EXPECT_EQ(applyPatch(sound.data(), sound.size(), SOURCE.data(), SOURCE.size(), &result, &why), PATCH_ALREADY_APPLIED)
        << why;
}

// The hand-built patches above are refused for their one fault, not for
// the way they are built: the same builder's valid patches apply.
TEST(BpsPatch, HandBuiltPatchesOfEveryActionApply)
{
    const Bytes expected = {SOURCE[0], SOURCE[1], 9, SOURCE[40], SOURCE[41], SOURCE[42], 9, SOURCE[40], SOURCE[41]};
    const Bytes actions = join({action(0, 2), action(1, 1), {9}, action(2, 3, 40, true), action(3, 3, 2, true)});
    const Bytes patch = bps(64, expected.size(), actions, crc32Of(expected.data(), expected.size()));
    Bytes result;
    std::string why;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), SOURCE.data(), SOURCE.size(), &result, &why), PATCH_APPLIED)
        << why;
    EXPECT_EQ(result, expected);
    const Bytes cut = {'P', 'A', 'T', 'C', 'H', 0, 0, 1, 0, 0, 0, 3, 7, 'E', 'O', 'F', 0, 0, 64};
    ASSERT_EQ(applyPatch(cut.data(), cut.size(), SOURCE.data(), SOURCE.size(), &result, &why), PATCH_APPLIED)
        << why;
    Bytes ran = SOURCE;
    ran[1] = ran[2] = ran[3] = 7;
    EXPECT_EQ(result, ran);
}

// A patch applied to many levels has its own CRC-32 checked once; a level
// after the first is patched with PatchCheck::OwnCrcKnown. That trusts
// nothing the result rests on: a byte of new data damaged after the check
// still makes a result the target's CRC-32 refuses, and a damaged trailer
// is what the first, whole check refuses.
TEST(BpsPatch, AppliedWithItsOwnCrcKnownTheResultIsStillHeldToTheTargetsCrc)
{
    const Bytes original = level(1);
    const Bytes modded = sectionRewritten(original);
    Bytes patch;
    std::string why;
    ASSERT_TRUE(makePatch(PATCH_FORMAT_BPS, original.data(), original.size(), modded.data(), modded.size(), &patch,
                          &why))
        << why;
    Bytes result;
    ASSERT_EQ(applyPatch(patch.data(), patch.size(), original.data(), original.size(), &result, &why, nullptr,
                         PatchCheck::OwnCrcKnown),
              PATCH_APPLIED)
        << why;
    EXPECT_EQ(result, modded);

    // A byte in the middle of the patch is new data of the rewritten section.
    Bytes damaged = patch;
    damaged[damaged.size() / 2] ^= 0x40;
    for (const PatchCheck check : {PatchCheck::Whole, PatchCheck::OwnCrcKnown}) {
        EXPECT_EQ(applyPatch(damaged.data(), damaged.size(), original.data(), original.size(), &result, &why, nullptr,
                             check),
                  PATCH_BAD);
        EXPECT_NE(why.find(check == PatchCheck::Whole ? "its CRC-32 is" : "the result's CRC-32"), std::string::npos)
            << why;
        EXPECT_TRUE(result.empty());
    }
}

// The number encoding has one form per number: the boundaries where a
// group is added, held against the sizes the encoder reckons with.
TEST(BpsPatch, VarintSizesAtTheirBoundaries)
{
    const std::uint64_t values[] = {0, 127, 128, 16511, 16512, 2113663, 2113664};
    const std::size_t sizes[] = {1, 1, 2, 2, 3, 3, 4};
    for (std::size_t i = 0; i < 7; ++i) {
        Bytes encoded;
        varint(&encoded, values[i]);
        EXPECT_EQ(encoded.size(), sizes[i]) << values[i];
        EXPECT_EQ(bpsVarintSize(values[i]), sizes[i]) << values[i];
    }
}

}  // namespace
