#!/usr/bin/env bash
# The verify after the clone through the real window of ReplikonSim.exe under Wine: the box
# "Verify the copy after cloning" ticked with the keyboard (kept in Replikon.ini), then
#   demo     the demo disk (tools/demo-run.sh with DEMO_VERIFY=1): verified, and the target passes
#            the real checkers;
#   corrupt  a "fault corrupt" on a byte of a file's data on the target: the end message names the
#            partition and the file;
#   sector   a "fault corrupt" inside the exFAT partition (a sector copy): the end message names the
#            partition and the sector;
#   cancel   Cancel answered Yes while the target is read back (every target read slowed down):
#            the clone stays as it is (the same bytes as the verified clone's) and is not verified.
# Usage: verify_window.sh [CASE...]   (demo corrupt sector cancel; default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=verify_window
source "$here/tools/e2e_lib.sh"

e2e_need xdotool Xvfb wine sfdisk mkfs.fat mcopy mkntfs mkfs.exfat python3 openssl import cmp
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "verify_window: skip: $exe not built"; exit 77; }
native="${KVEX_BUILD_NATIVE:-}"
[ -x "$native/start_rule_tool" ] || { echo "verify_window: skip: the native tools are not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_verify_window"
export E2E_PREFIX="$work/prefix"
shots="${KVEX_ARTIFACTS:-$work}/verify_window"
rm -rf "$work"; mkdir -p "$work" "$shots"
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(demo corrupt sector cancel)
demo="$work/demo"
FILE="Pictures/Holiday.jpg"

# The demo disk and a verified clone of it (also the reference the other cases compare with).
run_demo() {
  DEMO_DIR="$demo" DEMO_EXE="$exe" DEMO_NATIVE="$native" DEMO_VERIFY=1 \
    "$here/tools/demo-run.sh" "$(dirname "$(dirname "$exe")")" 1 > "$work/demo.log" 2>&1
  local rc=$?
  sed 's/^/  /' "$work/demo.log"
  [ $rc -eq 0 ] || { e2e_bad "demo: the demo with the verify failed (exit $rc)"; return 1; }
  grep -qx 'demo: Replikon said: Clone complete and verified !' "$work/demo.log" ||
    { e2e_bad "demo: the end message was not 'Clone complete and verified !'"; return 1; }
  cp "$demo/demo-target.img" "$work/verified-target.img"
  e2e_say "demo: verified"
}

fresh_target() {  # image
  rm -f "$1"; truncate -s 256M "$1"
  printf 'label: dos\nlabel-id: 0x7a7a0d02\n' | sfdisk -q "$1"
}

# Starts a run on the demo disk with extra machine lines; ticks the verify box first.
launch() {  # name target [machine lines...]
  local name=$1 target=$2; shift 2
  e2e_machine "$work/$name.machine" 2352 "$demo/demo-source.img" "$target" 512 "$@"
  e2e_launch "$exe" "$work/$name.machine" "$work/$name.out" "$work/$name-audit.txt"
}

case_corrupt() {
  [ -f "$work/verified-target.img" ] || { e2e_bad "corrupt: needs the demo case first"; return; }
  # Where the verified clone put the file's data on the target (partition 1, NTFS): the clone
  # places it the same way every time.
  local at
  at="$(python3 - "$demo/files/$FILE" "$work/verified-target.img" <<'PY'
import sys
probe = open(sys.argv[1], 'rb').read(4096)
data = open(sys.argv[2], 'rb').read()
print(data.find(probe))
PY
)"
  [ "${at:--1}" -gt 0 ] || { e2e_bad "corrupt: the file's data was not found on the verified target"; return; }
  local byte=$(( at + 300000 ))
  fresh_target "$work/corrupt-target.img"
  launch corrupt "$work/corrupt-target.img" "fault corrupt disk=target byte=$byte"
  E2E_BEFORE_START=e2e_tick_verify e2e_run_clone "$shots" corrupt || { e2e_close_app; return; }
  e2e_close_app
  local message; message="$(e2e_message)"
  e2e_say "corrupt: Replikon said: $message"
  case "$message" in
    # The debugger channel doubles each backslash of the path.
    "The copy differs from the source ! Partition 1, file "*"Pictures"*"Holiday.jpg") ;;
    *) e2e_bad "corrupt: the end message does not name partition 1 and the file: '${message:-none}'" ;;
  esac
  # The fault really changed the byte: it differs from the verified clone's.
  cmp -s <(dd if="$work/corrupt-target.img" bs=1 skip="$byte" count=1 status=none) \
         <(dd if="$work/verified-target.img" bs=1 skip="$byte" count=1 status=none) &&
    e2e_bad "corrupt: the byte at $byte is the same as on the verified clone"
}

case_sector() {
  [ -f "$work/verified-target.img" ] || { e2e_bad "sector: needs the demo case first"; return; }
  # The exFAT partition, the fourth in disk order, is the target's last.
  local start
  start="$(sfdisk -d "$work/verified-target.img" 2>/dev/null | sed -n 's/.*start= *\([0-9]*\),.*/\1/p' | tail -n1)"
  [ -n "$start" ] || { e2e_bad "sector: the verified target has no table"; return; }
  fresh_target "$work/sector-target.img"
  launch sector "$work/sector-target.img" "fault corrupt disk=target sector=$(( start + 1000 )) offset=10"
  E2E_BEFORE_START=e2e_tick_verify e2e_run_clone "$shots" sector || { e2e_close_app; return; }
  e2e_close_app
  local message; message="$(e2e_message)"
  e2e_say "sector: Replikon said: $message"
  [ "$message" = "The copy differs from the source ! Partition 4, sector 1000" ] ||
    e2e_bad "sector: the end message does not name partition 4 and sector 1000: '${message:-none}'"
}

case_cancel() {
  [ -f "$work/verified-target.img" ] || { e2e_bad "cancel: needs the demo case first"; return; }
  fresh_target "$work/cancel-target.img"
  export REPLIKON_SIM_READ_DELAY_MS=target:150
  launch cancel "$work/cancel-target.img"
  unset REPLIKON_SIM_READ_DELAY_MS
  e2e_bring_up cancel || { e2e_close_app; return; }
  e2e_tick_verify "$shots" cancel || { e2e_close_app; return; }
  e2e_click_bottom_right
  e2e_wait 60 e2e_has_dialog || { e2e_click_bottom_right; e2e_wait 60 e2e_has_dialog; } ||
    { e2e_bad "cancel: no confirmation"; e2e_close_app; return; }
  e2e_click_dialog first
  e2e_wait 600 e2e_verifying || { e2e_bad "cancel: the verify did not start"; e2e_close_app; return; }
  e2e_shot "$(e2e_main_window)" "$shots/cancel-verifying.png"
  e2e_click_bottom_right
  e2e_wait 60 e2e_has_dialog || { e2e_bad "cancel: no question after Cancel"; e2e_close_app; return; }
  e2e_shot "$(e2e_dialog)" "$shots/cancel-question.png"
  e2e_click_dialog first
  e2e_wait 600 e2e_has_message || { e2e_bad "cancel: no end message"; e2e_close_app; return; }
  e2e_wait 60 e2e_has_dialog && e2e_shot "$(e2e_dialog)" "$shots/cancel-end-message.png"
  e2e_close_dialog single
  e2e_close_app
  local message; message="$(e2e_message)"
  e2e_say "cancel: Replikon said: $message"
  [ "$message" = "Clone complete, but not verified: the verify was cancelled." ] ||
    e2e_bad "cancel: the end message was '${message:-none}'"
  # The clone stays as it was made: the verified clone's bytes, table and partitions alike.
  cmp -s "$work/cancel-target.img" "$work/verified-target.img" ||
    e2e_bad "cancel: the target differs from the verified clone's"
}

for c in "${cases[@]}"; do
  case "$c" in
    demo) run_demo ;;
    corrupt|sector|cancel)
      [ -n "${XVFB_PID:-}" ] || e2e_start_env "$(dirname "$exe")"
      "case_$c" ;;
    *) e2e_die "unknown case $c" ;;
  esac
done
[ $E2E_FAIL -eq 0 ] || exit 1
e2e_say "all cases passed"
