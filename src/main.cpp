// main.cpp - the kadromix driver: reads one level file into memory, asks
// what to do, lends the image to the section menu and writes it back.
//
// Facts relied on: a level file holds at least LEVEL_FILE_SIZE bytes; any
// bytes past them are not part of the level but belong to the file, so they
// are kept and written back unchanged. The rewrite goes through the platform
// layer, which never leaves the level file half-written.
#include "kadromix.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

#ifndef KADROMIX_VERSION
#define KADROMIX_VERSION "unknown"
#endif

int main(int argc, char **argv)
{
    platformInit();

    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("kadromix %s\n", KADROMIX_VERSION);
        return 0;
    }

    printf("\nBullfrog Syndicate level files decoder");
    printf("\n-------------------------------\n");

    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage:\n");
        printf("  kadromix <levfile>\n");
        return 0;
    }
    if (argc < 2) {
        printf("Not enought parameters.\n");
        printf("Usage:\n");
        printf("  kadromix <levfile>\n");
        return 1;
    }
    const char *levelPath = argv[1];

    FILE *levelFile = fopen(levelPath, "rb");
    if (levelFile == nullptr) {
#ifdef _WIN32
        // Windows refuses to open a folder as a file at all, where POSIX
        // opens it and fstat below names it; name it here the same way.
        struct stat folderInfo;
        if (stat(levelPath, &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode)) {
            printf("Reading level file...");
            printf("\nCannot read level file \"%s\" - %s.\n", levelPath, "it is a folder");
            return 1;
        }
#endif
        printf("\nCannot open level file!\n");
        return 1;
    }
    printf("Reading level file...");

    // The whole file is read in one block: the level image is its first
    // LEVEL_FILE_SIZE bytes, anything after them rides along untouched.
    const char *problem = nullptr;
    long long fileSize = 0;
    struct stat info;
    if (fstat(fileno(levelFile), &info) != 0) {
        problem = strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        problem = "it is a folder";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "it is not a regular file";
    } else {
        fileSize = static_cast<long long>(info.st_size);
    }
    const std::size_t bufferSize =
        fileSize > static_cast<long long>(LEVEL_FILE_SIZE) ? static_cast<std::size_t>(fileSize) : LEVEL_FILE_SIZE;
    std::unique_ptr<unsigned char[]> fileBytes;
    std::size_t bytesRead = 0;
    if (problem == nullptr) {
        fileBytes.reset(new (std::nothrow) unsigned char[bufferSize]);
        if (!fileBytes) {
            problem = "not enough memory to hold it";
        } else {
            bytesRead = fread(fileBytes.get(), 1, bufferSize, levelFile);
            if (ferror(levelFile) != 0) {
                problem = strerror(errno);
            }
        }
    }
    fclose(levelFile);
    if (problem != nullptr) {
        printf("\nCannot read level file \"%s\" - %s.\n", levelPath, problem);
        return 1;
    }
    if (bytesRead < LEVEL_FILE_SIZE) {
        printf("\nLevel file \"%s\" is too short - %zu bytes, expected %zu.\n",
               levelPath, bytesRead, LEVEL_FILE_SIZE);
        return 1;
    }
    printf("done.\n");
    unsigned char *image = fileBytes.get();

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
        editGlobalLevelParams(image);
    }

    char reason[512];
    if (replaceFileContents(levelPath, image, bytesRead, reason, sizeof reason) != 0) {
        printf("\nCannot rewrite level file \"%s\" - %s. The file was left as it was.\n",
               levelPath, reason);
        return 1;
    }
    printf("\nSavegame file has been rewritten. Execution complete.\n");
    pauseForKey();
    return 0;
}
