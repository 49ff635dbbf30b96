#!/usr/bin/env bash
# The setup program carries Replikon.exe and Uninstall.exe without debug information or symbols;
# each names its debug file (<program>.dbg, made beside the setup's files in the build) in its
# .gnu_debuglink section, with the CRC of that very file, so a crash report can be read later.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=setup_stripped
source "$here/tools/e2e_lib.sh"
build="${KVEX_BUILD_WIN32:-}"
setup="$(ls "$build"/Replikon-Setup-*.exe 2>/dev/null | head -n1)"
[ -n "$build" ] && [ -f "$setup" ] || e2e_die "no Replikon-Setup-*.exe in the win32 tree '$build' (target Setup)"
for t in 7z i686-w64-mingw32-objdump python3; do
  command -v "$t" >/dev/null || e2e_die "$t missing (tools/setup.sh)"
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
7z x -y -o"$work/setup" "$setup" >/dev/null || e2e_die "7z cannot unpack $setup"
for prog in Replikon Uninstall; do
  exe="$(find "$work/setup" -type f -name "$prog.exe" | head -n1)"
  [ -n "$exe" ] || { e2e_bad "$prog.exe is not in the setup"; continue; }
  sections="$(i686-w64-mingw32-objdump -h "$exe" | awk '$1 ~ /^[0-9]+$/ { print $2 }')"
  grep -q '^\.debug' <<<"$sections" && e2e_bad "$prog.exe in the setup has debug sections: $(grep '^\.debug' <<<"$sections" | tr '\n' ' ')"
  [ "$(i686-w64-mingw32-objdump -t "$exe" 2>/dev/null | grep -c '^\[')" -eq 0 ] || e2e_bad "$prog.exe in the setup has a symbol table"
  grep -qx '\.gnu_debuglink' <<<"$sections" || { e2e_bad "$prog.exe in the setup names no debug file"; continue; }
  # The link: the file name, padding, and the CRC-32 of the debug file.
  i686-w64-mingw32-objdump -s -j .gnu_debuglink "$exe" > "$work/link.txt"
  dbg="$build/setup-files/$prog.dbg"
  [ -s "$dbg" ] || { e2e_bad "$dbg was not made"; continue; }
  python3 - "$work/link.txt" "$dbg" "$prog.dbg" <<'PY' || e2e_bad "$prog.exe: its debug link does not name $dbg"
import re, struct, sys, zlib
# objdump -s: " ADDR HEXWORDS... ASCII" lines after the section's heading.
link = b''
for line in open(sys.argv[1]):
    m = re.match(r'^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})', line)
    if m: link += bytes.fromhex(m.group(1).replace(' ', ''))
name = link.split(b'\0', 1)[0].decode()
crc = struct.unpack('<I', link[-4:])[0]
want = zlib.crc32(open(sys.argv[2], 'rb').read()) & 0xffffffff
if name != sys.argv[3] or crc != want:
    print("link names %s with CRC %08x; the file is %s with CRC %08x" % (name, crc, sys.argv[3], want)); sys.exit(1)
PY
  # The debug file holds the program's debug information (its line tables).
  i686-w64-mingw32-objdump -h "$dbg" | grep -q '\.debug_line' || e2e_bad "$dbg has no line tables"
  e2e_say "$prog.exe: $(stat -c %s "$exe") bytes in the setup, debug information in $prog.dbg ($(stat -c %s "$dbg") bytes)"
done
exit $E2E_FAIL
