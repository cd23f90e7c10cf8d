// core/json_reader.h - a small strict JSON reader (RFC 8259) that keeps the
// line and column of every value: the page hands the core a layout's YAML
// tree as JSON, and --fields --json's records come back as JSON Lines.
//
// Facts relied on: the text is UTF-8; numbers are kept as the text they were
// written with (a 64-bit count must not pass through a double); object
// members keep their order and duplicates are left for the caller to judge.
// Nesting is bounded, so hostile input cannot exhaust the stack.
#ifndef KADROMIX_CORE_JSON_READER_H
#define KADROMIX_CORE_JSON_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class JsonKind : unsigned char { Null, Boolean, Number, String, Array, Object };

struct JsonValue {
    JsonKind kind;
    std::uint32_t line;    // 1-based, of the value's first character
    std::uint32_t column;  // 1-based, in characters
    std::string text;      // a number as written, a string's contents, "true" or "false"
    // An array's elements, or an object's members as key, value, key, value,
    // ... (keys are String values); indices into JsonDocument::values.
    std::vector<std::uint32_t> items;
};

struct JsonDocument {
    std::vector<JsonValue> values;  // values[0] is the top value
};

constexpr std::size_t JSON_DEPTH_MAX = 512;

struct JsonProblem {
    std::uint32_t line;
    std::uint32_t column;
    std::string reason;
};

// Reads exactly one JSON value (whitespace around it allowed) from `text`.
// With `bytesEscaped`, a lone \udc80..\udcff in a string is the byte 0x80
// ..0xff, as the report writer escapes a byte of a name that is not UTF-8
// (report.h); a string may then hold bytes that are not UTF-8.
bool readJson(const char *text, std::size_t size, JsonDocument *document, JsonProblem *problem,
              bool bytesEscaped = false);

// The member `key` of object `object`, or nullptr.
const JsonValue *jsonMember(const JsonDocument &document, const JsonValue &object, const char *key);

#endif
