// fuzz_patch_reader.cpp - the BPS and IPS readers on hostile patches, and
// the writers' patches read back.
//
// Input layout: the first byte picks the mode (its value modulo 3).
//   0: the rest is a patch as it is, applied to a fixed 4,096-byte source;
//      it rarely gets past the patch's own CRC-32 or the source check, and
//      covers the magic, the checksum and the header.
//   1: the rest, after two bytes of target size (little-endian), is the
//      actions of a BPS patch for the fixed source, given a correct header
//      and correct source and patch CRC-32s: every action's bounds are met.
//   2: the rest is written over a copy of the source (and past it, making
//      it longer): BPS and IPS patches of that are made and applied back.
//      Then the rest itself, cut in two, is a source and a target of any
//      bytes (runs, repeats, whatever the fuzzer grows): a BPS patch of
//      them is made in slices of a few units of work and applied back.
// Checked: a refused patch gives a reason and no result; an applied one
// gives a result of the size the patch states with the CRC-32 it states;
// a patch made here applies back to exactly its target, is never larger
// than the target given as literals, and is the same made in slices as
// made at once.
#include "core/checksum.h"
#include "core/patch.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes &source()
{
    static const Bytes bytes = [] {
        Bytes b(4096);
        std::uint32_t x = 7;
        for (std::size_t i = 0; i < b.size(); ++i) {
            x = x * 1103515245u + 12345u;
            // Stretches of zeros and a repeated record, as levels have.
            b[i] = i % 1024 < 200 ? 0 : i % 1024 < 400 ? static_cast<unsigned char>(i % 16)
                                                        : static_cast<unsigned char>(x >> 16);
        }
        return b;
    }();
    return bytes;
}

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

void applyChecked(const Bytes &patch)
{
    const Bytes &src = source();
    Bytes result = {1};
    std::string why;
    const PatchResult outcome = applyPatch(patch.data(), patch.size(), src.data(), src.size(), &result, &why);
    if (outcome != PATCH_APPLIED) {
        if (!result.empty() || why.empty()) {
            abort();
        }
        return;
    }
    if (patchFormatOf(patch.data(), patch.size()) == PATCH_FORMAT_BPS) {
        BpsHeader header;
        if (!readBpsHeader(patch.data(), patch.size(), &header, &why) ||
            header.targetSize != result.size() || crc32Of(result.data(), result.size()) != header.targetCrc) {
            abort();
        }
    } else if (result.size() != src.size()) {
        abort();  // IPS never changes the size here
    }
}

void roundTrip(const std::uint8_t *data, std::size_t size)
{
    const Bytes &src = source();
    Bytes target = src;
    const std::size_t at = size > 2 ? (static_cast<std::size_t>(data[0]) << 4) : 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (at + i - 1 < target.size()) {
            target[at + i - 1] = data[i];
        } else {
            target.push_back(data[i]);
        }
    }
    for (const PatchFormat format : {PATCH_FORMAT_BPS, PATCH_FORMAT_IPS}) {
        Bytes patch;
        std::string why;
        const bool made = makePatch(format, src.data(), src.size(), target.data(), target.size(), &patch, &why);
        if (!made) {
            if (format == PATCH_FORMAT_BPS || target.size() == src.size()) {
                abort();
            }
            continue;
        }
        Bytes result;
        const PatchResult outcome = applyPatch(patch.data(), patch.size(), src.data(), src.size(), &result, &why);
        const bool same = target == src;
        if (format == PATCH_FORMAT_BPS && same) {
            if (outcome != PATCH_ALREADY_APPLIED) {
                abort();
            }
        } else if (outcome != PATCH_APPLIED || result != target) {
            abort();
        }
    }
}

// The encoder on two files of the fuzzer's own bytes, in slices.
void slicedRoundTrip(const std::uint8_t *data, std::size_t size)
{
    const Bytes source(data, data + size / 2);
    const Bytes target(data + size / 2, data + size);
    std::string why;
    BpsMaker *maker = bpsMakerStart(source.data(), source.size(), target.data(), target.size(), &why);
    if (maker == nullptr) {
        abort();
    }
    const std::uint64_t slice = 1 + (size > 0 ? data[0] % 64 : 0);
    while (!bpsMakerRun(maker, slice)) {
    }
    Bytes sliced;
    bpsMakerTake(maker, &sliced);
    bpsMakerFree(maker);
    Bytes whole;
    if (!makePatch(PATCH_FORMAT_BPS, source.data(), source.size(), target.data(), target.size(), &whole, &why) ||
        whole != sliced || whole.size() > target.size() + 32) {
        abort();
    }
    Bytes result;
    const PatchResult outcome = applyPatch(whole.data(), whole.size(), source.data(), source.size(), &result, &why);
    if (source == target ? outcome != PATCH_ALREADY_APPLIED : outcome != PATCH_APPLIED || result != target) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        applyChecked(Bytes(data, data + size));
    } else if (mode == 1) {
        if (size < 2) {
            return 0;
        }
        const Bytes &src = source();
        Bytes patch = {'B', 'P', 'S', '1'};
        varint(&patch, src.size());
        varint(&patch, static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8);
        varint(&patch, 0);
        patch.insert(patch.end(), data + 2, data + size);
        crcBytes(&patch, crc32Of(src.data(), src.size()));
        crcBytes(&patch, 0);
        crcBytes(&patch, crc32Of(patch.data(), patch.size()));
        // A target CRC-32 of 0 is wrong for nearly every result; the reader
        // must still walk every action to find that out.
        applyChecked(patch);
    } else {
        roundTrip(data, size);
        slicedRoundTrip(data, size);
    }
    return 0;
}
