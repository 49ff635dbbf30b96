#!/usr/bin/env bash
# A mixed source disk for the clone scripts (sourced after e2e_lib.sh and e2e_accept_lib.sh): NTFS,
# FAT32 and, in an extended partition, FAT16 and exFAT, each holding a 2 MiB file big.bin; the
# places of its structures (FAT, MFT, index buffer, file data) for faults; and the check of one
# target partition with the real tools.

# Partitions of the mixed disk: "name kind start sectors".
MIXED_PARTS=(
  "ntfs ntfs 2048 65536"
  "fat32 fat 67584 81920"
  "fat16 fat 151552 32768"
  "exfat exfat 186368 16384"
)
MIXED_BYTES=$(( 204800 * 512 ))

# mixed_make_source IMAGE : the disk, and the source's trees in $ACC_WORK/tree.NAME.
mixed_make_source() {
  local img=$1 w=$ACC_WORK
  accept_disk "$img" "$MIXED_BYTES" 'label-id: 0x5eed1801
start=2048, size=65536, type=7, bootable
start=67584, size=81920, type=c
start=149504, size=53248, type=5
start=151552, size=32768, type=6
start=186368, size=16384, type=7
' || return 1
  e2e_boot_track "$img" mixed-boot || return 1
  # NTFS: big.bin first, then a folder whose index lies in index buffers, nested folders.
  accept_ntfs_part "$w/p.img" 65536 2048 MIXEDNTFS || return 1
  local mnt="$w/mnt.mixed"
  mkdir -p "$mnt"
  ntfs-3g "$w/p.img" "$mnt" 2>/dev/null || return 1
  e2e_random_file "$mnt/big.bin" 2097152 mixed-ntfs-big
  mkdir -p "$mnt/Many" "$mnt/Level one/level two"
  local i
  for i in $(seq 1 120); do e2e_random_file "$mnt/Many/file with a long name $i.txt" $(( i * 37 + 5 )) "mixed-n$i"; done
  e2e_random_file "$mnt/Level one/level two/deep.txt" 5000 mixed-deep
  e2e_random_file "$mnt/small resident.txt" 300 mixed-res
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null
  accept_ntfs_tree "$w/p.img" > "$w/tree.ntfs" || return 1
  e2e_place "$w/p.img" "$img" 2048
  # FAT32 (512-byte clusters) and FAT16 (2 KiB clusters): big.bin first, then a tree.
  local part
  for part in "fat32 32 1 81920 67584 MIXEDFAT32" "fat16 16 4 32768 151552 MIXEDFAT16"; do
    set -- $part
    accept_fat_part "$w/p.img" "$4" "$2" "$3" "$6" "$5" || return 1
    e2e_random_file "$w/big.bin" 2097152 "mixed-$1-big"
    mcopy -i "$w/p.img" "$w/big.bin" ::big.bin || return 1
    accept_fat_fill "$w/p.img" $(( $3 * 512 )) "mixed-$1" small || return 1
    accept_fat_tree "$w/p.img" > "$w/tree.$1" || return 1
    e2e_place "$w/p.img" "$img" "$5"
  done
  rm -f "$w/big.bin"
  e2e_exfat_part "$w/p.img" 16384 MIXEDEXFAT mixed-exfat || return 1
  e2e_place "$w/p.img" "$img" 186368
  rm -f "$w/p.img"
}

# mixed_locate IMAGE : prints "key sector" lines (disk sectors) of the places faults are put:
# NAME-data (sector 1000 of big.bin), fat16-fat/fat32-fat (a sector of the first FAT),
# ntfs-mft (record 0), ntfs-index (an index buffer of the folder Many), ntfs-record (the record
# of Many/file with a long name 7.txt), exfat-data.
mixed_locate() {
  python3 - "$1" <<'EOF'
import struct, sys
d = open(sys.argv[1], 'rb')
def sec(n, c=1):
    d.seek(n * 512); return d.read(512 * c)
def find(start, count, needle):
    for s in range(start, start + count):
        if sec(s) == needle: return s
    return None
# big.bin: found by its first sector, checked to be contiguous up to the sector used
import subprocess
def big(seed):
    return subprocess.run(['bash', '-c', 'openssl enc -aes-128-ctr -pass "pass:%s" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c 2097152' % seed],
                          capture_output=True).stdout
for name, start, count in (('ntfs', 2048, 65536), ('fat32', 67584, 81920), ('fat16', 151552, 32768)):
    data = big('mixed-%s-big' % name)
    first = find(start, count, data[:512])
    assert first is not None, name
    assert sec(first + 1000, 8) == data[1000 * 512:1008 * 512], name + ' big.bin not contiguous'
    print('%s-data %d' % (name, first + 1000))
for name, start in (('fat32', 67584), ('fat16', 151552)):
    b = sec(start)
    print('%s-fat %d' % (name, start + struct.unpack('<H', b[14:16])[0] + 1))
b = sec(2048)
spc = b[13]
print('ntfs-mft %d' % (2048 + struct.unpack('<Q', b[48:56])[0] * spc))
index = None
for s in range(2048, 2048 + 65536):
    x = sec(s)
    if x[:4] == b'INDX':
        # the folder's buffer: a long name of Many inside (UTF-16)
        if 'file with a long name'.encode('utf-16-le') in sec(s, 8):
            index = s; break
assert index is not None
print('ntfs-index %d' % index)
mft = 2048 + struct.unpack('<Q', b[48:56])[0] * spc
name = 'file with a long name 7.txt'.encode('utf-16-le')
for s in range(mft, mft + 4096, 2):
    r = sec(s, 2)
    if r[:4] == b'FILE' and name in r:
        print('ntfs-record %d' % s); break
print('exfat-data %d' % (186368 + 16384 - 500))
EOF
}

# mixed_check NAME TARGET MODE [DAMAGED...] : every partition of the target against the source.
# MODE complete: each volume clean and its tree the source's, but for DAMAGED entries given as
# "PART:SECTOR:COUNT" (disk sectors of the source read as zeros), whose big.bin (or exFAT bytes)
# must equal the source's with those sectors zero; "PART:lost:PATH" names a file that is left out
# (its record unreadable). MODE interrupted: each partition is either
# complete as above or not recognised as a file system at all; with MIXED_REFERENCE (the target
# image of a full run) a recognised partition must also be byte-identical to that run's.
mixed_check() {
  local name=$1 tgt=$2 mode=$3
  shift 3
  local part kind start count p
  for p in "${MIXED_PARTS[@]}"; do
    read -r part kind start count <<<"$p"
    local out="$ACC_WORK/check.$part.img" src_out="$ACC_WORK/check.$part.src.img"
    accept_part_out "$tgt" "$start" "$count" "$out" || { e2e_bad "$name: $part: cannot be read back from the target"; continue; }
    if [ "$mode" = interrupted ]; then
      if [ -z "$(blkid -p -o value -s TYPE "$out" 2>/dev/null)" ]; then
        # Not recognised: no signature and the checkers refuse it.
        [ "$(file -b -s "$out")" = data ] || e2e_bad "$name: $part: file -s reads '$(file -b -s "$out")' but blkid nothing"
        case "$kind" in
          fat) fsck.fat -n "$out" >/dev/null 2>&1 && e2e_bad "$name: $part: fsck.fat accepts an unfinished volume" ;;
          ntfs) ntfsfix -n "$out" >/dev/null 2>&1 && e2e_bad "$name: $part: ntfsfix accepts an unfinished volume" ;;
          exfat) fsck.exfat -n "$out" >/dev/null 2>&1 && e2e_bad "$name: $part: fsck.exfat accepts an unfinished volume" ;;
        esac
        MIXED_UNFINISHED=$(( ${MIXED_UNFINISHED:-0} + 1 ))
        rm -f "$out"
        continue
      fi
      MIXED_FINISHED=$(( ${MIXED_FINISHED:-0} + 1 ))
      # A finished partition holds exactly what the full run of the same path wrote there.
      if [ -n "${MIXED_REFERENCE:-}" ]; then
        accept_part_out "$MIXED_REFERENCE" "$start" "$count" "$src_out" || e2e_bad "$name: $part: the full run's target cannot be read"
        local at; at="$(cmp "$src_out" "$out" 2>/dev/null | awk '{ sub(",", "", $5); print $5 }')"
        [ -z "$at" ] || e2e_bad "$name: $part: recognised, but differs from the full run's from partition sector $(( (at - 1) / 512 ))"
        rm -f "$src_out"
      fi
    fi
    # Damaged sectors of this partition, relative to it.
    local bad=() dmg
    MIXED_LOST=()
    for dmg in "$@"; do
      IFS=: read -r dp ds dc <<<"$dmg"
      [ "$dp" = "$part" ] || continue
      if [ "$ds" = lost ]; then MIXED_LOST+=("$dc"); else bad+=("$(( ds - start )):$dc"); fi
    done
    case "$kind" in
      fat)
        local fsck; fsck="$(fsck.fat -n "$out" 2>&1)" || e2e_bad "$name: $part: fsck.fat: $(tail -n3 <<<"$fsck" | tr '\n' ' ')"
        grep -qi 'differ\|error\|invalid\|bad ' <<<"$fsck" && e2e_bad "$name: $part: fsck.fat reports: $(tr '\n' ' ' <<<"$fsck")"
        accept_fat_tree "$out" > "$ACC_WORK/tree.now"
        grep -q '^mcopy failed' "$ACC_WORK/tree.now" && e2e_bad "$name: $part: mcopy cannot read the whole tree"
        mixed_same_tree "$name" "$part" "$ACC_WORK/tree.$part" "$ACC_WORK/tree.now" ${#bad[@]}
        if [ ${#bad[@]} -gt 0 ]; then
          mcopy -n -i "$out" ::big.bin "$ACC_WORK/big.now" 2>/dev/null || e2e_bad "$name: $part: big.bin cannot be read"
          mixed_damaged_file "$name" "$part" "$ACC_WORK/big.now" "$start" "${bad[@]}"
        fi
        ;;
      ntfs)
        local fix; fix="$(ntfsfix -n "$out" 2>&1)" || e2e_bad "$name: $part: ntfsfix -n: $(tr '\n' ' ' <<<"$fix")"
        grep -qi 'corrupt\|error\|fail' <<<"$fix" && e2e_bad "$name: $part: ntfsfix -n reports: $(tr '\n' ' ' <<<"$fix")"
        accept_ntfs_tree "$out" > "$ACC_WORK/tree.now" || e2e_bad "$name: $part: does not mount with ntfs-3g"
        mixed_same_tree "$name" "$part" "$ACC_WORK/tree.$part" "$ACC_WORK/tree.now" ${#bad[@]}
        if [ ${#bad[@]} -gt 0 ]; then
          ntfscat "$out" /big.bin > "$ACC_WORK/big.now" 2>/dev/null || e2e_bad "$name: $part: big.bin cannot be read"
          mixed_damaged_file "$name" "$part" "$ACC_WORK/big.now" "$start" "${bad[@]}"
        fi
        ;;
      exfat)
        fsck.exfat -n "$out" >/dev/null 2>&1 || e2e_bad "$name: $part: fsck.exfat -n"
        accept_part_out "$MIXED_SOURCE" "$start" "$count" "$src_out"
        python3 - "$src_out" "${bad[@]}" <<'EOF'
import sys
b = bytearray(open(sys.argv[1], 'rb').read())
for r in sys.argv[2:]:
    s, c = map(int, r.split(':'))
    b[s * 512:(s + c) * 512] = bytes(c * 512)
open(sys.argv[1], 'wb').write(b)
EOF
        cmp -s "$src_out" "$out" || e2e_bad "$name: $part: bytes differ from the source's (bad sectors as zeros)"
        rm -f "$src_out"
        ;;
    esac
    rm -f "$out" "$ACC_WORK/big.now"
  done
}

# The tree equals the source's (without the MIXED_LOST files); with damage, only big.bin's hash
# may differ.
mixed_same_tree() {  # name part expected now damaged-count
  local lost
  if [ ${#MIXED_LOST[@]} -gt 0 ]; then
    cp "$3" "$ACC_WORK/tree.expected"
    for lost in "${MIXED_LOST[@]}"; do
      grep -q "^F \(\./\)\?$lost " "$ACC_WORK/tree.expected" || e2e_bad "$1: $2: $lost is not in the source's tree"
      grep -v "^F \(\./\)\?$lost " "$ACC_WORK/tree.expected" > "$ACC_WORK/tree.tmp"
      mv "$ACC_WORK/tree.tmp" "$ACC_WORK/tree.expected"
    done
    set -- "$1" "$2" "$ACC_WORK/tree.expected" "$4" "$5"
  fi
  if [ "$5" -gt 0 ]; then
    cmp -s <(sed 's/^\(F [./]*big\.bin .*\)\(sha=[0-9a-f]*\| [0-9a-f]\{64\}\)/\1/' "$3") \
           <(sed 's/^\(F [./]*big\.bin .*\)\(sha=[0-9a-f]*\| [0-9a-f]\{64\}\)/\1/' "$4") && return 0
  else
    cmp -s "$3" "$4" && return 0
  fi
  e2e_bad "$1: $2: tree differs from the source's"
  diff "$3" "$4" | head -n 8 >&2
}

# big.bin read from the target equals the source's with the damaged sectors zero.
mixed_damaged_file() {  # name part file partition-start rel-sector:count...
  local name=$1 part=$2 file=$3
  shift 4
  python3 - "$file" "$part" "$@" <<'EOF' || e2e_bad "$name: $part: big.bin is not the source's with zeros at the bad sectors"
import subprocess, sys
now = open(sys.argv[1], 'rb').read()
part = sys.argv[2]
want = bytearray(subprocess.run(['bash', '-c', 'openssl enc -aes-128-ctr -pass "pass:mixed-%s-big" -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c 2097152' % part],
                                capture_output=True).stdout)
# Data sector 1000 of the file is where the fault was placed; its count comes with it.
for r in sys.argv[3:]:
    c = int(r.split(':')[1])
    want[1000 * 512:(1000 + c) * 512] = bytes(c * 512)
sys.exit(0 if bytes(want) == now else 1)
EOF
}
