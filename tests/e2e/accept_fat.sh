#!/usr/bin/env bash
# FAT12, FAT16 and FAT32 partitions made with mkfs.fat and filled with mcopy, cloned through the
# real window of ReplikonSim.exe under Wine onto an equal and a larger target disk; every target
# partition must pass fsck.fat -n and read back with mtools (names, sizes, contents, directories,
# label) as the source minus PAGEFILE.SYS and RECYCLER\. Source hash, table and write audit too.
# Usage: accept_fat.sh [equal|larger ...]   (default both)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_fat --tools "mkfs.fat fsck.fat mcopy mdel mlabel mdir" --cases "equal larger" -- "$@"

# Source: 64 MiB. p1 FAT12 2048+8192 (2 KiB clusters), p2 FAT16 10240+40960 (2 KiB clusters),
# p3 FAT32 51200+73728 (512-byte clusters, so that it has more than 65524 of them).
src="$ACC_WORK/source.img"
parts=("2048 8192 12 4 SMALLFAT12" "10240 40960 16 4 MIDFAT16" "51200 73728 32 1 BIGFAT32")
make_source() {
  accept_disk "$src" 64M 'label-id: 0x5eed0f01\nstart=2048, size=8192, type=1, bootable\nstart=10240, size=40960, type=6\nstart=51200, size=73728, type=c\n' || return 1
  local p n=0
  for p in "${parts[@]}"; do
    set -- $p
    n=$(( n + 1 ))
    accept_fat_part "$ACC_WORK/p$n.img" "$2" "$3" "$4" "$5" "$1" || return 1
    accept_fat_fill "$ACC_WORK/p$n.img" $(( $4 * 512 )) "fat$3" || return 1
    accept_fat_tree "$ACC_WORK/p$n.img" > "$ACC_WORK/p$n.tree"
    grep -q '^F ./readme.txt 300 ' "$ACC_WORK/p$n.tree" || return 1
    e2e_place "$ACC_WORK/p$n.img" "$src" "$1"
    rm -f "$ACC_WORK/p$n.img"
  done
}
make_source || e2e_die "the source image cannot be made"
src_hash="$(sha256sum < "$src")"
accept_start_env

for c in "${ACC_CASES[@]}"; do
  case "$c" in
    equal) size=64M ;;
    larger) size=96M ;;
    *) e2e_bad "unknown case $c"; continue ;;
  esac
  name="fat-$c"
  tgt="$ACC_WORK/$name-target.img"
  accept_clone_same_table "$name" "$src" "$tgt" "$size" 0x7a7a0f02 || continue
  n=0
  for p in "${parts[@]}"; do
    set -- $p
    n=$(( n + 1 ))
    accept_part_out "$tgt" "$1" "$2" "$ACC_WORK/part.img"
    accept_fat_check "$name FAT$3" "$ACC_WORK/part.img" "$ACC_WORK/p$n.tree"
  done
  rm -f "$ACC_WORK/part.img"
  accept_common "$name" "$src" "$src_hash" "$tgt"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
