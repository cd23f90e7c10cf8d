// report.cpp - safe names, JSON Lines and the standard output check of the
// batch forms' reports.
//
// Facts relied on: UTF-8 as RFC 3629 has it (no overlong forms, no
// surrogates, nothing past U+10FFFF), so a byte that starts no such
// sequence is "not UTF-8" here and in Python's strict decoder alike. GNU
// ls's shell-escape style (coreutils 9.1, UTF-8 locale) wraps the name in
// single quotes, writes a quote as '\'' and a run of unprintable bytes as
// '$'...'' with \a \b \t \n \v \f \r or a three-digit octal escape per byte.
// The words for a failed write of standard output are the platform's
// (outputErrorText: a closed pipe on Windows is no "invalid argument").
#include "report.h"

#include "platform.h"

#include <cerrno>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence starting at text[at] and its code
// point, or 0 when the byte there starts none.
std::size_t utf8Sequence(const std::string &text, std::size_t at, std::uint32_t *codePoint)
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

bool isControl(std::uint32_t codePoint)
{
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

bool needsQuoting(const std::string &name)
{
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(name, at, &codePoint);
        if (length == 0 || isControl(codePoint)) {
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

std::string shownName(const std::string &name)
{
    if (!needsQuoting(name)) {
        return name;
    }
    std::string out = "'";
    bool escaping = false;  // inside $'...'
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(name, at, &codePoint);
        if (length == 0 || isControl(codePoint)) {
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

std::string jsonString(const std::string &bytes)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(bytes, at, &codePoint);
        char escape[8];
        if (length == 0) {
            snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[at])));
            out += escape;
            at += 1;
            continue;
        }
        switch (codePoint) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (codePoint < 0x20) {
                snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
                out += escape;
            } else {
                out.append(bytes, at, length);
            }
        }
        at += length;
    }
    out += '"';
    return out;
}

namespace {

void jsonKey(JsonLine *line, const char *key)
{
    line->text += line->text.empty() ? "{\"" : ",\"";
    line->text += key;
    line->text += "\":";
}

}  // namespace

void jsonAdd(JsonLine *line, const char *key, const std::string &value)
{
    jsonKey(line, key);
    line->text += jsonString(value);
}

void jsonAdd(JsonLine *line, const char *key, const char *value)
{
    jsonAdd(line, key, std::string(value));
}

void jsonAdd(JsonLine *line, const char *key, std::uint64_t value)
{
    jsonKey(line, key);
    line->text += std::to_string(value);
}

void jsonAdd(JsonLine *line, const char *key, bool value)
{
    jsonKey(line, key);
    line->text += value ? "true" : "false";
}

void jsonAddCrc32(JsonLine *line, const char *key, std::uint32_t crc)
{
    char hex[9];
    snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc));
    jsonAdd(line, key, std::string(hex));
}

void jsonPrint(const JsonLine &line, FILE *out)
{
    fputs(line.text.empty() ? "{" : line.text.c_str(), out);
    fputs("}\n", out);
}

int checkedStandardOutput(int code, int failedCode)
{
    // A write that failed before this flush (an earlier flush of a full
    // stream) left its reason in errno, unless a later call failed too:
    // the best guess there is, and the usual one.
    const int earlier = errno;
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = flushed ? earlier : errno;
    if (!flushed || ferror(stdout) != 0) {
        fprintf(stderr, "kadromix: standard output: %s\n", error != 0 ? outputErrorText(error) : "write error");
        return failedCode;
    }
    return code;
}
