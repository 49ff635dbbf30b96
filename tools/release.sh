#!/usr/bin/env bash
# Builds the setup program Replikon-Setup-<version>.exe in the win32 tree and puts it, with its
# SHA-256 file, into build/release/.   Usage: release.sh   (BUILD_ROOT overrides ./build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${BUILD_ROOT:-$root/build}"
"$root/tools/setup.sh"
win="$out/win32"
mkdir -p "$out"
if [ ! -f "$win/build.ninja" ] && [ ! -f "$win/Makefile" ]; then
  gen=(); command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S "$root" -B "$win" "${gen[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/tools/toolchain-mingw32.cmake" \
    -DKVEX_NATIVE_BUILD_DIR="$out/native" >"$win.configure.log" 2>&1 || { cat "$win.configure.log" >&2; exit 1; }
fi
cmake --build "$win" --target Setup -j "${JOBS:-6}" >"$win.release.log" 2>&1 || { tail -n 40 "$win.release.log" >&2; exit 1; }
version="$(sed -n 's/^KVEX_VERSION:INTERNAL=//p' "$win/CMakeCache.txt")"
setup="$win/Replikon-Setup-$version.exe"
[ -f "$setup" ] || { echo "release: $setup was not made" >&2; exit 1; }
file -b "$setup" | grep -q '^PE32 executable' || { echo "release: $setup is not a PE32 executable" >&2; exit 1; }
release="$out/release"
mkdir -p "$release"
cp -f "$setup" "$release/"
# The debug information of the shipped programs, for crash reports (not part of the setup).
for prog in Replikon Uninstall; do
  [ -s "$win/setup-files/$prog.dbg" ] || { echo "release: $win/setup-files/$prog.dbg was not made" >&2; exit 1; }
  cp -f "$win/setup-files/$prog.dbg" "$release/$prog-$version.dbg"
done
(cd "$release" && sha256sum "Replikon-Setup-$version.exe" "Replikon-$version.dbg" "Uninstall-$version.dbg" > "Replikon-Setup-$version.exe.sha256")
echo "$release/Replikon-Setup-$version.exe"
