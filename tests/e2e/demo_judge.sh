#!/usr/bin/env bash
# The demo's judgement of volumes as users have them: a disk with a FAT16 volume that holds no file,
# a FAT16 volume whose label only its root directory holds (fsck.fat -n flags it on the source
# already) and, up to the disk's last sector, an NTFS volume with a 300 KiB named stream and a
# cloud-file placeholder (a reparse point ntfs-3g shows as a dangling link). It is cloned through
# the window with tools/demo-run.sh onto a target of its own size (the plan takes the last sector
# from the NTFS volume) and onto a 4096-byte-sector target; both clones must pass the check. Then
# a difference is planted into a correct target for each of these and the check must fail it, and
# a disk with damaged FAT and NTFS volumes copied whole passes only while its copy is byte-identical.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
E2E_LOG_PREFIX=demo_judge
source "$here/tools/e2e_lib.sh"
e2e_need xdotool Xvfb wine sfdisk mkfs.fat mcopy mmd mattrib mlabel mdir mkntfs ntfs-3g ntfsfix ntfscat fsck.fat \
  python3 openssl import fusermount
exe="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
[ -f "$exe" ] || { echo "demo_judge: skip: $exe not built"; exit 77; }
native="${KVEX_BUILD_NATIVE:-}"
[ -x "$native/start_rule_tool" ] || { echo "demo_judge: skip: start_rule_tool not built"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_demo_judge"
art="${KVEX_ARTIFACTS:-$work}/demo_judge"
rm -rf "$work"; mkdir -p "$work" "$art"
export MTOOLS_SKIP_CHECK=1
status=0
fail() { echo "demo_judge: FAIL: $*"; status=1; }

# ---------------------------------------------------------------------------------------------
# The source disk (512-byte sectors): p1 FAT16 2048+65536 without files, p2 FAT16 67584+65536 with
# its label in the root directory only, p3 NTFS 133120 to the last sector (131072 sectors).
src="$work/source.img"
truncate -s $(( 264192 * 512 )) "$src"
printf 'label: dos\nlabel-id: 0x5eed3101\nstart=2048, size=65536, type=6, bootable\nstart=67584, size=65536, type=6\nstart=133120, size=131072, type=7\n' |
  sfdisk -q "$src" || exit 1
e2e_boot_track "$src" judge-boot
part="$work/part.img"
rm -f "$part"; mkfs.fat -C -F 16 -s 8 -n NOFILES -i 5eed3111 "$part" 32768 >/dev/null || exit 1
e2e_place "$part" "$src" 2048
rm -f "$part"; mkfs.fat -C -F 16 -s 8 -n ROOTLABEL -i 5eed3112 "$part" 32768 >/dev/null || exit 1
mkdir -p "$work/tree/Old"
e2e_random_file "$work/tree/Old/letter.doc" 123457 letter
e2e_random_file "$work/tree/BOOT.INI" 300 bootini
mcopy -s -i "$part" "$work/tree"/* :: || exit 1
# As older Windows leaves it: "NO NAME" in the boot sector, the label in the root directory.
python3 -c "
import sys
f = open(sys.argv[1], 'r+b'); f.seek(43); f.write(b'NO NAME    ')" "$part"
fsck.fat -n "$part" >/dev/null 2>&1 && fail "fsck.fat -n finds nothing on the FAT16 fixture"
e2e_place "$part" "$src" 67584
rm -f "$part"; truncate -s $(( 131072 * 512 )) "$part"
mkntfs -F -Q -q -L CLOUD -p 133120 -H 255 -S 63 -s 512 "$part" >/dev/null 2>&1 || exit 1
mnt="$work/mnt"; mkdir -p "$mnt"
ntfs-3g -o streams_interface=windows "$part" "$mnt" || exit 1
mkdir -p "$mnt/Users/Docs" "$mnt/OneDrive"
e2e_random_file "$mnt/Users/Docs/report.doc" 400000 report
e2e_random_file "$work/stream.bin" 307200 stream
cp "$work/stream.bin" "$mnt/Users/Docs/report.doc:Zone.Big"
e2e_random_file "$mnt/Users/Docs/small.txt" 3000 small
printf 'tag' > "$mnt/Users/Docs/small.txt:tag"
e2e_random_file "$mnt/OneDrive/Placeholder.docx" 5000 placeholder
# A cloud-file placeholder: reparse tag 0x9000701a with a little data of its own.
python3 - "$mnt/OneDrive/Placeholder.docx" <<'EOF'
import os, struct, sys
data = b'\x01\x00\x00\x00' + bytes(range(40))
os.setxattr(sys.argv[1], 'system.ntfs_reparse_data', struct.pack('<IHH', 0x9000701a, len(data), 0) + data)
EOF
fusermount -u "$mnt" || umount "$mnt"
e2e_place "$part" "$src" 133120
rm -f "$part"
cp "$src" "$work/source.pristine"

native_tools() {  # the never-copied list for the direct checks
  e2e_excluded_list "$work/excluded.txt" || fail "no never-copied list"
}
native_tools

# ---------------------------------------------------------------------------------------------
# Correct clones through the window: a target of the source's size, and one of 4096-byte sectors.
run() {  # name target-sector target
  local name=$1 sector=$2 tgt=$3
  DEMO_DIR="$work/$name" DEMO_EXE="$exe" DEMO_TARGET_SECTOR="$sector" \
    "$here/tools/demo-run.sh" "$(dirname "$KVEX_BUILD_WIN32")" 1 "$src" "$tgt" > "$work/$name.log" 2>&1
  local rc=$?
  sed "s/^/  /" "$work/$name.log"
  mkdir -p "$art/$name"; cp "$work/$name/screenshots"/*.png "$art/$name/" 2>/dev/null
  [ $rc -eq 0 ] && grep -q '^demo: verified clone$' "$work/$name.log" || fail "$name: the correct clone did not pass (exit $rc)"
}
same="$work/same-target.img"
truncate -s $(( 264192 * 512 )) "$same"
printf 'label: dos\nlabel-id: 0x7a7a3102\n' | sfdisk -q "$same"
run same-size 512 "$same"
grep -q 'partition 3: 68157440 67108864 -> 68157440 67108352 rebuilt' "$work/same-size/plan.txt" 2>/dev/null ||
  fail "same-size: the plan does not take exactly the last sector from the NTFS volume: $(cat "$work/same-size/plan.txt" 2>/dev/null)"
big="$work/4k-target.img"
truncate -s $(( 264192 * 512 )) "$big"
run 4096-sectors 4096 "$big"
cmp -s "$src" "$work/source.pristine" || fail "the source image changed"

# ---------------------------------------------------------------------------------------------
# Differences planted into a correct target: each must fail the check, for its reason.
judge() {  # name reason-pattern target audit plan [target-sector] [source]
  local name=$1 pattern=$2 tgt=$3 audit=$4 plan=$5 sector=${6:-512} source=${7:-$src}
  "$here/tools/demo-check.sh" --excluded "$work/excluded.txt" --audit "$audit" --plan "$plan" --target-sector "$sector" \
    --work "$work/check-$name" --report "$work/check-$name.txt" "$source" "$tgt" > "$work/check-$name.log" 2>&1
  local rc=$?
  if [ "$pattern" = pass ]; then
    [ $rc -eq 0 ] || { fail "$name: the check failed a correct clone"; sed 's/^/  /' "$work/check-$name.log"; }
    return
  fi
  if [ $rc -eq 0 ]; then
    fail "$name: the check passed a planted difference"
  elif ! grep -q -- "$pattern" "$work/check-$name.log"; then
    fail "$name: the check failed, but not with '$pattern'"; sed 's/^/  /' "$work/check-$name.log"
  else
    echo "demo_judge: $name: failed as it must: $(grep -m1 'CHECK FAILED' "$work/check-$name.log" | cut -c1-170)"
  fi
}
ntfs_on() {  # image start-sector sectors command... : runs the command with that NTFS volume mounted at $mnt
  local img=$1 at=$2 count=$3 vol="$work/volume.img"; shift 3
  dd if="$img" of="$vol" bs=512 skip="$at" count="$count" status=none || return 1
  ntfs-3g -o streams_interface=windows "$vol" "$mnt" || return 1
  "$@"; local rc=$?
  fusermount -u "$mnt" || umount "$mnt"
  e2e_place "$vol" "$img" "$at"
  rm -f "$vol"
  return $rc
}
a="$work/same-size/write-audit.txt" p="$work/same-size/plan.txt"
if [ -f "$a" ] && [ -f "$p" ]; then
  judge correct pass "$same" "$a" "$p"
  planted="$work/planted.img"
  cp --sparse=always "$same" "$planted"
  ntfs_on "$planted" 133120 131071 sh -c "printf 'changed' | dd of='$mnt/Users/Docs/report.doc:Zone.Big' bs=1 seek=200000 conv=notrunc status=none" ||
    fail "the stream could not be changed on the target copy"
  judge changed-stream 'NTFS tree' "$planted" "$a" "$p"
  cp --sparse=always "$same" "$planted"
  ntfs_on "$planted" 133120 131071 python3 -c "
import os, struct, sys
data = b'\x01\x00\x00\x00' + bytes(range(1, 41))
os.setxattr(sys.argv[1], 'system.ntfs_reparse_data', struct.pack('<IHH', 0x9000701a, len(data), 0) + data,
            follow_symlinks=False)" \
    "$mnt/OneDrive/Placeholder.docx" || fail "the reparse data could not be changed on the target copy"
  judge changed-reparse-point 'NTFS tree' "$planted" "$a" "$p"
  cp --sparse=always "$same" "$planted"
  printf 'x' > "$work/x.txt"
  mcopy -i "$planted@@$(( 2048 * 512 ))" "$work/x.txt" ::X.TXT || fail "no file could be put on the empty volume"
  judge file-on-empty-volume 'FAT tree differs' "$planted" "$a" "$p"
  # The second FAT of the FAT16 target no longer the first: a finding the source does not have.
  cp --sparse=always "$same" "$planted"
  python3 - "$planted" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'r+b'); base = 67584 * 512
f.seek(base); b = f.read(512)
reserved, fat = struct.unpack('<H', b[14:16])[0], struct.unpack('<H', b[22:24])[0]
f.seek(base + (reserved + fat) * 512 + 100); f.write(b'\x77\x77')
EOF
  judge new-fsck-finding 'finds on the target what it does not find on the source' "$planted" "$a" "$p"
  # The NTFS partition one sector shorter than planned.
  cp --sparse=always "$same" "$planted"
  python3 - "$planted" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'r+b'); f.seek(446 + 32 + 12); n = struct.unpack('<I', f.read(4))[0]
f.seek(446 + 32 + 12); f.write(struct.pack('<I', n - 1))
EOF
  judge table-not-as-planned 'differs from the planned layout' "$planted" "$a" "$p"
  rm -f "$planted"
else
  fail "the same-size clone left no audit or plan to judge with"
fi
a4="$work/4096-sectors/write-audit.txt" p4="$work/4096-sectors/plan.txt"
if [ -f "$a4" ] && [ -f "$p4" ]; then
  judge correct-4096 pass "$big" "$a4" "$p4" 4096
  { printf 'target 100 1 0\n'; cat "$a4"; } > "$work/outside.audit"
  judge write-behind-the-boot-track 'writes outside' "$big" "$work/outside.audit" "$p4" 4096
  cp --sparse=always "$big" "$work/planted.img"
  printf 'Z' | dd of="$work/planted.img" bs=1 seek=$(( 4096 * 7 + 11 )) conv=notrunc status=none
  judge changed-boot-track 'boot track' "$work/planted.img" "$a4" "$p4" 4096
  rm -f "$work/planted.img"
else
  fail "the 4096-byte clone left no audit or plan to judge with"
fi

# ---------------------------------------------------------------------------------------------
# Damaged volumes copied whole: a FAT16 volume with a cluster chain that loops and an NTFS volume
# whose MFT cannot be read; their byte-identical copies pass, a changed byte in either fails.
dsrc="$work/damaged-source.img" dtgt="$work/damaged-target.img"
truncate -s 80M "$dsrc"
printf 'label: dos\nlabel-id: 0x5eed3103\nstart=2048, size=65536, type=6\nstart=67584, size=65536, type=7\n' | sfdisk -q "$dsrc" || exit 1
e2e_boot_track "$dsrc" damaged-boot
rm -f "$part"; mkfs.fat -C -F 16 -n LOOPED "$part" 32768 >/dev/null || exit 1
e2e_random_file "$work/a.bin" 20000 looped-a; e2e_random_file "$work/b.bin" 30000 looped-b
mcopy -i "$part" "$work/a.bin" ::A.BIN && mcopy -i "$part" "$work/b.bin" ::B.BIN || exit 1
python3 - "$part" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'r+b'); b = f.read(512)
reserved = struct.unpack('<H', b[14:16])[0]
# A.BIN starts at cluster 2: its second cluster points back to the first.
f.seek(reserved * 512 + 3 * 2); f.write(struct.pack('<H', 2))
EOF
fsck.fat -n "$part" >/dev/null 2>&1 && fail "fsck.fat -n finds nothing on the looped FAT16 fixture"
e2e_place "$part" "$dsrc" 2048
rm -f "$part"; truncate -s $(( 65536 * 512 )) "$part"
mkntfs -F -Q -q -L BROKEN "$part" >/dev/null 2>&1 || exit 1
ntfs-3g "$part" "$mnt" || exit 1
e2e_random_file "$mnt/data.bin" 300000 broken-data
fusermount -u "$mnt" || umount "$mnt"
python3 - "$part" <<'EOF'
import struct, sys
f = open(sys.argv[1], 'r+b'); b = f.read(512)
cluster = b[13] * struct.unpack('<H', b[11:13])[0]
for lcn in (struct.unpack('<Q', b[48:56])[0], struct.unpack('<Q', b[56:64])[0]):
    f.seek(lcn * cluster); f.write(b'\xba\xd0' * 2048)
EOF
e2e_place "$part" "$dsrc" 67584
rm -f "$part"
cp --sparse=always "$dsrc" "$dtgt"
# The boot loader as the clone writes it: its name in sector 0, the saved boot record in sector 62.
python3 - "$dsrc" "$dtgt" <<'EOF'
import sys
s = open(sys.argv[1], 'rb').read(512); t = open(sys.argv[2], 'r+b')
t.seek(62 * 512); t.write(s)
t.seek(3); t.write(b'KVEXLOAD' + bytes([62]))
EOF
printf 'end\n' > "$work/none.audit"
"$native/start_rule_tool" "$dsrc" "$dtgt" > "$work/damaged.plan" || fail "the plan refuses the damaged disk's pair"
judge damaged-copied-whole pass "$dtgt" "$work/none.audit" "$work/damaged.plan" 512 "$dsrc"
grep -q 'fat, copied whole: byte-identical' "$work/check-damaged-copied-whole.txt" &&
  grep -q 'ntfs, copied whole: byte-identical' "$work/check-damaged-copied-whole.txt" ||
  fail "the damaged partitions are not reported as copied whole: $(cat "$work/check-damaged-copied-whole.txt")"
flip() {  # image byte
  python3 -c "
import sys
f = open(sys.argv[1], 'r+b'); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(-1, 1); f.write(bytes([b[0] ^ 1]))" "$1" "$2"
}
at() {  # image partition-start pattern-file : byte offset of the file's first bytes in the partition
  python3 -c "
import sys
d = open(sys.argv[1], 'rb'); d.seek(int(sys.argv[2]) * 512); data = d.read(32 << 20)
i = data.find(open(sys.argv[3], 'rb').read(64)); print(int(sys.argv[2]) * 512 + i if i >= 0 else -1)" "$1" "$2" "$3"
}
cp --sparse=always "$dtgt" "$work/planted.img"
flip "$work/planted.img" "$(( $(at "$dtgt" 2048 "$work/b.bin") + 100 ))"
judge damaged-fat-changed 'partition at 2048' "$work/planted.img" "$work/none.audit" "$work/damaged.plan" 512 "$dsrc"
cp --sparse=always "$dtgt" "$work/planted.img"
e2e_random_file "$work/data.head" 64 broken-data
flip "$work/planted.img" "$(( $(at "$dtgt" 67584 "$work/data.head") + 7 ))"
judge damaged-ntfs-changed 'partition at 67584' "$work/planted.img" "$work/none.audit" "$work/damaged.plan" 512 "$dsrc"
rm -f "$work/planted.img" "$dsrc" "$dtgt"

[ $status -eq 0 ] && echo "demo_judge: all judged as they must be"
exit $status
