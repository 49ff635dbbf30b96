#!/usr/bin/env bash
# An NTFS partition made with mkntfs and filled through the ntfs-3g mount (nested directories, a
# directory with thousands of entries, long and non-ASCII names, a sparse file, named streams, hard
# links, a fragmented file, deleted files, pagefile.sys, hiberfil.sys, $RECYCLE.BIN) cloned through
# the real window of ReplikonSim.exe under Wine onto an equal and a larger target disk. Each target
# partition mounts with ntfs-3g and lists the source's tree (names, sizes, allocated blocks, hashes,
# named streams, link counts, record numbers) minus the excluded entries; ntfsfix -n is clean.
# Usage: accept_ntfs.sh [equal|larger ...]   (default both)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_ntfs --tools "mkntfs ntfs-3g ntfsfix ntfsls" --fuse --cases "equal larger" -- "$@"

# Source: 68 MiB with one NTFS partition 2048+131072.
src="$ACC_WORK/source.img"
make_source() {
  accept_disk "$src" 68M 'label-id: 0x5eed0e01\nstart=2048, size=131072, type=7, bootable\n' || return 1
  accept_ntfs_part "$ACC_WORK/p1.img" 131072 2048 SOURCENTFS || return 1
  accept_ntfs_fill "$ACC_WORK/p1.img" ntfs-accept || return 1
  accept_ntfs_tree "$ACC_WORK/p1.img" > "$ACC_WORK/p1.tree" || return 1
  grep -q 'many/entry number 02499' "$ACC_WORK/p1.tree" && grep -q 'links=2' "$ACC_WORK/p1.tree" &&
    grep -q 'streams=user.first' "$ACC_WORK/p1.tree" || return 1
  e2e_place "$ACC_WORK/p1.img" "$src" 2048
  rm -f "$ACC_WORK/p1.img"
}
make_source || e2e_die "the source image cannot be made"
src_hash="$(sha256sum < "$src")"
accept_start_env

for c in "${ACC_CASES[@]}"; do
  case "$c" in
    equal) size=68M ;;
    larger) size=100M ;;
    *) e2e_bad "unknown case $c"; continue ;;
  esac
  name="ntfs-$c"
  tgt="$ACC_WORK/$name-target.img"
  accept_clone_same_table "$name" "$src" "$tgt" "$size" 0x7a7a0e02 || continue
  accept_part_out "$tgt" 2048 131072 "$ACC_WORK/part.img"
  accept_ntfs_check "$name" "$ACC_WORK/part.img" "$ACC_WORK/p1.tree"
  rm -f "$ACC_WORK/part.img"
  accept_common "$name" "$src" "$src_hash" "$tgt"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
