// test_rewrite.cpp - the rewrite policy and its compositions (rewrite.cpp,
// level_file.cpp) driven through the in-memory file system of
// fake_files.h, by the rules of POSIX, of Windows without POSIX rename
// semantics (wine, FAT) and of Windows with them:
// - every call of every composition failing in turn: the level and its
//   previous backup as they were (same bytes, same file, the backup no
//   second name of the level), no temp file or holding name left, and the
//   message naming the step;
// - the process killed at every call: every version that existed is under a
//   real name, and the next run's cleanup removes only temp files;
// - other programs: one that holds the level open past the retry time, one
//   that writes it at the final check, and a backup being restored that
//   changes while it is copied;
// - a dry run refuses exactly when the run would, saying the same.
//
// Facts relied on: the fake counts every platform call, so "call N fails"
// and "killed at call N" reach every step; the compositions make the same
// calls in the same order for the same files.
#include "fake_files.h"
#include "level_file.h"
#include "rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string FOLDER = "/d";
const std::string LEVEL = "/d/L.DAT";
const std::string BAK = LEVEL + ".bak";
const std::string TAIL(3000, 't');

std::string image(char fill)
{
    std::string bytes(LEVEL_FILE_SIZE, fill);
    for (std::size_t at = 0; at < bytes.size(); at += 997) {
        bytes[at] = static_cast<char>(at / 997);  // no two versions alike by accident
    }
    return bytes;
}

const std::string X = image('x') + TAIL;      // the level as it is
const std::string P = image('p') + "ptail";   // its previous backup
const std::string B = image('b') + "btail";   // a backup to restore
const std::string N_IMAGE = image('n');       // an import's new image
const std::string PATCHED = image('q') + "a longer tail than before";

enum class Kind { importNone, importSimple, importNumbered, patchSimple, restoreSimple, restoreNumbered };

struct Composition {
    const char *name;
    Kind kind;
};

const Composition COMPOSITIONS[] = {
    {"import_without_backup", Kind::importNone},     {"import_simple_backup", Kind::importSimple},
    {"import_numbered_backup", Kind::importNumbered}, {"patch_simple_backup", Kind::patchSimple},
    {"restore_simple_backup", Kind::restoreSimple},   {"restore_numbered_backup", Kind::restoreNumbered},
};

// Which version the bytes are, for short messages.
std::string versionOf(const std::string &bytes)
{
    const std::pair<const char *, const std::string *> versions[] = {
        {"X", &X}, {"P", &P}, {"B", &B}, {"N", nullptr}, {"PATCHED", &PATCHED}};
    for (const auto &version : versions) {
        if (version.second != nullptr && bytes == *version.second) {
            return version.first;
        }
    }
    if (bytes == N_IMAGE + TAIL) {
        return "N";
    }
    return "other (" + std::to_string(bytes.size()) + " bytes)";
}

std::string versionAt(const std::string &path)
{
    const std::shared_ptr<FakeFile> file = fakeFile(path);
    return file ? versionOf(file->bytes) : "none";
}

bool isRestore(Kind kind)
{
    return kind == Kind::restoreSimple || kind == Kind::restoreNumbered;
}

// The names before the run, with what they hold.
struct Arranged {
    std::map<std::string, std::string> files;
    std::string previousName;  // the previous backup (import) or the backup restored
    std::string previous;      // its bytes
    std::string newContents;   // what the level holds after the run
    std::string keptAs;        // where the level's contents are kept after it
};

Arranged arrange(Kind kind)
{
    Arranged a;
    a.files[LEVEL] = X;
    switch (kind) {
    case Kind::importNone:
    case Kind::importSimple:
    case Kind::patchSimple:
        a.files[BAK] = P;
        a.previousName = BAK;
        a.previous = P;
        a.keptAs = kind == Kind::importNone ? "" : BAK;
        a.newContents = kind == Kind::patchSimple ? PATCHED : N_IMAGE + TAIL;
        break;
    case Kind::importNumbered:
        a.files[LEVEL + ".~1~"] = P;
        a.previousName = LEVEL + ".~1~";
        a.previous = P;
        a.keptAs = LEVEL + ".~2~";
        a.newContents = N_IMAGE + TAIL;
        break;
    case Kind::restoreSimple:
        a.files[BAK] = B;
        a.previousName = BAK;
        a.previous = B;
        a.keptAs = BAK;
        a.newContents = B;
        break;
    case Kind::restoreNumbered:
        a.files[LEVEL + ".~1~"] = B;
        a.previousName = LEVEL + ".~1~";
        a.previous = B;
        a.keptAs = LEVEL + ".~2~";
        a.newContents = B;
        break;
    }
    for (const auto &file : a.files) {
        fakePut(file.first, file.second);
    }
    return a;
}

std::unique_ptr<LevelFile> levelAt(const std::string &path)
{
    std::unique_ptr<LevelFile> level(new LevelFile);
    level->path = path;
    level->target = path;
    level->state = fakeState(path);
    memcpy(level->image, fakeFile(path)->bytes.data(), LEVEL_FILE_SIZE);
    return level;
}

RewriteResult runComposition(Kind kind, bool dryRun = false)
{
    std::unique_ptr<LevelFile> level = levelAt(LEVEL);
    switch (kind) {
    case Kind::importNone:
    case Kind::importSimple:
    case Kind::importNumbered: {
        memcpy(level->image, N_IMAGE.data(), LEVEL_FILE_SIZE);
        const BackupControl control = kind == Kind::importNone     ? BACKUP_NONE
                                      : kind == Kind::importSimple ? BACKUP_SIMPLE
                                                                   : BACKUP_NUMBERED;
        return dryRun ? checkLevelRewriteWithBackup(*level, control) : rewriteLevelWithBackup(*level, control, nullptr);
    }
    case Kind::patchSimple: {
        const std::vector<unsigned char> contents(PATCHED.begin(), PATCHED.end());
        return dryRun ? checkLevelRewriteWithBackup(*level, BACKUP_SIMPLE)
                      : rewriteLevelWithBackup(*level, BACKUP_SIMPLE, &contents);
    }
    case Kind::restoreSimple:
    case Kind::restoreNumbered: {
        const bool simple = kind == Kind::restoreSimple;
        const std::unique_ptr<LevelFile> backup = levelAt(simple ? BAK : LEVEL + ".~1~");
        const std::string keepAs = simple ? BAK : LEVEL + ".~2~";
        const BackupControl control = simple ? BACKUP_SIMPLE : BACKUP_NUMBERED;
        return dryRun ? checkLevelRestore(*level, *backup, control, keepAs)
                      : restoreLevelFile(*level, *backup, control, keepAs);
    }
    }
    return RewriteResult();
}

bool anyTempName()
{
    for (const std::string &name : fakeNamesIn(FOLDER)) {
        if (isTempName(name.c_str())) {
            return true;
        }
    }
    return false;
}

std::string describeNames()
{
    std::string text;
    for (const auto &entry : fakeWorld().names) {
        text += entry.first + " (" + std::to_string(entry.second->bytes.size()) + " bytes, inode " +
                std::to_string(entry.second->inode) + ")\n";
    }
    return text;
}

// Nothing the run was to change was changed: every name there was is there
// with its own file and bytes, and no name was added.
void expectAsArranged(const Arranged &a, const std::map<std::string, std::uint64_t> &inodes)
{
    EXPECT_EQ(fakeWorld().names.size(), a.files.size()) << describeNames();
    for (const auto &file : a.files) {
        const std::shared_ptr<FakeFile> now = fakeFile(file.first);
        ASSERT_TRUE(now) << file.first << " is gone\n" << describeNames();
        EXPECT_EQ(versionOf(now->bytes), versionOf(file.second)) << file.first << " changed";
        EXPECT_TRUE(now->bytes == file.second) << file.first << " changed";
        EXPECT_EQ(now->inode, inodes.at(file.first)) << file.first << " was replaced";
    }
    EXPECT_NE(fakeFile(a.previousName)->inode, fakeFile(LEVEL)->inode) << "the previous backup is the level";
}

void expectDone(Kind kind, const Arranged &a, const RewriteResult &result)
{
    ASSERT_EQ(result.status, RewriteStatus::done) << result.why.text;
    EXPECT_EQ(versionAt(LEVEL), versionOf(a.newContents));
    EXPECT_FALSE(anyTempName()) << describeNames();
    if (!a.keptAs.empty()) {
        EXPECT_EQ(result.keptAs, a.keptAs);
        ASSERT_TRUE(fakeFile(a.keptAs));
        EXPECT_EQ(versionAt(a.keptAs), "X");
    }
    if (kind == Kind::importNumbered || kind == Kind::restoreNumbered) {
        EXPECT_EQ(versionAt(a.previousName), versionOf(a.previous)) << "an older numbered backup changed";
    }
    EXPECT_FALSE(fakeFile(BAK + ".~1~")) << "a holding name was left\n" << describeNames();
}

// The words the result must hold when call `call` failed.
std::string expectedWords(const std::string &call, FakeRules rules)
{
    if (call == "createTempBeside") {
        return "cannot create a temporary file in /d: injected failure";
    }
    if (call == "writeToFile" || call == "writeFileAt" || call == "copyFileRange") {
        return "write failed: injected failure";
    }
    if (call == "giveAttributes") {
        return rules == FakeRules::posix ? "set permissions failed: injected failure"
                                         : "set attributes failed: injected failure";
    }
    if (call == "flushFile") {
        return "sync failed: injected failure";
    }
    if (call == "readFileAt") {
        return "compare with the backup failed: injected failure";
    }
    if (call == "lockHeldFile") {
        return "lock the file failed: injected failure";
    }
    if (call == "checkReplaceable" || call == "linkName" || call == "exchangeNames") {
        return "keep the backup failed: injected failure";
    }
    if (call == "renameHeldOver" || call == "renameOver") {
        return "rename failed: injected failure";
    }
    if (call == "listFolder") {
        return "cannot choose a name for its backup: injected failure";
    }
    if (call == "openFileForReading") {
        return "was changed by another program since it was read";
    }
    if (call == "stateOfFile" || call == "describePath") {
        return "changed by another program";  // the final checks: a file not seen is a file changed
    }
    return "injected failure";
}

struct PolicyCase {
    Composition composition;
    FakeRules rules;
};

std::vector<PolicyCase> everyCase()
{
    std::vector<PolicyCase> cases;
    for (const Composition &composition : COMPOSITIONS) {
        for (FakeRules rules : {FakeRules::posix, FakeRules::windows, FakeRules::windowsPosixRename}) {
            cases.push_back({composition, rules});
        }
    }
    return cases;
}

std::string caseName(const testing::TestParamInfo<PolicyCase> &info)
{
    const FakeRules rules = info.param.rules;
    return std::string(info.param.composition.name) +
           (rules == FakeRules::posix ? "_posix" : rules == FakeRules::windows ? "_windows" : "_windows_posix_rename");
}

class PolicyTest : public testing::TestWithParam<PolicyCase> {
protected:
    Arranged start()
    {
        resetFakeWorld(GetParam().rules);
        Arranged a = arrange(GetParam().composition.kind);
        inodes_.clear();
        for (const auto &file : a.files) {
            inodes_[file.first] = fakeFile(file.first)->inode;
        }
        return a;
    }

    Kind kind() const
    {
        return GetParam().composition.kind;
    }

    std::map<std::string, std::uint64_t> inodes_;
};

TEST_P(PolicyTest, RunsThrough)
{
    const Arranged a = start();
    const RewriteResult result = runComposition(kind());
    expectDone(kind(), a, result);
    EXPECT_FALSE(result.otherNames);
}

TEST_P(PolicyTest, EveryCallFailingInTurn)
{
    start();
    static_cast<void>(runComposition(kind()));
    const int calls = fakeWorld().calls;
    ASSERT_GT(calls, 10);
    for (int failAt = 1; failAt <= calls; ++failAt) {
        const Arranged a = start();
        fakeWorld().failAt = failAt;
        const RewriteResult result = runComposition(kind());
        const std::string call = fakeWorld().failedCall;
        SCOPED_TRACE("call " + std::to_string(failAt) + " failed: " + call);
        if (result.status == RewriteStatus::done && result.keptAs != a.keptAs) {
            // The backup's last move failed after the level's rename: the
            // previous contents stay under their holding name, which is said,
            // and the previous backup is as it was.
            EXPECT_EQ(call, "renameOver");
            EXPECT_EQ(result.keptAs, BAK + ".~1~");
            ASSERT_EQ(result.notes.size(), 1u);
            EXPECT_NE(result.notes[0].find("are kept as " + BAK + ".~1~"), std::string::npos) << result.notes[0];
            EXPECT_EQ(versionAt(result.keptAs), "X");
            EXPECT_EQ(versionAt(LEVEL), versionOf(a.newContents));
            EXPECT_EQ(versionAt(a.previousName), versionOf(a.previous));
            continue;
        }
        if (result.status == RewriteStatus::done) {
            // Only a step that cannot cost a version may fail and let the
            // rewrite go on: the cleanup of others' leftovers, a wait, the
            // folder's flush, a second look.
            expectDone(kind(), a, result);
            continue;
        }
        expectAsArranged(a, inodes_);
        EXPECT_FALSE(anyTempName()) << describeNames();
        EXPECT_NE(std::string(result.why.text).find(expectedWords(call, GetParam().rules)), std::string::npos)
            << result.why.text;
    }
}

// Versions by their bytes: which ones a real name (no temp name) holds.
std::vector<std::string> namedVersions()
{
    std::vector<std::string> versions;
    for (const auto &entry : fakeWorld().names) {
        const std::string name = entry.first.substr(entry.first.rfind('/') + 1);
        if (!isTempName(name.c_str())) {
            versions.push_back(entry.second->bytes);
        }
    }
    return versions;
}

bool has(const std::vector<std::string> &versions, const std::string &bytes)
{
    return std::find(versions.begin(), versions.end(), bytes) != versions.end();
}

TEST_P(PolicyTest, KilledAtEveryCall)
{
    start();
    static_cast<void>(runComposition(kind()));
    const int calls = fakeWorld().calls;
    for (int killAt = 1; killAt <= calls + 1; ++killAt) {
        const Arranged a = start();
        fakeWorld().killAt = killAt;
        static_cast<void>(runComposition(kind()));
        fakeEndProcess();
        SCOPED_TRACE("killed at call " + std::to_string(killAt) + "\n" + describeNames());
        // Before the level's rename its previous backup (or the backup being
        // restored) must still have a name; after it, the level's old bytes.
        const std::vector<std::string> before = namedVersions();
        const std::string level = fakeFile(LEVEL)->bytes;
        if (level == X) {
            EXPECT_TRUE(has(before, a.previous)) << "the previous backup lost its name";
        } else {
            EXPECT_EQ(versionOf(level), versionOf(a.newContents));
            EXPECT_TRUE(kind() == Kind::importNone || has(before, X)) << "the level's old contents lost their name";
        }
        if (kind() == Kind::importNumbered || kind() == Kind::restoreNumbered) {
            EXPECT_TRUE(has(before, a.previous)) << "an older numbered backup lost its name";
        }
        // The next run removes what was a temp file and nothing else.
        const std::size_t names = fakeWorld().names.size();
        std::size_t temps = 0;
        for (const std::string &name : fakeNamesIn(FOLDER)) {
            temps += isTempName(name.c_str()) ? 1 : 0;
        }
        removeLeftoverTemps(LEVEL.c_str());
        EXPECT_FALSE(anyTempName());
        EXPECT_EQ(fakeWorld().names.size(), names - temps);
        EXPECT_TRUE(namedVersions() == before);
    }
}

TEST_P(PolicyTest, ALevelHeldOpenPastTheRetryTime)
{
    // A viewer holds the level for reading, sharing everything, for longer
    // than the rename is tried: Windows without POSIX rename semantics
    // cannot rename over it; elsewhere the rename is not kept out.
    const Arranged a = start();
    const FileHandle viewer = fakeOpenByOther(LEVEL);
    const RewriteResult result = runComposition(kind());
    fakeClose(viewer);
    if (GetParam().rules != FakeRules::windows) {
        expectDone(kind(), a, result);
        return;
    }
    ASSERT_EQ(result.status, RewriteStatus::failed);
    EXPECT_STREQ(result.why.text, "rename failed: Access denied");
    expectAsArranged(a, inodes_);
    EXPECT_FALSE(anyTempName());
}

TEST_P(PolicyTest, AHolderThatSharesNoDeletion)
{
    // Opened before the rewrite without sharing deletion (and so without
    // keeping writers out of the hold): no Windows renames over it.
    const Arranged a = start();
    const FileHandle holder = fakeOpenByOther(LEVEL, false);
    const RewriteResult result = runComposition(kind());
    fakeClose(holder);
    if (GetParam().rules == FakeRules::posix) {
        expectDone(kind(), a, result);
        return;
    }
    ASSERT_EQ(result.status, RewriteStatus::failed) << result.why.text;
    EXPECT_STREQ(result.why.text, "rename failed: Access denied");
    expectAsArranged(a, inodes_);
}

TEST_P(PolicyTest, AWriteAtTheFinalCheckIsNotOverwritten)
{
    // Another program writes the level in place, keeping its size: on
    // POSIX just before the lock is taken, on Windows without POSIX rename
    // semantics in the moment the hold is given up for the rename (it
    // keeps the file open until the rename has been refused once).
    Arranged a = start();
    FileHandle writer = NO_FILE;
    const bool released = GetParam().rules == FakeRules::windows;
    fakeWorld().hook = [&](const std::string &call, int) {
        if (writer == NO_FILE && call == (released ? "renameOver" : "lockHeldFile")) {
            writer = fakeOpenByOther(LEVEL, true, true);
            fakeWriteInPlace(LEVEL, 10, "written by another program");
            if (!released) {
                fakeClose(writer);
            }
        } else if (call == "waitMilliseconds" && writer != NO_FILE) {
            fakeClose(writer);
        }
    };
    const RewriteResult result = runComposition(kind());
    fakeWorld().hook = nullptr;
    ASSERT_EQ(result.status, RewriteStatus::changed) << result.why.text;
    EXPECT_STREQ(result.why.text, "it was changed by another program since it was read");
    a.files[LEVEL] = fakeFile(LEVEL)->bytes;
    EXPECT_NE(a.files[LEVEL].find("written by another program"), std::string::npos);
    expectAsArranged(a, inodes_);
    EXPECT_FALSE(anyTempName());
}

// Only a restore copies from a backup.
class RestoreTest : public PolicyTest {};

TEST_P(RestoreTest, ABackupChangedWhileItIsCopied)
{
    for (const bool cutShort : {false, true}) {
        Arranged a = start();
        fakeWorld().hook = [&](const std::string &call, int) {
            if (call == "copyFileRange") {
                if (cutShort) {
                    fakeFile(a.previousName)->bytes.resize(LEVEL_FILE_SIZE + 1);
                }
                fakeWriteInPlace(a.previousName, 5, "edited");
            }
        };
        const RewriteResult result = runComposition(kind());
        fakeWorld().hook = nullptr;
        ASSERT_EQ(result.status, RewriteStatus::failed) << result.why.text;
        EXPECT_EQ(std::string(result.why.text), a.previousName + " was changed by another program while it was copied");
        a.files[a.previousName] = fakeFile(a.previousName)->bytes;
        expectAsArranged(a, inodes_);
        EXPECT_FALSE(anyTempName());
    }
}

TEST_P(PolicyTest, WithoutHardLinks)
{
    // FAT: the previous contents are kept as a flushed copy.
    Arranged a = start();
    fakeWorld().hardLinks = false;
    const RewriteResult result = runComposition(kind());
    expectDone(kind(), a, result);
}

TEST_P(PolicyTest, AHoldingNameTakenAlreadyIsPassedOver)
{
    // A killed run's holding name is a version of its own: the next one
    // is taken, with hard links and without.
    for (const bool hardLinks : {true, false}) {
        SCOPED_TRACE(hardLinks ? "hard links" : "no hard links");
        Arranged a = start();
        fakeWorld().hardLinks = hardLinks;
        fakePut(BAK + ".~1~", "a killed run's holding name");
        const RewriteResult result = runComposition(kind());
        ASSERT_EQ(result.status, RewriteStatus::done) << result.why.text;
        EXPECT_EQ(versionAt(LEVEL), versionOf(a.newContents));
        EXPECT_EQ(fakeFile(BAK + ".~1~")->bytes, "a killed run's holding name");
        EXPECT_FALSE(fakeFile(BAK + ".~2~")) << describeNames();
        if (!a.keptAs.empty()) {
            EXPECT_EQ(versionAt(a.keptAs), "X");
        }
        EXPECT_FALSE(anyTempName()) << describeNames();
    }
}

TEST_P(PolicyTest, TheLevelsOtherNameIsSaid)
{
    Arranged a = start();
    fakeWorld().names["/d/OTHER.DAT"] = fakeFile(LEVEL);
    const RewriteResult result = runComposition(kind());
    fakeWorld().names.erase("/d/OTHER.DAT");
    expectDone(kind(), a, result);
    EXPECT_TRUE(result.otherNames);
}

TEST_P(PolicyTest, AnAttributeThatCannotBeKeptIsSaid)
{
    Arranged a = start();
    fakeFile(LEVEL)->attributes["user.note"] = "kept";
    fakeFile(LEVEL)->attributes["security.label"] = "refused";
    fakeWorld().refusedAttributes.insert("security.label");
    const RewriteResult result = runComposition(kind());
    expectDone(kind(), a, result);
    EXPECT_EQ(fakeFile(LEVEL)->attributes.count("user.note"), 1u);
    ASSERT_EQ(result.notes.size(), 1u);
    EXPECT_EQ(result.notes[0], "its extended attribute security.label was not kept: Operation not supported");
}

// ---- A dry run refuses exactly when a run would --------------------------------------------

struct Refusal {
    const char *name;
    bool (*arrange)(Kind kind);  // false: does not apply to this kind
};

const Refusal REFUSALS[] = {
    {"nothing", [](Kind) { return true; }},
    {"read_only_level",
     [](Kind) {
         fakeFile(LEVEL)->readOnly = true;
         return true;
     }},
    {"folder_not_writable",
     [](Kind) {
         fakeWorld().folderWritable = false;
         return true;
     }},
    {"backup_is_a_folder",
     [](Kind kind) {
         if (kind != Kind::importSimple && kind != Kind::patchSimple) {
             return false;
         }
         fakeWorld().names.erase(BAK);
         fakePut(BAK, "")->folder = true;
         return true;
     }},
    {"holding_name_is_a_folder",
     [](Kind) {
         fakePut(BAK + ".~1~", "")->folder = true;
         return true;
     }},
};

TEST_P(PolicyTest, DryRunRefusesExactlyWhenTheRunWould)
{
    for (const Refusal &refusal : REFUSALS) {
        SCOPED_TRACE(refusal.name);
        start();
        if (!refusal.arrange(kind())) {
            continue;
        }
        const std::string described = describeNames();
        const RewriteResult dry = runComposition(kind(), true);
        EXPECT_EQ(describeNames(), described) << "the dry run changed something";
        const RewriteResult real = runComposition(kind());
        EXPECT_EQ(dry.status == RewriteStatus::done, real.status == RewriteStatus::done)
            << "dry run: " << dry.why.text << "; run: " << real.why.text;
        if (real.status != RewriteStatus::done) {
            EXPECT_STREQ(dry.why.text, real.why.text);
        }
    }
}

TEST(DryRun, ABackupNameTooLongIsRefusedByBoth)
{
    for (FakeRules rules : {FakeRules::posix, FakeRules::windows}) {
        resetFakeWorld(rules);
        const std::string level = FOLDER + "/" + std::string(251, 'L') + ".DAT";  // 255 bytes
        fakePut(level, X);
        std::unique_ptr<LevelFile> file = levelAt(level);
        for (BackupControl control : {BACKUP_SIMPLE, BACKUP_NUMBERED}) {
            const RewriteResult dry = checkLevelRewriteWithBackup(*file, control);
            const RewriteResult real = rewriteLevelWithBackup(*file, control, nullptr);
            EXPECT_EQ(dry.status, RewriteStatus::failed);
            EXPECT_EQ(real.status, RewriteStatus::failed);
            EXPECT_STREQ(dry.why.text, "keep the backup failed: File name too long");
            EXPECT_STREQ(real.why.text, dry.why.text);
            EXPECT_EQ(versionAt(level), "X");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compositions, PolicyTest, testing::ValuesIn(everyCase()), caseName);

std::vector<PolicyCase> restoreCases()
{
    std::vector<PolicyCase> cases;
    for (const PolicyCase &c : everyCase()) {
        if (isRestore(c.composition.kind)) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Compositions, RestoreTest, testing::ValuesIn(restoreCases()), caseName);

// ---- Numbered backups as GNU cp names them ---------------------------------------------------

struct NumberedCase {
    const char *name;
    std::vector<std::string> present;  // beside L.DAT
    FakeRules rules;
    std::string next;   // the new numbered backup
    std::string newest; // what a restore takes
};

const NumberedCase NUMBERED_CASES[] = {
    {"none_yet", {}, FakeRules::posix, "L.DAT.~1~", "L.DAT.bak"},
    {"one_past_the_highest", {"L.DAT.~2~", "L.DAT.~7~"}, FakeRules::posix, "L.DAT.~8~", "L.DAT.~7~"},
    {"a_leading_zero_is_no_number", {"L.DAT.~01~"}, FakeRules::posix, "L.DAT.~1~", "L.DAT.bak"},
    {"no_digits_is_no_number", {"L.DAT.~~", "L.DAT.~0~", "L.DAT.~1a~"}, FakeRules::posix, "L.DAT.~1~", "L.DAT.bak"},
    {"ten_digits_go_on_counting", {"L.DAT.~9999999999~", "L.DAT.~3~"}, FakeRules::posix, "L.DAT.~10000000000~",
     "L.DAT.~9999999999~"},
    {"long_numbers_compare_as_numbers", {"L.DAT.~123456789012345678901234567890~", "L.DAT.~99~"}, FakeRules::posix,
     "L.DAT.~123456789012345678901234567891~", "L.DAT.~123456789012345678901234567890~"},
    {"another_case_is_another_file_on_posix", {"l.dat.~4~"}, FakeRules::posix, "L.DAT.~1~", "L.DAT.bak"},
    {"another_case_is_the_same_name_on_windows", {"l.dat.~1~", "l.dat.~2~"}, FakeRules::windows, "L.DAT.~3~",
     "l.dat.~2~"},
    {"a_backup_of_the_backup_is_none_of_the_level", {"L.DAT.bak.~5~"}, FakeRules::posix, "L.DAT.~1~",
     "L.DAT.bak"},
};

class NumberedTest : public testing::TestWithParam<NumberedCase> {};

TEST_P(NumberedTest, NamedAsGnuNamesThem)
{
    const NumberedCase &c = GetParam();
    resetFakeWorld(c.rules);
    fakePut(LEVEL, X);
    fakePut(BAK, P);
    for (const std::string &name : c.present) {
        fakePut(FOLDER + "/" + name, P);
    }
    std::string path;
    ErrorText why;
    ASSERT_EQ(backupPathFor(LEVEL, BACKUP_NUMBERED, &path, &why), FileResult::done) << why.text;
    EXPECT_EQ(path, FOLDER + "/" + c.next);
    BackupControl kind = BACKUP_NONE;
    ASSERT_EQ(findNewestBackup(LEVEL, &path, &kind, &why), FileResult::done) << why.text;
    EXPECT_EQ(path, FOLDER + "/" + c.newest);
    EXPECT_EQ(kind, c.newest == "L.DAT.bak" ? BACKUP_SIMPLE : BACKUP_NUMBERED);
}

std::string numberedName(const testing::TestParamInfo<NumberedCase> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backups, NumberedTest, testing::ValuesIn(NUMBERED_CASES), numberedName);

}  // namespace
