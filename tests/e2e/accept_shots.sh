#!/usr/bin/env bash
# Screenshots of every page and window in English and in Japanese, through the real window of
# ReplikonSim.exe under Wine: without a dock the no-disk page, the setting window and the about
# window; with a dock the disk-to-disk page, the progress page (taken while the clone runs) and the
# end message over it. Saved under $KVEX_ARTIFACTS/accept/ as LANG-PAGE.png.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
source "$here/tools/e2e_window_checks.sh"
accept_begin accept_shots
accept_start_env

# shots LANG : one start of Replikon in that language.
shots() {
  local lang=$1 tag
  tag="$(tr 'A-Z' 'a-z' <<<"$1")"
  accept_language "$lang"
  accept_machine_nodock "$ACC_WORK/nodock.machine"
  e2e_launch "$ACC_EXE" "$ACC_WORK/nodock.machine" "$ACC_WORK/$tag.out" "$ACC_WORK/$tag.audit"
  e2e_bring_up "$lang" || { e2e_close_app; return; }
  accept_shot "$(e2e_main_window)" "$ACC_SHOTS/$tag-no-disk.png" || e2e_bad "$lang: the no-disk page was not painted"
  win_shot_until "$(e2e_main_window)" "$ACC_SHOTS/$tag-no-disk.png" 60 win_no_menu
  win_no_menu "$ACC_SHOTS/$tag-no-disk.png" || e2e_bad "$lang: a menu button on the no-disk page"
  # The about window: any click on it closes it.
  accept_header_button 2
  if e2e_wait 60 accept_has_window '^About$'; then
    accept_shot "$(accept_window '^About$')" "$ACC_SHOTS/$tag-about.png"
    e2e_click "$(accept_window '^About$')" 380 30
    e2e_wait 60 accept_no_window '^About$' || e2e_bad "$lang: the about window stays open"
  else
    e2e_bad "$lang: no about window"
  fi
  accept_header_button 3
  if e2e_wait 60 accept_has_window '^Setting$'; then
    local s; s="$(accept_window '^Setting$')"
    accept_shot "$s" "$ACC_SHOTS/$tag-setting.png"
    # Close at the bottom right.
    e2e_click "$s" $(( $(awk '{print $4}' <<<"$s") - 16 - 30 )) $(( $(awk '{print $5}' <<<"$s") - 30 + 10 ))
    e2e_wait 60 accept_no_window '^Setting$' || e2e_bad "$lang: the setting window stays open"
  else
    e2e_bad "$lang: no setting window"
  fi
  e2e_close_app
  local f
  for f in no-disk about setting; do
    [ -s "$ACC_SHOTS/$tag-$f.png" ] || e2e_bad "$lang: no $f screenshot"
  done
}

# A source with one exFAT partition, large enough that the progress page stays up for a while.
src="$ACC_WORK/source.img"
accept_disk "$src" 200M 'label-id: 0x5eed0d51\nstart=2048, size=403456, type=7\n' || e2e_die "no source"
e2e_exfat_part "$ACC_WORK/p1.img" 403456 SHOTS shots || e2e_die "no exFAT partition"
e2e_place "$ACC_WORK/p1.img" "$src" 2048; rm -f "$ACC_WORK/p1.img"

# clone_shots LANG : the pages of one clone.
clone_shots() {
  local lang=$1 tag
  tag="$(tr 'A-Z' 'a-z' <<<"$1")"
  accept_language "$lang"
  local tgt="$ACC_WORK/target.img"
  accept_empty_disk "$tgt" 220M 7a7a0d52
  e2e_machine "$ACC_WORK/$tag.machine" 2551 "$src" "$tgt" 512
  e2e_launch "$ACC_EXE" "$ACC_WORK/$tag.machine" "$ACC_WORK/$tag-clone.out" "$ACC_WORK/$tag-clone.audit"
  e2e_bring_up "$lang" || { e2e_close_app; return; }
  accept_shot "$(e2e_main_window)" "$ACC_SHOTS/$tag-disk-to-disk.png" || e2e_bad "$lang: disk-to-disk page not painted"
  # The bay probe may still be running on a loaded machine: the page is taken until it shows the dock.
  win_shot_until "$(e2e_main_window)" "$ACC_SHOTS/$tag-disk-to-disk.png" 60 win_dock_page
  win_menu_band "$ACC_SHOTS/$tag-disk-to-disk.png" || e2e_bad "$lang: no menu button with drive icons on the disk-to-disk page"
  win_run_icon "$ACC_SHOTS/$tag-disk-to-disk.png" || e2e_bad "$lang: no run icon on the disk-to-disk page of the paired dock"
  e2e_click_bottom_right
  e2e_wait 60 e2e_has_dialog || { e2e_bad "$lang: no confirmation"; e2e_close_app; return; }
  accept_shot "$(e2e_dialog)" "$ACC_SHOTS/$tag-confirm.png"
  local confirm; confirm="$(awk '{print $1}' <<<"$(e2e_dialog)")"
  e2e_click_dialog first
  # Gone when no dialog is left or another one (a fast clone's end message) has taken its place.
  confirmation_gone() { e2e_has_message || [ "$(awk '{print $1}' <<<"$(e2e_dialog)")" != "$confirm" ]; }
  e2e_wait 60 confirmation_gone || e2e_bad "$lang: the confirmation stays"
  # The progress page while no dialog covers it.
  local i got=0
  for i in $(seq 1 100); do
    e2e_has_message && break
    if e2e_no_dialog && e2e_shot "$(e2e_main_window)" "$ACC_WORK/progress.png" &&
       [ "$(identify -format %k "$ACC_WORK/progress.png" 2>/dev/null || echo 0)" -gt 2 ] && ! e2e_has_message; then
      cp "$ACC_WORK/progress.png" "$ACC_SHOTS/$tag-progress.png"; got=1
    fi
    sleep 0.2
  done
  # A fast clone may end before the page is caught alone; the end message is shown over it.
  [ $got = 1 ] || e2e_say "$lang: the clone ended before the progress page could be taken alone"
  e2e_wait 300 e2e_has_message || { e2e_bad "$lang: no end message"; e2e_close_app; return; }
  e2e_wait 60 e2e_has_dialog || e2e_bad "$lang: the end message '$(e2e_message)' shows no box"
  accept_shot "$(e2e_main_window)" "$ACC_SHOTS/$tag-end-message.png"
  e2e_close_dialog single || e2e_bad "$lang: the end message's box does not close"
  e2e_close_app
}

shots ENG
shots JPN
clone_shots ENG
clone_shots JPN
accept_language ENG
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
