#!/usr/bin/env bash
# Whole-disk clones of the acceptance machines through the real window of ReplikonSim.exe under
# Wine:
#   sector63  a disk whose first partition (FAT16) starts at sector 63, with an exFAT one after it,
#             cloned in Japanese (the pages and the end message in that language);
#   mixed     the mixed disk (NTFS, FAT32, and in an extended partition FAT16 + exFAT) onto a
#             larger target;
#   disk4k    onto a target with 4096-byte sectors, a disk whose layout allows it (every start and
#             size a multiple of 8 sectors, clusters no smaller than 4 KiB): NTFS, and in an
#             extended partition FAT16 and exFAT.
# Checked with sfdisk -d against the adapted table, fsck.fat -n and the mtools tree for FAT, the
# ntfs-3g mount (tree and record numbers) and ntfsfix -n for NTFS, byte equality and fsck.exfat -n
# for exFAT, the source's hash and the simulator's write audit.
# Usage: accept_machines.sh [sector63|mixed|disk4k ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_machines --tools "mkfs.fat fsck.fat mcopy mdel mlabel mdir mkntfs ntfs-3g ntfsfix ntfsls mkfs.exfat fsck.exfat losetup" \
  --fuse --cases "sector63 mixed disk4k" -- "$@"

# Partitions: "start sectors kind" (in 512-byte sectors of the source).
s63_parts=("63 40897 fat16" "40960 16384 exfat")
mixed_parts=("2048 49152 ntfs" "51200 73728 fat32" "126976 32768 fat16" "161792 16384 exfat")
disk4k_parts=("2048 49152 ntfs" "53248 40960 fat16k" "96256 16384 exfat")

# make_part FILE START SECTORS KIND SEED : a filled partition.
make_part() {
  case "$4" in
    fat16) accept_fat_part "$1" "$3" 16 4 FAT16VOL "$2" && accept_fat_fill "$1" 2048 "$5" small ;;
    fat16k) accept_fat_part "$1" "$3" 16 8 FAT16VOL "$2" && accept_fat_fill "$1" 4096 "$5" small ;;
    fat32) accept_fat_part "$1" "$3" 32 1 FAT32VOL "$2" && accept_fat_fill "$1" 512 "$5" small ;;
    ntfs) accept_ntfs_part "$1" "$3" "$2" "NTFS$5" && accept_ntfs_fill "$1" "$5" small ;;
    exfat) e2e_exfat_part "$1" "$3" "EXFAT" "$5" ;;
  esac
}
# make_disk NAME IMAGE SIZE TABLE PART... : the source disk and the expected tree of each partition.
make_disk() {
  local name=$1 img=$2 size=$3 table=$4 p
  shift 4
  accept_disk "$img" "$size" "$table" || return 1
  for p in "$@"; do
    set -- $p
    local part="$ACC_WORK/$name-$1.img"
    make_part "$part" "$1" "$2" "$3" "$name-$1" || { echo "$name: partition at $1 not made" >&2; return 1; }
    case "$3" in
      fat*) accept_fat_tree "$part" > "$ACC_WORK/$name-$1.tree" ;;
      ntfs) accept_ntfs_tree "$part" > "$ACC_WORK/$name-$1.tree" || return 1 ;;
    esac
    e2e_place "$part" "$img" "$1"
    rm -f "$part"
  done
}

# check_parts NAME SOURCE TARGET SECTOR SOURCE-NAME PART... : every partition of the target.
check_parts() {
  local name=$1 src=$2 tgt=$3 ts=$4 sname=$5 p
  shift 5
  for p in "$@"; do
    set -- $p
    local f=$(( ts / 512 )) part="$ACC_WORK/part.img"
    accept_part_out "$tgt" $(( $1 / f )) $(( ($2 + f - 1) / f )) "$part" "$ts"
    truncate -s $(( $2 * 512 )) "$part"
    case "$3" in
      fat*) accept_fat_check "$name $3 at $1" "$part" "$ACC_WORK/$sname-$1.tree" ;;
      ntfs) accept_ntfs_check "$name ntfs at $1" "$part" "$ACC_WORK/$sname-$1.tree" ;;
      exfat) accept_part_out "$src" "$1" "$2" "$ACC_WORK/spart.img"
             accept_exfat_check "$name exfat at $1" "$ACC_WORK/spart.img" "$part"
             rm -f "$ACC_WORK/spart.img" ;;
    esac
  done
  rm -f "$ACC_WORK/part.img"
}

# The source's table in sectors of SECTOR bytes (every start and size is a multiple of it).
scaled_table() { e2e_table "$1" | awk -v f=$(( $2 / 512 )) '{ print $1 / f, $2 / f, $3 }'; }

s63="$ACC_WORK/sector63.img"
mixed="$ACC_WORK/mixed.img"
disk4k="$ACC_WORK/disk4k.img"

run() {  # name source source-name target-size sector message parts...
  local name=$1 src=$2 sname=$3 size=$4 ts=$5 message=$6
  shift 6
  local tgt="$ACC_WORK/$name-target.img" hash
  hash="$(sha256sum < "$src")"
  accept_empty_disk "$tgt" "$size" 7a7a0d02
  accept_clone "$name" "$src" "$tgt" "$ts" || return
  [ "$MESSAGE" = "$message" ] || e2e_bad "$name: end message '$MESSAGE'"
  local want got
  want="$(scaled_table "$src" "$ts")"; got="$(e2e_table "$tgt" "$ts")"
  [ "$got" = "$want" ] || e2e_bad "$name: table $(tr '\n' ';' <<<"$got") instead of $(tr '\n' ';' <<<"$want")"
  [ -n "$got" ] || e2e_bad "$name: no table read"
  check_parts "$name" "$src" "$tgt" "$ts" "$sname" "$@"
  accept_common "$name" "$src" "$hash" "$tgt" "$ts"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
}

need_s63=0; need_mixed=0; need_4k=0
for c in "${ACC_CASES[@]}"; do case "$c" in sector63) need_s63=1 ;; mixed) need_mixed=1 ;; disk4k) need_4k=1 ;; esac; done
if [ $need_s63 = 1 ]; then
  make_disk sector63 "$s63" 32M 'label-id: 0x5eed0d63\nstart=63, size=40897, type=6, bootable\nstart=40960, size=16384, type=7\n' \
    "${s63_parts[@]}" || e2e_die "the sector-63 disk cannot be made"
fi
if [ $need_mixed = 1 ]; then
  make_disk mixed "$mixed" 88M 'label-id: 0x5eed0d88\nstart=2048, size=49152, type=7, bootable\nstart=51200, size=73728, type=c\nstart=124928, size=53248, type=5\nstart=126976, size=32768, type=6\nstart=161792, size=16384, type=7\n' \
    "${mixed_parts[@]}" || e2e_die "the mixed disk cannot be made"
fi
if [ $need_4k = 1 ]; then
  make_disk disk4k "$disk4k" 64M 'label-id: 0x5eed0d04\nstart=2048, size=49152, type=7, bootable\nstart=51200, size=71680, type=5\nstart=53248, size=40960, type=6\nstart=96256, size=16384, type=7\n' \
    "${disk4k_parts[@]}" || e2e_die "the 4K disk cannot be made"
fi
[ "$(e2e_table "$mixed" 2>/dev/null | wc -l)" -eq 5 ] || [ $need_mixed = 0 ] || e2e_die "the mixed disk's table is not as planned"
accept_start_env

for c in "${ACC_CASES[@]}"; do
  case "$c" in
    sector63)
      accept_language JPN
      run sector63 "$s63" sector63 32M 512 "$(sed -n 's/^20055\t//p' "$here/resources/lang/JPN.txt")" "${s63_parts[@]}"
      accept_language ENG ;;
    mixed) run mixed "$mixed" mixed 128M 512 "Clone complete !" "${mixed_parts[@]}" ;;
    disk4k) run disk4k "$disk4k" disk4k 96M 4096 "Clone complete !" "${disk4k_parts[@]}" ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
