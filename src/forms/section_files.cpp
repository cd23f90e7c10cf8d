// forms/section_files.cpp - the section files of a run of --export or
// --import: their folders, and every level and file of the run told apart
// before anything is written.
//
// Facts relied on: identifyFile (level_file.h) tells two names of one file
// apart from two files, also for a file not there yet; two folder names the
// system takes for one (sameNameOnThisSystem) are one folder.
#include "forms/section_files.h"

#include "core/path.h"
#include "forms/form_support.h"
#include "platform.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

std::string joinPath(const std::string &folder, const std::string &name)
{
    return joinPath(folder, name, platformPathStyle());
}

std::string levelFolderName(const char *levelPath)
{
    return pathStem(levelPath, platformPathStyle());
}

bool usableFolderName(const std::string &name)
{
    return !name.empty() && name != "." && name != "..";
}

std::string shownFolder(const std::string &folder)
{
    return folder.empty() ? std::string(".") : folder;
}

std::string sectionFolder(const CommandLine &line, const char *levelPath)
{
    std::string base = line.folder != nullptr ? line.folder : "";
    if (line.operands.size() < 2) {
        return base;
    }
    return joinPath(base, levelFolderName(levelPath));
}

bool readLevelWithFolder(const CommandLine &line, const char *path, LevelFile *level)
{
    // A level that is a device is refused as one when it is read.
    if (line.operands.size() > 1 && deviceNameOf(path).empty()) {
        if (!usableFolderName(levelFolderName(path))) {
            complain(path, "its file name cannot name a folder");
            return false;
        }
        const std::string folder = sectionFolder(line, path);
        const std::string problem = folderNameProblem(folder.c_str());
        if (!problem.empty()) {
            complain(path, "its file name cannot name a folder: " + shownName(folder) + ": " + problem);
            return false;
        }
    }
    return readLevel(path, level);
}

FileState listedFile(const LevelPlace &place, std::size_t row)
{
    FileState state = {};
    state.kind = place.listed[row] ? FILE_KIND_REGULAR : FILE_KIND_MISSING;
    state.device = place.listedDevice;
    state.inode = place.listedInode[row];
    return state;
}

bool sameListedFile(const LevelPlace &place, std::size_t row, const FileState &opened)
{
    return !place.listed[row] || sameFile(listedFile(place, row), opened);
}

namespace {

const ListedFile *listedNamed(const std::vector<ListedFile> &listed, const char *name)
{
    const auto found =
        std::find_if(listed.begin(), listed.end(), [name](const ListedFile &file) { return file.name == name; });
    return found != listed.end() ? &*found : nullptr;
}

// Names that the system takes for one folder (on Windows: case folded,
// trailing dots and spaces dropped) would send two levels' files into it.
bool sameFolderName(const std::string &a, const std::string &b)
{
    return sameNameOnThisSystem(a, b);
}

// Every level of a run and every section file it would touch, told apart
// before anything is written: a section file that is a level of the run
// (its own or another's, by any name) or the same file as another section
// file would write one level's bytes into another file or read one file
// into two sections. The level it belongs to is refused.
struct RunFiles {
    std::vector<bool> refused;       // one per operand
    std::vector<LevelPlace> places;  // one per operand
};

RunFiles resolveRunFiles(const CommandLine &line, const std::vector<FileIdentity> &levels)
{
    const std::size_t levelCount = line.operands.size();
    RunFiles run;
    run.refused.assign(levelCount, false);
    run.places.assign(levelCount, LevelPlace());
    using Inode = std::pair<std::uint64_t, std::uint64_t>;
    std::map<Inode, std::size_t> levelByInode;
    std::map<std::string, std::size_t> levelByPath;
    for (std::size_t index = 0; index < levelCount; ++index) {
        const FileIdentity &level = levels[index];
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
    // With several levels each has a folder of its own, which holds its
    // section files and little else: one read of its listing tells the
    // regular files in it, and only the other names are looked at one by
    // one. One level's files are in a folder that may hold many others.
    const bool listFolders = levelCount > 1;
    std::vector<ListedFile> listed;
    for (std::size_t index = 0; index < levelCount; ++index) {
        const std::string folder = sectionFolder(line, line.operands[index]);
        FileState folderState;
        ErrorText why;
        listed.clear();
        const FileResult folderFound = listFolders ? listRegularFiles(folder.c_str(), &folderState, &listed, &why)
                                       : folder.empty() ? FileResult::done
                                                        : describePath(folder.c_str(), &folderState, &why);
        if (folderFound == FileResult::missing) {
            continue;  // nothing in it yet, and export makes it a folder of its own
        }
        for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
            if (!line.sections[row]) {
                continue;
            }
            const std::string file = joinPath(folder, levelSections[row].fileName);
            FileIdentity section;
            const ListedFile *entry = listedNamed(listed, levelSections[row].fileName);
            if (entry != nullptr) {
                section.found = FileResult::done;
                section.state = folderState;
                section.state.kind = FILE_KIND_REGULAR;
                section.state.inode = entry->inode;
                LevelPlace &place = run.places[index];
                place.listed[row] = true;
                place.listedDevice = folderState.device;
                place.listedInode[row] = entry->inode;
            } else {
                section = identifyFile(file.c_str());
            }
            if (section.found != FileResult::missing) {
                run.places[index].sectionFileSeen = true;
            }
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

// Before anything is read or written: the -C folder must be one, no two
// levels may be one file (*levels gets what each is), and no two may share
// a folder, or the second would overwrite (or import) the first one's
// files.
bool checkPlaces(const CommandLine &line, std::vector<FileIdentity> *levels)
{
    if (line.folder != nullptr) {
        const std::string problem = folderNameProblem(line.folder);
        if (!problem.empty()) {
            complain(line.folder, problem);
            return false;
        }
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
    if (!checkDistinctLevels(line, 0, levels)) {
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

}  // namespace

int transferLevels(const CommandLine &line, LevelTransfer transfer, const char *refusal)
{
    ReportWriter writer = formWriter(line, stdout);
    std::vector<FileIdentity> levels;
    std::unique_ptr<LevelFile> level;
    if (!checkPlaces(line, &levels) || !(level = newLevel())) {
        reportLevelsFailed(&writer, line, 0);
        return EXIT_FAILED;
    }
    const RunFiles run = resolveRunFiles(line, levels);
    int code = EXIT_DONE;
    for (std::size_t index = 0; index < line.operands.size(); ++index) {
        const char *path = line.operands[index];
        if (run.refused[index]) {
            complain(path, refusal);
            reportLevelFailed(&writer, path);
            code = EXIT_FAILED;
        } else if (!transfer(line, &writer, path, run.places[index], level.get())) {
            code = EXIT_FAILED;
        }
    }
    return code;
}
