// core/text_encoding.cpp - ASCII, UTF-8 and CP437 to escaped text and back.
//
// Facts relied on: the CP437 table is IBM's code page 437 as glibc's iconv
// has it (the unit tests compare the two byte by byte).
#include "core/text_encoding.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// 0x80..0xFF of code page 437.
const std::uint16_t cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

const char hexDigits[] = "0123456789abcdef";

// Always writes two digits, 0x1b as \x1b and 7 as \x07, because encodeText reads exactly two after
// the x.
void appendEscape(std::string *out, unsigned char byte)
{
    *out += "\\x";
    *out += hexDigits[byte >> 4];
    *out += hexDigits[byte & 0xF];
}

bool isControl(unsigned cp)
{
    // Covers C0, DEL and the C1 range 0x80..0x9F. It takes a code point, not a byte, so it applies
    // to UTF-8 only after decoding.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0);
}

bool sameName(const std::string &name, const char *wanted)
{
    std::size_t i = 0;
    for (; wanted[i] != '\0'; ++i) {
        // The casts matter because tolower is undefined for negative values other than EOF, which
        // a plain char above 0x7F may be.
        if (i >= name.size() || tolower(static_cast<unsigned char>(name[i])) != tolower(static_cast<unsigned char>(wanted[i]))) {
            return false;
        }
    }
    // Rejects a name that merely begins with the wanted one, such as "UTF-8x".
    return i == name.size();
}

}  // namespace

bool textEncodingNamed(const std::string &name, TextEncoding *encoding)
{
    if (sameName(name, "ASCII") || sameName(name, "US-ASCII")) {
        *encoding = TextEncoding::Ascii;
    } else if (sameName(name, "UTF-8") || sameName(name, "UTF8")) {
        *encoding = TextEncoding::Utf8;
    } else if (sameName(name, "CP437") || sameName(name, "IBM437")) {
        *encoding = TextEncoding::Cp437;
    } else {
        // *encoding is left as it was when no name matches.
        return false;
    }
    return true;
}

const char *textEncodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::Ascii:
        return "ASCII";
    case TextEncoding::Utf8:
        return "UTF-8";
    case TextEncoding::Cp437:
        return "CP437";
    }
    // Reached only by a value outside the enumerators; it keeps the result a valid string.
    return "ASCII";
}

unsigned cp437CodePoint(unsigned char byte)
{
    return byte < 0x80 ? byte : cp437High[byte - 0x80];
}

// Splits the code point into groups of six bits from the low end, the lead byte holding what
// remains. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The value is not checked, so
// the caller must pass a valid code point.
void appendUtf8(std::string *out, unsigned cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes the length from the lead byte, gathers six bits from each following byte, then checks the
// value. The caller must ensure *at < size, since the lead is read first. Both outputs are written
// only on success; decodeText relies on an unmoved *at to recognise a malformed byte.
bool readUtf8(const unsigned char *text, std::size_t size, std::size_t *at, unsigned *cp)
{
    const std::size_t i = *at;
    const unsigned char lead = text[i];
    std::size_t length;
    unsigned value;
    unsigned least;
    if (lead < 0x80) {
        *cp = lead;
        *at = i + 1;
        return true;
    }
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        least = 0x10000;
    } else {
        return false;
    }
    // Written as a subtraction, which cannot wrap while i < size, so the reads below stay inside
    // the buffer.
    if (size - i < length) {
        return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) {
            return false;
        }
        value = (value << 6) | (text[i + k] & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, below the least 0x800; ED A0
    // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    *cp = value;
    *at = i + length;
    return true;
}

std::string decodeText(TextEncoding encoding, const unsigned char *bytes, std::size_t size)
{
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char byte = bytes[i];
        // Doubled in every encoding before anything else, so that a backslash from the field
        // cannot be taken for the start of an escape when the text is read back.
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (encoding == TextEncoding::Utf8) {
            std::size_t next = i;
            unsigned cp = 0;
            if (!readUtf8(bytes, size, &next, &cp) || isControl(cp)) {
                // A control character is escaped byte by byte as well, so
                // that the text never carries one.
                const std::size_t end = next > i ? next : i + 1;
                for (; i < end; ++i) {
                    appendEscape(&out, bytes[i]);
                }
                continue;
            }
            out.append(reinterpret_cast<const char *>(bytes + i), next - i);
            i = next;
            continue;
        }
        // Only ASCII and CP437 get here. Bytes from 0x80 up are undefined in ASCII and escaped,
        // while CP437 looks each of them up in its table.
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && encoding == TextEncoding::Ascii)) {
            appendEscape(&out, byte);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            appendUtf8(&out, cp437High[byte - 0x80]);
        }
        ++i;
    }
    return out;
}

// The reverse of decodeText. On failure *bytes keeps what was converted before the fault, so
// callers should use it only when the result is true.
bool encodeText(TextEncoding encoding, const std::string &text, std::vector<unsigned char> *bytes, std::string *why)
{
    bytes->clear();
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        if (in[i] == '\\') {
            if (i + 1 < size && in[i + 1] == '\\') {
                bytes->push_back('\\');
                i += 2;
                continue;
            }
            // The bound of i + 3 ensures that both digits exist before they are read; a cut-off
            // "\x1" falls through to the error.
            if (i + 3 < size && in[i + 1] == 'x' && hexDigitValue(in[i + 2]) >= 0 && hexDigitValue(in[i + 3]) >= 0) {
                // The byte goes in as it is, whatever the encoding, which is how bytes the
                // encoding does not define come back. \x1b gives 1 * 16 + 11 = 27.
                bytes->push_back(static_cast<unsigned char>(hexDigitValue(in[i + 2]) * 16 + hexDigitValue(in[i + 3])));
                i += 4;
                continue;
            }
            *why = "a backslash starts \\\\ or \\xNN only";
            return false;
        }
        std::size_t next = i;
        unsigned cp = 0;
        if (!readUtf8(in, size, &next, &cp)) {
            *why = "not UTF-8 text";
            return false;
        }
        // ASCII is the same single byte in all three encodings.
        if (cp < 0x80) {
            bytes->push_back(static_cast<unsigned char>(cp));
        } else if (encoding == TextEncoding::Utf8) {
            bytes->insert(bytes->end(), in + i, in + next);
        } else {
            bool found = false;
            if (encoding == TextEncoding::Cp437) {
                // Searches the table backwards, from code point to index; index 2 stands for byte
                // 0x82, matching the subtraction of 0x80 in decodeText.
                for (unsigned k = 0; k < 128; ++k) {
                    if (cp437High[k] == cp) {
                        bytes->push_back(static_cast<unsigned char>(0x80 + k));
                        found = true;
                        break;
                    }
                }
            }
            // For ASCII no search is made, so any character past 0x7F ends here.
            if (!found) {
                *why = "'" + text.substr(i, next - i) + "' is not in " + textEncodingName(encoding);
                return false;
            }
        }
        i = next;
    }
    return true;
}
