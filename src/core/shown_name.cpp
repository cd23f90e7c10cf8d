// core/shown_name.cpp - names quoted for messages.
//
// Facts relied on: GNU ls's shell-escape style (coreutils 9.1, UTF-8
// locale) wraps the name in single quotes, writes a quote as '\'' and a run
// of unprintable bytes as '$'...'' with \a \b \t \n \v \f \r or a
// three-digit octal escape per byte; bash reads both forms back.
#include "core/shown_name.h"

#include "core/text_encoding.h"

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
        // Printable ASCII, what most names are made of, is shown as it is.
        const unsigned char byte = static_cast<unsigned char>(name[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++at;
            continue;
        }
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
    std::size_t next = at;
    unsigned value = 0;
    if (!readUtf8(reinterpret_cast<const unsigned char *>(text.data()), text.size(), &next, &value)) {
        return 0;
    }
    *codePoint = value;
    return next - at;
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
