// forms/help.cpp - --help (the text cli.cpp makes from the tables) and
// --version, in GNU's layout: name and version, copyright, licence,
// warranty.
//
// Facts relied on: KADROMIX_VERSION is the project's version, set by the
// build; a help that did not reach standard output is a failure.
#include "cli.h"
#include "report.h"

#include <cstdio>

#ifndef KADROMIX_VERSION
#define KADROMIX_VERSION "unknown"
#endif

int runHelp(const CommandLine &)
{
    printHelp(stdout);
    return checkedStandardOutput(EXIT_DONE, EXIT_FAILED);
}

int runVersion(const CommandLine &)
{
    printf("kadromix %s\n"
           "Copyright (C) 2026 the kadromix authors\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n",
           KADROMIX_VERSION);
    return checkedStandardOutput(EXIT_DONE, EXIT_FAILED);
}
