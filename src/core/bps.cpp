// core/bps.cpp - BPS patches: the encoder that looks for the cheapest of
// the four actions at every target position, and the reader that checks a
// patch to the last byte before trusting any size it claims.
//
// Facts relied on: a varint stores 7 bits per byte, least significant group
// first, the top bit set on the last byte only, and subtracts one after each
// non-final group; an action's varint holds the command in its low 2 bits
// and length - 1 above them; SourceCopy and TargetCopy move a relative
// offset by a signed varint (magnitude << 1 | sign) before copying, and
// TargetCopy copies byte by byte, so it may overlap what it writes. The
// CRC-32s follow the actions, least significant byte first, the last over
// every byte of the patch before it.
#include "core/patch.h"

#include "core/checksum.h"

#include <cstring>

namespace {

const unsigned char BPS_MAGIC[4] = {'B', 'P', 'S', '1'};
constexpr std::size_t BPS_TRAILER = 12;

constexpr std::uint64_t SOURCE_READ = 0;
constexpr std::uint64_t TARGET_READ = 1;
constexpr std::uint64_t SOURCE_COPY = 2;
constexpr std::uint64_t TARGET_COPY = 3;

// ---- Writing -------------------------------------------------------------------------

void putVarint(std::vector<unsigned char> *out, std::uint64_t n)
{
    for (;;) {
        const auto group = static_cast<unsigned char>(n & 0x7f);
        n >>= 7;
        if (n == 0) {
            out->push_back(static_cast<unsigned char>(0x80 | group));
            return;
        }
        out->push_back(group);
        --n;
    }
}

void putCrc(std::vector<unsigned char> *out, std::uint32_t crc)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<unsigned char>(crc >> shift));
    }
}

std::uint64_t relativeCode(std::size_t from, std::size_t to)
{
    return to >= from ? static_cast<std::uint64_t>(to - from) << 1 : (static_cast<std::uint64_t>(from - to) << 1) | 1;
}

// Matches are found through hash chains of every 4-byte string of the
// source and of the target written so far. The chain is walked newest
// first, a bounded number of steps: on levels (116,010 bytes) the bound is
// never the reason a better match is missed for long.
// The table has about one head per indexed position, up to 2^17 (a level
// and its mod), so small files do not pay for a large one.
constexpr unsigned HASH_BITS_MAX = 17;
constexpr unsigned HASH_BITS_MIN = 8;
constexpr std::size_t MIN_MATCH = 4;
constexpr unsigned CHAIN_STEPS = 256;
constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;
// Past this length a candidate that cannot beat the best so far is dropped
// on its first differing byte: a few bytes of offset no longer matter.
constexpr std::size_t LONG_MATCH = 32;

struct ChainIndex {
    std::vector<std::uint32_t> head;
    std::vector<std::uint32_t> previous;
    unsigned bits;
};

std::uint32_t hashAt(const ChainIndex &index, const unsigned char *p)
{
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    return (v * 2654435761u) >> (32 - index.bits);
}

void startIndex(ChainIndex *index, std::size_t size)
{
    index->bits = HASH_BITS_MIN;
    while (index->bits < HASH_BITS_MAX && (std::size_t{1} << index->bits) < size) {
        ++index->bits;
    }
    index->head.assign(std::size_t{1} << index->bits, NO_POSITION);
    index->previous.assign(size, NO_POSITION);
}

void indexPosition(ChainIndex *index, const unsigned char *data, std::size_t position)
{
    const std::uint32_t h = hashAt(*index, data + position);
    index->previous[position] = index->head[h];
    index->head[h] = static_cast<std::uint32_t>(position);
}

std::size_t commonLength(const unsigned char *a, const unsigned char *b, std::size_t limit)
{
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) {
        ++n;
    }
    return n;
}

struct Choice {
    std::uint64_t command;
    std::size_t length;  // 0: no action worth taking here
    std::size_t from;    // SourceCopy, TargetCopy: where the copy starts
    std::size_t cost;    // bytes of the action in the patch
};

long long gainOf(const Choice &c)
{
    return static_cast<long long>(c.length) - static_cast<long long>(c.cost);
}

struct Encoder {
    const unsigned char *source;
    std::size_t sourceSize;
    const unsigned char *target;
    std::size_t targetSize;
    ChainIndex sourceIndex;
    ChainIndex targetIndex;
    std::size_t targetIndexed;  // target positions below this are in targetIndex
    std::size_t sourceOffset;   // the decoder's relative offsets
    std::size_t targetOffset;
};

std::size_t copyCost(std::uint64_t command, std::size_t length, std::size_t offset, std::size_t from)
{
    return bpsVarintSize((static_cast<std::uint64_t>(length - 1) << 2) | command) +
           bpsVarintSize(relativeCode(offset, from));
}

void consider(Choice *best, std::uint64_t command, std::size_t length, std::size_t from, std::size_t cost)
{
    const Choice c{command, length, from, cost};
    if (length >= 1 && (best->length == 0 || gainOf(c) > gainOf(*best))) {
        *best = c;
    }
}

// The best copy from `data` (the source, or the target itself) for the
// target at `at`, among the chain's candidates and the position the
// relative offset already points at.
void bestCopy(const Encoder &e, const ChainIndex &index, const unsigned char *data, std::size_t dataSize,
              bool fromTarget, std::size_t at, Choice *best)
{
    const std::uint64_t command = fromTarget ? TARGET_COPY : SOURCE_COPY;
    const std::size_t offset = fromTarget ? e.targetOffset : e.sourceOffset;
    const std::size_t rest = e.targetSize - at;
    // Where the last copy ended: continuing there costs one offset byte.
    const std::size_t limitAt = fromTarget ? at : dataSize;
    if (offset < limitAt) {
        const std::size_t room = fromTarget ? rest : dataSize - offset;
        const std::size_t length = commonLength(data + offset, e.target + at, room < rest ? room : rest);
        if (length > 0) {
            consider(best, command, length, offset, copyCost(command, length, offset, offset));
        }
    }
    if (rest < MIN_MATCH) {
        return;
    }
    std::uint32_t candidate = index.head[hashAt(index, e.target + at)];
    for (unsigned step = 0; step < CHAIN_STEPS && candidate != NO_POSITION; ++step) {
        const std::size_t from = candidate;
        candidate = index.previous[from];
        const std::size_t room = fromTarget ? rest : dataSize - from;
        const std::size_t limit = room < rest ? room : rest;
        if (best->length >= LONG_MATCH &&
            (limit <= best->length || data[from + best->length] != e.target[at + best->length])) {
            continue;
        }
        const std::size_t length = commonLength(data + from, e.target + at, limit);
        if (length >= MIN_MATCH) {
            consider(best, command, length, from, copyCost(command, length, offset, from));
        }
    }
}

Choice bestAt(Encoder *e, std::size_t at)
{
    while (e->targetIndexed < at) {
        if (e->targetIndexed + MIN_MATCH <= e->targetSize) {
            indexPosition(&e->targetIndex, e->target, e->targetIndexed);
        }
        ++e->targetIndexed;
    }
    Choice best{TARGET_READ, 0, 0, 0};
    if (at < e->sourceSize) {
        const std::size_t rest = e->targetSize - at;
        const std::size_t room = e->sourceSize - at;
        const std::size_t length = commonLength(e->source + at, e->target + at, room < rest ? room : rest);
        if (length > 0) {
            consider(&best, SOURCE_READ, length, at, bpsVarintSize(static_cast<std::uint64_t>(length - 1) << 2));
        }
    }
    bestCopy(*e, e->sourceIndex, e->source, e->sourceSize, false, at, &best);
    bestCopy(*e, e->targetIndex, e->target, e->targetSize, true, at, &best);
    return best;
}

void flushLiterals(const Encoder &e, std::size_t start, std::size_t end, std::vector<unsigned char> *out)
{
    if (end > start) {
        putVarint(out, (static_cast<std::uint64_t>(end - start - 1) << 2) | TARGET_READ);
        out->insert(out->end(), e.target + start, e.target + end);
    }
}

void emit(Encoder *e, const Choice &c, std::vector<unsigned char> *out)
{
    putVarint(out, (static_cast<std::uint64_t>(c.length - 1) << 2) | c.command);
    if (c.command == SOURCE_COPY) {
        putVarint(out, relativeCode(e->sourceOffset, c.from));
        e->sourceOffset = c.from + c.length;
    } else if (c.command == TARGET_COPY) {
        putVarint(out, relativeCode(e->targetOffset, c.from));
        e->targetOffset = c.from + c.length;
    }
}

// ---- Reading -------------------------------------------------------------------------

struct Reader {
    const unsigned char *at;
    const unsigned char *end;
};

// False on a varint that runs past `end` or does not fit 64 bits.
bool getVarint(Reader *r, std::uint64_t *value)
{
    std::uint64_t n = 0;
    std::uint64_t shift = 1;
    for (;;) {
        if (r->at == r->end) {
            return false;
        }
        const std::uint64_t x = *r->at++;
        const std::uint64_t group = x & 0x7f;
        if (group != 0 && group > (UINT64_MAX - n) / shift) {
            return false;
        }
        n += group * shift;
        if ((x & 0x80) != 0) {
            *value = n;
            return true;
        }
        if (shift > (UINT64_MAX >> 7)) {
            return false;
        }
        shift <<= 7;
        if (n > UINT64_MAX - shift) {
            return false;
        }
        n += shift;
    }
}

std::uint32_t getCrc(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string hex8(std::uint32_t crc)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[crc & 0xf];
        crc >>= 4;
    }
    return text;
}

PatchResult bad(std::string *why, const std::string &reason)
{
    *why = reason;
    return PATCH_BAD;
}

bool badHeader(std::string *why, const std::string &reason)
{
    *why = reason;
    return false;
}

// Moves a relative offset by a SourceCopy's or TargetCopy's varint and
// checks that `length` bytes from there lie within `limit` (the source, or
// for TargetCopy the start at least within what is written).
bool moveOffset(Reader *r, std::uint64_t *offset, std::uint64_t length, std::uint64_t limit, bool fromTarget,
                std::string *why)
{
    std::uint64_t code = 0;
    if (!getVarint(r, &code)) {
        *why = "an offset is cut short or too large";
        return false;
    }
    const std::uint64_t distance = code >> 1;
    const char *name = fromTarget ? "a TargetCopy" : "a SourceCopy";
    if ((code & 1) != 0) {
        if (distance > *offset) {
            *why = std::string(name) + " starts before the start of the " + (fromTarget ? "target" : "source");
            return false;
        }
        *offset -= distance;
    } else {
        if (distance > limit - *offset) {
            *why = std::string(name) + " starts past the end of the " +
                   (fromTarget ? "target written so far" : "source");
            return false;
        }
        *offset += distance;
    }
    if (fromTarget) {
        if (*offset >= limit) {
            *why = limit == 0 ? "a TargetCopy comes before anything is written"
                              : "a TargetCopy starts past the end of the target written so far";
            return false;
        }
    } else if (length > limit - *offset) {
        *why = "a SourceCopy reaches past the end of the source";
        return false;
    }
    return true;
}

}  // namespace

std::size_t bpsVarintSize(std::uint64_t n)
{
    std::size_t size = 1;
    while ((n >>= 7) != 0) {
        --n;
        ++size;
    }
    return size;
}

bool makeBpsPatch(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why)
{
    if (sourceSize > PATCH_FILE_MAX || targetSize > PATCH_FILE_MAX) {
        *why = "a file is larger than the " + std::to_string(PATCH_FILE_MAX >> 20) + " MiB a patch is made for";
        return false;
    }
    std::vector<unsigned char> &out = *patch;
    out.clear();
    out.insert(out.end(), BPS_MAGIC, BPS_MAGIC + sizeof BPS_MAGIC);
    putVarint(&out, sourceSize);
    putVarint(&out, targetSize);
    putVarint(&out, 0);

    Encoder e{source, sourceSize, target, targetSize, {}, {}, 0, 0, 0};
    startIndex(&e.sourceIndex, sourceSize);
    startIndex(&e.targetIndex, targetSize);
    for (std::size_t i = 0; i + MIN_MATCH <= sourceSize; ++i) {
        indexPosition(&e.sourceIndex, source, i);
    }
    std::size_t literalStart = 0;
    std::size_t at = 0;
    while (at < targetSize) {
        const Choice here = bestAt(&e, at);
        // An action inside a run of new bytes also costs the TargetRead
        // that has to start again after it.
        const long long needed = literalStart < at ? 1 : 0;
        bool take = here.length > 0 && gainOf(here) > needed;
        if (take && at + 1 < targetSize) {
            // One byte later may start a much better action: then this
            // byte is cheaper as a literal.
            const Choice next = bestAt(&e, at + 1);
            take = gainOf(next) <= gainOf(here) + 1;
        }
        if (!take) {
            ++at;
            continue;
        }
        flushLiterals(e, literalStart, at, &out);
        emit(&e, here, &out);
        at += here.length;
        literalStart = at;
    }
    flushLiterals(e, literalStart, targetSize, &out);
    putCrc(&out, crc32Of(source, sourceSize));
    putCrc(&out, crc32Of(target, targetSize));
    putCrc(&out, crc32Of(out.data(), out.size()));
    return true;
}

bool readBpsHeader(const unsigned char *patch, std::size_t patchSize, BpsHeader *header, std::string *why)
{
    if (patchSize < sizeof BPS_MAGIC || memcmp(patch, BPS_MAGIC, sizeof BPS_MAGIC) != 0) {
        return badHeader(why, "it is not a BPS patch (no BPS1 at its start)");
    }
    if (patchSize < sizeof BPS_MAGIC + 3 + BPS_TRAILER) {
        return badHeader(why, "it is cut short: " + std::to_string(patchSize) + " bytes are too few for a BPS patch");
    }
    const std::uint32_t stated = getCrc(patch + patchSize - 4);
    const std::uint32_t actual = crc32Of(patch, patchSize - 4);
    if (stated != actual) {
        return badHeader(why, "it is damaged or cut short: its CRC-32 is " + hex8(actual) + ", it says " + hex8(stated));
    }
    Reader r{patch + sizeof BPS_MAGIC, patch + patchSize - BPS_TRAILER};
    std::uint64_t metadata = 0;
    if (!getVarint(&r, &header->sourceSize) || !getVarint(&r, &header->targetSize) || !getVarint(&r, &metadata)) {
        return badHeader(why, "its header is cut short or holds a number too large");
    }
    if (metadata > static_cast<std::uint64_t>(r.end - r.at)) {
        return badHeader(why, "its metadata (" + std::to_string(metadata) + " bytes) is longer than the patch");
    }
    if (header->sourceSize > PATCH_FILE_MAX || header->targetSize > PATCH_FILE_MAX) {
        return badHeader(why, "it claims a " + std::string(header->sourceSize > PATCH_FILE_MAX ? "source" : "target") +
                            " of " + std::to_string(header->sourceSize > PATCH_FILE_MAX ? header->sourceSize
                                                                                          : header->targetSize) +
                            " bytes, more than the " + std::to_string(PATCH_FILE_MAX >> 20) +
                            " MiB a patch is applied for");
    }
    header->metadataSize = static_cast<std::size_t>(metadata);
    header->actionsStart = static_cast<std::size_t>(r.at - patch) + header->metadataSize;
    header->sourceCrc = getCrc(patch + patchSize - 12);
    header->targetCrc = getCrc(patch + patchSize - 8);
    return true;
}

namespace {

PatchResult applyChecked(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                         std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why)
{
    BpsHeader h;
    if (!readBpsHeader(patch, patchSize, &h, why)) {
        return PATCH_BAD;
    }
    const std::uint32_t sourceCrc = crc32Of(source, sourceSize);
    if (sourceSize == h.targetSize && sourceCrc == h.targetCrc) {
        *why = "it already equals the patch's target (CRC-32 " + hex8(sourceCrc) + ")";
        return PATCH_ALREADY_APPLIED;
    }
    if (sourceSize != h.sourceSize || sourceCrc != h.sourceCrc) {
        *why = "it is not the patch's source: it has " + std::to_string(sourceSize) + " bytes and CRC-32 " +
               hex8(sourceCrc) + ", the patch is for " + std::to_string(h.sourceSize) + " bytes with CRC-32 " +
               hex8(h.sourceCrc);
        return PATCH_WRONG_SOURCE;
    }
    Reader r{patch + h.actionsStart, patch + patchSize - BPS_TRAILER};
    const std::size_t targetSize = static_cast<std::size_t>(h.targetSize);
    // The target grows as actions write it; room is set aside for what the
    // inputs can account for, never for the claimed size alone.
    const std::size_t inputs = sourceSize + patchSize;
    target->reserve(targetSize < inputs ? targetSize : inputs);
    std::uint64_t sourceOffset = 0;
    std::uint64_t targetOffset = 0;
    while (r.at < r.end) {
        std::uint64_t action = 0;
        if (!getVarint(&r, &action)) {
            return bad(why, "an action is cut short or too large");
        }
        const std::uint64_t command = action & 3;
        const std::uint64_t length = (action >> 2) + 1;
        const std::size_t written = target->size();
        if (length > targetSize - written) {
            return bad(why, "an action reaches past the end of the target (" + std::to_string(targetSize) +
                                " bytes)");
        }
        const auto n = static_cast<std::size_t>(length);
        if (command == SOURCE_READ) {
            if (written >= sourceSize || n > sourceSize - written) {
                    return bad(why, "a SourceRead reaches past the end of the source");
            }
            target->insert(target->end(), source + written, source + written + n);
        } else if (command == TARGET_READ) {
            if (length > static_cast<std::uint64_t>(r.end - r.at)) {
                    return bad(why, "a TargetRead runs past the end of the patch's actions");
            }
            target->insert(target->end(), r.at, r.at + n);
            r.at += n;
        } else if (command == SOURCE_COPY) {
            if (!moveOffset(&r, &sourceOffset, length, sourceSize, false, why)) {
                    return PATCH_BAD;
            }
            const auto from = static_cast<std::size_t>(sourceOffset);
            target->insert(target->end(), source + from, source + from + n);
            sourceOffset += length;
        } else {
            if (!moveOffset(&r, &targetOffset, length, written, true, why)) {
                    return PATCH_BAD;
            }
            target->resize(written + n);
            unsigned char *out = target->data();
            auto from = static_cast<std::size_t>(targetOffset);
            for (std::size_t i = 0; i < n; ++i) {
                out[written + i] = out[from + i];
            }
            targetOffset += length;
        }
    }
    if (target->size() != targetSize) {
        const std::size_t made = target->size();
        return bad(why, "its actions make " + std::to_string(made) + " bytes, the patch says " +
                            std::to_string(targetSize));
    }
    const std::uint32_t made = crc32Of(target->data(), target->size());
    if (made != h.targetCrc) {
        return bad(why, "the result's CRC-32 is " + hex8(made) + ", the patch's target has " + hex8(h.targetCrc));
    }
    return PATCH_APPLIED;
}

}  // namespace

PatchResult applyBpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                          std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why)
{
    target->clear();
    const PatchResult outcome = applyChecked(patch, patchSize, source, sourceSize, target, why);
    if (outcome != PATCH_APPLIED) {
        // Whatever was made before the fault is nobody's file.
        target->clear();
        target->shrink_to_fit();
    }
    return outcome;
}
