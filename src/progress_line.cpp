// progress_line.cpp - the progress line of the patch forms on standard error.
//
// Facts relied on: a carriage return takes a terminal's cursor back to the
// start of the line, so the line is rewritten in place and erased with
// spaces; a label longer than a narrow terminal's width would wrap and
// leave its first row behind, so a long one is left out.
#include "progress_line.h"

#include "platform.h"

#include <cstdio>

namespace {

constexpr std::size_t LABEL_MAX = 60;

bool showProgress(void *context, std::uint64_t done, std::uint64_t total)
{
    ProgressLine *line = static_cast<ProgressLine *>(context);
    if (!line->wanted || total == 0) {
        return true;
    }
    const int percent = static_cast<int>(done >= total ? 100 : done * 100 / total);
    if (percent == line->shown) {
        return true;
    }
    line->shown = percent;
    const std::string text =
        (line->label.size() <= LABEL_MAX ? line->label : std::string("working")) + ", " + std::to_string(percent) + "%";
    fprintf(stderr, "\r%s", text.c_str());
    fflush(stderr);
    line->width = text.size();
    return true;
}

}  // namespace

ProgressLine progressLine(const std::string &label, bool quiet, std::uint64_t inputs)
{
    return {label, !quiet && inputs > PROGRESS_SHOWN_ABOVE && standardErrorIsTerminal(), -1, 0};
}

PatchProgress progressHook(ProgressLine *line)
{
    return {showProgress, line};
}

void endProgressLine(ProgressLine *line)
{
    if (line->shown >= 0) {
        fprintf(stderr, "\r%s\r", std::string(line->width, ' ').c_str());
        fflush(stderr);
    }
    line->shown = -1;
    line->width = 0;
}
