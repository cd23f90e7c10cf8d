// core/layout_fields.cpp - reading, checking and writing field values, path
// patterns, setting fields and comparing two levels field by field.
//
// Facts relied on: numbers of 1..8 bytes; bit fields of up to 64 bits, their
// bits in stream order (a "be" field from the most significant bit of each
// byte down, its first bit its value's most significant; an "le" field from
// the least significant up, its first bit its value's least significant).
// Reals are printed with the fewest digits that read back to the same bits,
// and read with strtod in the C locale the tool runs in.
#include "core/layout_fields.h"

#include "core/text_encoding.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The position of a digit in this string is its value. hexText indexes it to print, and
// parseFieldValue searches it with strchr to read, so the order matters and the letters must stay
// lower case.
const char hexDigits[] = "0123456789abcdef";

// Gives two lower-case digits per byte, high half first and without separators, so 0x3F becomes
// "3f". parseFieldValue takes a Bytes field back in this same form.
std::string hexText(const unsigned char *bytes, std::size_t size)
{
    std::string out;
    out.reserve(size * 2);
    for (std::size_t k = 0; k < size; ++k) {
        out += hexDigits[bytes[k] >> 4];
        out += hexDigits[bytes[k] & 0xF];
    }
    return out;
}

// Separates the two storage forms used throughout: for these kinds place.size and width count
// bits, for the others bytes. Reading, writing, comparing and coverage all branch on it.
bool isBitField(const LayoutAttribute &a)
{
    return a.kind == FieldKind::Bits || a.kind == FieldKind::Flag;
}

// Where stream bit `k` of a bit field lies: its byte in the file, and the
// bit in it (0 = least significant).
struct BitSpot {
    std::uint64_t byte;
    unsigned shift;
};

BitSpot bitSpot(const FieldPlace &place, std::uint64_t k)
{
    // With place.bit 5 and k 4, at is 9: one byte past place.offset, bit 1 of that byte in stream
    // order. That is shift 1 for an "le" field and shift 6 for a "be" field, whose stream starts
    // at the top of the byte.
    const std::uint64_t at = static_cast<std::uint64_t>(place.bit) + k;
    const auto inByte = static_cast<unsigned>(at % 8);
    return BitSpot{place.offset + at / 8, place.attribute->bitsLittle ? inByte : 7 - inByte};
}

// Gathers the field bit by bit through bitSpot, so a field may start anywhere in a byte and run
// over several. Stream bits 1, 1, 0 give 6 in a "be" field and 3 in an "le" field.
std::uint64_t readBitsOf(const FieldPlace &place, const unsigned char *file)
{
    std::uint64_t value = 0;
    for (std::uint64_t k = 0; k < place.size; ++k) {
        const BitSpot spot = bitSpot(place, k);
        const std::uint64_t bit = (file[spot.byte] >> spot.shift) & 1u;
        if (place.attribute->bitsLittle) {
            // The first stream bit is the least significant, so each bit goes straight to its
            // place.
            value |= bit << k;
        } else {
            // The first stream bit is the most significant: each later bit pushes the earlier ones
            // up by one.
            value = (value << 1) | bit;
        }
    }
    return value;
}

// The inverse of readBitsOf: it takes stream bit k from the same end of the value that the reader
// put it in. Bits of value above place.size are ignored.
void writeBitsOf(const FieldPlace &place, unsigned char *file, std::uint64_t value)
{
    for (std::uint64_t k = 0; k < place.size; ++k) {
        const BitSpot spot = bitSpot(place, k);
        const std::uint64_t bit = place.attribute->bitsLittle ? (value >> k) & 1u : (value >> (place.size - 1 - k)) & 1u;
        unsigned char &byte = file[spot.byte];
        // Clears the one target bit before setting it, so a 0 can replace a 1 while the other bits
        // of the byte, which may belong to neighbouring fields, keep their values.
        byte = static_cast<unsigned char>((byte & ~(1u << spot.shift)) | (static_cast<unsigned>(bit) << spot.shift));
    }
}

std::uint64_t readBytesNumber(const unsigned char *at, unsigned width, bool big)
{
    std::uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) {
        // Bytes are taken from the most significant down. The bytes 12 34 (hex) are read in order
        // when big, giving 0x1234, and from the end when little, giving 0x3412.
        const unsigned index = big ? k : width - 1 - k;
        value = (value << 8) | at[index];
    }
    return value;
}

// Stores the low width bytes of value, least significant first, and drops the rest. That is what
// lets a sign-extended negative be passed as it is: -2 in two bytes becomes FF FE when big and FE
// FF when little.
void writeBytesNumber(unsigned char *at, unsigned width, bool big, std::uint64_t value)
{
    for (unsigned k = 0; k < width; ++k) {
        const unsigned index = big ? width - 1 - k : k;
        at[index] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// Tries 1 to 17 significant digits and stops at the first text that reads back equal; 17 are
// enough for any double. A single is compared as a float, so a float holding 0.1 prints as "0.1"
// and not with the extra digits its double form would need.
std::string realText(double value, bool single)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        const double back = strtod(buffer, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(value) : back == value) {
            break;
        }
    }
    return buffer;
}

double realOf(const FieldPlace &place, const unsigned char *file, bool *single)
{
    const LayoutAttribute &a = *place.attribute;
    // The bytes are first put together as an integer in the field's byte order; memcpy then moves
    // the bit pattern into a float or double without converting its value.
    const std::uint64_t bits = readBytesNumber(file + place.offset, a.width, a.bigEndian);
    *single = a.width == 4;
    if (a.width == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        float f = 0;
        memcpy(&f, &narrow, sizeof f);
        return static_cast<double>(f);
    }
    double d = 0;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// The largest value the storage can hold, before valid is considered: 7 for a 3-bit field, 65535
// for a 2-byte number.
std::uint64_t typeMaxUnsigned(const LayoutAttribute &a)
{
    const unsigned bits = isBitField(a) ? a.width : a.width * 8;
    // Shifting a 64-bit one by 64 is undefined, so the full width is answered separately.
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

std::int64_t typeMinSigned(const LayoutAttribute &a)
{
    // One byte gives -(1 << 7), which is -128. Eight bytes are answered separately, as the shift
    // would reach the sign bit and its negation could not be relied on.
    return a.width >= 8 ? INT64_MIN : -(std::int64_t{1} << (a.width * 8 - 1));
}

std::int64_t typeMaxSigned(const LayoutAttribute &a)
{
    return a.width >= 8 ? INT64_MAX : (std::int64_t{1} << (a.width * 8 - 1)) - 1;
}

// The valid rule as short text: "5" for one value, "1..9" for a range, "1.." or "..9" when one end
// is open, and "1|2|5" for a list. Fixed contents are given as hex; an attribute without a rule
// gives an empty string.
std::string validWords(const LayoutAttribute &a)
{
    const LayoutValid &v = a.valid;
    switch (v.kind) {
    case ValidKind::None:
        return a.kind == FieldKind::Contents ? hexText(a.contents.data(), a.contents.size()) : std::string();
    case ValidKind::Equal:
        return std::to_string(v.min);
    case ValidKind::Range:
        return (v.hasMin ? std::to_string(v.min) : std::string()) + ".." +
               (v.hasMax ? std::to_string(v.max) : std::string());
    case ValidKind::AnyOf: {
        std::string out;
        for (std::size_t k = 0; k < v.anyOf.size(); ++k) {
            out += (k > 0 ? "|" : "") + std::to_string(v.anyOf[k]);
        }
        return out;
    }
    }
    return std::string();
}

// Whether an integer (given as its magnitude and sign) meets valid.
bool integerMeetsValid(const LayoutValid &v, std::uint64_t magnitude, bool negative)
{
    // Compares the value with a signed bound: -1 below, 0 equal, 1 above.
    auto compare = [&](std::int64_t bound) {
        // Sign and magnitude are compared apart because no single 64-bit type holds both INT64_MIN
        // and the largest unsigned value. A negative value is below any bound of 0 or more.
        if (negative) {
            if (bound >= 0) {
                return -1;
            }
            // Adding 1 before negating keeps INT64_MIN from overflowing. For bound -5 this is 4 +
            // 1 = 5. Among negatives the larger magnitude is the smaller number, so -7 against -5
            // answers -1.
            const std::uint64_t boundMagnitude = static_cast<std::uint64_t>(-(bound + 1)) + 1;
            return magnitude > boundMagnitude ? -1 : magnitude < boundMagnitude ? 1 : 0;
        }
        if (bound < 0) {
            return 1;
        }
        // Both sides are zero or more here, so an unsigned comparison is exact even for values
        // above INT64_MAX.
        const auto b = static_cast<std::uint64_t>(bound);
        return magnitude < b ? -1 : magnitude > b ? 1 : 0;
    };
    switch (v.kind) {
    case ValidKind::None:
        return true;
    case ValidKind::Equal:
        return compare(v.min) == 0;
    case ValidKind::Range:
        return (!v.hasMin || compare(v.min) >= 0) && (!v.hasMax || compare(v.max) <= 0);
    case ValidKind::AnyOf:
        for (const std::int64_t option : v.anyOf) {
            if (compare(option) == 0) {
                return true;
            }
        }
        return false;
    }
    return true;
}

// The bounds are integers and are compared as doubles. A NaN compares false with everything, so it
// fails an equality, a list and a range that has at least one bound.
bool realMeetsValid(const LayoutValid &v, double value)
{
    switch (v.kind) {
    case ValidKind::None:
        return true;
    case ValidKind::Equal:
        return value == static_cast<double>(v.min);
    case ValidKind::Range:
        return (!v.hasMin || value >= static_cast<double>(v.min)) && (!v.hasMax || value <= static_cast<double>(v.max));
    case ValidKind::AnyOf:
        return std::any_of(v.anyOf.begin(), v.anyOf.end(),
                           [value](std::int64_t option) { return value == static_cast<double>(option); });
    }
    return true;
}

// A signed value's magnitude and sign from its sign-extended bits.
void splitSigned(std::uint64_t bits, std::uint64_t *magnitude, bool *negative)
{
    *negative = (bits >> 63) != 0;
    *magnitude = *negative ? ~bits + 1 : bits;
}

std::string signedText(std::uint64_t magnitude, bool negative)
{
    return (negative ? "-" : "") + std::to_string(magnitude);
}

}  // namespace

// Returns the value as 64 raw bits plus a sign flag. Bit fields and flags come back unsigned, and
// kinds that hold no integer or real give 0. For a real the bits are its stored pattern, not its
// numeric value.
FieldNumber readFieldNumber(const FieldPlace &place, const unsigned char *file)
{
    const LayoutAttribute &a = *place.attribute;
    FieldNumber number{0, false};
    if (isBitField(a)) {
        number.bits = readBitsOf(place, file);
        return number;
    }
    if (a.kind != FieldKind::Unsigned && a.kind != FieldKind::Signed && a.kind != FieldKind::Real) {
        return number;
    }
    number.bits = readBytesNumber(file + place.offset, a.width, a.bigEndian);
    // Copies the sign bit of a narrow signed number into the bits above it: one byte FE becomes
    // FFFFFFFFFFFFFFFE, which is -2. Eight-byte numbers are left out, having no bits above and a
    // shift by 64 being undefined.
    if (a.kind == FieldKind::Signed && a.width > 0 && a.width < 8 && ((number.bits >> (a.width * 8 - 1)) & 1u) != 0) {
        number.bits |= ~std::uint64_t{0} << (a.width * 8);
    }
    // After the extension bit 63 is the sign at any width, so one test serves all signed fields.
    number.negative = a.kind == FieldKind::Signed && (number.bits >> 63) != 0;
    return number;
}

void describeField(const Layout &layout, const FieldPlace &place, const std::string &path, const unsigned char *file,
                   FieldRecord *record)
{
    // The record may be one reused from an earlier field, as in diffLevelFields, so the parts that
    // only some kinds fill are cleared first. The file buffer must reach to the end of the place,
    // because the bytes are read without a length.
    const LayoutAttribute &a = *place.attribute;
    record->path = path;
    // The offset is limited before it is narrowed to size_t, so a large 64-bit offset cannot wrap
    // round into a real section.
    record->section = sectionAtOffset(static_cast<std::size_t>(place.offset < LEVEL_FILE_SIZE ? place.offset : LEVEL_FILE_SIZE));
    // The offset is kept twice: from the start of the file, and from the start of the section that
    // holds it. Where there is no such section, the second is counted from LEVEL_FILE_SIZE.
    record->offset = place.offset;
    record->offsetInSection = record->section < LEVEL_SECTION_COUNT
                                  ? place.offset - levelSections[record->section].offset
                                  : place.offset - LEVEL_FILE_SIZE;
    record->bit = place.bit;
    record->size = place.size;
    record->sizeInBits = isBitField(a);
    record->type = a.typeName;
    record->encoding.clear();
    record->enumName.clear();
    record->raw.clear();
    record->valid = validWords(a);
    record->flagged = false;
    record->form = ValueForm::Text;
    const unsigned char *bytes = file + place.offset;
    switch (a.kind) {
    case FieldKind::Unsigned:
    case FieldKind::Signed:
    case FieldKind::Bits: {
        const FieldNumber number = readFieldNumber(place, file);
        std::uint64_t magnitude = number.bits;
        bool negative = false;
        if (a.kind == FieldKind::Signed) {
            splitSigned(number.bits, &magnitude, &negative);
        }
        // Printing from magnitude and sign lets the same code show the largest unsigned number and
        // INT64_MIN.
        const std::string digits = signedText(magnitude, negative);
        // A value outside valid is still described in full and only flagged; reading does not
        // refuse it.
        record->flagged = !integerMeetsValid(a.valid, magnitude, negative);
        if (a.enumIndex != LAYOUT_NO_ENUM) {
            const LayoutEnum &e = layout.enums[a.enumIndex];
            record->enumName = e.name;
            // raw keeps the digits even when a name is shown as the value, so the stored number
            // stays visible.
            record->raw = digits;
            // Enum keys are looked up as signed 64-bit numbers. A larger unsigned value cannot be
            // one, and is shown as a number instead of being cast to a negative key.
            const bool fits = negative || magnitude <= static_cast<std::uint64_t>(INT64_MAX);
            const char *name = fits ? layoutEnumName(e, negative ? -static_cast<std::int64_t>(magnitude - 1) - 1
                                                                 : static_cast<std::int64_t>(magnitude))
                                    : nullptr;
            if (name != nullptr) {
                record->value = name;
                record->form = ValueForm::Text;
            } else {
                record->value = digits;
                record->form = ValueForm::Number;
            }
        } else {
            record->value = digits;
            record->form = ValueForm::Number;
        }
        return;
    }
    case FieldKind::Flag:
        record->value = readBitsOf(place, file) != 0 ? "true" : "false";
        record->form = ValueForm::Boolean;
        return;
    case FieldKind::Real: {
        bool single = false;
        const double value = realOf(place, file, &single);
        record->value = realText(value, single);
        // Infinities and NaN are printed as words, so they are given the text form.
        record->form = std::isfinite(value) ? ValueForm::Number : ValueForm::Text;
        record->flagged = !realMeetsValid(a.valid, value);
        return;
    }
    case FieldKind::Text:
    case FieldKind::TextZ: {
        std::size_t length = static_cast<std::size_t>(place.size);
        if (a.kind == FieldKind::TextZ) {
            // The text ends before its first zero byte; if there is none, the whole field is the
            // text.
            const void *zero = memchr(bytes, 0, length);
            if (zero != nullptr) {
                length = static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - bytes);
            }
        }
        record->value = decodeText(a.encoding, bytes, length);
        record->encoding = textEncodingName(a.encoding);
        return;
    }
    case FieldKind::Bytes:
        record->value = hexText(bytes, static_cast<std::size_t>(place.size));
        return;
    case FieldKind::Contents:
        record->value = hexText(bytes, static_cast<std::size_t>(place.size));
        record->flagged = memcmp(bytes, a.contents.data(), a.contents.size()) != 0;
        return;
    case FieldKind::Record:
        return;
    }
}

// Narrows the range of the storage type by valid's bounds; a bound wider than the type changes
// nothing. A signed byte with bounds -200 and 10 gives -128..10. Kinds that are not numbers return
// with numeric false.
FieldRange fieldRange(const FieldPlace &place)
{
    const LayoutAttribute &a = *place.attribute;
    FieldRange range{false, false, false, 0, 0, 0, 0, 0.0, 0.0};
    switch (a.kind) {
    case FieldKind::Signed:
        range.numeric = true;
        range.isSigned = true;
        range.minSigned = typeMinSigned(a);
        range.maxSigned = typeMaxSigned(a);
        if (a.valid.hasMin && a.valid.min > range.minSigned) {
            range.minSigned = a.valid.min;
        }
        if (a.valid.hasMax && a.valid.max < range.maxSigned) {
            range.maxSigned = a.valid.max;
        }
        return range;
    case FieldKind::Unsigned:
    case FieldKind::Bits:
    case FieldKind::Flag:
        range.numeric = true;
        range.maxUnsigned = typeMaxUnsigned(a);
        // A minimum of zero or less adds nothing to an unsigned field, so minUnsigned stays 0.
        if (a.valid.hasMin && a.valid.min > 0) {
            range.minUnsigned = static_cast<std::uint64_t>(a.valid.min);
        }
        // The sign is tested before the cast: a maximum of -1 cast to unsigned would be the
        // largest number and look like no limit.
        if (a.valid.hasMax && (a.valid.max < 0 || static_cast<std::uint64_t>(a.valid.max) < range.maxUnsigned)) {
            range.maxUnsigned = a.valid.max < 0 ? 0 : static_cast<std::uint64_t>(a.valid.max);
        }
        return range;
    case FieldKind::Real:
        range.numeric = true;
        range.isReal = true;
        range.maxReal = a.width == 4 ? static_cast<double>(FLT_MAX) : DBL_MAX;
        // The default minimum is taken from maxReal before valid's maximum replaces it. In the
        // other order, a maximum of 10 would also turn the minimum into -10.
        range.minReal = a.valid.hasMin ? static_cast<double>(a.valid.min) : -range.maxReal;
        if (a.valid.hasMax) {
            range.maxReal = static_cast<double>(a.valid.max);
        }
        return range;
    case FieldKind::Text:
    case FieldKind::TextZ:
    case FieldKind::Bytes:
    case FieldKind::Contents:
    case FieldKind::Record:
        break;
    }
    return range;
}

// Words what a field accepts, for the refusals of parseFieldValue. The numbers come from
// fieldRange, so type and valid limits are already combined.
std::string fieldAllowedWords(const Layout &layout, const FieldPlace &place)
{
    const LayoutAttribute &a = *place.attribute;
    const FieldRange range = fieldRange(place);
    switch (a.kind) {
    case FieldKind::Unsigned:
    case FieldKind::Signed:
    case FieldKind::Bits: {
        // A single value or a list is spelled out, because a lowest..highest pair would suggest
        // that the numbers between are accepted too.
        if (a.valid.kind == ValidKind::Equal || a.valid.kind == ValidKind::AnyOf) {
            return validWords(a);
        }
        std::string words = range.isSigned ? std::to_string(range.minSigned) + ".." + std::to_string(range.maxSigned)
                                            : std::to_string(range.minUnsigned) + ".." + std::to_string(range.maxUnsigned);
        if (a.enumIndex != LAYOUT_NO_ENUM) {
            const LayoutEnum &e = layout.enums[a.enumIndex];
            words += " or a name";
            // Up to 24 names are listed, as in "0..255 or a name: a, b"; a longer enum is referred
            // to by its own name to keep the message short.
            if (e.entries.size() <= 24) {
                for (std::size_t k = 0; k < e.entries.size(); ++k) {
                    words += (k > 0 ? ", " : ": ") + e.entries[k].second;
                }
            } else {
                words += " of " + e.name;
            }
        }
        return words;
    }
    case FieldKind::Flag:
        return "true or false";
    case FieldKind::Real:
        if (a.valid.kind == ValidKind::Equal || a.valid.kind == ValidKind::AnyOf) {
            return validWords(a);
        }
        return realText(range.minReal, a.width == 4) + ".." + realText(range.maxReal, a.width == 4);
    case FieldKind::Text:
        return std::string("text of exactly ") + std::to_string(place.size) + " bytes in " + textEncodingName(a.encoding);
    case FieldKind::TextZ:
        // One byte of a strz is kept for the ending zero. The test on size keeps an empty field at
        // 0 rather than subtracting below it.
        return std::string("text of at most ") + std::to_string(place.size - (place.size > 0 ? 1 : 0)) + " bytes in " +
               textEncodingName(a.encoding);
    case FieldKind::Bytes:
        return std::to_string(place.size) + " bytes as " + std::to_string(place.size * 2) + " hex digits";
    case FieldKind::Contents:
        return "nothing: contents are fixed";
    case FieldKind::Record:
        break;
    }
    return std::string();
}

namespace {

// An integer as the user wrote it: decimal or 0x hex, optionally negative.
bool parseIntegerText(const std::string &text, std::uint64_t *magnitude, bool *negative, bool *overflow)
{
    std::size_t at = 0;
    *negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        *negative = text[at] == '-';
        ++at;
    }
    unsigned base = 10;
    // The prefix counts only when something follows it. A bare "0x" stays decimal and is then
    // refused at the x.
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size()) {
        return false;
    }
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = 99;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        }
        if (digit >= base) {
            return false;
        }
        // Tests whether value * base + digit would pass the 64-bit maximum without computing it.
        // After an overflow the loop goes on, so "99999999999999999999z" is still refused as no
        // number; magnitude then means nothing and the caller must look at overflow first.
        if (value > (~std::uint64_t{0} - digit) / base) {
            tooLarge = true;  // out of every range, but still a number
            continue;
        }
        value = value * base + digit;
    }
    // "-0" is plain zero, so an unsigned field accepts it.
    if (value == 0 && !tooLarge) {
        *negative = false;
    }
    *magnitude = value;
    *overflow = tooLarge;
    return true;
}

// Always returns false, so a caller can fill in the reason and leave in one statement.
bool refuse(std::string *why, const std::string &path, const std::string &text, const std::string &reason)
{
    *why = path + ": " + (text.empty() ? std::string("an empty value") : text) + " " + reason;
    return false;
}

}  // namespace

bool parseFieldValue(const Layout &layout, const FieldPlace &place, const std::string &path, const std::string &text,
                     FieldEdit *edit, std::string *why)
{
    // Turns text into an edit without touching a level. Bit fields and flags fill edit->bits, the
    // other kinds fill edit->bytes with exactly what will be stored. The edit is complete only
    // when the result is true. It carries the place's attribute pointer, so that attribute must
    // still exist when the edit is applied.
    const LayoutAttribute &a = *place.attribute;
    edit->place = place;
    edit->bytes.clear();
    edit->bits = 0;
    const std::string allowed = "(allowed: " + fieldAllowedWords(layout, place) + ")";
    switch (a.kind) {
    case FieldKind::Unsigned:
    case FieldKind::Signed:
    case FieldKind::Bits: {
        std::uint64_t magnitude = 0;
        bool negative = false;
        bool overflow = false;
        bool parsed = parseIntegerText(text, &magnitude, &negative, &overflow);
        // Names are tried after numbers, so text that reads as an integer is taken as the number
        // even in an enum field.
        if (!parsed && a.enumIndex != LAYOUT_NO_ENUM) {
            std::int64_t value = 0;
            if (layoutEnumValue(layout.enums[a.enumIndex], text, &value)) {
                parsed = true;
                negative = value < 0;
                // Adding 1 before negating lets a key of INT64_MIN through without overflow.
                magnitude = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
            }
        }
        if (!parsed) {
            return refuse(why, path, text, a.enumIndex != LAYOUT_NO_ENUM ? "is no number and no name of " +
                                                                               layout.enums[a.enumIndex].name + " " + allowed
                                                                         : "is not a whole number " + allowed);
        }
        bool fits = false;
        std::uint64_t bits = 0;
        if (a.kind == FieldKind::Signed) {
            // A signed type reaches one further below zero than above. For one byte this is 127 +
            // 1 = 128, so -128 fits while 128 does not.
            const std::uint64_t minMagnitude = static_cast<std::uint64_t>(-(typeMinSigned(a) + 1)) + 1;
            fits = negative ? magnitude <= minMagnitude : magnitude <= static_cast<std::uint64_t>(typeMaxSigned(a));
            // Two's complement over 64 bits; writeBytesNumber keeps the low bytes the field has
            // room for.
            bits = negative ? ~magnitude + 1 : magnitude;
        } else {
            fits = !negative && magnitude <= typeMaxUnsigned(a);
            bits = magnitude;
        }
        // overflow is tested as well as fits, since after an overflow magnitude is not the number
        // that was typed and could seem to fit.
        if (overflow || !fits || !integerMeetsValid(a.valid, magnitude, negative)) {
            return refuse(why, path, text, "out of range " + allowed);
        }
        if (isBitField(a)) {
            edit->bits = bits;
        } else {
            edit->bytes.resize(a.width);
            writeBytesNumber(edit->bytes.data(), a.width, a.bigEndian, bits);
        }
        return true;
    }
    case FieldKind::Flag:
        if (text == "true" || text == "1") {
            edit->bits = 1;
        } else if (text == "false" || text == "0") {
            edit->bits = 0;
        } else {
            return refuse(why, path, text, "is not true or false");
        }
        return true;
    case FieldKind::Real: {
        // strtod alone would take leading blanks, "inf" and "nan".
        const bool plain = !text.empty() && text.find_first_of(" \t\n\r\f\vnNiI") == std::string::npos;
        char *end = nullptr;
        errno = 0;
        const double value = plain ? strtod(text.c_str(), &end) : 0.0;
        // end must be at the end of the text, which refuses "1.5x". A number too large for a
        // double, such as 1e400, comes back infinite and is refused by isfinite. When plain is
        // false, end is still null, but the first test already decides.
        if (!plain || end != text.c_str() + text.size() || !std::isfinite(value)) {
            return refuse(why, path, text, "is not a finite number " + allowed);
        }
        // Below FLT_MAX and half its last place, a real rounds to a finite
        // float ("3.4028235e+38", FLT_MAX as it is shown, is one).
        const double singleLimit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
        if (a.width == 4 && std::fabs(value) >= singleLimit) {
            return refuse(why, path, text, "out of range " + allowed);
        }
        // valid judges the value the field will hold.
        const double stored = a.width == 4 ? static_cast<double>(static_cast<float>(value)) : value;
        if (!realMeetsValid(a.valid, stored)) {
            return refuse(why, path, text, "out of range " + allowed);
        }
        edit->bytes.resize(a.width);
        std::uint64_t bits = 0;
        if (a.width == 4) {
            const auto f = static_cast<float>(value);
            // The float's pattern goes through a 32-bit integer so that it ends up in the low four
            // bytes of bits, which are the ones writeBytesNumber stores.
            std::uint32_t narrow = 0;
            memcpy(&narrow, &f, sizeof narrow);
            bits = narrow;
        } else {
            memcpy(&bits, &value, sizeof bits);
        }
        writeBytesNumber(edit->bytes.data(), a.width, a.bigEndian, bits);
        return true;
    }
    case FieldKind::Text:
    case FieldKind::TextZ: {
        std::vector<unsigned char> bytes;
        std::string reason;
        if (!encodeText(a.encoding, text, &bytes, &reason)) {
            return refuse(why, path, text, "cannot be written: " + reason);
        }
        const auto size = static_cast<std::size_t>(place.size);
        if (a.kind == FieldKind::Text) {
            // A Text field has no end mark and is not padded here, so the encoded length must fill
            // it exactly. The length is counted in bytes after encoding, not in characters.
            if (bytes.size() != size) {
                return refuse(why, path, text, "is " + std::to_string(bytes.size()) + " bytes " + allowed);
            }
        } else {
            // describeField stops at the first zero, so anything after an embedded one would be
            // lost when the field is read back.
            if (!bytes.empty() && memchr(bytes.data(), 0, bytes.size()) != nullptr) {
                return refuse(why, path, text, "holds a zero byte, which ends a strz " + allowed);
            }
            // Adding to the length, rather than subtracting from size, keeps the test right for a
            // field of size 0.
            if (bytes.size() + 1 > size) {
                return refuse(why, path, text, "is " + std::to_string(bytes.size()) + " bytes " + allowed);
            }
            // Fills the rest of the field with zeros, which both ends the text and overwrites what
            // remained of a longer old one.
            bytes.resize(size, 0);
        }
        edit->bytes = std::move(bytes);
        return true;
    }
    case FieldKind::Bytes: {
        const auto size = static_cast<std::size_t>(place.size);
        // With the length fixed at two digits per byte, the loop below can index the text without
        // further checks.
        if (text.size() != size * 2) {
            return refuse(why, path, text, "is not " + std::to_string(size) + " bytes in hex " + allowed);
        }
        edit->bytes.resize(size);
        for (std::size_t k = 0; k < size; ++k) {
            int pair[2] = {-1, -1};
            for (int h = 0; h < 2; ++h) {
                const char c = text[k * 2 + static_cast<std::size_t>(h)];
                const char *digit = strchr(hexDigits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
                // strchr also finds the string's ending zero, so a zero character in the text must
                // be ruled out separately or it would count as digit 16.
                pair[h] = c != 0 && digit != nullptr ? static_cast<int>(digit - hexDigits) : -1;
            }
            if (pair[0] < 0 || pair[1] < 0) {
                return refuse(why, path, text, "is not " + std::to_string(size) + " bytes in hex " + allowed);
            }
            // The first digit is the high half: "3f" is 3 * 16 + 15 = 63.
            edit->bytes[k] = static_cast<unsigned char>(pair[0] * 16 + pair[1]);
        }
        return true;
    }
    case FieldKind::Contents:
        return refuse(why, path, text, "cannot be written: contents are fixed bytes");
    case FieldKind::Record:
        break;
    }
    return refuse(why, path, text, "cannot be written: not a field");
}

// Stores an edit that parseFieldValue accepted. Ranges are not checked again, and file must reach
// to the end of the edit's place.
void writeFieldEdit(unsigned char *file, const FieldEdit &edit)
{
    if (isBitField(*edit.place.attribute)) {
        writeBitsOf(edit.place, file, edit.bits);
        return;
    }
    if (!edit.bytes.empty()) {
        memcpy(file + edit.place.offset, edit.bytes.data(), edit.bytes.size());
    }
}

// Tells whether writing the edit would alter the file. Bit fields are compared by their own bits,
// so differences in the rest of a shared byte do not count.
bool fieldEditChanges(const unsigned char *file, const FieldEdit &edit)
{
    if (isBitField(*edit.place.attribute)) {
        return readBitsOf(edit.place, file) != edit.bits;
    }
    return !edit.bytes.empty() && memcmp(file + edit.place.offset, edit.bytes.data(), edit.bytes.size()) != 0;
}

// ---- Paths ---------------------------------------------------------------------

bool isFieldPattern(const std::string &pattern, std::string *why)
{
    // Checks the form of the pattern, not whether the layout has such a field. A name must come
    // first and after each dot; after a name or an index may come a dot, another index or the end.
    // So "a[2][*].b" passes, while "a.", "[2]" and "a[2]b" are refused.
    std::size_t at = 0;
    bool expectId = true;
    while (true) {
        if (expectId) {
            if (at >= pattern.size() || pattern[at] < 'a' || pattern[at] > 'z') {
                *why = "not a field path: " + pattern;
                return false;
            }
            while (at < pattern.size() && ((pattern[at] >= 'a' && pattern[at] <= 'z') ||
                                           (pattern[at] >= '0' && pattern[at] <= '9') || pattern[at] == '_')) {
                ++at;
            }
            expectId = false;
        }
        if (at == pattern.size()) {
            return true;
        }
        if (pattern[at] == '.') {
            ++at;
            expectId = true;
            continue;
        }
        if (pattern[at] == '[') {
            const std::size_t close = pattern.find(']', at);
            // Without a closing bracket the index is left empty, which the next line refuses, so
            // close is a real position by the time it is used.
            const std::string index = close == std::string::npos ? std::string() : pattern.substr(at + 1, close - at - 1);
            bool digits = !index.empty() && (index == "*" || index.find_first_not_of("0123456789") == std::string::npos);
            // Patterns are matched as text, so "[01]" could not stand for "[1]"; a leading zero is
            // refused, while "[0]" alone is allowed.
            if (digits && index != "*" && index.size() > 1 && index[0] == '0') {
                digits = false;
            }
            if (!digits) {
                *why = "not a field path: " + pattern;
                return false;
            }
            at = close + 1;
            continue;
        }
        *why = "not a field path: " + pattern;
        return false;
    }
}

// Compares character by character, with "[*]" standing for one whole index: "a[*].x" matches
// "a[12].x". With prefix set, it also accepts a path that goes on inside what the pattern names.
bool fieldPathMatches(const std::string &pattern, const std::string &path, bool prefix)
{
    std::size_t p = 0;
    std::size_t q = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 3, "[*]") == 0) {
            if (q >= path.size() || path[q] != '[') {
                return false;
            }
            const std::size_t close = path.find(']', q);
            if (close == std::string::npos) {
                return false;
            }
            q = close + 1;
            p += 3;
            continue;
        }
        if (q >= path.size() || path[q] != pattern[p]) {
            return false;
        }
        ++p;
        ++q;
    }
    // The path must go on with a dot or a bracket to count as inside: "map" is a prefix of "map.x"
    // and "map[3]" but not of "mapping".
    return q == path.size() || (prefix && (path[q] == '.' || path[q] == '['));
}

// Walks the layout from the start until the path is equal as text, so the cost grows with the
// number of fields and "[*]" has no special meaning here. After a false result, place holds
// nothing of use.
bool findField(const Layout &layout, const std::string &path, FieldPlace *place)
{
    LayoutWalk walk;
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, place)) {
        if (walk.path == path) {
            return true;
        }
    }
    return false;
}

// ---- Setting fields ---------------------------------------------------------

FieldSetPlan planFieldSet(const Layout &layout, const std::vector<FieldAssignment> &assignments)
{
    // The plan starts out refused and is turned to accepted only at the very end, so each early
    // return needs just its reason. The level's bytes are not needed here.
    FieldSetPlan plan{true, std::string(), 0, {}, {}};
    for (const FieldAssignment &assignment : assignments) {
        std::string why;
        if (!isFieldPattern(assignment.pattern, &why)) {
            plan.refusal = why;
            return plan;
        }
    }
    // First every value is parsed for every attribute an assignment names
    // (an attribute's fields all take the same values), nothing kept.
    std::vector<std::size_t> matched(assignments.size(), 0);
    // inside remembers that a pattern led into a record without naming a field, which later
    // selects the more helpful of the two refusals.
    std::vector<bool> inside(assignments.size(), false);
    std::vector<const LayoutAttribute *> checked(assignments.size(), nullptr);
    LayoutWalk walk;
    FieldPlace place;
    FieldEdit edit;
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        for (std::size_t k = 0; k < assignments.size(); ++k) {
            if (!fieldPathMatches(assignments[k].pattern, walk.path, true)) {
                continue;
            }
            if (!fieldPathMatches(assignments[k].pattern, walk.path, false)) {
                inside[k] = true;
                continue;
            }
            ++matched[k];
            // Skips parsing while the walk stays on the attribute last checked for this
            // assignment, so a pattern over a long array of one attribute is parsed once in this
            // pass and not for each element.
            if (checked[k] == place.attribute) {
                continue;
            }
            std::string why;
            if (!parseFieldValue(layout, place, walk.path, assignments[k].value, &edit, &why)) {
                plan.refusal = why;
                return plan;
            }
            checked[k] = place.attribute;
        }
    }
    for (std::size_t k = 0; k < assignments.size(); ++k) {
        // A pattern that names no field refuses the whole plan, even when the other assignments
        // are good.
        if (matched[k] == 0) {
            plan.refusal = inside[k] ? assignments[k].pattern + " is a record, not a field: name a field inside it"
                                     : "no field " + assignments[k].pattern + " in the layout";
            return plan;
        }
    }
    // Then each field gets the last value that names it.
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        std::size_t last = assignments.size();
        for (std::size_t k = 0; k < assignments.size(); ++k) {
            if (fieldPathMatches(assignments[k].pattern, walk.path, false)) {
                // Later matches overwrite earlier ones. Given "a[*]" = 0 and then "a[3]" = 5,
                // field a[3] gets 5 and the others 0. Each field thus has at most one edit in the
                // plan.
                last = k;
            }
        }
        if (last == assignments.size()) {
            continue;
        }
        ++plan.fieldsMatched;
        std::string why;
        if (!parseFieldValue(layout, place, walk.path, assignments[last].value, &edit, &why)) {
            plan.refusal = why;  // checked above; cannot happen
            return plan;
        }
        // paths and edits grow together; applyFieldSet relies on the same index meaning the same
        // field in both.
        plan.paths.push_back(walk.path);
        plan.edits.push_back(edit);
    }
    plan.refused = false;
    return plan;
}

// Carries out a plan made for the same layout. A refused plan leaves the file as it is and passes
// its reason on.
SetOutcome applyFieldSet(const Layout &layout, const FieldSetPlan &plan, unsigned char *file)
{
    SetOutcome outcome{SetStatus::Refused, plan.fieldsMatched, {}, plan.refusal};
    if (plan.refused) {
        return outcome;
    }
    FieldRecord before;
    FieldRecord after;
    for (std::size_t k = 0; k < plan.edits.size(); ++k) {
        const FieldEdit &edit = plan.edits[k];
        // A field that already holds the value is neither written nor listed as a change, though
        // it still counts in fieldsMatched.
        if (!fieldEditChanges(file, edit)) {
            continue;
        }
        // The old value has to be described before the write, as the bytes are overwritten in
        // place.
        describeField(layout, edit.place, plan.paths[k], file, &before);
        writeFieldEdit(file, edit);
        describeField(layout, edit.place, plan.paths[k], file, &after);
        outcome.changes.push_back(FieldChange{plan.paths[k], before.value, after.value, before.form, after.form});
    }
    // Written means that the plan was carried out; changes may still be empty.
    outcome.status = SetStatus::Written;
    return outcome;
}

SetOutcome setFields(const Layout &layout, unsigned char *file, const std::vector<FieldAssignment> &assignments)
{
    // The whole plan is made before the first byte is written, so one bad value among the
    // assignments leaves the file unchanged.
    return applyFieldSet(layout, planFieldSet(layout, assignments), file);
}

// ---- Comparing levels -------------------------------------------------------

void diffLevelFields(const Layout &layout, const unsigned char *a, const unsigned char *b, LevelFieldDiff *diff)
{
    diff->fields.clear();
    diff->outsideBytes = 0;
    // Which bits of the level's bytes some field covers.
    std::vector<unsigned char> covered(LEVEL_FILE_SIZE, 0);
    LayoutWalk walk;
    FieldPlace place;
    FieldRecord left;
    FieldRecord right;
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        if (isBitField(*place.attribute)) {
            for (std::uint64_t k = 0; k < place.size; ++k) {
                const BitSpot spot = bitSpot(place, k);
                // Keeps the mask within the level; a field lying past LEVEL_FILE_SIZE is still
                // compared below.
                if (spot.byte < LEVEL_FILE_SIZE) {
                    unsigned char &mask = covered[static_cast<std::size_t>(spot.byte)];
                    mask = static_cast<unsigned char>(mask | (1u << spot.shift));
                }
            }
        } else {
            for (std::uint64_t k = 0; k < place.size && place.offset + k < LEVEL_FILE_SIZE; ++k) {
                covered[static_cast<std::size_t>(place.offset + k)] = 0xFF;
            }
        }
        describeField(layout, place, walk.path, a, &left);
        describeField(layout, place, walk.path, b, &right);
        // place.size counts bits for a bit field, so memcmp would look at too many bytes and
        // report changes made by its neighbours.
        const bool differ = isBitField(*place.attribute)
                                ? readBitsOf(place, a) != readBitsOf(place, b)
                                : memcmp(a + place.offset, b + place.offset, static_cast<std::size_t>(place.size)) != 0;
        if (differ) {
            diff->fields.push_back(FieldDifference{walk.path, left.value, right.value, place.offset, left.form, right.form});
        }
    }
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        SectionDiff &section = diff->outside[row];
        section = SectionDiff{0, 0, 0};
        for (std::size_t k = 0; k < levelSections[row].size; ++k) {
            const std::size_t at = levelSections[row].offset + k;
            // The xor gives the bits that differ, and the mask removes those covered by fields.
            // With bytes 81 and 01 (hex) the difference is 80: it counts if the mask is 0F and is
            // dropped if it is F0. The 0xFF cuts off the high bits that ~ sets when the byte is
            // widened to int.
            if (((a[at] ^ b[at]) & ~covered[at] & 0xFF) == 0) {
                continue;
            }
            if (section.count == 0) {
                // first and last are positions within the section, and count is the number of
                // bytes that differ, not the length of the span between them.
                section.first = k;
            }
            section.last = k;
            ++section.count;
        }
        diff->outsideBytes += section.count;
    }
}

std::string fieldDiffLine(const FieldDifference &difference)
{
    return difference.path + ": " + difference.before + " -> " + difference.after;
}

std::string outsideFieldsDiffLine(std::size_t row, const SectionDiff &diff)
{
    std::string line = sectionDiffLine(row, diff);
    const std::string::size_type colon = line.find("): ");
    if (colon != std::string::npos) {
        // Inserts just after the closing parenthesis, so "...): rest" becomes "...) outside the
        // fields: rest". A line without that mark is returned as it came.
        line.insert(colon + 1, " outside the fields");
    }
    return line;
}
