// fake_files.h - a file system in memory behind the platform layer's file
// interface, so that the rewrite policy (src/rewrite.cpp) and its
// compositions (src/level_file.cpp) can be driven through every failure and
// every kill point, by the rules of either system:
//   POSIX    a file is renamed over while open; names can be swapped
//   Windows  (without POSIX rename semantics: wine, FAT) a file that has any
//            handle open cannot be renamed over; the hold keeps writers out;
//            another program's handle makes a rename "busy" for a while
//   Windows with POSIX rename semantics: an open file can be renamed over
//            when every handle of it shares deletion
//
// Every call into the fake is counted; a test can make call number N fail
// (with the words "injected failure"), or kill the process there: that call
// and every later one then do nothing at all, as after SIGKILL.
#ifndef KADROMIX_TESTS_FAKE_FILES_H
#define KADROMIX_TESTS_FAKE_FILES_H

#include "platform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

enum class FakeRules { posix, windows, windowsPosixRename };

struct FakeFile {
    std::string bytes;
    std::uint64_t inode = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool folder = false;
    bool readOnly = false;
    unsigned mode = 0644;
    std::map<std::string, std::string> attributes;  // extended attributes
};

struct FakeHandle {
    std::shared_ptr<FakeFile> file;
    bool ours = true;          // false: another program's
    bool sharesDelete = true;  // Windows: may the file be renamed over or deleted meanwhile
    bool writes = false;       // opened for writing: Windows keeps the hold out
    bool locked = false;       // POSIX flock, or a temp file held
};

struct FakeWorld {
    FakeRules rules = FakeRules::posix;
    std::map<std::string, std::shared_ptr<FakeFile>> names;  // full paths, "/d/L.DAT"
    std::map<FileHandle, FakeHandle> handles;
    FileHandle nextHandle = 100;
    std::uint64_t nextInode = 1;
    std::int64_t clock = 1000;
    unsigned tempCounter = 0;

    bool hardLinks = true;
    bool exchange = true;            // POSIX: the file system can swap two names
    bool folderWritable = true;
    std::set<std::string> refusedAttributes;  // extended attributes a new file cannot take

    // Faults: call number `failAt` fails, from call `killAt` on nothing is
    // done any more. 0: never.
    int calls = 0;
    int failAt = 0;
    int killAt = 0;
    bool killed = false;
    std::string failedCall;
    std::vector<std::string> log;
    // Called at each call before it is done, with its name and number (a
    // test's other program).
    std::function<void(const std::string &call, int number)> hook;
};

FakeWorld &fakeWorld();
void resetFakeWorld(FakeRules rules);

// Helpers for the tests, outside the counted calls.
std::shared_ptr<FakeFile> fakePut(const std::string &path, const std::string &bytes);
std::shared_ptr<FakeFile> fakeFile(const std::string &path);
FileState fakeState(const std::string &path);
// Another program writes the file in place.
void fakeWriteInPlace(const std::string &path, std::size_t offset, const std::string &bytes);
// Another program opens the file and keeps it open (Windows: reading,
// sharing everything unless told).
FileHandle fakeOpenByOther(const std::string &path, bool sharesDelete = true, bool writes = false);
void fakeClose(FileHandle handle);
// The handles a killed process had are gone.
void fakeEndProcess();
std::vector<std::string> fakeNamesIn(const std::string &folder);

#endif
