// section_transfer.cpp - the one export and import of a block of the level
// image to and from a section file, under the menu and the batch forms
// alike; only their reporting differs.
//
// Facts relied on: the platform layer writes a file whole or not at all
// (writeWholeFile) and opens without ever waiting on a FIFO or device, and
// tells what it opened; core/section_import.h lays a file's bytes into the
// block (a short file its leading bytes, a long one no more than the block).
#include "kadromix.h"

#include "core/section_import.h"
#include "platform.h"
#include "rewrite.h"

#include <cstdio>
#include <memory>
#include <new>

const char NOT_THE_CHECKED_FILE[] = "it is not the file that was there when the files of the run were checked";

static SectionTransfer transferOutcome(SectionStatus status)
{
    SectionTransfer outcome;
    outcome.status = status;
    outcome.fileSize = 0;
    outcome.bytesUsed = 0;
    outcome.bytesChanged = 0;
    outcome.why.text[0] = '\0';
    return outcome;
}

SectionTransfer exportBlock(const char *fileName, const unsigned char *block,
                            std::size_t blockLength, const FileState *levelFile, bool intoNewFolder)
{
    SectionTransfer outcome = transferOutcome(SECTION_DONE);
    const WriteResult written = writeWholeFile(fileName, block, blockLength, levelFile, &outcome.why,
                                               intoNewFolder ? WriteExpect::newFile : WriteExpect::any);
    if (written == WriteResult::refused) {
        outcome.status = SECTION_REFUSED;
    } else if (written == WriteResult::failed) {
        outcome.status = SECTION_FAILED;
    }
    return outcome;
}

SectionTransfer importBlock(const char *fileName, unsigned char *block,
                            std::size_t blockLength, const FileState *levelFile,
                            const FileState *mustBe)
{
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    const FileResult opened = openFileForReading(fileName, &file, &state, &why);
    if (opened != FileResult::done) {
        SectionTransfer outcome = transferOutcome(opened == FileResult::missing ? SECTION_MISSING : SECTION_REFUSED);
        outcome.why = why;
        return outcome;
    }
    SectionTransfer outcome;
    if (mustBe != nullptr && !sameFile(state, *mustBe) && !(levelFile != nullptr && sameFile(state, *levelFile))) {
        outcome = transferOutcome(SECTION_REFUSED);
        snprintf(outcome.why.text, sizeof outcome.why.text, "%s", NOT_THE_CHECKED_FILE);
    } else {
        outcome = importOpenedBlock(file, state, block, blockLength, levelFile);
    }
    closeFile(file);
    return outcome;
}

SectionTransfer importOpenedBlock(FileHandle file, const FileState &state, unsigned char *block,
                                  std::size_t blockLength, const FileState *levelFile)
{
    SectionTransfer outcome = transferOutcome(SECTION_DONE);
    // Only a regular file can be read without the risk of waiting for ever
    // (a FIFO, a terminal), and reading the level into itself is no import.
    if (levelFile != nullptr && sameFile(state, *levelFile)) {
        snprintf(outcome.why.text, sizeof outcome.why.text, "%s", "it is the level file itself");
        outcome.status = SECTION_REFUSED;
    } else if (state.kind != FILE_KIND_REGULAR) {
        snprintf(outcome.why.text, sizeof outcome.why.text, "%s",
                 state.kind == FILE_KIND_FOLDER ? "it is a folder" : "it is not a regular file");
        outcome.status = SECTION_REFUSED;
    }
    if (outcome.status != SECTION_DONE) {
        return outcome;
    }
    outcome.fileSize = state.size;
    // Read into a scratch block first, so that a read that fails part-way
    // leaves the section as it was.
    const std::size_t wanted = sectionBytesWanted(state.size, blockLength);
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[wanted > 0 ? wanted : 1]);
    if (!scratch) {
        snprintf(outcome.why.text, sizeof outcome.why.text, "%s", "not enough memory");
        outcome.status = SECTION_FAILED;
        return outcome;
    }
    const long long got = readFromFile(file, scratch.get(), wanted, &outcome.why);
    if (got < 0) {
        outcome.status = SECTION_FAILED;
        return outcome;
    }
    const SectionImport laid = importSectionBytes(block, blockLength, scratch.get(), static_cast<std::size_t>(got));
    outcome.bytesUsed = laid.bytesUsed;
    outcome.bytesChanged = laid.bytesChanged;
    return outcome;
}
