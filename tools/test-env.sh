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

source "$here/xvfb_lib.sh"
xvfb_start || { echo "test-env: Xvfb did not start" >&2; exit 1; }

cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  xvfb_stop
}
trap cleanup EXIT INT TERM

wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# The desktop's process starts with the first program that needs the desktop, inherits that
# program's error output, and ends once the desktop has been without programs for a second. Started
# by a test, it would hold the test's output pipe, on which ctest waits after the test has ended.
# So a hidden window of its own holds the desktop open from here to the end of the run, and the
# desktop's process starts for it, with no output of its own.
keeper_exe="$build/tests/desktop_keeper.exe"
if [ -f "$keeper_exe" ]; then
  wine "$keeper_exe" </dev/null >/dev/null 2>&1 &
  desktop_up() {
    local p
    for p in $(pgrep -f 'explorer\.exe /desktop'); do
      tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
  }
  for _ in $(seq 1 300); do desktop_up && break; sleep 0.1; done
  desktop_up || echo "test-env: the desktop did not open; a test may start it and hold ctest's pipe" >&2
else
  echo "test-env: $keeper_exe is not built; a test may start the desktop and hold ctest's pipe" >&2
fi
"$@"
