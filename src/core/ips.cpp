// core/ips.cpp - IPS patches: records of new bytes (or runs of one byte)
// written over a copy of the file, and the reader that refuses whatever
// would change the file's size, since nothing in IPS can tell a wrong file.
//
// Facts relied on: "PATCH", then records of a 3-byte big-endian offset and
// a 2-byte big-endian size followed by that many bytes, or size 0 followed
// by a 2-byte count and the byte to repeat; "EOF" where a record would
// start ends them (so no record may start at 0x454F46); an optional 3-byte
// big-endian truncation may follow.
#include "core/patch.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

const unsigned char IPS_MAGIC[5] = {'P', 'A', 'T', 'C', 'H'};
const unsigned char IPS_END[3] = {'E', 'O', 'F'};
constexpr std::size_t RECORD_MAX = 65535;
// A run record costs 8 bytes; bytes of a plain record cost one each, and a
// plain record cut in two by a run costs a second 5-byte header.
constexpr std::size_t RUN_AT_END = 9;
constexpr std::size_t RUN_INSIDE = 14;
// Equal bytes between two changes cost less inside one record than a
// second record's header.
constexpr std::size_t GAP_MERGED = 4;

void putBig(std::vector<unsigned char> *out, std::size_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out->push_back(static_cast<unsigned char>(value >> shift));
    }
}

std::size_t getBig(const unsigned char *p, int bytes)
{
    std::size_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

std::string hex6(std::size_t offset)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x000000";
    for (std::size_t i = 7; i >= 2; --i) {
        text[i] = digits[offset & 0xf];
        offset >>= 4;
    }
    return text;
}

PatchResult bad(std::string *why, const std::string &reason)
{
    *why = reason;
    return PATCH_BAD;
}

// The records for target[start, end), every byte of which is written.
void putSegment(const unsigned char *target, const std::uint16_t *same, std::size_t start,
                std::size_t end, std::vector<unsigned char> *out)
{
    std::size_t at = start;
    while (at < end) {
        if (at == IPS_EOF_OFFSET) {
            // A record cannot start here; one byte earlier it can.
            putBig(out, at - 1, 3);
            putBig(out, 2, 2);
            out->insert(out->end(), target + at - 1, target + at + 1);
            at += 1;
            continue;
        }
        const std::size_t run = same[at] < end - at ? same[at] : end - at;
        if (run >= RUN_INSIDE || (run >= RUN_AT_END && at + run == end)) {
            putBig(out, at, 3);
            putBig(out, 0, 2);
            putBig(out, run, 2);
            out->push_back(target[at]);
            at += run;
            continue;
        }
        std::size_t length = 1;
        while (length < RECORD_MAX && at + length < end) {
            const std::size_t next = at + length;
            const std::size_t ahead = same[next] < end - next ? same[next] : end - next;
            if (ahead >= RUN_INSIDE || (ahead >= RUN_AT_END && next + ahead == end)) {
                break;
            }
            ++length;
        }
        putBig(out, at, 3);
        putBig(out, length, 2);
        out->insert(out->end(), target + at, target + at + length);
        at += length;
    }
}

}  // namespace

bool makeIpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why)
{
    if (sourceSize != targetSize) {
        *why = "IPS carries no checksum, so an IPS patch here keeps the file's size, and these files have " +
               std::to_string(sourceSize) + " and " + std::to_string(targetSize) + " bytes; make a BPS patch";
        return false;
    }
    if (sourceSize > PATCH_FILE_MAX) {
        *why = "a file is larger than the " + std::to_string(PATCH_FILE_MAX >> 20) + " MiB a patch is made for";
        return false;
    }
    // same[i]: how many bytes from i on equal target[i], at most a record.
    std::unique_ptr<std::uint16_t[]> runs(new (std::nothrow) std::uint16_t[targetSize > 0 ? targetSize : 1]);
    std::uint16_t *same = runs.get();
    if (same == nullptr) {
        *why = "there is not enough memory to make it";
        return false;
    }
    for (std::size_t i = targetSize; i-- > 0;) {
        same[i] = i + 1 < targetSize && target[i + 1] == target[i] && same[i + 1] < RECORD_MAX
                      ? static_cast<std::uint16_t>(same[i + 1] + 1)
                      : std::uint16_t{1};
    }
    std::vector<unsigned char> &out = *patch;
    out.assign(IPS_MAGIC, IPS_MAGIC + sizeof IPS_MAGIC);
    std::size_t at = 0;
    while (at < targetSize) {
        if (source[at] == target[at]) {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        for (std::size_t probe = end; probe < targetSize && probe - end <= GAP_MERGED; ++probe) {
            if (source[probe] != target[probe]) {
                end = probe + 1;
            }
        }
        // Records for [at, end) start at `at` or later, each below end.
        if (at >= IPS_OFFSET_LIMIT || end - 1 >= IPS_OFFSET_LIMIT) {
            const std::size_t past = at >= IPS_OFFSET_LIMIT ? at : IPS_OFFSET_LIMIT;
            *why = "the files differ at offset " + std::to_string(past) + ", past the 16 MiB an IPS patch reaches";
            out.clear();
            return false;
        }
        putSegment(target, same, at, end, &out);
        at = end;
    }
    out.insert(out.end(), IPS_END, IPS_END + sizeof IPS_END);
    return true;
}

PatchResult applyIpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                          std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why)
{
    target->clear();
    if (patchSize < sizeof IPS_MAGIC || memcmp(patch, IPS_MAGIC, sizeof IPS_MAGIC) != 0) {
        return bad(why, "it is not an IPS patch (no PATCH at its start)");
    }
    if (sourceSize > PATCH_FILE_MAX) {
        return bad(why, "the file is larger than the " + std::to_string(PATCH_FILE_MAX >> 20) +
                            " MiB a patch is applied to");
    }
    std::vector<unsigned char> result;
    if (!reserveBytes(&result, sourceSize)) {
        *why = "there is not enough memory for the " + std::to_string(sourceSize) + "-byte result";
        return PATCH_NO_MEMORY;
    }
    result.assign(source, source + sourceSize);
    std::size_t at = sizeof IPS_MAGIC;
    for (;;) {
        if (patchSize - at < 3) {
            return bad(why, "it is cut short: its records end without EOF");
        }
        if (memcmp(patch + at, IPS_END, sizeof IPS_END) == 0) {
            at += 3;
            break;
        }
        if (patchSize - at < 5) {
            return bad(why, "it is cut short inside the record at byte " + std::to_string(at));
        }
        const std::size_t offset = getBig(patch + at, 3);
        const std::size_t size = getBig(patch + at + 3, 2);
        at += 5;
        std::size_t count = size;
        if (size == 0) {
            if (patchSize - at < 3) {
                return bad(why, "it is cut short inside the run record for " + hex6(offset));
            }
            count = getBig(patch + at, 2);
        } else if (patchSize - at < size) {
            return bad(why, "it is cut short inside the record for " + hex6(offset));
        }
        if (offset > sourceSize || count > sourceSize - offset) {
            return bad(why, "the record for " + hex6(offset) + " reaches past the end of the file (" +
                                std::to_string(sourceSize) +
                                " bytes), which would change its size; this patch is not for it");
        }
        if (size == 0) {
            memset(result.data() + offset, patch[at + 2], count);
            at += 3;
        } else {
            memcpy(result.data() + offset, patch + at, size);
            at += size;
        }
    }
    const std::size_t rest = patchSize - at;
    if (rest == 3) {
        const std::size_t cut = getBig(patch + at, 3);
        if (cut != sourceSize) {
            return bad(why, "it ends with a truncation to " + std::to_string(cut) + " bytes, which would change " +
                                "the file's size (" + std::to_string(sourceSize) + " bytes); this patch is not for it");
        }
    } else if (rest != 0) {
        return bad(why, std::to_string(rest) + " bytes follow its EOF, which is not a truncation");
    }
    target->swap(result);
    return PATCH_APPLIED;
}
