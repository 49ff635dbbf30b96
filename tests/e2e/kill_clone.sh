#!/usr/bin/env bash
# Interrupted clones: ReplikonSim.exe under Wine is killed (SIGKILL, no clean-up of any kind) at ten
# points spread over the whole-disk clone of a mixed disk (NTFS, FAT32, FAT16, exFAT), six through
# the computer's copy and four through the dock's own copy. The simulator's live write audit
# (REPLIKON_SIM_AUDIT_LIVE) records every write before it reaches the image. After each kill: the
# source is unchanged (hash) and never written (but for the bay probe), no target write lies
# outside the target's table and partitions, and every target partition is either complete (clean
# under fsck.fat -n / ntfsfix -n / fsck.exfat -n, the source's tree) or not recognised as a file
# system at all (blkid, file -s, and the checkers refuse it). A full run of each path first gives
# the number of writes the kill points are spread over; every write waits 40 ms
# (REPLIKON_SIM_WRITE_DELAY_MS) so that each kill falls near its point. Two more stops are exact,
# whatever the load: the simulator ends the program right before and right after the FAT32 boot
# sector's write (REPLIKON_SIM_STOP_AFTER).
# Usage: kill_clone.sh
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
source "$here/tools/e2e_mixed_lib.sh"
accept_begin kill_clone --tools "mkntfs ntfs-3g ntfsfix mkfs.fat fsck.fat mcopy mkfs.exfat fsck.exfat blkid file" --fuse

MIXED_SOURCE="$ACC_WORK/source.img"
mixed_make_source "$MIXED_SOURCE" || e2e_die "the source image cannot be made"
src_hash="$(sha256sum < "$MIXED_SOURCE")"
e2e_allowed_areas "$MIXED_SOURCE" > "$ACC_WORK/areas.txt"
accept_start_env

target_writes() { awk '$1 == "target"' "$1" 2>/dev/null | wc -l; }

# launch NAME CHIP : a fresh target, the machine, Replikon started with the live audit.
launch() {
  local name=$1 chip=$2
  TGT="$ACC_WORK/$name-target.img"
  LIVE="$ACC_WORK/$name.live"
  rm -f "$LIVE"
  accept_disk "$TGT" $(( MIXED_BYTES + 32 * 1048576 )) 'label-id: 0x7a7a1803\n'
  e2e_machine "$ACC_WORK/$name.machine" "$chip" "$MIXED_SOURCE" "$TGT" 512
  # Each write waits 40 ms, so that the kill falls between the writes chosen.
  REPLIKON_SIM_AUDIT_LIVE="$(winepath -w "$LIVE" 2>/dev/null)" REPLIKON_SIM_WRITE_DELAY_MS=${KILL_DELAY_MS:-40} \
    e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
}

# start_clone NAME : the window forward, Start, the confirmation's Start.
start_clone() {
  e2e_bring_up "$1" || return 1
  e2e_shot_painted "$(e2e_main_window)" "$ACC_SHOTS/$1-disk-to-disk.png"
  e2e_click_bottom_right
  e2e_wait 60 e2e_has_dialog || { e2e_bad "$1: no confirmation after Start"; return 1; }
  e2e_click_dialog first
}

# check_after NAME MODE [REFERENCE] : the source, the audit and every target partition (a
# finished one byte-identical to the REFERENCE target of a full run).
check_after() {
  local name=$1 mode=$2 MIXED_REFERENCE=${3:-}
  sed -i 's/\r$//' "$LIVE" 2>/dev/null
  [ "$(sha256sum < "$MIXED_SOURCE")" = "$src_hash" ] || e2e_bad "$name: the source image changed"
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$LIVE" | wc -l)" -eq 0 ] || e2e_bad "$name: the source was written"
  e2e_audit_within "$LIVE" target "$ACC_WORK/areas.txt" >&2 || e2e_bad "$name: writes outside the target's table and partitions"
  MIXED_FINISHED=0 MIXED_UNFINISHED=0
  mixed_check "$name" "$TGT" "$mode"
}

# Full runs: the number of target writes of each path, and the target each path makes.
declare -A total full_target
for path in host dock; do
  chip=2352; [ $path = host ] && chip=2352:2339
  launch "full-$path" "$chip"
  start_clone "full-$path" || { e2e_close_app; continue; }
  e2e_wait 600 e2e_has_message || e2e_bad "full-$path: no end message"
  MESSAGE="$(printf '%b' "$(e2e_message)")"
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "full-$path: end message '$MESSAGE'"
  e2e_wait 60 e2e_has_dialog
  e2e_close_dialog single
  e2e_close_app
  check_after "full-$path" complete
  total[$path]=$(target_writes "$LIVE")
  # The place of the FAT32 boot sector's write among the target writes (its last write of sector 0).
  [ $path = host ] && fat32_boot=$(awk '$1 == "target" { n++; if ($2 == 67584 && $3 == 1) at = n } END { print at + 0 }' "$LIVE")
  e2e_say "full-$path: ${total[$path]} target writes"
  [ $path = dock ] && { [ "$(e2e_audit_count "$LIVE" target 1)" -gt 0 ] || e2e_bad "full-dock: the dock did not copy"; }
  full_target[$path]=$TGT
done
[ -n "${total[host]:-}" ] && [ -n "${total[dock]:-}" ] || { e2e_bad "the full runs failed"; exit 1; }

# Kill points: host at 1/7 .. 6/7 of its writes, dock at 1/5 .. 4/5.
points=()
for k in 1 2 3 4 5 6; do points+=("host $(( total[host] * k / 7 ))"); done
for k in 1 2 3 4; do points+=("dock $(( total[dock] * k / 5 ))"); done
finished=0 unfinished=0 n=0
for p in "${points[@]}"; do
  read -r path at <<<"$p"
  n=$(( n + 1 ))
  name="kill$n-$path"
  chip=2352; [ $path = host ] && chip=2352:2339
  for attempt in 1 2; do
    launch "$name" "$chip"
    start_clone "$name" || { e2e_close_app; continue 2; }
    # Until the point is reached, or the program has ended or shows a message.
    e2e_wait 600 bash -c "[ \$(awk '\$1 == \"target\"' '$LIVE' 2>/dev/null | wc -l) -ge $at ] ||
      ! kill -0 $E2E_APP 2>/dev/null || grep -q 'Replikon message' '$E2E_OUT'"
    reached=$(target_writes "$LIVE")
    kill -KILL "$E2E_APP" 2>/dev/null
    wait "$E2E_APP" 2>/dev/null
    E2E_APP=
    WINEDEBUG=-all wineserver -k </dev/null >/dev/null 2>&1
    WINEDEBUG=-all wineserver -w </dev/null >/dev/null 2>&1
    WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1
    [ "$reached" -ge "$at" ] && ! e2e_has_message && break
    # A run that ended before the point: shown, and tried once more when nothing had been written.
    e2e_say "$name: attempt $attempt ended after $reached target writes with '$(e2e_message)'"
    cp "$ACC_SHOTS/$name-disk-to-disk.png" "$ACC_SHOTS/$name-attempt$attempt.png" 2>/dev/null
    if [ "$reached" -gt 0 ] || [ $attempt -eq 2 ]; then
      e2e_bad "$name: the clone did not reach $at target writes"
      break
    fi
  done
  check_after "$name" interrupted "${full_target[$path]}"
  e2e_say "$name: killed after $(target_writes "$LIVE") of ${total[$path]} target writes; partitions finished $MIXED_FINISHED, unfinished $MIXED_UNFINISHED"
  finished=$(( finished + MIXED_FINISHED )); unfinished=$(( unfinished + MIXED_UNFINISHED ))
  [ $E2E_FAIL -eq 0 ] && rm -f "$TGT"
done
# Exact stops on both sides of the FAT32 boot sector's write: the simulator ends the program as a
# kill would right before the target's write N+1 (REPLIKON_SIM_STOP_AFTER), without the polling lag.
[ "${fat32_boot:-0}" -gt 1 ] || e2e_bad "full-host: no write of the FAT32 boot sector found"
for at in $(( fat32_boot - 1 )) "$fat32_boot"; do
  name="stop$at-host"
  KILL_DELAY_MS=0 REPLIKON_SIM_STOP_AFTER="target:$at" launch "$name" 2352:2339
  start_clone "$name" || { e2e_close_app; continue; }
  e2e_wait 600 bash -c "! kill -0 $E2E_APP 2>/dev/null"
  wait "$E2E_APP" 2>/dev/null
  E2E_APP=
  WINEDEBUG=-all wineserver -k </dev/null >/dev/null 2>&1
  WINEDEBUG=-all wineserver -w </dev/null >/dev/null 2>&1
  WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1
  [ "$(target_writes "$LIVE")" -eq "$at" ] || e2e_bad "$name: stopped after $(target_writes "$LIVE") target writes, not $at"
  check_after "$name" interrupted "${full_target[host]}"
  e2e_say "$name: stopped after $at target writes; partitions finished $MIXED_FINISHED, unfinished $MIXED_UNFINISHED"
  # NTFS is finished before; FAT32 is not recognised before its boot sector's write, finished after it.
  want=1; [ "$at" -eq "$fat32_boot" ] && want=2
  [ "$MIXED_FINISHED" -eq "$want" ] || e2e_bad "$name: $MIXED_FINISHED partitions finished, not $want"
  [ $E2E_FAIL -eq 0 ] && rm -f "$TGT"
done
# The points lie inside the clone: some partitions were caught unfinished, some finished.
[ $unfinished -gt 0 ] || e2e_bad "no kill caught an unfinished partition"
[ $finished -gt 0 ] || e2e_bad "no kill came after a finished partition"
e2e_say "over ten kills: $finished partitions finished, $unfinished not recognised"
[ $E2E_FAIL -eq 0 ] && rm -f "${full_target[@]}"
exit $E2E_FAIL
