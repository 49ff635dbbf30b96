#!/usr/bin/env bash
# Setup program round trip under Wine, in a fresh prefix of its own:
#  1. silent install: the files, shortcuts, settings folder and registry entries are there, and
#     Replikon starts from its Start-menu shortcut; Uninstall.exe through its wizard (Yes, Done)
#     closes it and leaves the system as it was before the install;
#  2. an older version installed with autorun (the program registers its log-on task), Replikon
#     running and a language stored; the upgrade closes Replikon, keeps the settings file and the
#     autorun and registers the new version; the uninstall again leaves nothing;
#  3. folders that are not absolute local paths are refused and nothing is installed; an install
#     into another folder (C:\Tools\Replikon) leaves nothing after the uninstall, also not the
#     C:\Tools it made, while a C:\Tools that was there before stays;
#  4. the setup's own windows, driven by the keyboard: German chosen in the language box is stored
#     as Replikon's language, a refused folder is explained on the folder page, and the finish page
#     starts Replikon; the uninstall leaves nothing.
# After each uninstall the prefix is restarted (wineboot -r), which carries out the deletion of the
# uninstaller's relaunch copy that the copy asked for. The system is compared as the file tree of
# drive C: and the export of HKLM\Software and HKCU\Software, Wine's own volatile entries aside.
set -u
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)/e2e_lib.sh"
E2E_LOG_PREFIX=install_roundtrip

build="${KVEX_BUILD_WIN32:-}"
setup="$(ls "$build"/Replikon-Setup-*.exe 2>/dev/null | head -n1)"
[ -n "$build" ] && [ -f "$setup" ] || e2e_die "no Replikon-Setup-*.exe in the win32 tree '$build' (target Setup)"
for t in xdotool wine regedit iconv python3 makensis; do command -v "$t" >/dev/null || e2e_die "$t missing (tools/setup.sh)"; done
version="$(basename "$setup" .exe)"; version="${version#Replikon-Setup-}"

work="$build/install-roundtrip"
rm -rf "$work"; mkdir -p "$work"
# The same programs as an older version (the patch number one lower), to upgrade from.
IFS=. read -r v_major v_minor v_patch <<<"$version"
[ "$((10#$v_patch))" -gt 0 ] || e2e_die "no older version below $version to upgrade from"
old_patch=$((10#$v_patch - 1))
old_version="$v_major.$v_minor.$(printf '%02d' "$old_patch")"
old_quad="$((10#$v_major)).$((10#$v_minor)).$old_patch.0"
old_setup="$work/Replikon-Setup-$old_version.exe"
sources="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../installer" && pwd)"
(cd "$sources" && makensis -V1 -NOCD -DVERSION=$old_version -DVERSION_QUAD=$old_quad -DBINDIR="$build/setup-files" -DSRCDIR="$sources" \
   -DOUTFILE="$old_setup" replikon.nsi) >/dev/null || e2e_die "the older setup cannot be made"
E2E_PREFIX="$build/wineprefix-install"
rm -rf "$E2E_PREFIX"
e2e_start_env "$build"
C="$WINEPREFIX/drive_c"
install="$C/Program Files/Replikon"
programs="$C/ProgramData/Microsoft/Windows/Start Menu/Programs"
settings="$C/ProgramData/KVEX/Replikon"
task="$C/windows/system32/tasks/Replikon"
w() { WINEDEBUG=-all wine "$@" </dev/null; }

# ---- Snapshots ------------------------------------------------------------------------------------

# The file tree (type, size of files, path) without Wine's own changing files.
tree() {
  (cd "$C" && find . \( -path ./windows/temp -o -path './users/*/Temp' -o -path './users/*/AppData/Local/Temp' \) -prune -o \
      -printf '%y %p\n' | LC_ALL=C sort) |
    grep -v -E '^. \./windows/[^/]*\.log$|^. \./windows/(Installer|logs)(/|$)|/Temp$|^. \./windows/temp$'
}
# HKLM\Software and HKCU\Software as text, one "key | value" a line, without the keys Wine and the
# shell rewrite on their own.
registry() {
  local out="$1" root
  : > "$out"
  for root in 'HKEY_LOCAL_MACHINE\Software' 'HKEY_CURRENT_USER\Software'; do
    rm -f "$work/export.reg"
    w regedit /E "$(winepath -w "$work/export.reg")" "$root" >/dev/null 2>&1
    [ -s "$work/export.reg" ] || e2e_die "regedit did not export $root"
    iconv -f UTF-16 -t UTF-8 "$work/export.reg" | tr -d '\r' | python3 -c '
import sys
key = None
skip = ("\\Explorer\\", "\\MuiCache", "\\Wine\\", "\\ShellNoRoam", "\\Shell\\Bags", "\\RecentDocs", "\\UserAssist",
        "\\Microsoft\\Direct3D", "\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", "\\Microsoft\\Cryptography\\RNG",
        "\\Microsoft\\Windows\\CurrentVersion\\Installer\\", "\\Microsoft\\Windows\\CurrentVersion\\Fonts",
        "\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce")
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.startswith("["):
        key = line
        if not any(s.lower() in key.lower() for s in skip):
            print(key)
    elif key and line and not line.startswith(("REGEDIT", "Windows Registry")) and not any(s.lower() in key.lower() for s in skip):
        print(key + " | " + line)
' >> "$out"
  done
  LC_ALL=C sort -o "$out" "$out"
}
snapshot() { tree > "$work/$1.files"; registry "$work/$1.reg"; }

# Empty difference between two snapshots, or a failure that shows it.
same_system() {  # before after what
  local d
  d="$(diff "$work/$1.files" "$work/$2.files"; diff "$work/$1.reg" "$work/$2.reg")"
  if [ -n "$d" ]; then
    e2e_bad "$3: the system differs from before the install:"
    echo "$d" | head -n 60 >&2
  else
    e2e_say "$3: the system is as before the install"
  fi
}

# ---- Checks of the installation -------------------------------------------------------------------

reg_has() {  # snapshot-file key-suffix value-line
  grep -qiF -- "$2] | $3" "$1" || { e2e_bad "registry: no $3 under $2"; return 1; }
}

# The target of a shell link (its local base path).
lnk_target() {
  python3 - "$1" <<'EOF'
import struct, sys
d = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", d, 0x14)[0]
at = 0x4C
if flags & 1:
    at += 2 + struct.unpack_from("<H", d, at)[0]
if flags & 2:
    base = struct.unpack_from("<I", d, at + 16)[0]
    s = d[at + base:]
    print(s[:s.index(b"\0")].decode("latin-1"))
EOF
}

check_installed() {  # snapshot-name autorun(0|1) [version]
  local f version="${3:-$version}"
  for f in Replikon.exe Uninstall.exe Info.Ini InfoENG.Ini InfoCHT.Ini InfoCHS.Ini InfoJPN.Ini InfoKOR.Ini \
           InfoFRA.Ini InfoDEU.Ini InfoRUS.Ini Replikon.htm ReplikonCHT.htm ReplikonCHS.htm ReplikonJPN.htm \
           ReplikonKOR.htm ReplikonFRA.htm ReplikonDEU.htm ReplikonRUS.htm; do
    [ -f "$install/$f" ] || e2e_bad "missing $install/$f"
  done
  cmp -s "$install/Replikon.exe" "$build/setup-files/Replikon.exe" || e2e_bad "the installed Replikon.exe is not the built one"
  cmp -s "$install/Uninstall.exe" "$build/setup-files/Uninstall.exe" || e2e_bad "the installed Uninstall.exe is not the built one"
  [ "$(tr -d '\r' < "$install/InfoDEU.Ini" | sed -n 's/^CHM=//p')" = ReplikonDEU.htm ] || e2e_bad "InfoDEU.Ini names not the German help page"
  [ -d "$settings" ] || e2e_bad "no settings folder $settings"
  local target
  for f in Replikon:Replikon.exe Uninstall:Uninstall.exe; do
    local lnk="$programs/Replikon/${f%%:*}.LNK"
    [ -f "$lnk" ] || { e2e_bad "missing shortcut $lnk"; continue; }
    target="$(lnk_target "$lnk")"
    [ "$target" = "C:\\Program Files\\Replikon\\${f#*:}" ] || e2e_bad "shortcut ${f%%:*} points at '$target'"
  done
  # Autorun as the program makes it: with UAC (Wine reports Windows 7 and later) the log-on task,
  # which Wine's scheduler keeps in its task folder; never the start-up shortcut.
  local startup="$programs/StartUp/Replikon.LNK"
  [ ! -e "$startup" ] || e2e_bad "a start-up shortcut $startup exists"
  if [ "$2" = 1 ]; then
    [ -f "$task" ] || e2e_bad "autorun ticked but no log-on task $task"
  else
    [ ! -e "$task" ] || e2e_bad "autorun not ticked but the log-on task $task exists"
  fi
  local r="$work/$1.reg" u='Microsoft\Windows\CurrentVersion\Uninstall\Replikon'
  reg_has "$r" "$u" '"DisplayName"="Replikon"'
  reg_has "$r" "$u" "\"DisplayVersion\"=\"$version\""
  reg_has "$r" "$u" '"Publisher"="KVEX Technology Inc"'
  reg_has "$r" "$u" '"DisplayIcon"="C:\\Program Files\\Replikon\\Replikon.exe,0"'
  reg_has "$r" "$u" '"UninstallString"="\"C:\\Program Files\\Replikon\\Uninstall.exe\""'
  reg_has "$r" "$u" '"InstallLocation"="C:\\Program Files\\Replikon"'
  reg_has "$r" "$u" '"NoModify"=dword:00000001'
  reg_has "$r" "$u" '"NoRepair"=dword:00000001'
  grep -qiF "$u] | \"EstimatedSize\"=dword:" "$r" && ! grep -qiF "$u] | \"EstimatedSize\"=dword:00000000" "$r" ||
    e2e_bad "no EstimatedSize"
  reg_has "$r" 'KVEX\Replikon' "\"Version\"=\"$version\""
  reg_has "$r" 'KVEX\KVEXURPX\Used' '"Replikon"=""'
  [ "$(grep -ciF 'KVEX\KVEXURPX\Used] | ' "$r")" = 1 ] || e2e_bad "the driver's user list holds more than this product"
}

# ---- Programs -------------------------------------------------------------------------------------

run_setup() {  # expected-exit-code arguments...   (SETUP overrides the setup program)
  local want=$1; shift
  w "${SETUP:-$setup}" "$@" >/dev/null 2>&1
  local rc=$?
  [ "$rc" = "$want" ] || e2e_bad "setup $* ended with $rc, expected $want"
}

app_running() { xdotool search --name '^Replikon$' >/dev/null 2>&1; }
app_gone() { ! app_running; }

start_from_shortcut() {
  local lnk="$programs/Replikon/Replikon.LNK"
  w start "$(winepath -w "$lnk")" >/dev/null 2>&1 &
  e2e_wait 90 app_running || { e2e_bad "Replikon did not start from its Start-menu shortcut"; return 1; }
  e2e_say "Replikon runs, started from its Start-menu shortcut"
}

wizard() { xdotool search --onlyvisible --name '^Replikon Uninstall$' 2>/dev/null | head -n1; }
wizard_shown() { [ -n "$(wizard)" ]; }
press_done() {
  local id; id="$(wizard)"
  [ -n "$id" ] || return 0
  xdotool mousemove --window "$id" 440 380 click 1
  e2e_wait 5 eval '! wizard_shown'
}
entry_gone() { ! w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Replikon' >/dev/null 2>&1; }

# The installed Uninstall.exe: it hands over to its copy, whose wizard gets Yes and then Done.
uninstall_with_wizard() {  # shots-name [install folder]
  w "${2:-C:\\Program Files\\Replikon}\\Uninstall.exe" >/dev/null 2>&1 &
  e2e_wait 60 wizard_shown || { e2e_bad "the uninstall wizard did not appear"; return 1; }
  sleep 1
  local id; id="$(wizard)"
  e2e_shot "$id 0 0 500 400" "$work/$1-start.png"
  xdotool mousemove --window "$id" 330 380 click 1
  if ! e2e_wait 30 entry_gone; then
    # A click that came before the wizard took input: Yes once more (the list's page hides it).
    id="$(wizard)"
    [ -z "$id" ] || xdotool mousemove --window "$id" 330 380 click 1
    e2e_wait 120 entry_gone || { e2e_bad "the uninstall did not finish (the uninstall entry is still there)"; return 1; }
  fi
  e2e_wait 30 app_gone || e2e_bad "Replikon was not closed by the uninstall"
  [ -n "$(wizard)" ] || { e2e_bad "the wizard's final page is missing"; return 1; }
  # The entry goes as the list ends, just before the final page shows: Done is clicked until the
  # wizard closes (in its place the list's Cancel has nothing left to stop).
  local attempt closed=0
  for attempt in $(seq 1 12); do press_done && { closed=1; break; }; done
  [ "$closed" = 1 ] || { e2e_bad "Done did not close the wizard"; return 1; }
  sleep 2
  e2e_say "uninstalled through the wizard"
}

# The uninstaller's copy cannot delete itself while it runs: it asks Windows to delete it, and the
# folders it alone fills, at the next start. A restart of the prefix carries that out.
restart_removes_copy() {
  [ -f "$settings/Uninstall.exe" ] || e2e_bad "the uninstaller's relaunch copy is not where it runs from"
  local pending
  pending="$(w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations 2>/dev/null | tr -d '\r')"
  grep -qiF 'KVEX\Replikon\Uninstall.exe' <<<"$pending" || e2e_bad "the copy did not ask to be deleted at restart: $pending"
  WINEDEBUG=-all wineboot -r </dev/null >/dev/null 2>&1
  [ ! -e "$settings/Uninstall.exe" ] || e2e_bad "the relaunch copy is still there after the restart"
  [ ! -e "$settings" ] || e2e_bad "the copy's folder is still there after the restart"
  [ ! -e "$C/ProgramData/KVEX" ] || e2e_bad "the maker's folder is still there after the restart"
  e2e_say "the relaunch copy and its folders are gone after the restart"
}

# ---- 1. Install, start, uninstall -----------------------------------------------------------------

snapshot before
run_setup 0 /S
snapshot installed
check_installed installed 0
start_from_shortcut
uninstall_with_wizard plain
restart_removes_copy
snapshot after-plain
same_system before after-plain "install and uninstall"

# ---- 2. Autorun, upgrade ----------------------------------------------------------------------------

SETUP="$old_setup" run_setup 0 /S /AUTORUN
snapshot autorun
check_installed autorun 1 "$old_version"
printf '[Display]\r\nLang=DEU\r\n' > "$settings/Replikon.ini"
start_from_shortcut
run_setup 0 /S
app_gone || e2e_bad "the upgrade left Replikon running"
[ "$(tr -d '\r' < "$settings/Replikon.ini" 2>/dev/null | sed -n 's/^Lang=//p')" = DEU ] ||
  e2e_bad "the upgrade did not keep the settings file"
snapshot upgraded
check_installed upgraded 1
grep -qiF "\"DisplayVersion\"=\"$old_version\"" "$work/upgraded.reg" && e2e_bad "the upgrade left the old version registered"
e2e_say "upgrade from $old_version to $version: Replikon closed, settings and autorun kept"
start_from_shortcut
uninstall_with_wizard upgrade
[ ! -e "$task" ] || e2e_bad "the log-on task is left"
restart_removes_copy
snapshot after-upgrade
same_system before after-upgrade "autorun, upgrade and uninstall"

# ---- 3. Refused folders ---------------------------------------------------------------------------

for d in 'relative\Replikon' '\\server\share\Replikon' 'C:\' 'C:\Program Files\..\Replikon' 'C:\Tools\..\Replikon' 'Q:\Replikon'; do
  run_setup 2 /S "/D=$d"
done
snapshot after-refused
same_system before after-refused "refused folders"

# ---- 3b. Another folder: the folders the setup made go with the uninstall, others stay ----------

custom_case() {  # name folder
  run_setup 0 /S "/D=$2"
  local unix; unix="$(winepath -u "$2" 2>/dev/null)"
  [ -f "$unix/Replikon.exe" ] && [ -f "$unix/Uninstall.exe" ] || e2e_bad "$1: nothing installed in $2"
  uninstall_with_wizard "$1" "$2"
  restart_removes_copy
}
# C:\Tools is made by the setup and goes with the uninstall.
custom_case custom-new 'C:\Tools\Replikon'
snapshot after-custom-new
same_system before after-custom-new "install into C:\Tools\Replikon (C:\Tools made) and uninstall"
# An existing C:\Tools (with a file of its own, and empty) stays.
mkdir -p "$C/Tools"
snapshot before-tools-empty
custom_case custom-empty 'C:\Tools\Replikon'
snapshot after-custom-empty
same_system before-tools-empty after-custom-empty "install into an existing empty C:\Tools and uninstall"
echo notes > "$C/Tools/notes.txt"
snapshot before-tools
custom_case custom-full 'C:\Tools\Apps\Replikon'
snapshot after-custom-full
same_system before-tools after-custom-full "install into C:\Tools\Apps\Replikon (C:\Tools there) and uninstall"
rm -rf "$C/Tools"

# ---- 4. Through the setup's windows --------------------------------------------------------------

shots="${KVEX_ARTIFACTS:-$work}"
window_named() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
screen_sum() { import -window root -depth 8 rgb:- 2>/dev/null | md5sum; }
# key_to_next KEY : presses KEY once the window took it, that is until the screen changes (a key
# that came before the page took input is given again after a minute).
key_to_next() {
  local before try
  before="$(screen_sum)"
  screen_changed() { [ "$(screen_sum)" != "$before" ]; }
  for try in 1 2; do
    xdotool key "$1"
    e2e_wait 60 screen_changed && return 0
  done
  return 1
}
entry_there() { ! entry_gone; }
w "$setup" >/dev/null 2>&1 &
if e2e_wait 60 window_named '^Installer Language$'; then
  sleep 1
  key_to_next d || e2e_bad "the language box did not take the key"
  import -window root "$shots/setup-language.png" 2>/dev/null
  xdotool key Return
  e2e_wait 60 window_named 'Replikon' || e2e_bad "no setup window after the language box"
  sleep 1
  import -window root "$shots/setup-welcome.png" 2>/dev/null
  key_to_next Return || e2e_bad "the welcome page did not go on"
  key_to_next Return || e2e_bad "the components page did not go on"
  # A refused folder (one the setup's own path check lets pass: a ".." part) is explained on the
  # page (its top text changes), and the text comes back with a folder that is taken.
  sleep 1
  xdotool key ctrl+a; xdotool type --delay 30 'C:\Program Files\Replikon'
  sleep 2
  import -window root "$shots/setup-folder.png" 2>/dev/null
  xdotool key ctrl+a; xdotool type --delay 30 'C:\Program Files\..\Replikon'
  sleep 2
  import -window root "$shots/setup-folder-refused.png" 2>/dev/null
  xdotool key ctrl+a; xdotool type --delay 30 'C:\Program Files\Replikon'
  sleep 2
  import -window root "$shots/setup-folder-again.png" 2>/dev/null
  changed_pixels() { convert-im6.q16 "$1" "$2" -compose difference -composite -colorspace gray -threshold 10% -format '%[fx:mean*w*h]' info: 2>/dev/null | cut -d. -f1; }
  refused="$(changed_pixels "$shots/setup-folder.png" "$shots/setup-folder-refused.png")"
  again="$(changed_pixels "$shots/setup-folder.png" "$shots/setup-folder-again.png")"
  # The edit's text and the greyed Install differ by a few hundred pixels; the page's explanation
  # by far more. Back on the taken folder only the caret may differ.
  [ "${refused:-0}" -gt 1500 ] || e2e_bad "the folder page does not explain a refused folder ($refused pixels changed; $shots/setup-folder-refused.png)"
  [ "${again:-99999}" -lt 100 ] || e2e_bad "the folder page did not come back for a folder that is taken ($again pixels changed)"
  xdotool key Return              # folder: install
  e2e_wait 60 entry_there || e2e_bad "the setup's windows installed nothing"
  # The files are still being installed after the entry: Return is given until the finish page
  # (with "run Replikon" ticked) takes it; Next is disabled before.
  sleep 2
  import -window root "$shots/setup-finish.png" 2>/dev/null
  for attempt in 1 2 3 4 5 6; do
    xdotool key Return
    e2e_wait 20 app_running && break
  done
  app_running || e2e_bad "the finish page did not start Replikon"
  [ "$(tr -d '\r' < "$settings/Replikon.ini" 2>/dev/null | sed -n 's/^Lang=//p')" = DEU ] ||
    e2e_bad "the language chosen in the setup (German) is not Replikon's language"
  snapshot interactive
  check_installed interactive 0
  uninstall_with_wizard interactive
  restart_removes_copy
  snapshot after-interactive
  same_system before after-interactive "install through the setup's windows and uninstall"
else
  e2e_bad "the setup showed no language box"
fi

[ "$E2E_FAIL" = 0 ] || exit 1
e2e_say "round trip passed"
exit 0
