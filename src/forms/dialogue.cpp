// forms/dialogue.cpp - the form no option chooses: the interactive dialogue
// (dialogue.cpp) on the first level given.
//
// Facts relied on: the dialogue prints its own usage when no level is
// given; the table gives it at most one (a second is a usage error, never
// a level silently left alone); it ends with a pause of its own.
#include "cli.h"
#include "kadromix.h"

int runDialogue(const CommandLine &line)
{
    return runLevelDialogue(line.operands.empty() ? nullptr : line.operands[0], line.backupControl);
}
