// kadromix.cpp - the level file tool's module: the one export/import core under the menu and the batch forms, the
// save/load section menu with its structure-file operations, the described
// dialogue from banner to pause, the ranged value prompts and the vehicle
// type names.
//
// Facts relied on: the eleven sections follow each other without gaps from
// offset 0 to LEVEL_FILE_SIZE; section files are raw copies named
// "exprNN.dat" in the current folder; keys come from the platform layer as
// codes 0..255 with Esc 27, or as KEY_IGNORED / KEY_END_OF_INPUT.
#include "kadromix.h"

#include "common.h"
#include "core/section_import.h"
#include "core/vehicle_names.h"
#include "level_file.h"
#include "platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>

// ---- Section transfer ------------------------------------------------------------

static SectionTransfer transferOutcome(int status)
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
                            std::size_t blockLength, const FileState *levelFile)
{
    SectionTransfer outcome = transferOutcome(SECTION_DONE);
    const int written = writeWholeFile(fileName, block, blockLength, levelFile, &outcome.why);
    if (written == WRITE_REFUSED) {
        outcome.status = SECTION_REFUSED;
    } else if (written == WRITE_FAILED) {
        outcome.status = SECTION_FAILED;
    }
    return outcome;
}

SectionTransfer importBlock(const char *fileName, unsigned char *block,
                            std::size_t blockLength, const FileState *levelFile)
{
    SectionTransfer outcome = transferOutcome(SECTION_DONE);
    FileHandle file = NO_FILE;
    FileState state;
    const int opened = openFileForReading(fileName, &file, &state, &outcome.why);
    if (opened == FILE_MISSING) {
        outcome.status = SECTION_MISSING;
        return outcome;
    }
    if (opened != FILE_DONE) {
        outcome.status = SECTION_REFUSED;
        return outcome;
    }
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
        closeFile(file);
        return outcome;
    }
    outcome.fileSize = state.size;
    // Read into a scratch block first, so that a read that fails part-way
    // leaves the section as it was.
    const std::size_t wanted = sectionBytesWanted(state.size, blockLength);
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[wanted > 0 ? wanted : 1]);
    long long got = -1;
    if (!scratch) {
        snprintf(outcome.why.text, sizeof outcome.why.text, "%s", "not enough memory");
    } else {
        got = readFromFile(file, scratch.get(), wanted, &outcome.why);
    }
    closeFile(file);
    if (got < 0) {
        outcome.status = SECTION_FAILED;
        return outcome;
    }
    const SectionImport laid = importSectionBytes(block, blockLength, scratch.get(), static_cast<std::size_t>(got));
    outcome.bytesUsed = laid.bytesUsed;
    outcome.bytesChanged = laid.bytesChanged;
    return outcome;
}

// ---- Structure files ----------------------------------------------------------

int saveStructureToFile(const char *defaultName, const unsigned char *block,
                        std::size_t blockLength, const FileState *levelFile)
{
    printf("\nEnter destination file name, ie \"%s\":", defaultName);
    const SectionTransfer outcome = exportBlock(defaultName, block, blockLength, levelFile);
    if (outcome.status == SECTION_REFUSED) {
        printf("\nOperation skipped - file creation error.\n");
        return 1;
    }
    if (outcome.status != SECTION_DONE) {
        // The previous file, if there was one, is still whole.
        printf("\nOperation skipped - file write error.\n");
        return 1;
    }
    printf("\nStructure saved as \"%s\".\n", defaultName);
    return 0;
}

int loadStructureFromFile(const char *defaultName, unsigned char *block,
                          std::size_t blockLength, const FileState *levelFile)
{
    printf("\nEnter source file name, ie \"%s\":", defaultName);
    const SectionTransfer outcome = importBlock(defaultName, block, blockLength, levelFile);
    if (outcome.status != SECTION_DONE) {
        printf("\nOperation skipped - file opening error.\n");
        return 1;
    }
    printf("\nStructure loaded from \"%s\".\n", defaultName);
    return 0;
}

// ---- Section menu ---------------------------------------------------------------

// The menus compare key codes as signed 8-bit characters, so codes 128 and
// above never match a digit or Esc. End of input counts as Esc, so that a
// script whose keys run out still leaves every menu.
int readMenuChoice(int firstKey, int lastKey)
{
    for (;;) {
        const int key = readKey();
        if (key == KEY_END_OF_INPUT) {
            return KEY_ESC;
        }
        if (key == KEY_IGNORED) {
            continue;
        }
        const int c = key >= 128 ? key - 256 : key;  // the code as a signed 8-bit char
        if (c == KEY_ESC || (c >= firstKey && c <= lastKey)) {
            return c;
        }
    }
}

// Section files that are one file under two names (expr03.dat a link to
// expr02.dat, say): saving both would leave one section in the other's
// file, loading both would read one file into two sections. Such rows are
// skipped, each with its usual skip message.
static void findSharedSectionFiles(bool shared[LEVEL_SECTION_COUNT])
{
    FileIdentity identities[LEVEL_SECTION_COUNT];
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        identities[row] = identifyFile(levelSections[row].fileName);
        shared[row] = false;
    }
    for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
        for (std::size_t other = 0; other < row; ++other) {
            if (sameIdentity(identities[row], identities[other])) {
                shared[row] = true;
                shared[other] = true;
            }
        }
    }
}

int editGlobalLevelParams(unsigned char *image, const FileState *levelFile)
{
    for (;;) {
        printf("\n\nSyndicate level file format decoder:\n");
        printf("1 - save\n");
        printf("2 - load\n");
        printf("Esc - %s\n", "Exit");
        printf("\nSelect what to edit:");

        const int key = readMenuChoice('1', '9');
        const int digit = key == KEY_ESC ? -1 : key - '0';
        if (digit < 0) {
            printf("\n\nExiting - have a nice play!\n");
            return 0;
        }

        printf("%d\n", digit);
        if (digit == 1) {
            printf("Saving files...\n");
            // Each file is written with signals held (writeWholeFile); the
            // report between them is not, so a reader that stops reading
            // never keeps a signal from ending the run.
            bool shared[LEVEL_SECTION_COUNT];
            findSharedSectionFiles(shared);
            for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
                const LevelSection &section = levelSections[row];
                if (shared[row]) {
                    printf("\nEnter destination file name, ie \"%s\":", section.fileName);
                    printf("\nOperation skipped - file creation error.\n");
                    continue;
                }
                saveStructureToFile(section.fileName, image + section.offset, section.size, levelFile);
            }
        } else if (digit == 2) {
            printf("Loading files...\n");
            bool shared[LEVEL_SECTION_COUNT];
            findSharedSectionFiles(shared);
            for (std::size_t row = 0; row < LEVEL_SECTION_COUNT; ++row) {
                const LevelSection &section = levelSections[row];
                if (shared[row]) {
                    printf("\nEnter source file name, ie \"%s\":", section.fileName);
                    printf("\nOperation skipped - file opening error.\n");
                    continue;
                }
                loadStructureFromFile(section.fileName, image + section.offset, section.size, levelFile);
            }
        } else {
            printf("\nUnknown function. Select one of known functions!\n");
        }
    }
}

// ---- The dialogue ------------------------------------------------------------------

static void printUsage()
{
    printf("Usage:\n");
    printf("  kadromix <levfile>\n");
}

// Everything from the banner to the exit code; `paused` tells whether the
// run already ended with a pause of its own.
static int dialogue(const char *levelPath, BackupControl backup, bool *paused)
{
    *paused = false;
    printf("\nBullfrog Syndicate level files decoder");
    printf("\n-------------------------------\n");
    if (levelPath == nullptr) {
        printf("Not enought parameters.\n");
        printUsage();
        return 1;
    }

    std::unique_ptr<LevelFile> level(new (std::nothrow) LevelFile);
    if (!level) {
        printf("\nCannot read level file \"%s\" - %s.\n", levelPath, "not enough memory");
        return 1;
    }
    std::uint64_t bytesRead = 0;
    ErrorText why;
    const int read = readLevelFile(levelPath, level.get(), &bytesRead, &why);
    if (read == LEVEL_CANNOT_OPEN) {
        printf("\nCannot open level file!\n");
        return 1;
    }
    printf("Reading level file...");
    if (read == LEVEL_CANNOT_READ) {
        printf("\nCannot read level file \"%s\" - %s.\n", levelPath, why.text);
        return 1;
    }
    if (read == LEVEL_TOO_SHORT) {
        printf("\nLevel file \"%s\" is too short - %llu bytes, expected %zu.\n", levelPath,
               static_cast<unsigned long long>(bytesRead), LEVEL_FILE_SIZE);
        return 1;
    }
    printf("done.\n");

    printf("%d. DO THING\n", 1);
    printf("Esc - %s\n", "Exit");
    printf("\nEnter player number:");

    const int key = readMenuChoice('1', '2');
    if (key == KEY_ESC) {
        printf("\n\nExiting without saving - have a nice play!\n");
        return 0;
    }
    const int choice = key - '1';
    printf("%d\n", choice + 1);

    if (choice == 0) {
        editGlobalLevelParams(level->image, &level->state);
    }

    // A signal that comes during the rewrite waits until the user has been
    // told what became of the level; then it ends the run, without a pause.
    // Telling it never keeps signals held (see tellHeldOutcome).
    std::string backupPath;
    holdSignals();
    int rewritten = REPLACE_FAILED;
    if (chooseLevelBackup(*level, backup, &backupPath, &why) == FILE_DONE) {
        rewritten = rewriteLevelFile(*level, backupPath.empty() ? nullptr : backupPath.c_str(), &why);
    }
    const bool told = tellHeldOutcome();
    if (rewritten != REPLACE_DONE) {
        printf("\nCannot rewrite level file \"%s\" - %s. The file was left as it was.\n",
               levelPath, why.text);
    } else {
        printf("\nSavegame file has been rewritten. Execution complete.\n");
    }
    fflush(stdout);
    endHeldOutcome(told);
    if (rewritten != REPLACE_DONE) {
        return 1;
    }
    pauseForKey();
    *paused = true;
    return 0;
}

int runLevelDialogue(const char *levelPath, BackupControl backup)
{
    bool paused = false;
    const int code = dialogue(levelPath, backup, &paused);
    if (!paused) {
        pauseIfConsoleClosesWithUs();
    }
    return code;
}

// ---- Value prompts ---------------------------------------------------------------

// The separators of scanf's "%s" in the C locale, spelled out so that where
// a word ends never depends on a locale.
static bool isWordSeparator(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using WordBuffer = std::unique_ptr<char, void (*)(void *)>;

// Takes the next word from standard input the way scanf's "%s" does. It reads
// through stdio's stdin because the key reader does too: a byte buffered by
// one is then never lost to, or read again by, the other. The separator that
// ends the word is put back, so the rest of the line is left for whatever
// reads next. The word is held whole, whatever its length. Returns null when
// input ends before a word starts, or when memory for the word runs out; the
// word is then still read to its end so that the next read starts after it.
static WordBuffer readWord()
{
    WordBuffer word(nullptr, free);
    int c = readInputByte();
    while (c != EOF && isWordSeparator(c)) {
        c = readInputByte();
    }
    if (c == EOF) {
        return word;
    }
    std::size_t length = 0;
    std::size_t capacity = 0;
    bool outOfMemory = false;
    while (c != EOF && !isWordSeparator(c)) {
        if (!outOfMemory && length + 1 >= capacity) {
            const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
            char *bigger = grown > capacity ? static_cast<char *>(realloc(word.get(), grown)) : nullptr;
            if (bigger == nullptr) {
                outOfMemory = true;
            } else {
                static_cast<void>(word.release());  // realloc already moved or freed the old block
                word.reset(bigger);
                capacity = grown;
            }
        }
        if (!outOfMemory) {
            word.get()[length++] = static_cast<char>(c);
        }
        c = readInputByte();
    }
    if (c != EOF) {
        ungetc(c, stdin);
    }
    if (outOfMemory) {
        word.reset();
        return word;
    }
    word.get()[length] = '\0';
    return word;
}

static unsigned int digitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<unsigned int>(c - 'A' + 10);
    }
    return 16;  // fits no base
}

// scanf's "%i" stores a number too wide for its int by wrapping it, or with
// undefined behaviour; here such a number simply does not parse, so that
// "4294967297" can never sneak into a range as 1.
int parseIntegerWord(const char *word, std::int32_t *value)
{
    const char *p = word;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    unsigned int base = 10;
    bool sawDigit = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // The longest prefix that is a number counts, so a lone "0x" (or
        // "0xg") is the 0 in front of the x, as strtol reads it.
        base = 16;
        sawDigit = true;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    std::uint64_t magnitude = 0;
    for (; digitValue(*p) < base; ++p) {
        sawDigit = true;
        // magnitude stays at most 2^31 here, so the next step fits 64 bits.
        magnitude = magnitude * base + digitValue(*p);
        if (magnitude > limit) {
            return 0;
        }
    }
    if (!sawDigit) {
        return 0;
    }
    const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude);
    *value = static_cast<std::int32_t>(signedValue);
    return 1;
}

// NaN and the infinities are refused, typed ("nan", "inf") or reached by
// overflow ("1e999"): no level field can hold them, and NaN would slip past
// any range test written the other way round. A number too small for a float
// is kept as the float strtof rounds it to (zero or a subnormal).
int parseRealWord(const char *word, float *value)
{
    // A word never starts with a separator; strtof would skip one.
    if (isWordSeparator(static_cast<unsigned char>(word[0]))) {
        return 0;
    }
    char *end = nullptr;
    const float parsed = strtof(word, &end);
    if (end == word || !std::isfinite(parsed)) {
        return 0;
    }
    *value = parsed;
    return 1;
}

// The value reported for input that did not parse: below the range, and
// negative even when the range starts above zero. For a range starting at
// INT32_MIN nothing lies below it, so INT32_MIN itself is used; the prompt
// rejects unparsed input by its parsed flag, never by this value alone.
static std::int32_t integerPreset(std::int32_t min)
{
    const std::int64_t below = static_cast<std::int64_t>(min) - 1;
    if (below >= 0) {
        return -1;
    }
    return below < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(below);
}

int getUsrUValue(std::int32_t min, std::int32_t max, std::int32_t *answer)
{
    *answer = integerPreset(min);
    printf("Enter new value (%d..%d):", min, max);
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseIntegerWord(word.get(), answer) != 0;
    if (!parsed || *answer < min || *answer > max) {
        printf("\nValue %d out of range, ignored.\n", *answer);
        return 0;
    }
    printf("\nValue %d accepted.\n", *answer);
    return 1;
}

// Same dialogue for a real number. For a very negative min, min - 1 rounds
// back to min and the pre-set lies inside the range; the parsed flag keeps
// unparsed input out all the same.
int getUsrFValue(float min, float max, float *answer)
{
    float preset = min - 1.0f;
    if (preset > -1.0f) {
        preset = -1.0f;
    }
    *answer = preset;
    printf("Enter new value (%f..%f):", static_cast<double>(min), static_cast<double>(max));
    fflush(stdout);
    const WordBuffer word = readWord();
    const bool parsed = word != nullptr && parseRealWord(word.get(), answer) != 0;
    if (parsed && min <= *answer && *answer <= max) {
        printf("\nValue %f saved.\n", static_cast<double>(*answer));
        return 1;
    }
    printf("\nValue %f out of range, ignored.\n", static_cast<double>(*answer));
    return 0;
}

// A range may be wider than the field (0..300 for a byte); the field keeps
// the low bits of the accepted value, as the level format stores it.
int getUsr8bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest)
{
    std::int32_t value = 0;
    if (getUsrUValue(min, max, &value) == 0) {
        return 0;
    }
    dest[0] = static_cast<unsigned char>(static_cast<std::uint32_t>(value) & 0xFFu);
    return 1;
}

int getUsr16bitUValueTo(std::int32_t min, std::int32_t max, unsigned char *dest)
{
    std::int32_t value = 0;
    if (getUsrUValue(min, max, &value) == 0) {
        return 0;
    }
    write_short_le_buf(dest, static_cast<std::uint32_t>(value));  // keeps the low 16 bits
    return 1;
}

// ---- Vehicle type names ------------------------------------------------------

const char *getCarType(unsigned int code)
{
    return vehicleName(code);
}
