#!/bin/bash
# Builds one sparse partition image for the scale runs (the partition starts at the image's first
# sector, as the bench program expects):
#   build_image.sh ntfs  IMAGE SIZE FILES BIG_DIR_ENTRIES [small]  (mkntfs, the tree through ntfs-3g)
#   build_image.sh fat32 IMAGE SIZE FILES                   (mkfs.fat with 32 KiB clusters, mtools)
# SIZE as for truncate (1T, 2T, "$((2**41 - 512))"). The tree is tests/scale/fill_tree.py's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kind=$1 image=$2 size=$3 files=$4 big=${5:-0} sizes=${6:-mixed}
for tool in truncate python3; do command -v "$tool" >/dev/null || { echo "build_image: $tool missing" >&2; exit 1; }; done
rm -f "$image"
truncate -s "$size" "$image"
scratch=$(mktemp -d "$(dirname "$image")/build-XXXXXX")
trap 'mountpoint -q "$scratch/mnt" && umount "$scratch/mnt"; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/mnt"
case $kind in
ntfs)
    mkntfs -F -Q -q -L SCALE "$image" 2>/dev/null
    ntfs-3g -o big_writes "$image" "$scratch/mnt"
    python3 "$here/fill_tree.py" "$scratch/mnt" "$files" "$big" 19 "$sizes"
    umount "$scratch/mnt"
    ;;
fat32)
    mkfs.fat -F 32 -s 64 -S 512 -n SCALE "$image" >/dev/null
    python3 "$here/fill_tree.py" "$scratch/mnt" "$files" 0
    for top in "$scratch"/mnt/*; do mcopy -i "$image" -s -n -D o "$top" ::/; done
    ;;
*) echo "build_image: unknown kind $kind" >&2; exit 2 ;;
esac
