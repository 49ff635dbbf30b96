#!/usr/bin/env bash
# The demo proper (tools/demo.sh builds first, then calls this):
#   demo-run.sh BUILD_ROOT UNATTENDED [SOURCE.img TARGET.img]
# Prepares (once) a source disk image with NTFS, FAT32 and, in an extended partition, FAT16 and
# exFAT partitions holding a file tree, writes the machine file of a dock carrying it and an empty
# larger target, and runs ReplikonSim.exe under Wine on it. UNATTENDED=0 with a display: the
# window is shown there for the user. Otherwise it runs on a private Xvfb display, drives the
# window itself (second start, Start, the confirmation's Start), waits for the end message, saves
# screenshots, checks the target with the real tools and prints where everything is.
# With SOURCE and TARGET (raw whole-disk images) those are cloned instead; the target is
# overwritten. Exit 0 only after "Clone complete !" (or the bad-sector warning) and clean checks
# (tools/demo-check.sh); exit 2 with the reason in one line when the product's Start rule refuses
# the pair (start_rule_tool of the native tree).
# DEMO_DIR overrides the folder of images, logs and screenshots (default BUILD_ROOT/demo),
# DEMO_EXE the program, DEMO_CHIP the dock's bridge (2352: in-dock copy; 2352:2339: every byte
# through the computer), DEMO_FAULTS extra machine-file lines (e.g. "fault unreadable ..."),
# DEMO_TARGET_SECTOR the target disk's sector size in the dock (512 or 4096; default 512).
# DEMO_TIMING=SRC-TGT (hdd-ssd, hdd-hdd, ssd-ssd) gives the dock's disks that timing in the
# simulator's disk model; the modelled time of the run is then printed (and kept in timing.txt).
# DEMO_VERIFY=1 ticks "Verify the copy after cloning" before Start and prints the verify's result;
# the run then passes only with "Clone complete and verified !" (or the bad-sector warning with
# the verified line).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: demo-run.sh BUILD_ROOT UNATTENDED [SOURCE TARGET]}"
unattended="${2:-0}"
user_source="${3:-}"; user_target="${4:-}"
E2E_LOG_PREFIX=demo
source "$root/tools/e2e_lib.sh"

exe="${DEMO_EXE:-$build/win32/ReplikonSim.exe}"
[ -f "$exe" ] || e2e_die "$exe was not built (run tools/build.sh win32)"
win32="$(cd "$(dirname "$exe")" && pwd)"
need=(wine sfdisk python3 openssl)
[ -z "$user_source" ] && need+=(mkfs.fat mcopy mmd mkntfs mkfs.exfat)
for t in "${need[@]}"; do command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"; done
if [ -n "$user_source" ] || [ -n "$user_target" ]; then
  [ -f "$user_source" ] || e2e_die "source image '$user_source' not found"
  [ -f "$user_target" ] || e2e_die "target image '$user_target' not found"
fi

target_sector="${DEMO_TARGET_SECTOR:-512}"
case "$target_sector" in 512|4096) ;; *) e2e_die "DEMO_TARGET_SECTOR must be 512 or 4096, not '$target_sector'" ;; esac

demo="${DEMO_DIR:-$build/demo}"
shots="$demo/screenshots"
mkdir -p "$demo" "$shots"
files="$demo/files"

# ---------------------------------------------------------------------------------------------
# The demo disk

make_tree() {  # folder
  rm -rf "$1"; mkdir -p "$1/Documents/Reports 2024" "$1/Pictures" "$1/Program Files/Replikon" "$1/Empty"
  printf 'Replikon demo disk.\r\nThis tree travels with the clone.\r\n' > "$1/README.TXT"
  printf 'Quarterly figures\r\n' > "$1/Documents/Reports 2024/Q1 figures.txt"
  e2e_random_file "$1/Documents/Reports 2024/Annual report.doc" 700000 report
  e2e_random_file "$1/Pictures/Holiday.jpg" 1500000 holiday
  e2e_random_file "$1/Program Files/Replikon/data.bin" 3000000 data
  local i
  for i in $(seq 1 40); do e2e_random_file "$1/Documents/note $i.txt" $(( i * 513 )) "note$i"; done
  # Entries the clone leaves out: the page and hibernation files and the recycle bins.
  e2e_random_file "$1/PAGEFILE.SYS" 400000 pagefile
  e2e_random_file "$1/HIBERFIL.SYS" 200000 hiberfil
  mkdir -p "$1/RECYCLED" "$1/RECYCLER/S-1-5-21-1004" "$1/\$RECYCLE.BIN/S-1-5-21-1004"
  e2e_random_file "$1/RECYCLED/INFO2" 820 info2
  e2e_random_file "$1/RECYCLER/S-1-5-21-1004/Dc1.doc" 5000 dc1
  e2e_random_file "$1/\$RECYCLE.BIN/S-1-5-21-1004/\$R0ABCDE.txt" 3000 r0abcde
}

fat_part() {  # image sectors fat-bits label id
  rm -f "$1"
  mkfs.fat -C -F "$3" -n "$4" -i "$5" -S 512 "$1" $(( $2 / 2 )) >/dev/null || return 1
  mcopy -s -i "$1" "$files"/* :: || return 1
  mattrib -i "$1" +r +h "::/Documents/note 1.txt" || return 1
}

ntfs_part() {  # image sectors label hidden
  rm -f "$1"; truncate -s $(( $2 * 512 )) "$1"
  mkntfs -F -Q -q -L "$3" -p "$4" -H 255 -S 63 -s 512 "$1" >/dev/null 2>&1 || return 1
  local mnt="$demo/mnt"
  mkdir -p "$mnt"
  if ntfs-3g "$1" "$mnt" 2>/dev/null; then
    cp -r "$files"/. "$mnt"/ && sync
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
  else
    # Without FUSE: file by file with ntfscp into the root.
    local f
    for f in "$files"/*; do [ -f "$f" ] && ntfscp -f -q "$1" "$f" "/$(basename "$f")" >/dev/null; done
  fi
}

# Layout (512-byte sectors): p1 NTFS 2048+131072, p2 FAT32 133120+135168, p3 extended from 268288
# with p5 FAT16 270336+65536 and p6 exFAT 337920+65536; 200 MiB in all. The target has 256 MiB.
make_demo_source() {
  local img="$demo/demo-source.img"
  make_tree "$files"
  rm -f "$img"; truncate -s 200M "$img"
  printf 'label: dos\nlabel-id: 0x5eed0d01\nstart=2048, size=131072, type=7, bootable\nstart=133120, size=135168, type=c\nstart=268288, size=135168, type=5\nstart=270336, size=65536, type=6\nstart=337920, size=65536, type=7\n' |
    sfdisk -q "$img" || return 1
  e2e_boot_track "$img" demo-boot
  ntfs_part "$demo/p1.img" 131072 SYSTEM 2048 || return 1
  fat_part "$demo/p2.img" 135168 32 DATA 5eed0002 || return 1
  fat_part "$demo/p5.img" 65536 16 ARCHIVE 5eed0005 || return 1
  e2e_exfat_part "$demo/p6.img" 65536 MEDIA demo-exfat 16384 || return 1
  e2e_place "$demo/p1.img" "$img" 2048
  e2e_place "$demo/p2.img" "$img" 133120
  e2e_place "$demo/p5.img" "$img" 270336
  e2e_place "$demo/p6.img" "$img" 337920
  rm -f "$demo"/p[0-9].img
}

if [ -n "$user_source" ]; then
  source_img="$(cd "$(dirname "$user_source")" && pwd)/$(basename "$user_source")"
  target_img="$(cd "$(dirname "$user_target")" && pwd)/$(basename "$user_target")"
else
  source_img="$demo/demo-source.img"
  target_img="$demo/demo-target.img"
  stamp="$demo/.source-version"
  if [ ! -f "$source_img" ] || [ "$(cat "$stamp" 2>/dev/null)" != 2 ]; then
    echo "demo: preparing the demo disk images in $demo"
    make_demo_source || e2e_die "the demo source image could not be made"
    echo 2 > "$stamp"
  fi
  # A fresh empty target for every run, with a table of its own.
  rm -f "$target_img"; truncate -s 256M "$target_img"
  printf 'label: dos\nlabel-id: 0x7a7a0d02\n' | sfdisk -q "$target_img"
fi
source_hash="$(python3 "$root/tools/sparse_hash.py" "$source_img")"

# The product's Start rule on the two disks, before anything starts: a refusal is explained.
native="${DEMO_NATIVE:-$build/native}"
[ -x "$native/start_rule_tool" ] && [ -x "$native/excluded_list_tool" ] ||
  e2e_die "$native/start_rule_tool and excluded_list_tool were not built (run tools/build.sh native)"
rule="$("$native/start_rule_tool" --target-sector "$target_sector" "$source_img" "$target_img")"
case $? in
  0) ;;
  2) echo "demo: $rule" >&2; exit 2 ;;
  *) e2e_die "the Start rule could not be applied to the images" ;;
esac
# The planned layout the check holds the target to.
printf '%s\n' "$rule" > "$demo/plan.txt"

# ---------------------------------------------------------------------------------------------
# Run

machine="$demo/demo-run.machine"
if [ "$unattended" != 1 ] && [ -n "${DISPLAY:-}" ]; then
  export WINEPREFIX="${E2E_PREFIX:-$win32/wineprefix-clone}" WINEARCH=win32
  "$root/tools/wine-prefix.sh" "$WINEPREFIX" >/dev/null 2>&1 || e2e_die "the Wine prefix cannot be made"
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  e2e_machine "$machine" "${DEMO_CHIP:-2352}" "$source_img" "$target_img" "$target_sector"
  echo "demo: Replikon starts on $DISPLAY and shows its window; click Start."
  [ "${DEMO_VERIFY:-0}" = 1 ] && echo "demo: tick \"Verify the copy after cloning\" first: the end message gives the verify's result."
  echo "demo: source: $source_img  target: $target_img"
  export REPLIKON_SIM_MACHINE="$(winepath -w "$machine")"
  # A start by the user shows the window by itself (only the log-on start, /tray, stays in the tray).
  WINEDEBUG=-all wine "$exe" </dev/null &
  app=$!
  wait $app
  exit $?
fi

if [ -n "${DEMO_TIMING:-}" ]; then
  case "$DEMO_TIMING" in hdd-ssd|hdd-hdd|ssd-ssd) ;; *) e2e_die "DEMO_TIMING must be hdd-ssd, hdd-hdd or ssd-ssd, not '$DEMO_TIMING'" ;; esac
  export E2E_SOURCE_TIMING="${DEMO_TIMING%-*}" E2E_TARGET_TIMING="${DEMO_TIMING#*-}" E2E_TIMING_FILE="$demo/timing.txt"
  rm -f "$E2E_TIMING_FILE"
fi

for t in Xvfb xdotool import; do command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"; done
e2e_start_env "$win32"
faults=()
[ -n "${DEMO_FAULTS:-}" ] && faults=("$DEMO_FAULTS")
e2e_machine "$machine" "${DEMO_CHIP:-2352}" "$source_img" "$target_img" "$target_sector" "${faults[@]}"
[ "${DEMO_VERIFY:-0}" = 1 ] && export E2E_BEFORE_START=e2e_tick_verify
e2e_launch "$exe" "$machine" "$demo/replikon-debug.log" "$demo/write-audit.txt"
if e2e_machine_error "$shots"; then
  e2e_die "$(basename "$exe") cannot load the machine file $machine (exit code ${E2E_EXIT:-?}): ${E2E_MACHINE_ERROR:-no message}; screenshot: $shots/machine-error.png"
fi
if ! e2e_run_clone "$shots" demo; then
  e2e_close_app
  if [ -n "${E2E_START_DISABLED:-}" ]; then
    e2e_die "Start stays disabled in the window although the two disks pass the size rule ($rule); screenshot: $E2E_START_DISABLED"
  fi
  e2e_die "the clone through the window did not complete; screenshots in $shots"
fi
e2e_close_app
message="$(e2e_message)"
echo "demo: Replikon said: $message"

# ---------------------------------------------------------------------------------------------
# Checks with the real tools

fail=0
if [ "${DEMO_VERIFY:-0}" = 1 ]; then
  case "$message" in
    "Clone complete and verified !") echo "demo: verify: the copy matches the source" ;;
    "Clone complete ! Disk "*"The copy was verified: it matches the source.") echo "demo: verify: the copy matches the source (unreadable source sectors left out)" ;;
    *) echo "demo: verify: ${message:-no result}" >&2; echo "demo: CHECK FAILED: the verify did not pass" >&2; fail=1 ;;
  esac
else
  case "$message" in
    "Clone complete !"|"Clone complete ! Disk "*) ;;
    *) echo "demo: CHECK FAILED: the end message was '${message:-none}'" >&2; fail=1 ;;
  esac
fi
report="$demo/checks.txt"
"$native/excluded_list_tool" > "$demo/excluded.txt" || e2e_die "excluded_list_tool failed"
"$root/tools/demo-check.sh" --excluded "$demo/excluded.txt" --audit "$demo/write-audit.txt" --target-sector "$target_sector" \
  --source-hash "$source_hash" --plan "$demo/plan.txt" --native "$native" --report "$report" --work "$demo/check" \
  "$source_img" "$target_img" || fail=1

echo "demo: source image:  $source_img"
echo "demo: target image:  $target_img"
echo "demo: screenshots:   $shots"
echo "demo: write audit:   $demo/write-audit.txt"
echo "demo: checks:        $report"
sed 's/^/demo:   /' "$report"
if [ -n "${DEMO_TIMING:-}" ]; then
  if [ -f "$demo/timing.txt" ]; then
    awk -v pair="$DEMO_TIMING" '
      $1 == "disk" { sub("busy=", "", $4); printf "demo:   %s (%s) busy %.1f s\n", $2, $3, $4 }
      $1 == "link" { sub("busy=", "", $3); printf "demo:   USB link busy %.1f s\n", $3 }
      $1 == "total" { printf "demo: modelled time of the run (%s): %.1f s\n", pair, $2 }' "$demo/timing.txt"
  else
    echo "demo: CHECK FAILED: the program left no modelled time ($demo/timing.txt)" >&2; fail=1
  fi
fi
if [ $fail -ne 0 ]; then echo "demo: the clone did not pass its checks" >&2; exit 1; fi
echo "demo: verified clone"
exit 0
