#!/usr/bin/env bash
# Runs the README's first command (build the tool, start it on the demo
# level) in a fresh copy of the tree with every test-only package hidden, as
# on a machine that has never had them: building the tool must not need
# anything the tests need.
#
# The hiding is real, not a flag: in a mount namespace of this script's own
# an empty folder is mounted over each folder that GoogleTest, GoogleMock,
# stb and Google Benchmark install headers, sources or CMake packages into
# (and an empty file over libdeflate's header, which the tool can do
# without).
# Their static libraries and .pc files stay visible, but without headers
# and package files neither find_package nor find_path can use them. The
# machine itself is not changed. As a control, the test build must then fail
# to configure; if it does not, the hiding did not work and this check fails.
# Where no mount namespace can be made this check fails too: it never skips.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != --hidden ]]; then
    started=$SECONDS
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kadromix-fresh-XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    # The tracked and new files of the tree, no build folders: what a clone has.
    mkdir "$scratch/src"
    tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$scratch/src"
    if ((EUID == 0)); then
        namespace=(unshare --mount)
    else
        namespace=(unshare --map-root-user --mount)
    fi
    if ! "${namespace[@]}" true; then
        echo "cannot make a mount namespace with '${namespace[*]}' here, so the test-only" >&2
        echo "packages cannot be hidden: the fresh-machine check of the run command did not run" >&2
        exit 1
    fi
    "${namespace[@]}" "$PWD/.ci/fresh-machine.sh" --hidden "$scratch" "$( ((EUID == 0)) && echo root || echo ordinary)"
    echo "== run command checked without the test-only packages in $((SECONDS - started)) s"
    exit 0
fi

# ---- inside the mount namespace ----
scratch=$2
user=$3  # who started the check: root, or an ordinary user mapped to root
multiarch=$(g++ -print-multiarch 2>/dev/null || true)
multiarch=${multiarch:-x86_64-linux-gnu}
hidden=(/usr/include/stb /usr/include/gtest /usr/include/gmock /usr/include/benchmark
        /usr/src/gtest /usr/src/gmock /usr/src/googletest
        "/usr/lib/$multiarch/cmake/GTest" "/usr/lib/$multiarch/cmake/benchmark")
mkdir "$scratch/empty"
echo "== hiding the test-only packages"
for folder in "${hidden[@]}"; do
    if [[ -d $folder ]]; then
        mount --bind "$scratch/empty" "$folder"
        echo "  $folder"
    fi
done
# libdeflate-dev (which tools/test-deps installs) puts its header straight
# into /usr/include: an empty file over it declares nothing, so the build
# takes zlib's CRC-32, as on a machine without the package.
if [[ -e /usr/include/libdeflate.h ]]; then
    : >"$scratch/empty-header"
    mount --bind "$scratch/empty-header" /usr/include/libdeflate.h
    echo "  /usr/include/libdeflate.h (an empty file over it)"
fi
for file in /usr/include/stb/stb_image.h /usr/include/gtest/gtest.h /usr/include/gmock/gmock.h \
            "/usr/lib/$multiarch/cmake/GTest/GTestConfig.cmake" /usr/include/benchmark/benchmark.h; do
    if [[ -e $file ]]; then
        echo "$file is still visible after hiding" >&2
        exit 1
    fi
done

# The command exactly as the README shows it, the first shell block. Its
# last step is the interactive tool; with no input it takes the end of
# input for Esc and leaves without touching the level file.
command=$(awk '/^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$scratch/src/README.md")
if [[ -z $command || $command == *$'\n'* ]]; then
    echo "the README's first shell block is not one command line: '$command'" >&2
    exit 1
fi
echo "== README run command: $command"
cd "$scratch/src"
if ! bash -c "$command" </dev/null >"$scratch/run.log" 2>&1; then
    cat "$scratch/run.log" >&2
    echo "the README's run command failed without the test-only packages" >&2
    exit 1
fi
tail -n 4 "$scratch/run.log"
if grep -q "CRC-32 through libdeflate: ON" "$scratch/run.log"; then
    echo "the run command's build found libdeflate although it was hidden" >&2
    exit 1
fi
for expected in "Bullfrog Syndicate level files decoder" "Exiting without saving - have a nice play!"; do
    if ! grep -qF "$expected" "$scratch/run.log"; then
        echo "the tool did not start on the demo level: no \"$expected\" in its output" >&2
        exit 1
    fi
done

echo "== control: the test build must not configure now"
if cmake --preset dev -B "$scratch/control" >"$scratch/control.log" 2>&1; then
    cat "$scratch/control.log" >&2
    echo "the test build configured with the test-only packages hidden: the hiding did not work" >&2
    exit 1
fi
grep -m 1 -E "Could NOT find GTest|stb_image.h" "$scratch/control.log" || {
    cat "$scratch/control.log" >&2
    echo "the test build failed, but not for want of a hidden package" >&2
    exit 1
}

# The first half of the README's test command on the same machine: with the
# test-only packages also gone from dpkg's database and pexpect from every
# Python the tests could use, tools/test-deps must name them. apt-get is a
# stand-in that records what it is asked, so nothing is installed.
echo "== tools/test-deps without the test-only packages"
awk -v RS= -v ORS='\n\n' '!/^Package: (libgtest-dev|libgmock-dev|libstb-dev)\n/' \
    /var/lib/dpkg/status >"$scratch/status"
mount --bind "$scratch/status" /var/lib/dpkg/status
for python in "$(command -v python3 || true)" /usr/bin/python3; do
    for _ in 1 2 3; do
        [[ -n $python && -x $python ]] || break
        site=$("$python" -c "import os, pexpect; print(os.path.dirname(os.path.dirname(pexpect.__file__)))" 2>/dev/null) || break
        mount --bind "$scratch/empty" "$site"
        echo "  pexpect's $site for $python"
    done
done
expected="libgtest-dev libgmock-dev libstb-dev python3-pexpect"
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.log"\n' "$scratch" >"$scratch/bin/apt-get"
chmod 755 "$scratch/bin/apt-get"
if ! PATH="$scratch/bin:$PATH" tools/test-deps </dev/null >"$scratch/deps-root.log" 2>&1; then
    cat "$scratch/deps-root.log" >&2
    echo "tools/test-deps failed as root" >&2
    exit 1
fi
printf 'update -qq\ninstall -y -qq --no-install-recommends %s\n' "$expected" >"$scratch/apt-get.expected"
if ! diff -u "$scratch/apt-get.expected" "$scratch/apt-get.log"; then
    echo "tools/test-deps as root did not ask apt-get for an update and then the missing packages" >&2
    exit 1
fi
echo "  as root: apt-get update, then apt-get install $expected"
if [[ $user == ordinary ]]; then
    # Started by an ordinary user, the namespace maps that user to root and
    # holds no other user to drop to.
    echo "  as an ordinary user: not checked here, run this as root to check it"
else
    status=0
    setpriv --reuid=nobody --regid=nogroup --clear-groups tools/test-deps </dev/null >"$scratch/deps-user.log" 2>&1 || status=$?
    if ((status == 0)) || ! grep -qxF "    sudo apt-get install $expected" "$scratch/deps-user.log"; then
        cat "$scratch/deps-user.log" >&2
        echo "tools/test-deps as an ordinary user did not fail with the one sudo line (exit $status)" >&2
        exit 1
    fi
    echo "  as an ordinary user: exit $status and: sudo apt-get install $expected"
fi
