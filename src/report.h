// report.h - how the forms say what they did: report records, and the one
// writer that prints them for a terminal (every name quoted safely), as JSON
// Lines or as CSV for scripts and spreadsheets; and the check that standard
// output really took the report.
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
#include <vector>

// shownName(name): the name as messages show it (core/shown_name.h).

// The bytes as a JSON string, quotes included.
std::string jsonString(const std::string &bytes);

// The bytes as one CSV field (RFC 4180): as they are, or between double
// quotes, each quote doubled, when they hold a comma, a quote, a line break
// or a leading or trailing blank. Bytes that are not UTF-8 are kept: a CSV
// file is read back byte for byte.
std::string csvField(const std::string &bytes);

// A spreadsheet takes a cell that starts with '=', '+', '-' or '@' (or a
// tab or carriage return before them) for a formula and runs it, so a name
// from the user or the disk written to CSV that starts with one of those,
// or with the quote put before them, gets a "'" in front, which makes any
// spreadsheet show it as text. csvNameOf undoes it for a cell read back.
std::string csvGuardedName(const std::string &name);
std::string csvNameOf(const std::string &cell);

// ---- Report records ---------------------------------------------------------------
// Every form says what it did as records; one writer prints them in the
// style the command line asked for. A record is about a level (and maybe
// one of its sections) and holds typed values in the order a JSON line
// lists them; its text is the line or lines a person reads, with each name
// standing in a slot (textName) so that the writer quotes every name the
// one way. A record may have text only (a table's head), a machine line
// only (a section that did not change), or both.

enum class ReportStyle {
    Text,   // lines for people
    Json,   // JSON Lines
    Csv,    // RFC 4180 rows under a header of the form's columns
    Quiet,  // nothing
};

enum class ValueType {
    Name,   // bytes from the user or the disk: quoted or escaped on the way out
    Word,   // a fixed word of ours (a status, a format)
    Count,  // an unsigned number
    Flag,   // true or false
    Crc32,  // eight lowercase hex digits, in a JSON string
    Number, // a number written as text ("-12", "0.5"): a JSON number, a CSV cell as it is
    Null,   // no value: JSON null, an empty CSV cell
};

struct ReportValue {
    const char *key;  // a literal of the form's, also its CSV column
    ValueType type;
    std::string text;  // Name, Word
    std::uint64_t number;
    bool flag;
};

struct ReportRecord {
    bool machine = true;  // has a JSON Lines / CSV line
    bool hasLevel = true;
    std::string level;     // "level", first in every machine line
    bool inSection = false;
    std::size_t row = 0;   // "section", "file", "offset", "size" of levelSections[row]
    std::vector<ReportValue> values;
    std::string text;                    // "" for none; its lines end in "\n"
    std::vector<std::string> textNames;  // the names of the text's slots
};

// A record about a level, one about a section of it, and one with text only.
ReportRecord levelRecord(const std::string &level);
ReportRecord sectionRecord(const std::string &level, std::size_t row);
ReportRecord textRecord();

void addName(ReportRecord *record, const char *key, const std::string &name);
void addWord(ReportRecord *record, const char *key, const std::string &word);
void addStatus(ReportRecord *record, const std::string &status);  // "status"
void addCount(ReportRecord *record, const char *key, std::uint64_t number);
void addFlag(ReportRecord *record, const char *key, bool flag);
void addCrc32(ReportRecord *record, const char *key, std::uint32_t crc);
void addNumber(ReportRecord *record, const char *key, const std::string &number);
void addNull(ReportRecord *record, const char *key);

// The slot that stands for `name` in the record's text, put where the name
// goes (record.text = textName(&record, file) + ": saved, ..."); the writer
// shows the name there through shownName. Words of ours never hold the
// slot's control byte.
std::string textName(ReportRecord *record, const std::string &name);

// The record as each style prints it: its text with the names shown, its
// JSON line, its CSV row under `columns` (a column it has no value for is
// empty). Each ends in its line break(s); "" where the record has none.
std::string recordText(const ReportRecord &record);
std::string recordJson(const ReportRecord &record);
std::string recordCsv(const ReportRecord &record, const std::vector<const char *> &columns);
std::string csvHeader(const std::vector<const char *> &columns);

// The one writer of a run's report: the style, the stream (standard output,
// or standard error where the form's own output takes standard output),
// and for CSV the form's columns, whose header goes before the first row.
struct ReportWriter {
    ReportStyle style;
    FILE *out;
    std::vector<const char *> csvColumns;
    bool csvHeaderWritten;
};

ReportWriter reportWriter(ReportStyle style, FILE *out, std::vector<const char *> csvColumns = {});
void writeRecord(ReportWriter *writer, const ReportRecord &record);

// `code` when everything written to standard output reached it, otherwise
// "kadromix: standard output: reason" on standard error and `failedCode`.
// A closed or full standard output must not pass for a report given.
int checkedStandardOutput(int code, int failedCode);

#endif
