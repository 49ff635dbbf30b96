#!/usr/bin/env bash
# The demo command's unattended path as a test: the mixed demo disk (NTFS, FAT32 and, in an
# extended partition, FAT16 and exFAT) cloned through the window by the dock's in-dock copy, then
# a user's own pair of images whose first partition starts at sector 63, cloned through the
# computer, and a GPT disk onto a smaller target. tools/demo-run.sh checks every target with the
# real tools and exits 0 only for a verified clone.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=demo_mixed
source "$here/tools/e2e_lib.sh"
e2e_need xdotool Xvfb wine sfdisk mkfs.fat mcopy mmd mkntfs mkfs.exfat fsck.fat fsck.exfat python3 openssl import \
  ntfs-3g ntfsfix mattrib mlabel mkfs.ext4 e2fsck mkswap sgdisk
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "demo_mixed: skip: $exe not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_demo"
art="${KVEX_ARTIFACTS:-$work}/demo"
rm -rf "$work"; mkdir -p "$work" "$art"
status=0

run() {  # name demo-run arguments...
  local name=$1; shift
  DEMO_DIR="$work/$name" DEMO_EXE="$exe" "$here/tools/demo-run.sh" "$(dirname "$KVEX_BUILD_WIN32")" 1 "$@" > "$work/$name.log" 2>&1
  local rc=$?
  sed "s/^/  /" "$work/$name.log"
  mkdir -p "$art/$name"
  cp "$work/$name/screenshots"/*.png "$art/$name/" 2>/dev/null
  if [ $rc -ne 0 ]; then echo "demo_mixed: FAIL: $name (exit $rc)"; status=1; return; fi
  grep -q '^demo: verified clone$' "$work/$name.log" || { echo "demo_mixed: FAIL: $name not verified"; status=1; }
}

run mixed

# ---------------------------------------------------------------------------------------------
# The demo's judgement (tools/demo-check.sh) on deliberately broken targets: each must fail it,
# for the reason given; the correct clone above passed it.
native="${KVEX_BUILD_NATIVE:-}"
if ! e2e_excluded_list "$work/excluded.txt"; then echo "demo_mixed: FAIL: no never-copied list"; status=1; fi
judge() {  # name pass|fail reason-pattern source target [audit]
  local name=$1 want=$2 pattern=$3 src=$4 tgt=$5 audit=${6:-$work/mixed/write-audit.txt}
  "$here/tools/demo-check.sh" --excluded "$work/excluded.txt" --audit "$audit" --work "$work/check-$name" \
    --report "$work/check-$name.txt" "$src" "$tgt" > "$work/check-$name.log" 2>&1
  local rc=$?
  if [ "$want" = pass ]; then
    [ $rc -eq 0 ] || { echo "demo_mixed: FAIL: $name: the check failed a correct clone"; sed 's/^/  /' "$work/check-$name.log"; status=1; }
  elif [ $rc -eq 0 ]; then
    echo "demo_mixed: FAIL: $name: the check passed a broken clone"; status=1
  elif ! grep -q -- "$pattern" "$work/check-$name.log"; then
    echo "demo_mixed: FAIL: $name: the check failed, but not with '$pattern'"; sed 's/^/  /' "$work/check-$name.log"; status=1
  else
    echo "demo_mixed: $name: check failed as it must: $(grep -m1 'CHECK FAILED' "$work/check-$name.log" | cut -c1-160)"
  fi
}
msrc="$work/mixed/demo-source.img" mtgt="$work/mixed/demo-target.img"
if [ -f "$msrc" ] && [ -f "$mtgt" ]; then
  judge correct pass '' "$msrc" "$mtgt"
  # The NTFS partition (sector 2048) with its MFT and MFT mirror records overwritten: no mount.
  cp --sparse=always "$mtgt" "$work/broken-ntfs.img"
  python3 - "$work/broken-ntfs.img" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'r+b'); base = 2048 * 512
f.seek(base); b = f.read(512)
cluster = b[13] * struct.unpack('<H', b[11:13])[0]
for lcn in (struct.unpack('<Q', b[48:56])[0], struct.unpack('<Q', b[56:64])[0]):
    f.seek(base + lcn * cluster); f.write(b'\xde\xad' * 2048)
EOF
  judge unmountable-ntfs fail 'does not mount' "$msrc" "$work/broken-ntfs.img"
  # The exFAT partition (sector 337920, 65536 sectors) left as an empty target has it: not copied.
  cp --sparse=always "$mtgt" "$work/uncopied.img"
  dd if=/dev/zero of="$work/uncopied.img" bs=512 seek=337920 count=65536 conv=notrunc status=none
  judge uncopied-exfat fail 'not copied' "$msrc" "$work/uncopied.img"
  # A FAT32 target (sector 133120) that kept the source's recycle bin.
  cp --sparse=always "$mtgt" "$work/recycled.img"
  printf 'x' > "$work/extra.txt"
  mmd -i "$work/recycled.img@@$(( 133120 * 512 ))" ::RECYCLED &&
    mcopy -i "$work/recycled.img@@$(( 133120 * 512 ))" "$work/extra.txt" ::RECYCLED/x.txt ||
    { echo "demo_mixed: FAIL: the recycle bin could not be put on the target copy"; status=1; }
  judge recycle-bin-copied fail 'FAT tree differs' "$msrc" "$work/recycled.img"
  # A checker that is missing fails the check: fsck.exfat taken out of PATH.
  rm -rf "$work/path"; mkdir -p "$work/path"
  for d in /usr/local/bin /usr/bin /bin /usr/sbin /sbin; do
    for t in "$d"/*; do [ -e "$work/path/${t##*/}" ] || ln -s "$t" "$work/path/${t##*/}"; done
  done
  rm -f "$work/path/fsck.exfat" "$work/path/exfatfsck"
  PATH="$work/path" judge missing-checker fail 'fsck.exfat is missing' "$msrc" "$mtgt"
  rm -f "$work/broken-ntfs.img" "$work/uncopied.img" "$work/recycled.img"
else
  echo "demo_mixed: FAIL: the mixed clone left no images to judge"; status=1
fi

# Partitions of other kinds (ext4, swap, raw data) are judged byte by byte, ext4 with e2fsck -fn:
# a disk and its exact copy pass, a copy with the ext4 partition missing or one byte changed fails.
osrc="$work/other-source.img" otgt="$work/other-target.img"
truncate -s 64M "$osrc"
printf 'label: dos\nlabel-id: 0x5eed0e04\nstart=2048, size=65536, type=83\nstart=67584, size=16384, type=82\nstart=83968, size=32768, type=da\n' |
  sfdisk -q "$osrc" || exit 1
e2e_boot_track "$osrc" other-boot
truncate -s $(( 65536 * 512 )) "$work/ext4.img"
mkfs.ext4 -q -F -L OTHER "$work/ext4.img" || exit 1
mkdir -p "$work/ext-tree"; e2e_random_file "$work/ext-tree/data.bin" 300000 extdata
e2fsck -fn "$work/ext4.img" >/dev/null 2>&1 || { echo "demo_mixed: FAIL: the ext4 fixture is not clean"; status=1; }
e2e_place "$work/ext4.img" "$osrc" 2048
truncate -s $(( 16384 * 512 )) "$work/swap.img"; mkswap -q "$work/swap.img" >/dev/null || exit 1
e2e_place "$work/swap.img" "$osrc" 67584
e2e_random_file "$work/raw.img" $(( 32768 * 512 )) rawdata; e2e_place "$work/raw.img" "$osrc" 83968
rm -f "$work/ext4.img" "$work/swap.img" "$work/raw.img"
printf 'end\n' > "$work/none.audit"
cp --sparse=always "$osrc" "$otgt"
# The product's boot loader as the clone writes it: sector 0 with the loader's name, the saved
# boot record in sector 62.
python3 - "$osrc" "$otgt" <<'EOF'
import sys
s = open(sys.argv[1], 'rb').read(512); t = open(sys.argv[2], 'r+b')
t.seek(62 * 512); t.write(s)
t.seek(3); t.write(b'KVEXLOAD' + bytes([62]))
EOF
judge other-kinds pass '' "$osrc" "$otgt" "$work/none.audit"
dd if=/dev/zero of="$otgt" bs=512 seek=2048 count=65536 conv=notrunc status=none
judge uncopied-ext4 fail 'not copied' "$osrc" "$otgt" "$work/none.audit"
cp --sparse=always "$osrc" "$work/flip.img"
python3 - "$work/flip.img" <<'EOF'
import sys
f = open(sys.argv[1], 'r+b'); f.seek(83968 * 512 + 7777); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 1]))
f.seek(3); f.write(b'KVEXLOAD' + bytes([62]))
f.seek(62 * 512); f.write(open(sys.argv[1].replace('flip.img', 'other-source.img'), 'rb').read(512))
EOF
judge changed-raw fail 'differs' "$osrc" "$work/flip.img" "$work/none.audit"
rm -f "$osrc" "$otgt" "$work/flip.img"

# A target of the source's size whose last partition ends at the last sector: the product's Start
# rule refuses ((sectors - 1) x 512 is below the end), and the demo says why and exits 2.
rsrc="$work/refuse-source.img" rtgt="$work/refuse-target.img"
truncate -s 32M "$rsrc"; truncate -s 32M "$rtgt"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q "$rsrc" || exit 1
DEMO_DIR="$work/refuse" DEMO_EXE="$exe" "$here/tools/demo-run.sh" "$(dirname "$KVEX_BUILD_WIN32")" 1 "$rsrc" "$rtgt" \
  > "$work/refuse.log" 2>&1
rc=$?
sed 's/^/  /' "$work/refuse.log"
if [ $rc -ne 2 ]; then
  echo "demo_mixed: FAIL: refused pair: exit $rc, not 2"; status=1
elif [ "$(grep -c . "$work/refuse.log")" -ne 1 ] ||
     ! grep -q 'ends at byte 33554432 (sector 65536 of 512 bytes).*65536 sectors of 512 bytes.*33553920 bytes.*at least 65537 sectors (33554944 bytes)' "$work/refuse.log"; then
  echo "demo_mixed: FAIL: refused pair: not the one-line explanation"; status=1
fi
rm -f "$rsrc" "$rtgt"

# A disk of the old layout: FAT16 at sector 63, FAT32 after it; the target a little larger.
src="$work/sector63-source.img" tgt="$work/sector63-target.img"
truncate -s 96M "$src"
printf 'label: dos\nlabel-id: 0x5eed6301\nstart=63, size=65473, type=6, bootable\nstart=65536, size=131072, type=c\n' | sfdisk -q "$src" || exit 1
mkdir -p "$work/tree/Old Files"
e2e_random_file "$work/tree/Old Files/letter.doc" 123457 letter
e2e_random_file "$work/tree/BOOT.INI" 300 bootini
for p in "63 65473 16 OLDSYS" "65536 131072 32 OLDDATA"; do
  set -- $p
  rm -f "$work/part.img"
  mkfs.fat -C -F "$3" -n "$4" -i 5eed6363 -S 512 "$work/part.img" $(( $2 / 2 )) >/dev/null || exit 1
  mcopy -s -i "$work/part.img" "$work/tree"/* :: || exit 1
  e2e_place "$work/part.img" "$src" "$1"
done
rm -f "$work/part.img"
truncate -s 128M "$tgt"
DEMO_CHIP=2352:2339 run sector63 "$src" "$tgt"
rm -f "$src" "$tgt"

# A GPT disk (EFI system FAT32, reserved, NTFS basic data) onto a smaller target: the planned layout
# shrinks the volumes; the check reads both GPTs, runs sgdisk -v and holds the writes to the
# target's GPT areas and partitions.
src="$work/gpt-source.img" tgt="$work/gpt-target.img"
truncate -s 320M "$src"
sgdisk -o -n1:2048:+48M -t1:ef00 -c1:"EFI system partition" -n2:0:+16M -t2:0c01 \
  -n3:0:0 -t3:0700 -c3:"Basic data partition" "$src" >/dev/null || exit 1
part() { sgdisk -i"$1" "$src" | awk '/First sector/ { f = $3 } /Last sector/ { l = $3 } END { print f, l - f + 1 }'; }
read -r esp_first esp_count <<<"$(part 1)"; read -r data_first data_count <<<"$(part 3)"
rm -f "$work/part.img"
mkfs.fat -C -F 32 -n ESP "$work/part.img" $(( esp_count / 2 )) >/dev/null || exit 1
mmd -i "$work/part.img" ::EFI ::EFI/BOOT || exit 1
e2e_random_file "$work/boot.efi" 200000 bootefi; mcopy -i "$work/part.img" "$work/boot.efi" ::EFI/BOOT/BOOTX64.EFI || exit 1
e2e_place "$work/part.img" "$src" "$esp_first"
rm -f "$work/part.img"; truncate -s $(( data_count * 512 )) "$work/part.img"
mkntfs -q -F -f -L GPTDATA "$work/part.img" >/dev/null 2>&1 || exit 1
mkdir -p "$work/ntfs-mnt"
ntfs-3g "$work/part.img" "$work/ntfs-mnt" || exit 1
mkdir -p "$work/ntfs-mnt/Users/Docs"
e2e_random_file "$work/ntfs-mnt/Users/Docs/big.bin" $(( 40 * 1024 * 1024 )) gptbig
for i in $(seq 1 60); do e2e_random_file "$work/ntfs-mnt/Users/Docs/note$i.txt" $(( i * 997 )) "gptnote$i"; done
umount "$work/ntfs-mnt" 2>/dev/null || fusermount -u "$work/ntfs-mnt"
e2e_place "$work/part.img" "$src" "$data_first"
rm -f "$work/part.img" "$work/boot.efi"
truncate -s 160M "$tgt"
run gpt-smaller "$src" "$tgt"
if [ -f "$work/gpt-smaller/write-audit.txt" ]; then
  # A write into the gap between the GPT's array and its first partition is outside.
  { printf 'target 40 1 0\n'; cat "$work/gpt-smaller/write-audit.txt"; } > "$work/gpt-outside.audit"
  judge gpt-outside fail 'writes outside' "$src" "$tgt" "$work/gpt-outside.audit"
  judge gpt-correct pass '' "$src" "$tgt" "$work/gpt-smaller/write-audit.txt"
fi
rm -f "$src" "$tgt"

exit $status
