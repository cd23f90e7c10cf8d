// core/layout.h - a level's fields as a Kaitai Struct layout (.ksy)
// describes them: the model of the fixed-size subset of the language that
// kadromix reads, and the reader that builds it from layout trees
// (core/layout_tree.h), checking everything a layout can get wrong before
// any level is read.
//
// Facts relied on: every size, count and position in the subset is a
// constant, so where each field lies follows from the layout alone; the top
// type reads the level file from offset 0. Bit fields follow Kaitai's
// generated parsers exactly: consecutive bit fields share bytes, a
// byte-sized attribute right after a bit field starts at the next whole
// byte, and a layout whose bits those parsers would take from the wrong
// byte is refused (core/layout_walk.h). Values are read and written by
// core/layout_fields.h. No I/O here: imported layouts come from the caller.
#ifndef KADROMIX_CORE_LAYOUT_H
#define KADROMIX_CORE_LAYOUT_H

#include "core/layout_tree.h"
#include "core/text_encoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The limits of what a layout may describe.
constexpr std::uint64_t LAYOUT_LEAVES_MAX = 10000000;   // leaf fields of the top type
constexpr std::uint64_t LAYOUT_RECORDS_MAX = 10000000;  // values of user types in it
constexpr std::size_t LAYOUT_NESTING_MAX = 64;          // user types inside user types
constexpr std::size_t LAYOUT_IMPORTS_MAX = 256;         // layout files in all
constexpr std::uint64_t LAYOUT_EXTENT_MAX = std::uint64_t{1} << 40;  // any size, count or position

enum class FieldKind : unsigned char {
    Unsigned,  // u1 u2 u4 u8
    Signed,    // s1 s2 s4 s8
    Real,      // f4 f8
    Bits,      // b2..b64: an unsigned number of bits
    Flag,      // b1: true or false
    Text,      // str with a size
    TextZ,     // strz with a size: text up to the first zero byte
    Bytes,     // raw bytes by size
    Contents,  // fixed bytes
    Record     // a user type
};

enum class ValidKind : unsigned char { None, Equal, Range, AnyOf };

struct LayoutValid {
    ValidKind kind;
    bool hasMin;
    bool hasMax;
    std::int64_t min;  // Equal: min and max are the value
    std::int64_t max;
    std::vector<std::int64_t> anyOf;
};

constexpr std::uint32_t LAYOUT_NO_ENUM = 0xFFFFFFFFu;

struct LayoutAttribute {
    std::string id;
    std::string doc;
    std::uint32_t file;  // index into Layout::files
    std::uint32_t line;  // of the attribute's id
    std::uint32_t column;
    FieldKind kind;
    unsigned width;   // bytes of an integer or real; bits of a bit field
    bool bigEndian;   // multi-byte numbers
    bool bitsLittle;  // bit fields in Kaitai's "le" bit order
    std::uint64_t size;  // bytes of text, raw bytes, contents and sized records
    bool sized;          // a record with a size of its own
    TextEncoding encoding;
    std::vector<unsigned char> contents;
    std::uint32_t record;     // Record: index into Layout::types
    std::uint32_t enumIndex;  // index into Layout::enums, or LAYOUT_NO_ENUM
    bool repeated;
    std::uint64_t count;  // elements when repeated
    bool instance;
    std::uint64_t pos;  // instances: offset in the bytes the type reads
    LayoutValid valid;
    std::string typeName;  // as field records show it: "u2le", "b3", "strz", "bytes", "contents", or the type's name
};

struct LayoutType {
    std::string name;  // qualified from its file's top: "unit", "common::pos"
    std::uint32_t file;
    std::vector<LayoutAttribute> seq;
    std::vector<LayoutAttribute> instances;
    std::uint64_t leaves;   // leaf fields of one value, at most just past the limit
    std::uint64_t records;  // user type values inside one value
    std::size_t depth;      // user types nested in it (0: none)
};

struct LayoutEnum {
    std::string name;  // qualified: "kind", "vehicle::vehicle", or "vehicle" for the built-in one
    std::vector<std::pair<std::int64_t, std::string>> entries;  // by value
};

struct Layout {
    std::vector<std::string> files;  // the layouts read, the first one's name first
    std::vector<LayoutType> types;
    std::vector<LayoutEnum> enums;
    std::uint32_t top;  // the first layout's top type
    std::uint64_t extent;  // bytes of the level file the layout reads (seq and instances)
    std::uint64_t leaves;  // leaf fields in all
};

// Gives the tree of the layout called `name` (core/layout_tree.h's
// layoutImportName made it): true, or false with *problem. A problem with
// line 0 (a file that cannot be read) is reported at the import that named
// it; one with a place (a YAML error) at that place.
using LayoutImporter = bool (*)(void *context, const std::string &name, LayoutTree *tree, LayoutProblem *problem);

// Reads a layout from the tree of its main file; imports are asked of
// `importer` (which may be null when no layout imports anything). True, or
// false with *problem saying where and why.
bool readLayout(const LayoutTree &main, LayoutImporter importer, void *importerContext, Layout *layout,
                LayoutProblem *problem);

// Why a level file of `fileSize` bytes cannot be read with the layout
// ("the layout reads 120000 bytes, the level file has 116010"), or "".
std::string layoutFitRefusal(const Layout &layout, std::uint64_t fileSize);

// The name an enum value is known by, or nullptr.
const char *layoutEnumName(const LayoutEnum &layoutEnum, std::int64_t value);

// The value of an enum's name; false when the enum has no such name.
bool layoutEnumValue(const LayoutEnum &layoutEnum, const std::string &name, std::int64_t *value);

#endif
