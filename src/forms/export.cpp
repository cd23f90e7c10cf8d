// forms/export.cpp - --export: the sections of each level written as
// exprNN.dat, the level only read.
//
// Facts relied on: a section file is written whole or not at all, and never
// over the level itself (exportBlock); one that already holds the section's
// bytes is left untouched, and one that holds other bytes (an edit not yet
// imported) refuses its level unless --force; where the files go and the
// checks of the whole run are forms/section_files.h's.
#include "forms/form_support.h"
#include "forms/section_files.h"
#include "kadromix.h"
#include "platform.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// One section file: `status` is "saved", "unchanged" (the file held the
// bytes already and was not written) or "failed" (told on standard error,
// so the text has no line for it).
void reportSaved(ReportWriter *writer, const char *path, std::size_t row, const std::string &file, const char *status)
{
    ReportRecord record = sectionRecord(path, row);
    addName(&record, "path", file);
    addStatus(&record, status);
    if (strcmp(status, "failed") != 0) {
        record.text = textName(&record, file) + ": " + status + ", " + std::to_string(levelSections[row].size) +
                      " bytes\n";
    }
    writeRecord(writer, record);
}

void reportExported(ReportWriter *writer, const char *path, std::size_t saved, std::size_t wanted)
{
    ReportRecord record = levelRecord(path);
    addStatus(&record, saved == wanted ? "exported" : "failed");
    addCount(&record, "sections", saved);
    addCount(&record, "failed", wanted - saved);
    if (saved == wanted) {
        record.text = textName(&record, path) + ": " + std::to_string(saved) + " " +
                      plural(saved, "section", "sections") + " exported\n";
    }
    writeRecord(writer, record);
}

// What an existing section file holds against the bytes an export would
// write there.
enum class SectionFileMatch { New, Same, Differs, Unreadable, NotChecked };

SectionFileMatch matchSectionFile(const std::string &file, const unsigned char *block, std::size_t size,
                                  const LevelPlace &place, std::size_t row, ErrorText *why)
{
    FileHandle handle = NO_FILE;
    FileState state;
    const FileResult opened = openFileForReading(file.c_str(), &handle, &state, why);
    if (opened == FileResult::missing) {
        return SectionFileMatch::New;
    }
    if (opened != FileResult::done) {
        // Not even a regular file, maybe: the write itself says why not.
        return state.kind == FILE_KIND_REGULAR ? SectionFileMatch::Unreadable : SectionFileMatch::New;
    }
    if (!sameListedFile(place, row, state)) {
        closeFile(handle);
        snprintf(why->text, sizeof why->text, "%s", NOT_THE_CHECKED_FILE);
        return SectionFileMatch::NotChecked;
    }
    if (state.kind != FILE_KIND_REGULAR) {
        closeFile(handle);
        return SectionFileMatch::New;
    }
    if (state.size != size) {
        closeFile(handle);
        return SectionFileMatch::Differs;
    }
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
    long long got = -1;
    if (!held) {
        snprintf(why->text, sizeof why->text, "%s", "not enough memory");
    } else {
        got = readFromFile(handle, held.get(), size, why);
    }
    closeFile(handle);
    if (got < 0) {
        return SectionFileMatch::Unreadable;
    }
    return static_cast<std::size_t>(got) == size && memcmp(held.get(), block, size) == 0 ? SectionFileMatch::Same
                                                                                          : SectionFileMatch::Differs;
}

// An export again after a section file was edited would throw the edit
// away: such a level is refused, naming the files, unless --force. Files

// that already hold the very bytes are marked in `same`, so that they are
// not written at all (make and rsync see no change).
bool checkSectionFilesKept(const CommandLine &line, const char *path, const LevelFile &level,
                           const std::string &folder, const LevelPlace &place, bool same[LEVEL_SECTION_COUNT])
{
    std::size_t differing = 0;
    std::size_t unchecked = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        same[row] = false;
        if (!line.sections[row]) {
            continue;
        }
        const LevelSection &section = levelSections[row];
        const std::string file = joinPath(folder, section.fileName);
        ErrorText why;
        const SectionFileMatch match =
            matchSectionFile(file, level.image + section.offset, section.size, place, row, &why);
        same[row] = match == SectionFileMatch::Same;
        if (match == SectionFileMatch::NotChecked) {
            // Even with --force: it may be a level, or another level's file.
            ++unchecked;
            complain(file, std::string(why.text) + "; not overwritten");
            continue;
        }
        if (line.force || match == SectionFileMatch::New || match == SectionFileMatch::Same) {
            continue;
        }
        ++differing;
        complain(file, match == SectionFileMatch::Differs
                           ? "it holds other bytes than section " + std::to_string(row + 1) + " of " + shownName(path) +
                                 "; not overwritten"
                           : std::string("cannot read it to compare: ") + why.text + "; not overwritten");
    }
    if (unchecked > 0) {
        complain(path, "not exported, as a section file is not the one the run's checks found; nothing was "
                       "written for it");
        return false;
    }
    if (differing > 0) {
        complain(path, "not exported, as " + std::to_string(differing) + " " +
                           plural(differing, "section file holds", "section files hold") +
                           " other bytes; nothing was written for it (--force overwrites them)");
        return false;
    }
    return true;
}

bool exportLevel(const CommandLine &line, ReportWriter *writer, const char *path, const LevelPlace &place,
                 LevelFile *level)
{
    if (!readLevelWithFolder(line, path, level)) {
        reportLevelFailed(writer, path);
        return false;
    }
    const std::string folder = sectionFolder(line, path);
    // A level's own folder is made first: one that this run has just made
    // holds no section file to keep, and none is looked for in it. One that
    // was there is checked, and a refusal leaves it as it was.
    bool made = false;
    if (line.operands.size() > 1) {
        ErrorText why;
        if (makeFolder(folder.c_str(), &made, &why) != FileResult::done) {
            complain(folder, std::string("cannot create the folder: ") + why.text);
            reportLevelFailed(writer, path);
            return false;
        }
    }
    bool same[LEVEL_SECTION_COUNT] = {};
    if (!made && !checkSectionFilesKept(line, path, *level, folder, place, same)) {
        reportLevelFailed(writer, path);
        return false;
    }
    // The level's section files are written in one span with signals held
    // (writeWholeFile nests in it), and their reports follow it: a signal
    // then waits for the few files in hand, never for a reader that stops
    // reading, and the run never ends between two files of one level.
    SectionTransfer outcomes[LEVEL_SECTION_COUNT] = {};
    std::string files[LEVEL_SECTION_COUNT];
    holdSignals();
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (!line.sections[row]) {
            continue;
        }
        const LevelSection &section = levelSections[row];
        files[row] = joinPath(folder, section.fileName);
        if (!same[row]) {
            outcomes[row] = exportBlock(files[row].c_str(), level->image + section.offset, section.size,
                                        &level->state, made);
        }
    }
    releaseSignals();
    std::size_t wanted = 0;
    std::size_t saved = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (!line.sections[row]) {
            continue;
        }
        ++wanted;
        const std::string &file = files[row];
        if (same[row]) {
            reportSaved(writer, path, row, file, "unchanged");
            ++saved;
            continue;
        }
        const SectionTransfer &outcome = outcomes[row];
        if (outcome.status == SECTION_DONE) {
            ++saved;
        } else {
            complain(file, std::string("cannot save: ") + outcome.why.text);
        }
        reportSaved(writer, path, row, file, outcome.status == SECTION_DONE ? "saved" : "failed");
    }
    if (saved < wanted) {
        complain(path, std::to_string(wanted - saved) + " of " + std::to_string(wanted) + " " +
                           plural(wanted, "section", "sections") + " not exported");
    }
    reportExported(writer, path, saved, wanted);
    return saved == wanted;
}

}  // namespace

int runExport(const CommandLine &line)
{
    return finish(transferLevels(line, exportLevel, SectionFileUse::written,
                                 "not exported, as a section file is a level or another section file of this "
                                 "run; nothing was written for it"),
                  EXIT_FAILED);
}
