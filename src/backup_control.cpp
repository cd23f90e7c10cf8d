// backup_control.cpp - GNU's backup CONTROL words read into a BackupControl.
#include "backup_control.h"

#include <cstring>

namespace {

struct ControlWord {
    const char *word;
    BackupControl control;
};

// GNU's words, in GNU's order.
const ControlWord CONTROL_WORDS[] = {
    {"none", BACKUP_NONE},         {"off", BACKUP_NONE},       {"simple", BACKUP_SIMPLE},
    {"never", BACKUP_SIMPLE},      {"existing", BACKUP_EXISTING}, {"nil", BACKUP_EXISTING},
    {"numbered", BACKUP_NUMBERED}, {"t", BACKUP_NUMBERED},
};

}  // namespace

bool parseBackupControl(const char *word, BackupControl *control)
{
    const std::size_t length = strlen(word);
    if (length == 0) {
        return false;
    }
    bool found = false;
    BackupControl match = BACKUP_NONE;
    for (const ControlWord &entry : CONTROL_WORDS) {
        if (strcmp(entry.word, word) == 0) {
            *control = entry.control;
            return true;
        }
        if (strncmp(entry.word, word, length) == 0) {
            if (found && match != entry.control) {
                return false;  // "n": none, never, nil or numbered
            }
            found = true;
            match = entry.control;
        }
    }
    if (found) {
        *control = match;
    }
    return found;
}

bool backupControlOf(const char *given, const char *environment, BackupControl *control, std::string *error)
{
    // As GNU cp: an empty CONTROL ("--backup=") is no word, and the
    // environment's is taken as for a plain --backup.
    const char *word = given != nullptr && given[0] != '\0' ? given : nullptr;
    const char *from = "--backup";
    if (word == nullptr && environment != nullptr && environment[0] != '\0') {
        word = environment;
        from = "VERSION_CONTROL";
    }
    if (word == nullptr) {
        *control = BACKUP_EXISTING;
        return true;
    }
    if (!parseBackupControl(word, control)) {
        *error = std::string("invalid argument '") + word + "' for '" + from +
                 "'; valid arguments are none, off, numbered, t, existing, nil, simple and never";
        return false;
    }
    return true;
}
