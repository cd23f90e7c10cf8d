// report.cpp - safe names, report records and their one writer (text, JSON
// Lines, CSV), and the standard output check of the forms' reports.
//
// Facts relied on: UTF-8 as RFC 3629 has it (core/shown_name.h, whose
// quoting is shownName's), so a byte that starts no such sequence is "not
// UTF-8" here and in Python's strict decoder alike.
// CSV as RFC 4180 has it: fields separated by commas, rows ended by CRLF,
// a field with a comma, a quote or a line break between double quotes and
// each quote in it doubled. The words for a failed write of standard
// output are the platform's (outputErrorText: a closed pipe on Windows is
// no "invalid argument").
#include "report.h"

#include "core/level_layout.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

std::string jsonString(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    // Runs of printable ASCII go in whole; every other byte is looked at.
    std::size_t run = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        out.append(bytes, run, at - run);
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8SequenceAt(bytes, at, &codePoint);
        char escape[8];
        if (length == 0) {
            snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(c));
            out += escape;
            at += 1;
            run = at;
            continue;
        }
        switch (codePoint) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (codePoint < 0x20) {
                snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
                out += escape;
            } else {
                out.append(bytes, at, length);
            }
        }
        at += length;
        run = at;
    }
    out.append(bytes, run, std::string::npos);
    out += '"';
    return out;
}

std::string csvField(const std::string &bytes)
{
    const bool blankAtAnEnd =
        !bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t' || bytes.back() == ' ' || bytes.back() == '\t');
    if (bytes.find_first_of(",\"\r\n") == std::string::npos && !blankAtAnEnd) {
        return bytes;
    }
    std::string out = "\"";
    for (const char c : bytes) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

namespace {

bool startsLikeAFormula(const std::string &text)
{
    return !text.empty() && std::string("=+-@\t\r'").find(text[0]) != std::string::npos;
}

}  // namespace

std::string csvGuardedName(const std::string &name)
{
    return startsLikeAFormula(name) ? "'" + name : name;
}

std::string csvNameOf(const std::string &cell)
{
    return cell.size() > 1 && cell[0] == '\'' && startsLikeAFormula(cell.substr(1)) ? cell.substr(1) : cell;
}

// ---- Records --------------------------------------------------------------------------

namespace {

// A slot is this byte and one letter for the name's index: no word, number
// or section file name of ours holds a control byte.
constexpr char SLOT_MARK = '\x1f';
constexpr std::size_t SLOT_NAMES_MAX = 26;

ReportValue value(const char *key, ValueType type)
{
    ReportValue v;
    v.key = key;
    v.type = type;
    v.number = 0;
    v.flag = false;
    return v;
}

std::string crc32Hex(std::uint64_t crc)
{
    char hex[9];
    snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc & 0xFFFFFFFFu));
    return hex;
}

// The value as JSON writes it, and as CSV does.
std::string jsonValue(const ReportValue &v)
{
    switch (v.type) {
    case ValueType::Name:
    case ValueType::Word: return jsonString(v.text);
    case ValueType::Count: return std::to_string(v.number);
    case ValueType::Flag: return v.flag ? "true" : "false";
    case ValueType::Crc32: return jsonString(crc32Hex(v.number));
    case ValueType::Number: return v.text;
    case ValueType::Null: return "null";
    }
    return "null";
}

std::string csvValue(const ReportValue &v)
{
    switch (v.type) {
    case ValueType::Name: return csvField(csvGuardedName(v.text));
    case ValueType::Word: return csvField(v.text);
    case ValueType::Count: return std::to_string(v.number);
    case ValueType::Flag: return v.flag ? "true" : "false";
    case ValueType::Crc32: return crc32Hex(v.number);
    case ValueType::Number: return v.text;
    case ValueType::Null: return std::string();
    }
    return std::string();
}

// After the "{" a line starts with, and after any member before it.
void appendMember(std::string *line, const char *key, const std::string &json)
{
    *line += line->size() > 1 ? ",\"" : "\"";
    *line += key;
    *line += "\":";
    *line += json;
}

// The cell of one CSV column: the record's own members first, then its
// values by key.
std::string csvCell(const ReportRecord &record, const char *column)
{
    const std::string key = column;
    if (key == "level") {
        return record.hasLevel ? csvField(csvGuardedName(record.level)) : std::string();
    }
    if (record.inSection) {
        const LevelSection &section = levelSections[record.row];
        if (key == "section") {
            return std::to_string(record.row + 1);
        }
        if (key == "file") {
            return csvField(section.fileName);
        }
        if (key == "offset") {
            return std::to_string(section.offset);
        }
        if (key == "size") {
            return std::to_string(section.size);
        }
    }
    const auto found = std::find_if(record.values.begin(), record.values.end(),
                                    [&](const ReportValue &v) { return key == v.key; });
    return found != record.values.end() ? csvValue(*found) : std::string();
}

}  // namespace

ReportRecord levelRecord(const std::string &level)
{
    ReportRecord record;
    record.level = level;
    return record;
}

ReportRecord sectionRecord(const std::string &level, std::size_t row)
{
    ReportRecord record = levelRecord(level);
    record.inSection = true;
    record.row = row;
    return record;
}

ReportRecord textRecord()
{
    ReportRecord record;
    record.machine = false;
    record.hasLevel = false;
    return record;
}

void addName(ReportRecord *record, const char *key, const std::string &name)
{
    ReportValue v = value(key, ValueType::Name);
    v.text = name;
    record->values.push_back(v);
}

void addWord(ReportRecord *record, const char *key, const std::string &word)
{
    ReportValue v = value(key, ValueType::Word);
    v.text = word;
    record->values.push_back(v);
}

void addStatus(ReportRecord *record, const std::string &status)
{
    addWord(record, "status", status);
}

void addCount(ReportRecord *record, const char *key, std::uint64_t number)
{
    ReportValue v = value(key, ValueType::Count);
    v.number = number;
    record->values.push_back(v);
}

void addFlag(ReportRecord *record, const char *key, bool flag)
{
    ReportValue v = value(key, ValueType::Flag);
    v.flag = flag;
    record->values.push_back(v);
}

void addCrc32(ReportRecord *record, const char *key, std::uint32_t crc)
{
    ReportValue v = value(key, ValueType::Crc32);
    v.number = crc;
    record->values.push_back(v);
}

void addNumber(ReportRecord *record, const char *key, const std::string &number)
{
    ReportValue v = value(key, ValueType::Number);
    v.text = number;
    record->values.push_back(v);
}

void addNull(ReportRecord *record, const char *key)
{
    record->values.push_back(value(key, ValueType::Null));
}

std::string textName(ReportRecord *record, const std::string &name)
{
    const std::size_t index = record->textNames.size();
    if (index >= SLOT_NAMES_MAX) {
        return shownName(name);  // more names than any line of ours has
    }
    record->textNames.push_back(name);
    return std::string{SLOT_MARK, static_cast<char>('A' + index)};
}

std::string recordText(const ReportRecord &record)
{
    std::string out;
    out.reserve(record.text.size());
    for (std::size_t at = 0; at < record.text.size(); ++at) {
        const char c = record.text[at];
        if (c == SLOT_MARK && at + 1 < record.text.size()) {
            const std::size_t index = static_cast<std::size_t>(record.text[at + 1] - 'A');
            out += index < record.textNames.size() ? shownName(record.textNames[index]) : std::string();
            ++at;
        } else {
            out += c;
        }
    }
    return out;
}

std::string recordJson(const ReportRecord &record)
{
    if (!record.machine) {
        return std::string();
    }
    std::string line = "{";
    if (record.hasLevel) {
        appendMember(&line, "level", jsonString(record.level));
    }
    if (record.inSection) {
        const LevelSection &section = levelSections[record.row];
        appendMember(&line, "section", std::to_string(record.row + 1));
        appendMember(&line, "file", jsonString(section.fileName));
        appendMember(&line, "offset", std::to_string(section.offset));
        appendMember(&line, "size", std::to_string(section.size));
    }
    for (const ReportValue &v : record.values) {
        appendMember(&line, v.key, jsonValue(v));
    }
    return line + "}\n";
}

std::string csvHeader(const std::vector<const char *> &columns)
{
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        line += (i == 0 ? "" : ",") + csvField(columns[i]);
    }
    return line + "\r\n";
}

std::string recordCsv(const ReportRecord &record, const std::vector<const char *> &columns)
{
    if (!record.machine) {
        return std::string();
    }
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        line += (i == 0 ? "" : ",") + csvCell(record, columns[i]);
    }
    return line + "\r\n";
}

ReportWriter reportWriter(ReportStyle style, FILE *out, std::vector<const char *> csvColumns)
{
    return ReportWriter{style, out, std::move(csvColumns), false};
}

void writeRecord(ReportWriter *writer, const ReportRecord &record)
{
    switch (writer->style) {
    case ReportStyle::Text:
        fputs(recordText(record).c_str(), writer->out);
        break;
    case ReportStyle::Json:
        fputs(recordJson(record).c_str(), writer->out);
        break;
    case ReportStyle::Csv:
        if (!record.machine) {
            break;
        }
        if (!writer->csvHeaderWritten) {
            fputs(csvHeader(writer->csvColumns).c_str(), writer->out);
            writer->csvHeaderWritten = true;
        }
        fputs(recordCsv(record, writer->csvColumns).c_str(), writer->out);
        break;
    case ReportStyle::Quiet:
        break;
    }
}

int checkedStandardOutput(int code, int failedCode)
{
    // A write that failed before this flush (an earlier flush of a full
    // stream) left its reason in errno, unless a later call failed too:
    // the best guess there is, and the usual one.
    const int earlier = errno;
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int error = flushed ? earlier : errno;
    if (!flushed || ferror(stdout) != 0) {
        fprintf(stderr, "kadromix: standard output: %s\n", error != 0 ? outputErrorText(error) : "write error");
        return failedCode;
    }
    return code;
}
