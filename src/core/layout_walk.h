// core/layout_walk.h - where a layout's leaf fields lie: a walk over the
// layout in file order (each type's seq, then its instances) that gives
// every leaf field's path, offset and size, one at a time, with no
// allocation in proportion to the number of fields.
//
// Facts relied on: the positions follow from the layout alone (core/
// layout.h). The walk reads bits as Kaitai's generated parsers do: a bit
// field takes the bits its byte has left, then whole bytes; a byte-sized
// attribute directly after a bit field in the same seq drops the bits left;
// an instance seeks without dropping them. Where such a parser would then
// take bits from a byte other than the one before the field (bits left by
// a field before a byte-sized one, bits of the other bit order, bits of an
// instance read at an unknown state), the walk stops with the reason, and
// readLayout refuses the layout: it walks every layout once before use.
#ifndef KADROMIX_CORE_LAYOUT_WALK_H
#define KADROMIX_CORE_LAYOUT_WALK_H

#include "core/layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FieldPlace {
    const LayoutAttribute *attribute;
    std::uint64_t offset;   // in the level file: the first byte, or the byte that holds the first bit
    unsigned bit;           // bit fields: bits of that byte read before this one (0..7)
    std::uint64_t size;     // bytes, or bits for bit fields
    std::uint64_t element;  // the element's index in a repeated attribute, else 0
};

struct WalkStream {
    std::uint64_t base;  // where the bytes a type reads start: positions of its instances count from here
    std::uint64_t end;   // one past its last byte; LAYOUT_EXTENT_MAX for the level file
    std::uint64_t pos;   // the next whole byte
    unsigned left;       // bits of byte pos-1 not read yet
    bool leftLittle;     // their bit order
    bool stale;          // a byte-sized read came after them
    bool unknown;        // an instance: the bits left are whatever its reader had
};

struct WalkFrame {
    std::uint32_t type;
    std::uint32_t stream;          // index into LayoutWalk::streams
    bool ownsStream;               // a sized record reads bytes of its own
    bool inInstances;              // past the seq
    std::uint32_t attribute;       // in seq or instances
    bool attributeStarted;
    std::uint32_t instanceStream;  // the stream of the current instance
    std::uint64_t element;         // the next element of the current attribute
    bool previousBits;             // the attribute before in this seq is a bit field
    std::size_t pathLength;        // of the record's own path
};

struct LayoutWalk {
    const Layout *layout;
    bool paths;  // keep `path` up to date (the reader's check walk needs none)
    std::string path;  // of the field last given
    std::vector<WalkStream> streams;
    std::vector<WalkFrame> frames;
    std::uint64_t extent;  // one past the last byte read so far
    // Set when the walk stopped at a layout it cannot read right.
    const LayoutAttribute *refusedAt;
    std::string refusal;
};

void startLayoutWalk(const Layout &layout, bool paths, LayoutWalk *walk);

// The next leaf field: true, or false at the end or at a refusal
// (walk->refusedAt set).
bool nextLayoutField(LayoutWalk *walk, FieldPlace *place);

#endif
