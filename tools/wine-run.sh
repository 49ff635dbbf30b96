#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix of its build tree (never ~/.wine).
# Used as CMake's cross-compiling emulator; KVEX_WINEPREFIX overrides the prefix.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exe="$1"
prefix="${KVEX_WINEPREFIX:-}"
if [ -z "$prefix" ]; then
  d="$(cd "$(dirname "$exe")" && pwd)"
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d="$(dirname "$d")"; done
  if [ "$d" = "/" ]; then echo "wine-run: no build tree above $exe" >&2; exit 2; fi
  prefix="$d/wineprefix"
fi
[ -f "$prefix/.kvex-ready" ] || "$here/wine-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A persistent server keeps helper processes from holding the caller's pipes.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
exec wine "$@" </dev/null
