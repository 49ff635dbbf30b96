#!/usr/bin/env bash
# Cancel and close through the real window: ReplikonSim.exe under Wine clones the mixed disk (NTFS,
# FAT32, FAT16, exFAT) with every write slowed down (REPLIKON_SIM_WRITE_DELAY_MS), and the clone is
# stopped while it writes a chosen partition: with the Cancel button during the NTFS, the FAT32 and
# the exFAT (sector copy) partition, and with Alt+F4 during FAT32. Each answer Yes ends with the
# message that the target disk is incomplete; the target's table is back and every partition in it
# is either complete (clean under its checker, the source's tree) or not recognised at all (blkid,
# file -s, and the checker refuses it); the source is never written and nothing lies outside the
# target's table and partitions. Alt+F4 answered No keeps the clone going, in view, to its end
# message. Alt+F4 answered Yes ends the program after the message.
# Usage: cancel_close.sh [CASE...]   (ntfs fat32 exfat close-yes close-no; default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
source "$here/tools/e2e_mixed_lib.sh"
accept_begin cancel_close --tools "mkntfs ntfs-3g ntfsfix mkfs.fat fsck.fat mcopy mkfs.exfat fsck.exfat blkid file sfdisk" --fuse

INCOMPLETE="The clone was cancelled. The target disk is incomplete and must be cloned again before use."
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(ntfs fat32 exfat close-yes close-no)

MIXED_SOURCE="$ACC_WORK/source.img"
mixed_make_source "$MIXED_SOURCE" || e2e_die "the source image cannot be made"
src_hash="$(sha256sum < "$MIXED_SOURCE")"
e2e_allowed_areas "$MIXED_SOURCE" > "$ACC_WORK/areas.txt"
accept_start_env

# part_range NAME : "start count" of a partition of the mixed disk.
part_range() { local p; for p in "${MIXED_PARTS[@]}"; do read -r n _ s c <<<"$p"; [ "$n" = "$1" ] && echo "$s $c"; done; }
# part_index NAME : its place (0 for the first).
part_index() { local i=0 p; for p in "${MIXED_PARTS[@]}"; do [ "${p%% *}" = "$1" ] && { echo $i; return; }; i=$((i + 1)); done; }

# writing_in START COUNT : the live audit shows a target write well inside the partition.
writing_in() {
  awk -v s="$1" -v c="$2" '$1 == "target" && $2 >= s + 64 && $2 < s + c { found = 1 } END { exit !found }' "$LIVE" 2>/dev/null
}

launch() {
  local name=$1
  TGT="$ACC_WORK/$name-target.img"
  LIVE="$ACC_WORK/$name.live"
  rm -f "$LIVE"
  accept_disk "$TGT" $(( MIXED_BYTES + 32 * 1048576 )) 'label-id: 0x7a7a1803\n'
  e2e_machine "$ACC_WORK/$name.machine" 2352:2339 "$MIXED_SOURCE" "$TGT" 512
  REPLIKON_SIM_AUDIT_LIVE="$(winepath -w "$LIVE" 2>/dev/null)" REPLIKON_SIM_WRITE_DELAY_MS=${CANCEL_DELAY_MS:-25} \
    e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
}

start_clone() {
  e2e_bring_up "$1" || return 1
  e2e_click_bottom_right
  e2e_wait 60 e2e_has_dialog || { e2e_bad "$1: no confirmation after Start"; return 1; }
  e2e_click_dialog first
  e2e_wait 60 e2e_no_dialog || { e2e_bad "$1: the confirmation stays"; return 1; }
}

# stop_at NAME PART HOW : waits until PART is being written, then Cancel (button) or Alt+F4 (close)
# and the question's screenshot; the question must be there.
stop_at() {
  local name=$1 part=$2 how=$3 range
  range="$(part_range "$part")"
  e2e_wait 600 writing_in $range || { e2e_bad "$name: $part was never written"; return 1; }
  if [ "$how" = close ]; then
    # The window takes the keyboard (a click on its title bar), then Alt+F4.
    e2e_click "$(e2e_main_window)" 400 14
    xdotool key alt+F4 2>/dev/null
  else
    e2e_click_bottom_right
  fi
  e2e_wait 60 e2e_has_dialog || { e2e_bad "$name: no Cancel question after $how"; return 1; }
  e2e_shot "$(e2e_dialog)" "$ACC_SHOTS/$name-question.png"
  e2e_has_main || e2e_bad "$name: the window is not shown while the question is open"
}

# end_message NAME WANT : the end message's text and its box.
end_message() {
  e2e_wait 900 e2e_has_message || { e2e_bad "$1: no end message"; return 1; }
  local m; m="$(printf '%b' "$(e2e_message)")"
  [ "$m" = "$2" ] || e2e_bad "$1: end message '$m', not '$2'"
  e2e_wait 60 e2e_has_dialog || { e2e_bad "$1: the end message shows no box"; return 1; }
  e2e_shot "$(e2e_dialog)" "$ACC_SHOTS/$1-end-message.png"
}

# check_target NAME CAUGHT : the source, the audit, the table, and every partition complete or
# unrecognised; the partitions before CAUGHT finished, CAUGHT itself not.
check_target() {
  local name=$1 caught=$2
  sed -i 's/\r$//' "$LIVE" 2>/dev/null
  [ "$(sha256sum < "$MIXED_SOURCE")" = "$src_hash" ] || e2e_bad "$name: the source image changed"
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$LIVE" | wc -l)" -eq 0 ] || e2e_bad "$name: the source was written"
  e2e_audit_within "$LIVE" target "$ACC_WORK/areas.txt" >&2 || e2e_bad "$name: writes outside the target's table and partitions"
  [ "$(e2e_table "$TGT")" = "$(e2e_table "$MIXED_SOURCE")" ] || e2e_bad "$name: the target's table is not back"
  MIXED_FINISHED=0 MIXED_UNFINISHED=0
  MIXED_REFERENCE='' mixed_check "$name" "$TGT" interrupted
  local at; at="$(part_index "$caught")"
  [ "$MIXED_FINISHED" -eq "$at" ] || e2e_bad "$name: $MIXED_FINISHED partitions finished, not the $at before $caught"
  e2e_say "$name: partitions finished $MIXED_FINISHED, not recognised $MIXED_UNFINISHED"
}

for c in "${cases[@]}"; do
  name="cancel-$c"
  case "$c" in
    ntfs|fat32|exfat)
      launch "$name"
      start_clone "$name" || { e2e_close_app; continue; }
      stop_at "$name" "$c" button || { e2e_close_app; continue; }
      e2e_click_dialog first
      end_message "$name" "$INCOMPLETE" && e2e_close_dialog single
      e2e_close_app
      check_target "$name" "$c"
      ;;
    close-yes)  # Alt+F4, Yes: the message, then the program ends by itself
      launch "$name"
      start_clone "$name" || { e2e_close_app; continue; }
      stop_at "$name" fat32 close || { e2e_close_app; continue; }
      e2e_click_dialog first
      end_message "$name" "$INCOMPLETE" && e2e_close_dialog single
      e2e_wait 120 bash -c "! kill -0 $E2E_APP 2>/dev/null" || e2e_bad "$name: the program did not end after the message"
      e2e_close_app
      check_target "$name" fat32
      ;;
    close-no)  # Alt+F4, No: the clone goes on, in view, to its end
      launch "$name"
      start_clone "$name" || { e2e_close_app; continue; }
      stop_at "$name" fat32 close || { e2e_close_app; continue; }
      e2e_click_dialog second
      e2e_wait 30 e2e_no_dialog || e2e_bad "$name: the question stays"
      e2e_has_main || e2e_bad "$name: the window went away after No"
      end_message "$name" "Clone complete !" && e2e_close_dialog single
      kill -0 "$E2E_APP" 2>/dev/null || e2e_bad "$name: the program ended"
      e2e_close_app
      MIXED_FINISHED=0
      mixed_check "$name" "$TGT" complete
      ;;
    *) e2e_bad "unknown case $c" ;;
  esac
  [ $E2E_FAIL -eq 0 ] && rm -f "$TGT"
done
exit $E2E_FAIL
