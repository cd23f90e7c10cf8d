// piped_keys.h - the key read of both platforms when standard input is not
// a console (a pipe, a file, /dev/null): one byte is one key, no decoding,
// no waiting beyond what readInputByte does.
//
// The end is remembered here rather than left to the stream's end-of-file
// flag, which not every C library keeps set, so that no later read can
// block on a source that has already ended.
#ifndef KADROMIX_PIPED_KEYS_H
#define KADROMIX_PIPED_KEYS_H

#include "platform.h"

#include <cstdio>

inline int readPipedKey()
{
    static bool ended = false;
    if (ended) {
        return KEY_END_OF_INPUT;
    }
    const int byte = readInputByte();
    if (byte == EOF) {
        ended = true;
        return KEY_END_OF_INPUT;
    }
    return byte;
}

#endif
