// forms/textconv.cpp - --textconv LEVEL: the level as the stable text of
// core/level_text.h on standard output, for git's diff.<driver>.textconv
// ("kadromix --textconv %f" is what git runs) and for any text tool.
//
// Facts relied on: the text is made in core; a tail past the first
// LEVEL_TEXT_HEX_TAIL_MAX bytes is read and summed block by block, never
// held whole, so a file of any size is shown; a file shorter than a level
// is shown too (git runs the driver for every file the attributes name, and
// a diff must not fail on one of them). A file that changes while it is
// read is refused rather than shown half old, half new.
#include "core/checksum.h"
#include "core/level_text.h"
#include "core/patch.h"
#include "forms/form_support.h"
#include "forms/merge_support.h"
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool put(const std::string &text)
{
    return fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int textOfFile(const CommandLine &line)
{
    Layout layout;
    if (line.layout != nullptr && !readMergeLayout(line, &layout)) {
        return EXIT_USAGE;
    }
    const char *path = line.operands[0];
    FileHandle file = NO_FILE;
    FileState state;
    ErrorText why;
    if (openFileForReading(path, &file, &state, &why) != FileResult::done) {
        complain(path, std::string("cannot open: ") + why.text);
        return EXIT_FAILED;
    }
    const auto refuse = [&](const std::string &reason) {
        complain(path, reason);
        closeFile(file);
        return EXIT_FAILED;
    };
    if (state.kind != FILE_KIND_REGULAR) {
        return refuse(state.kind == FILE_KIND_FOLDER ? "cannot read: it is a folder"
                                                     : "cannot read: it is not a regular file");
    }
    const std::uint64_t headSize = levelTextHeadSize(state.size);
    std::vector<unsigned char> head;
    if (!reserveBytes(&head, static_cast<std::size_t>(headSize))) {
        return refuse("not enough memory to read it");
    }
    head.resize(static_cast<std::size_t>(headSize));
    const long long got = readFromFile(file, head.data(), head.size(), &why);
    if (got < 0) {
        return refuse(std::string("cannot read: ") + why.text);
    }
    if (static_cast<std::uint64_t>(got) != headSize) {
        return refuse("cannot read: it changed size while it was read");
    }
    std::string text;
    levelTextHead(head.data(), state.size, line.layout != nullptr ? &layout : nullptr, &text);
    if (!put(text)) {
        closeFile(file);
        return EXIT_FAILED;  // told by finish()
    }
    std::vector<unsigned char> block(LEVEL_TEXT_BLOCK + 1);
    for (std::uint64_t at = headSize; at < state.size; at += LEVEL_TEXT_BLOCK) {
        const std::size_t size =
            static_cast<std::size_t>(state.size - at < LEVEL_TEXT_BLOCK ? state.size - at : LEVEL_TEXT_BLOCK);
        const long long read = readFromFile(file, block.data(), size, &why);
        if (read < 0) {
            return refuse(std::string("cannot read: ") + why.text);
        }
        if (static_cast<std::size_t>(read) != size) {
            return refuse("cannot read: it changed size while it was read");
        }
        text.clear();
        levelTextBlock(at, size, crc32Of(block.data(), size), state.size, &text);
        if (!put(text)) {
            closeFile(file);
            return EXIT_FAILED;
        }
    }
    // One byte more than it had: a file still growing is not shown as if whole.
    const long long more = readFromFile(file, block.data(), 1, &why);
    closeFile(file);
    if (more != 0) {
        complain(path, "cannot read: it changed size while it was read");
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

}  // namespace

int runTextconv(const CommandLine &line)
{
    return finish(textOfFile(line), EXIT_FAILED);
}
