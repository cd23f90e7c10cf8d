// core/field_rows.cpp - CSV and JSON Lines rows, and their import into a
// level through a layout.
//
// Facts relied on: the rows of one file are matched to the layout's fields
// by path in one walk over the layout; everything is checked before the
// first byte is written.
#include "core/field_rows.h"

#include "core/json_reader.h"
#include "core/layout_fields.h"
#include "core/layout_walk.h"
#include "core/text_encoding.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Joins the two parts of a problem into one message, so a text without a header row gives "1: no
// header row".
std::string rowsProblemWords(const RowsProblem &problem)
{
    return std::to_string(problem.line) + ": " + problem.reason;
}

namespace {

// Fills in the problem and returns false, so a reader can report and leave in one return
// statement. The import ignores the result and returns its outcome, whose status is still Refused
// at that point.
bool rowsFail(RowsProblem *problem, std::uint32_t line, const std::string &reason)
{
    problem->line = line;
    problem->reason = reason;
    return false;
}

// Decodes one character after another, with readUtf8 moving the position on. badAt is set only on
// failure, to the position where readUtf8 stopped.
bool isUtf8(const unsigned char *text, std::size_t size, std::size_t *badAt)
{
    std::size_t at = 0;
    while (at < size) {
        unsigned cp = 0;
        if (!readUtf8(text, size, &at, &cp)) {
            *badAt = at;
            return false;
        }
    }
    return true;
}

std::uint32_t lineAt(const unsigned char *text, std::size_t offset)
{
    std::uint32_t line = 1;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++line;
        }
    }
    return line;
}

}  // namespace

// Scans record by record; the first record that is not blank becomes the header. On failure rows
// may already hold the records read so far, so a caller must go by the result.
bool readCsvRows(const char *text, std::size_t size, FieldRows *rows, RowsProblem *problem)
{
    rows->columns.clear();
    rows->rows.clear();
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t badAt = 0;
    // The whole text is checked first because the scan below goes byte by byte. In valid UTF-8
    // every byte of a longer character is 0x80 or above, so none can pass for a comma, quote or
    // line break.
    if (!isUtf8(in, size, &badAt)) {
        return rowsFail(problem, lineAt(in, badAt), "not UTF-8 text");
    }
    // Skips a byte order mark, which would otherwise become part of the first column's name and
    // keep it from being found.
    std::size_t at = size >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF ? 3 : 0;
    std::uint32_t line = 1;
    bool header = true;
    while (at < size) {
        // A quoted field can span lines, so the record keeps the number of the line it starts on
        // for later messages.
        const std::uint32_t rowLine = line;
        std::vector<std::string> cells;
        std::string cell;
        // Any character, quote or comma clears this, so a line holding only "" or a single comma
        // is still a record.
        bool blank = true;
        // One record: cells up to an unquoted line break or the end.
        while (true) {
            if (at < size && in[at] == '"') {
                blank = false;
                // An unclosed quote runs to the end of the text, so the line where it opened is
                // the useful one to report.
                const std::uint32_t quoteLine = line;
                ++at;
                while (true) {
                    if (at >= size) {
                        return rowsFail(problem, quoteLine, "a quoted field is not closed");
                    }
                    if (in[at] == '"') {
                        // A doubled quote stands for one quote in the value: "a""b" reads as a"b.
                        // A single one closes the field.
                        if (at + 1 < size && in[at + 1] == '"') {
                            cell += '"';
                            at += 2;
                            continue;
                        }
                        ++at;
                        break;
                    }
                    // A line break inside quotes belongs to the value but must still be counted,
                    // or later line numbers would be too low.
                    if (in[at] == '\n') {
                        ++line;
                    }
                    cell += static_cast<char>(in[at++]);
                }
                if (at < size && in[at] != ',' && in[at] != '\n' && !(in[at] == '\r' && at + 1 < size && in[at + 1] == '\n')) {
                    return rowsFail(problem, line, "text after a quoted field's closing quote");
                }
            } else {
                while (at < size && in[at] != ',' && in[at] != '\n' && !(in[at] == '\r' && at + 1 < size && in[at + 1] == '\n')) {
                    if (in[at] == '"') {
                        return rowsFail(problem, line, "a quote inside a field that does not start with one");
                    }
                    // The loop condition already stops at CR LF, so a carriage return seen here
                    // has no line feed after it.
                    if (in[at] == '\r') {
                        return rowsFail(problem, line, "a carriage return alone inside a field");
                    }
                    blank = false;
                    cell += static_cast<char>(in[at++]);
                }
            }
            cells.push_back(std::move(cell));
            // A moved-from string has no specified content, so it is emptied before the next cell
            // is gathered.
            cell.clear();
            if (at < size && in[at] == ',') {
                blank = false;
                ++at;
                // The loop runs again even if the comma was the last byte, so "a," gives two
                // cells, the second empty.
                continue;
            }
            if (at < size) {
                // The checks above let a carriage return through only as the start of CR LF, so
                // two bytes are skipped for it.
                at += in[at] == '\r' ? 2 : 1;
                ++line;
            }
            break;
        }
        if (blank) {
            continue;  // an empty line, as spreadsheets leave at the end
        }
        if (header) {
            std::unordered_map<std::string, std::size_t> named;
            for (const std::string &name : cells) {
                // emplace inserts only a new name. A repeated name is refused because a lookup by
                // name would only ever reach the first such column.
                if (!named.emplace(name, 0).second) {
                    return rowsFail(problem, rowLine, "the column " + name + " is named twice");
                }
            }
            rows->columns = std::move(cells);
            header = false;
            continue;
        }
        // Short rows are not padded, so a column index taken from the header is valid in each
        // stored row.
        if (cells.size() != rows->columns.size()) {
            return rowsFail(problem, rowLine,
                            std::to_string(cells.size()) + " fields, the header has " + std::to_string(rows->columns.size()));
        }
        FieldRow row;
        row.line = rowLine;
        row.present.assign(cells.size(), true);
        row.cells = std::move(cells);
        rows->rows.push_back(std::move(row));
    }
    // Still set when the text is empty or has only blank lines. A header with no rows under it is
    // accepted.
    if (header) {
        return rowsFail(problem, 1, "no header row");
    }
    return true;
}

// There is no header here: columns are gathered from the keys in order of first appearance. A text
// without objects succeeds with no columns, and the import then refuses it for want of a path
// column.
bool readJsonLinesRows(const char *text, std::size_t size, FieldRows *rows, RowsProblem *problem)
{
    rows->columns.clear();
    rows->rows.clear();
    std::size_t at = 0;
    std::uint32_t line = 1;
    JsonDocument document;
    std::unordered_map<std::string, std::size_t> columnOf;
    while (at < size) {
        std::size_t end = at;
        while (end < size && text[end] != '\n') {
            ++end;
        }
        std::size_t last = end;
        if (last > at && text[last - 1] == '\r') {
            --last;
        }
        bool blank = true;
        for (std::size_t k = at; k < last; ++k) {
            if (text[k] != ' ' && text[k] != '\t') {
                blank = false;
                break;
            }
        }
        if (!blank) {
            JsonProblem jsonProblem;
            if (!readJson(text + at, last - at, &document, &jsonProblem, true)) {
                return rowsFail(problem, line, "not JSON: " + jsonProblem.reason + " (column " +
                                                   std::to_string(jsonProblem.column) + ")");
            }
            const JsonValue &object = document.values[0];
            if (object.kind != JsonKind::Object) {
                return rowsFail(problem, line, "a line must hold one JSON object");
            }
            FieldRow row;
            row.line = line;
            // The row starts with a slot for each column known so far; cells, present and the
            // column list must grow together below.
            row.cells.assign(rows->columns.size(), std::string());
            row.present.assign(rows->columns.size(), false);
            // items holds indexes into the document's values, key and value by turns: an object of
            // two members has four items, visited at k = 0 and 2.
            for (std::size_t k = 0; k + 1 < object.items.size(); k += 2) {
                const std::string &key = document.values[object.items[k]].text;
                const JsonValue &value = document.values[object.items[k + 1]];
                // Offers the next free column number, which is kept only if the key is new; a
                // known key gives back the number it already has.
                const auto known = columnOf.emplace(key, rows->columns.size());
                const std::size_t column = known.first->second;
                if (known.second) {
                    rows->columns.push_back(key);
                    row.cells.emplace_back();
                    row.present.push_back(false);
                }
                if (row.present[column]) {
                    return rowsFail(problem, line, "the key " + key + " is given twice");
                }
                if (value.kind == JsonKind::Array || value.kind == JsonKind::Object) {
                    return rowsFail(problem, line, "the value of " + key + " must be a string, a number or true/false");
                }
                // A null counts like a key that is not there.
                row.present[column] = value.kind != JsonKind::Null;
                row.cells[column] = value.text;
            }
            rows->rows.push_back(std::move(row));
        }
        // Steps over the line feed. After a last line without one this goes past size, which ends
        // the loop.
        at = end + 1;
        ++line;
    }
    // Rows read before a key first appeared lack it.
    for (FieldRow &row : rows->rows) {
        // cellOf indexes a row without checking its length, so each row is widened to the final
        // number of columns.
        row.cells.resize(rows->columns.size());
        row.present.resize(rows->columns.size(), false);
    }
    return true;
}

// Compares names exactly, case included. The result is signed so that -1 can mean no such column.
long long fieldRowsColumn(const FieldRows &rows, const char *name)
{
    for (std::size_t k = 0; k < rows.columns.size(); ++k) {
        if (rows.columns[k] == name) {
            return static_cast<long long>(k);
        }
    }
    return -1;
}

namespace {

// The row's cell of `column`, or nullptr where the row has none (no such
// column, a JSON line without the key, an empty CSV cell).
const std::string *cellOf(const FieldRow &row, long long column)
{
    if (column < 0) {
        return nullptr;
    }
    const auto k = static_cast<std::size_t>(column);
    // An empty cell counts as none, so an empty level, offset, size or type simply leaves out that
    // check.
    if (!row.present[k] || row.cells[k].empty()) {
        return nullptr;
    }
    return &row.cells[k];
}

}  // namespace

// Works in two phases: the rows are matched, checked and turned into edits, then the edits are
// written. The bytes of file change only when the status is Written. No size is passed, so file
// must cover every field the layout places.
RowsImportOutcome importFieldRows(const Layout &layout, unsigned char *file, const FieldRows &rows,
                                  const std::string &levelName)
{
    RowsImportOutcome outcome{RowsImportStatus::Refused, 0, {}, RowsProblem{1, std::string()}};
    const long long pathColumn = fieldRowsColumn(rows, "path");
    const long long valueColumn = fieldRowsColumn(rows, "value");
    const long long levelColumn = fieldRowsColumn(rows, "level");
    const long long offsetColumn = fieldRowsColumn(rows, "offset");
    const long long sizeColumn = fieldRowsColumn(rows, "size");
    const long long typeColumn = fieldRowsColumn(rows, "type");
    // Only path and value are required; the other columns are cross-checks applied where a row
    // fills them in.
    if (pathColumn < 0 || valueColumn < 0) {
        outcome.refusal.reason = pathColumn < 0 ? "no path column" : "no value column";
        return outcome;
    }
    std::unordered_map<std::string, std::size_t> byPath;
    for (std::size_t k = 0; k < rows.rows.size(); ++k) {
        const FieldRow &row = rows.rows[k];
        const std::string *path = cellOf(row, pathColumn);
        if (path == nullptr) {
            rowsFail(&outcome.refusal, row.line, "the row names no path");
            return outcome;
        }
        const std::string *level = cellOf(row, levelColumn);
        if (level != nullptr && *level != levelName) {
            rowsFail(&outcome.refusal, row.line, "the row is for the level " + *level + ", not " + levelName);
            return outcome;
        }
        // The map holds one row per path, so a second row for the same field is refused rather
        // than silently dropped.
        const auto known = byPath.find(*path);
        if (known != byPath.end()) {
            rowsFail(&outcome.refusal, row.line,
                     *path + " is given again (first at line " + std::to_string(rows.rows[known->second].line) + ")");
            return outcome;
        }
        byPath.emplace(*path, k);
    }
    // One walk finds every row's field and checks its value.
    std::vector<bool> found(rows.rows.size(), false);
    std::vector<std::pair<std::size_t, FieldEdit>> edits;  // row, edit
    LayoutWalk walk;
    FieldPlace place;
    FieldRecord record;
    startLayoutWalk(layout, true, &walk);
    while (nextLayoutField(&walk, &place)) {
        const auto hit = byPath.find(walk.path);
        if (hit == byPath.end()) {
            continue;
        }
        const FieldRow &row = rows.rows[hit->second];
        found[hit->second] = true;
        describeField(layout, place, walk.path, file, &record);
        const std::string *offset = cellOf(row, offsetColumn);
        // The comparison is between decimal texts, so for offset 16 both "0x10" and "016" are
        // refused.
        if (offset != nullptr && *offset != std::to_string(record.offset)) {
            rowsFail(&outcome.refusal, row.line,
                     walk.path + " is at offset " + std::to_string(record.offset) + " in this layout, not " + *offset);
            return outcome;
        }
        const std::string *size = cellOf(row, sizeColumn);
        if (size != nullptr && *size != std::to_string(record.size)) {
            rowsFail(&outcome.refusal, row.line,
                     walk.path + " has the size " + std::to_string(record.size) + " in this layout, not " + *size);
            return outcome;
        }
        const std::string *type = cellOf(row, typeColumn);
        if (type != nullptr && *type != record.type) {
            rowsFail(&outcome.refusal, row.line, walk.path + " is of type " + record.type + " in this layout, not " + *type);
            return outcome;
        }
        // A missing or empty value becomes the empty string and goes on to be compared and parsed;
        // it does not mean that the field is to be left alone.
        const std::string value = valueColumn >= 0 && row.present[static_cast<std::size_t>(valueColumn)]
                                      ? row.cells[static_cast<std::size_t>(valueColumn)]
                                      : std::string();
        // A row repeating the described value passes without being parsed.
        if (value == record.value) {
            ++outcome.rowsUnchanged;
            continue;
        }
        FieldEdit edit;
        std::string why;
        if (!parseFieldValue(layout, place, walk.path, value, &edit, &why)) {
            rowsFail(&outcome.refusal, row.line, why);
            return outcome;
        }
        // The same value written another way (0x30 for 48, 1e1 for 10; a
        // strz's padding aside) is no change.
        bool changed = fieldEditChanges(file, edit);
        // For this kind the bytes may differ while the text read from them is the same, so the
        // edit is tried on a copy of the field and the two described values decide.
        if (changed && place.attribute->kind == FieldKind::TextZ) {
            FieldRecord now;
            describeField(layout, place, walk.path, file, &now);
            std::vector<unsigned char> copy(file + place.offset, file + place.offset + place.size);
            FieldEdit probe = edit;
            // The copy starts at the field, not at the start of the file, so the write must go to
            // offset 0; the field's own offset would land outside it.
            probe.place.offset = 0;
            writeFieldEdit(copy.data(), probe);
            FieldPlace local = place;
            local.offset = 0;
            FieldRecord then;
            describeField(layout, local, walk.path, copy.data(), &then);
            changed = then.value != now.value;
        }
        if (!changed) {
            ++outcome.rowsUnchanged;
            continue;
        }
        // Edits gather in the layout's order, each with its row's index so that the rows' order
        // can be restored.
        edits.emplace_back(hit->second, std::move(edit));
    }
    for (std::size_t k = 0; k < rows.rows.size(); ++k) {
        // Only after the full walk is it known that a path matches no field. The path pointer
        // cannot be null here, since rows without one were refused in the first loop.
        if (!found[k]) {
            const std::string *path = cellOf(rows.rows[k], pathColumn);
            rowsFail(&outcome.refusal, rows.rows[k].line, "no field " + *path + " in the layout");
            return outcome;
        }
    }
    // Also the result when there are no rows at all.
    if (edits.empty()) {
        outcome.status = RowsImportStatus::Unchanged;
        return outcome;
    }
    // Rows are written in the file's order, which the report keeps too.
    std::vector<std::size_t> order(rows.rows.size(), edits.size());
    // Each row's slot gets the index of its edit, and edits.size() marks a row without one. With
    // three rows and edits for rows 2 and 0, in that order, order becomes 1, 2, 0, and the middle
    // 2 is skipped.
    for (std::size_t k = 0; k < edits.size(); ++k) {
        order[edits[k].first] = k;
    }
    for (const std::size_t k : order) {
        if (k == edits.size()) {
            continue;
        }
        const FieldRow &row = rows.rows[edits[k].first];
        const FieldEdit &edit = edits[k].second;
        const std::string path = *cellOf(row, pathColumn);
        FieldRecord before;
        FieldRecord after;
        // Described just before and just after the write, so the report shows what the file held
        // and now holds rather than the text of the row.
        describeField(layout, edit.place, path, file, &before);
        writeFieldEdit(file, edit);
        describeField(layout, edit.place, path, file, &after);
        outcome.changes.push_back(RowsChange{row.line, path, before.value, after.value, before.form, after.form});
    }
    outcome.status = RowsImportStatus::Written;
    return outcome;
}
