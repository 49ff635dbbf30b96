#!/usr/bin/env bash
# The clone's report through the real window of ReplikonSim.exe under Wine: the mixed disk (NTFS,
# FAT32, FAT16, exFAT) with unreadable sectors in big.bin of the NTFS, FAT32 and FAT16 volumes, in
# the first FAT of the FAT16 volume and inside the exFAT partition (copied sector by sector), cloned
# in English and in German. Checked: the program names its report (Reports\Replikon-YYYYMMDD-
# HHMMSS.txt in the settings folder), UTF-8 in the language's words; each bad range has its line
# with the files that ntfscluster / mtools find in those sectors of the source, or the words for
# metadata and for a sector copy; the report ends with the end message. In German the end
# message's button opens the report with the shell's program (a window with the report's name).
# Usage: clone_report.sh [ENG|DEU ...]   (default both)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
source "$here/tools/e2e_mixed_lib.sh"
accept_begin clone_report --tools "mkntfs ntfs-3g ntfscluster mkfs.fat mcopy mdir mshowfat mkfs.exfat" \
  --fuse --cases "ENG DEU" -- "$@"

MIXED_SOURCE="$ACC_WORK/source.img"
mixed_make_source "$MIXED_SOURCE" || e2e_die "the source image cannot be made"
declare -A at
while read -r k v; do at[$k]=$v; done < <(mixed_locate "$MIXED_SOURCE")
[ -n "${at[exfat-data]:-}" ] || e2e_die "the fault places cannot be found"
accept_start_env
# As on a user's Windows: text files open in Notepad (this prefix has no association of its own).
WINEDEBUG=-all wine reg add 'HKCR\.txt' /ve /d txtfile /f </dev/null >/dev/null 2>&1
WINEDEBUG=-all wine reg add 'HKCR\txtfile\shell\open\command' /ve /d 'C:\windows\system32\notepad.exe "%1"' /f \
  </dev/null >/dev/null 2>&1

# owners IMAGE KIND START FIRST COUNT : the files whose data lie in disk sectors FIRST.. of the
# partition at START, one "\path" a line, as the host's tools read the source.
owners() {
  python3 - "$@" <<'EOF'
import os, re, struct, subprocess, sys
img, kind, start, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
env = dict(os.environ, MTOOLS_SKIP_CHECK='1', LC_ALL='C.UTF-8')
found = []
if kind == 'fat':
    with open(img, 'rb') as f:
        f.seek(start * 512); b = f.read(512)
    spc = b[13]
    fats = struct.unpack('<H', b[22:24])[0] or struct.unpack('<I', b[36:40])[0]
    root = (struct.unpack('<H', b[17:19])[0] * 32 + 511) // 512
    data = start + struct.unpack('<H', b[14:16])[0] + b[16] * fats + root
    clusters = {(s - data) // spc + 2 for s in range(first, first + count) if s >= data}
    vol = '%s@@%d' % (img, start * 512)
    for entry in subprocess.run(['mdir', '-/', '-b', '-i', vol, '::'], capture_output=True, text=True, env=env).stdout.splitlines():
        if not entry.startswith('::') or entry.endswith('/'):
            continue
        shown = subprocess.run(['mshowfat', '-i', vol, entry], capture_output=True, text=True, env=env).stdout
        for a, b2 in re.findall(r'<(\d+)(?:-(\d+))?>', shown):
            if any(int(a) <= c <= int(b2 or a) for c in clusters):
                found.append(entry[2:].replace('/', '\\')); break
else:
    part = img + '.part'
    with open(img, 'rb') as f, open(part, 'wb') as o:
        f.seek(start * 512); o.write(f.read(65536 * 512))
    out = subprocess.run(['ntfscluster', '-f', '-s', '%d-%d' % (first - start, first - start + count - 1), part],
                         capture_output=True, text=True).stdout
    os.remove(part)
    for line in out.splitlines():
        m = re.match(r'Inode \d+ (/.*)/\$DATA$', line)
        if m and not m.group(1).startswith('/$') and m.group(1).replace('/', '\\') not in found:
            found.append(m.group(1).replace('/', '\\'))
print('\n'.join(found))
EOF
}

label() { awk -F'\t' -v n="$2" '$1 == n { print $2 }' "$here/resources/lang/$1.txt"; }

for lang in "${ACC_CASES[@]}"; do
  case "$lang" in ENG|DEU) ;; *) e2e_bad "unknown case $lang"; continue ;; esac
  name="report-$lang"
  accept_language "$lang"
  tgt="$ACC_WORK/$name-target.img"
  accept_disk "$tgt" $(( MIXED_BYTES + 32 * 1048576 )) 'label-id: 0x7a7a1803\n'
  faults=(ntfs-data:4 fat32-data:4 fat16-data:4 fat16-fat:1 exfat-data:3)
  lines=()
  for f in "${faults[@]}"; do lines+=("fault unreadable disk=source first=${at[${f%%:*}]} count=${f##*:}"); done
  e2e_machine "$ACC_WORK/$name.machine" 2352 "$MIXED_SOURCE" "$tgt" 512 "${lines[@]}"
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  E2E_END_BUTTON=single
  [ "$lang" = DEU ] && E2E_END_BUTTON=offer
  if ! e2e_run_clone "$ACC_SHOTS" "$name"; then e2e_close_app; continue; fi
  message="$(printf '%b' "$(e2e_message)")"
  report="$(e2e_report)"
  e2e_say "$lang: message '$message', report '$report'"
  if [ "$lang" = DEU ]; then
    # The button opened the report in the shell's program for text files.
    e2e_wait 60 xdotool search --onlyvisible --name "$(basename "$report")" >/dev/null ||
      e2e_bad "$lang: the end message's button opened no window with the report"
  else
    xdotool search --onlyvisible --name 'Replikon-[0-9]{8}-[0-9]{6}' >/dev/null 2>&1 &&
      e2e_bad "$lang: OK opened the report"
  fi
  e2e_close_app
  [ -n "$report" ] && [ -f "$report" ] || { e2e_bad "$lang: no report file ('$report')"; continue; }
  case "$(readlink -f "$report")" in
    "$(readlink -f "$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon/Reports")"/Replikon-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9].txt) ;;
    *) e2e_bad "$lang: the report is not in the settings folder's Reports: $report" ;;
  esac
  cp "$report" "$ACC_SHOTS/$name.txt"
  text="$(tr -d '\r' < "$report")"
  [ "$(head -c 3 "$report" | od -An -tx1 | tr -d ' ')" = efbbbf ] || e2e_bad "$lang: no UTF-8 mark"
  iconv -f UTF-8 -t UTF-8 "$report" >/dev/null 2>&1 || e2e_bad "$lang: not UTF-8"
  for n in 20130 20131 20132 20133 20137 20141 20148 20153 20155; do
    grep -qF -- "$(label "$lang" "$n")" <<<"$text" || e2e_bad "$lang: the words of $n ('$(label "$lang" "$n")') are missing"
  done
  grep -qF -- "$(label "$lang" 20154)" <<<"$text" || e2e_bad "$lang: the verify line does not say 'not verified'"
  end_first="$(label "$lang" 20056 | sed 's/\\r\\n.*//')"
  grep -qxF -- "  $end_first" <<<"$text" || e2e_bad "$lang: the end message ('$end_first') is not in the report"
  grep -qE -- "$(label "$lang" 20137): A$" <<<"$text" || e2e_bad "$lang: the source's bay"
  grep -qE -- "$(label "$lang" 20137): B$" <<<"$text" || e2e_bad "$lang: the target's bay"
  grep -qF -- "$(label "$lang" 20138): $(label "$lang" 20140)" <<<"$text" || e2e_bad "$lang: the copy path is not the dock's"
  # Every range with what lay there.
  for f in ntfs-data fat32-data fat16-data; do
    first=${at[$f]}
    case $f in ntfs-*) kind=ntfs start=2048 ;; fat32-*) kind=fat start=67584 ;; fat16-*) kind=fat start=151552 ;; esac
    expected="$(owners "$MIXED_SOURCE" $kind $start "$first" 4)"
    [ -n "$expected" ] || { e2e_bad "$lang: the tools name no file at $first"; continue; }
    block="$(grep -A20 -F -- "    $first, 4:" <<<"$text" | sed -n '2,$p' | sed -n '/^      /!q;s/^      //p')"
    [ "$block" = "$expected" ] || e2e_bad "$lang: range $first, 4 names '$block', the tools '$expected'"
  done
  grep -qxF -- "    ${at[fat16-fat]}, 1: $(label "$lang" 20150)" <<<"$text" || e2e_bad "$lang: the FAT sector is not named metadata"
  grep -qxF -- "    ${at[exfat-data]}, 3: $(label "$lang" 20151)" <<<"$text" || e2e_bad "$lang: the exFAT range is not named a sector copy"
  [ "$(grep -cE '^    [0-9]+, [0-9]+:' <<<"$text")" = "${#faults[@]}" ] || e2e_bad "$lang: not one line per bad range"
  [ $E2E_FAIL -eq 0 ] && [ -z "${KEEP_TARGETS:-}" ] && rm -f "$tgt"
done
e2e_say "screenshots and reports in $ACC_SHOTS"
exit $E2E_FAIL
