// forms/list.cpp - --list: each level's section table with the CRC-32 of
// every section, and the bytes past the level.
//
// Facts relied on: the CRC-32 is core/checksum.h's, the one zip and PNG
// use and the web page shows; the table's columns are fixed widths for
// the eleven sections of core/level_layout.h.
#include "core/checksum.h"
#include "forms/form_support.h"

#include <cstdio>
#include <string>

namespace {

template <typename... Values>
std::string formatted(const char *pattern, Values... values)
{
    char line[200];
    snprintf(line, sizeof line, pattern, values...);
    return line;
}

void reportListHead(ReportWriter *writer, const char *path, bool first)
{
    ReportRecord record = textRecord();
    record.text = std::string(first ? "" : "\n") + textName(&record, path) + ":\n" +
                  formatted("%7s  %-10s  %-7s  %6s  %s\n", "section", "file", "offset", "size", "crc32");
    writeRecord(writer, record);
}

void reportListed(ReportWriter *writer, const char *path, std::size_t row, std::uint32_t crc)
{
    const LevelSection &section = levelSections[row];
    ReportRecord record = sectionRecord(path, row);
    addCrc32(&record, "crc32", crc);
    record.text = formatted("%7zu  %-10s  0x%05zx  %6zu  %08lx\n", row + 1, section.fileName, section.offset,
                            section.size, static_cast<unsigned long>(crc));
    writeRecord(writer, record);
}

void reportListTail(ReportWriter *writer, const char *path, std::uint64_t tail)
{
    ReportRecord record = levelRecord(path);
    addStatus(&record, "listed");
    addCount(&record, "tail", tail);
    if (tail > 0) {
        record.text = formatted("   tail  %llu bytes past the level\n", static_cast<unsigned long long>(tail));
    }
    writeRecord(writer, record);
}

int listLevels(const CommandLine &line)
{
    ReportWriter writer = formWriter(line, stdout);
    std::unique_ptr<LevelFile> level = newLevel();
    if (!level) {
        reportLevelsFailed(&writer, line, 0);
        return EXIT_FAILED;
    }
    int code = EXIT_DONE;
    bool first = true;
    for (const char *path : line.operands) {
        if (!readLevel(path, level.get())) {
            reportLevelFailed(&writer, path);
            code = EXIT_FAILED;
            continue;
        }
        reportListHead(&writer, path, first);
        first = false;
        std::uint32_t crcs[LEVEL_SECTION_COUNT];
        levelSectionCrcs(level->image, crcs);
        for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
            reportListed(&writer, path, row, crcs[row]);
        }
        reportListTail(&writer, path, levelTailSize(*level));
    }
    return code;
}

}  // namespace

int runList(const CommandLine &line)
{
    return finish(listLevels(line), EXIT_FAILED);
}
