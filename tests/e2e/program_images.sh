#!/usr/bin/env bash
# The images of the programs as Windows reads them before running any code: the application
# manifest (requireAdministrator, Common Controls 6, Windows 7 to 11, system DPI awareness, the
# identity and version of the version resource), subsystem and OS version 5.01, and no import that
# Windows XP SP3 lacks (tools/xp_missing_imports.txt). A fixture built here with a Vista import and
# a wrong manifest proves that the check finds them.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KVEX_BUILD_WIN32:-}"
check="$root/tools/pe_check.py"
fail() { echo "program_images: FAIL: $*" >&2; exit 1; }
for t in python3 wrestool i686-w64-mingw32-objdump i686-w64-mingw32-gcc-posix i686-w64-mingw32-windres; do
  command -v "$t" >/dev/null 2>&1 || fail "$t is missing (tools/setup.sh installs it)"
done

exes=()
for p in Replikon Uninstall ReplikonSim UninstallSim; do
  [ -f "$build/$p.exe" ] || fail "$build/$p.exe is missing"
  exes+=("$build/$p.exe")
done
python3 "$check" --manifest "${exes[@]}" || fail "the programs' images"
# The level as wrestool shows the manifest.
for e in "${exes[@]:0:2}"; do
  wrestool -x --raw --type=24 --name=1 "$e" | grep -q 'level="requireAdministrator"' ||
    fail "$(basename "$e"): wrestool shows no requireAdministrator manifest"
done

# The fixture: imports GetTickCount64 and RegGetValueW, asks for no elevation, and carries another
# version than its version resource.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/fixture.c" <<'C'
#include <windows.h>
int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d) {
    DWORD size = 0;
    RegGetValueW(HKEY_CURRENT_USER, L"Software", L"x", RRF_RT_ANY, NULL, NULL, &size);
    return (int)GetTickCount64();
}
C
sed -e 's/requireAdministrator/asInvoker/' -e 's/name="KVEX.Replikon" version="[0-9.]*"/name="KVEX.Replikon" version="2.0.0.0"/' \
  "$build/resources/replikon.manifest" > "$work/fixture.manifest"
printf '1 24 "fixture.manifest"\n1 VERSIONINFO\nFILEVERSION 1,0,0,0\nBEGIN\nEND\n' > "$work/fixture.rc"
(cd "$work" && i686-w64-mingw32-windres fixture.rc -O coff -o fixture.res &&
  i686-w64-mingw32-gcc-posix -D_WIN32_WINNT=0x0601 -mwindows -o fixture.exe fixture.c fixture.res -ladvapi32) ||
  fail "the fixture does not build"
found="$(python3 "$check" --manifest "$work/fixture.exe")" && fail "the check passed the fixture"
for expected in 'imports GetTickCount64 from KERNEL32.DLL' 'imports RegGetValueW from ADVAPI32.DLL' \
                'subsystem version 4.0' 'execution level asInvoker' 'assembly version 2.0.0.0 differs from the file version 1.0.0.0'; do
  grep -qF "$expected" <<<"$found" || fail "the check missed '$expected' in the fixture; it said: $found"
done
echo "program_images: the fixture's faults found ($(wc -l <<<"$found") lines)"
echo "program_images: all checks passed"
exit 0
