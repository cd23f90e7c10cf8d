// forms/layout_support.cpp - the layout of a run, levels read for it, field
// records for the writer, and the end of a level whose fields changed.
//
// Facts relied on: layout_file.h reads the layout and its imports through
// the platform layer; readWholeLevelFile reads at most PATCH_FILE_MAX
// bytes, more than any level with a tail a layout describes; the rewrite
// with `contents` writes them as the whole new file.
#include "forms/layout_support.h"

#include "core/patch.h"
#include "forms/form_support.h"
#include "layout_file.h"
#include "platform.h"

#include <cstdio>
#include <cstring>

// Fills *layout from the file that line.layout names. On failure runImportFields ends the run with
// EXIT_USAGE before it opens a report writer or reads a level, so the one message printed here is
// all the user gets.
bool readFormLayout(const CommandLine &line, Layout *layout)
{
    LayoutProblem problem;
    if (readLayoutFile(line.layout, layout, &problem)) {
        return true;
    }
    // The name comes from the problem and not from line.layout, since the fault can lie in an
    // imported layout.
    std::string place = shownName(problem.layout);
    if (problem.line > 0) {
        place += ":" + std::to_string(problem.line) + ":" + std::to_string(problem.column);
    }
    // Standard output is buffered and standard error is not, so flushing first keeps report lines
    // already printed ahead of this message when both go to one terminal or file.
    fflush(stdout);
    fprintf(stderr, "kadromix: %s: %s\n", place.c_str(), problem.reason.c_str());
    return false;
}

void complainAtLine(const std::string &file, std::uint32_t line, const std::string &reason)
{
    fflush(stdout);
    fprintf(stderr, "kadromix: %s:%u: %s\n", shownName(file).c_str(), static_cast<unsigned>(line), reason.c_str());
}

bool readLayoutLevel(const Layout &layout, const char *path, LayoutLevel *level)
{
    level->file = newLevel();
    if (!level->file) {
        return false;
    }
    // The comparison is strict: a layout that ends exactly at LEVEL_FILE_SIZE still works on the
    // image alone. The flag must be set before bytes() is used, as it picks the buffer there, and
    // it later decides what rewriteLayoutLevel hands over as contents.
    level->wholeFile = layout.extent > LEVEL_FILE_SIZE;
    if (!level->wholeFile) {
        return readLevel(path, level->file.get());
    }
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const LevelRead read = readWholeLevelFile(path, level->file.get(), &level->whole, &bytesRead, &why);
    // Only LevelRead::read leaves the switch; every other case tells its reason and returns, so
    // the code below can rely on a filled buffer.
    switch (read) {
    case LevelRead::read: break;
    case LevelRead::cannotOpen: complain(path, std::string("cannot open: ") + why.text); return false;
    case LevelRead::cannotRead: complain(path, std::string("cannot read: ") + why.text); return false;
    case LevelRead::tooShort: complain(path, levelTooShortWords(bytesRead)); return false;
    case LevelRead::tooLarge:
        complain(path, "too large - " + std::to_string(bytesRead) + " bytes; a layout that reads past the level is " +
                           "read with files of at most " + std::to_string(PATCH_FILE_MAX) + " bytes");
        return false;
    }
    // Being long enough for a level is not enough here: the layout may reach further than this
    // particular file does, so the fit is judged by the size the file really had.
    const std::string refusal = layoutFitRefusal(layout, level->file->state.size);
    if (!refusal.empty()) {
        complain(path, refusal);
        return false;
    }
    // The image too, for what works on it alone (the sections compared).
    memcpy(level->file->image, level->whole.data(), LEVEL_FILE_SIZE);
    // From here on the two buffers are separate copies. A change made through bytes() lands in
    // whole and does not show in image, which keeps what was read.
    return true;
}

// ---- Field records ----------------------------------------------------------------------

namespace {

// A spreadsheet runs a cell that starts so as a formula; "'" would guard it
// but not read back as the same text, while an escape does.
std::string csvSafeText(const std::string &value)
{
    // Only the first character matters, and an empty value has none to look at. The quote is in
    // the set as well, so a text that really starts with one is not mistaken for a guarded cell.
    if (value.empty() || std::string("=+-@'").find(value[0]) == std::string::npos) {
        return value;
    }
    // The escape takes four characters and the terminating null, which fits in eight. "@home"
    // becomes "\x40home".
    char escape[8];
    snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(value[0])));
    return escape + value.substr(1);
}

// Describes the place for the text style only. A bit field of size 3 reads "3 bits at 10 bit 2",
// where 10 is the byte offset and 2 the bit.
std::string fieldWhere(const FieldRecord &r)
{
    std::string where;
    if (r.sizeInBits) {
        where = std::to_string(r.size) + (r.size == 1 ? " bit" : " bits") + " at " + std::to_string(r.offset) +
                " bit " + std::to_string(r.bit);
    } else {
        where = std::to_string(r.size) + (r.size == 1 ? " byte" : " bytes") + " at " + std::to_string(r.offset);
    }
    // Sections are counted from 0 inside and from 1 in what is printed. An index of
    // LEVEL_SECTION_COUNT or more marks a field beyond the last section.
    if (r.section < LEVEL_SECTION_COUNT) {
        where += ", section " + std::to_string(r.section + 1) + " at " + std::to_string(r.offsetInSection);
    } else {
        where += ", past the level";
    }
    return where;
}

// "units[0].hp = 17979 (u2le, 2 bytes at 10, section 2 at 2; valid ..65000)"
std::string fieldText(const FieldRecord &r)
{
    std::string kind = r.type;
    if (!r.encoding.empty()) {
        kind += " " + r.encoding;
    }
    // The raw number is added only when it tells something new: value "red" with raw "3" shows the
    // enum's name followed by 3, while a value that is itself "3" is not repeated.
    if (!r.enumName.empty()) {
        kind += ", " + r.enumName + (r.raw != r.value ? " " + r.raw : std::string());
    }
    std::string check;
    // For contents the expected bytes are named only on a mismatch; for other types the valid rule
    // is shown either way and only its wording changes.
    if (r.type == "contents") {
        check = r.flagged ? "; not the contents " + r.valid : std::string();
    } else if (!r.valid.empty()) {
        check = (r.flagged ? "; breaks valid " : "; valid ") + r.valid;
    }
    return r.path + " = " + r.value + " (" + kind + ", " + fieldWhere(r) + check + ")";
}

}  // namespace

// Numbers arrive as text and are passed on as text, so no digits are lost in a conversion here.
// For a Boolean, anything other than "true" is reported as false.
void addFieldValue(ReportRecord *record, const char *key, const std::string &value, ValueForm form)
{
    switch (form) {
    case ValueForm::Number: addNumber(record, key, value); break;
    case ValueForm::Boolean: addFlag(record, key, value == "true"); break;
    case ValueForm::Text: addName(record, key, value); break;
    }
}

ReportRecord fieldReportRecord(const std::string &level, const FieldRecord &field, ReportStyle style)
{
    ReportRecord record = levelRecord(level);
    // Fourteen is the number of names in fieldColumns(); a key added below needs a column there
    // too.
    record.values.reserve(14);
    addName(&record, "path", field.path);
    if (field.section < LEVEL_SECTION_COUNT) {
        addCount(&record, "section", field.section + 1);
    } else {
        // The key stays in the record with a null, unlike bit, encoding, enum, raw, valid and
        // flagged, which are left out when they do not apply.
        addNull(&record, "section");
    }
    addCount(&record, "offset", field.offset);
    addCount(&record, "offset_in_section", field.offsetInSection);
    addCount(&record, "size", field.size);
    if (field.sizeInBits) {
        addCount(&record, "bit", field.bit);
    }
    addWord(&record, "type", field.type);
    // A non-empty encoding is what marks a value as text taken from the level. Only such values
    // get the CSV escape, so a negative number such as -5 keeps its minus sign.
    const bool text = !field.encoding.empty();
    if (text) {
        addWord(&record, "encoding", field.encoding);
    }
    if (!field.enumName.empty()) {
        addWord(&record, "enum", field.enumName);
    }
    if (text) {
        // The bytes of the level, as text: a name of the disk's.
        addName(&record, "value", style == ReportStyle::Csv ? csvSafeText(field.value) : field.value);
    } else if (field.form == ValueForm::Text) {
        addWord(&record, "value", field.value);  // an enum's name, hex, nan or inf: words of ours
    } else {
        addFieldValue(&record, "value", field.value, field.form);
    }
    if (!field.raw.empty()) {
        addNumber(&record, "raw", field.raw);
    }
    if (!field.valid.empty()) {
        addWord(&record, "valid", field.valid);
    }
    if (field.flagged) {
        addFlag(&record, "flagged", true);
    }
    // The line of text is built only for the style that prints it; the other styles leave
    // record.text alone.
    if (style == ReportStyle::Text) {
        record.text = textName(&record, level) + ": " + fieldText(field) + "\n";
    }
    return record;
}

const std::vector<const char *> &fieldColumns()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<const char *> columns = {"level", "path",     "section", "offset", "offset_in_section",
                                                      "size",  "bit",      "type",    "encoding", "enum",
                                                      "value", "raw",      "valid",   "flagged"};
    return columns;
}

// An empty file means the change has no source row: the file and line keys and the bracketed
// suffix all drop out, and where is then ignored. The import passes ":12" as where and 12 as line,
// giving "(rows.csv:12)" in text and separate keys in the record.
void reportFieldChange(ReportWriter *writer, const std::string &level, const std::string &path,
                       const std::string &before, ValueForm beforeForm, const std::string &after,
                       ValueForm afterForm, const std::string &where, const std::string &file, std::uint32_t line)
{
    ReportRecord record = levelRecord(level);
    addName(&record, "path", path);
    if (!file.empty()) {
        addName(&record, "file", file);
        addCount(&record, "line", line);
    }
    addFieldValue(&record, "before", before, beforeForm);
    addFieldValue(&record, "after", after, afterForm);
    record.text = textName(&record, level) + ": " + path + ": " + before + " -> " + after;
    if (!file.empty()) {
        record.text += " (" + textName(&record, file) + where + ")";
    }
    record.text += "\n";
    writeRecord(writer, record);
}

// ---- The end of a level -----------------------------------------------------------------

RewriteResult rewriteLayoutLevel(const LayoutLevel &level, BackupControl control)
{
    // A null pointer stands for a level edited in its image; otherwise the edited whole file is
    // passed, because the image would lack those changes.
    return rewriteLevelWithBackup(*level.file, control, level.wholeFile ? &level.whole : nullptr);
}

RewriteResult checkLayoutLevelRewrite(const LayoutLevel &level, BackupControl control)
{
    return checkLevelRewriteWithBackup(*level.file, control);
}

namespace {

// Callers pass rewritten only after a successful rewrite. With null there is no backup and no
// other_names key, so a failed level never claims a backup.
void reportFieldsLevel(ReportWriter *writer, const CommandLine &line, const char *path, const char *status,
                       std::size_t fieldsChanged, const RewriteResult *rewritten)
{
    ReportRecord record = levelRecord(path);
    addStatus(&record, status);
    addCount(&record, "fields_changed", fieldsChanged);
    addFlag(&record, "dry_run", line.dryRun);
    const std::string keptAs = rewritten != nullptr ? rewritten->keptAs : std::string();
    if (!keptAs.empty()) {
        addName(&record, "backup", keptAs);
    }
    const bool otherNames = rewritten != nullptr && rewritten->otherNames;
    if (otherNames) {
        addFlag(&record, "other_names", true);
    }
    const std::string counts =
        std::to_string(fieldsChanged) + " " + plural(fieldsChanged, "field", "fields") + " changed";
    record.text = rewriteStatusText(&record, path, status, counts, keptAs, otherNames);
    writeRecord(writer, record);
}

}  // namespace

bool finishFieldsLevel(ReportWriter *writer, const CommandLine &line, const char *path, const LayoutLevel &level,
                       std::size_t fieldsChanged)
{
    // The count is the caller's, and zero ends the matter before any check or rewrite, so an
    // untouched level succeeds even where a rewrite would be refused.
    if (fieldsChanged == 0) {
        reportFieldsLevel(writer, line, path, "unchanged", 0, nullptr);
        return true;
    }
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLayoutLevelRewrite(level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            // The count of fields is still reported on failure: it says how many were to change,
            // not how many reached the disk.
            reportFieldsLevel(writer, line, path, "failed", fieldsChanged, nullptr);
            return false;
        }
        reportFieldsLevel(writer, line, path, "would_rewrite", fieldsChanged, nullptr);
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    // Between holdSignals() and endHeldOutcome() there must be no early return, or the held
    // signals would not be released on that path. That is why both outcomes below fall through to
    // one end.
    const RewriteResult rewritten = rewriteLayoutLevel(level, line.backupControl);
    const bool told = tellHeldOutcome();
    // Notes are told before the status is looked at, so they appear for a failed rewrite as well
    // as for a good one.
    complainNotes(path, rewritten);
    if (rewritten.status == RewriteStatus::done) {
        reportFieldsLevel(writer, line, path, "rewritten", fieldsChanged, &rewritten);
    } else {
        complain(path, std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        reportFieldsLevel(writer, line, path, "failed", fieldsChanged, nullptr);
    }
    // Takes the result of tellHeldOutcome() and comes after the summary line, so a waiting signal
    // cannot cut off the report of what happened to the level.
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done;
}
