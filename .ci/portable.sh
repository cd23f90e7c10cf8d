#!/usr/bin/env bash
# Builds the tool without the POSIX code's Linux-only paths (preset
# portable: copy_file_range for the tail copy, getdents64 for reading a
# folder, renameat2 for swapping a level and its backup) and runs the whole
# suite on the fallbacks macOS and the BSDs run instead, so that code is
# tested on every CI run. Kept cheap: -O1, no sanitizers, nothing shared
# with the other builds. Checks first that the fast paths really are gone
# from the binary, or the run would prove nothing.
#
# Needs what the test preset needs (tools/test-deps); .ci/run installs it
# before this runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset portable
cmake --build --preset portable
for call in copy_file_range getdents64 renameat2; do
    if nm -D --undefined-only build/portable/kadromix | grep -qw "$call"; then
        echo "build/portable/kadromix still calls $call" >&2
        exit 1
    fi
done
ctest --preset portable
