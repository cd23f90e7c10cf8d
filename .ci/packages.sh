#!/usr/bin/env bash
# Builds the release packages and uses each the way a user would get it:
#
# - the Linux .tar.gz: exactly the expected files; the unpacked kadromix is
#   statically linked, prints the project's version, exports and imports a
#   level through a pipe, and does the same alone in an otherwise empty root
#   (no libc, no libstdc++, no loader);
# - the .deb: its files and control fields, lintian with no error and no
#   warning (a tag kept on purpose has an override with its reason in
#   cmake/debian/lintian-overrides), unpacked with dpkg -x and run,
#   installed and removed with dpkg in a throwaway root (the tool again run
#   there with nothing else in that root), and on a CI machine (CI=true, as
#   root) installed to /usr/bin for real and removed again;
# - cmake --install below DESTDIR, with the configured and another prefix:
#   exactly the expected files, and the tool runs; with --strip the tool
#   has no symbols left;
# - the Windows .zip: exactly the expected files, README.txt and LICENSE.txt
#   being the project's texts with CRLF line ends, and the unpacked .exe
#   under wine (headless, a wine prefix of its own): --version and the same
#   export and import, and /? printing the help.
#
# The round trip: "11<Esc>q" exports all eleven sections (menu, save, leave
# the menu, a key for the pause); the sections must then be the level's
# bytes in order. Three bytes are changed in three section files, "12<Esc>q"
# imports them, and the level must be the section files again, differing
# from before in those three bytes and nowhere else.
#
# Needs the Debian packages cmake ninja-build g++ file dpkg lintian
# g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 (installed by .ci/run).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
started=$SECONDS

for tool in cmake ninja file dpkg dpkg-deb lintian chroot unshare timeout x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool not found; .ci/run installs what this check needs" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kadromix-packages-XXXXXX")
wine_started=false
cleanup() {
    if $wine_started; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
    echo "$*" >&2
    exit 1
}

# Section sizes of a level file, in file order.
sizes=(8 32768 23552 2688 12000 26100 12 16384 437 126 1935)
# Bytes to change for the import: section number and offset within it.
changes=("1 0" "6 13049" "11 1934")

# Compares the listing of an archive with the expected one, both sorted.
same_listing() {  # what, expected file, actual file
    if ! diff -u <(sort "$2") <(sort "$3"); then
        fail "$1 does not hold exactly the expected files (- expected, + found)"
    fi
}

# Complements one byte of a file in place.
flip_byte() {  # file, offset
    local old
    old=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
    [[ -n $old ]] || fail "$1 has no byte at $2"
    printf '%b' "\\0$(printf '%03o' $((255 - old)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The round trip described above, in a folder holding GAME01.DAT, with the
# tool started by the command given (run in that folder).
round_trip() {  # what, folder, command...
    local what=$1 folder=$2
    shift 2
    cp "$folder/GAME01.DAT" "$scratch/before.dat"
    if ! (cd "$folder" && printf '11\033q' | timeout 60 "$@" GAME01.DAT) >"$scratch/export.log" 2>&1; then
        cat "$scratch/export.log" >&2
        fail "$what: the export failed"
    fi
    grep -q "Savegame file has been rewritten. Execution complete." "$scratch/export.log" ||
        { cat "$scratch/export.log" >&2; fail "$what: the export did not complete"; }
    local row files=()
    for row in "${!sizes[@]}"; do
        local file
        file=$(printf '%s/expr%02d.dat' "$folder" $((row + 1)))
        [[ -f $file ]] || fail "$what: the export wrote no $(basename "$file")"
        (($(stat -c %s "$file") == sizes[row])) ||
            fail "$what: $(basename "$file") holds $(stat -c %s "$file") bytes, not ${sizes[row]}"
        files+=("$file")
    done
    cat "${files[@]}" | cmp -s - "$folder/GAME01.DAT" || fail "$what: the exported sections are not the level's bytes"
    cmp -s "$scratch/before.dat" "$folder/GAME01.DAT" || fail "$what: the export changed the level file"

    local change section offset level_offset expected=()
    for change in "${changes[@]}"; do
        read -r section offset <<<"$change"
        flip_byte "${files[section - 1]}" "$offset"
        level_offset=$offset
        for ((row = 0; row < section - 1; ++row)); do
            level_offset=$((level_offset + sizes[row]))
        done
        expected+=($((level_offset + 1)))  # cmp -l counts from 1
    done
    if ! (cd "$folder" && printf '12\033q' | timeout 60 "$@" GAME01.DAT) >"$scratch/import.log" 2>&1; then
        cat "$scratch/import.log" >&2
        fail "$what: the import failed"
    fi
    cat "${files[@]}" | cmp -s - "$folder/GAME01.DAT" || fail "$what: after the import the level is not the section files"
    local changed
    changed=$(cmp -l "$scratch/before.dat" "$folder/GAME01.DAT" | awk '{ print $1 }' | tr '\n' ' ' || true)
    [[ $changed == "${expected[*]} " ]] ||
        fail "$what: the import changed the level at bytes '${changed}', not at '${expected[*]} '"
    echo "  $what: exported 11 sections, imported 3 changed bytes"
}

# The man page and the bash completion, which every listing holds.
expected_extras() {  # prefix to put before each path
    echo "$1share/man/man1/kadromix.1.gz"
    echo "$1share/bash-completion/completions/kadromix"
}

# ---- Linux: .tar.gz and .deb ----
echo "== Linux packages (workflow preset package)"
timeout 300 cmake --workflow --preset package >"$scratch/package.log" 2>&1 ||
    { cat "$scratch/package.log" >&2; fail "cmake --workflow --preset package failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no project version in build/package/CMakeCache.txt"
# libdeflate's notice goes with a tool that holds libdeflate (found at
# configure time, its header declaring the CRC-32 its library has), and
# only then.
notices=(LICENSE-libyaml)
if grep -q '^KADROMIX_LIBDEFLATE_CRC32:INTERNAL=1$' build/package/CMakeCache.txt; then
    notices+=(LICENSE-libdeflate)
fi
echo "  notices of the libraries inside the tool: ${notices[*]}"
level=build/package/demo/GAME01.DAT
tarball=build/package/kadromix-$version-Linux-x86_64.tar.gz
deb=build/package/kadromix_${version}-1_amd64.deb
for package in "$tarball" "$deb"; do
    [[ -f $package ]] || fail "the package workflow made no $package"
done
echo "  version $version: $tarball, $deb"

echo "== $tarball"
top=kadromix-$version-Linux-x86_64
tar -tzf "$tarball" | grep -v '/$' >"$scratch/tar.list"
{
    printf '%s\n' "$top/bin/kadromix" "$top/share/doc/kadromix/README.md" "$top/share/doc/kadromix/LICENSE" \
        "${notices[@]/#/$top/share/doc/kadromix/}"
    expected_extras "$top/"
} >"$scratch/tar.expected"
same_listing "$tarball" "$scratch/tar.expected" "$scratch/tar.list"
mkdir "$scratch/tar"
tar -xzf "$tarball" -C "$scratch/tar"
tool=$scratch/tar/$top/bin/kadromix
file "$tool" | tee "$scratch/file.txt" | sed 's/^/  /'
grep -q "statically linked" "$scratch/file.txt" || fail "the packaged kadromix is not statically linked"
[[ $("$tool" --version | sed -n 1p) == "kadromix $version" ]] || fail "kadromix --version does not print 'kadromix $version'"
cmp -s "$scratch/tar/$top/share/doc/kadromix/README.md" README.md || fail "the packaged README.md is not the project's"
cmp -s "$scratch/tar/$top/share/doc/kadromix/LICENSE" LICENSE || fail "the packaged LICENSE is not the project's"
for notice in "${notices[@]}"; do
    cmp -s "$scratch/tar/$top/share/doc/kadromix/$notice" "doc/$notice" ||
        fail "the packaged $notice is not doc/$notice"
done
mkdir "$scratch/work"
cp "$level" "$scratch/work/GAME01.DAT"
round_trip "unpacked kadromix" "$scratch/work" "$tool"

# Alone in an empty root: nothing to load a library from. As an ordinary
# user the root is made in a user namespace of its own.
if ((EUID == 0)); then
    enter_root=(chroot)
else
    enter_root=(unshare --map-root-user chroot)
fi
mkdir "$scratch/empty-root"
cp "$tool" "$level" "$scratch/empty-root/"
[[ $(find "$scratch/empty-root" | wc -l) == 3 ]] || fail "the empty root holds more than the tool and the level"
version_in_root=$("${enter_root[@]}" "$scratch/empty-root" /kadromix --version | sed -n 1p) ||
    fail "kadromix does not start alone in an empty root (${enter_root[*]})"
[[ $version_in_root == "kadromix $version" ]] || fail "in an empty root kadromix --version printed '$version_in_root'"
round_trip "kadromix alone in an empty root" "$scratch/empty-root" "${enter_root[@]}" "$scratch/empty-root" /kadromix

echo "== $deb"
deb_field() { dpkg-deb -f "$deb" "$1"; }
[[ $(deb_field Package) == kadromix ]] || fail "the .deb's package name is '$(deb_field Package)'"
[[ $(deb_field Version) == "$version-1" ]] || fail "the .deb's version is '$(deb_field Version)', not $version-1"
[[ $(deb_field Architecture) == amd64 ]] || fail "the .deb's architecture is '$(deb_field Architecture)'"
[[ -z $(deb_field Depends) ]] || fail "the static tool's .deb depends on '$(deb_field Depends)'"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' >"$scratch/deb.list"
{
    printf '%s\n' ./usr/bin/kadromix ./usr/share/doc/kadromix/README.md ./usr/share/doc/kadromix/LICENSE \
        "${notices[@]/#/./usr/share/doc/kadromix/}" ./usr/share/doc/kadromix/copyright \
        ./usr/share/doc/kadromix/changelog.Debian.gz ./usr/share/lintian/overrides/kadromix
    expected_extras ./usr/
} >"$scratch/deb.expected"
same_listing "$deb" "$scratch/deb.expected" "$scratch/deb.list"
[[ $(deb_field Suggests) == bash-completion ]] || fail "the .deb suggests '$(deb_field Suggests)', not bash-completion"
[[ $(deb_field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "the .deb's maintainer '$(deb_field Maintainer)' has no contact address"
# Any error or warning fails; info and pedantic tags are shown, not counted.
# lintian warns when run as root, which CI does; that line is no finding.
if ! lintian --display-info --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1; then
    cat "$scratch/lintian.log" >&2
    fail "lintian found errors or warnings in $deb"
fi
sed 's/^/  lintian: /' "$scratch/lintian.log"
echo "  lintian: no errors, no warnings"
dpkg -x "$deb" "$scratch/deb-x"
[[ $("$scratch/deb-x/usr/bin/kadromix" --version | sed -n 1p) == "kadromix $version" ]] || fail "the kadromix of dpkg -x does not run"
echo "  dpkg -x: usr/bin/kadromix runs"

# dpkg itself, into a root with an empty package database.
deb_root=$scratch/deb-root
mkdir -p "$deb_root/var/lib/dpkg/info" "$deb_root/var/lib/dpkg/updates"
touch "$deb_root/var/lib/dpkg/status"
dpkg_here=(dpkg --root="$deb_root" --log=/dev/null)
((EUID == 0)) || dpkg_here+=(--force-not-root)
"${dpkg_here[@]}" -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
[[ -x $deb_root/usr/bin/kadromix ]] || fail "dpkg -i put no usr/bin/kadromix into its root"
[[ $("${enter_root[@]}" "$deb_root" /usr/bin/kadromix --version | sed -n 1p) == "kadromix $version" ]] ||
    fail "the kadromix dpkg installed does not run in a root holding nothing else"
"${dpkg_here[@]}" -r kadromix >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
left=$(find "$deb_root" -mindepth 1 -not -path "$deb_root/var" -not -path "$deb_root/var/lib" -not -path "$deb_root/var/lib/dpkg*")
[[ -z $left ]] || fail "dpkg -r left behind: $left"
echo "  dpkg -i and -r in a throwaway root: /usr/bin/kadromix runs there alone, and all of it goes again"

if [[ ${CI:-} == true ]] && ((EUID == 0)); then
    # A CI machine is thrown away afterwards, so the package may go into
    # its real /usr. Anything there already would make the check meaningless.
    if [[ -e /usr/bin/kadromix ]] || dpkg-query -W kadromix >/dev/null 2>&1; then
        fail "/usr/bin/kadromix or a kadromix package is already on this CI machine"
    fi
    dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
    [[ $(/usr/bin/kadromix --version | sed -n 1p) == "kadromix $version" ]] || fail "the installed /usr/bin/kadromix does not run"
    [[ $(command -v kadromix) == /usr/bin/kadromix ]] || fail "kadromix on PATH is not /usr/bin/kadromix"
    dpkg -r kadromix >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
    [[ ! -e /usr/bin/kadromix && ! -e /usr/share/doc/kadromix && ! -e /usr/share/man/man1/kadromix.1 ]] || fail "dpkg -r left kadromix's files behind"
    echo "  dpkg -i and -r on this CI machine: /usr/bin/kadromix came and went"
else
    echo "  not installed into this machine's /usr: that is done on CI machines only (CI=true, as root)"
fi

echo "== cmake --install"
# The configured prefix (/usr/local unless set) below DESTDIR, then another
# prefix given to the install step.
for prefix in "" /opt/kadromix; do
    destdir=$scratch/destdir${prefix//\//-}
    shown_prefix=${prefix:-$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/package/CMakeCache.txt)}
    DESTDIR=$destdir cmake --install build/package ${prefix:+--prefix "$prefix"} >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
    (cd "$destdir" && find . -type f | sed 's|^\./||') >"$scratch/install.list"
    {
        printf '%s\n' bin/kadromix share/doc/kadromix/README.md share/doc/kadromix/LICENSE \
            "${notices[@]/#/share/doc/kadromix/}" | sed "s|^|${shown_prefix#/}/|"
        expected_extras "${shown_prefix#/}/"
    } >"$scratch/install.expected"
    same_listing "cmake --install with DESTDIR and prefix $shown_prefix" "$scratch/install.expected" "$scratch/install.list"
    [[ $("$destdir$shown_prefix/bin/kadromix" --version | sed -n 1p) == "kadromix $version" ]] ||
        fail "the kadromix installed below $destdir$shown_prefix does not run"
    # The README's install line: --strip leaves the optimised tool without
    # its symbols; without it they stay (so the check can fail).
    stripped=$scratch/stripped${prefix//\//-}
    DESTDIR=$stripped cmake --install build/package --strip ${prefix:+--prefix "$prefix"} >"$scratch/install.log" 2>&1 ||
        { cat "$scratch/install.log" >&2; fail "cmake --install --strip failed"; }
    file "$stripped$shown_prefix/bin/kadromix" | grep -q ", stripped" || fail "cmake --install --strip left symbols in the tool"
    file "$destdir$shown_prefix/bin/kadromix" | grep -q ", not stripped" || fail "cmake --install without --strip stripped the tool"
    [[ $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' build/package/CMakeCache.txt) == Release ]] || fail "the package build is not optimised"
    echo "  DESTDIR=<temporary folder> cmake --install${prefix:+ --prefix $prefix}: $shown_prefix/bin/kadromix, $shown_prefix/share/doc/kadromix; with --strip a stripped tool"
done

# ---- Windows: .zip ----
echo "== Windows package (workflow preset package-windows)"
timeout 300 cmake --workflow --preset package-windows >"$scratch/package-windows.log" 2>&1 ||
    { cat "$scratch/package-windows.log" >&2; fail "cmake --workflow --preset package-windows failed"; }
zip=build/windows/kadromix-$version-win64.zip
[[ -f $zip ]] || fail "the package-windows workflow made no $zip"
echo "== $zip"
top=kadromix-$version-win64
mkdir "$scratch/zip"
(cd "$scratch/zip" && cmake -E tar xf "$source_dir/$zip")
(cd "$scratch/zip" && find . -type f | sed 's|^\./||') >"$scratch/zip.list"
printf '%s\n' "$top/kadromix.exe" "$top/README.txt" "$top/LICENSE.txt" "$top/LICENSE-libyaml.txt" >"$scratch/zip.expected"
same_listing "$zip" "$scratch/zip.expected" "$scratch/zip.list"
for text in README LICENSE LICENSE-libyaml; do
    source_text=$text
    [[ $text == README ]] && source_text=doc/README-windows.txt
    [[ $text == LICENSE-libyaml ]] && source_text=doc/LICENSE-libyaml
    sed 's/$/\r/' "$source_text" | cmp -s - "$scratch/zip/$top/$text.txt" ||
        fail "$text.txt is not $source_text with CRLF line ends"
done
echo "  README.txt (the Windows users' text), LICENSE.txt and LICENSE-libyaml.txt: the project's texts, CRLF"

export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# As in .ci/windows.sh: the server first, so that wine's own services do not
# hold the tool's output pipe open after it has ended.
mkdir "$WINEPREFIX"
wine_started=true
wineserver -p </dev/null >/dev/null 2>&1
timeout 120 wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1 ||
    { cat "$scratch/wineboot.log" >&2; fail "wineboot could not create the wine prefix"; }
exe=$scratch/zip/$top/kadromix.exe
version_under_wine=$(timeout 60 wine "$exe" --version </dev/null | tr -d '\r' | sed -n 1p)
[[ $version_under_wine == "kadromix $version" ]] || fail "kadromix.exe --version printed '$version_under_wine' under wine"
echo "  kadromix.exe --version under wine: $version_under_wine"
timeout 60 wine "$exe" '/?' </dev/null >"$scratch/wine-help.txt" || fail "kadromix.exe /? failed under wine"
tr -d '\r' <"$scratch/wine-help.txt" | grep -q "^Usage: kadromix " || fail "kadromix.exe /? printed no help under wine"
echo "  kadromix.exe /? under wine: the help"
mkdir "$scratch/wine-work"
cp "$level" "$scratch/wine-work/GAME01.DAT"
round_trip "kadromix.exe under wine" "$scratch/wine-work" wine "$exe"

echo "== packages checked in $((SECONDS - started)) s"
