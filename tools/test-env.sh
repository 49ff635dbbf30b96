#!/usr/bin/env bash
# Runs a command with the Wine prefix of a win32 build tree, a private Xvfb display and a persistent
# wineserver, and tears all of them down afterwards.
# Usage: test-env.sh WIN32_BUILD_DIR command [args...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"; shift
prefix="$build/wineprefix"
"$here/wine-prefix.sh" "$prefix" || exit 1
export WINEPREFIX="$prefix" KVEX_WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

dispfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dispfile" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do [ -s "$dispfile" ] && break; sleep 0.1; done
if [ ! -s "$dispfile" ]; then echo "test-env: Xvfb did not start" >&2; kill $xvfb_pid 2>/dev/null; exit 1; fi
export DISPLAY=":$(head -n1 "$dispfile")"
rm -f "$dispfile"

cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  kill $xvfb_pid 2>/dev/null || true
  wait $xvfb_pid 2>/dev/null || true
}
trap cleanup EXIT INT TERM

wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
"$@"
