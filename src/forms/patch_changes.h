// forms/patch_changes.h - what both patch forms report about the changes a
// patch makes: one record per section, the core's text lines for the
// sections that change and the tail, and the counts every summary carries.
//
// Facts relied on: the changes and their words are core/patch_report.h's,
// shared with the web page.
#ifndef KADROMIX_FORMS_PATCH_CHANGES_H
#define KADROMIX_FORMS_PATCH_CHANGES_H

#include "core/patch_report.h"
#include "report.h"

// Text: the core's lines, one per section that changes and one for the
// tail. Machine lines: one per section, about `level`, with `otherKey`
// ("other": the modded level of --make-patch; "patch": the patch
// --apply-patch applies) naming `other`.
void reportChanges(ReportWriter *writer, const char *level, const char *otherKey, const char *other,
                   const PatchChanges &changes);

// The counts every patch summary carries.
void addChangeCounts(ReportRecord *record, const PatchChanges &changes);

#endif
