// forms/form_support.cpp - errors, level reading, the run's writer and the
// tail comparison that the forms share.
//
// Facts relied on: the platform layer has no seek, so a tail is reached by
// reading past the image in chunks, which costs a fraction of a
// millisecond and keeps the reading in one place; a file that is no longer
// the one read (size, modification time) is refused, not compared.
#include "forms/form_support.h"

#include "core/patch_report.h"
#include "platform.h"

#include <cstring>
#include <map>
#include <new>
#include <utility>

// Standard output is buffered, so without the flush this line could overtake report lines written
// before it.
void complain(const std::string &file, const std::string &reason)
{
    fflush(stdout);
    fprintf(stderr, "kadromix: %s: %s\n", shownName(file).c_str(), reason.c_str());
}

void complainNotes(const std::string &file, const RewriteResult &rewritten)
{
    for (const std::string &note : rewritten.notes) {
        complain(file, note);
    }
}

// Continues a line the caller has begun and closes it with its own newline, so nothing may be
// appended to that line afterwards. With both extras the result is "; previous contents kept as
// B", a newline, then a second full line about the other name.
std::string rewrittenEnding(ReportRecord *record, const std::string &level, const std::string &keptAs,
                            bool otherNames)
{
    std::string text;
    if (!keptAs.empty()) {
        text += "; previous contents kept as " + textName(record, keptAs);
    }
    text += "\n";
    if (otherNames) {
        text += textName(record, level) + " has another name, which keeps the previous contents\n";
    }
    return text;
}

// Only "rewritten" uses `keptAs` and `otherNames`. For "would_rewrite" and counts of "3 bytes
// changed in 1 section" the line reads "LEVEL: would be rewritten, 3 bytes changed in 1 section
// (dry run)".
std::string rewriteStatusText(ReportRecord *record, const char *level, const char *status, const std::string &counts,
                              const std::string &keptAs, bool otherNames)
{
    if (strcmp(status, "unchanged") == 0) {
        return textName(record, level) + ": unchanged, not rewritten\n";
    }
    if (strcmp(status, "would_rewrite") == 0) {
        return textName(record, level) + ": would be rewritten, " + counts + " (dry run)\n";
    }
    if (strcmp(status, "rewritten") == 0) {
        // A statement of its own, so that the level's name goes into `record` before the names
        // rewrittenEnding adds; within a single + expression the order of the two calls would be
        // unspecified.
        const std::string text = textName(record, level) + ": rewritten, " + counts;
        return text + rewrittenEnding(record, level, keptAs, otherNames);
    }
    return std::string();
}

// Zero takes the plural: 0 and 2 give `many`, 1 alone gives `one`.
const char *plural(std::size_t count, const char *one, const char *many)
{
    return count == 1 ? one : many;
}

std::unique_ptr<LevelFile> newLevel()
{
    // The nothrow form gives null when memory runs out, which the test below turns into a
    // complaint; callers must still check for null.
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
        // `bytesRead` is passed on so that the message can depend on how much of the file there
        // was.
        complain(path, levelTooShortWords(bytesRead));
    }
    return read == LevelRead::read;
}

// Says why a level could not be read whole, in the words of every form.
static bool toldWholeRead(const char *path, LevelRead read, std::uint64_t bytesRead, const ErrorText &why)
{
    if (read == LevelRead::cannotOpen) {
        complain(path, std::string("cannot open: ") + why.text);
    } else if (read == LevelRead::cannotRead) {
        complain(path, std::string("cannot read: ") + why.text);
    } else if (read == LevelRead::tooShort || read == LevelRead::tooLarge) {
        // Too short and too large share one wording, chosen from the byte count alone.
        complain(path, levelPatchSizeRefusal(bytesRead));
    }
    return read == LevelRead::read;
}

bool readWholeLevel(const char *path, LevelFile *level, std::vector<unsigned char> *contents)
{
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const LevelRead read = readWholeLevelFile(path, level, contents, &bytesRead, &why);
    return toldWholeRead(path, read, bytesRead, why);
}

bool readWholeLevel(const char *path, LevelFile *level, WholeFile *contents)
{
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const LevelRead read = readWholeLevelMapped(path, level, contents, &bytesRead, &why);
    return toldWholeRead(path, read, bytesRead, why);
}

bool checkDistinctLevels(const CommandLine &line, std::size_t first, std::vector<FileIdentity> *identities)
{
    // One entry for each operand looked at, missing ones included, so seen[i] belongs to
    // line.operands[first + i].
    std::vector<FileIdentity> seen;
    // Maps device and inode to the index of the first operand that led there, which lets the
    // refusal name both spellings.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byFile;
    for (std::size_t index = first; index < line.operands.size(); ++index) {
        seen.push_back(identifyFile(line.operands[index]));
        const FileState &state = seen.back().state;
        if (state.kind == FILE_KIND_MISSING) {
            // A missing file has no device and inode to compare, so it stays out of the map.
            continue;  // told when it is read
        }
        // emplace leaves an existing entry alone. With operands a, b, a and `first` 0, index 2 is
        // refused and found.first->second is still 0.
        const auto found = byFile.emplace(std::make_pair(state.device, state.inode), index);
        if (!found.second) {
            complain(line.operands[index],
                     "it is the same file as " + shownName(line.operands[found.first->second]) + "; nothing was done");
            return false;
        }
    }
    // Reached only when all operands are distinct; after a refusal *identities is left as it was.
    if (identities != nullptr) {
        *identities = std::move(seen);
    }
    return true;
}

ReportWriter formWriter(const CommandLine &line, FILE *out)
{
    return reportWriter(line.report, out);
}

void reportLevelFailed(ReportWriter *writer, const char *path)
{
    ReportRecord record = levelRecord(path);
    addStatus(&record, "failed");
    writeRecord(writer, record);
}

void reportLevelsFailed(ReportWriter *writer, const CommandLine &line, std::size_t first)
{
    for (std::size_t index = first; index < line.operands.size(); ++index) {
        reportLevelFailed(writer, line.operands[index]);
    }
}

int finish(int code, int failedCode)
{
    return checkedStandardOutput(code, failedCode);
}

// ---- Tails ------------------------------------------------------------------------------

namespace {

// 65536 bytes: the size of each buffer and the upper limit of each read, so a buffer handed to
// openTail must be at least this long.
constexpr std::size_t TAIL_CHUNK = std::size_t{1} << 16;

// Reads exactly `piece` bytes of a level's file; anything less means it
// was cut short since it was read.
bool readTailChunk(const LevelFile &level, FileHandle file, unsigned char *chunk, std::size_t piece)
{
    ErrorText why;
    const long long got = readFromFile(file, chunk, piece, &why);
    // `piece` is cast to the signed type because `got` is negative on an error.
    if (got == static_cast<long long>(piece)) {
        return true;
    }
    complain(level.path, got < 0 ? std::string("cannot read its tail: ") + why.text
                                 : std::string("it was cut short while it was read"));
    return false;
}

// Opens the file a level was read from again, positioned at its tail.
bool openTail(const LevelFile &level, unsigned char *chunk, FileHandle *file)
{
    FileState state;
    ErrorText why;
    if (openFileForReading(level.target.c_str(), file, &state, &why) != FileResult::done) {
        complain(level.path, std::string("cannot read its tail: ") + why.text);
        return false;
    }
    // The state comes from the handle just opened, so the file checked is the one the bytes are
    // then read from, even if the path has since come to lead elsewhere.
    if (!sameFileUnchanged(state, level.state)) {
        complain(level.path, "it was changed by another program while it was read");
        // On failure openTail closes its own handle; the caller owns *file only after true.
        closeFile(*file);
        return false;
    }
    for (std::size_t skipped = 0; skipped < LEVEL_FILE_SIZE;) {
        // The last piece is cut to what remains of the image, so reading stops exactly at
        // LEVEL_FILE_SIZE and no tail byte is swallowed. What lands in `chunk` here is thrown
        // away.
        const std::size_t piece = LEVEL_FILE_SIZE - skipped < TAIL_CHUNK ? LEVEL_FILE_SIZE - skipped : TAIL_CHUNK;
        if (!readTailChunk(level, *file, chunk, piece)) {
            closeFile(*file);
            return false;
        }
        skipped += piece;
    }
    return true;
}

}  // namespace

// Never holds either tail whole, and stops at the first difference.
Comparison compareTails(const LevelFile &a, const LevelFile &b)
{
    std::unique_ptr<unsigned char[]> chunkA(new (std::nothrow) unsigned char[TAIL_CHUNK]);
    std::unique_ptr<unsigned char[]> chunkB(new (std::nothrow) unsigned char[TAIL_CHUNK]);
    if (!chunkA || !chunkB) {
        complain("kadromix", "not enough memory to compare the tails");
        return Comparison::Trouble;
    }
    FileHandle fileA = NO_FILE;
    FileHandle fileB = NO_FILE;
    if (!openTail(a, chunkA.get(), &fileA)) {
        return Comparison::Trouble;
    }
    if (!openTail(b, chunkB.get(), &fileB)) {
        // The second openTail has cleaned up after itself, but the first file is still open.
        closeFile(fileA);
        return Comparison::Trouble;
    }
    Comparison result = Comparison::Same;
    // The length comes from `a` alone, so callers must have found the tail lengths equal: extra
    // bytes in `b` would go unseen. A tail of 150000 bytes is compared as 65536, 65536 and 18928;
    // an empty one gives Same once both files have passed openTail.
    for (std::uint64_t left = levelTailSize(a); left > 0 && result == Comparison::Same;) {
        const std::size_t piece = left < TAIL_CHUNK ? static_cast<std::size_t>(left) : TAIL_CHUNK;
        // When the first read fails the second is not tried, so one complaint is told, not two.
        if (!readTailChunk(a, fileA, chunkA.get(), piece) || !readTailChunk(b, fileB, chunkB.get(), piece)) {
            result = Comparison::Trouble;
        } else if (memcmp(chunkA.get(), chunkB.get(), piece) != 0) {
            result = Comparison::Different;
        }
        left -= piece;
    }
    // The loop ends through `result` rather than a return, so all three outcomes close both files
    // here.
    closeFile(fileA);
    closeFile(fileB);
    return result;
}
