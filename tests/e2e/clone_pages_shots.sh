#!/usr/bin/env bash
# Screenshots of every page of the main window in English and in Japanese, saved under
# $KVEX_ARTIFACTS/pages/LANG: the no-disk page, the disk-to-disk page, the confirmation, the
# progress page, the end message, the menu button's hint under the mouse, the about window and the
# setting window. Each run is also a clone through the window that must end with the end message
# of its language. The left panel's menu button (with its drive icons) and the run icon of the
# paired dock are checked in the pictures: neither without a dock, both on the disk-to-disk page,
# the menu button on the progress page.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=clone_pages_shots
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_window_checks.sh"
e2e_need xdotool Xvfb wine sfdisk mkfs.exfat python3 openssl import convert-im6.q16
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "clone_pages_shots: skip: $exe not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_pages_shots"
art="${KVEX_ARTIFACTS:-$work}/pages"
rm -rf "$work"; mkdir -p "$work" "$art"

src="$work/source.img"
truncate -s 48M "$src"
printf 'label: dos\nlabel-id: 0x5eed0e01\nstart=2048, size=40960, type=7\nstart=43008, size=53248, type=5\nstart=45056, size=20480, type=7\n' | sfdisk -q "$src" || exit 1
e2e_exfat_part "$work/p.img" 40960 PHOTOS shots 8192 && e2e_place "$work/p.img" "$src" 2048
e2e_exfat_part "$work/p.img" 20480 MUSIC shots2 4096 && e2e_place "$work/p.img" "$src" 45056
rm -f "$work/p.img"

e2e_start_env "$KVEX_BUILD_WIN32"

# Header buttons of the main window, right to left from 8 pixels before the edge: help, about,
# setup, 4 pixels apart, 36 from the top.
header_button() {  # index (0 help, 1 about, 2 setup) -> client x
  local w; w="$(e2e_main_window)"
  local cw; cw="$(awk '{print $4}' <<<"$w")"
  echo $(( cw - 8 - 12 - $1 * 29 ))
}

no_small_window() { ! e2e_small_window >/dev/null; }
# Before Start: the disk-to-disk page is taken again until it shows the dock (the bay probe may
# still be running on a loaded machine).
shoot_dock_page() { win_shot_until "$(e2e_main_window)" "$1/$2-disk-to-disk.png" 60 win_dock_page; return 0; }
export E2E_BEFORE_START=shoot_dock_page

declare -A end_text=([ENG]="Clone complete !")
for lang in ENG JPN; do
  out="$art/$lang"
  mkdir -p "$out"
  export E2E_LANG=$lang
  # No dock: the no-disk page with the system disk.
  e2e_machine "$work/nodock.machine" 2352 "$src" "$work/unused.img" 512 
  sed -i '/^usb dock\|^disk source\|^disk target/d' "$work/nodock.machine"
  e2e_launch "$exe" "$work/nodock.machine" "$work/nodock.out" "$work/nodock-audit.txt"
  if e2e_bring_up "$lang: no-disk page"; then
    e2e_shot_painted "$(e2e_main_window)" "$out/no-disk.png"
    win_shot_until "$(e2e_main_window)" "$out/no-disk.png" 60 win_no_menu
    win_no_menu "$out/no-disk.png" || e2e_bad "$lang: a menu button on the no-disk page"
    win_no_run_icon "$out/no-disk.png" || e2e_bad "$lang: a run icon on the no-disk page"
  fi
  e2e_close_app

  # The dock with both disks: the clone's pages, then the about and setting windows.
  tgt="$work/target.img"
  rm -f "$tgt"; truncate -s 64M "$tgt"
  e2e_machine "$work/dock.machine" 2352 "$src" "$tgt" 512
  # Writes slowed down, so that the progress page is photographed while it runs, before the end
  # message covers part of it.
  REPLIKON_SIM_WRITE_DELAY_MS=20 e2e_launch "$exe" "$work/dock.machine" "$work/dock.out" "$work/dock-audit.txt"
  if e2e_run_clone "$out" clone; then
    msg="$(e2e_message)"
    e2e_say "$lang: end message '$msg'"
    [ -n "$msg" ] || e2e_bad "$lang: no end message"
    [ -z "${end_text[$lang]:-}" ] || [ "$msg" = "${end_text[$lang]}" ] || e2e_bad "$lang: end message '$msg'"
    # The page after the end message, once repainted where the box was.
    win_shot_until "$(e2e_main_window)" "$out/clone-after.png" 60 win_dock_page
    for page in disk-to-disk progress after; do
      win_menu_band "$out/clone-$page.png" || e2e_bad "$lang: no menu button with drive icons on the $page page"
    done
    for page in disk-to-disk after; do
      win_run_icon "$out/clone-$page.png" || e2e_bad "$lang: no run icon on the $page page of the paired dock"
    done
    w="$(e2e_main_window)"
    # The menu button's hint under the mouse, over its first drive icon.
    if win_hover_shot "$w" 40 208 "$out/menu-hint.png"; then
      read -r _ tx ty _ _ <<<"$WIN_TIP"
      read -r _ wx wy _ _ <<<"$w"
      # The tooltip comes up near the mouse: below the button's top, within the left part.
      [ $(( tx - wx )) -lt 300 ] && [ $(( ty - wy )) -gt 183 ] && [ $(( ty - wy )) -lt 320 ] ||
        e2e_bad "$lang: the tooltip at $tx,$ty is not at the menu button (window at $wx,$wy)"
      e2e_wait 30 win_no_tooltip || e2e_bad "$lang: the tooltip stays after the mouse left"
    else
      e2e_bad "$lang: no tooltip over the menu button"
    fi
    # On a loaded machine a window may take seconds to come up or go away: wait for each state
    # before the next click, so that no click lands on a window that is still closing.
    e2e_click "$w" "$(header_button 1)" 48
    if e2e_wait 60 e2e_small_window >/dev/null; then
      sleep 0.5
      a="$(e2e_small_window)"
      e2e_shot "$a" "$out/about.png"
      e2e_click "$a" 20 $(( $(awk '{print $5}' <<<"$a") - 10 ))   # a click on it closes it
      e2e_wait 60 no_small_window || e2e_bad "$lang: a click on the about window did not close it"
      sleep 0.5
    else
      e2e_bad "$lang: the about window did not open"
    fi
    e2e_click "$w" "$(header_button 2)" 48
    if e2e_wait 60 e2e_small_window >/dev/null; then
      sleep 0.5
      e2e_shot "$(e2e_small_window)" "$out/setting.png"
    else
      e2e_bad "$lang: the setting window did not open"
    fi
  fi
  e2e_close_app
done
e2e_say "screenshots in $art"
exit $E2E_FAIL
