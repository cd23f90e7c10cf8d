// forms/section_files.cpp - the section files of a run of --export or
// --import: their folders, and every level and file of the run told apart
// before anything is written.
//
// Facts relied on: identifyFile (level_file.h) tells two names of one file
// apart from two files, also for a file not there yet; two folder names the
// system takes for one (sameNameOnThisSystem) are one folder; a file held
// open is the same file however its name changes meanwhile.
#include "forms/section_files.h"

#include "core/path.h"
#include "forms/form_support.h"
#include "platform.h"

#include <algorithm>
#include <iterator>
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

// An import's section file, opened for reading as it is told apart, and
// held in `place` for the read; one that does not open (not there, not
// readable) is looked at by its name, and opened again by the read, which
// says why it cannot be read.
FileIdentity openSectionFile(const std::string &file, LevelPlace *place, std::size_t row)
{
    FileHandle opened = NO_FILE;
    FileState state;
    ErrorText why;
    if (openFileForReading(file.c_str(), &opened, &state, &why) == FileResult::done) {
        if (hasFileIdentity(state)) {
            place->held[row] = opened;
            place->heldState[row] = state;
            FileIdentity identity;
            identity.state = state;
            identity.found = FileResult::done;
            return identity;
        }
        closeFile(opened);
    }
    return identifyFile(file.c_str());
}

using Inode = std::pair<std::uint64_t, std::uint64_t>;

// One section file of the run as the checks saw it; kept small, as a run
// of many levels has eleven a level.
struct SeenSection {
    std::uint32_t level;
    std::uint8_t row;
    bool exists;
    std::uint32_t path;  // 1 + its index in the paths of SeenFiles, for a name that leads to nothing yet; 0
    Inode inode;
};

struct SeenFiles {
    std::vector<SeenSection> sections;  // in the order of the run
    std::vector<std::string> paths;
};

// Whether any two files of the run may be one: a section file and a level,
// or two section files. Most runs have none, and are told so by one sort.
bool mayShareFiles(const std::vector<FileIdentity> &levels, const SeenFiles &seen)
{
    if (!seen.paths.empty()) {
        return true;
    }
    std::vector<Inode> inodes;
    inodes.reserve(levels.size() + seen.sections.size());
    for (const FileIdentity &level : levels) {
        if (!level.path.empty()) {
            return true;
        }
        if (level.state.kind != FILE_KIND_MISSING) {
            inodes.emplace_back(level.state.device, level.state.inode);
        }
    }
    for (const SeenSection &section : seen.sections) {
        if (section.exists) {
            inodes.push_back(section.inode);
        }
    }
    std::sort(inodes.begin(), inodes.end());
    return std::adjacent_find(inodes.begin(), inodes.end()) != inodes.end();
}

// The files of the run that are one, told level by level in the order of
// the run: each such section file's level is refused.
void refuseSharedFiles(const CommandLine &line, const std::vector<FileIdentity> &levels, const SeenFiles &seen,
                       RunFiles *run)
{
    const std::size_t levelCount = line.operands.size();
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
    std::vector<std::vector<std::pair<std::string, std::string>>> reasons(levelCount);
    for (const SeenSection &section : seen.sections) {
        const std::size_t index = section.level;
        const std::string file =
            joinPath(sectionFolder(line, line.operands[index]), levelSections[section.row].fileName);
        const std::string *path = section.path != 0 ? &seen.paths[section.path - 1] : nullptr;
        std::size_t level = levelCount;
        if (section.exists && levelByInode.count(section.inode) != 0) {
            level = levelByInode[section.inode];
        } else if (path != nullptr && levelByPath.count(*path) != 0) {
            level = levelByPath[*path];
        }
        if (level < levelCount) {
            reasons[index].emplace_back(file, level == index ? std::string("it is the level file itself")
                                                             : "it is the same file as the level " +
                                                                   shownName(line.operands[level]));
            run->refused[index] = true;
            continue;
        }
        const Owner owner{index, file};
        const Owner *earlier = nullptr;
        if (section.exists) {
            const auto found = sectionByInode.emplace(section.inode, owner);
            earlier = found.second ? nullptr : &found.first->second;
        }
        if (earlier == nullptr && path != nullptr) {
            const auto found = sectionByPath.emplace(*path, owner);
            earlier = found.second ? nullptr : &found.first->second;
        }
        if (earlier != nullptr) {
            reasons[index].emplace_back(file, "it is the same file as " + shownName(earlier->file));
            reasons[earlier->level].emplace_back(earlier->file, "it is the same file as " + shownName(file));
            run->refused[index] = true;
            run->refused[earlier->level] = true;
        }
    }
    for (std::size_t index = 0; index < levelCount; ++index) {
        for (const auto &reason : reasons[index]) {
            complain(reason.first, reason.second);
        }
    }
}

// An open file takes some of the kernel's memory (its struct file, a few
// hundred bytes) for as long as it is held: a run of more than some
// fifteen hundred levels lists the folders of the rest instead.
constexpr std::size_t HELD_FILES_AT_MOST = 16384;

RunFiles resolveRunFiles(const CommandLine &line, const std::vector<FileIdentity> &levels, SectionFileUse use)
{
    const std::size_t levelCount = line.operands.size();
    RunFiles run;
    run.refused.assign(levelCount, false);
    run.places.assign(levelCount, LevelPlace());
    // With several levels each has a folder of its own, which holds its
    // section files and little else: one read of its listing tells the
    // regular files in it, and only the other names are looked at one by
    // one. One level's files are in a folder that may hold many others.
    const bool listFolders = levelCount > 1;
    // An import's files are opened here, as they are told apart, and read
    // from the same descriptors: that costs no call the read would not
    // make, where a listing costs a folder's worth. Levels past the room
    // the system gives for them all are told apart as an export's are.
    const std::size_t perLevel =
        static_cast<std::size_t>(std::count(std::begin(line.sections), std::end(line.sections), true));
    const std::size_t heldFiles = std::min(perLevel * levelCount, HELD_FILES_AT_MOST);
    const std::size_t heldLevels =
        use == SectionFileUse::read && perLevel > 0 ? roomForOpenFiles(heldFiles) / perLevel : 0;
    SeenFiles seen;
    seen.sections.reserve(perLevel * levelCount);
    std::vector<ListedFile> listed;
    for (std::size_t index = 0; index < levelCount; ++index) {
        const std::string folder = sectionFolder(line, line.operands[index]);
        const bool held = index < heldLevels;
        FileState folderState;
        ErrorText why;
        listed.clear();
        const FileResult folderFound = held ? FileResult::done
                                       : listFolders ? listRegularFiles(folder.c_str(), &folderState, &listed, &why)
                                       : folder.empty() ? FileResult::done
                                                        : describePath(folder.c_str(), &folderState, &why);
        if (folderFound == FileResult::missing) {
            continue;  // nothing in it yet, and export makes it a folder of its own
        }
        LevelPlace &place = run.places[index];
        for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
            if (!line.sections[row]) {
                continue;
            }
            const std::string file = joinPath(folder, levelSections[row].fileName);
            FileIdentity section;
            const ListedFile *entry = listedNamed(listed, levelSections[row].fileName);
            if (held) {
                section = openSectionFile(file, &place, row);
            } else if (entry != nullptr) {
                section.found = FileResult::done;
                section.state = folderState;
                section.state.kind = FILE_KIND_REGULAR;
                section.state.inode = entry->inode;
                place.listed[row] = true;
                place.listedDevice = folderState.device;
                place.listedInode[row] = entry->inode;
            } else {
                section = identifyFile(file.c_str());
            }
            if (section.found != FileResult::missing) {
                place.sectionFileSeen = true;
            }
            SeenSection seenSection{static_cast<std::uint32_t>(index), static_cast<std::uint8_t>(row),
                                    section.state.kind != FILE_KIND_MISSING, 0,
                                    Inode(section.state.device, section.state.inode)};
            if (!section.path.empty()) {
                seen.paths.push_back(section.path);
                seenSection.path = static_cast<std::uint32_t>(seen.paths.size());
            }
            seen.sections.push_back(seenSection);
        }
    }
    if (mayShareFiles(levels, seen)) {
        refuseSharedFiles(line, levels, seen, &run);
    }
    return run;
}

// Whatever became of the level, it is done with its files.
void closeHeldFiles(LevelPlace *place)
{
    for (FileHandle &file : place->held) {
        closeFile(file);
        file = NO_FILE;
    }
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
    // Each name made once: a run of many levels compares every pair.
    std::vector<std::string> names(line.operands.size());
    std::transform(line.operands.begin(), line.operands.end(), names.begin(), levelFolderName);
    for (std::size_t later = 1; later < line.operands.size(); ++later) {
        const std::string &name = names[later];
        if (!usableFolderName(name)) {
            continue;
        }
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            if (sameFolderName(name, names[earlier])) {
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

int transferLevels(const CommandLine &line, LevelTransfer transfer, SectionFileUse use, const char *refusal)
{
    ReportWriter writer = formWriter(line, stdout);
    std::vector<FileIdentity> levels;
    std::unique_ptr<LevelFile> level;
    if (!checkPlaces(line, &levels) || !(level = newLevel())) {
        reportLevelsFailed(&writer, line, 0);
        return EXIT_FAILED;
    }
    RunFiles run = resolveRunFiles(line, levels, use);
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
        closeHeldFiles(&run.places[index]);
    }
    return code;
}
