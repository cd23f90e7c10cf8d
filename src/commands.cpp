// commands.cpp - the batch forms: export and import of the sections of many
// levels at once, the section table with checksums, the difference between
// two levels, and the level drawn as a map.
//
// Facts relied on: a level is read in one go into its image (readLevelFile)
// and rewritten only through rewriteLevelWithBackup, which keeps the bytes past
// the image and the previous contents as a backup when asked; sections are
// moved only by exportBlock and importBlock, which refuse to touch the level
// file itself. Paths are joined with the platform's own separator, the
// only one a \\?\ name on Windows takes. The level's own rules (checksums,
// differences, the map) are core/'s, shared with the web page. The map is
// built in memory (make_bmp_idx) and written whole, never through
// write_bmp_idx, which would end the process with its message on standard
// output.
// Every report line has a function of its own below, which prints it as
// text, as a JSON object (report.h) or not at all (-q); names in the text
// are shown through shownName.
#include "commands.h"

#include "common.h"
#include "core/checksum.h"
#include "core/level_diff.h"
#include "core/level_map.h"
#include "core/section_import.h"
#include "level_file.h"
#include "platform.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

#ifdef _WIN32
constexpr bool WINDOWS_PATHS = true;
#else
constexpr bool WINDOWS_PATHS = false;
#endif

// ---- Reporting ------------------------------------------------------------------------

// "kadromix: FILE: reason" on standard error, after what the report has
// said so far, so that both read in order when they share a terminal. A
// reason that names another file names it through shownName itself.
void complain(const std::string &file, const std::string &reason)
{
    fflush(stdout);
    fprintf(stderr, "kadromix: %s: %s\n", shownName(file).c_str(), reason.c_str());
}

// A level's summary line, or the line of a level that could not be done.
JsonLine levelJson(const char *level, const char *status)
{
    JsonLine json;
    jsonAdd(&json, "level", level);
    jsonAdd(&json, "status", status);
    return json;
}

// A level that failed before any of its sections was looked at: told on
// standard error already; a script reading JSON gets its line too, so
// that every level given has one.
void reportLevelFailed(const CommandLine &line, const char *path)
{
    if (line.report == REPORT_JSON) {
        jsonPrint(levelJson(path, "failed"), stdout);
    }
}

const char *plural(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

// A report that could not be written is a failure like any other.
int finish(int code, int failedCode)
{
    return checkedStandardOutput(code, failedCode);
}

// ---- Paths --------------------------------------------------------------------------------

bool isSeparator(char c)
{
    return c == '/' || (WINDOWS_PATHS && c == '\\');
}

std::string joinPath(const std::string &folder, const std::string &name)
{
    if (folder.empty()) {
        return name;
    }
    const char last = folder.back();
    // "C:" is the current folder of drive C; "C:/" would be its root.
    if (isSeparator(last) || (WINDOWS_PATHS && last == ':' && folder.size() == 2)) {
        return folder + name;
    }
    return folder + (WINDOWS_PATHS ? "\\" : "/") + name;
}

// Names that the system takes for one folder (on Windows: case folded,
// trailing dots and spaces dropped) would send two levels' files into it.
bool sameFolderName(const std::string &a, const std::string &b)
{
    return sameNameOnThisSystem(a, b);
}

bool usableFolderName(const std::string &name)
{
    return !name.empty() && name != "." && name != "..";
}

// Where the section files of the level `levelPath` are: the -C folder, or
// the current one; with several levels, the level's own folder inside it.
std::string sectionFolder(const CommandLine &line, const char *levelPath)
{
    std::string base = line.folder != nullptr ? line.folder : "";
    if (line.operands.size() < 2) {
        return base;
    }
    return joinPath(base, levelFolderName(levelPath));
}

// ---- Files of one run ------------------------------------------------------------------

// Two operands that are one file (the same name twice, another spelling, a
// symbolic or hard link) would have the second undo the first: its image
// was read before the first was rewritten. Refused before anything is
// done, as two levels sharing a folder are.
bool checkDistinctLevels(const CommandLine &line)
{
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> seen;
    for (std::size_t index = 0; index < line.operands.size(); ++index) {
        FileState state;
        ErrorText why;
        if (describePath(line.operands[index], &state, &why) != FileResult::done) {
            continue;  // reported when it is read
        }
        const auto found = seen.emplace(std::make_pair(state.device, state.inode), index);
        if (!found.second) {
            complain(line.operands[index], "it is the same file as " +
                                               shownName(line.operands[found.first->second]) + "; nothing was done");
            return false;
        }
    }
    return true;
}

// Every level of a run and every section file it would touch, told apart
// before anything is written: a section file that is a level of the run
// (its own or another's, by any name) or the same file as another section
// file would write one level's bytes into another file or read one file
// into two sections. The level it belongs to is refused.
struct RunFiles {
    std::vector<bool> refused;  // one per operand
};

std::string sectionFolder(const CommandLine &line, const char *levelPath);

RunFiles resolveRunFiles(const CommandLine &line)
{
    const std::size_t levelCount = line.operands.size();
    RunFiles run;
    run.refused.assign(levelCount, false);
    using Inode = std::pair<std::uint64_t, std::uint64_t>;
    std::map<Inode, std::size_t> levelByInode;
    std::map<std::string, std::size_t> levelByPath;
    for (std::size_t index = 0; index < levelCount; ++index) {
        const FileIdentity level = identifyFile(line.operands[index]);
        if (level.state.kind != FILE_KIND_MISSING) {
            levelByInode.emplace(Inode(level.state.device, level.state.inode), index);
        }
        if (!level.path.empty()) {
            levelByPath.emplace(level.path, index);
        }
    }
    struct Owner {
        std::size_t level;
        std::string file;
    };
    std::map<Inode, Owner> sectionByInode;
    std::map<std::string, Owner> sectionByPath;
    // Reported level by level, in the order of the run.
    std::vector<std::vector<std::pair<std::string, std::string>>> reasons(levelCount);
    for (std::size_t index = 0; index < levelCount; ++index) {
        const std::string folder = sectionFolder(line, line.operands[index]);
        FileState folderState;
        ErrorText why;
        if (!folder.empty() && describePath(folder.c_str(), &folderState, &why) == FileResult::missing) {
            continue;  // nothing in it yet, and export makes it a folder of its own
        }
        for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
            if (!line.sections[row]) {
                continue;
            }
            const std::string file = joinPath(folder, levelSections[row].fileName);
            const FileIdentity section = identifyFile(file.c_str());
            const bool exists = section.state.kind != FILE_KIND_MISSING;
            const Inode inode(section.state.device, section.state.inode);
            std::size_t level = levelCount;
            if (exists && levelByInode.count(inode) != 0) {
                level = levelByInode[inode];
            } else if (!section.path.empty() && levelByPath.count(section.path) != 0) {
                level = levelByPath[section.path];
            }
            if (level < levelCount) {
                reasons[index].emplace_back(file, level == index ? std::string("it is the level file itself")
                                                                 : "it is the same file as the level " +
                                                                       shownName(line.operands[level]));
                run.refused[index] = true;
                continue;
            }
            const Owner owner{index, file};
            const Owner *earlier = nullptr;
            if (exists) {
                const auto found = sectionByInode.emplace(inode, owner);
                earlier = found.second ? nullptr : &found.first->second;
            }
            if (earlier == nullptr && !section.path.empty()) {
                const auto found = sectionByPath.emplace(section.path, owner);
                earlier = found.second ? nullptr : &found.first->second;
            }
            if (earlier != nullptr) {
                reasons[index].emplace_back(file, "it is the same file as " + shownName(earlier->file));
                reasons[earlier->level].emplace_back(earlier->file, "it is the same file as " + shownName(file));
                run.refused[index] = true;
                run.refused[earlier->level] = true;
            }
        }
    }
    for (std::size_t index = 0; index < levelCount; ++index) {
        for (const auto &reason : reasons[index]) {
            complain(reason.first, reason.second);
        }
    }
    return run;
}

// Before anything is read or written: the -C folder must be one, and no two
// levels may share a folder, or the second would overwrite (or import) the
// first one's files.
bool checkPlaces(const CommandLine &line)
{
    if (line.folder != nullptr) {
        FileState state;
        ErrorText why;
        const FileResult described = describePath(line.folder, &state, &why);
        if (described != FileResult::done) {
            complain(line.folder, why.text);
            return false;
        }
        if (state.kind != FILE_KIND_FOLDER) {
            complain(line.folder, "it is not a folder");
            return false;
        }
    }
    if (line.operands.size() < 2) {
        return true;
    }
    if (!checkDistinctLevels(line)) {
        return false;
    }
    for (std::size_t later = 1; later < line.operands.size(); ++later) {
        const std::string name = levelFolderName(line.operands[later]);
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (usableFolderName(name) && sameFolderName(name, levelFolderName(line.operands[earlier]))) {
                complain(line.operands[later],
                         "its section files would share the folder " + shownName(sectionFolder(line, line.operands[later])) +
                             " with those of " + shownName(line.operands[earlier]) + "; nothing was done");
                return false;
            }
        }
    }
    return true;
}

// ---- Levels ----------------------------------------------------------------------------------

std::unique_ptr<LevelFile> newLevel()
{
    std::unique_ptr<LevelFile> level(new (std::nothrow) LevelFile);
    if (!level) {
        complain("kadromix", "not enough memory for a level");
    }
    return level;
}

bool readLevel(const char *path, LevelFile *level)
{
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const LevelRead read = readLevelFile(path, level, &bytesRead, &why);
    if (read == LevelRead::cannotOpen) {
        complain(path, std::string("cannot open: ") + why.text);
    } else if (read == LevelRead::cannotRead) {
        complain(path, std::string("cannot read: ") + why.text);
    } else if (read == LevelRead::tooShort) {
        complain(path, levelTooShortWords(bytesRead));
    }
    return read == LevelRead::read;
}

// The level read, once it is known to have a folder of its own where it
// needs one.
bool readLevelWithFolder(const CommandLine &line, const char *path, LevelFile *level)
{
    if (line.operands.size() > 1 && !usableFolderName(levelFolderName(path))) {
        complain(path, "its file name cannot name a folder");
        return false;
    }
    return readLevel(path, level);
}

// ---- Export ------------------------------------------------------------------------------------

// `status` is "saved", "unchanged" (the file held the bytes already and
// was not written) or "failed" (told on standard error).
void reportSaved(const CommandLine &line, const char *path, std::size_t row, const std::string &file,
                 const char *status)
{
    if (line.report == REPORT_JSON) {
        JsonLine json = sectionJson(path, row);
        jsonAdd(&json, "path", file);
        jsonAdd(&json, "status", status);
        jsonPrint(json, stdout);
    } else if (line.report == REPORT_TEXT && strcmp(status, "failed") != 0) {
        printf("%s: %s, %zu bytes\n", shownName(file).c_str(), status, levelSections[row].size);
    }
}

void reportExported(const CommandLine &line, const char *path, std::size_t saved, std::size_t wanted)
{
    if (line.report == REPORT_JSON) {
        JsonLine json = levelJson(path, saved == wanted ? "exported" : "failed");
        jsonAdd(&json, "sections", static_cast<std::uint64_t>(saved));
        jsonAdd(&json, "failed", static_cast<std::uint64_t>(wanted - saved));
        jsonPrint(json, stdout);
    } else if (line.report == REPORT_TEXT && saved == wanted) {
        printf("%s: %zu %s exported\n", shownName(path).c_str(), saved, plural(saved, "section", "sections"));
    }
}

// What an existing section file holds against the bytes an export would
// write there.
enum SectionFileMatch { SECTION_FILE_NEW, SECTION_FILE_SAME, SECTION_FILE_DIFFERS, SECTION_FILE_UNREADABLE };

SectionFileMatch matchSectionFile(const std::string &file, const unsigned char *block, std::size_t size,
                                  ErrorText *why)
{
    FileHandle handle = NO_FILE;
    FileState state;
    const FileResult opened = openFileForReading(file.c_str(), &handle, &state, why);
    if (opened == FileResult::missing) {
        return SECTION_FILE_NEW;
    }
    if (opened != FileResult::done) {
        // Not even a regular file, maybe: the write itself says why not.
        return state.kind == FILE_KIND_REGULAR ? SECTION_FILE_UNREADABLE : SECTION_FILE_NEW;
    }
    if (state.kind != FILE_KIND_REGULAR) {
        closeFile(handle);
        return SECTION_FILE_NEW;
    }
    if (state.size != size) {
        closeFile(handle);
        return SECTION_FILE_DIFFERS;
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
        return SECTION_FILE_UNREADABLE;
    }
    return static_cast<std::size_t>(got) == size && memcmp(held.get(), block, size) == 0 ? SECTION_FILE_SAME
                                                                                          : SECTION_FILE_DIFFERS;
}

// An export again after a section file was edited would throw the edit
// away: such a level is refused, naming the files, unless --force. Files
// that already hold the very bytes are marked in `same`, so that they are
// not written at all (make and rsync see no change).
bool checkSectionFilesKept(const CommandLine &line, const char *path, const LevelFile &level,
                           const std::string &folder, bool same[LEVEL_SECTION_COUNT])
{
    std::size_t differing = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        same[row] = false;
        if (!line.sections[row]) {
            continue;
        }
        const LevelSection &section = levelSections[row];
        const std::string file = joinPath(folder, section.fileName);
        ErrorText why;
        const SectionFileMatch match = matchSectionFile(file, level.image + section.offset, section.size, &why);
        same[row] = match == SECTION_FILE_SAME;
        if (line.force || match == SECTION_FILE_NEW || match == SECTION_FILE_SAME) {
            continue;
        }
        ++differing;
        complain(file, match == SECTION_FILE_DIFFERS
                           ? "it holds other bytes than section " + std::to_string(row + 1) + " of " + shownName(path) +
                                 "; not overwritten"
                           : std::string("cannot read it to compare: ") + why.text + "; not overwritten");
    }
    if (differing > 0) {
        complain(path, "not exported, as " + std::to_string(differing) + " " +
                           plural(differing, "section file holds", "section files hold") +
                           " other bytes; nothing was written for it (--force overwrites them)");
        return false;
    }
    return true;
}

bool exportLevel(const CommandLine &line, const char *path, LevelFile *level)
{
    if (!readLevelWithFolder(line, path, level)) {
        reportLevelFailed(line, path);
        return false;
    }
    const std::string folder = sectionFolder(line, path);
    bool same[LEVEL_SECTION_COUNT];
    if (!checkSectionFilesKept(line, path, *level, folder, same)) {
        reportLevelFailed(line, path);
        return false;
    }
    if (line.operands.size() > 1) {
        ErrorText why;
        if (makeFolder(folder.c_str(), &why) != FileResult::done) {
            complain(folder, std::string("cannot create the folder: ") + why.text);
            reportLevelFailed(line, path);
            return false;
        }
    }
    std::size_t wanted = 0;
    std::size_t saved = 0;
    // Each section file is written with signals held (writeWholeFile), the
    // report of it is not: a reader that stops reading must never keep
    // Ctrl-C from ending the run.
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (!line.sections[row]) {
            continue;
        }
        ++wanted;
        const LevelSection &section = levelSections[row];
        const std::string file = joinPath(folder, section.fileName);
        if (same[row]) {
            reportSaved(line, path, row, file, "unchanged");
            ++saved;
            continue;
        }
        const SectionTransfer outcome =
            exportBlock(file.c_str(), level->image + section.offset, section.size, &level->state);
        if (outcome.status == SECTION_DONE) {
            ++saved;
        } else {
            complain(file, std::string("cannot save: ") + outcome.why.text);
        }
        reportSaved(line, path, row, file, outcome.status == SECTION_DONE ? "saved" : "failed");
    }
    if (saved < wanted) {
        complain(path, std::to_string(wanted - saved) + " of " + std::to_string(wanted) + " " +
                           plural(wanted, "section", "sections") + " not exported");
    }
    reportExported(line, path, saved, wanted);
    return saved == wanted;
}

// ---- Import ------------------------------------------------------------------------------------

// The word for what became of a section file on import.
const char *loadedStatus(const LevelSection &section, const SectionTransfer &outcome)
{
    if (outcome.status == SECTION_MISSING) {
        return "missing";
    }
    if (outcome.status != SECTION_DONE) {
        return "failed";
    }
    if (outcome.fileSize < section.size) {
        return "short";
    }
    if (outcome.fileSize > section.size) {
        return "too_long";
    }
    return outcome.bytesChanged == 0 ? "unchanged" : "replaced";
}

// One report line for a section file that was read (or missing, or not
// readable, which has said so on standard error).
void reportLoaded(const CommandLine &line, const char *path, std::size_t row, const std::string &file,
                  const SectionTransfer &outcome)
{
    const LevelSection &section = levelSections[row];
    if (line.report == REPORT_JSON) {
        JsonLine json = sectionJson(path, row);
        jsonAdd(&json, "path", file);
        jsonAdd(&json, "status", loadedStatus(section, outcome));
        if (outcome.status == SECTION_DONE) {
            jsonAdd(&json, "file_size", outcome.fileSize);
            jsonAdd(&json, "bytes_used", static_cast<std::uint64_t>(outcome.bytesUsed));
            jsonAdd(&json, "bytes_changed", static_cast<std::uint64_t>(outcome.bytesChanged));
        }
        jsonPrint(json, stdout);
        return;
    }
    // Failures, and a section asked for by -s that is missing, were told
    // on standard error.
    if (line.report != REPORT_TEXT || (outcome.status != SECTION_DONE && outcome.status != SECTION_MISSING) ||
        (outcome.status == SECTION_MISSING && line.sectionsChosen)) {
        return;
    }
    const std::string shownFile = shownName(file);
    const char *name = shownFile.c_str();
    if (outcome.status == SECTION_MISSING) {
        printf("%s: missing, section %zu kept\n", name, row + 1);
    } else {
        const SectionImport laid{outcome.bytesUsed, outcome.bytesChanged};
        printf("%s: %s\n", name, sectionImportWords(outcome.fileSize, section.size, laid).c_str());
    }
}

// The words a rewritten level with other hard links gets: those names
// still hold its previous contents.
std::string otherNamesLine(const std::string &shownPath)
{
    return shownPath + " has another name, which keeps the previous contents";
}

// What became of the level: status "rewritten", "unchanged" (not
// rewritten, as nothing changed), "would_rewrite" (-n) or "failed".
void reportImported(const CommandLine &line, const char *path, const char *status, std::size_t bytesChanged,
                    std::size_t sectionsChanged, const std::string &backupPath, bool otherNames = false)
{
    const std::string name = shownName(path);
    if (line.report == REPORT_JSON) {
        JsonLine json = levelJson(path, status);
        jsonAdd(&json, "bytes_changed", static_cast<std::uint64_t>(bytesChanged));
        jsonAdd(&json, "sections_changed", static_cast<std::uint64_t>(sectionsChanged));
        jsonAdd(&json, "dry_run", line.dryRun);
        if (!backupPath.empty()) {
            jsonAdd(&json, "backup", backupPath);
        }
        if (otherNames) {
            jsonAdd(&json, "other_names", true);
        }
        jsonPrint(json, stdout);
    } else if (line.report != REPORT_TEXT) {
        return;
    } else if (strcmp(status, "unchanged") == 0) {
        printf("%s: unchanged, not rewritten\n", name.c_str());
    } else if (strcmp(status, "would_rewrite") == 0) {
        printf("%s: would be rewritten, %zu %s changed in %zu %s (dry run)\n", name.c_str(), bytesChanged,
               plural(bytesChanged, "byte", "bytes"), sectionsChanged, plural(sectionsChanged, "section", "sections"));
    } else if (strcmp(status, "rewritten") == 0) {
        printf("%s: rewritten, %zu %s changed in %zu %s", name.c_str(), bytesChanged,
               plural(bytesChanged, "byte", "bytes"), sectionsChanged, plural(sectionsChanged, "section", "sections"));
        if (!backupPath.empty()) {
            printf("; previous contents kept as %s", shownName(backupPath).c_str());
        }
        printf("\n");
        if (otherNames) {
            printf("%s\n", otherNamesLine(name).c_str());
        }
    }
}

std::string shownFolder(const std::string &folder)
{
    return folder.empty() ? std::string(".") : folder;
}

// Is any of the chosen section files in `folder`?
bool anySectionFileIn(const CommandLine &line, const std::string &folder)
{
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        FileState state;
        ErrorText why;
        if (line.sections[row] &&
            describePath(joinPath(folder, levelSections[row].fileName).c_str(), &state, &why) != FileResult::missing) {
            return true;
        }
    }
    return false;
}

// An import that finds none of its files where this form looks for them
// is a mistake, not a level to keep: one level reads DIR, several read
// DIR/<name>, and files laid out for the other form are named with the
// folder to use.
bool checkSectionLayout(const CommandLine &line, const char *path, const std::string &folder)
{
    if (anySectionFileIn(line, folder)) {
        return true;
    }
    const std::string base = line.folder != nullptr ? line.folder : "";
    const bool several = line.operands.size() > 1;
    const std::string name = levelFolderName(path);
    const std::string other = several ? base : joinPath(base, name);
    if ((several || usableFolderName(name)) && anySectionFileIn(line, other)) {
        complain(path, "no section file in " + shownName(shownFolder(folder)) + ", but " +
                           shownName(shownFolder(other)) + " has them: " +
                           (several ? "import " + shownName(path) + " alone" : "use -C " + shownName(other)) +
                           "; the file was left as it was");
    } else {
        complain(path, "no section file found in " + shownName(shownFolder(folder)) + "; the file was left as it was");
    }
    return false;
}

bool importLevel(const CommandLine &line, const char *path, LevelFile *level)
{
    if (!readLevelWithFolder(line, path, level)) {
        reportLevelFailed(line, path);
        return false;
    }
    const std::string folder = sectionFolder(line, path);
    if (!checkSectionLayout(line, path, folder)) {
        reportLevelFailed(line, path);
        return false;
    }
    bool unreadable = false;
    bool askedMissing = false;
    std::size_t found = 0;
    std::size_t bytesChanged = 0;
    std::size_t sectionsChanged = 0;
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        if (!line.sections[row]) {
            continue;
        }
        const LevelSection &section = levelSections[row];
        const std::string file = joinPath(folder, section.fileName);
        const SectionTransfer outcome =
            importBlock(file.c_str(), level->image + section.offset, section.size, &level->state);
        if (outcome.status == SECTION_MISSING && line.sectionsChosen) {
            complain(file, "missing, and section " + std::to_string(row + 1) + " was asked for");
            askedMissing = true;
        } else if (outcome.status != SECTION_MISSING && outcome.status != SECTION_DONE) {
            complain(file, std::string("cannot load: ") + outcome.why.text);
            unreadable = true;
        } else if (outcome.status == SECTION_DONE) {
            ++found;
            bytesChanged += outcome.bytesChanged;
            sectionsChanged += outcome.bytesChanged > 0 ? 1 : 0;
        }
        reportLoaded(line, path, row, file, outcome);
    }
    // All or nothing: a level half imported is a level nobody asked for.
    if (unreadable) {
        complain(path, "not rewritten, as a section file could not be read; the file was left as it was");
        reportImported(line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (askedMissing) {
        complain(path, "not rewritten, as a section asked for is missing; the file was left as it was");
        reportImported(line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (found == 0) {
        complain(path, "no section file found in " + shownName(shownFolder(folder)) + "; the file was left as it was");
        reportImported(line, path, "failed", 0, 0, std::string());
        return false;
    }
    if (bytesChanged == 0) {
        reportImported(line, path, "unchanged", 0, 0, std::string());
        return true;
    }
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRewriteWithBackup(*level, line.backupControl);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            reportImported(line, path, "failed", bytesChanged, sectionsChanged, std::string());
            return false;
        }
        reportImported(line, path, "would_rewrite", bytesChanged, sectionsChanged, std::string());
        return true;
    }
    // A signal that comes during the rewrite waits until the outcome has
    // been reported; then it ends the run.
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*level, line.backupControl, nullptr);
    const bool told = tellHeldOutcome();
    for (const std::string &note : rewritten.notes) {
        complain(path, note);
    }
    if (rewritten.status == RewriteStatus::done) {
        reportImported(line, path, "rewritten", bytesChanged, sectionsChanged, rewritten.keptAs, rewritten.otherNames);
    } else {
        complain(path, std::string("cannot rewrite: ") + rewritten.why.text + "; the file was left as it was");
        reportImported(line, path, "failed", bytesChanged, sectionsChanged, std::string());
    }
    endHeldOutcome(told);
    return rewritten.status == RewriteStatus::done;
}

// Export and import run level by level, each in one image, and go on after
// a level fails, as cp does with many files.
int transferLevels(const CommandLine &line, bool (*transfer)(const CommandLine &, const char *, LevelFile *))
{
    if (!checkPlaces(line)) {
        return EXIT_FAILED;
    }
    std::unique_ptr<LevelFile> level = newLevel();
    if (!level) {
        return EXIT_FAILED;
    }
    const RunFiles run = resolveRunFiles(line);
    int code = EXIT_DONE;
    for (std::size_t index = 0; index < line.operands.size(); ++index) {
        const char *path = line.operands[index];
        if (run.refused[index]) {
            complain(path, line.mode == RUN_EXPORT
                               ? "not exported, as a section file is a level or another section file of this "
                                 "run; nothing was written for it"
                               : "not rewritten, as a section file is a level or another section file of this "
                                 "run; the file was left as it was");
            reportLevelFailed(line, path);
            code = EXIT_FAILED;
        } else if (!transfer(line, path, level.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

// ---- List ----------------------------------------------------------------------------------------

void reportListHead(const CommandLine &line, const char *path, bool first)
{
    if (line.report == REPORT_TEXT) {
        printf("%s%s:\n", first ? "" : "\n", shownName(path).c_str());
        printf("%7s  %-10s  %-7s  %6s  %s\n", "section", "file", "offset", "size", "crc32");
    }
}

void reportListed(const CommandLine &line, const char *path, std::size_t row, std::uint32_t crc)
{
    const LevelSection &section = levelSections[row];
    if (line.report == REPORT_JSON) {
        JsonLine json = sectionJson(path, row);
        jsonAddCrc32(&json, "crc32", crc);
        jsonPrint(json, stdout);
    } else if (line.report == REPORT_TEXT) {
        printf("%7zu  %-10s  0x%05zx  %6zu  %08lx\n", row + 1, section.fileName, section.offset, section.size,
               static_cast<unsigned long>(crc));
    }
}

void reportListTail(const CommandLine &line, const char *path, std::uint64_t tail)
{
    if (line.report == REPORT_JSON) {
        JsonLine json = levelJson(path, "listed");
        jsonAdd(&json, "tail", tail);
        jsonPrint(json, stdout);
    } else if (line.report == REPORT_TEXT && tail > 0) {
        printf("   tail  %llu bytes past the level\n", static_cast<unsigned long long>(tail));
    }
}

int listLevels(const CommandLine &line)
{
    std::unique_ptr<LevelFile> level = newLevel();
    if (!level) {
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    bool first = true;
    for (const char *path : line.operands) {
        if (!readLevel(path, level.get())) {
            reportLevelFailed(line, path);
            code = EXIT_FAILED;
            continue;
        }
        reportListHead(line, path, first);
        first = false;
        std::uint32_t crcs[LEVEL_SECTION_COUNT];
        levelSectionCrcs(level->image, crcs);
        for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
            reportListed(line, path, row, crcs[row]);
        }
        reportListTail(line, path, levelTailSize(*level));
    }
    return code;
}

// ---- Diff ----------------------------------------------------------------------------------------

constexpr std::size_t TAIL_CHUNK = std::size_t{1} << 16;

// Reads exactly `piece` bytes of a level's file; anything less means it
// was cut short since it was read.
bool readTailChunk(const LevelFile &level, FileHandle file, unsigned char *chunk, std::size_t piece)
{
    ErrorText why;
    const long long got = readFromFile(file, chunk, piece, &why);
    if (got == static_cast<long long>(piece)) {
        return true;
    }
    complain(level.path, got < 0 ? std::string("cannot read its tail: ") + why.text
                                 : std::string("it was cut short while it was read"));
    return false;
}

// Opens the file a level was read from again, positioned at its tail. The
// platform layer has no seek: the image is read past in chunks, which costs
// a fraction of a millisecond and keeps the reading in one place.
bool openTail(const LevelFile &level, unsigned char *chunk, FileHandle *file)
{
    FileState state;
    ErrorText why;
    if (openFileForReading(level.target.c_str(), file, &state, &why) != FileResult::done) {
        complain(level.path, std::string("cannot read its tail: ") + why.text);
        return false;
    }
    if (!sameFileUnchanged(state, level.state)) {
        complain(level.path, "it was changed by another program while it was read");
        closeFile(*file);
        return false;
    }
    for (std::size_t skipped = 0; skipped < LEVEL_FILE_SIZE;) {
        const std::size_t piece = LEVEL_FILE_SIZE - skipped < TAIL_CHUNK ? LEVEL_FILE_SIZE - skipped : TAIL_CHUNK;
        if (!readTailChunk(level, *file, chunk, piece)) {
            closeFile(*file);
            return false;
        }
        skipped += piece;
    }
    return true;
}

// Compares two tails of the same length chunk by chunk, never holding
// either whole, and stops at the first difference. Returns DIFF_SAME,
// DIFF_DIFFERENT or DIFF_TROUBLE.
int compareTails(const LevelFile &a, const LevelFile &b)
{
    std::unique_ptr<unsigned char[]> chunkA(new (std::nothrow) unsigned char[TAIL_CHUNK]);
    std::unique_ptr<unsigned char[]> chunkB(new (std::nothrow) unsigned char[TAIL_CHUNK]);
    if (!chunkA || !chunkB) {
        complain("kadromix", "not enough memory to compare the tails");
        return DIFF_TROUBLE;
    }
    FileHandle fileA = NO_FILE;
    FileHandle fileB = NO_FILE;
    if (!openTail(a, chunkA.get(), &fileA)) {
        return DIFF_TROUBLE;
    }
    if (!openTail(b, chunkB.get(), &fileB)) {
        closeFile(fileA);
        return DIFF_TROUBLE;
    }
    int result = DIFF_SAME;
    for (std::uint64_t left = levelTailSize(a); left > 0 && result == DIFF_SAME;) {
        const std::size_t piece = left < TAIL_CHUNK ? static_cast<std::size_t>(left) : TAIL_CHUNK;
        if (!readTailChunk(a, fileA, chunkA.get(), piece) || !readTailChunk(b, fileB, chunkB.get(), piece)) {
            result = DIFF_TROUBLE;
        } else if (memcmp(chunkA.get(), chunkB.get(), piece) != 0) {
            result = DIFF_DIFFERENT;
        }
        left -= piece;
    }
    closeFile(fileA);
    closeFile(fileB);
    return result;
}

// "A B: " before every line of text, so that the lines of many --diff runs
// in one log each tell which pair they are about.
std::string diffPrefix(const CommandLine &line)
{
    return diffLinePrefix(shownName(line.operands[0]), shownName(line.operands[1]));
}

void reportSectionDiff(const CommandLine &line, std::size_t row, const SectionDiff &diff)
{
    const std::size_t offset = levelSections[row].offset;
    if (line.report == REPORT_JSON) {
        JsonLine json = sectionJson(line.operands[0], row);
        jsonAdd(&json, "other", line.operands[1]);
        jsonAdd(&json, "status", diff.count > 0 ? "differ" : "same");
        jsonAdd(&json, "bytes_differ", static_cast<std::uint64_t>(diff.count));
        if (diff.count > 0) {
            jsonAdd(&json, "first", static_cast<std::uint64_t>(offset + diff.first));
            jsonAdd(&json, "last", static_cast<std::uint64_t>(offset + diff.last));
            jsonAdd(&json, "first_in_section", static_cast<std::uint64_t>(diff.first));
            jsonAdd(&json, "last_in_section", static_cast<std::uint64_t>(diff.last));
        }
        jsonPrint(json, stdout);
    } else if (line.report == REPORT_TEXT && diff.count > 0) {
        printf("%s%s\n", diffPrefix(line).c_str(), sectionDiffLine(row, diff).c_str());
    }
}

// The bytes past the level: `tails` is DIFF_SAME or DIFF_DIFFERENT, of
// tails of one length or of two.
void reportTailDiff(const CommandLine &line, std::uint64_t tailA, std::uint64_t tailB, int tails)
{
    if (line.report != REPORT_TEXT || tails != DIFF_DIFFERENT) {
        return;
    }
    const std::string prefix = diffPrefix(line);
    if (tailA != tailB) {
        printf("%s%s\n", prefix.c_str(),
               tailLengthsDiffLine(shownName(line.operands[0]), tailA, shownName(line.operands[1]), tailB).c_str());
    } else {
        printf("%s%s\n", prefix.c_str(), tailsDifferLine(tailA).c_str());
    }
}

// The pair's summary: status "same", "differ" or "failed" (a tail could
// not be compared, told on standard error).
void reportDiffed(const CommandLine &line, int result, std::size_t bytesDiffer, std::uint64_t tailA,
                  std::uint64_t tailB, int tails)
{
    if (line.report != REPORT_JSON) {
        return;
    }
    JsonLine json = levelJson(line.operands[0], result == DIFF_SAME        ? "same"
                                                : result == DIFF_DIFFERENT ? "differ"
                                                                           : "failed");
    jsonAdd(&json, "other", line.operands[1]);
    jsonAdd(&json, "bytes_differ", static_cast<std::uint64_t>(bytesDiffer));
    jsonAdd(&json, "tail", tailA);
    jsonAdd(&json, "other_tail", tailB);
    if (tails != DIFF_TROUBLE) {
        jsonAdd(&json, "tails", tails == DIFF_SAME ? "same" : "differ");
    }
    jsonPrint(json, stdout);
}

// Tells on `out` how the bytes past the level differ between a level and
// the one --map compares it with, if they do. DIFF_SAME, DIFF_DIFFERENT,
// or DIFF_TROUBLE (reported).
int reportTails(FILE *out, const LevelFile &a, const LevelFile &b)
{
    const std::uint64_t tailA = levelTailSize(a);
    const std::uint64_t tailB = levelTailSize(b);
    if (tailA != tailB) {
        fprintf(out, "tail: %s has %llu bytes past the level, %s has %llu\n", shownName(a.path).c_str(),
                static_cast<unsigned long long>(tailA), shownName(b.path).c_str(),
                static_cast<unsigned long long>(tailB));
        return DIFF_DIFFERENT;
    }
    if (tailA == 0) {
        return DIFF_SAME;
    }
    const int tails = compareTails(a, b);
    if (tails == DIFF_DIFFERENT) {
        fprintf(out, "tail: %llu bytes past the level in both, and they differ\n",
                static_cast<unsigned long long>(tailA));
    }
    return tails;
}

int diffLevels(const CommandLine &line)
{
    std::unique_ptr<LevelFile> a = newLevel();
    std::unique_ptr<LevelFile> b = newLevel();
    if (!a || !b) {
        return DIFF_TROUBLE;
    }
    // Both are read before anything is said, so that trouble with either
    // never leaves half a report.
    const bool readA = readLevel(line.operands[0], a.get());
    const bool readB = readLevel(line.operands[1], b.get());
    if (!readA || !readB) {
        return DIFF_TROUBLE;
    }
    int result = DIFF_SAME;
    std::size_t bytesDiffer = 0;
    SectionDiff diffs[LEVEL_SECTION_COUNT];
    diffLevelImages(a->image, b->image, diffs);
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        reportSectionDiff(line, row, diffs[row]);
        bytesDiffer += diffs[row].count;
        if (diffs[row].count > 0) {
            result = DIFF_DIFFERENT;
        }
    }
    const std::uint64_t tailA = levelTailSize(*a);
    const std::uint64_t tailB = levelTailSize(*b);
    int tails = DIFF_SAME;
    if (tailA != tailB) {
        tails = DIFF_DIFFERENT;
    } else if (tailA > 0) {
        tails = compareTails(*a, *b);
    }
    if (tails == DIFF_TROUBLE) {
        result = DIFF_TROUBLE;
    } else if (tails == DIFF_DIFFERENT) {
        result = DIFF_DIFFERENT;
    }
    reportTailDiff(line, tailA, tailB, tails);
    reportDiffed(line, result, bytesDiffer, tailA, tailB, tails);
    return result;
}

// ---- Restore ---------------------------------------------------------------------------------------

// Does the level hold the backup's bytes already, its tail included?
// DIFF_SAME, DIFF_DIFFERENT or DIFF_TROUBLE (reported).
int sameContents(const LevelFile &level, const LevelFile &backup)
{
    if (sameFile(level.state, backup.state)) {
        return DIFF_SAME;
    }
    if (level.state.size != backup.state.size || memcmp(level.image, backup.image, LEVEL_FILE_SIZE) != 0) {
        return DIFF_DIFFERENT;
    }
    return levelTailSize(level) > 0 ? compareTails(level, backup) : DIFF_SAME;
}

// Puts the newest backup of one level back, keeping what it replaces as a
// backup of the same kind: the next number, or the simple backup itself,
// so that running it again undoes it.
bool restoreLevel(const CommandLine &line, const char *path, LevelFile *level, LevelFile *backup)
{
    if (!readLevel(path, level)) {
        return false;
    }
    std::string backupPath;
    BackupControl kind = BACKUP_SIMPLE;
    ErrorText why;
    const FileResult found = findNewestBackup(level->target, &backupPath, &kind, &why);
    if (found == FileResult::missing) {
        complain(path, "no backup to restore: there is no " + shownName(level->target + ".bak") + " nor any " +
                           shownName(level->target + ".~N~"));
        return false;
    }
    if (found != FileResult::done) {
        complain(path, std::string("cannot look for its backups: ") + why.text);
        return false;
    }
    if (!readLevel(backupPath.c_str(), backup)) {
        complain(path, "not restored, as its backup " + shownName(backupPath) +
                           " could not be read; the file was left as it was");
        return false;
    }
    const int same = sameContents(*level, *backup);
    if (same == DIFF_TROUBLE) {
        return false;
    }
    if (same == DIFF_SAME) {
        printf("%s: already holds the contents of %s, not rewritten\n", shownName(path).c_str(),
               shownName(backupPath).c_str());
        return true;
    }
    std::string keepAs;
    if (backupPathFor(level->target, kind, &keepAs, &why) != FileResult::done) {
        complain(path, std::string("cannot choose a name for its backup: ") + why.text);
        return false;
    }
    if (line.dryRun) {
        // What the real run would refuse before writing, it says now.
        const RewriteResult check = checkLevelRestore(*level, *backup, kind, keepAs);
        if (check.status != RewriteStatus::done) {
            complain(path, std::string("would be refused: ") + check.why.text + " (dry run)");
            return false;
        }
        printf("%s: would be restored from %s; its contents would be kept as %s (dry run)\n",
               shownName(path).c_str(), shownName(backupPath).c_str(), shownName(keepAs).c_str());
        return true;
    }
    holdSignals();
    const RewriteResult restored = restoreLevelFile(*level, *backup, kind, keepAs);
    const bool told = tellHeldOutcome();
    for (const std::string &note : restored.notes) {
        complain(path, note);
    }
    if (restored.status == RewriteStatus::done) {
        printf("%s: restored from %s; previous contents kept as %s\n", shownName(path).c_str(),
               shownName(backupPath).c_str(), shownName(restored.keptAs).c_str());
        if (restored.otherNames) {
            printf("%s\n", otherNamesLine(shownName(path)).c_str());
        }
    } else {
        complain(path, std::string("cannot restore: ") + restored.why.text + "; the file was left as it was");
    }
    endHeldOutcome(told);
    return restored.status == RewriteStatus::done;
}

int restoreLevels(const CommandLine &line)
{
    std::unique_ptr<LevelFile> level = newLevel();
    std::unique_ptr<LevelFile> backup = newLevel();
    if (!level || !backup) {
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    for (const char *path : line.operands) {
        if (!restoreLevel(line, path, level.get(), backup.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}

// ---- Map -------------------------------------------------------------------------------------------

// "-o -": the image goes to standard output, and what is said about it to
// standard error.
bool mapToStandardOutput(const CommandLine &line)
{
    return line.mapOutput != nullptr && strcmp(line.mapOutput, "-") == 0;
}

// Before anything is drawn: the image's file may be neither of the levels
// nor anything but a regular file (a FIFO would wait for a reader for
// ever). writeWholeFile checks again as it writes.
bool checkMapOutput(const std::string &out, const LevelFile &level, const LevelFile *other)
{
    FileState state;
    ErrorText why;
    const FileResult described = describePath(out.c_str(), &state, &why);
    if (described == FileResult::failed) {
        complain(out, std::string("cannot create: ") + why.text);
        return false;
    }
    if (described == FileResult::done) {
        if (sameFile(state, level.state) || (other != nullptr && sameFile(state, other->state))) {
            complain(out, "cannot create: it is a level file being read");
            return false;
        }
        if (state.kind == FILE_KIND_FOLDER) {
            complain(out, "cannot create: it is a folder");
            return false;
        }
        // A device (NUL, a port), FIFO or socket would take the map and
        // keep nothing, or never take it.
        if (state.kind != FILE_KIND_REGULAR) {
            complain(out, "cannot create: it is not a regular file");
            return false;
        }
    }
    return true;
}

// The whole image at once, so that OUT holds the previous image or the new
// one at every moment, and a failure leaves the previous one.
bool writeMap(const CommandLine &line, const std::string &out, const unsigned char *bmp, std::size_t size,
              const LevelFile &level)
{
    if (mapToStandardOutput(line)) {
        if (fwrite(bmp, 1, size, stdout) != size) {
            return false;  // finish() reports standard output
        }
        return true;
    }
    ErrorText why;
    const WriteResult written = writeWholeFile(out.c_str(), bmp, size, &level.state, &why);
    if (written == WriteResult::refused) {
        complain(out, std::string("cannot create: ") + why.text);
    } else if (written == WriteResult::failed) {
        complain(out, std::string("cannot write: ") + why.text);
    }
    return written == WriteResult::done;
}

int mapLevel(const CommandLine &line)
{
    std::unique_ptr<LevelFile> level = newLevel();
    std::unique_ptr<LevelFile> other = line.operands.size() > 1 ? newLevel() : nullptr;
    if (!level || (line.operands.size() > 1 && !other)) {
        return EXIT_FAILED;
    }
    const bool readOne = readLevel(line.operands[0], level.get());
    const bool readOther = !other || readLevel(line.operands[1], other.get());
    if (!readOne || !readOther) {
        return EXIT_FAILED;
    }
    const std::int32_t width = line.mapWidth;
    const std::int32_t height = levelMapHeight(width);
    const std::size_t pixelCount = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::unique_ptr<unsigned char[]> pixels(new (std::nothrow) unsigned char[pixelCount]);
    if (!pixels) {
        complain(line.operands[0], "not enough memory for its map");
        return EXIT_FAILED;
    }
    const bool toStdout = mapToStandardOutput(line);
    const std::string out = toStdout                     ? std::string("standard output")
                            : line.mapOutput != nullptr ? std::string(line.mapOutput)
                                                        : levelFolderName(line.operands[0]) + ".map.bmp";
    if (!toStdout && !checkMapOutput(out, *level, other.get())) {
        return EXIT_FAILED;
    }
    drawLevelMap(level->image, other ? other->image : nullptr, width, pixels.get());
    unsigned char palette[768];
    makeLevelMapPalette(palette);
    std::size_t size = 0;
    const std::unique_ptr<unsigned char[]> bmp =
        make_bmp_idx(width, height, 0, pixels.get(), palette, palette + 1, palette + 2, 1, &size);
    if (!bmp) {
        complain(line.operands[0], "not enough memory for its map");
        return EXIT_FAILED;
    }
    pixels.reset();
    if (!writeMap(line, out, bmp.get(), size, *level)) {
        return EXIT_FAILED;
    }
    FILE *report = toStdout ? stderr : stdout;
    fprintf(report, "%s: %d x %d map of %s", out.c_str(), static_cast<int>(width), static_cast<int>(height),
            line.operands[0]);
    int code = EXIT_DONE;
    if (other) {
        const std::size_t differing = countDifferingBytes(level->image, other->image);
        fprintf(report, ", %zu %s from %s", differing, plural(differing, "byte differs", "bytes differ"),
                line.operands[1]);
    }
    fprintf(report, "\n");
    // The map shows the levels' images; bytes past them differ unseen, so
    // they are told apart in words.
    if (other && reportTails(report, *level, *other) == DIFF_TROUBLE) {
        code = EXIT_FAILED;
    }
    return code;
}

}  // namespace

// The members every section line of every form starts with.
JsonLine sectionJson(const char *level, std::size_t row)
{
    const LevelSection &section = levelSections[row];
    JsonLine json;
    jsonAdd(&json, "level", level);
    jsonAdd(&json, "section", static_cast<std::uint64_t>(row + 1));
    jsonAdd(&json, "file", section.fileName);
    jsonAdd(&json, "offset", static_cast<std::uint64_t>(section.offset));
    jsonAdd(&json, "size", static_cast<std::uint64_t>(section.size));
    return json;
}

std::string levelFolderName(const char *levelPath)
{
    const char *name = levelPath;
    for (const char *p = levelPath; *p != '\0'; ++p) {
        if (isSeparator(*p) || (WINDOWS_PATHS && *p == ':' && p == levelPath + 1)) {
            name = p + 1;
        }
    }
    std::string stem = name;
    const std::string::size_type dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem.erase(dot);
    }
    return stem;
}

int runBatchCommand(const CommandLine &line)
{
    switch (line.mode) {
    case RUN_EXPORT: return finish(transferLevels(line, exportLevel), EXIT_FAILED);
    case RUN_IMPORT: return finish(transferLevels(line, importLevel), EXIT_FAILED);
    case RUN_LIST: return finish(listLevels(line), EXIT_FAILED);
    case RUN_DIFF: return finish(diffLevels(line), DIFF_TROUBLE);
    case RUN_MAP: return finish(mapLevel(line), EXIT_FAILED);
    case RUN_RESTORE: return finish(restoreLevels(line), EXIT_FAILED);
    case RUN_MAKE_PATCH: return finish(runMakePatch(line), EXIT_FAILED);
    case RUN_APPLY_PATCH: return finish(runApplyPatch(line), EXIT_FAILED);
    default: return EXIT_USAGE;
    }
}
