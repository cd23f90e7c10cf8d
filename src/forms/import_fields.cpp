// forms/import_fields.cpp - --import-fields FILE LEVEL...: the rows that
// --fields --csv or --fields --json wrote, perhaps edited in a spreadsheet,
// written back into each level; only rows whose value changed are written,
// and a level is rewritten safely only when one did.
//
// Facts relied on: the rows are read once (core/field_rows.h: CSV as RFC
// 4180 has it, or JSON Lines, told apart by the first character that is no
// blank or byte-order mark: '{' starts a JSON line, never a CSV header);
// importFieldRows checks every row before it writes one, so a refusal
// leaves the image as it was. A row's `level` is matched by what file it
// names, not by its spelling: rows written for GAME01.DAT fit ./GAME01.DAT,
// and rows for another level of the same run are that level's. A CSV level
// cell that --fields guarded against spreadsheets ("'=...") is read without
// its guard.
#include "core/field_rows.h"
#include "forms/form_support.h"
#include "forms/layout_support.h"
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// The largest file of rows read: far beyond the rows of fifty levels of a
// layout of thousands of fields.
constexpr std::uint64_t ROWS_FILE_MAX = std::uint64_t{256} << 20;

// The whole file, or false with *why.
bool readRowsFile(const char *path, std::vector<char> *text, std::string *why)
{
    FileHandle file = NO_FILE;
    FileState state{};
    ErrorText error{};
    const FileResult opened = openFileForReading(path, &file, &state, &error);
    if (opened != FileResult::done) {
        *why = opened == FileResult::missing ? std::string("no such file") : std::string(error.text);
        return false;
    }
    if (state.kind != FILE_KIND_REGULAR) {
        closeFile(file);
        *why = state.kind == FILE_KIND_FOLDER ? "a folder, not a file of fields" : "not a regular file";
        return false;
    }
    if (state.size > ROWS_FILE_MAX) {
        closeFile(file);
        *why = "larger than " + std::to_string(ROWS_FILE_MAX >> 20) + " MiB";
        return false;
    }
    // One byte more than the file had: one that grew since is caught.
    text->resize(static_cast<std::size_t>(state.size) + 1);
    const long long got = readFromFile(file, reinterpret_cast<unsigned char *>(text->data()), text->size(), &error);
    closeFile(file);
    if (got < 0) {
        *why = error.text;
        return false;
    }
    if (static_cast<std::uint64_t>(got) != state.size) {
        *why = "it changed size while it was read";
        return false;
    }
    text->resize(static_cast<std::size_t>(got));
    return true;
}

bool isJsonLines(const std::vector<char> &text)
{
    std::size_t at = text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? 3 : 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
        ++at;
    }
    return at < text.size() && text[at] == '{';
}

// The rows of the file and, per row, which operand of the run its `level`
// names: OWN_ROW for a row without one.
constexpr std::size_t OWN_ROW = static_cast<std::size_t>(-1);
constexpr std::size_t NO_OPERAND = static_cast<std::size_t>(-2);

struct Rows {
    FieldRows rows;
    std::vector<std::size_t> levelOf;  // per row: OWN_ROW, an operand's index or NO_OPERAND
    long long levelColumn;
};

// Which operand each row's level names, each name looked at once.
void matchLevels(const CommandLine &line, bool csv, Rows *rows)
{
    rows->levelColumn = fieldRowsColumn(rows->rows, "level");
    rows->levelOf.assign(rows->rows.rows.size(), OWN_ROW);
    if (rows->levelColumn < 0) {
        return;
    }
    const auto column = static_cast<std::size_t>(rows->levelColumn);
    std::vector<FileIdentity> operands(line.operands.size());  // [0] is the file of rows, matched with no row
    std::transform(line.operands.begin(), line.operands.end(), operands.begin(),
                   [](const char *operand) { return identifyFile(operand); });
    std::map<std::string, std::size_t> known;
    for (std::size_t k = 0; k < rows->rows.rows.size(); ++k) {
        const FieldRow &row = rows->rows.rows[k];
        if (!row.present[column] || row.cells[column].empty()) {
            continue;
        }
        const std::string name = csv ? csvNameOf(row.cells[column]) : row.cells[column];
        const auto found = known.find(name);
        if (found != known.end()) {
            rows->levelOf[k] = found->second;
            continue;
        }
        std::size_t match = NO_OPERAND;
        const FileIdentity identity = identifyFile(name.c_str());
        for (std::size_t index = 1; index < line.operands.size() && match == NO_OPERAND; ++index) {
            if (sameIdentity(identity, operands[index]) || sameNameOnThisSystem(name, line.operands[index])) {
                match = index;
            }
        }
        known.emplace(name, match);
        rows->levelOf[k] = match;
    }
}

// The rows for the operand `index`, without their level (it has been
// matched); false with the refusal told when a row is for a level not in
// the run, or no row is for this one.
bool rowsForLevel(const CommandLine &line, const Rows &rows, bool csv, std::size_t index, FieldRows *mine)
{
    const char *file = line.operands[0];
    const char *path = line.operands[index];
    mine->columns = rows.rows.columns;
    mine->rows.clear();
    for (std::size_t k = 0; k < rows.rows.rows.size(); ++k) {
        const FieldRow &row = rows.rows.rows[k];
        const std::size_t level = rows.levelOf[k];
        if (level == NO_OPERAND) {
            const auto column = static_cast<std::size_t>(rows.levelColumn);
            const std::string name = csv ? csvNameOf(row.cells[column]) : row.cells[column];
            complainAtLine(file, row.line,
                           "the row is for the level " + shownName(name) + ", not " + shownName(path) + "; " +
                               shownName(path) + " was left as it was");
            return false;
        }
        if (level != OWN_ROW && level != index) {
            continue;  // another level of this run takes it
        }
        mine->rows.push_back(row);
        if (level != OWN_ROW) {
            mine->rows.back().present[static_cast<std::size_t>(rows.levelColumn)] = false;
        }
    }
    if (mine->rows.empty() && !rows.rows.rows.empty()) {
        complain(file, "no row is for " + shownName(path) + "; it was left as it was");
        return false;
    }
    return true;
}

bool importLevel(const CommandLine &line, const Layout &layout, const Rows &rows, bool csv, std::size_t index,
                 ReportWriter *writer)
{
    const char *file = line.operands[0];
    const char *path = line.operands[index];
    LayoutLevel level;
    if (!readLayoutLevel(layout, path, &level)) {
        reportLevelFailed(writer, path);
        return false;
    }
    FieldRows mine;
    if (!rowsForLevel(line, rows, csv, index, &mine)) {
        reportLevelFailed(writer, path);
        return false;
    }
    const RowsImportOutcome outcome = importFieldRows(layout, level.bytes(), mine, path);
    if (outcome.status == RowsImportStatus::Refused) {
        complainAtLine(file, outcome.refusal.line, outcome.refusal.reason + "; " + shownName(path) + " was left as it was");
        reportLevelFailed(writer, path);
        return false;
    }
    for (const RowsChange &change : outcome.changes) {
        reportFieldChange(writer, path, change.path, change.before, change.beforeForm, change.after, change.afterForm,
                          ":" + std::to_string(change.line), file, change.line);
    }
    return finishFieldsLevel(writer, line, path, level, outcome.changes.size());
}

}  // namespace

int runImportFields(const CommandLine &line)
{
    Layout layout;
    if (!readFormLayout(line, &layout)) {
        return finish(EXIT_USAGE, EXIT_USAGE);
    }
    ReportWriter writer = formWriter(line, stdout);
    if (!checkDistinctLevels(line, 1, nullptr)) {
        reportLevelsFailed(&writer, line, 1);
        return finish(EXIT_FAILED, EXIT_FAILED);
    }
    const char *file = line.operands[0];
    std::vector<char> text;
    std::string why;
    Rows rows;
    bool csv = false;
    bool readable = readRowsFile(file, &text, &why);
    if (!readable) {
        complain(file, "cannot read: " + why + "; no level was changed");
    } else {
        csv = !isJsonLines(text);
        RowsProblem problem;
        readable = csv ? readCsvRows(text.data(), text.size(), &rows.rows, &problem)
                       : readJsonLinesRows(text.data(), text.size(), &rows.rows, &problem);
        if (!readable) {
            complainAtLine(file, problem.line, problem.reason + "; no level was changed");
        }
    }
    if (!readable) {
        for (std::size_t index = 1; index < line.operands.size(); ++index) {
            reportLevelFailed(&writer, line.operands[index]);
        }
        return finish(EXIT_FAILED, EXIT_FAILED);
    }
    text = std::vector<char>();  // the rows hold what they need
    matchLevels(line, csv, &rows);
    bool allDone = true;
    for (std::size_t index = 1; index < line.operands.size(); ++index) {
        allDone = importLevel(line, layout, rows, csv, index, &writer) && allDone;
    }
    return finish(allDone ? EXIT_DONE : EXIT_FAILED, EXIT_FAILED);
}
