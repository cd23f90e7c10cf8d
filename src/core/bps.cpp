// core/bps.cpp - BPS patches: the encoder that looks for the cheapest of
// the four actions at every target position within a fixed amount of work,
// and the reader that checks a patch to the last byte before trusting any
// size it claims.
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

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

const unsigned char BPS_MAGIC[4] = {'B', 'P', 'S', '1'};
constexpr std::size_t BPS_TRAILER = 12;

constexpr std::uint64_t SOURCE_READ = 0;
constexpr std::uint64_t TARGET_READ = 1;
constexpr std::uint64_t SOURCE_COPY = 2;
constexpr std::uint64_t TARGET_COPY = 3;

static_assert(PATCH_FILE_MAX * 2 < 0xFFFFFFFFu, "the encoder keeps positions of both files in 32 bits");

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

std::uint64_t actionCode(std::uint64_t command, std::size_t length)
{
    return (static_cast<std::uint64_t>(length - 1) << 2) | command;
}

// The header's three varints (sizes, empty metadata) and the trailer: what
// every patch holds besides its actions.
std::size_t framingSize(std::size_t sourceSize, std::size_t targetSize)
{
    return sizeof BPS_MAGIC + bpsVarintSize(sourceSize) + bpsVarintSize(targetSize) + 1 + BPS_TRAILER;
}

// ---- Finding matches -------------------------------------------------------------------
//
// Three kinds of index find where the bytes at a target position occurred
// before:
//
// - Hash chains of every 4-byte string, one over the source and one over
//   the target written so far, each keeping the latest 2^20 positions
//   (all of them for files up to 1 MiB, a level and its mod among them).
//   The source's follows the target position: it holds the source around
//   the same offset, where moved bytes of a large file are most likely
//   found again.
// - For files larger than SMALL_FILES, chains of 8-byte strings beside
//   them, over the same positions. In text and other data of many short
//   repeats the 4-byte chains are long and mostly lead to short matches;
//   there they get a small part of the budget (the latest candidates,
//   which cost the fewest offset bytes), and the 8-byte chains, which
//   lead to the longer matches, the rest. Small files get the whole budget
//   on their 4-byte chains, which costs them little time in all, as zstd
//   too searches small inputs harder.
// - A table of sampled 64-byte windows of the whole source and of the
//   target written so far, for long matches beyond the chains' reach. A
//   window is sampled when a rolling hash of it has its top bits clear, so
//   the same bytes are sampled wherever they stand, and about every 64th
//   position is (as long-range matchers do, rsync's and zstd's long mode).
//   A match found through it is extended backwards to where it starts.
//
// Work is bounded per target position by a budget of bytes compared and
// candidates looked at, not by a number of candidates: a candidate still
// matching when the budget runs out is taken as it is and extended to its
// end, so that a long run or a repeated block costs its length once and
// not once per candidate. Through bytes that match nothing the search
// skips ahead, every second position after 256 new bytes in a row, then
// every third and so on up to every 32nd, indexing only the positions it
// looks at; a match found there is extended backwards, so its start is not
// lost. Of the positions a long match covers, only the last 1,024 are
// indexed in the chains (its bytes are found where it copied them from),
// and so of the source positions the chains' lead jumps over with it: in
// a large file, a block moved a little way after a long stretch that did
// not change is found only when it is long enough for the sampled table
// (a few hundred bytes), the price of not indexing all of a large source.
// Making a patch so costs time in proportion to the files' sizes whatever
// they hold.

constexpr std::size_t MIN_MATCH = 4;
constexpr std::size_t LONG_HASHED = 8;
constexpr std::size_t SMALL_FILES = std::size_t{1} << 20;  // source and target together
constexpr std::size_t SHORT_CHAIN_UNITS = 64;              // of the budget, with 8-byte chains beside
constexpr unsigned HEAD_BITS_MIN = 8;
constexpr unsigned HEAD_BITS_MAX = 18;
constexpr unsigned RING_BITS = 20;  // a chain keeps the latest 2^20 positions
constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;
// Past this length a candidate that cannot beat the best so far is dropped
// on its first differing byte: a few bytes of offset no longer matter.
constexpr std::size_t LONG_MATCH = 32;
constexpr std::size_t SEARCH_BUDGET = 2048;
constexpr unsigned SKIP_SHIFT = 8;
constexpr std::size_t SKIP_MAX = 32;
constexpr std::size_t INDEXED_BEHIND = 1024;
constexpr std::size_t WINDOW = 64;  // bytes a rolling hash covers: one per bit of it
constexpr unsigned SAMPLE_BITS = 6;
// The sampled table has a slot per 32 to 64 bytes of both files (a
// power of two of them, about one per sampled window), at most 2^23 slots
// (32 MiB): (source + target) / 8 bytes at most.
constexpr unsigned SAMPLED_BITS_MIN = 10;
constexpr unsigned SAMPLED_BITS_MAX = 23;
constexpr std::size_t SAMPLED_SPACING = 32;
// Checksums are taken in slices of this size, so a slice of work ends soon.
constexpr std::size_t CHECKSUM_SLICE = std::size_t{1} << 20;
// Bytes checksummed per unit of work, as far as the slices go.
constexpr std::size_t CHECKSUM_BYTES_PER_UNIT = 16;

// The rolling hash: 256 fixed random words, one per byte value; the hash of
// a window is the sum of each byte's word shifted by its distance from the
// window's end, so a byte leaves it after 64 steps.
constexpr std::uint64_t mixBits(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

struct GearTable {
    std::uint64_t word[256];
};

constexpr GearTable makeGearTable()
{
    GearTable table{};
    for (std::uint64_t i = 0; i < 256; ++i) {
        table.word[i] = mixBits(i);
    }
    return table;
}

constexpr GearTable GEAR = makeGearTable();

std::uint64_t rollIn(std::uint64_t hash, unsigned char byte)
{
    return (hash << 1) + GEAR.word[byte];
}

std::uint64_t windowHash(const unsigned char *p)
{
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < WINDOW; ++i) {
        hash = rollIn(hash, p[i]);
    }
    return hash;
}

bool sampled(std::uint64_t hash)
{
    return (hash >> (64 - SAMPLE_BITS)) == 0;
}

unsigned bitsFor(std::size_t count, unsigned least, unsigned most)
{
    unsigned bits = least;
    while (bits < most && (std::size_t{1} << bits) < count) {
        ++bits;
    }
    return bits;
}

template <typename T>
std::unique_ptr<T[]> allocateFilled(std::size_t count, T value)
{
    std::unique_ptr<T[]> block(new (std::nothrow) T[count]);
    if (block) {
        for (std::size_t i = 0; i < count; ++i) {
            block[i] = value;
        }
    }
    return block;
}

// A hash chain of the `hashed`-byte strings at the latest `window`
// positions of one file, inserted in order from 0.
struct ChainRing {
    std::unique_ptr<std::uint32_t[]> head;
    std::unique_ptr<std::uint32_t[]> previous;
    unsigned bits;
    std::size_t window;    // a power of two
    std::size_t inserted;  // positions below this are in; the latest `window` of them are kept
    std::size_t hashed;    // 0: not used
};

bool startRing(ChainRing *ring, std::size_t size, std::size_t hashed)
{
    ring->window = std::size_t{1} << bitsFor(size, HEAD_BITS_MIN, RING_BITS);
    ring->bits = bitsFor(ring->window, HEAD_BITS_MIN, HEAD_BITS_MAX);
    ring->inserted = 0;
    ring->hashed = hashed;
    if (hashed == 0) {
        return true;
    }
    ring->head = allocateFilled<std::uint32_t>(std::size_t{1} << ring->bits, NO_POSITION);
    ring->previous = allocateFilled<std::uint32_t>(ring->window, NO_POSITION);
    return ring->head && ring->previous;
}

std::size_t ringBytes(std::size_t size, bool used)
{
    if (!used) {
        return 0;
    }
    const std::size_t window = std::size_t{1} << bitsFor(size, HEAD_BITS_MIN, RING_BITS);
    return 4 * (window + (std::size_t{1} << bitsFor(window, HEAD_BITS_MIN, HEAD_BITS_MAX)));
}

std::uint32_t hashAt(const ChainRing &ring, const unsigned char *p)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < ring.hashed; ++i) {
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15u) >> (64 - ring.bits));
}

// A chain is walked one link at a time, and each link and the bytes it
// leads to are mostly not in the cache: both are asked for while the
// candidate before is compared.
void prefetchCandidate(const ChainRing &ring, const unsigned char *data, std::uint32_t position)
{
#if defined(__GNUC__)
    if (position != NO_POSITION) {
        __builtin_prefetch(data + position);
        __builtin_prefetch(&ring.previous[position & (ring.window - 1)]);
    }
#else
    (void)ring;
    (void)data;
    (void)position;
#endif
}

// Still in the ring: its link has not been taken by a newer position.
bool kept(const ChainRing &ring, std::uint32_t position)
{
    return position != NO_POSITION && position + ring.window >= ring.inserted;
}

// ---- The encoder's state ---------------------------------------------------------------

enum class Phase { SOURCE, TARGET, CHECKSUMS, DONE };

struct Match {
    std::uint64_t command;  // SOURCE_READ, SOURCE_COPY or TARGET_COPY
    std::size_t start;      // the target position it makes first
    std::size_t length;     // 0: no match
    std::size_t from;       // where it copies from (the source, or the target itself)
    std::size_t cost;       // bytes of the action in the patch
    bool open;              // the budget ended its comparison: it may go on further
};

long long gainOf(const Match &m)
{
    return static_cast<long long>(m.length) - static_cast<long long>(m.cost);
}

const Match NO_MATCH = {TARGET_READ, 0, 0, 0, 0, false};

}  // namespace

struct BpsMaker {
    const unsigned char *source;
    std::size_t sourceSize;
    const unsigned char *target;
    std::size_t targetSize;
    Phase phase;
    std::uint64_t work;
    std::uint64_t checksummed;  // bytes, counted apart from `work`

    ChainRing sourceShort;  // 4-byte chains
    ChainRing targetShort;
    ChainRing sourceLong;  // 8-byte chains, for files larger than SMALL_FILES
    ChainRing targetLong;
    std::size_t shortUnits;  // of the budget, for each 4-byte chain
    std::size_t sourceLead;  // the source ring holds positions up to this far past the target position

    std::unique_ptr<std::uint32_t[]> sampledTable;  // source positions, or sourceSize + target positions
    unsigned sampledBits;
    std::size_t sourceScanned;  // source windows starting below this are in the table
    std::uint64_t sourceHash;   // of the source window at sourceScanned
    std::size_t targetScanned;  // the same for the target
    std::uint64_t targetHash;

    std::uint32_t sourceCrc;
    std::uint32_t targetCrc;
    std::size_t sourceSummed;
    std::size_t targetSummed;

    std::size_t at;  // the next target position to encode
    std::size_t literalStart;
    std::size_t sourceOffset;  // the decoder's relative offsets
    std::size_t targetOffset;
    bool skipping;  // moving on by more than one position at a time
    Match ahead;    // the search made at `aheadAt`, kept for when the encoder gets there
    std::size_t aheadAt;
    bool aheadKept;

    std::vector<unsigned char> out;
    std::size_t capacity;  // out never grows past this: the patch of literals alone
};

namespace {

void spend(BpsMaker *e, std::size_t *budget, std::size_t units)
{
    e->work += units;
    *budget = units < *budget ? *budget - units : 0;
}

std::size_t commonLength(const unsigned char *a, const unsigned char *b, std::size_t limit)
{
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) {
        ++n;
    }
    return n;
}

std::size_t sampledSlot(const BpsMaker &e, std::uint64_t hash)
{
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15u) >> (64 - e.sampledBits));
}

void insertRing(BpsMaker *e, ChainRing *ring, const unsigned char *data, std::size_t size)
{
    const std::size_t position = ring->inserted++;
    if (ring->hashed == 0) {
        return;
    }
    if (position + ring->hashed <= size) {
        const std::uint32_t h = hashAt(*ring, data + position);
        ring->previous[position & (ring->window - 1)] = ring->head[h];
        ring->head[h] = static_cast<std::uint32_t>(position);
    }
    ++e->work;
}

// Brings the indexes up to target position `at`: the target's positions
// and windows before it, the source's up to its lead past it.
void indexUpTo(BpsMaker *e, std::size_t at)
{
    // The chains were filled as far as the lead of position 0 before.
    const std::size_t sourceEnd =
        at < e->sourceSize && e->sourceLead < e->sourceSize - at ? at + e->sourceLead : e->sourceSize;
    // While skipping ahead, one position of each step is indexed, the one
    // the search looked at: bytes that matched nothing are not worth more.
    // Of the positions a long match jumps over, the last INDEXED_BEHIND
    // are: its bytes are found where it copied them from, and the sampled
    // table has its source's windows.
    const bool sparse = e->skipping;
    if (sourceEnd > e->sourceShort.inserted + INDEXED_BEHIND) {
        e->sourceShort.inserted = e->sourceLong.inserted = sourceEnd - INDEXED_BEHIND;
    }
    if (at > e->targetShort.inserted + INDEXED_BEHIND) {
        e->targetShort.inserted = e->targetLong.inserted = at - INDEXED_BEHIND;
    }
    if (at > e->targetScanned + INDEXED_BEHIND && at - INDEXED_BEHIND + WINDOW <= e->targetSize) {
        e->targetScanned = at - INDEXED_BEHIND;
        e->targetHash = windowHash(e->target + e->targetScanned);
        e->work += WINDOW;
    }
    while (e->sourceShort.inserted < sourceEnd) {
        insertRing(e, &e->sourceShort, e->source, e->sourceSize);
        insertRing(e, &e->sourceLong, e->source, e->sourceSize);
        if (sparse) {
            e->sourceShort.inserted = e->sourceLong.inserted = sourceEnd;
        }
    }
    while (e->targetShort.inserted < at) {
        insertRing(e, &e->targetShort, e->target, e->targetSize);
        insertRing(e, &e->targetLong, e->target, e->targetSize);
        if (sparse) {
            e->targetShort.inserted = e->targetLong.inserted = at;
        }
    }
    while (e->targetScanned < at && e->targetScanned + WINDOW <= e->targetSize) {
        if (sampled(e->targetHash)) {
            e->sampledTable[sampledSlot(*e, e->targetHash)] =
                static_cast<std::uint32_t>(e->sourceSize + e->targetScanned);
        }
        if (e->targetScanned + WINDOW < e->targetSize) {
            e->targetHash = rollIn(e->targetHash, e->target[e->targetScanned + WINDOW]);
        }
        ++e->targetScanned;
        ++e->work;
    }
}

// One search at target position `at`: the best match there, or one that
// reaches back over new bytes not yet written to a start before it. The
// source's candidates may spend half the budget, the target's the rest. A
// candidate still matching when its share ran out is "open": the rest of
// its file's candidates are passed over, and it is extended to its whole
// length at the end, for at most one per file. That extension is paid for
// by the match taken: the one not taken is no longer than it by more than
// a few bytes of cost.
struct Search {
    std::size_t at;
    std::size_t budget;
    Match best;     // among the candidates compared to their end
    Match open[2];  // the source's and the target's open candidate
};

constexpr std::size_t SOURCE_SHARE_LEFT = SEARCH_BUDGET / 2;  // the source spends down to this

void consider(Search *s, const Match &m)
{
    if (m.length >= 1 && (s->best.length == 0 || gainOf(m) > gainOf(s->best))) {
        s->best = m;
    }
}

std::size_t copyCost(std::uint64_t command, std::size_t length, std::size_t offset, std::size_t from)
{
    return bpsVarintSize(actionCode(command, length)) + bpsVarintSize(relativeCode(offset, from));
}

// The action that copies `length` bytes from `from` to `start`, and its cost.
Match matchOf(const BpsMaker &e, bool fromTarget, std::size_t start, std::size_t from, std::size_t length,
              bool open)
{
    if (!fromTarget && from == start) {
        return {SOURCE_READ, start, length, from, bpsVarintSize(actionCode(SOURCE_READ, length)), open};
    }
    const std::uint64_t command = fromTarget ? TARGET_COPY : SOURCE_COPY;
    const std::size_t offset = fromTarget ? e.targetOffset : e.sourceOffset;
    return {command, start, length, from, copyCost(command, length, offset, from), open};
}

// How far a copy from `from` may go for the target at `at`: to the end of
// the source, or for a copy within the target, to its end (it overlaps).
std::size_t copyRoom(const BpsMaker &e, bool fromTarget, std::size_t from, std::size_t at)
{
    const std::size_t rest = e.targetSize - at;
    const std::size_t room = fromTarget ? rest : e.sourceSize - from;
    return room < rest ? room : rest;
}

// A match about to be written, grown to its whole length both ways.
void extend(BpsMaker *e, Match *m)
{
    const bool fromTarget = m->command == TARGET_COPY;
    const unsigned char *data = fromTarget ? e->target : e->source;
    std::size_t start = m->start;
    std::size_t from = m->from;
    while (start > e->literalStart && from > 0 && data[from - 1] == e->target[start - 1]) {
        --start;
        --from;
        ++e->work;
    }
    const std::size_t done = m->length + (m->start - start);
    const std::size_t limit = copyRoom(*e, fromTarget, from, start);
    const std::size_t length = done + commonLength(data + from + done, e->target + start + done, limit - done);
    e->work += length - done + 1;
    *m = matchOf(*e, fromTarget, start, from, length, false);
}

// Compares a candidate forwards from `at`, then backwards over the new
// bytes not yet written, spending the budget down to `floor` at most.
void tryCandidate(BpsMaker *e, Search *s, bool fromTarget, std::size_t from, std::size_t least,
                  std::size_t floor)
{
    if (s->budget <= floor || s->open[fromTarget ? 1 : 0].length > 0) {
        return;
    }
    const unsigned char *data = fromTarget ? e->target : e->source;
    const std::size_t limit = copyRoom(*e, fromTarget, from, s->at);
    const std::size_t share = s->budget - floor;
    const std::size_t cap = limit < share ? limit : share;
    const std::size_t ahead = commonLength(data + from, e->target + s->at, cap);
    spend(e, &s->budget, ahead + 1);
    if (ahead < least) {
        return;
    }
    const std::size_t pending = s->at - e->literalStart;
    const std::size_t reach = pending < from ? pending : from;
    const std::size_t left = s->budget > floor ? s->budget - floor : 0;
    const std::size_t backCap = reach < left ? reach : left;
    std::size_t back = 0;
    while (back < backCap && data[from - back - 1] == e->target[s->at - back - 1]) {
        ++back;
    }
    spend(e, &s->budget, back + 1);
    // Cut short by the budget, not by a differing byte or the data's end.
    const bool cutAhead = cap < limit && ahead == cap;
    const bool cutBack = backCap < reach && back == backCap;
    const Match m = matchOf(*e, fromTarget, s->at - back, from - back, ahead + back, cutAhead || cutBack);
    if (m.open) {
        s->open[fromTarget ? 1 : 0] = m;
    } else {
        consider(s, m);
    }
}

// The candidates of one chain, newest first, while at most `units` of the
// budget are spent on them and it stays above `floor`; each may be
// compared as far as the budget goes down to `floor`.
void tryChain(BpsMaker *e, Search *s, const ChainRing &ring, bool fromTarget, std::size_t units, std::size_t floor)
{
    if (ring.hashed == 0 || s->at + ring.hashed > e->targetSize) {
        return;
    }
    const std::size_t until = s->budget > units && s->budget - units > floor ? s->budget - units : floor;
    const unsigned char *data = fromTarget ? e->target : e->source;
    const Match &open = s->open[fromTarget ? 1 : 0];
    std::uint32_t candidate = ring.head[hashAt(ring, e->target + s->at)];
    while (kept(ring, candidate) && s->budget > until && open.length == 0) {
        const std::size_t from = candidate;
        const std::uint32_t next = ring.previous[from & (ring.window - 1)];
        candidate = next < candidate ? next : NO_POSITION;
        prefetchCandidate(ring, data, candidate);
        const std::size_t best = s->best.length > 0 ? s->best.start + s->best.length - s->at : 0;
        if (best >= LONG_MATCH) {
            const std::size_t limit = copyRoom(*e, fromTarget, from, s->at);
            if (limit <= best || data[from + best] != e->target[s->at + best]) {
                spend(e, &s->budget, 1);
                continue;
            }
        }
        tryCandidate(e, s, fromTarget, from, MIN_MATCH, floor);
    }
}

Match searchAt(BpsMaker *e, std::size_t at)
{
    indexUpTo(e, at);
    Search s{at, SEARCH_BUDGET, NO_MATCH, {NO_MATCH, NO_MATCH}};
    // A sampled window first, with a quarter of the budget: it stands for
    // a long match, maybe far away, that no chain holds.
    if (e->targetScanned == at && at + WINDOW <= e->targetSize && sampled(e->targetHash)) {
        const std::uint32_t code = e->sampledTable[sampledSlot(*e, e->targetHash)];
        ++e->work;
        if (code < e->sourceSize) {
            tryCandidate(e, &s, false, code, MIN_MATCH, SEARCH_BUDGET - SEARCH_BUDGET / 4);
        } else if (code != NO_POSITION && code - e->sourceSize < at) {
            tryCandidate(e, &s, true, code - e->sourceSize, MIN_MATCH, SEARCH_BUDGET - SEARCH_BUDGET / 4);
        }
    }
    if (at < e->sourceSize) {
        tryCandidate(e, &s, false, at, 1, SOURCE_SHARE_LEFT);
    }
    // Where the last copy ended: continuing there costs one offset byte.
    if (e->sourceOffset < e->sourceSize && e->sourceOffset != at) {
        tryCandidate(e, &s, false, e->sourceOffset, 1, SOURCE_SHARE_LEFT);
    }
    tryChain(e, &s, e->sourceShort, false, e->shortUnits, SOURCE_SHARE_LEFT);
    tryChain(e, &s, e->sourceLong, false, SEARCH_BUDGET, SOURCE_SHARE_LEFT);
    if (e->targetOffset < at) {
        tryCandidate(e, &s, true, e->targetOffset, 1, 0);
    }
    tryChain(e, &s, e->targetShort, true, e->shortUnits, 0);
    tryChain(e, &s, e->targetLong, true, SEARCH_BUDGET, 0);
    for (Match &open : s.open) {
        if (open.length > 0) {
            extend(e, &open);
            open.open = true;
            consider(&s, open);
        }
    }
    return s.best;
}


// The patch given as literals alone, which every other patch must beat;
// written when one would not (out has room for exactly this).
void writeLiteralsOnly(BpsMaker *e)
{
    e->out.resize(framingSize(e->sourceSize, e->targetSize) - BPS_TRAILER - 1);
    e->out.push_back(0x80);  // no metadata
    if (e->targetSize > 0) {
        putVarint(&e->out, actionCode(TARGET_READ, e->targetSize));
        e->out.insert(e->out.end(), e->target, e->target + e->targetSize);
    }
    e->at = e->targetSize;
    e->literalStart = e->targetSize;
}

bool fits(const BpsMaker &e, std::size_t bytes)
{
    return e.out.size() + bytes + BPS_TRAILER <= e.capacity;
}

// False when the literals would not fit, and the patch became literals alone.
bool flushLiterals(BpsMaker *e, std::size_t end)
{
    const std::size_t start = e->literalStart;
    if (end <= start) {
        return true;
    }
    const std::uint64_t code = actionCode(TARGET_READ, end - start);
    if (!fits(*e, bpsVarintSize(code) + end - start)) {
        writeLiteralsOnly(e);
        return false;
    }
    putVarint(&e->out, code);
    e->out.insert(e->out.end(), e->target + start, e->target + end);
    e->literalStart = end;
    return true;
}

void emit(BpsMaker *e, const Match &m)
{
    if (!flushLiterals(e, m.start)) {
        return;
    }
    if (!fits(*e, m.cost)) {
        writeLiteralsOnly(e);
        return;
    }
    putVarint(&e->out, actionCode(m.command, m.length));
    if (m.command == SOURCE_COPY) {
        putVarint(&e->out, relativeCode(e->sourceOffset, m.from));
        e->sourceOffset = m.from + m.length;
    } else if (m.command == TARGET_COPY) {
        putVarint(&e->out, relativeCode(e->targetOffset, m.from));
        e->targetOffset = m.from + m.length;
    }
    e->at = m.start + m.length;
    e->literalStart = e->at;
}

std::size_t skipStep(const BpsMaker &e)
{
    const std::size_t step = 1 + ((e.at - e.literalStart) >> SKIP_SHIFT);
    return step < SKIP_MAX ? step : SKIP_MAX;
}

// One step of the encoder: a match written, or the position moved past a
// new byte (or several, skipping ahead).
void encodeStep(BpsMaker *e)
{
    const std::size_t at = e->at;
    Match here = e->aheadKept && e->aheadAt == at ? e->ahead : searchAt(e, at);
    e->aheadKept = false;
    // An action inside a run of new bytes also costs the TargetRead that
    // has to start again after it.
    const long long needed = e->literalStart < here.start ? 1 : 0;
    bool take = here.length > 0 && gainOf(here) > needed;
    if (take && here.start == at && !here.open && at + 1 < e->targetSize) {
        // One byte later may start a much better action: then this byte is
        // cheaper as a literal.
        const Match next = searchAt(e, at + 1);
        if (next.length > 0 && next.start <= at) {
            if (gainOf(next) > gainOf(here)) {
                here = next;
            }
        } else if (gainOf(next) > gainOf(here) + 1) {
            take = false;
            e->ahead = next;
            e->aheadAt = at + 1;
            e->aheadKept = true;
        }
    }
    if (!take) {
        const std::size_t step = e->aheadKept ? 1 : skipStep(*e);
        e->skipping = step > 1;
        e->at = step < e->targetSize - at ? at + step : e->targetSize;
        return;
    }
    e->skipping = false;
    extend(e, &here);
    emit(e, here);
}

// Checksums `summed` on to at most `size` by one slice.
std::uint32_t checksumSlice(BpsMaker *e, std::uint32_t crc, const unsigned char *data, std::size_t size,
                            std::size_t *summed)
{
    const std::size_t piece = size - *summed < CHECKSUM_SLICE ? size - *summed : CHECKSUM_SLICE;
    crc = crc32Update(crc, data + *summed, piece);
    *summed += piece;
    e->checksummed += piece;
    return crc;
}

// The source's windows into the sampled table, its chains as far as
// they lead the first target position (the whole source when it fits
// them), and its CRC-32, a slice at a time.
void sourceSlice(BpsMaker *e)
{
    if (e->sourceSummed < e->sourceSize) {
        e->sourceCrc = checksumSlice(e, e->sourceCrc, e->source, e->sourceSize, &e->sourceSummed);
    }
    const std::size_t chained = e->sourceShort.inserted + CHECKSUM_SLICE;
    while (e->sourceShort.inserted < e->sourceLead && e->sourceShort.inserted < chained) {
        insertRing(e, &e->sourceShort, e->source, e->sourceSize);
        insertRing(e, &e->sourceLong, e->source, e->sourceSize);
    }
    const std::size_t end = e->sourceScanned + CHECKSUM_SLICE;
    while (e->sourceScanned < end && e->sourceScanned + WINDOW <= e->sourceSize) {
        if (sampled(e->sourceHash)) {
            e->sampledTable[sampledSlot(*e, e->sourceHash)] = static_cast<std::uint32_t>(e->sourceScanned);
        }
        if (e->sourceScanned + WINDOW < e->sourceSize) {
            e->sourceHash = rollIn(e->sourceHash, e->source[e->sourceScanned + WINDOW]);
        }
        ++e->sourceScanned;
        ++e->work;
    }
    if (e->sourceScanned + WINDOW > e->sourceSize && e->sourceSummed == e->sourceSize &&
        e->sourceShort.inserted == e->sourceLead) {
        e->phase = Phase::TARGET;
    }
}

void finishSlice(BpsMaker *e)
{
    if (e->targetSummed < e->targetSize) {
        e->targetCrc = checksumSlice(e, e->targetCrc, e->target, e->targetSize, &e->targetSummed);
        return;
    }
    putCrc(&e->out, e->sourceCrc);
    putCrc(&e->out, e->targetCrc);
    putCrc(&e->out, crc32Of(e->out.data(), e->out.size()));
    e->checksummed += e->out.size();
    e->phase = Phase::DONE;
}

std::uint64_t workDone(const BpsMaker &e)
{
    return e.work + e.checksummed / CHECKSUM_BYTES_PER_UNIT;
}

}  // namespace

bool reserveBytes(std::vector<unsigned char> *bytes, std::size_t size)
{
    if (size <= bytes->capacity()) {
        return true;
    }
    // A block that could just be had and given back can be had again here:
    // nothing else in the process allocates in between.
    void *probe = malloc(size);
    if (probe == nullptr) {
        return false;
    }
    free(probe);
    bytes->reserve(size);
    return true;
}

BpsMaker *bpsMakerStart(const unsigned char *source, std::size_t sourceSize, const unsigned char *target,
                        std::size_t targetSize, std::string *why)
{
    if (sourceSize > PATCH_FILE_MAX || targetSize > PATCH_FILE_MAX) {
        *why = "a file is larger than the " + std::to_string(PATCH_FILE_MAX >> 20) + " MiB a patch is made for";
        return nullptr;
    }
    const std::size_t capacity = framingSize(sourceSize, targetSize) + bpsVarintSize(actionCode(TARGET_READ, targetSize)) +
                                 targetSize;
    const std::size_t slots = (sourceSize + targetSize) / SAMPLED_SPACING;
    unsigned sampledBits = SAMPLED_BITS_MIN;
    while (sampledBits < SAMPLED_BITS_MAX && (std::size_t{2} << sampledBits) <= slots) {
        ++sampledBits;
    }
    const bool small = sourceSize + targetSize <= SMALL_FILES;
    const std::size_t needed = capacity + ringBytes(sourceSize, true) + ringBytes(targetSize, true) +
                               ringBytes(sourceSize, !small) + ringBytes(targetSize, !small) +
                               (std::size_t{4} << sampledBits);
    std::unique_ptr<BpsMaker> e(new (std::nothrow) BpsMaker);
    bool fine = e != nullptr;
    if (fine) {
        e->source = source;
        e->sourceSize = sourceSize;
        e->target = target;
        e->targetSize = targetSize;
        e->phase = Phase::SOURCE;
        e->work = 0;
        e->checksummed = 0;
        e->sampledBits = sampledBits;
        e->sampledTable = allocateFilled<std::uint32_t>(std::size_t{1} << sampledBits, NO_POSITION);
        e->shortUnits = small ? SEARCH_BUDGET : SHORT_CHAIN_UNITS;
        const std::size_t longHashed = small ? 0 : LONG_HASHED;
        fine = startRing(&e->sourceShort, sourceSize, MIN_MATCH) && startRing(&e->targetShort, targetSize, MIN_MATCH) &&
               startRing(&e->sourceLong, sourceSize, longHashed) && startRing(&e->targetLong, targetSize, longHashed) &&
               e->sampledTable &&
               reserveBytes(&e->out, capacity);
    }
    if (!fine) {
        *why = "it needs " + std::to_string((needed >> 20) + 1) + " MiB of memory besides the files, more than there is";
        return nullptr;
    }
    // A source that fits its ring is indexed whole before the target is
    // looked at; a larger one follows the target position, half a ring ahead.
    e->sourceLead = sourceSize <= e->sourceShort.window ? sourceSize : e->sourceShort.window / 2;
    e->sourceScanned = 0;
    e->sourceHash = sourceSize >= WINDOW ? windowHash(source) : 0;
    e->targetScanned = 0;
    e->targetHash = targetSize >= WINDOW ? windowHash(target) : 0;
    e->sourceCrc = 0;
    e->targetCrc = 0;
    e->sourceSummed = 0;
    e->targetSummed = 0;
    e->at = 0;
    e->literalStart = 0;
    e->sourceOffset = 0;
    e->targetOffset = 0;
    e->skipping = false;
    e->ahead = NO_MATCH;
    e->aheadAt = 0;
    e->aheadKept = false;
    e->capacity = capacity;
    e->out.insert(e->out.end(), BPS_MAGIC, BPS_MAGIC + sizeof BPS_MAGIC);
    putVarint(&e->out, sourceSize);
    putVarint(&e->out, targetSize);
    putVarint(&e->out, 0);
    return e.release();
}

bool bpsMakerRun(BpsMaker *e, std::uint64_t work)
{
    const std::uint64_t until = workDone(*e) + work;
    while (e->phase != Phase::DONE && workDone(*e) < until) {
        if (e->phase == Phase::SOURCE) {
            sourceSlice(e);
        } else if (e->phase == Phase::TARGET) {
            if (e->at < e->targetSize) {
                encodeStep(e);
            } else {
                flushLiterals(e, e->targetSize);
                e->phase = Phase::CHECKSUMS;
            }
        } else {
            finishSlice(e);
        }
    }
    return e->phase == Phase::DONE;
}

void bpsMakerProgress(const BpsMaker *e, std::uint64_t *done, std::uint64_t *total)
{
    // Indexing and summing the source, encoding the target, summing it,
    // each weighed by about the time a byte of it takes.
    const std::uint64_t source = e->sourceSize;
    const std::uint64_t target = e->targetSize;
    *total = source / 4 + target + target / 16 + 1;
    *done = e->phase == Phase::DONE ? *total : e->sourceSummed / 4 + e->at + e->targetSummed / 16;
}

std::uint64_t bpsMakerWork(const BpsMaker *e)
{
    return e->work;
}

void bpsMakerTake(BpsMaker *e, std::vector<unsigned char> *patch)
{
    patch->clear();
    patch->swap(e->out);
}

void bpsMakerFree(BpsMaker *e)
{
    delete e;
}

// ---- Reading -------------------------------------------------------------------------

namespace {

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
                  std::size_t targetSize, std::vector<unsigned char> *patch, std::string *why,
                  const PatchProgress *progress)
{
    patch->clear();
    BpsMaker *maker = bpsMakerStart(source, sourceSize, target, targetSize, why);
    if (maker == nullptr) {
        return false;
    }
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    for (;;) {
        const bool finished = bpsMakerRun(maker, PATCH_PROGRESS_STEP);
        if (progress != nullptr) {
            bpsMakerProgress(maker, &done, &total);
            if (!progress->report(progress->context, done, total)) {
                bpsMakerFree(maker);
                *why = "cancelled";
                return false;
            }
        }
        if (finished) {
            break;
        }
    }
    bpsMakerTake(maker, patch);
    bpsMakerFree(maker);
    return true;
}

bool readBpsHeader(const unsigned char *patch, std::size_t patchSize, BpsHeader *header, std::string *why,
                   PatchCheck check)
{
    if (patchSize < sizeof BPS_MAGIC || memcmp(patch, BPS_MAGIC, sizeof BPS_MAGIC) != 0) {
        return badHeader(why, "it is not a BPS patch (no BPS1 at its start)");
    }
    if (patchSize < sizeof BPS_MAGIC + 3 + BPS_TRAILER) {
        return badHeader(why, "it is cut short: " + std::to_string(patchSize) + " bytes are too few for a BPS patch");
    }
    const std::uint32_t stated = getCrc(patch + patchSize - 4);
    const std::uint32_t actual = check == PatchCheck::Whole ? crc32Of(patch, patchSize - 4) : stated;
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

// Where the actions write: a target being made, or with no target only a
// count of the bytes they would make (to check the actions alone).
struct Output {
    std::vector<unsigned char> *target;
    std::size_t written;
    std::size_t targetSize;
    const PatchProgress *progress;
    std::uint64_t reported;
};

bool reportProgress(Output *o, std::uint64_t base, std::uint64_t total)
{
    if (o->progress == nullptr || o->written - o->reported < PATCH_PROGRESS_STEP) {
        return true;
    }
    o->reported = o->written;
    return o->progress->report(o->progress->context, base + o->written, total);
}

std::string noMemory(std::size_t size)
{
    return "there is not enough memory for the " + std::to_string(size) + "-byte result";
}

// Walks the actions, checking each against the source and what is written
// so far; with a target, makes it. A single action is carried out in
// slices of PATCH_PROGRESS_STEP bytes, so that progress is told within it.
PatchResult runActions(Reader r, const unsigned char *source, std::size_t sourceSize, Output *o, std::uint64_t base,
               std::uint64_t total, std::string *why)
{
    std::uint64_t sourceOffset = 0;
    std::uint64_t targetOffset = 0;
    while (r.at < r.end) {
        std::uint64_t action = 0;
        if (!getVarint(&r, &action)) {
            return bad(why, "an action is cut short or too large");
        }
        const std::uint64_t command = action & 3;
        const std::uint64_t length = (action >> 2) + 1;
        const std::size_t written = o->written;
        if (length > o->targetSize - written) {
            return bad(why, "an action reaches past the end of the target (" + std::to_string(o->targetSize) +
                                " bytes)");
        }
        const auto n = static_cast<std::size_t>(length);
        const unsigned char *from = nullptr;
        if (command == SOURCE_READ) {
            if (written >= sourceSize || n > sourceSize - written) {
                return bad(why, "a SourceRead reaches past the end of the source");
            }
            from = source != nullptr ? source + written : nullptr;
        } else if (command == TARGET_READ) {
            if (length > static_cast<std::uint64_t>(r.end - r.at)) {
                return bad(why, "a TargetRead runs past the end of the patch's actions");
            }
            from = r.at;
            r.at += n;
        } else if (command == SOURCE_COPY) {
            if (!moveOffset(&r, &sourceOffset, length, sourceSize, false, why)) {
                return PATCH_BAD;
            }
            from = source != nullptr ? source + sourceOffset : nullptr;
            sourceOffset += length;
        } else {
            if (!moveOffset(&r, &targetOffset, length, written, true, why)) {
                return PATCH_BAD;
            }
        }
        if (o->target == nullptr) {
            o->written += n;
            if (command == TARGET_COPY) {
                targetOffset += length;
            }
            continue;
        }
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = n - done < PATCH_PROGRESS_STEP ? n - done : PATCH_PROGRESS_STEP;
            // Within the room set aside for the whole target: never moved.
            std::vector<unsigned char> &t = *o->target;
            if (command == TARGET_COPY) {
                // Byte by byte: the copy may read what it has just written.
                t.resize(o->written + piece);
                unsigned char *out = t.data();
                const auto start = static_cast<std::size_t>(targetOffset) + done;
                for (std::size_t i = 0; i < piece; ++i) {
                    out[o->written + i] = out[start + i];
                }
            } else {
                t.insert(t.end(), from + done, from + done + piece);
            }
            o->written += piece;
            done += piece;
            if (!reportProgress(o, base, total)) {
                return PATCH_CANCELLED;
            }
        }
        if (command == TARGET_COPY) {
            targetOffset += length;
        }
    }
    if (o->written != o->targetSize) {
        return bad(why, "its actions make " + std::to_string(o->written) + " bytes, the patch says " +
                            std::to_string(o->targetSize));
    }
    return PATCH_APPLIED;
}

PatchResult applyChecked(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                 std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why,
                 const PatchProgress *progress, PatchCheck check)
{
    BpsHeader h;
    if (!readBpsHeader(patch, patchSize, &h, why, check)) {
        return PATCH_BAD;
    }
    const Reader actions{patch + h.actionsStart, patch + patchSize - BPS_TRAILER};
    const std::size_t targetSize = static_cast<std::size_t>(h.targetSize);
    const std::uint32_t sourceCrc = crc32Of(source, sourceSize);
    if (sourceSize == h.targetSize && sourceCrc == h.targetCrc) {
        // The file cannot be checked against the source any more, but the
        // patch can still be found malformed: it is only called applied
        // when its actions make a target of its size from a source of its
        // size, each within bounds.
        Output count{nullptr, 0, targetSize, nullptr, 0};
        if (runActions(actions, nullptr, static_cast<std::size_t>(h.sourceSize), &count, 0, 0, why) !=
            PATCH_APPLIED) {
            return PATCH_BAD;
        }
        *why = "it already equals the patch's target (CRC-32 " + hex8(sourceCrc) + ")";
        return PATCH_ALREADY_APPLIED;
    }
    if (sourceSize != h.sourceSize || sourceCrc != h.sourceCrc) {
        *why = "it is not the patch's source: it has " + std::to_string(sourceSize) + " bytes and CRC-32 " +
               hex8(sourceCrc) + ", the patch is for " + std::to_string(h.sourceSize) + " bytes with CRC-32 " +
               hex8(h.sourceCrc);
        return PATCH_WRONG_SOURCE;
    }
    // Room for the whole target at once, so that it is never moved while
    // it grows (which would need it twice) and memory that is not there is
    // found before any work. What a patch may claim is bounded by
    // PATCH_FILE_MAX, and it has its own CRC-32 and its source's right.
    if (!reserveBytes(target, targetSize)) {
        *why = noMemory(targetSize);
        return PATCH_NO_MEMORY;
    }
    // Progress: the source checked, the target made, then checked, each
    // weighed by about the time a byte of it takes.
    const std::uint64_t checked = sourceSize / 16;
    const std::uint64_t total = checked + targetSize + targetSize / 16;
    if (progress != nullptr && !progress->report(progress->context, checked, total)) {
        return PATCH_CANCELLED;
    }
    Output made{target, 0, targetSize, progress, 0};
    const PatchResult outcome = runActions(actions, source, sourceSize, &made, checked, total, why);
    if (outcome != PATCH_APPLIED) {
        return outcome;
    }
    const std::uint32_t madeCrc = crc32Of(target->data(), target->size());
    if (madeCrc != h.targetCrc) {
        return bad(why, "the result's CRC-32 is " + hex8(madeCrc) + ", the patch's target has " + hex8(h.targetCrc));
    }
    if (progress != nullptr && !progress->report(progress->context, total, total)) {
        return PATCH_CANCELLED;
    }
    return PATCH_APPLIED;
}

}  // namespace

PatchResult applyBpsPatch(const unsigned char *patch, std::size_t patchSize, const unsigned char *source,
                  std::size_t sourceSize, std::vector<unsigned char> *target, std::string *why,
                  const PatchProgress *progress, PatchCheck check)
{
    target->clear();
    const PatchResult outcome = applyChecked(patch, patchSize, source, sourceSize, target, why, progress, check);
    if (outcome != PATCH_APPLIED) {
        // Whatever was made before the fault is nobody's file.
        target->clear();
        target->shrink_to_fit();
    }
    return outcome;
}
