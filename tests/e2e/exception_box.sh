#!/usr/bin/env bash
# An exception that leaves start-up or the message loop of either program is shown in the system's
# error box (caption: the program's title; text: the exception's, or the table's for a failed
# allocation) and the program ends with exit code 1 once the box is closed. The simulator builds
# raise the faults on request (REPLIKON_SIM_FAULT); the shipped programs ignore the switch.
# Screenshots of every box go to the artifacts folder.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KVEX_BUILD_WIN32:-}"
artifacts="${KVEX_ARTIFACTS:-$build/artifacts}/exception-box"
E2E_LOG_PREFIX=exception_box
# shellcheck source=../../tools/e2e_lib.sh
. "$root/tools/e2e_lib.sh"
for t in xdotool import convert-im6.q16 Xvfb wine; do
  command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"
done
for exe in ReplikonSim.exe UninstallSim.exe Replikon.exe Uninstall.exe; do
  [ -f "$build/$exe" ] || e2e_die "$build/$exe is missing"
done
mkdir -p "$artifacts"
E2E_PREFIX="$build/wineprefix-faults"
e2e_start_env "$build"

# The table text of a message, as the build put it in the program.
table_text() {  # folder number code
  awk -F'\t' -v n="$2" '$1 == n { print $2; exit }' "$root/resources/$1/$3.txt"
}

settings="$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon"
set_language() {
  mkdir -p "$settings"
  printf '[Display]\r\nLang=%s\r\n' "$1" > "$settings/Replikon.ini"
}

# The error box: a visible window with the program's caption, smaller than any of its forms.
box_of() {  # caption
  local id
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    [ "$HEIGHT" -lt 250 ] && [ "$WIDTH" -lt 600 ] && { echo "$id $X $Y $WIDTH $HEIGHT"; return 0; }
  done
  return 1
}
has_box() { box_of "$1" >/dev/null; }
# The text the program traced when it showed its box; Wine's debug channel writes bytes beyond
# ASCII as \xNN escapes of the UTF-8 text.
traced() {
  python3 - "$1" <<'PY'
import re, sys
try:
    lines = open(sys.argv[1], encoding='latin-1').read().splitlines()
except OSError:
    sys.exit(0)
found = [m.group(1) for m in (re.search(r'Replikon exception: (.*)"', l) for l in lines) if m]
if found:
    raw = re.sub(r'\\x([0-9a-fA-F]{2})', lambda m: chr(int(m.group(1), 16)), found[-1])
    print(raw.encode('latin-1').decode('utf-8', 'replace'))
PY
}

# case EXE FAULT LANGUAGE CAPTION EXPECTED-TEXT
run_case() {
  local exe=$1 fault=$2 lang=$3 caption=$4 expected=$5
  local name="${exe%.exe}-$fault-$lang" out="$E2E_WORK/$1-$2-$3.log"
  set_language "$lang"
  rm -f "$out"
  REPLIKON_SIM_FAULT="$fault" WINEDEBUG=-all,warn+debugstr wine "$build/$exe" </dev/null >/dev/null 2>"$out" &
  local pid=$!
  if ! e2e_wait 90 has_box "$caption"; then
    e2e_bad "$name: no error box appeared"
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    return
  fi
  local box; box="$(box_of "$caption")"
  e2e_shot "$box" "$artifacts/$name.png"
  # The box is not blank: it has more than one colour.
  local colours; colours="$(convert-im6.q16 "$artifacts/$name.png" -format '%k' info: 2>/dev/null || echo 0)"
  [ "${colours:-0}" -gt 2 ] || e2e_bad "$name: the box's screenshot is blank"
  kill -0 "$pid" 2>/dev/null || e2e_bad "$name: the program ended while its box was up"
  local text; text="$(traced "$out")"
  # An expectation ending in '*' is the start of the text (a fault's address differs per build).
  if [[ "$expected" == *'*' ]]; then
    [[ "$text" == "${expected%\*}"* ]] || e2e_bad "$name: the box says '$text', expected '$expected'"
  else
    [ "$text" = "$expected" ] || e2e_bad "$name: the box says '$text', expected '$expected'"
  fi
  # OK: the default button takes the Return key; a click on it as the second way. A click that came
  # before the box took input is given once more while the box is still up.
  local ok_x=$(( $(awk '{print $4}' <<<"$box") / 2 )) ok_y=$(( $(awk '{print $5}' <<<"$box") - 24 ))
  e2e_click "$box" "$ok_x" "$ok_y"
  ended() { ! kill -0 "$pid" 2>/dev/null; }
  if ! e2e_wait 30 ended && has_box "$caption"; then
    e2e_click "$(box_of "$caption")" "$ok_x" "$ok_y"
  fi
  if ! e2e_wait 60 ended; then
    e2e_bad "$name: the program did not end after the box was closed"
    kill "$pid" 2>/dev/null
  fi
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 1 ] || e2e_bad "$name: exit code $rc, expected 1"
  e2e_say "$name: box '$text', exit code $rc"
}

E2E_WORK="$(mktemp -d)"
trap 'rm -rf "$E2E_WORK"; e2e_stop_env' EXIT

run_case ReplikonSim.exe startup ENG Replikon "Test fault raised during start-up"
run_case ReplikonSim.exe startup-memory ENG Replikon "$(table_text lang 20011 ENG)"
run_case ReplikonSim.exe startup-memory JPN Replikon "$(table_text lang 20011 JPN)"
run_case ReplikonSim.exe loop ENG Replikon "Test fault raised in the message loop"
run_case UninstallSim.exe startup ENG "Replikon Uninstall" "Test fault raised during start-up"
run_case UninstallSim.exe startup-memory DEU "Replikon Uninstall" "$(table_text lang_uninstall 20011 DEU)"
run_case UninstallSim.exe loop ENG "Replikon Uninstall" "Test fault raised in the message loop"

# Access violations (a write to address 16, exception code C0000005) in start-up and in a timer tick
# of the message loop reach the same box: the table's text, then code and address (the trace shows
# the line break as \r\n).
fault_text() { printf '%s\\r\\n(0xC0000005 @ 0x*' "$(table_text "$1" "$2" "$3")"; }
run_case ReplikonSim.exe startup-access ENG Replikon "$(fault_text lang 20110 ENG)"
run_case ReplikonSim.exe loop-access ENG Replikon "$(fault_text lang 20110 ENG)"
# Wine's debug channel cuts a long trace: of a Japanese text (escaped bytes) only its start is read.
run_case ReplikonSim.exe loop-access JPN Replikon "$(table_text lang 20110 JPN)*"
# A stack overflow (C00000FD) in start-up and in the loop: the box is shown by a thread of its own.
overflow_text() { printf '%s\\r\\n(0xC00000FD @ 0x*' "$(table_text "$1" "$2" "$3")"; }
run_case ReplikonSim.exe startup-stack ENG Replikon "$(overflow_text lang 20110 ENG)"
run_case ReplikonSim.exe loop-stack DEU Replikon "$(overflow_text lang 20110 DEU)"
run_case UninstallSim.exe loop-stack ENG "Replikon Uninstall" "$(overflow_text lang_uninstall 20032 ENG)"
run_case UninstallSim.exe startup-access ENG "Replikon Uninstall" "$(fault_text lang_uninstall 20032 ENG)"
run_case UninstallSim.exe loop-access DEU "Replikon Uninstall" "$(fault_text lang_uninstall 20032 DEU)"

# The shipped programs have no test faults: with the switch set they start as usual, and no box
# comes within the time the loop fault would take.
shipped_case() {  # EXE CAPTION
  local out="$E2E_WORK/$1-shipped.log"
  set_language ENG
  REPLIKON_SIM_FAULT=loop WINEDEBUG=-all,warn+debugstr wine "$build/$1" </dev/null >/dev/null 2>"$out" &
  local pid=$!
  e2e_wait 60 bash -c "xdotool search --name '^$2\$' >/dev/null 2>&1" || e2e_bad "$1: did not start"
  sleep 4
  has_box "$2" && e2e_bad "$1: an error box appeared"
  [ -z "$(traced "$out")" ] || e2e_bad "$1: reported an exception: $(traced "$out")"
  kill -0 "$pid" 2>/dev/null || e2e_bad "$1: ended by itself"
  WINEDEBUG=-all wine taskkill /F /IM "$1" </dev/null >/dev/null 2>&1
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  e2e_say "$1: no test fault in the shipped program"
}
shipped_case Replikon.exe Replikon
shipped_case Uninstall.exe "Replikon Uninstall"

[ "$E2E_FAIL" -eq 0 ] || exit 1
e2e_say "all cases passed; screenshots in $artifacts"
exit 0
