#!/usr/bin/env bash
# Disks as users bring them, cloned through the real window of ReplikonSim.exe under Wine:
#   dualboot  NTFS (filled through ntfs-3g), ext4 with files (mkfs.ext4 -d), and in an extended
#             partition Linux swap (mkswap) and an LVM2 physical volume (its label written by the
#             documented layout), onto a larger target: ext4 passes e2fsck -fn and is byte-identical,
#             swap and LVM byte-identical, NTFS the source's tree and ntfsfix -n clean.
#   to4096    the same kinds of partition behind gaps of 8, 32 and 60 MiB (a primary after the
#             first, an extended partition with two logical partitions) from 512-byte sectors onto
#             a target with 4096-byte sectors,
#   to512     and from 4096-byte sectors onto 512-byte sectors: "Clone complete !", the table read
#             in the target's sectors (sfdisk on a loop device of that sector size), FAT16 clean
#             under fsck.fat -n with the source's tree, NTFS tree and ntfsfix, ext4 e2fsck -fn and
#             byte-identical, swap byte-identical.
# The disk-to-disk page (the file-system names in the disk boxes) is kept as a screenshot.
# Usage: accept_linux.sh [dualboot|to4096|to512 ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_linux --tools "mkfs.ext4 e2fsck mkswap mkfs.fat fsck.fat mcopy mkntfs ntfs-3g ntfsfix ntfsls losetup cmp" \
  --fuse --cases "dualboot to4096 to512" -- "$@"

# ---------------------------------------------------------------------------------------------
# Partition images (PART-FILE BYTES SECTOR-SIZE ...)

ext4_part() {  # file bytes seed
  local tree="$ACC_WORK/ext4-tree"
  rm -rf "$tree"; mkdir -p "$tree/home/user/Documents" "$tree/etc" "$tree/var/log"
  e2e_random_file "$tree/home/user/Documents/thesis.odt" 1234567 "$3-thesis"
  e2e_random_file "$tree/home/user/photo.jpg" 456789 "$3-photo"
  printf 'root:x:0:0:root:/root:/bin/bash\n' > "$tree/etc/passwd"
  local i
  for i in $(seq 1 60); do e2e_random_file "$tree/var/log/log.$i" $(( i * 777 )) "$3-log$i"; done
  ln -s ../home/user/photo.jpg "$tree/etc/link-to-photo"
  rm -f "$1"; truncate -s "$2" "$1"
  mkfs.ext4 -q -F -L LINUXROOT -d "$tree" "$1" >/dev/null 2>&1 || return 1
  rm -rf "$tree"
  e2fsck -fn "$1" >/dev/null 2>&1
}
swap_part() {  # file bytes
  rm -f "$1"; truncate -s "$2" "$1"
  mkswap -L LINUXSWAP "$1" >/dev/null 2>&1
}
lvm_part() {  # file bytes seed : random data under an LVM2 label (sector 1) with the PV header
  e2e_random_file "$1" "$2" "$3"
  python3 - "$1" <<'EOF'
import struct, sys, zlib
f = open(sys.argv[1], 'r+b')
f.seek(0); f.write(bytes(512))
label = bytearray(512)
label[0:8] = b'LABELONE'
label[8:16] = struct.pack('<Q', 1)         # the label's own sector
label[20:24] = struct.pack('<I', 32)       # offset of the PV header
label[24:32] = b'LVM2 001'
label[32:64] = b'Rplk0n-te5t-PV00-0000-0000-000001'[:32]
label[16:20] = struct.pack('<I', zlib.crc32(bytes(label[20:])) & 0xffffffff)
f.seek(512); f.write(label)
EOF
}
fat_part() {  # file bytes sector-size seed
  rm -f "$1"; truncate -s "$2" "$1"
  # One sector a cluster: 4096-byte sectors still give a FAT16 cluster count.
  mkfs.fat -F 16 -S "$3" -s $(( $3 == 512 ? 4 : 1 )) -n LINUXFAT "$1" >/dev/null 2>&1 || return 1
  local tree="$ACC_WORK/fat-tree"
  rm -rf "$tree"; mkdir -p "$tree/BOOT/GRUB"
  e2e_random_file "$tree/BOOT/GRUB/CORE.IMG" 31744 "$4-core"
  e2e_random_file "$tree/BOOT/VMLINUZ" 2345678 "$4-kernel"
  printf 'menuentry\r\n' > "$tree/BOOT/GRUB/GRUB.CFG"
  mcopy -s -i "$1" "$tree"/* :: || return 1
  rm -rf "$tree"
}
ntfs_part() {  # file bytes sector-size seed
  rm -f "$1"; truncate -s "$2" "$1"
  mkntfs -F -q -Q -c 4096 -s "$3" -p 0 -H 255 -S 63 -L WINDOWS "$1" >/dev/null 2>&1 || return 1
  accept_ntfs_fill "$1" "$4" small
}

# place PART DISK BYTE-OFFSET
place() { dd if="$1" of="$2" bs=1M seek=$(( $3 / MiB )) conv=notrunc,sparse status=none; }

# ---------------------------------------------------------------------------------------------
# Checks of one target partition against its source (byte ranges of the whole images)

part_out() {  # disk byte-offset bytes file
  dd if="$1" of="$4" bs=1M skip=$(( $2 / MiB )) count=$(( $3 / MiB )) status=none
}
check_part() {  # name kind source-part target-part [tree-file]
  local name=$1 kind=$2 sp=$3 tp=$4 out
  case "$kind" in
    ext4)
      out="$(e2fsck -fn "$tp" 2>&1)" || e2e_bad "$name: e2fsck -fn on the ext4 partition: $(tr '\n' ' ' <<<"$out" | head -c 400)"
      cmp -s "$sp" "$tp" || e2e_bad "$name: the ext4 partition differs from the source's"
      debugfs -R 'cat /home/user/Documents/thesis.odt' "$tp" 2>/dev/null | cmp -s - <(debugfs -R 'cat /home/user/Documents/thesis.odt' "$sp" 2>/dev/null) ||
        e2e_bad "$name: a file of the ext4 partition reads differently" ;;
    swap|lvm)
      cmp -s "$sp" "$tp" || e2e_bad "$name: the $kind partition differs from the source's" ;;
    fat)
      out="$(fsck.fat -n "$tp" 2>&1)" || e2e_bad "$name: fsck.fat -n: $(tr '\n' ' ' <<<"$out" | head -c 400)"
      [ "$(fat_listing "$sp")" = "$(fat_listing "$tp")" ] || e2e_bad "$name: the FAT tree differs from the source's" ;;
    ntfs)
      accept_ntfs_check "$name" "$tp" "$5" ;;
  esac
}
fat_listing() {  # part : path, size and hash of every file
  local d="$ACC_WORK/fat-out"
  rm -rf "$d"; mkdir -p "$d"
  mcopy -s -n -m -i "$1" '::*' "$d/" 2>/dev/null
  (cd "$d" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
  rm -rf "$d"
}

# ---------------------------------------------------------------------------------------------
# One case: build the source from a list of partitions, clone, check

# run_case NAME SOURCE-SECTOR TARGET-SECTOR SOURCE-MIB TARGET-MIB "kind start-MiB size-MiB"...
# (kinds: ntfs fat ext4 swap lvm; "ext START SIZE" is the extended partition, the partitions
# after it are its logical ones)
run_case() {
  local name=$1 ss=$2 ts=$3 smib=$4 tmib=$5; shift 5
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  local lines="label-id: 0x5eed1801\n" p kind start size n=0 logical=0
  rm -f "$src"; truncate -s $(( smib * MiB )) "$src"
  local parts=()
  for p in "$@"; do
    set -- $p; kind=$1; start=$(( $2 * MiB / ss )); size=$(( $3 * MiB / ss ))
    local type
    case "$kind" in ext) type=5 ;; ntfs) type=7 ;; fat) type=6 ;; ext4) type=83 ;; swap) type=82 ;; lvm) type=8e ;; esac
    lines+="start=$start, size=$size, type=$type\n"
    [ "$kind" = ext ] && continue
    parts+=("$p")
  done
  accept_write_table "$src" "$ss" "$lines" || { e2e_bad "$name: the source table cannot be written"; return; }
  for p in "${parts[@]}"; do
    set -- $p; kind=$1
    n=$(( n + 1 ))
    local f="$ACC_WORK/$name-p$n.img" bytes=$(( $3 * MiB ))
    case "$kind" in
      ntfs) ntfs_part "$f" "$bytes" "$ss" "$name-ntfs" && accept_ntfs_tree "$f" > "$f.tree" ;;
      fat) fat_part "$f" "$bytes" "$ss" "$name-fat" ;;
      ext4) ext4_part "$f" "$bytes" "$name-ext4" ;;
      swap) swap_part "$f" "$bytes" ;;
      lvm) lvm_part "$f" "$bytes" "$name-lvm" ;;
    esac || { e2e_bad "$name: the $kind partition cannot be made"; return; }
    place "$f" "$src" $(( $2 * MiB ))
  done
  local src_hash; src_hash="$(sha256sum < "$src")"
  accept_empty_disk "$tgt" $(( tmib * MiB )) 7a7a1802

  E2E_SOURCE_SECTOR=$ss accept_clone "$name" "$src" "$tgt" "$ts" || { e2e_bad "$name: the clone did not run"; return; }
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"
  # The target's table in its own sectors: every partition at the source's byte position.
  local want got
  want="$(accept_table_moved "$src" "$ss" "$ts")"
  got="$(e2e_table "$tgt" "$ts")"
  # Links of the extended boot records reach the end of the extended partition: compare starts
  # and types, and sizes of the partitions that hold data.
  [ "$(awk '{print $1, $3}' <<<"$want")" = "$(awk '{print $1, $3}' <<<"$got")" ] ||
    e2e_bad "$name: target table $(tr '\n' ';' <<<"$got") instead of $(tr '\n' ';' <<<"$want")"
  n=0
  for p in "${parts[@]}"; do
    set -- $p; kind=$1
    n=$(( n + 1 ))
    local f="$ACC_WORK/$name-p$n.img" t="$ACC_WORK/$name-t$n.img"
    grep -q "^$(( $2 * MiB / ts )) $(( $3 * MiB / ts )) " <<<"$got" || e2e_bad "$name: no $kind partition at $2 MiB of $3 MiB on the target"
    part_out "$tgt" $(( $2 * MiB )) $(( $3 * MiB )) "$t"
    check_part "$name $kind at $2 MiB" "$kind" "$f" "$t" "$f.tree"
    rm -f "$t"
  done
  accept_common "$name" "$src" "$src_hash" "$tgt" "$ts"
  if [ $E2E_FAIL -eq 0 ]; then rm -f "$src" "$tgt" "$ACC_WORK/$name"-p*.img*; fi
}

accept_start_env
for c in "${ACC_CASES[@]}"; do
  case "$c" in
    dualboot)
      run_case dualboot 512 512 200 280 "ntfs 1 64" "ext4 65 48" "ext 113 82" "swap 114 32" "lvm 147 48" ;;
    to4096)
      run_case to4096 512 4096 180 210 "fat 1 24" "ntfs 33 24" "ext 89 86" "ext4 90 16" "swap 167 8" ;;
    to512)
      run_case to512 4096 512 180 210 "fat 1 24" "ntfs 33 24" "ext 89 86" "ext4 90 16" "swap 167 8" ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
