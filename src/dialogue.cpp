// dialogue.cpp - the interactive dialogue from banner to pause, the
// save/load section menu it runs, and the structure-file operations the menu
// calls once per section.
//
// Facts relied on: the eleven sections follow each other without gaps from
// offset 0 to LEVEL_FILE_SIZE; section files are raw copies named
// "exprNN.dat" in the current folder, moved by exportBlock and importBlock;
// keys come from the platform layer as codes 0..255 with Esc 27, or as
// KEY_IGNORED / KEY_END_OF_INPUT; the level is read and rewritten only
// through level_file.h.
#include "kadromix.h"

#include "level_file.h"
#include "platform.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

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
    const LevelRead read = readLevelFile(levelPath, level.get(), &bytesRead, &why);
    if (read == LevelRead::cannotOpen) {
        printf("\nCannot open level file!\n");
        return 1;
    }
    printf("Reading level file...");
    if (read == LevelRead::cannotRead) {
        printf("\nCannot read level file \"%s\" - %s.\n", levelPath, why.text);
        return 1;
    }
    if (read == LevelRead::tooShort) {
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
    holdSignals();
    const RewriteResult rewritten = rewriteLevelWithBackup(*level, backup, nullptr);
    const bool told = tellHeldOutcome();
    for (const std::string &note : rewritten.notes) {
        fflush(stdout);
        fprintf(stderr, "kadromix: %s: %s\n", levelPath, note.c_str());
    }
    if (rewritten.status != RewriteStatus::done) {
        printf("\nCannot rewrite level file \"%s\" - %s. The file was left as it was.\n",
               levelPath, rewritten.why.text);
    } else {
        printf("\nSavegame file has been rewritten. Execution complete.\n");
    }
    fflush(stdout);
    endHeldOutcome(told);
    if (rewritten.status != RewriteStatus::done) {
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
