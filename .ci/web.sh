#!/usr/bin/env bash
# The web page's phase of CI: installs what it needs (Debian's emscripten
# and chromium, Node.js and npm where the machine has none, the npm packages
# of package-lock.json), builds the site once with the web preset into
# build/web/site, and runs the web tests once: the WebAssembly module's
# entry points under Node.js, then the page in headless Chromium, served by
# python3's http.server on 127.0.0.1 (and from file://), both compared with
# the native tool (KADROMIX_TOOL, else build/dev/kadromix, built here if
# missing; the fields' tests also take the demo level's maker beside it).
# The screenshots the browser tests take are left at
# build/web/screenshot.png and in build/web/screens/.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

packages=(emscripten chromium python3)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    if ((EUID != 0)); then
        echo "web.sh: needs the Debian packages ${missing[*]}: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "web.sh: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

echo "== npm ci"
npm ci --no-audit --no-fund </dev/null

echo "== the site (workflow preset web)"
cmake --workflow --preset web
site_bytes=$(find build/web/site -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')
echo "   build/web/site: $(find build/web/site -type f | wc -l) files, $site_bytes bytes"

tool=${KADROMIX_TOOL:-build/dev/kadromix}
tools_of() { echo "$1" "$(dirname "$1")/make_demo_level"; }
missing_tool=0
for needed in $(tools_of "$tool"); do
    [[ -x $needed ]] || missing_tool=1
done
if ((missing_tool)); then
    echo "== the native tools to compare with (preset dev): kadromix and the demo level's maker"
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target kadromix make_demo_level
    tool=build/dev/kadromix
fi
KADROMIX_TOOL=$(realpath "$tool")
export KADROMIX_TOOL

echo "== web tests: the module under Node.js, the page in Chromium ($(command -v chromium))"
node --test tests/web/wasm.test.mjs tests/web/page.test.mjs tests/web/editor.test.mjs tests/web/fields.test.mjs \
    tests/web/quality.test.mjs </dev/null
for shot in build/web/screenshot.png build/web/screens/a-byte-edited-390.png build/web/screens/a-layout-loaded-390.png; do
    [[ -s $shot ]] || { echo "web.sh: the browser tests left no $shot" >&2; exit 1; }
done
echo "== web phase done in $((SECONDS - started)) s"
