// fuzz_field_rows.cpp - the CSV and JSON Lines readers of --import-fields on
// hostile files, and the import of what they read into a level through a
// fixed layout.
//
// Input layout: the first byte picks the reader (even: CSV, odd: JSON
// Lines); the rest is the file.
// Checked: a refusal has a reason and a line within the file; an import
// refused or unchanged leaves the level as it was; a written one changed it.
#include "core/field_rows.h"
#include "core/layout.h"
#include "layout_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char layoutText[] =
    "meta:\n  id: t\n  endian: le\n  encoding: UTF-8\nseq:\n  - id: hp\n    type: u2\n    valid:\n      max: 1000\n"
    "  - id: kind\n    type: u1\n    enum: vehicle\n  - id: flags\n    type: b1\n    repeat: expr\n    repeat-expr: 3\n"
    "  - id: name\n    type: strz\n    size: 6\n  - id: ratio\n    type: f4\n  - id: raw\n    size: 2\n";

const Layout &layout()
{
    static const Layout read = [] {
        Layout out;
        LayoutTree tree;
        LayoutProblem problem;
        if (!layoutTreeFromYaml(layoutText, sizeof layoutText - 1, "t.ksy", &tree, &problem) ||
            !readLayout(tree, nullptr, nullptr, &out, &problem)) {
            abort();
        }
        return out;
    }();
    return read;
}

std::uint32_t linesIn(const char *text, std::size_t size)
{
    std::uint32_t lines = 1;
    for (std::size_t k = 0; k < size; ++k) {
        lines += text[k] == '\n' ? 1 : 0;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = size - 1;
    FieldRows rows;
    RowsProblem problem;
    const bool read = (data[0] & 1) == 0 ? readCsvRows(text, length, &rows, &problem)
                                         : readJsonLinesRows(text, length, &rows, &problem);
    if (!read) {
        if (problem.reason.empty() || problem.line == 0 || problem.line > linesIn(text, length)) {
            abort();
        }
        return 0;
    }
    for (const FieldRow &row : rows.rows) {
        if (row.cells.size() != rows.columns.size() || row.present.size() != rows.columns.size() || row.line == 0) {
            abort();
        }
    }
    std::vector<unsigned char> level(16);
    for (std::size_t k = 0; k < level.size(); ++k) {
        level[k] = static_cast<unsigned char>(k * 29);
    }
    const std::vector<unsigned char> before = level;
    const RowsImportOutcome outcome = importFieldRows(layout(), level.data(), rows, "L.DAT");
    switch (outcome.status) {
    case RowsImportStatus::Refused:
        if (outcome.refusal.reason.empty() || level != before) {
            abort();
        }
        break;
    case RowsImportStatus::Unchanged:
        if (level != before || !outcome.changes.empty()) {
            abort();
        }
        break;
    case RowsImportStatus::Written:
        if (level == before || outcome.changes.empty()) {
            abort();
        }
        break;
    }
    return 0;
}
