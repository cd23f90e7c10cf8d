// main.cpp - the kadromix driver: reads the command line and runs the form
// it chose from the table of forms (the interactive dialogue on one level,
// a batch form, --help or --version). A usage error is told on standard
// error with a hint. A console window that closes with the process waits
// for a key at the end.
#include "cli.h"
#include "platform.h"

#include <cstdio>
#include <string>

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
    const int code = line.form->run(line);
    return line.form->ownPause ? code : endedWithoutPause(code);
}
