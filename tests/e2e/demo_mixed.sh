#!/usr/bin/env bash
# The demo command's unattended path as a test: the mixed demo disk (NTFS, FAT32 and, in an
# extended partition, FAT16 and exFAT) cloned through the window by the dock's in-dock copy, then
# a user's own pair of images whose first partition starts at sector 63, cloned through the
# computer. tools/demo-run.sh checks every target with the real tools and exits 0 only for a
# verified clone.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=demo_mixed
source "$here/tools/e2e_lib.sh"
e2e_need xdotool Xvfb wine sfdisk mkfs.fat mcopy mkntfs mkfs.exfat fsck.fat fsck.exfat python3 openssl import
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "demo_mixed: skip: $exe not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_demo"
art="${KVEX_ARTIFACTS:-$work}/demo"
rm -rf "$work"; mkdir -p "$work" "$art"
status=0

run() {  # name demo-run arguments...
  local name=$1; shift
  DEMO_DIR="$work/$name" DEMO_EXE="$exe" "$here/tools/demo-run.sh" "$(dirname "$KVEX_BUILD_WIN32")" 1 "$@" > "$work/$name.log" 2>&1
  local rc=$?
  sed "s/^/  /" "$work/$name.log"
  mkdir -p "$art/$name"
  cp "$work/$name/screenshots"/*.png "$art/$name/" 2>/dev/null
  if [ $rc -ne 0 ]; then echo "demo_mixed: FAIL: $name (exit $rc)"; status=1; return; fi
  grep -q '^demo: verified clone$' "$work/$name.log" || { echo "demo_mixed: FAIL: $name not verified"; status=1; }
}

run mixed

# A disk of the old layout: FAT16 at sector 63, FAT32 after it; the target a little larger.
src="$work/sector63-source.img" tgt="$work/sector63-target.img"
truncate -s 96M "$src"
printf 'label: dos\nlabel-id: 0x5eed6301\nstart=63, size=65473, type=6, bootable\nstart=65536, size=131072, type=c\n' | sfdisk -q "$src" || exit 1
mkdir -p "$work/tree/Old Files"
e2e_random_file "$work/tree/Old Files/letter.doc" 123457 letter
e2e_random_file "$work/tree/BOOT.INI" 300 bootini
for p in "63 65473 16 OLDSYS" "65536 131072 32 OLDDATA"; do
  set -- $p
  rm -f "$work/part.img"
  mkfs.fat -C -F "$3" -n "$4" -i 5eed6363 -S 512 "$work/part.img" $(( $2 / 2 )) >/dev/null || exit 1
  mcopy -s -i "$work/part.img" "$work/tree"/* :: || exit 1
  e2e_place "$work/part.img" "$src" "$1"
done
rm -f "$work/part.img"
truncate -s 128M "$tgt"
DEMO_CHIP=2352:2339 run sector63 "$src" "$tgt"

exit $status
