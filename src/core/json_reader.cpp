// core/json_reader.cpp - strict JSON by recursive descent, depth-bounded.
//
// Facts relied on: RFC 8259's grammar: no comments, no trailing commas, no
// leading zeros, strings with \u escapes (surrogate pairs joined, lone ones
// refused but where bytes are escaped), raw control characters refused
// inside strings.
#include "core/json_reader.h"

#include "core/text_encoding.h"

#include <cstring>
#include <string>

namespace {

// Strict JSON is parsed in one pass into a flat list of values that refer to each other by index.
// One cursor is shared by all the readers: each starts on the first character of its piece and,
// when it succeeds, leaves the cursor just past it. A value is appended before its contents are
// read, so a container precedes its members and the top value gets index 0. The first refusal
// fills in the problem at the cursor's place, and false then travels up through each caller to
// readJson.
struct JsonInput {
    const unsigned char *text;
    std::size_t size;
    std::size_t at;
    std::uint32_t line;
    std::uint32_t column;
    JsonDocument *document;
    JsonProblem *problem;
    bool bytesEscaped;
};

// The place reported is where the cursor stands, not where the value began: for 01 it is the digit
// after the zero. The result is false so that a caller can return it directly.
bool fail(JsonInput *in, const std::string &reason)
{
    in->problem->line = in->line;
    in->problem->column = in->column;
    in->problem->reason = reason;
    return false;
}

// Moves past one character, keeping line and column.
void advance(JsonInput *in)
{
    // There is no bounds check here, so a caller must know that the cursor is below size.
    const unsigned char c = in->text[in->at];
    ++in->at;
    if (c == '\n') {
        ++in->line;
        in->column = 1;
    } else if ((c & 0xC0) != 0x80) {
        // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte character moves the
        // column by one.
        ++in->column;
    }
}

// May stop at the end of the text, so callers test the cursor again before they look at a
// character.
void skipSpace(JsonInput *in)
{
    while (in->at < in->size) {
        const unsigned char c = in->text[in->at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        advance(in);
    }
}

// Call it before the cursor moves past the value's first character, since the place is taken from
// the cursor. It gives an index because a later push_back may move the whole vector, which would
// leave a pointer dangling.
std::uint32_t newValue(JsonInput *in, JsonKind kind)
{
    JsonValue value;
    value.kind = kind;
    value.line = in->line;
    value.column = in->column;
    in->document->values.push_back(std::move(value));
    return static_cast<std::uint32_t>(in->document->values.size() - 1);
}

// Declared ahead because readItems and readValue call each other.
bool readValue(JsonInput *in, std::size_t depth, std::uint32_t *index);

bool readHex4(JsonInput *in, unsigned *out)
{
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        if (in->at >= in->size || hexDigitValue(in->text[in->at]) < 0) {
            return fail(in, "\\u needs four hex digits");
        }
        // Digits come high first: 00e9 goes 0, 0, 14, then 14 * 16 + 9 = 233.
        value = value * 16 + static_cast<unsigned>(hexDigitValue(in->text[in->at]));
        advance(in);
    }
    *out = value;
    return true;
}

// Entered with the cursor on the opening quote and left just past the closing one. Decoded bytes
// are appended to *out, which holds a partial string after a failure.
bool readString(JsonInput *in, std::string *out)
{
    advance(in);  // the opening quote
    while (true) {
        if (in->at >= in->size) {
            return fail(in, "a string is not closed");
        }
        const unsigned char c = in->text[in->at];
        if (c == '"') {
            advance(in);
            return true;
        }
        // Raw tabs and line breaks are refused here too; they must be written as escapes.
        if (c < 0x20) {
            return fail(in, "a control character inside a string");
        }
        if (c == '\\') {
            advance(in);
            if (in->at >= in->size) {
                return fail(in, "a string is not closed");
            }
            const unsigned char e = in->text[in->at];
            const char *simple = strchr("\"\\/bfnrt", e);
            // strchr also finds the terminating zero of its list, so a zero byte after the
            // backslash has to be ruled out by itself.
            if (e != 0 && simple != nullptr) {
                static const char replacement[] = "\"\\/\b\f\n\r\t";
                *out += replacement[simple - "\"\\/bfnrt"];
                advance(in);
                continue;
            }
            if (e != 'u') {
                return fail(in, "an unknown escape in a string");
            }
            advance(in);
            unsigned cp = 0;
            if (!readHex4(in, &cp)) {
                return false;
            }
            if (cp >= 0xDC80 && cp <= 0xDCFF && in->bytesEscaped) {
                out->push_back(static_cast<char>(cp - 0xDC00));  // a byte of a name that is not UTF-8
                continue;
            }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return fail(in, "a lone surrogate in a string");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (in->at + 1 >= in->size || in->text[in->at] != '\\' || in->text[in->at + 1] != 'u') {
                    return fail(in, "a lone surrogate in a string");
                }
                advance(in);
                advance(in);
                unsigned low = 0;
                if (!readHex4(in, &low)) {
                    return false;
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    return fail(in, "a lone surrogate in a string");
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, cp);
            continue;
        }
        // Decoding moves a copy of the position, so a refusal still points at the start of the bad
        // character.
        std::size_t next = in->at;
        unsigned cp = 0;
        if (!readUtf8(in->text, in->size, &next, &cp)) {
            return fail(in, "not UTF-8");
        }
        out->append(reinterpret_cast<const char *>(in->text + in->at), next - in->at);
        // Stepping byte by byte through advance keeps the column right.
        while (in->at < next) {
            advance(in);
        }
    }
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Checks the grammar only and never computes the number. The caller has already seen a '-' or a
// digit under the cursor. Whatever follows the number, as the x in 12x, is left for the callers to
// refuse.
bool readNumber(JsonInput *in, std::string *out)
{
    const std::size_t start = in->at;
    // Takes a run of digits and tells whether there was at least one.
    auto digits = [in]() {
        const std::size_t from = in->at;
        while (in->at < in->size && isDigit(in->text[in->at])) {
            advance(in);
        }
        return in->at > from;
    };
    if (in->text[in->at] == '-') {
        advance(in);
    }
    if (in->at < in->size && in->text[in->at] == '0') {
        advance(in);
        // A zero must be the whole integer part: 0, -0 and 0.5 pass, 01 does not.
        if (in->at < in->size && isDigit(in->text[in->at])) {
            return fail(in, "a number with a leading zero");
        }
    } else if (!digits()) {
        return fail(in, "not a number");
    }
    if (in->at < in->size && in->text[in->at] == '.') {
        advance(in);
        if (!digits()) {
            return fail(in, "a number with no digits after its point");
        }
    }
    if (in->at < in->size && (in->text[in->at] == 'e' || in->text[in->at] == 'E')) {
        advance(in);
        if (in->at < in->size && (in->text[in->at] == '+' || in->text[in->at] == '-')) {
            advance(in);
        }
        if (!digits()) {
            return fail(in, "a number with no digits in its exponent");
        }
    }
    // The text is kept exactly as written, so 1.50 stays 1.50.
    out->assign(reinterpret_cast<const char *>(in->text + start), in->at - start);
    return true;
}

bool readWord(JsonInput *in, const char *word)
{
    const std::size_t length = strlen(word);
    // The length is compared first so that memcmp stays inside the text.
    if (in->size - in->at < length || memcmp(in->text + in->at, word, length) != 0) {
        return fail(in, "not JSON");
    }
    for (std::size_t k = 0; k < length; ++k) {
        advance(in);
    }
    return true;
}

// Reads from the opening bracket through the closing one. The container is passed by index and
// looked up again at each use, because reading a member appends to the values and may move them.
bool readItems(JsonInput *in, std::size_t depth, std::uint32_t index, bool object)
{
    const unsigned char close = object ? '}' : ']';
    advance(in);
    skipSpace(in);
    // Only an empty container may close here. After a comma the loop demands another member, which
    // is how [1,] and {"a":1,} are refused.
    if (in->at < in->size && in->text[in->at] == close) {
        advance(in);
        return true;
    }
    while (true) {
        skipSpace(in);
        if (object) {
            if (in->at >= in->size || in->text[in->at] != '"') {
                return fail(in, "an object's key must be a string");
            }
            const std::uint32_t key = newValue(in, JsonKind::String);
            std::string text;
            if (!readString(in, &text)) {
                return false;
            }
            in->document->values[key].text = std::move(text);
            // The key goes in before its value, so items alternates key, value, as jsonMember
            // expects. Repeated keys are all kept.
            in->document->values[index].items.push_back(key);
            skipSpace(in);
            if (in->at >= in->size || in->text[in->at] != ':') {
                return fail(in, "a ':' must follow an object's key");
            }
            advance(in);
        }
        std::uint32_t item = 0;
        if (!readValue(in, depth + 1, &item)) {
            return false;
        }
        in->document->values[index].items.push_back(item);
        skipSpace(in);
        if (in->at >= in->size) {
            return fail(in, object ? "an object is not closed" : "an array is not closed");
        }
        if (in->text[in->at] == close) {
            advance(in);
            return true;
        }
        if (in->text[in->at] != ',') {
            return fail(in, object ? "a ',' or '}' must follow a member" : "a ',' or ']' must follow an element");
        }
        advance(in);
    }
}

bool readValue(JsonInput *in, std::size_t depth, std::uint32_t *index)
{
    // depth is the number of containers around the value, 0 for the top one. A value inside
    // JSON_DEPTH_MAX containers is still read; one container more is refused, which bounds the
    // recursion.
    if (depth > JSON_DEPTH_MAX) {
        return fail(in, "nested too deeply");
    }
    skipSpace(in);
    if (in->at >= in->size) {
        return fail(in, "a value is missing");
    }
    const unsigned char c = in->text[in->at];
    switch (c) {
    case '{':
        *index = newValue(in, JsonKind::Object);
        return readItems(in, depth, *index, true);
    case '[':
        *index = newValue(in, JsonKind::Array);
        return readItems(in, depth, *index, false);
    case '"': {
        *index = newValue(in, JsonKind::String);
        std::string text;
        if (!readString(in, &text)) {
            return false;
        }
        in->document->values[*index].text = std::move(text);
        return true;
    }
    case 't':
    case 'f': {
        *index = newValue(in, JsonKind::Boolean);
        const char *word = c == 't' ? "true" : "false";
        in->document->values[*index].text = word;
        return readWord(in, word);
    }
    case 'n':
        *index = newValue(in, JsonKind::Null);
        return readWord(in, "null");
    default: {
        // Anything else that cannot begin a value ends here, such as +1, .5 or a closing bracket
        // after a comma.
        if (c != '-' && !isDigit(c)) {
            return fail(in, "not JSON");
        }
        *index = newValue(in, JsonKind::Number);
        std::string text;
        if (!readNumber(in, &text)) {
            return false;
        }
        in->document->values[*index].text = std::move(text);
        return true;
    }
    }
}

}  // namespace

// After a failure the document may hold the values read so far, so use it only when the result is
// true.
bool readJson(const char *text, std::size_t size, JsonDocument *document, JsonProblem *problem, bool bytesEscaped)
{
    document->values.clear();
    JsonInput in{reinterpret_cast<const unsigned char *>(text), size, 0, 1, 1, document, problem, bytesEscaped};
    std::uint32_t top = 0;
    if (!readValue(&in, 0, &top)) {
        return false;
    }
    skipSpace(&in);
    // A second value after the first is refused, so JSON Lines must be handed over one line at a
    // time.
    if (in.at != in.size) {
        return fail(&in, "more after the JSON value");
    }
    return true;
}

// Searches in order and gives the first match: for {"a":1,"a":2} the key a gives 1. The pointer
// leads into document.values and lasts only as long as that vector is unchanged.
const JsonValue *jsonMember(const JsonDocument &document, const JsonValue &object, const char *key)
{
    if (object.kind != JsonKind::Object) {
        return nullptr;
    }
    for (std::size_t k = 0; k + 1 < object.items.size(); k += 2) {
        if (document.values[object.items[k]].text == key) {
            return &document.values[object.items[k + 1]];
        }
    }
    return nullptr;
}
