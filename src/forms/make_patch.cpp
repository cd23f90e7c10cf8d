// forms/make_patch.cpp - --make-patch: a BPS or IPS patch that turns one
// level file into another, made of the two whole files, written whole or
// not at all (or to standard output), with what it changes per section.
//
// Facts relied on: the formats are core/patch.h's and the words
// core/patch_report.h's (shared with the web page); the format follows
// the patch's name (".ips", any case), BPS otherwise; the patch may not be
// written over the original level; with "-o -" the patch takes standard
// output, so the report goes to standard error and --json is refused.
#include "core/patch.h"
#include "core/patch_report.h"
#include "core/path.h"
#include "forms/form_support.h"
#include "forms/patch_changes.h"
#include "platform.h"
#include "progress_line.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The summary: status "written", "identical" (no patch) or "failed" (told
// on standard error).
void reportMade(ReportWriter *writer, const char *originalPath, const char *moddedPath, const std::string &patchPath,
                PatchFormat format, const char *status, const PatchChanges *changes, std::size_t patchSize)
{
    ReportRecord record = levelRecord(originalPath);
    addStatus(&record, status);
    addName(&record, "other", moddedPath);
    addName(&record, "patch", patchPath);
    addWord(&record, "format", format == PATCH_FORMAT_IPS ? "ips" : "bps");
    if (changes != nullptr) {
        addCount(&record, "patch_size", patchSize);
        addChangeCounts(&record, *changes);
    }
    if (strcmp(status, "identical") == 0) {
        record.text =
            identicalLevelsLine(textName(&record, originalPath).c_str(), textName(&record, moddedPath).c_str()) + "\n";
    } else if (changes != nullptr) {
        record.text = (patchPath == "-" ? std::string("standard output") : textName(&record, patchPath)) + ": " +
                      patchMadeSummary(format, patchSize, *changes) + "\n";
    }
    writeRecord(writer, record);
}

bool endsWith(const std::string &text, const char *end)
{
    const std::size_t n = strlen(end);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[text.size() - n + i];
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != end[i]) {
            return false;
        }
    }
    return true;
}

// MODDED's path with its extension (if any) replaced by ".bps".
std::string defaultPatchPath(const char *modded)
{
    return withExtension(modded, ".bps", platformPathStyle());
}


int makePatchFile(const CommandLine &line)
{
    const char *originalPath = line.operands[0];
    const char *moddedPath = line.operands[1];
    const std::string out = line.mapOutput != nullptr ? line.mapOutput : defaultPatchPath(moddedPath);
    const bool toStdout = out == "-";
    const PatchFormat format = !toStdout && endsWith(out, ".ips") ? PATCH_FORMAT_IPS : PATCH_FORMAT_BPS;
    // With the patch on standard output, the report goes to standard error.
    ReportWriter writer = formWriter(line, toStdout ? stderr : stdout);
    const auto failed = [&]() {
        reportMade(&writer, originalPath, moddedPath, out, format, "failed", nullptr, 0);
        return EXIT_FAILED;
    };

    std::unique_ptr<LevelFile> original(new (std::nothrow) LevelFile);
    std::unique_ptr<LevelFile> modded(new (std::nothrow) LevelFile);
    if (!original || !modded) {
        complain("kadromix", "not enough memory for two levels");
        return failed();
    }
    Bytes source;
    Bytes target;
    const bool readOriginal = readWholeLevel(originalPath, original.get(), &source);
    const bool readModded = readWholeLevel(moddedPath, modded.get(), &target);
    if (!readOriginal || !readModded) {
        return failed();
    }
    if (source == target) {
        reportMade(&writer, originalPath, moddedPath, out, format, "identical", nullptr, 0);
        return EXIT_DONE;
    }
    if (!toStdout) {
        FileState state;
        ErrorText why;
        if (describePath(out.c_str(), &state, &why) == FileResult::done && sameFile(state, original->state)) {
            complain(out, "cannot write the patch: it is the original level");
            return failed();
        }
    }
    Bytes patch;
    std::string why;
    ProgressLine progress = progressLine((toStdout ? std::string("standard output") : shownName(out)) +
                                             ": making the patch",
                                         line.report == ReportStyle::Quiet, source.size() + target.size());
    const PatchProgress hook = progressHook(&progress);
    const bool made = makePatch(format, source.data(), source.size(), target.data(), target.size(), &patch, &why, &hook);
    endProgressLine(&progress);
    if (!made) {
        complain(out, patchNotMadeReason(format, why));
        return failed();
    }
    if (toStdout) {
        if (fwrite(patch.data(), 1, patch.size(), stdout) != patch.size() || fflush(stdout) != 0) {
            const int error = errno;
            complain("standard output", std::string("cannot write the patch: ") + strerror(error));
            return failed();
        }
    } else {
        ErrorText writeWhy;
        holdSignals();
        const WriteResult written = writeWholeFile(out.c_str(), patch.data(), patch.size(), &modded->state, &writeWhy);
        releaseSignals();
        if (written != WriteResult::done) {
            complain(out, std::string("cannot write the patch: ") + writeWhy.text);
            return failed();
        }
    }
    const PatchChanges changes = patchChangesBetween(source.data(), source.size(), target.data(), target.size());
    reportChanges(&writer, originalPath, "other", moddedPath, changes);
    reportMade(&writer, originalPath, moddedPath, out, format, "written", &changes, patch.size());
    return EXIT_DONE;
}

}  // namespace

bool checkMakePatch(const CommandLine &line, std::string *error)
{
    // The JSON lines would have to share standard output with the patch.
    if (line.report == ReportStyle::Json && line.mapOutput != nullptr && strcmp(line.mapOutput, "-") == 0) {
        *error = "--json and -o - cannot be combined: the patch goes to standard output";
        return false;
    }
    return true;
}

int runMakePatch(const CommandLine &line)
{
    return finish(makePatchFile(line), EXIT_FAILED);
}
