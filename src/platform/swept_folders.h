// platform/swept_folders.h - the folders a run has looked through for the
// temp files of killed runs, or made itself: each is looked through once a
// run, the first time the run writes there, whatever it writes there after.
// The one thing the file layer remembers between two calls.
//
// Facts relied on: a leftover is the temp file of a run that has ended; one
// left by a run that ends while this one goes on is the next run's to
// remove, as one left after this run's last write always was; a folder
// that mkdir made a moment ago holds no leftover of a run that ended before.
// The tool runs one thread. A folder named in two ways is looked through
// twice, which costs a look and removes nothing it should not; the POSIX
// layer names the current folder by its resolved name, the one a level in
// it is rewritten by, so that the dialogue looks through it once.
#ifndef KADROMIX_PLATFORM_SWEPT_FOLDERS_H
#define KADROMIX_PLATFORM_SWEPT_FOLDERS_H

#include <set>
#include <string>

// True the first time it is asked about `folder` in this process (the
// caller looks through it then), false after that.
inline bool firstSweepOf(const std::string &folder)
{
    static std::set<std::string> swept;
    return swept.insert(folder).second;
}

#endif
