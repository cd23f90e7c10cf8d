// core/layout_fields.h - a level's fields through a layout, on buffers: each
// leaf field as a record (what --fields prints, the page's table shows and
// the editor lists), a value given as text checked and turned into the
// field's bytes, one field written, fields chosen by a path pattern, and two
// levels compared field by field.
//
// Facts relied on: core/layout_walk.h places the fields; the level file is
// at least the layout's extent long (layoutFitRefusal said so). Integers
// are two's complement in the layout's byte order; bit fields are read and
// written bit by bit in their bit order; reals are IEEE 754. Writing a
// field changes exactly its bytes (its bits for a bit field), so a field
// written with the value it holds leaves the level as it was. Texts carry
// escapes for bytes that are not characters (core/text_encoding.h).
// Refusals name the field's path, the value and what is allowed; they name
// no program and no file (a front end puts those before them).
#ifndef KADROMIX_CORE_LAYOUT_FIELDS_H
#define KADROMIX_CORE_LAYOUT_FIELDS_H

#include "core/layout.h"
#include "core/layout_walk.h"
#include "core/level_diff.h"
#include "core/level_layout.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How a report writes a record's value: a JSON number, true/false, or a string.
enum class ValueForm : unsigned char { Number, Boolean, Text };

// One leaf field of one level, as every report shows it. The JSON Lines and
// CSV keys are: level, path, section, offset, offset_in_section, size, type,
// value, raw, valid (see doc/layouts.md).
struct FieldRecord {
    std::string path;              // "units[3].pos.x"
    std::size_t section;           // row (0-based) of the section holding the first byte; LEVEL_SECTION_COUNT past the level
    std::uint64_t offset;          // in the level file
    std::uint64_t offsetInSection; // from the section's start (from LEVEL_FILE_SIZE past the level)
    unsigned bit;                  // bit fields: bits of the first byte read before it (0..7)
    std::uint64_t size;            // bytes, or bits for bit fields
    bool sizeInBits;
    std::string type;              // "u2le", "b3", "str", "strz", "bytes", "contents", ...
    std::string encoding;          // str and strz: "ASCII", "UTF-8", "CP437"
    std::string enumName;          // "" when the field has no enum
    std::string value;             // decimal, an enum's name, true/false, a real, text, lowercase hex
    ValueForm form;
    std::string raw;               // an enum field's number; "" otherwise
    std::string valid;             // "0..100", "5", "1|2|5", contents' hex; "" when the layout gives none
    bool flagged;                  // the value breaks valid, or the bytes differ from contents
};

// The record of the field at `place`, whose path is `path`.
void describeField(const Layout &layout, const FieldPlace &place, const std::string &path, const unsigned char *file,
                   FieldRecord *record);

// The numbers a field's bytes hold, without the words.
struct FieldNumber {
    std::uint64_t bits;  // an integer's two's complement bits (sign-extended for signed ones), a real's
    bool negative;       // a signed value below zero
};
FieldNumber readFieldNumber(const FieldPlace &place, const unsigned char *file);

// A new value of a field, ready to write: its bytes, or its bits.
struct FieldEdit {
    FieldPlace place;
    std::vector<unsigned char> bytes;  // byte-sized fields: place.size bytes
    std::uint64_t bits;                // bit fields
};

// The value `text` for the field at `place` (path `path`): decimal, 0x hex,
// negative for signed types, an enum's name (or number), true/false for b1,
// a real for f4/f8, text for str (exactly its size) and strz (its size less
// the terminator, the rest zero-filled), hex for raw bytes. Checked against
// the type's width and the layout's valid. False with *why: "units[3].hp:
// 70000 out of range (allowed: 0..65535)".
bool parseFieldValue(const Layout &layout, const FieldPlace &place, const std::string &path, const std::string &text,
                     FieldEdit *edit, std::string *why);

// Writes exactly the field's bytes (or bits) into the level file.
void writeFieldEdit(unsigned char *file, const FieldEdit &edit);

// Whether writing the edit would change the file.
bool fieldEditChanges(const unsigned char *file, const FieldEdit &edit);

// The numbers a field may hold, from its type and the layout's min and max
// (eq and any-of narrow them further: parseFieldValue checks those): what
// the editor's ranged prompts ask within. `numeric` is false for text,
// bytes and contents.
struct FieldRange {
    bool numeric;
    bool isSigned;  // minSigned..maxSigned; else minUnsigned..maxUnsigned (b1: 0..1)
    bool isReal;    // minReal..maxReal
    std::int64_t minSigned;
    std::int64_t maxSigned;
    std::uint64_t minUnsigned;
    std::uint64_t maxUnsigned;
    double minReal;
    double maxReal;
};
FieldRange fieldRange(const FieldPlace &place);

// What a field allows as a value, in the words of the refusals:
// "0..65535", "1|2|5", "text of 8 bytes", ...
std::string fieldAllowedWords(const Layout &layout, const FieldPlace &place);

// ---- Paths -------------------------------------------------------------------

// A path with [*] for any index: "units[*].hp". False with *why when the
// text is no path.
bool isFieldPattern(const std::string &pattern, std::string *why);

// `path` matches `pattern` ([*] matching any [N]); with `prefix`, a path
// inside what the pattern names matches too ("units[3]" matches
// "units[3].hp").
bool fieldPathMatches(const std::string &pattern, const std::string &path, bool prefix);

// The field at `path` exactly: true with its place.
bool findField(const Layout &layout, const std::string &path, FieldPlace *place);

// ---- Setting fields ---------------------------------------------------------

struct FieldAssignment {
    std::string pattern;  // a path, [*] allowed
    std::string value;
};

// A field --set changed, for the report.
struct FieldChange {
    std::string path;
    std::string before;
    std::string after;
    ValueForm beforeForm;  // how a report writes each value
    ValueForm afterForm;
};

enum class SetStatus : unsigned char { Written, Refused };

struct SetOutcome {
    SetStatus status;
    std::size_t fieldsMatched;  // every field an assignment named
    std::vector<FieldChange> changes;  // those whose value changed, in file order
    std::string refusal;        // when refused: why, naming the path and the value
};

// Applies the assignments to the level file in order (a later one wins
// where two name the same field). Every value is checked first: any
// refusal (an unknown path, a pattern naming a record, a bad value) leaves
// the file as it was.
SetOutcome setFields(const Layout &layout, unsigned char *file, const std::vector<FieldAssignment> &assignments);

// The same in two steps, for many levels: which field gets which bytes
// follows from the layout and the assignments alone, so it is worked out
// once (every value checked, the refusal kept) and then applied to each
// level, which costs the fields named, not the whole layout.
struct FieldSetPlan {
    bool refused;
    std::string refusal;
    std::size_t fieldsMatched;
    std::vector<std::string> paths;  // of the fields written, in file order
    std::vector<FieldEdit> edits;    // their new values, one per path
};
FieldSetPlan planFieldSet(const Layout &layout, const std::vector<FieldAssignment> &assignments);
SetOutcome applyFieldSet(const Layout &layout, const FieldSetPlan &plan, unsigned char *file);

// ---- Comparing levels -------------------------------------------------------

struct FieldDifference {
    std::string path;
    std::string before;  // the value in the first level
    std::string after;   // in the second
    std::uint64_t offset;
    ValueForm beforeForm;  // how a report writes each value
    ValueForm afterForm;
};

struct LevelFieldDiff {
    std::vector<FieldDifference> fields;           // in file order
    SectionDiff outside[LEVEL_SECTION_COUNT];      // bytes that differ outside any field, per section
    std::size_t outsideBytes;
};

// Both files at least LEVEL_FILE_SIZE and the layout's extent long; bytes
// past LEVEL_FILE_SIZE outside fields are the tail's, which --diff compares
// on its own.
void diffLevelFields(const Layout &layout, const unsigned char *a, const unsigned char *b, LevelFieldDiff *diff);

// "units[3].hp: 48 -> 100"
std::string fieldDiffLine(const FieldDifference &difference);

// The bytes of a section that differ outside any field, as --diff words a
// section: "section 2 (expr02.dat) outside the fields: 1 byte differs,
// first at 0x0000f, ..." (core/level_diff.h's sectionDiffLine).
std::string outsideFieldsDiffLine(std::size_t row, const SectionDiff &diff);

#endif
