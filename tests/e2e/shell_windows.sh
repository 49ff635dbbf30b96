#!/usr/bin/env bash
# The real Replikon.exe: brought forward from the tray, its About button opens the about window and a
# click closes it; its Setup button opens the setting window and its Close button closes it.
set -u
exe="${KVEX_BUILD_WIN32:-}/Replikon.exe"
wine="${KVEX_WINE:-}"
if [ ! -f "$exe" ] || [ -z "$wine" ] || [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
  echo "shell_windows: needs Replikon.exe, the Wine wrapper, a display and xdotool" >&2
  exit 77
fi

visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
window_of() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
wait_for() {  # wait_for SECONDS COMMAND... : polls until the command succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
shown() { [ "$(visible "$1")" -gt 0 ]; }
gone() { [ "$(visible "$1")" -eq 0 ]; }
hidden_in_tray() { xdotool search --name '^Replikon$' >/dev/null 2>&1 && gone Loading && gone Replikon; }
click() {  # click WINDOW_NAME X Y (client coordinates)
  local w; w=$(window_of "$1") || return 1
  [ -n "$w" ] || return 1
  xdotool mousemove --window "$w" "$2" "$3" sleep 0.2 click 1
}

fail() { echo "shell_windows: $*" >&2; exit 1; }

# Started as at log-on: it settles in the tray.
"$wine" "$exe" /tray >/dev/null 2>&1 &
first=$!
cleanup() { kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; }
trap cleanup EXIT

wait_for 60 hidden_in_tray || fail "the program did not settle hidden in the tray"
# A second start brings the window forward.
"$wine" "$exe" >/dev/null 2>&1 || fail "the second start failed"
wait_for 30 shown Replikon || fail "the main window did not come forward"
sleep 2

# Header buttons (client 755 wide): About at 697..722, Setup at 668..693, both 36..61.
# The window may still be settling after it came forward: a click that found nothing is repeated.
opened=0
for _ in 1 2 3; do
  if ! click Replikon 709 48; then
    # The window went back to the tray while it settled: bring it forward again.
    "$wine" "$exe" >/dev/null 2>&1
    wait_for 30 shown Replikon || fail "no main window to click"
    sleep 1
    continue
  fi
  if wait_for 20 shown About; then opened=1; break; fi
done
[ "$opened" -eq 1 ] || fail "the About button did not open the about window"
click About 300 20 || fail "no about window to click"
wait_for 20 gone About || fail "a click did not close the about window"

click Replikon 680 48 || fail "no main window to click"
wait_for 20 shown Setting || fail "the Setup button did not open the setting window"
# Close button: 100 x 24 at the bottom right (client 356 wide, 16 from the right, 30 from the bottom).
geometry=$(xdotool getwindowgeometry --shell "$(window_of Setting)")
eval "$geometry"
click Setting $(( WIDTH - 16 - 50 )) $(( HEIGHT - 30 + 12 )) || fail "no setting window to click"
wait_for 20 gone Setting || fail "the Close button did not close the setting window"
shown Replikon || fail "the main window went away"

echo "shell_windows: about and setting windows opened and closed through the real window"
exit 0
