// main.cpp - the kadromix driver: reads the command line and hands it to
// the form it asks for, the interactive dialogue on one level or one of the
// batch forms. A usage error is told on standard error with a hint.
#include "cli.h"
#include "commands.h"
#include "kadromix.h"
#include "platform.h"

#include <cstdio>
#include <string>

#ifndef KADROMIX_VERSION
#define KADROMIX_VERSION "unknown"
#endif

int main(int argc, char **argv)
{
    platformInit();
    argv = platformArguments(argc, argv);

    CommandLine line;
    std::string error;
    if (parseCommandLine(argc, argv, &line, &error) != PARSE_OK) {
        fprintf(stderr, "kadromix: %s\nTry 'kadromix --help' for more information.\n", error.c_str());
        return EXIT_USAGE;
    }
    switch (line.mode) {
    case RUN_HELP:
        printHelp(stdout);
        return EXIT_DONE;
    case RUN_VERSION:
        printf("kadromix %s\n", KADROMIX_VERSION);
        return EXIT_DONE;
    case RUN_DIALOGUE:
        return runLevelDialogue(line.operands.empty() ? nullptr : line.operands[0], line.backup);
    default:
        return runBatchCommand(line);
    }
}
