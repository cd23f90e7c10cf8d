// core/text_encoding.h - the three encodings a layout's strings may use
// (ASCII, UTF-8, CP437), between a field's bytes and the text the tool shows
// and reads back.
//
// Facts relied on: shown text is UTF-8. A byte the encoding does not define,
// and any control character, is shown as \xNN, and a backslash as \\, so
// that every byte survives the trip to text and back (a field listed and
// imported again is written unchanged). CP437's bytes 0x00..0x7F are ASCII;
// its upper half is the DOS code page's letters, box drawing and symbols.
#ifndef KADROMIX_CORE_TEXT_ENCODING_H
#define KADROMIX_CORE_TEXT_ENCODING_H

#include <cstddef>
#include <string>
#include <vector>

enum class TextEncoding : unsigned char { Ascii, Utf8, Cp437 };

// The encoding a layout names (ASCII, US-ASCII, UTF-8, UTF8, CP437, IBM437;
// any case); false for any other.
bool textEncodingNamed(const std::string &name, TextEncoding *encoding);
const char *textEncodingName(TextEncoding encoding);

// The bytes as text, escaped as above.
std::string decodeText(TextEncoding encoding, const unsigned char *bytes, std::size_t size);

// Text with escapes back to bytes of the encoding; false with *why (a
// character the encoding lacks, a broken escape, text that is not UTF-8).
bool encodeText(TextEncoding encoding, const std::string &text, std::vector<unsigned char> *bytes, std::string *why);

// The Unicode code point of a CP437 byte.
unsigned cp437CodePoint(unsigned char byte);

// Appends code point `cp` as UTF-8.
void appendUtf8(std::string *out, unsigned cp);

// Reads one UTF-8 character of text[*at..size); false at a malformed one
// (overlong, surrogate, past U+10FFFF, cut short), *at left unchanged.
bool readUtf8(const unsigned char *text, std::size_t size, std::size_t *at, unsigned *cp);

// The value of a hex digit (either case); -1 for any other byte.
int hexDigitValue(unsigned char c);

#endif
