#!/usr/bin/env bash
# The fault matrix of the whole-disk clone in the Windows build under Wine: the source disk image
# (FAT16, NTFS and a sector-copied logical partition, made with sfdisk, mkfs.fat/mtools and
# mkntfs/ntfs-3g) is built here and fault_matrix_test.exe runs every case over the simulator.
#   fault_matrix_wine.sh --make-image FILE   only builds the source image (used by the native test)
set -uo pipefail
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

make_image() {  # FILE
  local img=$1 tmp
  for t in sfdisk mkfs.fat mcopy mmd mkntfs python3; do command -v "$t" >/dev/null || { echo "missing $t"; return 77; }; done
  tmp="$(mktemp -d)"
  rm -f "$img"; truncate -s 40M "$img"
  # p1 FAT16 2048+24576, p2 NTFS 26624+8192, extended 34816.. with logical p5 at 36864+4096.
  printf 'label: dos\nlabel-id: 0x5eed0001\n2048,24576,6,*\n26624,8192,7\n34816,,5\n36864,4096,b\n' |
    sfdisk -q "$img" >/dev/null || { rm -rf "$tmp"; return 1; }
  mkfs.fat -F 16 -s 4 --offset=2048 -n FAULTFAT "$img" $((24576 / 2)) >/dev/null || { rm -rf "$tmp"; return 1; }
  local fat="$img@@$((2048 * 512))"
  head -c 3000000 /dev/urandom > "$tmp/big.bin"
  head -c 5000 /dev/urandom > "$tmp/small.bin"
  { mmd -i "$fat" ::/Folder ::/Folder/Inner &&
    mcopy -i "$fat" "$tmp/big.bin" "::/Large file.bin" &&
    mcopy -i "$fat" "$tmp/small.bin" "::/Folder/A long name.bin" &&
    mcopy -i "$fat" "$tmp/small.bin" ::/Folder/Inner/S.BIN; } || { rm -rf "$tmp"; return 1; }
  # NTFS: a folder of 80 files has its index in index buffers.
  truncate -s $((8192 * 512)) "$tmp/ntfs.img"
  mkntfs -F -q -Q -s 512 -c 1024 -L FAULTNTFS "$tmp/ntfs.img" >/dev/null 2>&1 || { rm -rf "$tmp"; return 1; }
  mkdir -p "$tmp/mnt"
  if command -v ntfs-3g >/dev/null && ntfs-3g "$tmp/ntfs.img" "$tmp/mnt" >/dev/null 2>&1; then
    mkdir "$tmp/mnt/Many"
    for i in $(seq 1 80); do echo "entry $i" > "$tmp/mnt/Many/file with a long name $i.txt"; done
    # Each of them with an object id: the object-id index has buffers too.
    python3 -c 'import os, sys
for i in range(1, 81):
    os.setxattr(os.path.join(sys.argv[1], "file with a long name %d.txt" % i), "system.ntfs_object_id",
                bytes([i, 0x5e, 0xed, 0x0b]) * 4)' "$tmp/mnt/Many" || { umount "$tmp/mnt"; rm -rf "$tmp"; return 1; }
    head -c 1000000 "$tmp/big.bin" > "$tmp/mnt/data.bin"
    umount "$tmp/mnt"
  else
    ntfscp -f -q "$tmp/ntfs.img" "$tmp/big.bin" /data.bin >/dev/null 2>&1
  fi
  dd if="$tmp/ntfs.img" of="$img" bs=512 seek=26624 conv=notrunc status=none
  # p5: a file system the engine does not know (exFAT-like boot sector), copied sector by sector.
  head -c $((4096 * 512)) /dev/urandom > "$tmp/raw.img"
  printf '\xeb\x76\x90EXFAT   ' | dd of="$tmp/raw.img" conv=notrunc status=none
  printf '\x55\xaa' | dd of="$tmp/raw.img" bs=1 seek=510 conv=notrunc status=none
  dd if="$tmp/raw.img" of="$img" bs=512 seek=36864 conv=notrunc status=none || { rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
  return 0
}

if [ "${1:-}" = "--make-image" ]; then
  make_image "$2"
  exit $?
fi

exe="${KVEX_BUILD_WIN32:-}/tests/fault_matrix_test.exe"
[ -f "$exe" ] || { echo "skip: $exe not built"; exit 77; }
[ -n "${KVEX_WINE:-}" ] || { echo "skip: no Wine wrapper"; exit 77; }
work="${KVEX_WORK:-/tmp}/e2e_fault_matrix"
rm -rf "$work"; mkdir -p "$work"
make_image "$work/source.img"; rc=$?
[ $rc -eq 77 ] && { echo "skip: tools missing"; exit 77; }
[ $rc -eq 0 ] || { echo "FAIL: source image not built"; exit 1; }
log="$work/run.log"
KVEX_FAULT_SOURCE="$(winepath -w "$work/source.img" 2>/dev/null || echo "$work/source.img")" \
  KVEX_WORK="$work" "$KVEX_WINE" "$exe" --gtest_also_run_disabled_tests > "$log" 2>&1
rc=$?
tail -n 40 "$log"
# Every case must have run: a skipped matrix is a failure here.
if [ $rc -eq 0 ] && { ! grep -q '^\[  PASSED  \]' "$log" || grep -q '^\[  SKIPPED \]' "$log"; }; then rc=1; fi
exit $rc
