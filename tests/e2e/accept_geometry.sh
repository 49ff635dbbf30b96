#!/usr/bin/env bash
# Volumes of other geometries cloned through the real window of ReplikonSim.exe under Wine, by the
# host copy and by the dock's in-dock copy: NTFS with 128 KiB and 2 MiB clusters (mkntfs -c; the
# sectors-per-cluster byte 0xF8 and 0xF4), FAT12 with 4096-byte and FAT16 with 2048-byte logical
# sectors (mkfs.fat -S) on a disk of 512-byte sectors. "Clone complete !", the source's table;
# each NTFS target keeps its cluster coding, mounts with ntfs-3g with the source's tree and record
# numbers and passes ntfsfix -n; each FAT target passes fsck.fat -n and reads back with mtools as
# the source. Source hash and write audit too.
# Usage: accept_geometry.sh [host|dock ...]   (default both)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_geometry --tools "mkntfs ntfs-3g ntfsfix ntfsls mkfs.fat fsck.fat mcopy mdel mdir" --fuse \
  --cases "host dock" -- "$@"

# kind start sectors option label (512-byte sectors of the disk)
parts=("ntfs 2048 81920 131072 NTFS128K" "ntfs 83968 196608 2097152 NTFS2M"
       "fat 280576 16384 '-F 12 -S 4096' FAT12S4K" "fat 296960 65536 '-F 16 -s 1 -S 2048' FAT16S2K")
src="$ACC_WORK/source.img"

# Extra entries for an NTFS volume: a directory with an index allocation and a fragmented file.
ntfs_extra() {
  local mnt="$ACC_WORK/mnt.extra"
  mkdir -p "$mnt"
  ntfs-3g "$1" "$mnt" 2>/dev/null || return 1
  python3 - "$mnt" "$2" <<'EOF'
import os, sys
root, cluster = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(root, 'index dir'))
for i in range(300):
    with open(os.path.join(root, 'index dir', 'entry with a name %04d.txt' % i), 'wb') as f: f.write(b'x' * (i % 200))
a = open(os.path.join(root, 'fragmented.bin'), 'wb')
for i in range(3):
    a.write(bytes([65 + i]) * cluster); a.flush(); os.fsync(a.fileno())
    with open(os.path.join(root, 'between %d.bin' % i), 'wb') as b: b.write(b'b' * 4096)
a.close()
EOF
  local rc=$?
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null
  return $rc
}

make_source() {
  accept_disk "$src" 180M "label-id: 0x5eed6e01\nstart=2048, size=81920, type=7, bootable\nstart=83968, size=196608, type=7\nstart=280576, size=16384, type=1\nstart=296960, size=65536, type=6\n" || return 1
  local p n=0 f
  for p in "${parts[@]}"; do
    eval "set -- $p"
    n=$(( n + 1 ))
    f="$ACC_WORK/p$n.img"
    rm -f "$f"; truncate -s $(( $3 * 512 )) "$f"
    if [ "$1" = ntfs ]; then
      mkntfs -F -q -Q -c "$4" -p "$2" -H 255 -S 63 -L "$5" "$f" >/dev/null 2>&1 || return 1
      accept_ntfs_fill "$f" "geom-$n" small || return 1
      ntfs_extra "$f" "$4" || return 1
      accept_ntfs_tree "$f" > "$ACC_WORK/p$n.tree" || return 1
      grep -q 'index dir/entry with a name 0299' "$ACC_WORK/p$n.tree" || return 1
    else
      mkfs.fat $4 -h "$2" -n "$5" "$f" >/dev/null 2>&1 || return 1
      local bps spc
      bps=$(od -An -tu2 -j11 -N2 "$f" | tr -d ' '); spc=$(od -An -tu1 -j13 -N1 "$f" | tr -d ' ')
      accept_fat_fill "$f" $(( bps * spc )) "geom-$n" || return 1
      fsck.fat -n "$f" >/dev/null 2>&1 || return 1
      accept_fat_tree "$f" > "$ACC_WORK/p$n.tree"
      grep -q '^F ./readme.txt 300 ' "$ACC_WORK/p$n.tree" || return 1
    fi
    od -An -tu1 -j13 -N1 "$f" | tr -d ' ' > "$ACC_WORK/p$n.spc"
    e2e_place "$f" "$src" "$2"
    rm -f "$f"
  done
}
make_source || e2e_die "the source image cannot be made"
[ "$(cat "$ACC_WORK/p1.spc")" = 248 ] && [ "$(cat "$ACC_WORK/p2.spc")" = 244 ] || e2e_die "mkntfs wrote another cluster coding"
src_hash="$(sha256sum < "$src")"
accept_start_env

for c in "${ACC_CASES[@]}"; do
  case "$c" in
    host) chip=2352:2339 ;;
    dock) chip=2551 ;;
    *) e2e_bad "unknown case $c"; continue ;;
  esac
  name="geometry-$c"
  tgt="$ACC_WORK/$name-target.img"
  ACC_CHIP=$chip accept_clone_same_table "$name" "$src" "$tgt" 180M 0x7a7a6e02 || continue
  docked=$(e2e_audit_count "$ACC_WORK/$name.audit" target 1)
  if [ "$c" = dock ]; then
    [ "$docked" -gt 0 ] || e2e_bad "$name: no in-dock copy"
  else
    [ "$docked" -eq 0 ] || e2e_bad "$name: the bridge copied"
  fi
  n=0
  for p in "${parts[@]}"; do
    eval "set -- $p"
    n=$(( n + 1 ))
    accept_part_out "$tgt" "$2" "$3" "$ACC_WORK/part.img"
    if [ "$1" = ntfs ]; then
      [ "$(od -An -tu1 -j13 -N1 "$ACC_WORK/part.img" | tr -d ' ')" = "$(cat "$ACC_WORK/p$n.spc")" ] ||
        e2e_bad "$name $5: the sectors-per-cluster byte changed"
      accept_ntfs_check "$name $5" "$ACC_WORK/part.img" "$ACC_WORK/p$n.tree"
    else
      accept_fat_check "$name $5" "$ACC_WORK/part.img" "$ACC_WORK/p$n.tree"
    fi
  done
  rm -f "$ACC_WORK/part.img"
  accept_common "$name" "$src" "$src_hash" "$tgt"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
