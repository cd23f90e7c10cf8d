// core/shown_name.cpp - names quoted for messages.
//
// Facts relied on: GNU ls's shell-escape style (coreutils 9.1, UTF-8
// locale) wraps the name in single quotes, writes a quote as '\'' and a run
// of unprintable bytes as '$'...'' with \a \b \t \n \v \f \r or a
// three-digit octal escape per byte; bash reads both forms back.
#include "core/shown_name.h"

#include <cstdio>

namespace {

bool isControl(std::uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Unicode's Bidi_Control characters.
bool isBidiControl(std::uint32_t codePoint)
{
    return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069);
}

bool isUnshown(std::uint32_t codePoint)
{
    return isControl(codePoint) || isBidiControl(codePoint);
}

bool needsQuoting(const std::string &name)
{
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8SequenceAt(name, at, &codePoint);
        if (length == 0 || isUnshown(codePoint)) {
            return true;
        }
        at += length;
    }
    return false;
}

void appendEscapedByte(std::string *out, unsigned char byte)
{
    static const char letters[] = "abtnvfr";  // \a is 7, \r is 13
    if (byte >= 7 && byte <= 13) {
        *out += '\\';
        *out += letters[byte - 7];
        return;
    }
    char octal[5];
    snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(byte));
    *out += octal;
}

}  // namespace

std::size_t utf8SequenceAt(const std::string &text, std::size_t at, std::uint32_t *codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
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
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

std::string shownName(const std::string &name)
{
    if (!needsQuoting(name)) {
        return name;
    }
    std::string out = "'";
    bool escaping = false;  // inside $'...'
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8SequenceAt(name, at, &codePoint);
        if (length == 0 || isUnshown(codePoint)) {
            if (!escaping) {
                out += "'$'";
                escaping = true;
            }
            const std::size_t bytes = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < bytes; ++i) {
                appendEscapedByte(&out, static_cast<unsigned char>(name[at + i]));
            }
            at += bytes;
            continue;
        }
        if (escaping) {
            out += "''";
            escaping = false;
        }
        if (name[at] == '\'') {
            out += "'\\''";
        } else {
            out.append(name, at, length);
        }
        at += length;
    }
    out += "'";
    return out;
}
