// core/field_bits.cpp - the bits a field holds, byte by byte.
#include "core/field_bits.h"

namespace {

bool isBitField(const FieldPlace &place)
{
    return place.attribute->kind == FieldKind::Bits || place.attribute->kind == FieldKind::Flag;
}

}  // namespace

std::uint64_t fieldEndOffset(const FieldPlace &place)
{
    if (!isBitField(place)) {
        return place.offset + place.size;
    }
    return place.offset + (place.bit + place.size + 7) / 8;
}

unsigned char fieldByteMask(const FieldPlace &place, std::uint64_t offset)
{
    if (!isBitField(place)) {
        return 0xff;
    }
    // The field's bits are positions place.bit .. place.bit + size - 1,
    // counted through the bytes from place.offset on.
    const std::uint64_t first = place.bit;
    const std::uint64_t end = place.bit + place.size;
    const std::uint64_t byteStart = (offset - place.offset) * 8;
    unsigned mask = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const std::uint64_t position = byteStart + k;
        if (position >= first && position < end) {
            mask |= place.attribute->bitsLittle ? 1u << k : 0x80u >> k;
        }
    }
    return static_cast<unsigned char>(mask);
}
