// report.cpp - safe names, JSON Lines and the standard output check of the
// batch forms' reports.
//
// Facts relied on: UTF-8 as RFC 3629 has it (core/shown_name.h, whose
// quoting is shownName's), so a byte that starts no such sequence is "not
// UTF-8" here and in Python's strict decoder alike.
// The words for a failed write of standard output are the platform's
// (outputErrorText: a closed pipe on Windows is no "invalid argument").
#include "report.h"

#include "platform.h"

#include <cerrno>
#include <cstring>

std::string jsonString(const std::string &bytes)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8SequenceAt(bytes, at, &codePoint);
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
