// forms/map.cpp - --map: a level drawn as an 8-bit BMP, one pixel per
// byte, the bytes that differ from another level in colour.
//
// Facts relied on: the map's rows, palette and pixels are core/level_map.h's
// (shared with the web page), the BMP is built whole in memory
// (make_bmp_idx) and written whole or not at all, never through
// write_bmp_idx, which would tell a failure on standard output; with "-o -"
// the image takes standard output and the report goes to standard error.
#include "common.h"
#include "core/level_diff.h"
#include "core/level_map.h"
#include "forms/form_support.h"
#include "forms/section_files.h"
#include "platform.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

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
    const std::string device = deviceNameOf(out.c_str());
    if (!device.empty()) {
        complain(out, "cannot create: it is the device " + device);
        return false;
    }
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

// How the bytes past the level differ between a level and the one it is
// compared with, if they do, in words: the map shows only the images.
Comparison reportTails(ReportWriter *writer, const LevelFile &a, const LevelFile &b)
{
    const std::uint64_t tailA = levelTailSize(a);
    const std::uint64_t tailB = levelTailSize(b);
    ReportRecord record = textRecord();
    if (tailA != tailB) {
        record.text = tailLengthsDiffLine(textName(&record, a.path), tailA, textName(&record, b.path), tailB) + "\n";
        writeRecord(writer, record);
        return Comparison::Different;
    }
    if (tailA == 0) {
        return Comparison::Same;
    }
    const Comparison tails = compareTails(a, b);
    if (tails == Comparison::Different) {
        record.text = tailsDifferLine(tailA) + "\n";
        writeRecord(writer, record);
    }
    return tails;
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
    const std::string out = toStdout                    ? std::string("standard output")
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
    ReportWriter writer = formWriter(line, toStdout ? stderr : stdout);
    ReportRecord record = textRecord();
    record.text = (toStdout ? out : textName(&record, out)) + ": " + std::to_string(width) + " x " +
                  std::to_string(height) + " map of " + textName(&record, line.operands[0]);
    if (other) {
        const std::size_t differing = countDifferingBytes(level->image, other->image);
        record.text += ", " + std::to_string(differing) + " " + plural(differing, "byte differs", "bytes differ") +
                       " from " + textName(&record, line.operands[1]);
    }
    record.text += "\n";
    writeRecord(&writer, record);
    if (other && reportTails(&writer, *level, *other) == Comparison::Trouble) {
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

}  // namespace

int runMap(const CommandLine &line)
{
    return finish(mapLevel(line), EXIT_FAILED);
}
