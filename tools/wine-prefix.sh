#!/usr/bin/env bash
# Creates (once) the 32-bit Wine prefix of a build tree: no installer or crash dialogs, fonts in place.
# Usage: wine-prefix.sh PREFIX
set -euo pipefail
prefix="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/.kvex-ready" ]; then exit 0; fi
rm -rf "$prefix"
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
wineboot -i </dev/null >/dev/null 2>&1 || { echo "wine-prefix: wineboot failed" >&2; exit 1; }
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v UseTakeFocus /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
# Without a window manager, managed windows make every hide wait for a reply that never comes.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
wineserver -w
mkdir -p "$prefix/drive_c/windows/Fonts"
if [ -d /usr/share/wine/fonts ]; then cp -n /usr/share/wine/fonts/* "$prefix/drive_c/windows/Fonts/" 2>/dev/null || true; fi
if [ -x "$here/wine-fonts.sh" ]; then "$here/wine-fonts.sh" "$prefix"; fi
wineserver -w
touch "$prefix/.kvex-ready"
