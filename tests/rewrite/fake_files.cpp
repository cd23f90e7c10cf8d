// fake_files.cpp - the in-memory file system of fake_files.h, implementing
// the platform layer's file calls that the rewrite and the level file
// compositions make, and the signal calls around them.
//
// Facts relied on: the code under test names files by full paths with "/"
// and keeps every temp file beside the file it stands in for; paths here
// are all in one folder or its subfolders, and nothing is a link.
#include "fake_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The one state behind every call here. Tests reach it through fakeWorld() and start afresh with
// resetFakeWorld().
FakeWorld theWorld;

const char INJECTED[] = "injected failure";

// Accepts a null why, and snprintf cuts text that is longer than the buffer.
void say(ErrorText *why, const std::string &text)
{
    if (why != nullptr) {
        snprintf(why->text, sizeof why->text, "%s", text.c_str());
    }
}

// Every call starts here: counted, logged, shown to the test's hook, and
// refused when it is the one to fail or the process is dead.
bool enter(const char *call, ErrorText *why)
{
    FakeWorld &w = theWorld;
    // A dead process does nothing more, so this comes before the count and the log: later calls
    // leave both as they were at the moment of death.
    if (w.killed) {
        say(why, "killed");
        return false;
    }
    ++w.calls;
    w.log.emplace_back(call);
    // With killAt at 3, calls 1 and 2 take effect, and call 3 is counted and logged but refused
    // before its work. The >= also catches a killAt set to a number already passed.
    if (w.killAt != 0 && w.calls >= w.killAt) {
        w.killed = true;
        say(why, "killed");
        return false;
    }
    // The hook runs before the caller has looked anything up, so what it changes in the world is
    // seen by this very call. It may even set failAt for it.
    if (w.hook) {
        w.hook(call, w.calls);
    }
    // Equality makes one call fail and lets the following ones go on, unlike a kill. Counting
    // starts at 1, so 0 stands for no failure.
    if (w.failAt != 0 && w.calls == w.failAt) {
        w.failedCall = call;
        say(why, INJECTED);
        return false;
    }
    return true;
}

// Every rule set but posix counts as Windows here. renameHeldOver compares with FakeRules::windows
// instead, so the two tests are not interchangeable.
bool windowsRules()
{
    return theWorld.rules != FakeRules::posix;
}

// "a/b" gives "a", and a path without a slash gives ".".
std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Folds byte by byte; the lambda takes unsigned char because tolower is undefined for negative
// values other than EOF.
std::string folded(std::string name)
{
    if (windowsRules()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return name;
}

// The entry a path names, as the system compares names.
std::map<std::string, std::shared_ptr<FakeFile>>::iterator findName(const std::string &path)
{
    FakeWorld &w = theWorld;
    if (!windowsRules()) {
        return w.names.find(path);
    }
    // The map is ordered by exact spelling, so a comparison without case has to walk it. The entry
    // found keeps the spelling it was stored under.
    const std::string wanted = folded(path);
    for (auto it = w.names.begin(); it != w.names.end(); ++it) {
        if (folded(it->first) == wanted) {
            return it;
        }
    }
    return w.names.end();
}

std::shared_ptr<FakeFile> lookUp(const std::string &path)
{
    const auto it = findName(path);
    return it == theWorld.names.end() ? nullptr : it->second;
}

// Counted from the names instead of stored, so it cannot drift from them. A file that is still
// open after its last name went has 0 links.
std::uint64_t linksOf(const std::shared_ptr<FakeFile> &file)
{
    std::uint64_t links = 0;
    for (const auto &entry : theWorld.names) {
        links += entry.second == file ? 1 : 0;
    }
    return links;
}

// A null file gives a zeroed state of kind missing. Callers use stateOf(nullptr) to give their out
// parameter a defined value before a step that may fail.
FileState stateOf(const std::shared_ptr<FakeFile> &file)
{
    FileState state = {};
    if (!file) {
        state.kind = FILE_KIND_MISSING;
        return state;
    }
    state.kind = file->folder ? FILE_KIND_FOLDER : FILE_KIND_REGULAR;
    // One device number for everything, so two files are told apart by inode.
    state.device = 1;
    state.inode = file->inode;
    state.size = file->bytes.size();
    state.modifiedNs = file->modified;
    state.changedNs = file->changed;
    state.links = linksOf(file);
    return state;
}

// The clock is a counter, not real time: each touch gets a new, larger stamp, so two changes in
// quick succession still differ.
void touchChange(const std::shared_ptr<FakeFile> &file)
{
    file->changed = ++theWorld.clock;
}

// A write moves both stamps to the same tick, while a rename or link moves only the changed stamp.
void touchWrite(const std::shared_ptr<FakeFile> &file)
{
    file->modified = ++theWorld.clock;
    file->changed = theWorld.clock;
}

// Null for a handle that is closed or was never given out. stateOfFile checks for that; the other
// callers need an open handle.
FakeHandle *handleOf(FileHandle handle)
{
    const auto it = theWorld.handles.find(handle);
    return it == theWorld.handles.end() ? nullptr : &it->second;
}

// The handle shares ownership of the file, so its bytes outlive the removal of its names. Handle
// numbers go up and are not reused until the world is reset.
FileHandle open(const std::shared_ptr<FakeFile> &file, bool sharesDelete, bool locked)
{
    const FileHandle handle = theWorld.nextHandle++;
    FakeHandle opened;
    opened.file = file;
    opened.sharesDelete = sharesDelete;
    opened.locked = locked;
    theWorld.handles[handle] = opened;
    return handle;
}

// With anyHandle true the code's own handles count as well; with false only those of another
// process do.
bool openByOther(const std::shared_ptr<FakeFile> &file, bool anyHandle)
{
    for (const auto &entry : theWorld.handles) {
        if (entry.second.file == file && (anyHandle || !entry.second.ours)) {
            return true;
        }
    }
    return false;
}

// Windows: a handle of the file that does not share deletion.
bool heldAgainstDeletion(const std::shared_ptr<FakeFile> &file)
{
    for (const auto &entry : theWorld.handles) {
        if (entry.second.file == file && !entry.second.sharesDelete) {
            return true;
        }
    }
    return false;
}

// The rename itself, by each system's rules; `replace` false refuses an
// existing target.
RenameResult doRename(const std::string &from, const std::string &to, bool replace, bool targetMayBeOpen,
                      ErrorText *why)
{
    FakeWorld &w = theWorld;
    const auto source = findName(from);
    if (source == w.names.end()) {
        say(why, "No such file or directory");
        return RenameResult::failed;
    }
    // Keeps the file alive and at hand while its old entry is erased, before the new name is
    // given.
    const std::shared_ptr<FakeFile> moved = source->second;
    const auto existing = findName(to);
    if (existing != w.names.end()) {
        if (!replace) {
            say(why, "File exists");
            return RenameResult::exists;
        }
        if (existing->second->folder) {
            say(why, "Is a directory");
            return RenameResult::failed;
        }
        if (existing->second == moved) {
            if (!windowsRules()) {
                return RenameResult::done;  // two names of one file: nothing happens
            }
        } else if (windowsRules() && (targetMayBeOpen ? heldAgainstDeletion(existing->second)
                                                      : openByOther(existing->second, true))) {
            say(why, "Access denied");
            return RenameResult::busy;
        }
        w.names.erase(existing);
    }
    w.names.erase(findName(from));
    w.names[to] = moved;
    // Only the changed stamp moves; inode, size and modified time travel with the file to its new
    // name.
    touchChange(moved);
    return RenameResult::done;
}

}  // namespace

// ---- The tests' side -----------------------------------------------------------------

FakeWorld &fakeWorld()
{
    return theWorld;
}

// Drops names, handles, log, hook and counters together. The rules are set last because the
// assignment overwrites them.
void resetFakeWorld(FakeRules rules)
{
    theWorld = FakeWorld();
    theWorld.rules = rules;
}

// Makes a new file with a new inode even when the name exists. The old file loses this name but
// lives on through open handles and other names. It does not pass through enter, so setting up a
// test uses no step.
std::shared_ptr<FakeFile> fakePut(const std::string &path, const std::string &bytes)
{
    auto file = std::make_shared<FakeFile>();
    file->bytes = bytes;
    file->inode = theWorld.nextInode++;
    touchWrite(file);
    theWorld.names[path] = file;
    return file;
}

std::shared_ptr<FakeFile> fakeFile(const std::string &path)
{
    return lookUp(path);
}

FileState fakeState(const std::string &path)
{
    return stateOf(lookUp(path));
}

// Alters the same file, so the inode stays while both stamps move. The file must exist. A gap is
// filled with zero bytes: writing 2 bytes at offset 6 of a 4-byte file gives 8 bytes, with 4 and 5
// zero.
void fakeWriteInPlace(const std::string &path, std::size_t offset, const std::string &bytes)
{
    const std::shared_ptr<FakeFile> file = lookUp(path);
    if (file->bytes.size() < offset + bytes.size()) {
        file->bytes.resize(offset + bytes.size());
    }
    file->bytes.replace(offset, bytes.size(), bytes);
    touchWrite(file);
}

// Marking the handle as not ours lets it survive fakeEndProcess. With writes set it also makes
// holdFile report busy under Windows rules.
FileHandle fakeOpenByOther(const std::string &path, bool sharesDelete, bool writes)
{
    const FileHandle handle = open(lookUp(path), sharesDelete, false);
    theWorld.handles[handle].ours = false;
    theWorld.handles[handle].writes = writes;
    return handle;
}

// Works even after a kill, unlike closeFile, because it can stand for another process.
void fakeClose(FileHandle handle)
{
    theWorld.handles.erase(handle);
}

// Does what the system does when a process ends: its handles go, and their locks with them. Names,
// leftover temps, the log and the call count stay, so a killAt set afterwards must count on from
// the calls already made.
void fakeEndProcess()
{
    for (auto it = theWorld.handles.begin(); it != theWorld.handles.end();) {
        it = it->second.ours ? theWorld.handles.erase(it) : std::next(it);
    }
    theWorld.killed = false;
    theWorld.killAt = 0;
    theWorld.failAt = 0;
}

// Gives direct children only, as a copy in the map's order.
std::vector<std::string> fakeNamesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : theWorld.names) {
        if (folderOf(entry.first) == folder) {
            names.push_back(nameOf(entry.first));
        }
    }
    return names;
}

// ---- Signals: nothing to hold here ---------------------------------------------------------

void holdSignals() {}
void releaseSignals() {}
bool heldSignalWaiting()
{
    return false;
}
bool outputReadySoon(FILE *, int)
{
    return true;
}

// ---- Files and paths ------------------------------------------------------------------

const char *pathSeparators()
{
    return "/";
}

// The fake's names are written with '/' under either system's rules.
PathStyle platformPathStyle()
{
    return PathStyle::Posix;
}

// No name of the fake is a device.
std::string deviceNameOf(const char *)
{
    return std::string();
}

// Both out parameters are set before enter, so a refused call still leaves NO_FILE and a missing
// state. The handle shares deletion, so it blocks renameOver of this file under Windows rules but
// not a replacement through renameHeldOver.
FileResult openFileForReading(const char *path, FileHandle *file, FileState *state, ErrorText *why)
{
    *file = NO_FILE;
    *state = stateOf(nullptr);
    if (!enter("openFileForReading", why)) {
        return FileResult::failed;
    }
    const std::shared_ptr<FakeFile> found = lookUp(path);
    if (!found) {
        say(why, "No such file or directory");
        return FileResult::missing;
    }
    *state = stateOf(found);
    *file = open(found, true, false);
    return FileResult::done;
}

long long readFromFile(FileHandle, unsigned char *, std::size_t, ErrorText *why)
{
    say(why, "not used by these tests");
    return -1;
}

FileResult mapFileForReading(FileHandle, std::uint64_t, MappedFile *mapped, ErrorText *why)
{
    *mapped = MappedFile();
    say(why, "not used by these tests");
    return FileResult::failed;
}

bool mappedFileIntact(const MappedFile &)
{
    return true;
}

void unmapFile(MappedFile *mapped)
{
    *mapped = MappedFile();
}

// Not a step of its own. After a kill it does nothing, so cleanup code that still runs in the test
// cannot release what the dead process held; fakeEndProcess does that.
void closeFile(FileHandle file)
{
    if (file != NO_FILE && !theWorld.killed) {
        theWorld.handles.erase(file);
    }
}

FileResult describePath(const char *path, FileState *state, ErrorText *why)
{
    *state = stateOf(nullptr);
    if (!enter("describePath", why)) {
        return FileResult::failed;
    }
    const std::shared_ptr<FakeFile> found = lookUp(path);
    if (!found) {
        say(why, "No such file or directory");
        return FileResult::missing;
    }
    *state = stateOf(found);
    return FileResult::done;
}

// With no links to follow, a path resolves to itself, and it is set even when the file is missing.
FileResult resolvePath(const char *path, std::string *resolved, ErrorText *why)
{
    *resolved = path;
    return lookUp(path) ? FileResult::done : (say(why, "No such file or directory"), FileResult::missing);
}

// Never reports missing, since the target of a write may not exist yet.
FileResult resolveWritePath(const char *path, std::string *resolved, ErrorText *)
{
    *resolved = path;
    return FileResult::done;
}

FileResult listFolder(const char *folder, void (*visit)(const char *name, void *context), void *context,
                      ErrorText *why)
{
    if (!enter("listFolder", why)) {
        return FileResult::failed;
    }
    // The loop runs over a copy of the names, so visit may remove entries. A folder with no
    // entries gives no visits and still returns done.
    for (const std::string &name : fakeNamesIn(folder)) {
        visit(name.c_str(), context);
    }
    return FileResult::done;
}

bool sameNameOnThisSystem(const std::string &a, const std::string &b)
{
    return folded(a) == folded(b);
}

// ---- The mechanisms ---------------------------------------------------------------------

FileRules fileRules()
{
    return windowsRules() ? FileRules{3, 0, "set attributes"} : FileRules{1, 0, "set permissions"};
}

// Does not sleep, but counts as a step, so a hook can change the world between two tries, for
// instance by closing another process's handle.
void waitMilliseconds(unsigned)
{
    ErrorText ignored;
    enter("waitMilliseconds", &ignored);
}

// A missing file is reported without text in why, as it may be an ordinary case of a new file.
FileResult checkMayWrite(const char *path, ErrorText *why)
{
    if (!enter("checkMayWrite", why)) {
        return FileResult::failed;
    }
    const std::shared_ptr<FakeFile> found = lookUp(path);
    if (!found) {
        return FileResult::missing;
    }
    if (found->readOnly) {
        say(why, windowsRules() ? "the file is read-only" : "Permission denied");
        return FileResult::failed;
    }
    return FileResult::done;
}

// The folder is filled in even when the check fails. folderWritable is one flag for the whole
// world, not one per folder.
bool checkMayCreateBeside(const char *path, std::string *folder, ErrorText *why)
{
    *folder = folderOf(path);
    if (!enter("checkMayCreateBeside", why)) {
        return false;
    }
    if (!theWorld.folderWritable) {
        say(why, "Permission denied");
        return false;
    }
    return true;
}

bool checkReplaceable(const char *path, ErrorText *why)
{
    if (!enter("checkReplaceable", why)) {
        return false;
    }
    // The limit applies to the last part of the path alone: 255 bytes pass, 256 are refused. A
    // missing file is not an error here.
    if (nameOf(path).size() > 255) {
        say(why, "File name too long");
        return false;
    }
    const std::shared_ptr<FakeFile> found = lookUp(path);
    // Under posix rules a read-only file can be replaced, because a rename there changes the
    // folder and not the file.
    if (found && (found->folder || (windowsRules() && found->readOnly))) {
        say(why, windowsRules() ? "Access denied" : "Is a directory");
        return false;
    }
    return true;
}

// Holding does not lock: that takes lockHeldFile afterwards. Under posix rules other open handles
// do not matter, so busy does not occur.
HoldResult holdFile(const char *path, FileHandle *held, FileState *state, ErrorText *why)
{
    *held = NO_FILE;
    if (!enter("holdFile", why)) {
        return HoldResult::failed;
    }
    const std::shared_ptr<FakeFile> found = lookUp(path);
    if (!found) {
        say(why, "No such file or directory");
        return HoldResult::missing;
    }
    if (windowsRules()) {
        // The hold shares reading and deletion only: a writer's handle keeps it out.
        for (const auto &entry : theWorld.handles) {
            if (entry.second.file == found && !entry.second.ours && entry.second.writes) {
                say(why, "The process cannot access the file because it is being used by another process");
                return HoldResult::busy;
            }
        }
    }
    *state = stateOf(found);
    *held = open(found, true, false);
    return HoldResult::held;
}

// Describes the file behind the handle, not whatever its old name points to now, so it still
// answers after a rename or removal.
bool stateOfFile(FileHandle file, FileState *state, ErrorText *why)
{
    if (!enter("stateOfFile", why)) {
        return false;
    }
    const FakeHandle *handle = handleOf(file);
    if (handle == nullptr) {
        say(why, "Bad file descriptor");
        return false;
    }
    *state = stateOf(handle->file);
    return true;
}

// Sets the mark without looking for other locks; probeLock is the call that finds them. The lock
// lasts as long as the handle's entry.
bool lockHeldFile(FileHandle held, ErrorText *why)
{
    if (!enter("lockHeldFile", why)) {
        return false;
    }
    handleOf(held)->locked = true;
    return true;
}

LockProbe probeLock(FileHandle held, ErrorText *why)
{
    if (!enter("probeLock", why)) {
        return LockProbe::failed;
    }
    const std::shared_ptr<FakeFile> file = handleOf(held)->file;
    for (const auto &entry : theWorld.handles) {
        // Locks belong to handles, not processes: the caller's own handle is skipped, but a second
        // handle of the same process counts as taken.
        if (entry.second.file == file && entry.second.locked && entry.first != held) {
            return LockProbe::taken;
        }
    }
    return LockProbe::free;
}

// Takes temps of the whole folder, whichever file they were made for. An open handle protects a
// temp, so those of a killed process go only once fakeEndProcess has dropped its handles.
void removeLeftoverTemps(const char *path)
{
    ErrorText ignored;
    if (!enter("removeLeftoverTemps", &ignored)) {
        return;
    }
    const std::string folder = folderOf(path);
    for (auto it = theWorld.names.begin(); it != theWorld.names.end();) {
        const bool leftover = folderOf(it->first) == folder && isTempName(nameOf(it->first).c_str()) &&
                              !openByOther(it->second, true);
        it = leftover ? theWorld.names.erase(it) : std::next(it);
    }
}

// Files without a name are not modelled: what the code under test writes
// goes by a named temp, whose every step the tests can fail or kill.
bool createUnnamedBeside(const char *, FileHandle *file)
{
    *file = NO_FILE;
    return false;
}

bool linkUnnamed(FileHandle, const char *)
{
    return false;
}

bool createTempBeside(const char *path, TempMode, FileHandle *temp, std::string *tempPath, std::string *folder,
                      ErrorText *why)
{
    *temp = NO_FILE;
    *folder = folderOf(path);
    if (!enter("createTempBeside", why)) {
        return false;
    }
    if (!theWorld.folderWritable) {
        say(why, "Permission denied");
        return false;
    }
    char suffix[8];
    // The counter goes up before the remainder is taken, so the first temp for maps/a.dat is
    // maps/.a.dat, then TEMP_MARK, then 000001. Six digits and the final null fit the 8-byte
    // suffix.
    snprintf(suffix, sizeof suffix, "%06u", ++theWorld.tempCounter % 1000000);
    *tempPath = *folder + "/." + nameOf(path) + TEMP_MARK + suffix;
    const std::shared_ptr<FakeFile> file = fakePut(*tempPath, std::string());
    // The temp starts private to its owner; giveAttributes or giveAttributesOf later puts the real
    // file's mode on it. Its handle is opened locked, which is what probeLock looks for.
    file->mode = 0600;
    *temp = open(file, true, true);
    return true;
}

// Appends at the end, since handles keep no position. The bytes go in whole or, when the step is
// refused, not at all.
bool writeToFile(FileHandle file, const unsigned char *data, std::size_t size, ErrorText *why)
{
    if (!enter("writeToFile", why)) {
        return false;
    }
    const std::shared_ptr<FakeFile> written = handleOf(file)->file;
    written->bytes.append(reinterpret_cast<const char *>(data), size);
    touchWrite(written);
    return true;
}

bool writeFileAt(FileHandle file, std::uint64_t offset, const unsigned char *data, std::size_t size, ErrorText *why)
{
    if (!enter("writeFileAt", why)) {
        return false;
    }
    const std::shared_ptr<FakeFile> written = handleOf(file)->file;
    const auto at = static_cast<std::size_t>(offset);
    // A write past the end fills the gap with zero bytes, and a write inside the file leaves the
    // bytes after it alone.
    if (written->bytes.size() < at + size) {
        written->bytes.resize(at + size, '\0');
    }
    written->bytes.replace(at, size, reinterpret_cast<const char *>(data), size);
    touchWrite(written);
    return true;
}

long long readFileAt(FileHandle file, std::uint64_t offset, unsigned char *buffer, std::size_t size, ErrorText *why)
{
    if (!enter("readFileAt", why)) {
        return -1;
    }
    // Reads like pread: 4 bytes asked at offset 8 of a 10-byte file give 2, and an offset at or
    // past the end gives 0. Only a refused step gives -1.
    const std::string &bytes = handleOf(file)->file->bytes;
    if (offset >= bytes.size()) {
        return 0;
    }
    const std::size_t got = std::min<std::size_t>(size, bytes.size() - static_cast<std::size_t>(offset));
    memcpy(buffer, bytes.data() + offset, got);
    return static_cast<long long>(got);
}

CopyResult copyFileRange(FileHandle from, std::uint64_t offset, FileHandle to, std::uint64_t length, ErrorText *why)
{
    if (!enter("copyFileRange", why)) {
        return CopyResult::failed;
    }
    const std::string &source = handleOf(from)->file->bytes;
    const std::shared_ptr<FakeFile> target = handleOf(to)->file;
    const std::size_t have = offset < source.size() ? source.size() - static_cast<std::size_t>(offset) : 0;
    // Appends to the target whatever its length. The start is capped at the source's size because
    // string::append throws when it lies beyond. With 10 source bytes, offset 6 and length 8, 4
    // bytes are copied and the result is shrank.
    target->bytes.append(source, static_cast<std::size_t>(std::min<std::uint64_t>(offset, source.size())),
                         std::min<std::size_t>(have, static_cast<std::size_t>(length)));
    touchWrite(target);
    return have < length ? CopyResult::shrank : CopyResult::done;
}

// A refused attribute becomes a note and not a failure, so the call still returns true. Attributes
// the target already has stay unless the source has the same name.
bool giveAttributes(FileHandle from, FileHandle to, std::vector<std::string> *notes, ErrorText *why)
{
    if (!enter("giveAttributes", why)) {
        return false;
    }
    const std::shared_ptr<FakeFile> source = handleOf(from)->file;
    const std::shared_ptr<FakeFile> target = handleOf(to)->file;
    target->mode = source->mode;
    for (const auto &attribute : source->attributes) {
        if (theWorld.refusedAttributes.count(attribute.first) != 0) {
            notes->push_back("its extended attribute " + attribute.first + " was not kept: Operation not supported");
        } else {
            target->attributes[attribute.first] = attribute.second;
        }
    }
    return true;
}

// Takes its source by path and passes on the mode alone. The path must name an existing file.
bool giveAttributesOf(const char *from, FileHandle to, ErrorText *why)
{
    if (!enter("giveAttributesOf", why)) {
        return false;
    }
    handleOf(to)->file->mode = lookUp(from)->mode;
    return true;
}

// Written bytes are in the file at once, so a flush changes nothing; it is a step so that tests
// can fail or kill at this point.
bool flushFile(FileHandle, ErrorText *why)
{
    return enter("flushFile", why);
}

// Hints with nothing to fail, so no step of their own.
void startFlushing(FileHandle) {}
void forgetCachedPages(FileHandle) {}

// Leaves the handle open and unchanged, so the hold goes on.
bool closeKeepingHold(FileHandle *, ErrorText *why)
{
    return enter("closeKeepingHold", why);
}

RenameResult renameHeldOver(FileHandle, const char *fromPath, const char *to, ErrorText *why)
{
    if (!enter("renameHeldOver", why)) {
        return RenameResult::failed;
    }
    // The handle is not used; the rename goes by fromPath. Where this is unsupported it still
    // costs a step, and why stays untouched.
    if (theWorld.rules == FakeRules::windows) {
        return RenameResult::unsupported;
    }
    return doRename(fromPath, to, true, true, why);
}

RenameResult renameOver(const char *from, const char *to, ErrorText *why)
{
    if (!enter("renameOver", why)) {
        return RenameResult::failed;
    }
    return doRename(from, to, true, false, why);
}

RenameResult renameNoReplace(const char *from, const char *to, ErrorText *why)
{
    if (!enter("renameNoReplace", why)) {
        return RenameResult::failed;
    }
    // With replace false an existing target returns before the open-handle test, so the last flag
    // has no effect here.
    return doRename(from, to, false, false, why);
}

RenameResult exchangeNames(const char *a, const char *b, ErrorText *why)
{
    if (!enter("exchangeNames", why)) {
        return RenameResult::failed;
    }
    if (windowsRules() || !theWorld.exchange) {
        return RenameResult::unsupported;
    }
    const auto first = findName(a);
    const auto second = findName(b);
    if (first == theWorld.names.end() || second == theWorld.names.end()) {
        say(why, "No such file or directory");
        return RenameResult::failed;
    }
    // The names stay in place and the files behind them change over, so there is no moment when
    // either name is missing. Each file gets its own new changed stamp.
    std::swap(first->second, second->second);
    touchChange(first->second);
    touchChange(second->second);
    return RenameResult::done;
}

LinkResult linkName(const char *existing, const char *name, ErrorText *why)
{
    if (!enter("linkName", why)) {
        return LinkResult::failed;
    }
    if (!theWorld.hardLinks) {
        say(why, "Operation not permitted");
        return LinkResult::unsupported;
    }
    if (lookUp(name)) {
        say(why, "File exists");
        return LinkResult::exists;
    }
    if (nameOf(name).size() > 255) {
        say(why, "File name too long");
        return LinkResult::failed;
    }
    const std::shared_ptr<FakeFile> file = lookUp(existing);
    // Both names now share one file, so linksOf counts one more, and a write through either shows
    // under both. The existing path must name a file.
    theWorld.names[name] = file;
    touchChange(file);
    return LinkResult::done;
}

bool removeName(const char *path, ErrorText *why)
{
    if (!enter("removeName", why)) {
        return false;
    }
    const auto found = findName(path);
    if (found == theWorld.names.end()) {
        say(why, "No such file or directory");
        return false;
    }
    // Taken before the erase so that the file can still be stamped. Open handles keep it usable
    // without a name.
    const std::shared_ptr<FakeFile> file = found->second;
    theWorld.names.erase(found);
    touchChange(file);
    return true;
}

// The caller gets no result, so an injected failure passes unnoticed, but a kill at this step
// still stops every later one.
void flushFolderOf(const char *)
{
    ErrorText ignored;
    enter("flushFolderOf", &ignored);
}

// The target is the path itself, as there are no links. Unlike describePath, a missing file leaves
// why without text.
FileResult describeWriteTarget(const char *path, std::string *target, FileState *state, ErrorText *why)
{
    *target = path;
    *state = stateOf(nullptr);
    if (!enter("describeWriteTarget", why)) {
        return FileResult::failed;
    }
    *state = stateOf(lookUp(path));
    return state->kind == FILE_KIND_MISSING ? FileResult::missing : FileResult::done;
}
