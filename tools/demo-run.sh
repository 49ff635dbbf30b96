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
# overwritten. Exit 0 only after "Clone complete !" (or the bad-sector warning) and clean checks.
# DEMO_DIR overrides the folder of images, logs and screenshots (default BUILD_ROOT/demo),
# DEMO_EXE the program, DEMO_CHIP the dock's bridge (2352: in-dock copy; 2352:2339: every byte
# through the computer), DEMO_FAULTS extra machine-file lines (e.g. "fault unreadable ..."),
# DEMO_TARGET_SECTOR the target disk's sector size in the dock (512 or 4096; default 512).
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
  e2e_random_file "$1/PAGEFILE.SYS" 400000 pagefile
}

fat_part() {  # image sectors fat-bits label id
  rm -f "$1"
  mkfs.fat -C -F "$3" -n "$4" -i "$5" -S 512 "$1" $(( $2 / 2 )) >/dev/null || return 1
  mcopy -s -i "$1" "$files"/* :: || return 1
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
  src_end="$(e2e_table "$source_img" | awk '{ e = $1 + $2; if (e > m) m = e } END { print m + 0 }')"
  [ "$(stat -c %s "$target_img")" -ge $(( src_end * 512 )) ] ||
    e2e_die "the target image is smaller than the end of the source's last partition ($(( src_end * 512 )) bytes)"
else
  source_img="$demo/demo-source.img"
  target_img="$demo/demo-target.img"
  stamp="$demo/.source-version"
  if [ ! -f "$source_img" ] || [ "$(cat "$stamp" 2>/dev/null)" != 1 ]; then
    echo "demo: preparing the demo disk images in $demo"
    make_demo_source || e2e_die "the demo source image could not be made"
    echo 1 > "$stamp"
  fi
  # A fresh empty target for every run, with a table of its own.
  rm -f "$target_img"; truncate -s 256M "$target_img"
  printf 'label: dos\nlabel-id: 0x7a7a0d02\n' | sfdisk -q "$target_img"
fi
source_hash="$(sha256sum < "$source_img")"

# ---------------------------------------------------------------------------------------------
# Run

machine="$demo/demo-run.machine"
if [ "$unattended" != 1 ] && [ -n "${DISPLAY:-}" ]; then
  export WINEPREFIX="${E2E_PREFIX:-$win32/wineprefix-clone}" WINEARCH=win32
  "$root/tools/wine-prefix.sh" "$WINEPREFIX" >/dev/null 2>&1 || e2e_die "the Wine prefix cannot be made"
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  e2e_machine "$machine" "${DEMO_CHIP:-2352}" "$source_img" "$target_img" "$target_sector"
  echo "demo: Replikon starts on $DISPLAY and comes forward from the notification area; click Start."
  echo "demo: source: $source_img  target: $target_img"
  export REPLIKON_SIM_MACHINE="$(winepath -w "$machine")"
  WINEDEBUG=-all wine "$exe" </dev/null &
  app=$!
  # A second start brings the window up once the first one sits in the tray.
  sleep 8
  WINEDEBUG=-all wine "$exe" </dev/null >/dev/null 2>&1
  wait $app
  exit $?
fi

for t in Xvfb xdotool import; do command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"; done
e2e_start_env "$win32"
faults=()
[ -n "${DEMO_FAULTS:-}" ] && faults=("$DEMO_FAULTS")
e2e_machine "$machine" "${DEMO_CHIP:-2352}" "$source_img" "$target_img" "$target_sector" "${faults[@]}"
e2e_launch "$exe" "$machine" "$demo/replikon-debug.log" "$demo/write-audit.txt"
if e2e_machine_error "$shots"; then
  e2e_die "$(basename "$exe") cannot load the machine file $machine (exit code ${E2E_EXIT:-?}): ${E2E_MACHINE_ERROR:-no message}; screenshot: $shots/machine-error.png"
fi
if ! e2e_run_clone "$shots" demo; then
  e2e_close_app
  e2e_die "the clone through the window did not complete; screenshots in $shots"
fi
e2e_close_app
message="$(e2e_message)"
echo "demo: Replikon said: $message"

# ---------------------------------------------------------------------------------------------
# Checks with the real tools

fs_of() {  # image sector -> ntfs fat exfat or other
  python3 - "$1" "$2" <<'EOF'
import sys
f = open(sys.argv[1], 'rb'); f.seek(int(sys.argv[2]) * 512); b = f.read(512)
if b[3:11] == b'NTFS    ': print('ntfs')
elif b[3:11] == b'EXFAT   ': print('exfat')
elif b[82:87] == b'FAT32' or b[54:59] in (b'FAT12', b'FAT16'): print('fat')
elif b == bytes(512): print('none')
else: print('other')
EOF
}
extract() {  # image file first-sector sectors: the holes of a sparse image stay holes
  rm -f "$2"
  dd if="$1" of="$2" bs=1M iflag=skip_bytes,count_bytes skip=$(( $3 * 512 )) count=$(( $4 * 512 )) conv=sparse status=none
}
fat_tree() {  # image -> listing (path size hash), without the never-copied files
  local out="$demo/tree"
  rm -rf "$out"; mkdir -p "$out"
  mcopy -s -n -m -i "$1" '::*' "$out/" 2>/dev/null
  (cd "$out" && find . -mindepth 1 -type d | sort; find . -type f -print0 | sort -z | xargs -0 -r sha256sum) |
    grep -v -i -e 'pagefile.sys' -e 'hiberfil.sys' -e '/recycler' -e 'system volume information'
  rm -rf "$out"
}
ntfs_tree() {  # image -> listing with record numbers, without the never-copied files
  ntfsls -R -i -a -F "$1" 2>/dev/null | grep -v -i -e '^\$' -e ' \$' -e 'pagefile.sys' -e 'hiberfil.sys' | sort
}
ntfs_content() {  # image -> file hashes through an ntfs-3g mount
  local mnt="$demo/mnt"; mkdir -p "$mnt"
  ntfs-3g -o ro "$1" "$mnt" 2>/dev/null || { echo "no mount"; return; }
  (cd "$mnt" && find . -type f ! -iname 'pagefile.sys' ! -iname 'hiberfil.sys' -print0 | sort -z | xargs -0 -r sha256sum)
  fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
}

fail=0
bad() { echo "demo: CHECK FAILED: $*" >&2; fail=1; }
case "$message" in
  "Clone complete !"|"Clone complete ! Disk "*) ;;
  *) bad "the end message was '${message:-none}'" ;;
esac
[ "$(sha256sum < "$source_img")" = "$source_hash" ] || bad "the source image changed"
[ "$(e2e_table "$target_img")" = "$(e2e_table "$source_img")" ] || bad "the target's table differs from the source's: $(sfdisk -d "$target_img" 2>&1 | grep start= | tr '\n' ';')"
e2e_allowed_areas "$target_img" > "$demo/allowed-areas.txt"
if e2e_audit_complete "$demo/write-audit.txt"; then
  e2e_audit_within "$demo/write-audit.txt" target "$demo/allowed-areas.txt" || bad "writes outside the target's table and partitions"
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$demo/write-audit.txt" | wc -l)" -eq 0 ] || bad "the source disk was written"
else
  bad "no write audit"
fi
report="$demo/checks.txt"
: > "$report"
while read -r start size type; do
  case "$type" in 5|f|85) continue ;; esac
  kind="$(fs_of "$source_img" "$start")"
  extract "$source_img" "$demo/src-part.img" "$start" "$size"
  extract "$target_img" "$demo/dst-part.img" "$start" "$size"
  case "$kind" in
    fat)
      out="$(fsck.fat -n "$demo/dst-part.img" 2>&1)" || bad "fsck.fat on the partition at $start: $out"
      [ "$(fat_tree "$demo/src-part.img")" = "$(fat_tree "$demo/dst-part.img")" ] || bad "FAT tree at $start differs"
      echo "partition at $start: FAT, fsck.fat clean, tree equal" >> "$report" ;;
    ntfs)
      if command -v ntfsls >/dev/null; then
        [ "$(ntfs_tree "$demo/src-part.img")" = "$(ntfs_tree "$demo/dst-part.img")" ] || bad "NTFS names or record numbers at $start differ"
      fi
      [ "$(ntfs_content "$demo/src-part.img")" = "$(ntfs_content "$demo/dst-part.img")" ] || bad "NTFS contents at $start differ"
      echo "partition at $start: NTFS, names, record numbers and contents equal" >> "$report" ;;
    exfat)
      cmp -s "$demo/src-part.img" "$demo/dst-part.img" || bad "exFAT partition at $start differs"
      fsck.exfat -n "$demo/dst-part.img" >/dev/null 2>&1 || bad "fsck.exfat on the partition at $start"
      echo "partition at $start: exFAT, byte-identical, fsck.exfat clean" >> "$report" ;;
    none)
      echo "partition at $start: not formatted, not copied" >> "$report" ;;
    *)
      cmp -s "$demo/src-part.img" "$demo/dst-part.img" || bad "partition at $start differs"
      echo "partition at $start: byte-identical" >> "$report" ;;
  esac
done < <(e2e_table "$source_img")
rm -f "$demo/src-part.img" "$demo/dst-part.img"

echo "demo: source image:  $source_img"
echo "demo: target image:  $target_img"
echo "demo: screenshots:   $shots"
echo "demo: write audit:   $demo/write-audit.txt"
echo "demo: checks:        $report"
sed 's/^/demo:   /' "$report"
if [ $fail -ne 0 ]; then echo "demo: the clone did not pass its checks" >&2; exit 1; fi
echo "demo: verified clone"
exit 0
