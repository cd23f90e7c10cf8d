// backup_control.h - the kinds of backup a rewrite may keep, and how the
// command line names them: the words of GNU cp's --backup=CONTROL and its
// VERSION_CONTROL variable. Parsing only, no I/O, so that the command line
// parser can take them without the level file code.
//
// Facts relied on: GNU's words (none/off, numbered/t, existing/nil,
// simple/never) and its rule that any unambiguous start of a word names the
// kind ("num", "ex").
#ifndef KADROMIX_BACKUP_CONTROL_H
#define KADROMIX_BACKUP_CONTROL_H

#include <string>

// The kinds of backup GNU cp and mv make, under their names: none (no
// backup), numbered ("LEVEL.~N~", one past the highest N there is),
// existing (numbered when the level has numbered backups already, simple
// otherwise) and simple ("LEVEL.bak" here, replaced each time).
enum BackupControl : int { BACKUP_NONE, BACKUP_NUMBERED, BACKUP_EXISTING, BACKUP_SIMPLE };

// One CONTROL word as GNU takes it: none/off, numbered/t, existing/nil,
// simple/never, or a start of one that names one kind ("num", "ex").
bool parseBackupControl(const char *word, BackupControl *control);

// What --backup means: `given` (the word of --backup=CONTROL, or null or empty for a
// plain --backup), else `environment` (VERSION_CONTROL, null or empty when
// unset), else existing. On a word that names no kind returns false with
// *error telling which word and where it came from.
bool backupControlOf(const char *given, const char *environment, BackupControl *control, std::string *error);

#endif
