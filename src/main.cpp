// main.cpp - the kadromix driver: reads the command line and hands it to
// the form it asks for, the interactive dialogue on one level or one of the
// batch forms. A usage error is told on standard error with a hint. A
// console window that closes with the process waits for a key at the end.
#include "cli.h"
#include "commands.h"
#include "kadromix.h"
#include "platform.h"
#include "report.h"

#include <cstdio>
#include <string>

#ifndef KADROMIX_VERSION
#define KADROMIX_VERSION "unknown"
#endif

// Every ending but the dialogue's (which knows whether it paused already)
// goes through here, so a console window of our own stays until the last
// words have been read.
static int endedWithoutPause(int code)
{
    fflush(stdout);
    pauseIfConsoleClosesWithUs();
    return code;
}

int main(int argc, char **argv)
{
    platformInit();
    argv = platformArguments(argc, argv);

    CommandLine line;
    std::string error;
    if (parseCommandLine(argc, argv, &line, &error) != PARSE_OK) {
        fprintf(stderr, "kadromix: %s\nTry 'kadromix --help' for more information.\n", error.c_str());
        return endedWithoutPause(EXIT_USAGE);
    }
    switch (line.mode) {
    case RUN_HELP:
        printHelp(stdout);
        return endedWithoutPause(checkedStandardOutput(EXIT_DONE, EXIT_FAILED));
    case RUN_VERSION:
        // The layout of GNU's --version: name and version, copyright,
        // licence, warranty.
        printf("kadromix %s\n"
               "Copyright (C) 2026 the kadromix authors\n"
               "License MIT: <https://opensource.org/licenses/MIT>.\n"
               "This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n",
               KADROMIX_VERSION);
        return endedWithoutPause(checkedStandardOutput(EXIT_DONE, EXIT_FAILED));
    case RUN_DIALOGUE:
        return runLevelDialogue(line.operands.empty() ? nullptr : line.operands[0], line.backupControl);
    default:
        return endedWithoutPause(runBatchCommand(line));
    }
}
