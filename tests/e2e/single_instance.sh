#!/usr/bin/env bash
# A start at log-on (/tray) settles hidden in the tray; a second start of Replikon then brings the
# first forward and ends with exit code 0 without a window of its own. A start by the user (no
# switch) shows the window and leaves it shown.
set -u
exe="${KVEX_BUILD_WIN32:-}/Replikon.exe"
wine="${KVEX_WINE:-}"
if [ ! -f "$exe" ] || [ -z "$wine" ] || [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
  echo "single_instance: needs Replikon.exe, the Wine wrapper, a display and xdotool" >&2
  exit 77
fi

visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
wait_for() {  # wait_for SECONDS COMMAND... : polls until the command succeeds
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
hidden_in_tray() {
  xdotool search --name '^Replikon$' >/dev/null 2>&1 && [ "$(visible Loading)" -eq 0 ] && [ "$(visible Replikon)" -eq 0 ]
}
loading_seen() { [ "$(visible Loading)" -gt 0 ]; }

"$wine" "$exe" /tray >/dev/null 2>&1 &
first=$!
cleanup() { kill "$first" 2>/dev/null; wait "$first" 2>/dev/null; }
trap cleanup EXIT

fail() { echo "single_instance: $*" >&2; exit 1; }

wait_for 60 loading_seen || echo "single_instance: the loading window was not caught (start may have been quick)" >&2
wait_for 60 hidden_in_tray || fail "the first instance did not settle hidden in the tray"
sleep 1
[ "$(visible Replikon)" -eq 0 ] || fail "the main window is visible after start-up"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

start=$(date +%s)
"$wine" "$exe" >/dev/null 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "the second start ended with $rc"
one_main_window() { [ "$(visible Replikon)" -eq 1 ]; }
wait_for 30 one_main_window || fail "the first instance did not come forward (visible: $(visible Replikon))"
[ "$(visible Loading)" -eq 0 ] || fail "a second loading window appeared"
# Still one visible main window a moment later: the second start made none of its own.
sleep 1
n=$(visible Replikon)
[ "$n" -eq 1 ] || fail "expected one visible main window, found $n"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
echo "single_instance: second start returned 0 in $(( $(date +%s) - start )) s; first instance restored"

# The user's start: the window comes up after the loading window and stays.
(cd "$(dirname "$exe")" && WINEDEBUG=-all "$wine" taskkill /IM "$(basename "$exe")") </dev/null >/dev/null 2>&1
gone_all() { ! xdotool search --name '^Replikon$' >/dev/null 2>&1; }
wait_for 60 gone_all || fail "the first instance did not end"
kill "$first" 2>/dev/null; wait "$first" 2>/dev/null
"$wine" "$exe" >/dev/null 2>&1 &
first=$!
wait_for 90 one_main_window || fail "a start by the user shows no window"
wait_for 30 bash -c "[ \$(xdotool search --onlyvisible --name '^Loading\$' 2>/dev/null | wc -l) -eq 0 ]" ||
  fail "the loading window stays"
# Shown still once the start-up has settled (the poll of the first activation is over).
for _ in 1 2 3; do
  sleep 1
  one_main_window || fail "the window of a start by the user went to the tray"
done
echo "single_instance: a start without the log-on switch shows the window"
exit 0
