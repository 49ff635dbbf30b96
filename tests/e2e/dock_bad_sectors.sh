#!/usr/bin/env bash
# Unreadable source sectors under the dock's own copy (bridge chip 2352), through the real window
# of ReplikonSim.exe under Wine: a mixed disk (NTFS, FAT32, FAT16, exFAT) with faults in file data
# of every partition, in the first FAT of both FAT volumes and in the MFT's first record, in the
# record of one NTFS file (that file is left out) and in an NTFS index buffer. The bridge command fails for the range; the computer copies it again with
# zeros for the unreadable sectors and the dock goes on. Checked: the end message (bad-sector
# warning, never a write failure), fsck.fat -n / ntfsfix -n / fsck.exfat -n clean, every file the
# source's (the damaged file with zeros exactly at the bad sectors), the source unchanged, every
# target write inside its table and partitions, and that the dock did copy.
# Usage: dock_bad_sectors.sh [data|metadata|record|index ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
source "$here/tools/e2e_mixed_lib.sh"
accept_begin dock_bad_sectors --tools "mkntfs ntfs-3g ntfsfix ntfscat mkfs.fat fsck.fat mcopy mkfs.exfat fsck.exfat blkid" \
  --fuse --cases "data metadata record index" -- "$@"

MIXED_SOURCE="$ACC_WORK/source.img"
mixed_make_source "$MIXED_SOURCE" || e2e_die "the source image cannot be made"
src_hash="$(sha256sum < "$MIXED_SOURCE")"
declare -A at
while read -r k v; do at[$k]=$v; done < <(mixed_locate "$MIXED_SOURCE")
[ -n "${at[ntfs-index]:-}" ] || e2e_die "the fault places cannot be found"
accept_start_env

run() {  # name faults ("key:count" ...)
  local name=$1; shift
  local tgt="$ACC_WORK/$name-target.img" lines=() fault
  for fault in "$@"; do
    lines+=("fault unreadable disk=source first=${at[${fault%%:*}]} count=${fault##*:}")
  done
  accept_disk "$tgt" $(( MIXED_BYTES + 32 * 1048576 )) 'label-id: 0x7a7a1802\n'
  MESSAGE=
  e2e_machine "$ACC_WORK/$name.machine" 2352 "$MIXED_SOURCE" "$tgt" 512 "${lines[@]}"
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  if ! e2e_run_clone "$ACC_SHOTS" "$name"; then e2e_close_app; return 1; fi
  e2e_close_app
  sed -i 's/\r$//' "$ACC_WORK/$name.audit" 2>/dev/null
  MESSAGE="$(printf '%b' "$(e2e_message)")"
  e2e_say "$name: message '$MESSAGE'"
  accept_common "$name" "$MIXED_SOURCE" "$src_hash" "$tgt"
  [ "$(e2e_audit_count "$ACC_WORK/$name.audit" target 1)" -gt 0 ] || e2e_bad "$name: the dock did not copy"
  [ "$(e2e_audit_count "$ACC_WORK/$name.audit" target 0)" -gt 0 ] || e2e_bad "$name: the computer wrote nothing"
  [ "$(e2e_table "$tgt")" = "$(e2e_table "$MIXED_SOURCE")" ] || e2e_bad "$name: table not restored: $(e2e_table "$tgt" | tr '\n' ';')"
  TARGET=$tgt
}
warning="Clone complete ! Disk 0 found bad sectors, some data may be lost !"

for c in "${ACC_CASES[@]}"; do
  case "$c" in
    data)  # sectors inside big.bin of every volume and inside the exFAT partition
      run data ntfs-data:4 fat32-data:4 fat16-data:4 exfat-data:3 || continue
      [ "$MESSAGE" = "$warning" ] || e2e_bad "data: end message '$MESSAGE'"
      mixed_check data "$TARGET" complete "ntfs:${at[ntfs-data]}:4" "fat32:${at[fat32-data]}:4" \
        "fat16:${at[fat16-data]}:4" "exfat:${at[exfat-data]}:3"
      ;;
    metadata)  # the first FAT of both FAT volumes and the MFT's first record: read from their copies
      run metadata fat32-fat:1 fat16-fat:1 ntfs-mft:2 || continue
      [ "$MESSAGE" = "$warning" ] || e2e_bad "metadata: end message '$MESSAGE'"
      mixed_check metadata "$TARGET" complete
      ;;
    record)  # the record of one file, which has no second copy: that file is left out
      run record ntfs-record:2 || continue
      [ "$MESSAGE" = "$warning" ] || e2e_bad "record: end message '$MESSAGE'"
      mixed_check record "$TARGET" complete "ntfs:lost:Many/file with a long name 7.txt"
      ;;
    index)  # an index buffer has no second copy: a read failure, never a write failure
      run index ntfs-index:1 || continue
      [ "$MESSAGE" = "Read HD failed !" ] || e2e_bad "index: end message '$MESSAGE'"
      ;;
    *) e2e_bad "unknown case $c" ;;
  esac
  [ $E2E_FAIL -eq 0 ] && [ -z "${KEEP_TARGETS:-}" ] && rm -f "$ACC_WORK/$c-target.img"
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
