#!/usr/bin/env bash
# Both programs are linked large-address-aware (PE characteristics bit 0x0020), so that a 32-bit
# process may use the address space above 2 GiB for the metadata of large volumes.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${KVEX_BUILD_WIN32:-$here/build/win32}"
objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump) || { echo "pe_large_address: objdump missing" >&2; exit 1; }
fail=0
for exe in Replikon.exe ReplikonSim.exe Uninstall.exe; do
    [ -f "$build/$exe" ] || { echo "pe_large_address: $build/$exe missing" >&2; fail=1; continue; }
    bits=$("$objdump" -p "$build/$exe" | awk '/^Characteristics/ {print $2; exit}')
    if [ -n "$bits" ] && (( (16#${bits#0x} & 0x20) != 0 )); then
        echo "pe_large_address: $exe characteristics $bits: large address aware"
    else
        echo "pe_large_address: FAIL: $exe characteristics ${bits:-none}" >&2
        fail=1
    fi
done
exit $fail
