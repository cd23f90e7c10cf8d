// main.cpp - the kadromix driver: hands the command line to the dialogue,
// which reads one level file, asks what to do, lends the image to the
// section menu and writes it back.
#include "kadromix.h"
#include "platform.h"

#include <cstdio>
#include <cstring>

#ifndef KADROMIX_VERSION
#define KADROMIX_VERSION "unknown"
#endif

int main(int argc, char **argv)
{
    platformInit();
    argv = platformArguments(argc, argv);

    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("kadromix %s\n", KADROMIX_VERSION);
        return 0;
    }
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("\nBullfrog Syndicate level files decoder");
        printf("\n-------------------------------\n");
        printf("Usage:\n");
        printf("  kadromix <levfile>\n");
        return 0;
    }
    return runLevelDialogue(argc >= 2 ? argv[1] : nullptr, false);
}
