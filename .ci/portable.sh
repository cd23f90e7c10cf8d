#!/usr/bin/env bash
# Builds the tool without the POSIX code's Linux-only paths (preset
# portable: copy_file_range for the tail copy, getdents64 for reading a
# folder, renameat2 for swapping a level and its backup) and runs the
# end-to-end suite on the fallbacks macOS and the BSDs run instead, so that
# code is tested on every CI run. Only the end-to-end tests: they are the
# ones that reach the platform layer (the unit tests run the core and the
# rewrite over a fake platform, the same in every build, and pass in the
# README build). Kept cheap: -O1, no sanitizers, nothing shared with the
# other builds. Checks first that the fast paths really are gone from the
# binary, or the run would prove nothing.
#
# Needs what the test preset needs (tools/test-deps); .ci/run installs it
# before this runs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset portable
cmake --build --preset portable --target kadromix make_demo_level kadromix_fault_inject bash_completion
for call in copy_file_range getdents64 renameat2; do
    if nm -D --undefined-only build/portable/kadromix | grep -qw "$call"; then
        echo "build/portable/kadromix still calls $call" >&2
        exit 1
    fi
done
ctest --preset portable --tests-regex '^e2e\.'
