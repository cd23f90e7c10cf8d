// progress_line.h - the line that shows a person at a terminal how far long
// patch work has come ("GAME01.DAT: patching, 42%"), rewritten in place on
// standard error and erased when the work ends, so that the reports after
// it read as they always did.
//
// Facts relied on: the core reports progress through PatchProgress
// (core/patch.h); the platform layer tells whether standard error is a
// terminal. Nothing is shown where nobody watches (standard error not a
// terminal, -q) or for work too short to need it.
#ifndef KADROMIX_PROGRESS_LINE_H
#define KADROMIX_PROGRESS_LINE_H

#include "core/patch.h"

#include <cstdint>
#include <string>

// Work on inputs of this many bytes in all, or fewer, shows no line: it
// is over before a person would look.
constexpr std::uint64_t PROGRESS_SHOWN_ABOVE = std::uint64_t{16} << 20;

struct ProgressLine {
    std::string label;  // "GAME01.DAT: patching", the name already shown quoted
    bool wanted;        // a terminal watches, -q was not given and the inputs are large
    int shown;          // the percentage on the line, -1 while there is none
    std::size_t width;  // of the line now shown
};

// A line about to be shown as "label, N%" for work on `inputs` bytes (the
// files read for it); `quiet` is -q.
ProgressLine progressLine(const std::string &label, bool quiet, std::uint64_t inputs);

// The hook to hand the core: it shows the line when wanted and never stops
// the work.
PatchProgress progressHook(ProgressLine *line);

// Erases the line if one is shown.
void endProgressLine(ProgressLine *line);

#endif
