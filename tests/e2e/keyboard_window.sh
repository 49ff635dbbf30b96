#!/usr/bin/env bash
# The main window and its dialogs driven by the keyboard alone, through xdotool under Wine (one click
# into the window first gives it the X input focus; there is no window manager):
#   keys: Tab goes over the page's controls in the order of their places with the focus mark shown
#         (a screenshot per step), Tab reaches Start, Enter opens the confirmation, Enter starts the
#         clone, Enter closes the end message; the target is the source's clone.
#   esc:  Enter on the page presses Start (its default button), Esc answers the confirmation: no
#         clone starts, nothing is written to the target.
# Usage: keyboard_window.sh [keys|esc...]   (default both)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=keyboard_window
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_window_checks.sh"

e2e_need xdotool Xvfb wine sfdisk mkfs.exfat python3 openssl import convert-im6.q16
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || e2e_die "$exe not built"

work="${KVEX_WORK:-/tmp}/e2e_keyboard_window"
shots="${KVEX_ARTIFACTS:-$work}/keyboard_window"
rm -rf "$work"; mkdir -p "$work" "$shots"
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(keys esc)

# Source: one exFAT partition; the target is larger and holds an empty table.
src="$work/source.img"
truncate -s $(( 45056 * 512 )) "$src"
printf 'label: dos\nlabel-id: 0x5eed0a11\nstart=2048, size=40960, type=7, bootable\n' | sfdisk -q "$src" || e2e_die "sfdisk"
e2e_exfat_part "$work/p1.img" 40960 KEYS seed-k1 || e2e_die "the exFAT volume cannot be made"
e2e_place "$work/p1.img" "$src" 2048
rm -f "$work/p1.img"
src_hash="$(sha256sum < "$src")"
make_target() { rm -f "$1"; truncate -s $(( 64 * 1048576 )) "$1"; printf 'label: dos\nlabel-id: 0x7a7a0b12\n' | sfdisk -q "$1"; }

e2e_start_env "$KVEX_BUILD_WIN32"

# The controls that had the keyboard focus, in order, as the program traced them.
focus_trail() { tr -d '\r' < "$E2E_OUT" 2>/dev/null | sed -n 's/.*Replikon focus: \(.*\)".*/\1/p'; }
last_focus() { focus_trail | tail -n1; }
focus_count() { focus_trail | wc -l; }
key() { xdotool key --delay 50 "$@" 2>/dev/null; }
# A click where nothing reacts to it (the band at the window's top moves the window only while
# the mouse moves) gives the window the X input focus.
take_keys() {  # "id x y w h"
  local w; w="$(awk '{print $4}' <<<"$1")"
  e2e_click "$1" $(( w / 2 )) 6
  sleep 0.5
}
start_rect() {  # "id x y w h" -> "x y w h" of Start (100 x 24 at the bottom right)
  local cw ch; cw="$(awk '{print $4}' <<<"$1")"; ch="$(awk '{print $5}' <<<"$1")"
  echo "$(( cw - 16 - 100 )) $(( ch - 64 + 12 )) 100 24"
}
# Pixels of a region differ between two shots by more than a few.
regions_differ() {  # shotA shotB x y w h
  local d
  d="$(convert-im6.q16 \( "$1" -crop "$5x$6+$3+$4" +repage \) \( "$2" -crop "$5x$6+$3+$4" +repage \) \
       -compose difference -composite -colorspace gray -threshold 10% -format '%[fx:mean*w*h]' info: 2>/dev/null || echo 0)"
  [ "${d%%.*}" -ge 20 ]
}

launch_case() {  # name
  tgt="$work/$1-target.img"
  make_target "$tgt"
  tgt_hash="$(sha256sum < "$tgt")"
  e2e_machine "$work/$1.machine" 2352:2339 "$src" "$tgt" 512
  e2e_launch "$exe" "$work/$1.machine" "$work/$1.out" "$work/audit.txt"
  e2e_bring_up "$1" || return 1
  main="$(e2e_main_window)"
  e2e_shot_painted "$main" "$shots/$1-page.png"
  take_keys "$main"
}

# Enter on the open confirmation (the dialog takes the keys once it is up).
confirm_key() {  # key
  local d; d="$(e2e_dialog)"
  key "$1"
  e2e_wait 20 e2e_no_dialog && return 0
  # The key came before the dialog took the X focus: once more after a click into its band.
  d="$(e2e_dialog)"; [ -n "$d" ] || return 0
  take_keys "$d"
  key "$1"
  e2e_wait 60 e2e_no_dialog
}

case_keys() {
  launch_case keys || return
  local before="$shots/keys-page.png" n=0 trail
  # Tab until Start has the focus; every step is photographed with its focus mark.
  while [ "$(last_focus)" != "Start" ] && [ $n -lt 20 ]; do
    local count; count="$(focus_count)"
    key Tab
    n=$(( n + 1 ))
    e2e_wait 20 bash -c "[ \"\$(tr -d '\r' < '$E2E_OUT' | grep -c 'Replikon focus: ')\" -gt $count ]" ||
      { e2e_bad "keys: Tab $n moved no focus"; break; }
    e2e_shot "$main" "$shots/keys-tab-$n.png"
  done
  trail="$(focus_trail | tr '\n' ';')"
  e2e_say "keys: tab order $trail"
  [ "$(last_focus)" = "Start" ] || { e2e_bad "keys: Tab never reached Start ($trail)"; e2e_close_app; return; }
  # The page's controls come in the order of their places: the band's buttons before Change, Change
  # before Start (Start is the last one on the page, bottom right).
  grep -q "Change;Start;$" <<<"$trail" || e2e_bad "keys: Change does not come right before Start ($trail)"
  # Start shows the focus mark: its region differs from the shot before any Tab.
  read -r sx sy sw sh <<<"$(start_rect "$main")"
  regions_differ "$before" "$shots/keys-tab-$n.png" "$sx" "$sy" "$sw" "$sh" || e2e_bad "keys: no focus mark on Start"
  # The mark goes with the focus: Shift+Tab takes it to Change, Tab brings it back.
  key shift+Tab
  e2e_wait 20 bash -c "tr -d '\r' < '$E2E_OUT' | grep 'Replikon focus: ' | tail -n1 | grep -q 'Change'" || e2e_bad "keys: Shift+Tab did not go back to Change"
  e2e_shot "$main" "$shots/keys-shift-tab.png"
  regions_differ "$shots/keys-tab-$n.png" "$shots/keys-shift-tab.png" "$sx" "$sy" "$sw" "$sh" || e2e_bad "keys: the mark stayed on Start"
  key Tab
  e2e_wait 20 bash -c "tr -d '\r' < '$E2E_OUT' | grep 'Replikon focus: ' | tail -n1 | grep -q 'Start'" || e2e_bad "keys: Tab did not come back to Start"
  key Return
  e2e_wait 60 e2e_has_dialog || { e2e_bad "keys: Enter on Start opened no confirmation"; e2e_close_app; return; }
  e2e_shot "$(e2e_dialog)" "$shots/keys-confirm.png"
  confirm_key Return || { e2e_bad "keys: Enter did not answer the confirmation"; e2e_close_app; return; }
  e2e_wait 600 e2e_has_message || { e2e_bad "keys: no end message"; e2e_close_app; return; }
  e2e_wait 60 e2e_has_dialog || { e2e_bad "keys: the end message shows no box"; e2e_close_app; return; }
  e2e_shot "$(e2e_dialog)" "$shots/keys-end-message.png"
  confirm_key Return || e2e_bad "keys: Enter did not close the end message"
  local message; message="$(e2e_message)"
  e2e_close_app
  [ "$message" = "Clone complete !" ] || e2e_bad "keys: end message '$message'"
  [ "$(e2e_table "$tgt")" = "$(e2e_table "$src")" ] || e2e_bad "keys: the target's table is not the source's"
  e2e_same "$src" 2048 "$tgt" 2048 40960 || e2e_bad "keys: the partition differs from the source's"
  [ "$(sha256sum < "$src")" = "$src_hash" ] || e2e_bad "keys: the source image changed"
  e2e_say "keys: cloned by the keyboard, message '$message'"
}

case_esc() {
  launch_case esc || return
  # Nothing has the focus: Enter presses the default button, Start.
  key Return
  e2e_wait 60 e2e_has_dialog || { e2e_bad "esc: Enter on the page opened no confirmation"; e2e_close_app; return; }
  e2e_shot "$(e2e_dialog)" "$shots/esc-confirm.png"
  confirm_key Escape || { e2e_bad "esc: Esc did not answer the confirmation"; e2e_close_app; return; }
  # No clone: the window stays on its page and no message comes.
  sleep 3
  e2e_shot "$main" "$shots/esc-after.png"
  [ -z "$(e2e_message)" ] || e2e_bad "esc: a message came: '$(e2e_message)'"
  e2e_close_app
  [ "$(sha256sum < "$tgt")" = "$tgt_hash" ] || e2e_bad "esc: the target image changed"
  [ "$(e2e_audit_count "$work/audit.txt" target "")" -eq 0 ] || e2e_bad "esc: the target was written"
  [ "$(sha256sum < "$src")" = "$src_hash" ] || e2e_bad "esc: the source image changed"
  e2e_say "esc: the confirmation answered Cancel, nothing written"
}

for c in "${cases[@]}"; do
  case "$c" in
    keys) case_keys ;;
    esc) case_esc ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $shots"
exit $E2E_FAIL
