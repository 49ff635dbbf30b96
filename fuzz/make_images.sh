#!/usr/bin/env bash
# Real volume images for the fuzz targets, made with the Debian tools:
#   make_images.sh FOLDER           ntfs.img (base image of fuzz_ntfs_volume) into FOLDER
#   make_images.sh --seeds FOLDER   also rewrites the seed corpus under fuzz/corpus from new images
set -euo pipefail
seeds=0
if [ "${1:-}" = "--seeds" ]; then seeds=1; shift; fi
out="${1:?folder}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mkdir -p "$out"
for tool in mkntfs mkfs.fat mcopy mmd sfdisk python3; do
  command -v "$tool" >/dev/null || { echo "make_images: $tool missing"; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# NTFS: 1.5 MiB (about the least mkntfs makes: one input clones it in well under a millisecond),
# 512-byte clusters so that the metadata lies close together; a folder of 30 files with long names
# spills its index into three index buffers (through the ntfs-3g mount when FUSE works, else ntfscp).
ntfs="$out/ntfs.img"
if [ -s "$ntfs" ] && [ "$(stat -c %s "$ntfs")" != $((1536 * 1024)) ]; then rm -f "$ntfs"; fi
if [ ! -s "$ntfs" ] || [ $seeds -eq 1 ]; then
  rm -f "$ntfs"; truncate -s 1536K "$ntfs"
  mkntfs -F -q -Q -c 512 -s 512 -L FUZZ "$ntfs" >/dev/null 2>&1
  mkdir -p "$tmp/mnt"
  if command -v ntfs-3g >/dev/null && ntfs-3g "$ntfs" "$tmp/mnt" >/dev/null 2>&1; then
    mkdir -p "$tmp/mnt/Folder"
    for i in $(seq 1 30); do echo "file $i" > "$tmp/mnt/Folder/a file with a long name in a folder whose index fills buffers $i.txt"; done
    printf 'small' > "$tmp/mnt/small.txt"
    head -c 40000 /dev/urandom > "$tmp/mnt/data.bin"
    echo stream > "$tmp/mnt/small.txt:extra" 2>/dev/null || true
    umount "$tmp/mnt"
  else
    printf 'small' > "$tmp/small.txt"
    ntfscp -f -q "$ntfs" "$tmp/small.txt" /small.txt >/dev/null 2>&1 || true
  fi
fi
[ $seeds -eq 1 ] || exit 0

corpus="$root/fuzz/corpus"
mkdir -p "$corpus"/{ntfs_record,ntfs_volume,fat_volume,boot_sector,partition_table,fat_entries,msg_table}

# NTFS records, index buffers and log pages cut out of the image (the record seeds carry a
# selector byte: 0 file record, 1 index buffer, 2 log page).
python3 - "$ntfs" "$corpus" <<'PY'
import sys, os
img = open(sys.argv[1], 'rb').read(); corpus = sys.argv[2]
kinds = {b'FILE': (0, 1024), b'INDX': (1, 4096), b'RSTR': (2, 4096), b'RCRD': (2, 4096)}
seen = {}
for off in range(0, len(img), 512):
    magic = img[off:off + 4]
    if magic in kinds:
        sel, size = kinds[magic]
        n = seen.get(magic, 0)
        if n >= (6 if magic == b'FILE' else 2): continue
        seen[magic] = n + 1
        open(os.path.join(corpus, 'ntfs_record', '%s-%d' % (magic.decode().lower(), n)), 'wb').write(bytes([sel]) + img[off:off + size])
# Volume seeds: patch lists (region, offset, length, bytes); an empty one clones the image as is.
open(os.path.join(corpus, 'ntfs_volume', 'as-is'), 'wb').write(b'')
open(os.path.join(corpus, 'ntfs_volume', 'root-flags'), 'wb').write(bytes([1, 22, 0, 1, 0]))
open(os.path.join(corpus, 'ntfs_volume', 'index-entry'), 'wb').write(bytes([7, 0x58, 0, 2, 0xFF, 0xFF]))
# Boot sector seed.
open(os.path.join(corpus, 'boot_sector', 'ntfs'), 'wb').write(img[:512] + (6144).to_bytes(8, 'little') + (12288).to_bytes(8, 'little'))
PY

# FAT12 with long names, a folder tree, a deleted file and a label; 1 sector per cluster so the
# first 24 KiB hold the tables, the root folder and the first folders (the seed keeps those).
fat="$tmp/fat12.img"
mkfs.fat -C -F 12 -s 1 -r 32 -n SEEDFAT "$fat" 256 >/dev/null
printf 'hello' > "$tmp/a.txt"
mmd -i "$fat" ::/Sub ::/Sub/Deeper
mcopy -i "$fat" "$tmp/a.txt" "::/A long file name.txt"
mcopy -i "$fat" "$tmp/a.txt" ::/Sub/short.txt
mcopy -i "$fat" "$tmp/a.txt" "::/Sub/Deeper/Ünïcode name.txt"
mcopy -i "$fat" "$tmp/a.txt" ::/gone.txt
mdel -i "$fat" ::/gone.txt
head -c 8192 "$fat" > "$corpus/fat_volume/fat12-tree"
for fs in 16 32; do
  f="$tmp/fat$fs.img"
  size=$([ $fs = 16 ] && echo 8192 || echo 40000)
  mkfs.fat -C -F $fs -s 1 -n SEED$fs "$f" $size >/dev/null
  mcopy -i "$f" "$tmp/a.txt" "::/A long file name.txt"
  head -c 512 "$f" > "$tmp/b"; cat "$tmp/b" <(python3 -c "import sys;sys.stdout.buffer.write(($size*2).to_bytes(8,'little')*2+b'\0')") > "$corpus/boot_sector/fat$fs"
done
head -c 512 "$fat" > "$corpus/boot_sector/fat12"
# Directory + FAT seed for the entry target: width 12, the root folder, the first FAT.
python3 - "$fat" "$corpus/fat_entries/root-and-fat" <<'PY'
import sys
img = open(sys.argv[1], 'rb').read()
rsv = int.from_bytes(img[14:16], 'little'); nfat = img[16]; fatsz = int.from_bytes(img[22:24], 'little')
root = (rsv + nfat * fatsz) * 512
d = img[root:root + 1024]; fat = img[rsv * 512: rsv * 512 + 512]
open(sys.argv[2], 'wb').write(bytes([0]) + len(d).to_bytes(2, 'little') + d + fat)
PY

# Partition tables: an sfdisk disk with primaries and an extended chain of three logicals.
disk="$tmp/disk.img"
truncate -s 64M "$disk"
printf 'label: dos\n2048,8192,c\n10240,4096,7\n14336,,5\n16384,2048,6\n20480,2048,7\n24576,2048,83\n' |
  sfdisk -q "$disk" >/dev/null
python3 - "$disk" "$corpus/partition_table/sfdisk-extended" <<'PY'
import sys
img = open(sys.argv[1], 'rb').read()
out = (131072).to_bytes(8, 'little') + b'\0' + img[:512]
for s in range(1, 131072):
    sec = img[s * 512:(s + 1) * 512]
    if sec[510:512] == b'\x55\xaa':
        out += s.to_bytes(4, 'little') + sec
open(sys.argv[2], 'wb').write(out)
PY

# Device answers: an ATA IDENTIFY of a 48-bit drive with 4 KiB logical sectors, and an optical
# drive's INQUIRY, READ CAPACITY, TEST UNIT READY, capabilities page 2A and GET CONFIGURATION.
mkdir -p "$corpus/device_answers" "$corpus/usb_answers"
python3 - "$corpus/device_answers" <<'PY'
import sys, os, struct
out = sys.argv[1]
w = [0] * 256
def text(first, n, s):
    s = s.ljust(2 * n)
    for i in range(n): w[first + i] = (ord(s[2 * i]) << 8) | ord(s[2 * i + 1])
text(10, 10, 'SIM0001'); text(23, 4, 'FW1'); text(27, 20, 'KVEX SSD 64')
w[80] = 0x01F0; w[82] = 0x0400; w[85] = 0x0400; w[83] = 0x0400; w[86] = 0x0400
w[106] = 0x5000; w[117] = 0x0800; w[118] = 0
w[255] = 0xA5
b = bytearray(struct.pack('<256H', *w)); b[511] = (-sum(b[:511])) & 0xFF
open(os.path.join(out, 'ata-identify'), 'wb').write(bytes([1, 0]) + bytes(b))
def ans(data): return struct.pack('<H', len(data)) + data
inquiry = bytes([5, 0x80, 5, 2, 31, 0, 0, 0]) + b'KVEXSIM DVD-ROM Drive   1.00'
cap = struct.pack('>II', 2047, 2048)
page = bytes([0x2A, 0x1C]) + bytes(0x1C)
mode10 = struct.pack('>HBBBBH', 6 + len(page), 0, 0, 0, 0, 0) + page
conf = struct.pack('>IHH', 4 + 12 + 8 - 4, 0, 0x0010) + struct.pack('>HBB', 0, 3, 8) + struct.pack('>HBB', 0x10, 1, 0) + struct.pack('>HBB', 0x08, 0, 0)
seed = bytes([0]) + ans(inquiry) + ans(cap) + ans(cap) + bytes([1]) + ans(mode10) + ans(conf)
open(os.path.join(out, 'optical-answers'), 'wb').write(seed)
PY
# SMART answers: a READ DATA block with pending sectors, the thresholds, and a RETURN STATUS whose
# sense carries the exceeded registers.
mkdir -p "$corpus/smart_answers"
python3 - "$corpus/smart_answers" <<'PY'
import sys, os, struct
def block(entries):
    b = bytearray(512); b[0] = 0x10
    for i, e in enumerate(entries): b[2 + 12 * i: 2 + 12 * i + len(e)] = e
    b[511] = (-sum(b[:511])) & 0xFF
    return bytes(b)
data = block([bytes([5, 0x33, 0, 100, 100]) + (3).to_bytes(6, 'little'), bytes([197, 0x32, 0, 100, 100]) + (8).to_bytes(6, 'little')])
thr = block([bytes([5, 36]), bytes([197, 0])])
sense = bytes([0x72, 1, 0, 0x1D, 0, 0, 0, 14, 9, 12, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0, 0x2C, 0, 0x50])
seed = struct.pack('<H', 512) + data + bytes([0, 2, len(sense)]) + sense
open(os.path.join(sys.argv[1], 'pending-failing'), 'wb').write(seed)
open(os.path.join(sys.argv[1], 'no-registers'), 'wb').write(struct.pack('<H', 512) + data + bytes([0, 0, 0]) + struct.pack('<H', 512) + thr)
PY
printf '' > "$corpus/usb_answers/as-simulated"
printf '\x00\x00\x01\x04\x00\x12\x01\x00\x02' > "$corpus/usb_answers/short-descriptor"

# A language table of the program.
for t in "$root"/resources/lang/ENG.txt "$root"/resources/lang/JPN.txt; do
  { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$t"; } | head -c 3000 > "$corpus/msg_table/$(basename "$t" .txt)"
done
du -sh "$corpus"
