// report.h - how the batch forms say what they did: names quoted safely for
// a terminal, one JSON object per line for scripts, and the check that
// standard output really took the report.
//
// Facts relied on: a name is a run of bytes, usually UTF-8 but not always
// (a POSIX file name is any bytes but '/' and NUL). The quoting is the one
// GNU ls prints with --quoting-style=shell-escape in a UTF-8 locale, so a
// name shown can be pasted back into a shell. JSON strings must be valid
// UTF-8; a byte that is not is written as the lone surrogate U+DC80+byte,
// the convention Python calls "surrogateescape" (PEP 383), so that
// json.loads(line)[key].encode("utf-8", "surrogateescape") gives back the
// bytes. No other byte can produce such an escape: valid UTF-8 never
// encodes a surrogate.
#ifndef KADROMIX_REPORT_H
#define KADROMIX_REPORT_H

#include "core/shown_name.h"

#include <cstdint>
#include <cstdio>
#include <string>

// shownName(name): the name as messages show it (core/shown_name.h).

// The bytes as a JSON string, quotes included.
std::string jsonString(const std::string &bytes);

// One JSON object being put together, printed as one line. Keys are the
// caller's literals and need no escaping.
struct JsonLine {
    std::string text;  // "{" and the members so far
};

void jsonAdd(JsonLine *line, const char *key, const std::string &value);
void jsonAdd(JsonLine *line, const char *key, const char *value);
void jsonAdd(JsonLine *line, const char *key, std::uint64_t value);
void jsonAdd(JsonLine *line, const char *key, bool value);
// A CRC-32 as eight lowercase hex digits, in a string (JSON numbers lose
// nothing here, but a checksum is compared as text, as --list prints it).
void jsonAddCrc32(JsonLine *line, const char *key, std::uint32_t crc);
void jsonPrint(const JsonLine &line, FILE *out);

// What a run must print besides its errors.
enum ReportStyle {
    REPORT_TEXT,   // lines for people
    REPORT_JSON,   // JSON Lines
    REPORT_QUIET,  // nothing
};

// `code` when everything written to standard output reached it, otherwise
// "kadromix: standard output: reason" on standard error and `failedCode`.
// A closed or full standard output must not pass for a report given.
int checkedStandardOutput(int code, int failedCode);

#endif
