#!/usr/bin/env bash
# GPT disks cloned through the real window of ReplikonSim.exe under Wine. The source, made with
# sgdisk in 512-byte sectors, holds an EFI system partition (FAT32 with the project's boot check
# program as \EFI\BOOT\BOOTX64.EFI), a Microsoft reserved partition, an NTFS basic-data partition,
# an NTFS recovery partition (attributes set, no name) and a Linux ext4 partition (no name):
#   to512      onto a larger disk with 512-byte sectors;
#   to4096     onto a disk with 4096-byte sectors;
#   backup     a source whose primary GPT is damaged: read from its backup, said so in the window,
#              cloned onto 512-byte sectors (the source stays as it is);
#   past2tib   a 3 TiB sparse source whose NTFS partition lies past 2 TiB, onto a 3.5 TiB target;
#   shrink     a 720 MiB source (EFI system FAT32 of 100 MiB, reserved 16 MiB, NTFS of 600 MiB with
#              about 200 MiB in use) onto 400 MiB: the NTFS volume shrinks, the EFI system and the
#              reserved partition keep their sizes;
#   whole      the same onto 1 GiB with "Use the whole target disk" ticked: the NTFS volume grows
#              to the target's end, the others keep their sizes;
#   toosmall   the same onto 200 MiB: Start stays disabled, the page names the bytes the Start rule
#              finds missing, nothing is written.
# Each target of the first four: "Clone complete !", sgdisk -v finds no problem (through a loop
# device of the target's sector size), every entry has the source's type and unique GUIDs,
# attributes, name and byte position, the disk GUID is a new one, fsck.fat -n and the FAT tree,
# ntfsfix -n and the NTFS tree, e2fsck -fn and byte equality for ext4, byte equality for the
# reserved partition, the source unchanged and never written, every write inside the target's
# tables and partitions, and the target boots the check program under OVMF
# (tools/efi_boot_check.sh). The size cases check the same, but each entry lies where the product's
# own Start rule plans it (tools/start_rule_tool), the confirmation names the sizes that change and
# the backup header sits in the target's last sector; the shrunk target boots under OVMF. The
# disk-to-disk page is kept as a screenshot (accept/<case>-disk-to-disk.png; the size cases as
# accept/gpt-<case>-*.png).
# Usage: accept_gpt.sh [to512|to4096|backup|past2tib|shrink|whole|toosmall ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_gpt
for t in sgdisk mkfs.fat fsck.fat mcopy mkntfs ntfs-3g ntfsfix ntfsls mkfs.ext4 e2fsck losetup cmp qemu-system-x86_64 \
         x86_64-w64-mingw32-gcc; do
  command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"
done
[ -e /dev/fuse ] || e2e_die "no FUSE device for ntfs-3g"
RULE="${KVEX_BUILD_NATIVE:-$here/build/native}/start_rule_tool"
[ -x "$RULE" ] || e2e_die "$RULE was not built (tools/build.sh native)"
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(to512 to4096 backup past2tib shrink whole toosmall)
MiB=1048576
EFI_APP="$ACC_WORK/BOOTX64.EFI"
"$here/tools/efi_boot_check.sh" --build "$EFI_APP" || e2e_die "the boot check program does not build"

# ---------------------------------------------------------------------------------------------
# Disks

# with_dev IMAGE SECTOR COMMAND... : runs COMMAND with the disk as $DEV (a loop device of that
# sector size for other than 512 bytes).
with_dev() {
  local img=$1 ss=$2 rc; shift 2
  if [ "$ss" = 512 ]; then DEV="$img" "$@"; return; fi
  local dev; dev="$(losetup -f --show -b "$ss" "$img")" || { echo "no loop device" >&2; return 1; }
  DEV="$dev" "$@"; rc=$?
  losetup -d "$dev"
  return $rc
}
sgdisk_v() { sgdisk -v "$DEV" 2>&1; }
sgdisk_i() { sgdisk -i "$1" "$DEV" 2>/dev/null; }
sgdisk_disk_guid() { sgdisk -p "$DEV" 2>/dev/null | sed -n 's/^Disk identifier (GUID): *//p'; }

# The partitions: "number type start-MiB size-MiB kind attribute-bits name" (- for none). The EFI
# system partition has 4 KiB clusters, as on disks with 4096-byte sectors: 260 MiB of them.
LAYOUT=(
  "1 ef00 1 260 esp - EFI system partition"
  "2 0c01 261 16 raw - Microsoft reserved partition"
  "3 0700 277 80 ntfs - Basic data partition"
  "4 2700 357 32 ntfs 0,63 -"
  "5 8300 389 48 ext4 - -"
)
# The source past 2 TiB: the EFI system partition at 1 MiB and NTFS at 2.5 TiB.
FAR=$(( 5 * 512 * 1024 ))  # 2.5 TiB in MiB
LAYOUT_FAR=(
  "1 ef00 1 260 esp - EFI system partition"
  "2 0700 $FAR 64 ntfs 63 Basic data partition"
)
# The source of the size cases: an EFI system partition of 512-byte clusters (FAT32 at 100 MiB) and
# an NTFS volume with about 200 MiB in use.
LAYOUT_SIZES=(
  "1 ef00 1 100 esp1 - EFI system partition"
  "2 0c01 101 16 raw - Microsoft reserved partition"
  "3 0700 117 600 ntfsbig - Basic data partition"
)

ext4_part() {  # file bytes seed
  local tree="$ACC_WORK/ext4-tree"
  rm -rf "$tree"; mkdir -p "$tree/home/user" "$tree/etc"
  e2e_random_file "$tree/home/user/notes.odt" 765432 "$3-notes"
  local i
  for i in $(seq 1 30); do e2e_random_file "$tree/etc/conf.$i" $(( i * 311 )) "$3-conf$i"; done
  rm -f "$1"; truncate -s "$2" "$1"
  mkfs.ext4 -q -F -L LINUXDATA -d "$tree" "$1" >/dev/null 2>&1 || return 1
  rm -rf "$tree"
}
esp_part() {  # file bytes seed [cluster-sectors] : FAT32 with the boot check program and a few files
  rm -f "$1"; truncate -s "$2" "$1"
  mkfs.fat -F 32 -S 512 -s "${4:-8}" -n "EFI" "$1" >/dev/null 2>&1 || return 1
  local tree="$ACC_WORK/esp-tree"
  rm -rf "$tree"; mkdir -p "$tree/EFI/BOOT" "$tree/EFI/Vendor"
  cp "$EFI_APP" "$tree/EFI/BOOT/BOOTX64.EFI"
  e2e_random_file "$tree/EFI/Vendor/loader.efi" 345678 "$3-loader"
  e2e_random_file "$tree/EFI/Vendor/BCD" 28672 "$3-bcd"
  mcopy -s -i "$1" "$tree"/* :: || return 1
  rm -rf "$tree"
}
ntfs_part() {  # file bytes seed
  rm -f "$1"; truncate -s "$2" "$1"
  mkntfs -F -q -Q -c 4096 -s 512 -p 0 -H 255 -S 63 -L "$3" "$1" >/dev/null 2>&1 || return 1
  accept_ntfs_fill "$1" "$3" small
}
ntfs_bulk() {  # file seed : about 200 MiB more in use, a large file and a folder of medium ones
  local mnt="$ACC_WORK/mnt.bulk" i
  mkdir -p "$mnt"
  ntfs-3g "$1" "$mnt" 2>/dev/null || return 1
  mkdir -p "$mnt/data"
  e2e_random_file "$mnt/data/large.bin" $(( 150 * MiB + 12345 )) "$2-large"
  for i in $(seq 1 24); do e2e_random_file "$mnt/data/medium $i.bin" $(( 2 * MiB - i * 1000 )) "$2-m$i"; done
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt"
  # The file sizes tell a short write.
  [ "$(accept_ntfs_tree "$1" | grep -c 'data/')" -ge 25 ]
}
# sparse_hash FILE : the file's size and the hash of its content, read where it has data (holes and
# blocks of zeros count the same), so that a sparse disk of terabytes is hashed in the time its
# data takes.
sparse_hash() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
M = 1 << 20
h = hashlib.sha256(); fd = os.open(sys.argv[1], os.O_RDONLY); size = os.fstat(fd).st_size; pos = 0; done = -1
while pos < size:
    try: start = os.lseek(fd, pos, os.SEEK_DATA)
    except OSError: break
    end = os.lseek(fd, start, os.SEEK_HOLE)
    for w in range(start // M * M, end, M):
        if w <= done: continue
        b = os.pread(fd, M, w); done = w
        if b.count(0) != len(b): h.update(b'%d:' % w); h.update(b)
    pos = end
print(size, h.hexdigest())
PY
}
place() { dd if="$1" of="$2" bs=1M seek=$(( $3 / MiB )) conv=notrunc,sparse status=none; }
part_out() { dd if="$1" of="$4" bs=1M skip=$(( $2 / MiB )) count=$(( $3 / MiB )) status=none; }

# make_source NAME IMAGE MIB LAYOUT-LINES... : the table written by sgdisk.
make_source() {
  local name=$1 img=$2 mib=$3 line bit; shift 3
  rm -f "$img"; truncate -s $(( mib * MiB )) "$img"
  local args=(-U 5EED6B7E-0000-4000-8000-00000000D15C)
  for line in "$@"; do
    set -- $line
    local n=$1 type=$2 start=$(( $3 * MiB / 512 )) size=$4 attrs=$6; shift 6
    args+=(-n "$n:$start:+${size}M" -t "$n:$type" -u "$n:5EED6B7E-0000-4000-8000-0000000000$(printf %02X "$n")")
    [ "$*" != - ] && args+=(-c "$n:$*")
    if [ "$attrs" != - ]; then
      for bit in ${attrs//,/ }; do args+=(-A "$n:set:$bit"); done
    fi
  done
  sgdisk "${args[@]}" "$img" >/dev/null 2>&1
}
fill_source() {  # NAME IMAGE LAYOUT-LINES...
  local name=$1 img=$2 line; shift 2
  for line in "$@"; do
    set -- $line
    local n=$1 start=$(( $3 * MiB )) bytes=$(( $4 * MiB )) kind=$5 f="$ACC_WORK/$name-p$1.img"
    case "$kind" in
      esp) esp_part "$f" "$bytes" "$name-esp" ;;
      esp1) esp_part "$f" "$bytes" "$name-esp" 1 ;;
      raw) e2e_random_file "$f" "$bytes" "$name-raw"; [ "$(stat -c %s "$f")" = "$bytes" ] ;;
      ntfs) ntfs_part "$f" "$bytes" "$name-n$n" && accept_ntfs_tree "$f" > "$f.tree" ;;
      ntfsbig) ntfs_part "$f" "$bytes" "$name-n$n" && ntfs_bulk "$f" "$name" && accept_ntfs_tree "$f" > "$f.tree" ;;
      ext4) ext4_part "$f" "$bytes" "$name-ext4" ;;
    esac || return 1
    place "$f" "$img" "$start"
  done
}

# ---------------------------------------------------------------------------------------------
# Checks of a target

# read_entries IMAGE LAYOUT-LINES... : the caller's `want` gets each source entry as sgdisk reads it.
read_entries() {
  local img=$1 line; shift
  for line in "$@"; do
    set -- $line
    want[$1]="$(DEV="$img" sgdisk_i "$1" | grep -E '^(Partition GUID code|Partition unique GUID|Attribute flags|Partition name):')"
  done
}
# check_entry NAME N TARGET SECTOR START BYTES : entry n of the target has the source's GUIDs,
# attributes and name (the caller's `want`) and lies at byte START for BYTES bytes.
check_entry() {
  local name=$1 n=$2 tgt=$3 ts=$4 start=$5 bytes=$6 info first last
  info="$(with_dev "$tgt" "$ts" sgdisk_i "$n")"
  [ "$(grep -E '^(Partition GUID code|Partition unique GUID|Attribute flags|Partition name):' <<<"$info")" = "${want[$n]}" ] ||
    e2e_bad "$name: entry $n differs: $(tr '\n' ';' <<<"$info") instead of $(tr '\n' ';' <<<"${want[$n]}")"
  first="$(sed -n 's/^First sector: \([0-9]*\).*/\1/p' <<<"$info")"
  last="$(sed -n 's/^Last sector: \([0-9]*\).*/\1/p' <<<"$info")"
  [ "$(( first * ts ))" = "$start" ] && [ "$(( (last + 1) * ts - start ))" = "$bytes" ] ||
    e2e_bad "$name: entry $n at sectors $first-$last of $ts bytes instead of $start + $bytes bytes"
}
# check_volume NAME N KIND SOURCE-PART TARGET-PART : the target's partition by its real checker.
check_volume() {
  local name=$1 n=$2 f=$4 t=$5 out
  case "$3" in
    esp|esp1)
      out="$(fsck.fat -n "$t" 2>&1)" || e2e_bad "$name: fsck.fat -n on the EFI system partition: $(tr '\n' ' ' <<<"$out" | head -c 400)"
      [ "$(accept_fat_listing "$f")" = "$(accept_fat_listing "$t")" ] || e2e_bad "$name: the EFI system partition's tree differs" ;;
    raw) cmp -s "$f" "$t" || e2e_bad "$name: partition $n differs from the source's" ;;
    ntfs|ntfsbig) accept_ntfs_check "$name partition $n" "$t" "$f.tree" ;;
    ext4)
      out="$(e2fsck -fn "$t" 2>&1)" || e2e_bad "$name: e2fsck -fn: $(tr '\n' ' ' <<<"$out" | head -c 400)"
      cmp -s "$f" "$t" || e2e_bad "$name: the ext4 partition differs from the source's" ;;
  esac
}
# check_writes NAME SOURCE SOURCE-HASH TARGET SECTOR : the source unchanged and never written (the
# dock's bay probe writes sector 62 of both disks and puts it back, as on every disk); every write
# of the target inside its tables and partitions.
check_writes() {
  local name=$1 src=$2 hash=$3 tgt=$4 ts=$5 audit="$ACC_WORK/$1.audit"
  [ "$(sparse_hash "$src")" = "$hash" ] || e2e_bad "$name: the source image changed"
  grep -qx end "$audit" 2>/dev/null || e2e_bad "$name: no write audit"
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$audit" | wc -l)" -eq 0 ] || e2e_bad "$name: the source was written"
  e2e_gpt_areas "$tgt" "$ts" > "$ACC_WORK/$name.areas" || e2e_bad "$name: no GPT header on the target"
  echo "62 1" >> "$ACC_WORK/$name.areas"
  e2e_audit_within "$audit" target "$ACC_WORK/$name.areas" >&2 || e2e_bad "$name: writes outside the target's tables and partitions"
}

# ---------------------------------------------------------------------------------------------
# One case

# run_case NAME TARGET-SECTOR SOURCE-MIB TARGET-MIB DAMAGE LAYOUT-LINES...
run_case() {
  local name=$1 ts=$2 smib=$3 tmib=$4 damage=$5; shift 5
  local layout=("$@")
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  make_source "$name" "$src" "$smib" "${layout[@]}" || { e2e_bad "$name: sgdisk cannot write the source table"; return; }
  fill_source "$name" "$src" "${layout[@]}" || { e2e_bad "$name: a source partition cannot be made"; return; }
  local sgv; sgv="$(DEV="$src" sgdisk_v)"
  grep -q "No problems found" <<<"$sgv" || { e2e_bad "$name: the source is not sound: $sgv"; return; }
  # Source entries as sgdisk reads them, before any damage.
  local line n
  declare -A want
  read_entries "$src" "${layout[@]}"
  local source_guid; source_guid="$(DEV="$src" sgdisk_disk_guid)"
  if [ "$damage" = primary ]; then
    dd if=/dev/zero of="$src" bs=512 seek=1 count=1 conv=notrunc status=none  # the primary header
  fi
  local src_hash; src_hash="$(sparse_hash "$src")"
  accept_empty_disk "$tgt" $(( tmib * MiB )) 7a7a2401

  accept_clone "$name" "$src" "$tgt" "$ts" || { e2e_bad "$name: the clone did not run"; return; }
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"

  sgv="$(with_dev "$tgt" "$ts" sgdisk_v)"
  grep -q "No problems found" <<<"$sgv" || e2e_bad "$name: sgdisk -v on the target: $(tr '\n' ' ' <<<"$sgv" | head -c 600)"
  local target_guid; target_guid="$(with_dev "$tgt" "$ts" sgdisk_disk_guid)"
  [ -n "$target_guid" ] && [ "$target_guid" != "$source_guid" ] ||
    e2e_bad "$name: the target's disk GUID '$target_guid' is not a new one (source $source_guid)"
  for line in "${layout[@]}"; do
    set -- $line
    n=$1
    local start=$(( $3 * MiB )) bytes=$(( $4 * MiB )) kind=$5
    check_entry "$name" "$n" "$tgt" "$ts" "$start" "$bytes"
    local f="$ACC_WORK/$name-p$n.img" t="$ACC_WORK/$name-t$n.img"
    part_out "$tgt" "$start" "$bytes" "$t"
    check_volume "$name" "$n" "$kind" "$f" "$t"
    rm -f "$t"
  done
  check_writes "$name" "$src" "$src_hash" "$tgt" "$ts"
  # No boot code in the protective MBR: UEFI boots from the EFI system partition.
  [ -z "$(dd if="$tgt" bs=440 count=1 status=none | tr -d '\0')" ] || e2e_bad "$name: boot code in the target's first sector"
  "$here/tools/efi_boot_check.sh" --sector-size "$ts" "$tgt" || e2e_bad "$name: the target does not boot under OVMF"
  if [ $E2E_FAIL -eq 0 ]; then rm -f "$src" "$tgt" "$ACC_WORK/$name"-p*.img*; fi
}

# ---------------------------------------------------------------------------------------------
# A target of another size

# backup_at_end IMAGE SECTOR : the primary header names the last sector as its backup's, and a
# sound backup header is there.
backup_at_end() {
  python3 - "$1" "$2" <<'PY'
import os, struct, sys, zlib
f = open(sys.argv[1], 'rb'); ss = int(sys.argv[2]); last = os.path.getsize(sys.argv[1]) // ss - 1
f.seek(ss); p = f.read(92); f.seek(last * ss); b = bytearray(f.read(92))
crc = struct.unpack('<I', b[16:20])[0]; b[16:20] = bytes(4)
ok = p[:8] == b'EFI PART' and struct.unpack('<Q', p[32:40])[0] == last and b[:8] == b'EFI PART' \
     and struct.unpack('<Q', b[24:32])[0] == last and zlib.crc32(bytes(b)) & 0xffffffff == crc
sys.exit(0 if ok else 1)
PY
}

# run_size_case NAME TARGET-MIB WHOLE(0|1) LAYOUT-LINES... : a 720 MiB source onto a target of
# another size (512-byte sectors), laid out as the Start rule plans it.
run_size_case() {
  local name=$1 tmib=$2 whole=$3 ts=512 mode=shrink; shift 3
  [ "$whole" = 1 ] && mode=whole
  local layout=("$@")
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  make_source "$name" "$src" 720 "${layout[@]}" || { e2e_bad "$name: sgdisk cannot write the source table"; return; }
  fill_source "$name" "$src" "${layout[@]}" || { e2e_bad "$name: a source partition cannot be made"; return; }
  local line n
  declare -A want
  read_entries "$src" "${layout[@]}"
  local src_hash; src_hash="$(sparse_hash "$src")"
  accept_empty_disk "$tgt" $(( tmib * MiB )) 7a7a2402
  local plan
  plan="$("$RULE" --target-sector "$ts" $([ "$whole" = 1 ] && echo --whole-disk) "$src" "$tgt")" ||
    { e2e_bad "$name: Start rule: $plan"; return; }
  e2e_say "$name: plan $(grep '^partition' <<<"$plan" | tr '\n' ';')"
  if [ "$whole" = 1 ]; then export E2E_BEFORE_START=accept_tick_whole_disk; else unset E2E_BEFORE_START; fi
  accept_clone "$name" "$src" "$tgt" "$ts" || { unset E2E_BEFORE_START; e2e_bad "$name: the clone did not run"; return; }
  unset E2E_BEFORE_START
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"
  accept_check_question "$name" '3: 600.00M -> [0-9.]*M '

  local sgv; sgv="$(DEV="$tgt" sgdisk_v)"
  grep -q "No problems found" <<<"$sgv" || e2e_bad "$name: sgdisk -v on the target: $(tr '\n' ' ' <<<"$sgv" | head -c 600)"
  backup_at_end "$tgt" "$ts" || e2e_bad "$name: no sound backup header in the target's last sector"
  local total=$(( tmib * MiB ))
  for line in "${layout[@]}"; do
    set -- $line
    n=$1
    local sstart=$(( $3 * MiB )) sbytes=$(( $4 * MiB )) kind=$5 start bytes
    read -r start bytes <<<"$(awk -v n="partition $n:" 'index($0, n) == 1 { print $6, $7 }' <<<"$plan")"
    [ -n "$start" ] || { e2e_bad "$name: the plan has no partition $n"; continue; }
    check_entry "$name" "$n" "$tgt" "$ts" "$start" "$bytes"
    case "$mode:$kind" in
      shrink:ntfsbig) [ "$bytes" -lt "$sbytes" ] || e2e_bad "$name: partition $n does not shrink ($bytes bytes)" ;;
      shrink:esp1) [ "$bytes" = "$sbytes" ] || e2e_bad "$name: the EFI system partition changes its size ($bytes bytes)" ;;
      whole:ntfsbig) [ "$bytes" -gt "$sbytes" ] && [ $(( start + bytes )) -gt $(( total - 2 * MiB )) ] ||
                       e2e_bad "$name: the NTFS volume does not grow to the target's end ($start + $bytes)" ;;
      whole:*) [ "$bytes" = "$sbytes" ] || e2e_bad "$name: partition $n changes its size" ;;
    esac
    [ "$kind" = raw ] && [ "$bytes" != "$sbytes" ] && e2e_bad "$name: the reserved partition changes its size"
    local f="$ACC_WORK/$name-p$n.img" t="$ACC_WORK/$name-t$n.img"
    accept_part_out "$tgt" $(( start / ts )) $(( bytes / ts )) "$t" "$ts"
    check_volume "$name" "$n" "$kind" "$f" "$t"
    rm -f "$t"
  done
  check_writes "$name" "$src" "$src_hash" "$tgt" "$ts"
  [ "$mode" = shrink ] && { "$here/tools/efi_boot_check.sh" --sector-size "$ts" "$tgt" || e2e_bad "$name: the target does not boot under OVMF"; }
  if [ $E2E_FAIL -eq 0 ]; then rm -f "$src" "$tgt" "$ACC_WORK/$name"-p*.img*; fi
}

# run_too_small_case NAME TARGET-MIB LAYOUT-LINES... : a 720 MiB source whose data the target
# cannot hold even with its volumes at their smallest.
run_too_small_case() {
  local name=$1 tmib=$2; shift 2
  local layout=("$@")
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  make_source "$name" "$src" 720 "${layout[@]}" || { e2e_bad "$name: sgdisk cannot write the source table"; return; }
  fill_source "$name" "$src" "${layout[@]}" || { e2e_bad "$name: a source partition cannot be made"; return; }
  accept_empty_disk "$tgt" $(( tmib * MiB )) 7a7a2403
  local plan; plan="$("$RULE" --target-sector 512 "$src" "$tgt")"
  [ $? -eq 2 ] || { e2e_bad "$name: the Start rule allows a target that cannot hold the data: $plan"; return; }
  local missing; missing="$(sed -n 's/.*; \([0-9]*\) bytes are missing.*/\1/p' <<<"$plan")"
  [ -n "$missing" ] || { e2e_bad "$name: the Start rule names no missing bytes: $plan"; return; }
  accept_too_small "$name" "$src" "$tgt" 512 "$missing"
  if [ $E2E_FAIL -eq 0 ]; then rm -f "$src" "$tgt" "$ACC_WORK/$name"-p*.img*; fi
}

accept_start_env
for c in "${cases[@]}"; do
  case "$c" in
    to512) run_case to512 512 448 512 none "${LAYOUT[@]}" ;;
    to4096) run_case to4096 4096 448 480 none "${LAYOUT[@]}" ;;
    backup) run_case backup 512 448 448 primary "${LAYOUT[@]}" ;;
    past2tib) run_case past2tib 512 $(( 3 * 1024 * 1024 )) $(( 7 * 512 * 1024 )) none "${LAYOUT_FAR[@]}" ;;
    shrink) run_size_case gpt-shrink 400 0 "${LAYOUT_SIZES[@]}" ;;
    whole) run_size_case gpt-whole 1024 1 "${LAYOUT_SIZES[@]}" ;;
    toosmall) run_too_small_case gpt-toosmall 200 "${LAYOUT_SIZES[@]}" ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
