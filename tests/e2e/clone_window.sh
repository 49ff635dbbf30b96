#!/usr/bin/env bash
# The whole-disk clone through the real window of ReplikonSim.exe under Wine, driven with xdotool
# (second start brings the window forward, Start, the confirmation's Start): a source with an exFAT
# partition and, in an extended partition, a second exFAT and a partition without a boot sector, cloned
# onto a larger target by the host copy and by the dock's in-dock copy; a confirmed Cancel in the
# second partition; Cancel answered No; a bad source sector. Checked with sfdisk, cmp,
# fsck.exfat, the source's hash and the simulator's write audit.
# Usage: clone_window.sh [CASE...]   (host dock cancel cancel-no bad; default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=clone_window
source "$here/tools/e2e_lib.sh"

e2e_need xdotool Xvfb wine sfdisk mkfs.exfat fsck.exfat python3 openssl import
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "clone_window: skip: $exe not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_clone_window"
shots="${KVEX_ARTIFACTS:-$work}/clone_window"
rm -rf "$work"; mkdir -p "$work" "$shots"
INCOMPLETE="The clone was cancelled. The target disk is incomplete and must be cloned again before use."
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(host dock cancel cancel-no bad)

# Source: p1 exFAT 2048+40960; p2 extended from 43008 with p5 exFAT at 45056 and p6 (type 83, a
# zero first sector and data behind it) after it. The small source (p5 of 40960 sectors) serves most cases; the cancel cases take one
# whose p5 is 1 GiB (mostly sparse), long enough to be cancelled in. The targets are larger and
# carry an empty table with their own signature.
make_source() {  # image p5-sectors
  local img=$1 p5=$2
  local p6=$(( 45056 + p5 + 2048 ))
  local end=$(( p6 + 8192 ))
  rm -f "$img"; truncate -s $(( (end + 2048) * 512 )) "$img"
  printf 'label: dos\nlabel-id: 0x5eed0a01\nstart=2048, size=40960, type=7, bootable\nstart=43008, size=%d, type=5\nstart=45056, size=%d, type=7\nstart=%d, size=8192, type=83\n' \
    $(( end - 43008 )) "$p5" "$p6" | sfdisk -q "$img" || return 1
  e2e_boot_track "$img" boot-track || return 1
  e2e_exfat_part "$work/p1.img" 40960 FIRST seed-1 || return 1
  e2e_exfat_part "$work/p5.img" "$p5" SECOND seed-5 32768 || return 1
  e2e_place "$work/p1.img" "$img" 2048
  e2e_place "$work/p5.img" "$img" 45056
  # p6 as a Linux volume holds it: a zero first sector, data behind it.
  e2e_random_file "$work/p6.img" $(( 8191 * 512 )) seed-6
  e2e_place "$work/p6.img" "$img" $(( p6 + 1 ))
  rm -f "$work/p1.img" "$work/p5.img" "$work/p6.img"
}
make_target() {  # image bytes
  rm -f "$1"; truncate -s "$2" "$1"
  printf 'label: dos\nlabel-id: 0x7a7a0b02\n' | sfdisk -q "$1"
}
small="$work/source.img"; big="$work/source-big.img"
make_source "$small" 40960 || e2e_die "the source image cannot be made"
for c in "${cases[@]}"; do
  case "$c" in cancel*) [ -f "$big" ] || make_source "$big" 2097152 || e2e_die "the large source cannot be made" ;; esac
done
use_source() {  # image
  src=$1
  P5=$(e2e_table "$src" | awk 'NR == 3 { print $2 }')
  P6=$(e2e_table "$src" | awk 'NR == 4 { print $1 }')
  src_hash="$(sha256sum < "$src")"
}

e2e_start_env "$KVEX_BUILD_WIN32"

check_clone() {  # name target
  local name=$1 tgt=$2
  # Table: the source's partitions at the same places, the target's own signature.
  [ "$(e2e_table "$tgt")" = "$(e2e_table "$src")" ] || e2e_bad "$name: table differs: $(e2e_table "$tgt" | tr '\n' ';')"
  [ "$(e2e_label_id "$tgt")" = "0x7a7a0b02" ] || e2e_bad "$name: signature $(e2e_label_id "$tgt")"
  # exFAT partitions byte for byte, and clean.
  local p
  for p in "2048 40960" "45056 $P5"; do
    set -- $p
    e2e_same "$src" "$1" "$tgt" "$1" "$2" || e2e_bad "$name: partition at $1 differs"
    dd if="$tgt" of="$work/part.img" bs=512 skip="$1" count="$2" status=none
    fsck.exfat -n "$work/part.img" >/dev/null 2>&1 || e2e_bad "$name: fsck.exfat on the partition at $1"
  done
  rm -f "$work/part.img"
  # The partition without a boot sector is copied sector by sector like any other.
  e2e_same "$src" "$P6" "$tgt" "$P6" 8192 || e2e_bad "$name: the partition without a boot sector differs"
  # Boot track: the source's sectors 1..61 (62 holds the saved boot record).
  e2e_same "$src" 1 "$tgt" 1 61 || e2e_bad "$name: boot track differs"
  check_common "$name" "$tgt"
}
check_common() {  # name target
  [ "$(sha256sum < "$src")" = "$src_hash" ] || e2e_bad "$1: the source image changed"
  e2e_audit_complete "$work/audit.txt" || { e2e_bad "$1: no write audit"; return; }
  # The only write the source ever sees is the dock's bay probe of sector 62 at detection, which
  # puts the sector back (the hash above).
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$work/audit.txt" | wc -l)" -eq 0 ] || e2e_bad "$1: the source was written"
  e2e_allowed_areas "$2" > "$work/areas.txt"
  e2e_audit_within "$work/audit.txt" target "$work/areas.txt" || e2e_bad "$1: writes outside the target's table and partitions"
}

run_case() {  # name chip [mode] [fault lines...]
  local name=$1 chip=$2 mode=${3:-}
  shift 3 2>/dev/null || shift $#
  local tgt="$work/$name-target.img"
  case "$mode" in cancel*) use_source "$big" ;; *) use_source "$small" ;; esac
  make_target "$tgt" $(( $(stat -c %s "$src") + 32 * 1048576 ))
  e2e_machine "$work/$name.machine" "$chip" "$src" "$tgt" 512 "$@"
  E2E_CANCEL_IMG="$tgt"; E2E_CANCEL_AT=
  [ -n "$mode" ] && E2E_CANCEL_AT=$(( 45056 + 8192 ))
  # The cancel cases slow every write down, so that the clone is still running when Cancel is clicked
  # (the mostly sparse second partition otherwise copies in a moment).
  case "$mode" in cancel*) export REPLIKON_SIM_WRITE_DELAY_MS=30 ;; *) unset REPLIKON_SIM_WRITE_DELAY_MS ;; esac
  e2e_launch "$exe" "$work/$name.machine" "$work/$name.out" "$work/audit.txt"
  e2e_run_clone "$shots" "$name" "$mode" || { e2e_close_app; unset REPLIKON_SIM_WRITE_DELAY_MS; return 1; }
  unset REPLIKON_SIM_WRITE_DELAY_MS
  e2e_close_app
  MESSAGE="$(e2e_message)"
  e2e_say "$name: message '${MESSAGE}'"
}

for c in "${cases[@]}"; do
  case "$c" in
    host)  # another bridge chip: no in-dock copy, every byte through the computer
      run_case host 2352:2339 "" || continue
      [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "host: end message '$MESSAGE'"
      check_clone host "$work/host-target.img"
      [ "$(e2e_audit_count "$work/audit.txt" target 1)" -eq 0 ] || e2e_bad "host: the bridge copied"
      ;;
    dock)  # chip 2352: the dock copies between its bays
      run_case dock 2352 "" || continue
      [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "dock: end message '$MESSAGE'"
      check_clone dock "$work/dock-target.img"
      [ "$(e2e_audit_count "$work/audit.txt" target 1)" -gt 0 ] || e2e_bad "dock: no in-dock copy"
      [ -f "$work/host-target.img" ] && { cmp -s "$work/host-target.img" "$work/dock-target.img" || e2e_bad "dock: target bytes differ from the host copy's"; }
      ;;
    cancel)  # Cancel confirmed during the second partition: the incomplete message, first partition complete
      run_case cancel 2352:2339 cancel || continue
      [ "$MESSAGE" = "$INCOMPLETE" ] || e2e_bad "cancel: end message '$MESSAGE'"
      t="$work/cancel-target.img"
      [ "$(e2e_table "$t")" = "$(e2e_table "$src")" ] || e2e_bad "cancel: table not restored"
      e2e_same "$src" 2048 "$t" 2048 40960 || e2e_bad "cancel: first partition incomplete"
      e2e_same "$src" 45056 "$t" 45056 "$P5" && e2e_bad "cancel: the second partition was completed"
      check_common cancel "$t"
      rm -f "$t"
      ;;
    cancel-no)  # Cancel answered No: the clone goes on to the end
      run_case cancel-no 2352:2339 cancel-no || continue
      [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "cancel-no: end message '$MESSAGE'"
      check_clone cancel-no "$work/cancel-no-target.img"
      rm -f "$work/cancel-no-target.img"
      ;;
    bad)  # an unreadable source sector in the first partition
      run_case bad 2352:2339 "" "fault unreadable disk=source first=3000 count=1" || continue
      case "$MESSAGE" in
        "Clone complete ! Disk 0 found bad sectors, some data may be lost !") ;;
        *) e2e_bad "bad: end message '$MESSAGE'" ;;
      esac
      t="$work/bad-target.img"
      [ -z "$(dd if="$t" bs=512 skip=3000 count=1 status=none | tr -d '\0')" ] || e2e_bad "bad: the bad sector's data is not zero"
      e2e_same "$src" 3001 "$t" 3001 100 || e2e_bad "bad: data after the bad sector differs"
      check_common bad "$t"
      ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $shots"
exit $E2E_FAIL
