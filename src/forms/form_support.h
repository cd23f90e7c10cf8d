// forms/form_support.h - what the batch forms share: telling an error,
// reading a level, the levels of a run told apart before anything is done,
// the report writer of a run and the line of a level that failed, and
// comparing the bytes past two levels.
//
// Facts relied on: errors go to standard error as "kadromix: FILE: reason",
// after what the report has said so far; a level is read only through
// level_file.h; files are told apart by what they are (device and inode;
// on Windows volume and file index), never by their names; the bytes past
// a level are compared from the files, never held whole in memory.
#ifndef KADROMIX_FORMS_FORM_SUPPORT_H
#define KADROMIX_FORMS_FORM_SUPPORT_H

#include "cli.h"
#include "level_file.h"
#include "report.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// "kadromix: FILE: reason" on standard error, after what the report has
// said so far, so that both read in order when they share a terminal. A
// reason that names another file names it through shownName itself.
void complain(const std::string &file, const std::string &reason);

// The notes of a rewrite (what could not be kept and did not stop it,
// such as an extended attribute), each told as a complaint about `file`.
void complainNotes(const std::string &file, const RewriteResult &rewritten);

// How a rewritten level's line ends: where its previous contents were kept
// (when a backup was made), then the line a level with other hard links
// gets, since those names still hold the previous contents. Names go into
// their slots of `record`.
std::string rewrittenEnding(ReportRecord *record, const std::string &level, const std::string &keptAs,
                            bool otherNames);

// The text line of a level that a run rewrites, by its status ("unchanged",
// "would_rewrite", "rewritten"; "" for any other): `counts` says what
// changed ("3 bytes changed in 1 section").
std::string rewriteStatusText(ReportRecord *record, const char *level, const char *status, const std::string &counts,
                              const std::string &keptAs, bool otherNames);

const char *plural(std::size_t count, const char *one, const char *many);

// A level's image on the heap (a LevelFile is larger than a stack should
// hold); null, told, when there is no memory for it.
std::unique_ptr<LevelFile> newLevel();

// The level read, or false with the reason told.
bool readLevel(const char *path, LevelFile *level);

// The whole level file, tail and all, for the patch forms; false, told, for
// one they do not patch.
bool readWholeLevel(const char *path, LevelFile *level, std::vector<unsigned char> *contents);
bool readWholeLevel(const char *path, LevelFile *level, WholeFile *contents);

// Two levels of one run that are one file (the same name twice, another
// spelling, a symbolic or hard link, a bind mount; on Windows another case
// or a trailing dot, a \\?\ name) would have the second undo the first: its
// image is read before the first is rewritten. Every form that takes
// several levels asks this before it reads or writes anything: the levels
// are line.operands from `first` on, each looked at once; the second name
// of one file is refused, naming both ("nothing was done"). *identities,
// when not null, gets what each level leads to, in order, for the checks
// that follow (a level not there is FILE_KIND_MISSING, with the path it
// would be created at, and is told when it is read).
bool checkDistinctLevels(const CommandLine &line, std::size_t first, std::vector<FileIdentity> *identities);

// The report writer of a run, in the style the command line asked for.
ReportWriter formWriter(const CommandLine &line, FILE *out);

// A level that failed before any of its sections was looked at: told on
// standard error already; a script reading JSON gets its line too, so that
// every level given has one.
void reportLevelFailed(ReportWriter *writer, const char *path);

// The same for every level from line.operands[first] on: a run refused
// before any level was read.
void reportLevelsFailed(ReportWriter *writer, const CommandLine &line, std::size_t first);

// `code` once the report reached standard output, else told and `failedCode`.
int finish(int code, int failedCode);

// Whether two things hold the same bytes, or could not be compared (told).
enum class Comparison { Same, Different, Trouble };

// The bytes past two levels of one tail length, compared chunk by chunk
// from their files, which must still be as they were read.
Comparison compareTails(const LevelFile &a, const LevelFile &b);

#endif
