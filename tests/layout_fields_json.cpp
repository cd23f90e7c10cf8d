// layout_fields_json.cpp - a test driver of the layout core: prints a
// level's fields through a layout as JSON Lines, one record per leaf field,
// with the keys --fields --json uses (level, path, section, offset,
// offset_in_section, size, type, value, raw, valid, and bit for bit
// fields), and writes values into a copy of the level (--set, --import).
// The Kaitai Struct oracle (tests/oracle/) checks the tool's own forms; it
// uses this driver for what no form does, the page's way in: a layout's
// tree as JSON (--tree) and fields read from such a tree (--tree-json).
//
//   layout_fields_json [--set PATH=VALUE]... [--import ROWS] [--out FILE] LAYOUT LEVEL
//   layout_fields_json --tree LAYOUT            the layout's tree as JSON
//   layout_fields_json --tree-json TREE LEVEL   the layout read from a tree in JSON
//
// Exit status: 0 done, 1 a value or row refused, 2 a bad layout or usage.
#include "core/field_rows.h"
#include "core/layout.h"
#include "core/layout_fields.h"
#include "core/layout_tree.h"
#include "core/layout_walk.h"
#include "core/level_layout.h"
#include "layout_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends to out instead of replacing it, so callers hand in an empty vector. An empty file gives
// true with nothing added; after a read error out may hold the part that was read.
bool readAll(const char *path, std::vector<unsigned char> *out)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        out->insert(out->end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end of the file and on an error, so ferror tells the two apart,
    // and it has to be asked before fclose ends the stream.
    const bool failed = ferror(file) != 0;
    // fclose stands first so that the file is closed even when the read failed.
    return fclose(file) == 0 && !failed;
}

// Opening with "wb" empties an existing file at once, so a failed write leaves it short instead of
// restoring the old bytes.
bool writeAll(const char *path, const std::vector<unsigned char> &data)
{
    FILE *file = fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
    // Closing flushes what stdio still buffers, so an error that shows up only here must count as
    // a failed write too.
    return fclose(file) == 0 && written;
}

// Escapes quotes, backslashes and control bytes only. Bytes from 0x80 up pass through unchanged,
// so the output is UTF-8 only where the text already was.
std::string jsonString(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and fall into the control
        // branch below; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void printRecord(const std::string &level, const FieldRecord &r)
{
    // Sections count from 0 in the record and from 1 in the output, so section 0 prints as 1. An
    // index of LEVEL_SECTION_COUNT or more prints as null.
    std::string line = "{\"level\":" + jsonString(level) + ",\"path\":" + jsonString(r.path) + ",\"section\":" +
                       (r.section < LEVEL_SECTION_COUNT ? std::to_string(r.section + 1) : std::string("null")) +
                       ",\"offset\":" + std::to_string(r.offset) +
                       ",\"offset_in_section\":" + std::to_string(r.offsetInSection) +
                       ",\"size\":" + std::to_string(r.size);
    if (r.sizeInBits) {
        line += ",\"bit\":" + std::to_string(r.bit);
    }
    line += ",\"type\":" + jsonString(r.type);
    if (!r.encoding.empty()) {
        line += ",\"encoding\":" + jsonString(r.encoding);
    }
    if (!r.enumName.empty()) {
        line += ",\"enum\":" + jsonString(r.enumName);
    }
    // Text is the one form quoted here. The other forms, and raw below, are copied as they stand,
    // so they must already be valid JSON.
    line += ",\"value\":" + (r.form == ValueForm::Text ? jsonString(r.value) : r.value);
    if (!r.raw.empty()) {
        line += ",\"raw\":" + r.raw;
    }
    if (!r.valid.empty()) {
        line += ",\"valid\":" + jsonString(r.valid);
    }
    if (r.flagged) {
        line += ",\"flagged\":true";
    }
    line += "}\n";
    fputs(line.c_str(), stdout);
}

int usage()
{
    fputs("usage: layout_fields_json [--set PATH=VALUE]... [--import ROWS] [--out FILE] LAYOUT LEVEL\n"
          "       layout_fields_json --tree LAYOUT\n"
          "       layout_fields_json --tree-json TREE LEVEL\n",
          stderr);
    return 2;
}

}  // namespace

// Works on a copy of the level in memory, in a fixed order: --set, then --import, then --out, then
// the printed records, which therefore show the changed values. The level file stays as it was
// unless --out names it.
int main(int argc, char **argv)
{
    std::vector<FieldAssignment> assignments;
    const char *rowsPath = nullptr;
    const char *outPath = nullptr;
    const char *treeJson = nullptr;
    bool treeOnly = false;
    std::vector<const char *> operands;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // An option that needs a value matches only when another argument follows. A trailing
        // --set falls through to the test for a leading dash and ends in usage.
        if (arg == "--set" && k + 1 < argc) {
            const std::string assignment = argv[++k];
            // The first equals sign splits the argument, so a=b=c sets a to b=c, and a= sets a to
            // an empty value.
            const std::size_t equals = assignment.find('=');
            if (equals == std::string::npos) {
                return usage();
            }
            assignments.push_back(FieldAssignment{assignment.substr(0, equals), assignment.substr(equals + 1)});
        } else if (arg == "--import" && k + 1 < argc) {
            rowsPath = argv[++k];
        } else if (arg == "--out" && k + 1 < argc) {
            outPath = argv[++k];
        } else if (arg == "--tree-json" && k + 1 < argc) {
            treeJson = argv[++k];
        } else if (arg == "--tree") {
            treeOnly = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else {
            operands.push_back(argv[k]);
        }
    }
    LayoutProblem problem;
    // --tree needs no level and returns before the other options are looked at, so they have no
    // effect beside it.
    if (treeOnly) {
        LayoutTree tree;
        if (operands.size() != 1) {
            return usage();
        }
        if (!readLayoutTreeFile(operands[0], &tree, &problem)) {
            fprintf(stderr, "%s\n", layoutProblemWords(problem).c_str());
            return 2;
        }
        printf("%s\n", layoutTreeToJson(tree).c_str());
        return 0;
    }
    Layout layout;
    const char *levelPath = nullptr;
    if (treeJson != nullptr) {
        std::vector<unsigned char> json;
        LayoutTree tree;
        if (operands.size() != 1 || !readAll(treeJson, &json)) {
            return usage();
        }
        // The || stops at the first failure, so readLayout runs only on a tree that was parsed,
        // and one message serves both steps.
        if (!layoutTreeFromJson(reinterpret_cast<const char *>(json.data()), json.size(), treeJson, &tree, &problem) ||
            !readLayout(tree, nullptr, nullptr, &layout, &problem)) {
            fprintf(stderr, "%s\n", layoutProblemWords(problem).c_str());
            return 2;
        }
        levelPath = operands[0];
    } else {
        if (operands.size() != 2) {
            return usage();
        }
        if (!readLayoutFile(operands[0], &layout, &problem)) {
            fprintf(stderr, "%s\n", layoutProblemWords(problem).c_str());
            return 2;
        }
        levelPath = operands[1];
    }
    std::vector<unsigned char> level;
    if (!readAll(levelPath, &level)) {
        fprintf(stderr, "%s: cannot read\n", levelPath);
        return 2;
    }
    // The calls below get level.data() without a size, so the size has to be checked against the
    // layout before the first of them.
    const std::string refusal = layoutFitRefusal(layout, level.size());
    if (!refusal.empty()) {
        fprintf(stderr, "%s: %s\n", levelPath, refusal.c_str());
        return 2;
    }
    // Changes are reported on stderr to keep stdout pure JSON Lines. A refusal returns before
    // --out is reached, so no file is written.
    if (!assignments.empty()) {
        const SetOutcome outcome = setFields(layout, level.data(), assignments);
        if (outcome.status == SetStatus::Refused) {
            fprintf(stderr, "%s: %s\n", levelPath, outcome.refusal.c_str());
            return 1;
        }
        for (const FieldChange &change : outcome.changes) {
            fprintf(stderr, "%s: %s: %s -> %s\n", levelPath, change.path.c_str(), change.before.c_str(),
                    change.after.c_str());
        }
    }
    // Rows are applied after --set, so they meet the values it left in the buffer.
    if (rowsPath != nullptr) {
        std::vector<unsigned char> text;
        if (!readAll(rowsPath, &text)) {
            fprintf(stderr, "%s: cannot read\n", rowsPath);
            return 2;
        }
        FieldRows rows;
        RowsProblem rowsProblem;
        const std::string name = rowsPath;
        // The test is case-sensitive and wants at least one character before the ending: rows.csv
        // is read as CSV, while rows.CSV and a bare .csv are read as JSON Lines.
        const bool csv = name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
        const bool read = csv ? readCsvRows(reinterpret_cast<const char *>(text.data()), text.size(), &rows, &rowsProblem)
                              : readJsonLinesRows(reinterpret_cast<const char *>(text.data()), text.size(), &rows,
                                                  &rowsProblem);
        if (!read) {
            fprintf(stderr, "%s:%s\n", rowsPath, rowsProblemWords(rowsProblem).c_str());
            return 1;
        }
        const RowsImportOutcome outcome = importFieldRows(layout, level.data(), rows, levelPath);
        if (outcome.status == RowsImportStatus::Refused) {
            fprintf(stderr, "%s:%s\n", rowsPath, rowsProblemWords(outcome.refusal).c_str());
            return 1;
        }
        if (outcome.status == RowsImportStatus::Unchanged) {
            fprintf(stderr, "%s: unchanged\n", levelPath);
        }
        for (const RowsChange &change : outcome.changes) {
            fprintf(stderr, "%s:%u: %s: %s -> %s\n", rowsPath, change.line, change.path.c_str(), change.before.c_str(),
                    change.after.c_str());
        }
    }
    if (outPath != nullptr && !writeAll(outPath, level)) {
        fprintf(stderr, "%s: cannot write\n", outPath);
        return 2;
    }
    LayoutWalk walk;
    FieldPlace place;
    FieldRecord record;
    startLayoutWalk(layout, true, &walk);
    // The same record is filled again for each field, so it is printed before the walk moves on.
    while (nextLayoutField(&walk, &place)) {
        describeField(layout, place, walk.path, level.data(), &record);
        printRecord(levelPath, record);
    }
    // The results of fputs are not looked at; this flush turns a failure to write the remaining
    // buffer into status 2.
    return fflush(stdout) == 0 ? 0 : 2;
}
