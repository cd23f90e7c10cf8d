#!/usr/bin/env bash
# Cross-builds the Windows kadromix.exe with mingw-w64 together with its
# platform tests and console driver (preset windows-tests), checks that the
# .exe needs no DLL beside the system's, and runs under wine, headless, in a
# wine prefix of its own that is removed afterwards: the platform unit
# tests, the pipe-driven end-to-end tests and batch forms, the Windows file,
# file-name, patch and records tests, and the console tests (on a
# pseudo-terminal made by script(1), which is how wine gives a program a
# console without a display).
#
# Layouts are read with libyaml, which Debian does not ship for mingw-w64:
# the build fetches Debian's source tarball of it once (checked against its
# SHA-256, kept in build/downloads) and builds it static with the tool
# (cmake/libyaml-mingw.cmake).
#
# Needs the Debian packages below. They are installed by .ci/run; with
# --install this script installs whichever are missing itself.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build python3 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest bsdutils wine wine64)

if [[ "${1:-}" == "--install" ]]; then
    missing=()
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
elif [[ $# -gt 0 ]]; then
    echo "usage: $0 [--install]" >&2
    exit 2
fi

for tool in cmake ninja python3 timeout script x86_64-w64-mingw32-objdump wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool not found; install ${packages[*]} (or run $0 --install)" >&2
        exit 1
    fi
done

started=$SECONDS

echo "== cross-build (preset windows-tests)"
timeout 300 cmake --workflow --preset windows-tests
build=build/windows-tests
exe=$build/kadromix.exe

# Static libgcc/libstdc++/winpthread: the .exe must run on its own. Anything
# but the system's own DLLs in the import table means someone would have to
# ship it beside the .exe.
echo "== imported DLLs"
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
if ((${#dlls[@]} == 0)); then
    echo "no DLL names found in $exe: the import table could not be read" >&2
    exit 1
fi
unexpected=()
for dll in "${dlls[@]}"; do
    echo "  $dll"
    case "${dll,,}" in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | ntdll.dll | shell32.dll) ;;
        *) unexpected+=("$dll") ;;
    esac
done
if ((${#unexpected[@]})); then
    echo "$exe needs DLLs that Windows does not have: ${unexpected[*]}" >&2
    exit 1
fi

echo "== wine prefix"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/kadromix-wine-XXXXXX")
export WINEPREFIX
cleanup() {
    exec 9>&- 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer at prefix creation
export WINEARCH=win64
# Wine turns the command line's bytes into UTF-16 by the locale: the name
# tests give it UTF-8.
export LC_ALL=C.UTF-8
# The server is started first and kept running: the services that the first
# wine process starts (winedevice, explorer) inherit its standard streams and
# live as long as the server. Started from the test runner instead, they would
# hold each test's stdout pipe open for seconds after the tool has exited.
wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 120 wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1; then
    cat "$WINEPREFIX/wineboot.log" >&2
    echo "wineboot could not create the wine prefix" >&2
    exit 1
fi
# Wine's desktop process (explorer.exe) ends about a minute after the last
# program has used it, and the next console program then starts it again
# inside its own terminal, where it outlives the program by some 10 s:
# script(1) waits for it, and each console case took 10 s instead of half
# of one. A program that waits for ever, outside any terminal, keeps the
# desktop from going idle; it ends when its FIFO is closed, or with the
# server.
mkfifo "$WINEPREFIX/desktop-holder"
wine cmd.exe /c pause <"$WINEPREFIX/desktop-holder" >/dev/null 2>&1 &
exec 9>"$WINEPREFIX/desktop-holder"
echo "  ready after $((SECONDS - started)) s"

# Debian's wine now and then fails to set a process up before its first
# instruction (its brk heap lands on the shared user data page; see
# tests/e2e/kadromix_harness.py): exit 1, no output, and with err+virtual on
# just the one line below. Such a start, and nothing else, is tried again;
# the e2e tests do the same in their harness.
start_failure="err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018"
wine_retrying() {  # command...
    local try status errors
    errors=$(mktemp "$WINEPREFIX/stderr-XXXXXX")
    for try in 1 2 3; do
        status=0
        WINEDEBUG=-all,err+virtual "$@" 2>"$errors" || status=$?
        if ((status == 1 && try < 3)) && [[ $(cat "$errors") == "$start_failure" ]]; then
            echo "windows.sh: wine did not start $1 (try $try of 3, exit 1, wine said: $start_failure); running it again"
            continue
        fi
        break
    done
    cat "$errors" >&2
    rm -f "$errors"
    return "$status"
}

echo "== platform unit tests under wine"
wine_retrying timeout 120 wine "$build/tests/windows/kadromix_windows_tests.exe" </dev/null

echo "== end-to-end tests under wine"
(
    cd tests/e2e
    KADROMIX_TOOL="$PWD/../../$exe" KADROMIX_TOOL_PREFIX=wine PYTHONDONTWRITEBYTECODE=1 \
        KADROMIX_LEVEL_WRITER="$PWD/../../$build/tests/windows/level_writer.exe" \
        timeout 300 python3 -m unittest -v test_pipe_transcripts test_batch test_windows_files \
        test_windows_names test_windows_patches test_windows_help test_windows_reports test_windows_git test_windows_records </dev/null
)

echo "== other programs at a level during its rewrite, under wine"
(
    cd tests/e2e
    KADROMIX_TOOL="$PWD/../../$exe" KADROMIX_TOOL_PREFIX=wine \
        KADROMIX_LEVEL_WRITER="$PWD/../../$build/tests/windows/level_writer.exe" PYTHONDONTWRITEBYTECODE=1 \
        timeout 300 python3 -m unittest -v test_windows_races </dev/null
)

echo "== console tests under wine"
(
    cd tests/e2e
    KADROMIX_TOOL="$PWD/../../$exe" KADROMIX_CONSOLE_DRIVER="$PWD/../../$build/tests/windows/console_driver.exe" \
        PYTHONDONTWRITEBYTECODE=1 timeout 300 python3 -m unittest -v test_windows_console </dev/null
)

echo "== Windows build checked in $((SECONDS - started)) s"
