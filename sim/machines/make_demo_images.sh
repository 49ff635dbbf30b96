#!/usr/bin/env bash
# Builds the disk images of demo.machine: a source disk with a FAT32 and an NTFS partition holding
# a few files, an internal system disk with one NTFS partition, and an empty target disk.
# Usage: make_demo_images.sh [--force] [FOLDER]   (default folder: $REPLIKON_SIM_IMAGES, else this one)
set -euo pipefail
force=0
if [ "${1:-}" = "--force" ]; then force=1; shift; fi
dir="${1:-${REPLIKON_SIM_IMAGES:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}}"
mkdir -p "$dir"
for tool in sfdisk mkfs.fat mcopy mmd mkntfs ntfscp; do
  command -v "$tool" >/dev/null || { echo "make_demo_images: $tool is missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

mib=$((1024 * 1024))

# put PART.img into DISK.img at sector START (512-byte sectors)
place() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc,sparse status=none; }

content() {
  printf 'Replikon demo disk.\r\nThis file travels with the clone.\r\n' > "$tmp/README.TXT"
  printf 'Quarterly figures\r\n' > "$tmp/REPORT.TXT"
  head -c $((3 * mib)) /dev/urandom > "$tmp/DATA.BIN"
}

fat32_part() {  # IMAGE SECTORS LABEL HIDDEN
  rm -f "$1"
  mkfs.fat -C -F 32 -n "$3" -h "$4" -S 512 "$1" $(( $2 / 2 )) >/dev/null
  mmd -i "$1" ::/DOCS
  mcopy -i "$1" "$tmp/README.TXT" ::/README.TXT
  mcopy -i "$1" "$tmp/REPORT.TXT" ::/DOCS/REPORT.TXT
  mcopy -i "$1" "$tmp/DATA.BIN" ::/DATA.BIN
}

ntfs_part() {  # IMAGE SECTORS LABEL HIDDEN
  rm -f "$1"
  truncate -s $(( $2 * 512 )) "$1"
  local out
  if ! out="$(mkntfs -F -Q -q -L "$3" -p "$4" -H 255 -S 63 -s 512 "$1" 2>&1)"; then
    echo "$out" >&2
    exit 1
  fi
  ntfscp -f -q "$1" "$tmp/README.TXT" /README.TXT >/dev/null
  ntfscp -f -q "$1" "$tmp/DATA.BIN" /DATA.BIN >/dev/null
}

content

src="$dir/demo-source.img"
if [ $force -eq 1 ] || [ ! -f "$src" ]; then
  rm -f "$src"; truncate -s $((256 * mib)) "$src"
  printf 'label: dos\nlabel-id: 0x5eed0001\nstart=2048, size=196608, type=c, bootable\nstart=198656, size=274432, type=7\n' \
    | sfdisk -q "$src"
  fat32_part "$tmp/p1.img" 196608 SOURCE 2048
  ntfs_part "$tmp/p2.img" 274432 DATA 198656
  place "$tmp/p1.img" "$src" 2048
  place "$tmp/p2.img" "$src" 198656
  echo "make_demo_images: $src"
fi

sys="$dir/demo-system.img"
if [ $force -eq 1 ] || [ ! -f "$sys" ]; then
  rm -f "$sys"; truncate -s $((128 * mib)) "$sys"
  printf 'label: dos\nlabel-id: 0x5eed0002\nstart=2048, size=260096, type=7, bootable\n' | sfdisk -q "$sys"
  ntfs_part "$tmp/s1.img" 260096 SYSTEM 2048
  place "$tmp/s1.img" "$sys" 2048
  echo "make_demo_images: $sys"
fi

tgt="$dir/demo-target.img"
if [ $force -eq 1 ] || [ ! -f "$tgt" ]; then
  rm -f "$tgt"; truncate -s $((320 * mib)) "$tgt"
  echo "make_demo_images: $tgt"
fi
