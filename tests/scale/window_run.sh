#!/bin/bash
# One scale run through the real window under Wine: ReplikonSim.exe clones a whole-disk image with
# one partition at sector 2048 (built by build_image.sh) onto a larger empty disk, driven by the demo
# (tools/demo-run.sh, unattended), which checks the target with the real tools (tools/demo-check.sh).
#
#   window_run.sh WORK ntfs  DISK_SIZE TARGET_SIZE FILES BIG_DIR_ENTRIES
#   window_run.sh WORK fat32 DISK_SIZE TARGET_SIZE FILES
#
# Sizes in bytes or as for truncate. Prints one line "window-scale: ..." with the clone's wall time
# (with Wine's start and the checks), the peak resident and private memory of the Wine process running ReplikonSim.exe
# and the demo's verdict; exits non-zero when the clone or a check fails. BUILD_ROOT: the build
# folder with win32/ and native/ (default build/).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$1 kind=$2 dsize=$3 tsize=$4 files=$5 big=${6:-0}
build=${BUILD_ROOT:-$root/build}
for tool in truncate fallocate sfdisk python3 numfmt; do
  command -v "$tool" >/dev/null || { echo "window-scale: $tool is missing" >&2; exit 1; }
done
mkdir -p "$work"
bytes() { numfmt --from=iec "$1"; }
dsize=$(bytes "$dsize") tsize=$(bytes "$tsize")
start=2048
psectors=$(( dsize / 512 - start ))
# A partition table cannot count 2^32 sectors or more: the partition ends one sector before the
# disk's last one when the disk has 2^32 sectors or more.
[ $(( start + psectors )) -gt 4294967295 ] && psectors=$(( 4294967295 - start ))
src="$work/disk-$kind-$dsize-$files.img"
if [ ! -s "$src" ]; then
  t0=$(date +%s)
  "$here/build_image.sh" "$kind" "$src" $(( psectors * 512 )) "$files" "$big" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; echo "window-scale: the partition image could not be built" >&2; rm -f "$src"; exit 1; }
  # The partition image becomes the disk: 1 MiB in front of it (the file's extents move, nothing
  # is copied), the table in sector 0, the disk's full size.
  fallocate --insert-range --offset 0 --length $(( start * 512 )) "$src" ||
    { echo "window-scale: the file system of $work cannot insert ranges" >&2; rm -f "$src"; exit 1; }
  truncate -s "$dsize" "$src"
  case $kind in ntfs) type=7 ;; fat32) type=c ;; esac
  echo "$start,$psectors,$type,*" | sfdisk --quiet --wipe never --label dos "$src" >/dev/null ||
    { echo "window-scale: sfdisk failed" >&2; rm -f "$src"; exit 1; }
  echo "window-scale: built $src in $(( $(date +%s) - t0 )) s: $(tail -1 "$work/build.log")"
fi
tgt="$work/target-$kind.img"
rm -f "$tgt"
truncate -s "$tsize" "$tgt"
sum_before=$(python3 "$root/tools/sparse_hash.py" "$src")

# Peak memory of the Wine process running ReplikonSim.exe, polled while the demo runs: VmHWM (peak
# resident, with Wine's own libraries) and the largest RssAnon seen (resident private memory).
# The private memory when the disk-to-disk page is photographed (before Start) is the program's own
# at rest under Wine.
peakfile="$work/peak.kb"; echo "0 0 0" > "$peakfile"
rm -rf "$work/demo/screenshots"
(
  hwm=0 anon=0 base=0
  while :; do
    for pid in $(pgrep -f 'ReplikonSim\.exe' 2>/dev/null); do
      tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ" | grep -qx "WINEPREFIX=$build/win32/.*" || continue
      read -r h a < <(awk '/^VmHWM:/ { h = $2 } /^RssAnon:/ { a = $2 } END { print h + 0, a + 0 }' "/proc/$pid/status" 2>/dev/null)
      [ "${h:-0}" -gt "$hwm" ] && hwm=$h
      [ "${a:-0}" -gt "$anon" ] && anon=$a
      [ "$base" = 0 ] && [ -e "$work/demo/screenshots/demo-disk-to-disk.png" ] && base=${a:-0}
      echo "$hwm $anon $base" > "$peakfile"
    done
    sleep 0.5
  done
) &
watcher=$!
t0=$(date +%s)
DEMO_DIR="$work/demo" E2E_CLONE_WAIT=${E2E_CLONE_WAIT:-3600} \
  "$root/tools/demo-run.sh" "$build" 1 "$src" "$tgt" >"$work/demo.log" 2>&1
rc=$?
wall=$(( $(date +%s) - t0 ))
kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null
read -r peak anon base < "$peakfile"
[ "$(python3 "$root/tools/sparse_hash.py" "$src")" = "$sum_before" ] || { echo "window-scale: the source changed" >&2; rc=1; }
verdict=$(grep -E 'verified clone|FAIL|demo: ' "$work/demo.log" | tail -n 3 | tr '\n' ' ')
echo "window-scale: kind=$kind disk=$dsize target=$tsize files=$files wall=${wall}s (with the checks) peak=$(( peak / 1024 )) MiB private=$(( anon / 1024 )) MiB (at rest before Start $(( base / 1024 )) MiB) rc=$rc: $verdict"
[ $rc -eq 0 ] || { tail -n 30 "$work/demo.log" >&2; exit 1; }
