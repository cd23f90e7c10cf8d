// core/field_rows.h - field records read back: the CSV and JSON Lines that
// --fields writes, possibly edited in a spreadsheet, as rows with their line
// numbers, and the rules by which --import-fields and the page write their
// values into a level.
//
// Facts relied on: CSV as RFC 4180 has it (a header row; fields in double
// quotes may hold commas, quotes doubled and line breaks; lines end in CRLF
// or LF), in UTF-8, a leading byte-order mark (spreadsheets write one)
// skipped; JSON Lines one object per line, blank lines skipped, a name's
// byte that the report writer escaped as \udcXX (not UTF-8) read back as
// that byte. A value that is a JSON number keeps its text. Refusals carry the line a row
// starts on; a front end puts "FILE:" before it.
#ifndef KADROMIX_CORE_FIELD_ROWS_H
#define KADROMIX_CORE_FIELD_ROWS_H

#include "core/layout.h"
#include "core/layout_fields.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FieldRow {
    std::uint32_t line;               // where the row starts in its file, 1-based
    std::vector<std::string> cells;   // by column of FieldRows::columns
    std::vector<bool> present;        // JSON Lines: the object had the key
};

struct FieldRows {
    std::vector<std::string> columns;  // CSV: the header; JSON Lines: every key met, in the order met
    std::vector<FieldRow> rows;
};

struct RowsProblem {
    std::uint32_t line;
    std::string reason;
};

// "LINE: reason"; the front end puts the file's name and ':' before it.
std::string rowsProblemWords(const RowsProblem &problem);

bool readCsvRows(const char *text, std::size_t size, FieldRows *rows, RowsProblem *problem);
bool readJsonLinesRows(const char *text, std::size_t size, FieldRows *rows, RowsProblem *problem);

// The column called `name`, or -1.
long long fieldRowsColumn(const FieldRows &rows, const char *name);

enum class RowsImportStatus : unsigned char { Written, Unchanged, Refused };

struct RowsChange {
    std::uint32_t line;
    std::string path;
    std::string before;
    std::string after;
    ValueForm beforeForm;  // how a report writes each value
    ValueForm afterForm;
};

struct RowsImportOutcome {
    RowsImportStatus status;
    std::size_t rowsUnchanged;
    std::vector<RowsChange> changes;  // the rows written, in the file's order
    RowsProblem refusal;              // when refused
};

// Writes the rows' values into the level file `file` named `levelName`. A
// row needs `path` and `value`; where the row has them, `level` must be
// levelName, and `offset`, `size` and `type` must be the field's. An
// unknown path, a path given twice, a bad value or a mismatch refuses the
// whole level, nothing written. Only rows whose value differs from the
// field's are written (a value equal in text or in bytes is unchanged), so
// rows imported unedited leave the level untouched.
RowsImportOutcome importFieldRows(const Layout &layout, unsigned char *file, const FieldRows &rows,
                                  const std::string &levelName);

#endif
