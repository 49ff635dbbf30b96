#!/usr/bin/env bash
# Shared pieces of the clone scripts (sourced): disk images made with the real tools, the machine
# file of a dock carrying them, ReplikonSim.exe under Wine driven through its window with xdotool,
# and the checks of the target with the real tools.
#
# Every run uses a Wine prefix and an Xvfb display of its own (E2E_PREFIX, default beside the
# work folder), so that it never meets another program's window or a second copy of Replikon.

E2E_TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$E2E_TOOLS/xvfb_lib.sh"
E2E_LOG_PREFIX="${E2E_LOG_PREFIX:-e2e}"
E2E_FAIL=0

e2e_say() { echo "$E2E_LOG_PREFIX: $*"; }
e2e_bad() { echo "$E2E_LOG_PREFIX: FAIL: $*" >&2; E2E_FAIL=1; }
e2e_die() { echo "$E2E_LOG_PREFIX: $*" >&2; exit 1; }

# e2e_excluded_list FILE : the product's never-copied entries (excluded_list_tool of the native
# tree, KVEX_BUILD_NATIVE) written to FILE; false when the tool is not there.
e2e_excluded_list() {
  local tool="${KVEX_BUILD_NATIVE:-}/excluded_list_tool"
  [ -x "$tool" ] || { echo "$E2E_LOG_PREFIX: $tool was not built" >&2; return 1; }
  "$tool" > "$1"
}

# e2e_need TOOL... : exits 77 (skip) when one is missing.
e2e_need() {
  local t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || { echo "$E2E_LOG_PREFIX: skip: $t missing"; exit 77; }; done
}

e2e_wait() {  # e2e_wait SECONDS COMMAND... : polls every 0.2 s until the command succeeds
  local limit=$(( $1 * 5 )); shift
  local i
  for i in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.2; done
  return 1
}

# ---------------------------------------------------------------------------------------------
# Images

# Random file of N bytes, reproducible from a seed.
e2e_random_file() {  # path bytes seed
  openssl enc -aes-128-ctr -pass "pass:$3" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c "$2" > "$1"
}

# Writes PART into DISK at sector START (512-byte sectors).
e2e_place() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc status=none; }

# A boot track that can be told apart: boot code in sector 0 (the table is sfdisk's) and data in
# the sectors after it, up to 62.
e2e_boot_track() {  # image seed
  local t; t="$(mktemp)"
  e2e_random_file "$t" $(( 63 * 512 )) "$2"
  dd if="$t" of="$1" bs=1 count=440 conv=notrunc status=none
  dd if="$t" of="$1" bs=512 skip=1 seek=1 count=62 conv=notrunc status=none
  rm -f "$t"
}

# exFAT volume of SECTORS sectors; its free clusters (past the first 64 of the cluster heap, where
# the bitmap, up-case table and root directory live) hold random data, so that byte equality
# checks every sector and fsck.exfat still finds the volume clean.
e2e_exfat_part() {  # image sectors label seed [random-sectors]
  rm -f "$1"; truncate -s $(( $2 * 512 )) "$1"
  mkfs.exfat -L "$3" "$1" >/dev/null 2>&1 || return 1
  local heap spc from
  read -r heap spc < <(python3 -c "
import struct, sys
d = open(sys.argv[1], 'rb').read(512)
print(struct.unpack('<I', d[88:92])[0], 1 << d[109])" "$1")
  from=$(( heap + 64 * spc ))
  [ "$from" -lt "$2" ] || return 0
  local count=$(( $2 - from ))
  [ -n "${5:-}" ] && [ "$5" -lt "$count" ] && count=$5
  local fill; fill="$(mktemp)"
  e2e_random_file "$fill" $(( count * 512 )) "$4"
  dd if="$fill" of="$1" bs=512 seek="$from" conv=notrunc status=none
  rm -f "$fill"
}

# ---------------------------------------------------------------------------------------------
# Machine file

# e2e_machine FILE CHIP SOURCE TARGET [TARGET_SECTOR_SIZE] [extra lines...]
# E2E_SOURCE_SECTOR gives the source disk another sector size than 512.
e2e_machine() {
  local file=$1 chip=$2 tsector=${5:-512}
  # Image paths as the Windows program opens them.
  local source target
  source="$(winepath -w "$3" 2>/dev/null)"; target="$(winepath -w "$4" 2>/dev/null)"
  [ -n "$source" ] || source="$3"
  [ -n "$target" ] || target="$4"
  shift 5 2>/dev/null || shift $#
  {
    echo "machine windows=C:\\WINDOWS"
    echo "controller hc0 ports=4"
    # CHIP: the dock's USB product, or PRODUCT:CHIP for another bridge chip behind it.
    local product=${chip%%:*} chipkey=
    [ "$chip" != "$product" ] && chipkey=" chip=${chip#*:}"
    echo "usb dock on=hc0:1 vendor=152D product=$product$chipkey manufacturer=\"KVEX Technology Inc\" product-name=\"Replikon Clone Dock\" serial=KVX0000E2E"
    # E2E_SOURCE_TIMING, E2E_TARGET_TIMING: the disks' timing in the simulator's disk model.
    echo "disk source on=dock bay=A image=\"$source\" vendor=WDC product=SOURCE sector=${E2E_SOURCE_SECTOR:-512} removable=no${E2E_SOURCE_TIMING:+ timing=$E2E_SOURCE_TIMING}"
    echo "disk target on=dock bay=B image=\"$target\" vendor=ST product=TARGET sector=$tsector removable=no${E2E_TARGET_TIMING:+ timing=$E2E_TARGET_TIMING}"
    # The computer's own disk with C:, as on every machine.
    local sys="${file%.machine}-system.img"
    if [ ! -f "$sys" ]; then
      truncate -s 16M "$sys"
      printf 'label: dos\nlabel-id: 0x5eed0c03\nstart=2048, type=7, bootable\n' | sfdisk -q "$sys"
    fi
    echo "disk system on=sata image=\"$(winepath -w "$sys" 2>/dev/null || echo "$sys")\" model=\"KVEX SSD 16\""
    echo "volume C on=system:1 label=SYSTEM fs=NTFS"
    local l
    for l in "$@"; do echo "$l"; done
  } > "$file"
}

# ---------------------------------------------------------------------------------------------
# Wine, display and window

# e2e_take_prefix BASE : sets E2E_PREFIX to the first of BASE-1 ... BASE-N that no other run holds
# (N: KVEX_E2E_PREFIXES, default the number of cores up to 4), waiting while all are held, and holds
# it on descriptor 8 until the script ends. Each prefix has a wineserver of its own, so scripts on
# different prefixes never see each other's programs, registry or settings.
e2e_take_prefix() {
  local base=$1 n="${KVEX_E2E_PREFIXES:-}" i
  if [ -z "$n" ]; then n=$(nproc 2>/dev/null || echo 1); [ "$n" -le 4 ] || n=4; fi
  [ "$n" -ge 1 ] || n=1
  mkdir -p "$(dirname "$base")"
  while :; do
    for i in $(seq 1 "$n"); do
      exec 8>"$base-$i.e2e-lock"
      if flock -n 8; then E2E_PREFIX="$base-$i"; E2E_PREFIX_HELD=1; return 0; fi
      exec 8>&-
    done
    sleep 1
  done
}

# e2e_start_env WIN32_BUILD : private prefix (E2E_PREFIX, or one of the build's pool), Xvfb
# display and wineserver.
e2e_start_env() {
  E2E_BUILD="$1"
  # One run at a time per prefix: the scripts may be started side by side.
  if [ -z "${E2E_PREFIX_HELD:-}" ]; then
    if [ -n "${E2E_PREFIX:-}" ]; then
      mkdir -p "$(dirname "$E2E_PREFIX")"
      exec 8>"$E2E_PREFIX.e2e-lock"
      flock 8
    else
      e2e_take_prefix "$E2E_BUILD/wineprefix-clone"
    fi
  fi
  "$E2E_TOOLS/wine-prefix.sh" "$E2E_PREFIX" >/dev/null 2>&1 || e2e_die "the Wine prefix $E2E_PREFIX cannot be made"
  export WINEPREFIX="$E2E_PREFIX" WINEARCH=win32
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  xvfb_start || e2e_die "Xvfb did not start"
  WINEDEBUG=-all wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEDEBUG=-all wineserver -w </dev/null >/dev/null 2>&1 || true
  WINEDEBUG=-all wineserver -p </dev/null >/dev/null 2>&1 || true
  WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  trap e2e_stop_env EXIT
}

e2e_stop_env() {
  [ -n "${E2E_APP:-}" ] && kill "$E2E_APP" 2>/dev/null
  WINEDEBUG=-all wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEDEBUG=-all wineserver -w </dev/null >/dev/null 2>&1 || true
  xvfb_stop
  wait 2>/dev/null
  return 0
}

# e2e_launch EXE MACHINE LOG AUDIT : starts Replikon; its debugger output (the end messages) goes
# to LOG, the simulator's write audit to AUDIT when it exits.
# The window's language: E2E_LANG (a table code such as ENG or JPN; default ENG) in the settings
# file of the prefix.
e2e_launch() {
  E2E_EXE="$1"; E2E_MACHINE="$2"; E2E_OUT="$3"; E2E_AUDIT="$4"
  rm -f "$E2E_OUT" "$E2E_AUDIT"
  local settings="$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon"
  mkdir -p "$settings"
  printf '[Display]\r\nLang=%s\r\n' "${E2E_LANG:-ENG}" > "$settings/Replikon.ini"
  REPLIKON_SIM_MACHINE="$(winepath -w "$E2E_MACHINE" 2>/dev/null)" \
  REPLIKON_SIM_AUDIT="$(winepath -w "$(dirname "$E2E_AUDIT")" 2>/dev/null)\\$(basename "$E2E_AUDIT")" \
  REPLIKON_SIM_AUDIT_DISKS=source,target \
  REPLIKON_SIM_TIMING="${E2E_TIMING_FILE:+$(winepath -w "$(dirname "$E2E_TIMING_FILE")" 2>/dev/null)\\$(basename "$E2E_TIMING_FILE")}" \
  WINEDEBUG=-all,warn+debugstr wine "$E2E_EXE" </dev/null >/dev/null 2>"$E2E_OUT" &
  E2E_APP=$!
}

# e2e_machine_error SHOTS : after e2e_launch, waits until the program runs on its machine (answers
# 1) or says that its machine file cannot be loaded (answers 0): then the box is photographed
# (SHOTS/machine-error.png) and closed, E2E_EXIT gets the exit code and E2E_MACHINE_ERROR the text.
e2e_machine_error() {
  local i id ended=0
  E2E_EXIT=; E2E_MACHINE_ERROR=
  for i in $(seq 1 600); do
    id="$(xdotool search --onlyvisible --name '^ReplikonSim$' 2>/dev/null | head -n1)"
    if [ -n "$id" ]; then
      sleep 0.5
      eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)"
      e2e_shot "$id $X $Y $WIDTH $HEIGHT" "$1/machine-error.png"
      xdotool mousemove --window "$id" $(( WIDTH / 2 )) $(( HEIGHT - 22 )) click 1 2>/dev/null
      ended=1
      break
    fi
    e2e_app_ready && return 1
    kill -0 "$E2E_APP" 2>/dev/null || { ended=1; break; }
    sleep 0.2
  done
  [ $ended -eq 1 ] || return 1
  for i in $(seq 1 150); do kill -0 "$E2E_APP" 2>/dev/null || break; sleep 0.2; done
  # A click that came before the box took input: once more while the box is still up.
  id="$(xdotool search --onlyvisible --name '^ReplikonSim$' 2>/dev/null | head -n1)"
  if kill -0 "$E2E_APP" 2>/dev/null && [ -n "$id" ]; then
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)"
    xdotool mousemove --window "$id" $(( WIDTH / 2 )) $(( HEIGHT - 22 )) click 1 2>/dev/null
    for i in $(seq 1 300); do kill -0 "$E2E_APP" 2>/dev/null || break; sleep 0.2; done
  fi
  kill -0 "$E2E_APP" 2>/dev/null && return 1
  wait "$E2E_APP" 2>/dev/null
  E2E_EXIT=$?
  E2E_APP=
  E2E_MACHINE_ERROR="$(tr -d '\r' < "$E2E_OUT" 2>/dev/null |
    awk '/^ReplikonSim: / { on = 1; sub(/^ReplikonSim: /, "") } /debugstr/ { on = 0 } on' | tr '\n' ' ')"
  return 0
}

# Visible top-level windows titled Replikon, with their geometry: "id x y w h" per line.
e2e_windows() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Replikon$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    echo "$id $X $Y $WIDTH $HEIGHT"
  done
}
# Any visible window smaller than the main window (about, setting, dialogs), whatever its title.
e2e_small_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    [ "$WIDTH" -gt 50 ] && [ "$WIDTH" -lt 600 ] && [ "$HEIGHT" -gt 60 ] && { echo "$id $X $Y $WIDTH $HEIGHT"; return 0; }
  done
  return 1
}
# The main window (755 x 577) by its size; a dialog is any other, also one widened by a long text.
e2e_main_window() { e2e_windows | awk '$4 >= 600 && $5 >= 500 { print; exit }'; }
e2e_dialog() { e2e_windows | awk '!($4 >= 600 && $5 >= 500) { print; exit }'; }
e2e_has_main() { [ -n "$(e2e_main_window)" ]; }
e2e_has_dialog() { [ -n "$(e2e_dialog)" ]; }
e2e_no_dialog() { [ -z "$(e2e_dialog)" ]; }
# The app window exists (and the loading window has gone).
e2e_app_ready() { xdotool search --name '^Replikon$' >/dev/null 2>&1 && ! xdotool search --onlyvisible --name '^Loading$' >/dev/null 2>&1; }

# Second start: brings the running copy forward.
e2e_bring_forward() {
  REPLIKON_SIM_MACHINE="$(winepath -w "$E2E_MACHINE" 2>/dev/null)" WINEDEBUG=-all wine "$E2E_EXE" </dev/null >/dev/null 2>&1
}

# e2e_click "id x y w h" CX CY : left click at client point.
e2e_click() {
  local id; id="$(awk '{print $1}' <<<"$1")"
  xdotool mousemove --window "$id" "$2" "$3" click 1 2>/dev/null
}

# Start (and Cancel) sit at the bottom right of the main window: 100 x 24, 16 from the right,
# 12 below the separator line 64 above the bottom.
e2e_click_bottom_right() {
  local w; w="$(e2e_main_window)"
  [ -n "$w" ] || return 1
  local cw ch; cw="$(awk '{print $4}' <<<"$w")"; ch="$(awk '{print $5}' <<<"$w")"
  e2e_click "$w" $(( cw - 16 - 50 )) $(( ch - 64 + 12 + 12 ))
}

# Buttons of a two-button dialog: the second 130 from the right, the first 120 before it; a lone
# button is centred. All 40 above the bottom.
e2e_click_dialog() {  # first|second|single|offer
  local d; d="$(e2e_dialog)"
  [ -n "$d" ] || return 1
  local w h x; w="$(awk '{print $4}' <<<"$d")"; h="$(awk '{print $5}' <<<"$d")"
  case "$1" in
    first) x=$(( w - 250 + 50 )) ;;
    second) x=$(( w - 130 + 50 )) ;;
    single) x=$(( w / 2 )) ;;
    # A message that offers a choice: OK in the middle, the 150-wide choice 10 left of it.
    offer) x=$(( (w - 100) / 2 - 10 - 75 )) ;;
  esac
  e2e_click "$d" "$x" $(( h - 40 + 12 ))
}

# e2e_close_dialog first|second|single : clicks the button and waits until the dialog has gone; a
# click that came before the box took input is given once more.
e2e_close_dialog() {
  e2e_click_dialog "$1" || return 1
  e2e_wait 30 e2e_no_dialog && return 0
  e2e_click_dialog "$1"
  e2e_wait 60 e2e_no_dialog
}

# e2e_shot "id x y w h" FILE : screenshot of one window.
e2e_shot() {
  sleep 0.4  # let the window paint
  local x y w h
  read -r _ x y w h <<<"$1"
  mkdir -p "$(dirname "$2")"
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$2" 2>/dev/null ||
    convert-im6.q16 x:root -crop "${w}x${h}+${x}+${y}" +repage "$2" 2>/dev/null || true
}

# e2e_shot_painted "id x y w h" FILE : waits until the window shows more than black, then shoots.
e2e_shot_painted() {
  local i mean
  for i in $(seq 1 25); do
    e2e_shot "$1" "$2"
    mean="$(convert-im6.q16 "$2" -format '%[mean]' info: 2>/dev/null || echo 1)"
    [ "${mean%%.*}" != "0" ] && return 0
  done
  return 1
}

# The end message the program showed, as traced to the debugger output.
# The report file the last clone wrote, as a path of this machine (empty when none).
e2e_report() {
  local w; w="$(tr -d '\r' < "$E2E_OUT" 2>/dev/null | sed -n 's/.*Replikon report: \(.*\)".*/\1/p' | tail -n1)"
  [ -n "$w" ] || return 0
  winepath -u "$(printf '%b' "$w")" 2>/dev/null
}
e2e_message() { tr -d '\r' < "$E2E_OUT" 2>/dev/null | sed -n 's/.*Replikon message: \(.*\)".*/\1/p' | tail -n1; }
e2e_has_message() { [ -n "$(e2e_message)" ]; }

# Ends the program through its windows (WM_CLOSE) so that the audit is written.
e2e_close_app() {
  WINEDEBUG=-all wine taskkill /IM "$(basename "$E2E_EXE")" </dev/null >/dev/null 2>&1
  local i
  for i in $(seq 1 300); do kill -0 "$E2E_APP" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$E2E_APP" 2>/dev/null; then kill "$E2E_APP" 2>/dev/null; fi
  wait "$E2E_APP" 2>/dev/null
  E2E_APP=
  # The audit is written as the program ends; its Linux launcher may go first.
  [ -z "${E2E_AUDIT:-}" ] || e2e_wait 60 e2e_audit_complete "$E2E_AUDIT"
}

# e2e_bring_up NAME : after e2e_launch, waits past the loading window until Replikon runs, brings its
# window forward and gives the page rule and the bay probe their time; false (and a failure of NAME)
# when it does not start or does not come forward.
e2e_bring_up() {
  e2e_wait 60 e2e_loading_seen
  e2e_wait 90 e2e_app_ready || { e2e_bad "$1: Replikon did not start"; return 1; }
  sleep 2
  e2e_bring_forward
  e2e_wait 30 e2e_has_main || { e2e_bad "$1: the window did not come forward"; return 1; }
  sleep 1.5
}

# e2e_run_clone SHOTS NAME [cancel|cancel-no] : start, bring forward, Start, confirm, (cancel), end
# message; screenshots SHOTS/NAME-*.png. Leaves the program running.
e2e_loading_seen() { xdotool search --onlyvisible --name '^Loading$' >/dev/null 2>&1; }
e2e_run_clone() {
  local shots=$1 name=$2 mode=${3:-}
  # Started: the loading window came and went and the window is up (a second start brings it forward).
  e2e_bring_up "$name" || return 1
  e2e_shot_painted "$(e2e_main_window)" "$shots/$name-disk-to-disk.png"
  # E2E_BEFORE_START: a command run on the page before Start (given SHOTS and NAME).
  if [ -n "${E2E_BEFORE_START:-}" ]; then "$E2E_BEFORE_START" "$shots" "$name" || return 1; fi
  e2e_click_bottom_right
  if ! e2e_wait 30 e2e_has_dialog; then
    # A second click: one that came too early does not make a disabled Start.
    e2e_click_bottom_right
    if ! e2e_wait 60 e2e_has_dialog; then
      E2E_START_DISABLED="$shots/$name-start-disabled.png"
      e2e_shot "$(e2e_main_window)" "$E2E_START_DISABLED"
      e2e_bad "$name: Start is disabled in the window (no confirmation after two clicks); screenshot $E2E_START_DISABLED"
      return 1
    fi
  fi
  e2e_shot "$(e2e_dialog)" "$shots/$name-confirm.png"
  e2e_click_dialog first
  if [ -n "$mode" ]; then
    e2e_wait 60 e2e_cancel_point || { e2e_bad "$name: the second partition was not reached"; return 1; }
    e2e_shot "$(e2e_main_window)" "$shots/$name-progress.png"
    e2e_click_bottom_right
    e2e_wait 60 e2e_has_dialog || { e2e_bad "$name: no question after Cancel"; return 1; }
    e2e_shot "$(e2e_dialog)" "$shots/$name-cancel-question.png"
    if [ "$mode" = cancel ]; then e2e_click_dialog first; else e2e_click_dialog second; fi
  else
    sleep 0.5
    e2e_shot "$(e2e_main_window)" "$shots/$name-progress.png"
  fi
  # Every end has its message (a cancel: the target disk is incomplete).
  if true; then
    e2e_wait "${E2E_CLONE_WAIT:-600}" e2e_has_message || { e2e_bad "$name: no end message"; return 1; }
    # The message is traced as its box opens; the box may take a while to show.
    e2e_wait 60 e2e_has_dialog || { e2e_bad "$name: the end message '$(e2e_message)' shows no box"; return 1; }
    sleep 0.3
    e2e_shot "$(e2e_dialog)" "$shots/$name-end-message.png"
    # E2E_END_BUTTON: the end message's button (default OK; "offer" opens the clone's report).
    e2e_close_dialog "${E2E_END_BUTTON:-single}" || { e2e_bad "$name: the end message's box does not close"; return 1; }
  fi
  sleep 1
  e2e_shot "$(e2e_main_window)" "$shots/$name-after.png"
  return 0
}

# e2e_tick_verify SHOTS NAME : ticks "Verify the copy after cloning" on the disk-to-disk page with
# the keyboard (Tab until the box has the focus, Space) and waits until the settings file keeps it
# (E2E_BEFORE_START of e2e_run_clone); screenshot SHOTS/NAME-verify-ticked.png.
e2e_focus_last() { tr -d '\r' < "$E2E_OUT" 2>/dev/null | sed -n 's/.*Replikon focus: \(.*\)".*/\1/p' | tail -n1; }
e2e_focus_count() { tr -d '\r' < "$E2E_OUT" 2>/dev/null | grep -c 'Replikon focus: '; }
e2e_verify_kept() { tr -d '\r' < "$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon/Replikon.ini" 2>/dev/null | grep -qx 'Verify=1'; }
e2e_tick_verify() {
  local main w n=0 count
  main="$(e2e_main_window)"; [ -n "$main" ] || return 1
  w="$(awk '{print $4}' <<<"$main")"
  # A click into the band at the top gives the window the keys.
  e2e_click "$main" $(( w / 2 )) 6
  sleep 0.5
  while [ "$(e2e_focus_last)" != "Verify the copy after cloning" ] && [ $n -lt 20 ]; do
    count="$(e2e_focus_count)"
    xdotool key --delay 50 Tab 2>/dev/null
    e2e_wait 20 bash -c "[ \"\$(tr -d '\r' < '$E2E_OUT' | grep -c 'Replikon focus: ')\" -gt $count ]" || e2e_click "$main" $(( w / 2 )) 6
    n=$(( n + 1 ))
  done
  [ "$(e2e_focus_last)" = "Verify the copy after cloning" ] || { e2e_bad "$2: the verify box never took the focus"; return 1; }
  xdotool key --delay 50 space 2>/dev/null
  e2e_wait 20 e2e_verify_kept || { e2e_bad "$2: the ticked verify box is not kept in Replikon.ini"; return 1; }
  e2e_shot "$main" "$1/$2-verify-ticked.png"
}
# The last status the progress page traced ("Replikon status: ").
e2e_status() { tr -d '\r' < "$E2E_OUT" 2>/dev/null | sed -n 's/.*Replikon status: \(.*\)".*/\1/p' | tail -n1; }
e2e_verifying() { case "$(e2e_status)" in "Verifying the copy"*) return 0 ;; esac; return 1; }

# Cancel point: the second partition of the target has data (E2E_CANCEL_AT sector, E2E_CANCEL_IMG).
e2e_cancel_point() {
  [ -n "${E2E_CANCEL_AT:-}" ] || return 0
  [ "$(dd if="$E2E_CANCEL_IMG" bs=512 skip="$E2E_CANCEL_AT" count=8 status=none | tr -d '\0' | head -c1 | wc -c)" -gt 0 ]
}
# After a cancel: the program stays quiet and no dialog is open; the target's table is back.
e2e_clone_ended() {
  e2e_no_dialog && [ -n "$(sfdisk -d "$E2E_CANCEL_IMG" 2>/dev/null | grep start=)" ]
}

# ---------------------------------------------------------------------------------------------
# Checks

# e2e_table IMAGE [SECTOR] : "start size type" of every partition (extended ones too), in sectors
# of the disk, as sfdisk -d reads them (through a loop device of that sector size for other than
# 512 bytes; without one, e2e_table_py reads the same lines).
e2e_table() {
  local ss=${2:-512} dev=
  if [ "$ss" != 512 ]; then
    dev="$(losetup -f --show -r -b "$ss" "$1" 2>/dev/null)" || { e2e_table_py "$1" "$ss"; return; }
  fi
  sfdisk -d "${dev:-$1}" 2>/dev/null | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\), type=\([0-9a-f]*\).*/\1 \2 \3/p'
  [ -z "$dev" ] || losetup -d "$dev"
}

# e2e_table_py IMAGE SECTOR : the same lines read from the table sectors themselves: the primary
# entries in table order, then the logical partitions of the extended one. Empty entries and tables
# without the 55 AA signature give no lines.
e2e_table_py() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb'); ss = int(sys.argv[2])
def entries(n):
    f.seek(n * ss); s = f.read(512)
    if len(s) < 512 or s[510:512] != b'\x55\xaa': return
    for i in range(4):
        e = s[446 + 16 * i:462 + 16 * i]
        yield e[4], struct.unpack('<I', e[8:12])[0], struct.unpack('<I', e[12:16])[0]
logical = []
for t, start, count in entries(0):
    if t == 0 or count == 0: continue
    print(start, count, '%x' % t)
    if t in (5, 15, 0x85):
        ebr = start
        for _ in range(128):
            nxt = None
            for k, (lt, ls, lc) in enumerate(entries(ebr)):
                if k == 0 and lt and lc: logical.append((ebr + ls, lc, lt))
                if k == 1 and lt: nxt = start + ls
            if nxt is None: break
            ebr = nxt
for start, count, t in logical:
    print(start, count, '%x' % t)
PY
}
# e2e_gpt_areas IMAGE SECTOR : the sectors a GPT target may be written in, "first count" per line:
# the protective MBR, primary header and array; the backup array and header; every partition.
e2e_gpt_areas() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb'); ss = int(sys.argv[2])
f.seek(ss); h = f.read(92)
if h[:8] != b'EFI PART': sys.exit(1)
alt, first, last = struct.unpack('<QQQ', h[32:56])
elba, count, esize = struct.unpack('<QII', h[72:88])
print(0, first)
print(last + 1, alt - last)
f.seek(elba * ss); arr = f.read(count * esize)
for i in range(count):
    e = arr[i * esize:(i + 1) * esize]
    if e[:16] == bytes(16): continue
    a, b = struct.unpack('<QQ', e[32:48]); print(a, b - a + 1)
PY
}
# e2e_gpt_table IMAGE SECTOR : "first count type-identifier" of every used entry of a GPT (a
# protective entry 0xEE in sector 0 and a GPT header in sector 1), by start; exit 1 without one.
e2e_gpt_table() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, uuid
f = open(sys.argv[1], 'rb'); ss = int(sys.argv[2])
mbr = f.read(512)
if mbr[510:512] != b'\x55\xaa' or not any(mbr[446 + 16 * i + 4] == 0xEE for i in range(4)): sys.exit(1)
f.seek(ss); h = f.read(92)
if h[:8] != b'EFI PART': sys.exit(1)
elba, count, esize = struct.unpack('<QII', h[72:88])
f.seek(elba * ss); arr = f.read(count * esize)
parts = []
for i in range(count):
    e = arr[i * esize:(i + 1) * esize]
    a, b = struct.unpack('<QQ', e[32:48])
    if e[:16] != bytes(16) and b >= a: parts.append((a, b - a + 1, str(uuid.UUID(bytes_le=e[:16]))))
for a, n, t in sorted(parts): print(a, n, t)
PY
}
e2e_label_id() { sfdisk -d "$1" 2>/dev/null | sed -n 's/^label-id: *//p'; }

# Sectors [first, first+count) of two images are equal.
e2e_same() {  # imgA firstA imgB firstB count
  cmp -s <(dd if="$1" bs=512 skip="$2" count="$5" status=none) <(dd if="$3" bs=512 skip="$4" count="$5" status=none)
}

# Allowed areas of the target: sector 0 and the boot track, every partition, every extended boot
# record of the chain. Prints "first count" lines.
e2e_allowed_areas() {
  python3 - "$1" "${2:-512}" <<'EOF'
import struct, sys
path, ss = sys.argv[1], int(sys.argv[2])
data = open(path, 'rb')
def sector(n):
    data.seek(n * ss); return data.read(ss)
print(0, 63 if ss == 512 else 1)
mbr = sector(0)
for i in range(4):
    e = mbr[446 + 16 * i: 462 + 16 * i]
    t, start, count = e[4], struct.unpack('<I', e[8:12])[0], struct.unpack('<I', e[12:16])[0]
    if t == 0 or count == 0: continue
    if t in (5, 15, 0x85):
        ext, ebr = start, start
        for _ in range(128):
            print(ebr, 1)
            s = sector(ebr)
            l = s[446:462]; n = s[462:478]
            if l[4]:
                print(ebr + struct.unpack('<I', l[8:12])[0], struct.unpack('<I', l[12:16])[0])
            if not n[4]: break
            ebr = ext + struct.unpack('<I', n[8:12])[0]
    else:
        print(start, count)
EOF
}

# Every audited write of DISK lies inside the areas; prints the offending writes.
e2e_audit_within() {  # audit disk areas-file
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
audit, disk, areas = sys.argv[1], sys.argv[2], sys.argv[3]
ranges = [tuple(map(int, l.split())) for l in open(areas) if l.strip()]
bad = 0
for line in open(audit):
    p = line.split()
    if len(p) != 4 or p[0] != disk: continue
    first, count = int(p[1]), int(p[2])
    if not any(first >= a and first + count <= a + n for a, n in ranges):
        print("outside:", line.strip()); bad += 1
sys.exit(1 if bad else 0)
EOF
}
e2e_audit_count() { awk -v d="$2" -v s="$3" '$1 == d && (s == "" || $4 == s) { n++ } END { print n + 0 }' "$1"; }
e2e_audit_complete() { tr -d '\r' < "$1" 2>/dev/null | grep -qx end; }
