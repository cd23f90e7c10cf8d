// core/field_bits.h - which bits of a level file each leaf field of a layout
// holds: the unit the merge keeps whole and the bytes the text rendition
// shows as fields instead of hex.
//
// Facts relied on: core/layout_walk.h places every field (a bit field by
// the byte that holds its first bit and the bits of that byte read before
// it); Kaitai's big-endian bit order takes a byte's bits from the most
// significant one down, its little-endian order from the least significant
// one up. A layout whose bit fields of both orders share a byte is refused
// before it gets here.
#ifndef KADROMIX_CORE_FIELD_BITS_H
#define KADROMIX_CORE_FIELD_BITS_H

#include "core/layout_walk.h"

#include <cstdint>

// One past the last byte of the file the field holds bits of.
std::uint64_t fieldEndOffset(const FieldPlace &place);

// The bits of the byte at `offset` (from place.offset to fieldEndOffset)
// that the field holds: 0xff for every byte of a byte-sized field.
unsigned char fieldByteMask(const FieldPlace &place, std::uint64_t offset);

#endif
