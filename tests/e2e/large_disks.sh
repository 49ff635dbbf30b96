#!/usr/bin/env bash
# Disks past 4 GiB and past 2 TiB under Wine, through the window, on sparse images:
#   six-gib        a 6 GiB disk (FAT32, then NTFS from 4.5 GiB) cloned by the demo command and
#                  verified by its real-tool checks;
#   three-tib      a small disk cloned onto a 3 TiB target (2^32 sectors and more) by the demo;
#   past-table     a 3 TiB source with 4096-byte sectors whose second partition lies past 2 TiB,
#                  onto a 3 TiB target with 512-byte sectors: the clone is refused with its own
#                  message and the target is never written;
#   missing-image  a machine file naming a missing image: ReplikonSim.exe shows the error in a box
#                  and ends with a non-zero exit code;
#   demo-error     the demo prints a machine file error and exits non-zero.
# LARGE_DISKS_CASES="name ..." runs only those cases.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=large_disks
source "$here/tools/e2e_lib.sh"
e2e_need xdotool Xvfb wine sfdisk mkfs.fat mcopy mkntfs ntfs-3g fsck.fat python3 openssl import
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "large_disks: $exe not built" >&2; exit 1; }

work="${KVEX_WORK:-/tmp}/e2e_large_disks"
art="${KVEX_ARTIFACTS:-$work}/large_disks"
rm -rf "$work"; mkdir -p "$work" "$art"
status=0
cases=" ${LARGE_DISKS_CASES:-six-gib three-tib past-table missing-image demo-error} "
want() { [[ "$cases" == *" $1 "* ]]; }
fail() { echo "large_disks: FAIL: $*" >&2; status=1; }

# Writes PART into DISK at byte OFFSET, keeping holes.
place_at() { dd if="$1" of="$2" bs=1M oflag=seek_bytes seek="$3" conv=notrunc,sparse status=none; }

tree() {  # folder seed
  rm -rf "$1"; mkdir -p "$1/Documents/Big" "$1/Photos 2025"
  printf 'A disk at real scale.\r\n' > "$1/README.TXT"
  e2e_random_file "$1/Documents/Big/archive.bin" 5000000 "$2-archive"
  e2e_random_file "$1/Photos 2025/beach.jpg" 1200000 "$2-beach"
  local i
  for i in $(seq 1 20); do e2e_random_file "$1/Documents/note $i.txt" $(( i * 700 )) "$2-note$i"; done
}

tree "$work/tree" large

demo() {  # name demo-run arguments... : the log is $work/name.log; answers demo-run's exit code
  local name=$1; shift
  DEMO_DIR="$work/$name" DEMO_EXE="$exe" "$here/tools/demo-run.sh" "$(dirname "$KVEX_BUILD_WIN32")" 1 "$@" \
    > "$work/$name.log" 2>&1
  local rc=$?
  sed "s/^/  /" "$work/$name.log"
  mkdir -p "$art/$name"
  cp "$work/$name/screenshots"/*.png "$art/$name/" 2>/dev/null
  return $rc
}

# ---- six-gib: FAT32 from 1 MiB to 4.5 GiB, NTFS from 4.5 GiB to the end ----
if want six-gib; then
src="$work/six-source.img" tgt="$work/six-target.img"
truncate -s 6G "$src"
fat_sectors=$(( (9 << 20) - 2048 ))          # 4.5 GiB - 1 MiB
ntfs_start=$(( 9 << 20 ))                    # sector of 4.5 GiB
ntfs_sectors=$(( (12 << 20) - ntfs_start - 2048 ))
printf 'label: dos\nlabel-id: 0x5eed6a01\nstart=2048, size=%d, type=c, bootable\nstart=%d, size=%d, type=7\n' \
  "$fat_sectors" "$ntfs_start" "$ntfs_sectors" | sfdisk -q "$src" || exit 1
rm -f "$work/part.img"
mkfs.fat -C -F 32 -n BIGFAT -i 5eed6a02 -S 512 "$work/part.img" $(( fat_sectors / 2 )) >/dev/null || exit 1
mcopy -s -i "$work/part.img" "$work/tree"/* :: || exit 1
place_at "$work/part.img" "$src" $(( 2048 * 512 ))
rm -f "$work/part.img"; truncate -s $(( ntfs_sectors * 512 )) "$work/part.img"
mkntfs -F -Q -q -L BIGNTFS -p "$ntfs_start" -H 255 -S 63 -s 512 "$work/part.img" >/dev/null 2>&1 || exit 1
mkdir -p "$work/mnt"
ntfs-3g "$work/part.img" "$work/mnt" || exit 1
cp -r "$work/tree"/. "$work/mnt"/ && sync
fusermount -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
place_at "$work/part.img" "$src" $(( ntfs_start * 512 ))
rm -f "$work/part.img"
truncate -s 6656M "$tgt"
printf 'label: dos\nlabel-id: 0x7a7a6a02\n' | sfdisk -q "$tgt"
if demo six-gib "$src" "$tgt"; then
  grep -q '^demo: verified clone$' "$work/six-gib.log" || fail "six-gib: not verified"
  # The NTFS partition was written past 4 GiB: its boot sector and its data.
  [ "$(dd if="$tgt" bs=512 skip="$ntfs_start" count=1 status=none | head -c 11 | tail -c 8)" = "NTFS    " ] ||
    fail "six-gib: no NTFS boot sector at 4.5 GiB on the target"
else
  fail "six-gib: demo exit $?"
fi
rm -f "$src" "$tgt"
fi

# ---- three-tib: a small disk onto a 3 TiB target ----
if want three-tib; then
src="$work/small-source.img" tgt="$work/three-tib-target.img"
truncate -s 96M "$src"
printf 'label: dos\nlabel-id: 0x5eed3701\nstart=2048, size=194560, type=c\n' | sfdisk -q "$src" || exit 1
rm -f "$work/part.img"
mkfs.fat -C -F 32 -n SMALL -i 5eed3702 -S 512 "$work/part.img" $(( 194560 / 2 )) >/dev/null || exit 1
mcopy -s -i "$work/part.img" "$work/tree"/* :: || exit 1
e2e_place "$work/part.img" "$src" 2048
rm -f "$work/part.img"
truncate -s 3T "$tgt"
printf 'label: dos\nlabel-id: 0x7a7a3703\n' | sfdisk -q "$tgt" 2>/dev/null
if demo three-tib "$src" "$tgt"; then
  grep -q '^demo: verified clone$' "$work/three-tib.log" || fail "three-tib: not verified"
else
  fail "three-tib: demo exit $?"
fi
rm -f "$src" "$tgt"
fi

# ---- the program itself ----
e2e_start_env "$KVEX_BUILD_WIN32"

# past-table: 4096-byte source of 3 TiB, FAT16 at 1 MiB and FAT16 at 2 TiB + 1 MiB.
if want past-table; then
src="$work/past-source.img" tgt="$work/past-target.img"
truncate -s 3T "$src"
far=$(( (1 << 29) + 256 ))
# The table in 4096-byte sectors (sfdisk here takes the sector size from the device only).
python3 - "$src" "$far" <<'EOF2' || exit 1
import struct, sys
mbr = bytearray(512)
struct.pack_into('<I', mbr, 440, 0x5EED4B01)
for i, start in enumerate((256, int(sys.argv[2]))):
    e = 446 + 16 * i
    mbr[e + 1:e + 4] = b'\xfe\xff\xff'; mbr[e + 4] = 0x06; mbr[e + 5:e + 8] = b'\xfe\xff\xff'
    struct.pack_into('<II', mbr, e + 8, start, 16384)
mbr[510:512] = b'\x55\xaa'
with open(sys.argv[1], 'r+b') as f:
    f.write(mbr)
EOF2
for at in 256 $far; do
  rm -f "$work/part.img"
  mkfs.fat -C -F 16 -n FAR -S 4096 -s 1 "$work/part.img" $(( 16384 * 4 )) >/dev/null || exit 1
  mcopy -s -i "$work/part.img" "$work/tree/README.TXT" :: || exit 1
  place_at "$work/part.img" "$src" $(( at * 4096 ))
done
rm -f "$work/part.img"
truncate -s 3T "$tgt"
printf 'label: dos\nlabel-id: 0x7a7a4b02\nstart=2048, size=8192, type=7\n' | sfdisk -q "$tgt" 2>/dev/null
src_hash="$(dd if="$src" bs=1M count=1 status=none | sha256sum)"
tgt_table="$(sfdisk -d "$tgt" 2>/dev/null)"
tgt_hash="$(dd if="$tgt" bs=1M count=8 status=none | sha256sum)"
machine="$work/past.machine"
{
  echo "machine windows=C:\\WINDOWS"
  echo "controller hc0 ports=4"
  echo "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" product-name=\"Replikon Clone Dock\" serial=KVX0000E2E"
  echo "disk source on=dock bay=A image=\"$(winepath -w "$src")\" vendor=WDC product=SOURCE4K removable=no sector=4096"
  echo "disk target on=dock bay=B image=\"$(winepath -w "$tgt")\" vendor=ST product=TARGET3T removable=no"
  truncate -s 16M "$work/past-system.img"
  printf 'label: dos\nlabel-id: 0x5eed0c03\nstart=2048, type=7, bootable\n' | sfdisk -q "$work/past-system.img"
  echo "disk system on=sata image=\"$(winepath -w "$work/past-system.img")\" model=\"KVEX SSD 16\""
  echo "volume C on=system:1 label=SYSTEM fs=NTFS"
} > "$machine"
expected="$(sed -n 's/^20070\t//p' "$here/resources/lang/ENG.txt")"
e2e_launch "$exe" "$machine" "$work/past-debug.log" "$work/past-audit.txt"
if e2e_machine_error "$art"; then
  fail "past-table: the machine did not load: $E2E_MACHINE_ERROR"
elif e2e_run_clone "$art" past-table; then
  e2e_close_app
  message="$(e2e_message)"
  [ "$message" = "$expected" ] || fail "past-table: the message was '${message:-none}'"
  e2e_audit_complete "$work/past-audit.txt" || fail "past-table: no write audit"
  [ "$(e2e_audit_count "$work/past-audit.txt" target "")" -eq 0 ] || fail "past-table: the target was written"
  [ "$(e2e_audit_count "$work/past-audit.txt" source "")" -eq 0 ] || fail "past-table: the source was written"
  [ "$(sfdisk -d "$tgt" 2>/dev/null)" = "$tgt_table" ] || fail "past-table: the target's table changed"
  [ "$(dd if="$tgt" bs=1M count=8 status=none | sha256sum)" = "$tgt_hash" ] || fail "past-table: the target changed"
  [ "$(dd if="$src" bs=1M count=1 status=none | sha256sum)" = "$src_hash" ] || fail "past-table: the source changed"
else
  e2e_close_app
  fail "past-table: the clone through the window did not run"
fi
rm -f "$src" "$tgt"
fi

# missing-image: the box, its screenshot and a non-zero exit.
if want missing-image; then
machine="$work/missing.machine"
printf 'controller hc0 ports=4\ndisk gone on=sata image="%s"\n' "$(winepath -w "$work/no-such-disk.img")" > "$machine"
e2e_launch "$exe" "$machine" "$work/missing-debug.log" "$work/missing-audit.txt"
if e2e_machine_error "$art"; then
  echo "large_disks: missing-image: exit $E2E_EXIT: $E2E_MACHINE_ERROR"
  [ "${E2E_EXIT:-0}" -ne 0 ] || fail "missing-image: exit code 0"
  case "$E2E_MACHINE_ERROR" in
    *"missing.machine:2: image"*"no-such-disk.img' does not exist"*) ;;
    *) fail "missing-image: the error was '$E2E_MACHINE_ERROR'" ;;
  esac
  [ -s "$art/machine-error.png" ] || fail "missing-image: no screenshot of the box"
  mv "$art/machine-error.png" "$art/missing-image-box.png" 2>/dev/null
else
  e2e_close_app
  fail "missing-image: the program started without its machine"
fi
fi

e2e_stop_env
trap - EXIT
exec 8>&-  # the prefix lock: the demo takes it next

# demo-error: a machine file line the simulator refuses (DEMO_FAULTS), with small images.
if want demo-error; then
src="$work/err-source.img" tgt="$work/err-target.img"
truncate -s 8M "$src" "$tgt"
printf 'label: dos\nstart=2048, size=8192, type=c\n' | sfdisk -q "$src"
if DEMO_FAULTS="fault unreadable disk=nobody first=1 count=1" demo demo-error "$src" "$tgt"; then
  fail "demo-error: the demo ended with exit 0"
else
  grep -q 'cannot load the machine file .*needs disk=' "$work/demo-error.log" ||
    fail "demo-error: the demo did not print the machine file's error"
fi
fi

exit $status
