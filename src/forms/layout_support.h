// forms/layout_support.h - what the records forms (--fields, --set,
// --import-fields, --diff -L, --edit) share: the layout -L names, read or
// refused at its line and column; a level read for a layout; a field's
// record as every report style prints it; and a level whose fields changed
// rewritten through the one safe rewrite and reported.
//
// Facts relied on: a layout is read whole before any level (a bad one ends
// the run with exit 2, no level read or written); a layout that reads no
// further than LEVEL_FILE_SIZE works on the level's image and the rewrite
// keeps the tail from the file, one that reads past it works on the whole
// file, which the rewrite then writes whole. Refusals of a level are told
// as "kadromix: LEVEL: reason" and leave it as it was.
#ifndef KADROMIX_FORMS_LAYOUT_SUPPORT_H
#define KADROMIX_FORMS_LAYOUT_SUPPORT_H

#include "cli.h"
#include "core/layout.h"
#include "core/layout_fields.h"
#include "level_file.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The layout -L names, with its imports. False once its problem has been
// told: "kadromix: LAYOUT:LINE:COLUMN: reason".
bool readFormLayout(const CommandLine &line, Layout *layout);

// "kadromix: FILE:LINE: reason" on standard error, as complain() tells.
void complainAtLine(const std::string &file, std::uint32_t line, const std::string &reason);

// A level read for a layout: its image, and the whole file too when the
// layout reads past the image (bytes() is then the whole file's).
struct LayoutLevel {
    std::unique_ptr<LevelFile> file;
    std::vector<unsigned char> whole;
    bool wholeFile = false;
    unsigned char *bytes() { return wholeFile ? whole.data() : file->image; }
    const unsigned char *bytes() const { return wholeFile ? whole.data() : file->image; }
};

// The level at `path` read so that every field of the layout lies in it;
// false once the reason has been told.
bool readLayoutLevel(const Layout &layout, const char *path, LayoutLevel *level);

// The record of one field as every report style prints it: the keys of
// --fields (level, path, section, offset, offset_in_section, size, bit,
// type, encoding, enum, value, raw, valid, flagged) and a line of text.
// `style` is the run's: in CSV a text value that a spreadsheet would take
// for a formula starts with an escape instead (\x3d for '='), which reads
// back as the same byte.
ReportRecord fieldReportRecord(const std::string &level, const FieldRecord &field, ReportStyle style);

// The CSV columns of --fields, in order.
const std::vector<const char *> &fieldColumns();

// A value of a field in a report record, as its form says: a JSON number,
// true/false or a string.
void addFieldValue(ReportRecord *record, const char *key, const std::string &value, ValueForm form);

// One field a form changed: "LEVEL: PATH: BEFORE -> AFTER" (with `where`,
// " (FILE:LINE)", after it), and a machine line with path, before, after.
void reportFieldChange(ReportWriter *writer, const std::string &level, const std::string &path,
                       const std::string &before, ValueForm beforeForm, const std::string &after,
                       ValueForm afterForm, const std::string &where, const std::string &file, std::uint32_t line);

// The end of a level whose fields a batch form set: not rewritten when
// nothing changed ("unchanged"), checked as the real run would be with -n
// ("would_rewrite"), or rewritten through the one safe rewrite with its
// backup ("rewritten"); any failure told on standard error ("failed").
// Reports the level's summary line; returns false when it failed.
bool finishFieldsLevel(ReportWriter *writer, const CommandLine &line, const char *path, const LayoutLevel &level,
                       std::size_t fieldsChanged);

// The safe rewrite of a level read for a layout, with its backup; the
// caller holds signals around it (see import.cpp) and tells the outcome.
RewriteResult rewriteLayoutLevel(const LayoutLevel &level, BackupControl control);
RewriteResult checkLayoutLevelRewrite(const LayoutLevel &level, BackupControl control);

#endif
