#!/usr/bin/env bash
# Screenshots of the windows without a dock (the no-disk page, the setting window, the about
# window) in English and in Japanese, through the real window of ReplikonSim.exe under Wine; the
# pages of a clone (disk-to-disk, progress, end message) come from the other acceptance scripts,
# accept_machines.sh in both languages. Saved under $KVEX_ARTIFACTS/accept/.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_shots
accept_start_env

# shots LANG : one start of Replikon in that language.
shots() {
  local lang=$1 tag
  tag="$(tr 'A-Z' 'a-z' <<<"$1")"
  accept_language "$lang"
  accept_machine_nodock "$ACC_WORK/nodock.machine"
  e2e_launch "$ACC_EXE" "$ACC_WORK/nodock.machine" "$ACC_WORK/$tag.out" "$ACC_WORK/$tag.audit"
  e2e_wait 60 e2e_loading_seen
  e2e_wait 90 e2e_app_ready || { e2e_bad "$lang: Replikon did not start"; e2e_close_app; return; }
  sleep 2
  e2e_bring_forward
  e2e_wait 30 e2e_has_main || { e2e_bad "$lang: the window did not come forward"; e2e_close_app; return; }
  sleep 1.5
  accept_shot "$(e2e_main_window)" "$ACC_SHOTS/$tag-no-disk.png" || e2e_bad "$lang: the no-disk page was not painted"
  # The about window: any click on it closes it.
  accept_header_button 2
  if e2e_wait 15 accept_has_window '^About$'; then
    accept_shot "$(accept_window '^About$')" "$ACC_SHOTS/$tag-about.png"
    e2e_click "$(accept_window '^About$')" 380 30
    e2e_wait 10 accept_no_window '^About$' || e2e_bad "$lang: the about window stays open"
  else
    e2e_bad "$lang: no about window"
  fi
  accept_header_button 3
  if e2e_wait 15 accept_has_window '^Setting$'; then
    local s; s="$(accept_window '^Setting$')"
    accept_shot "$s" "$ACC_SHOTS/$tag-setting.png"
    # Close at the bottom right.
    e2e_click "$s" $(( $(awk '{print $4}' <<<"$s") - 16 - 30 )) $(( $(awk '{print $5}' <<<"$s") - 30 + 10 ))
    e2e_wait 10 accept_no_window '^Setting$' || e2e_bad "$lang: the setting window stays open"
  else
    e2e_bad "$lang: no setting window"
  fi
  e2e_close_app
  local f
  for f in no-disk about setting; do
    [ -s "$ACC_SHOTS/$tag-$f.png" ] || e2e_bad "$lang: no $f screenshot"
  done
}

shots ENG
shots JPN
accept_language ENG
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
