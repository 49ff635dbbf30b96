#!/usr/bin/env bash
# The demo's judgement of one clone, with the real tools, partition by partition:
#   demo-check.sh [options] SOURCE.img TARGET.img
#     --excluded FILE      the product's never-copied entries (excluded_list_tool); required
#     --audit FILE         the simulator's write audit of the clone; required
#     --source-hash HASH   sha256 of the source image before the clone
#     --source-sector N, --target-sector N   sector sizes of the images (default 512)
#     --report FILE        one line per partition; --work DIR scratch folder
#     --plan FILE          the planned layout (start_rule_tool's lines); without it the plan is
#                          made with start_rule_tool of --native DIR, $KVEX_BUILD_NATIVE or build/native
# FAT: fsck.fat -n and the mtools tree (label, attributes, times, sizes, hashes) of the target equal
# to the source's without the never-copied entries. NTFS: the target must mount with ntfs-3g; the
# tree (record numbers, link counts, times, sizes, hashes, named streams, reparse data) equal in the
# same way; ntfsfix -n. A FAT or NTFS partition byte-identical to the source's (a damaged volume
# copied whole) passes as such. Every other partition (exFAT, ext2/3/4, swap, raw, unknown, empty):
# the target's bytes equal the source's over the source partition's length, and fsck.exfat -n /
# e2fsck -fn where the kind has a checker. Each checker runs on the source partition too: only
# findings the source does not have fail. Plus the table against the planned layout, the boot
# track, the unchanged source and the write audit (a GPT target also by sgdisk -v). A tool that is
# missing fails the check. Exit 0 only when all pass.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
excluded= audit= source_hash= ss=512 ts=512 report=/dev/null work= plan= native="${KVEX_BUILD_NATIVE:-}"
while [ $# -gt 2 ]; do
  case "$1" in
    --excluded) excluded=$2; shift 2 ;;
    --audit) audit=$2; shift 2 ;;
    --source-hash) source_hash=$2; shift 2 ;;
    --source-sector) ss=$2; shift 2 ;;
    --target-sector) ts=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --plan) plan=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    *) echo "demo-check: unknown option $1" >&2; exit 1 ;;
  esac
done
[ $# -eq 2 ] || { sed -n '2,11p' "${BASH_SOURCE[0]}" >&2; exit 1; }
source_img=$1 target_img=$2
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1
[ -n "$work" ] || work="$(mktemp -d)"
mkdir -p "$work"
: > "$report"
fail=0
bad() { echo "demo: CHECK FAILED: $*" >&2; fail=1; }
have() {  # tools... : false (and a failed check) when one is missing
  local t ok=0
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { bad "$t is missing, so $what cannot be checked (tools/setup.sh installs it)"; ok=1; }
  done
  return $ok
}
# findings KIND FILE: exit 0 when the kind's checker finds the volume clean; otherwise its findings,
# one per line, with the image's name and the numbers taken out (a rebuilt volume has its clusters
# elsewhere) and without the tool's version and the volume's totals.
findings() {
  local out rc
  case $1 in
    fat) out="$(fsck.fat -n "$2" 2>&1)"; rc=$? ;;
    exfat) out="$(fsck.exfat -n "$2" 2>&1)"; rc=$? ;;
    ext) out="$(e2fsck -fn "$2" 2>&1)"; rc=$? ;;
    ntfs) out="$(ntfsfix -n "$2" 2>&1)"; rc=$?; grep -qi 'corrupt\|error\|fail' <<<"$out" && rc=1 ;;
    gpt) out="$(sgdisk -v "$2" 2>&1)"; rc=$?; grep -q '^No problems found' <<<"$out" || rc=1 ;;
  esac
  [ $rc -eq 0 ] && return 0
  sed -n '2,$p' <<<"$out" | sed "s#$2#IMAGE#g" |
    grep -v '^IMAGE: [0-9]* files\|^Leaving filesystem unchanged\|^exfatprogs version\|^ *$' | sed 's/[0-9][0-9]*/#/g'
  return 1
}
# judge_checker KIND LABEL SOURCE TARGET: the checker's findings on the target, each one also on the
# source (as often); appends to $line what it found.
judge_checker() {
  local kind=$1 label=$2 sf tf extra
  if tf="$(findings "$kind" "$4")"; then line="$line, $label clean"; return 0; fi
  if sf="$(findings "$kind" "$3")"; then
    bad "$what: $label: $(tail -n 3 <<<"$tf" | tr '\n' ' ')"
    return 1
  fi
  extra="$(comm -23 <(sort <<<"$tf") <(sort <<<"$sf"))"
  if [ -n "$extra" ]; then
    bad "$what: $label finds on the target what it does not find on the source: $(head -n 3 <<<"$extra" | tr '\n' ' ')"
    return 1
  fi
  line="$line, $label finds only what it finds on the source"
}

what="the clone"
have python3 sfdisk sha256sum cmp dd comm || exit 1
[ -f "$source_img" ] || { bad "the source image $source_img is not there"; exit 1; }
[ -f "$target_img" ] || { bad "the target image $target_img is not there"; exit 1; }
[ -n "$excluded" ] && [ -s "$excluded" ] || { bad "no list of the never-copied entries (excluded_list_tool)"; exit 1; }

# "start size type" of every partition (containers left out), in sectors of the image, by start;
# of a GPT (e2e_gpt_table) its used entries, the type as its identifier.
source "$here/e2e_lib.sh"
is_gpt() { [ -n "$(e2e_gpt_table "$1" "$2" 2>/dev/null)" ]; }  # image sector-size: a GPT with partitions
table() {  # image sector-size
  if is_gpt "$1" "$2"; then e2e_gpt_table "$1" "$2"; return; fi
  e2e_table_py "$1" "$2" | awk '$3 != "5" && $3 != "f" && $3 != "85"' | sort -n -k1,1 -k2,2
}

# Kind of a partition from its first sectors: fat ntfs exfat ext swap none other.
kind_of() {  # partition-file
  python3 - "$1" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read(8192)
s = b[:512]
if s[3:11] == b'NTFS    ': print('ntfs')
elif s[3:11] == b'EXFAT   ': print('exfat')
elif s[510:512] == b'\x55\xaa' and (s[82:87] == b'FAT32' or s[54:59] in (b'FAT12', b'FAT16')): print('fat')
elif len(b) >= 1082 and b[1080:1082] == b'\x53\xef': print('ext')
elif b'SWAPSPACE2' in b[4086:4096] or b'SWAP-SPACE' in b[4086:4096]: print('swap')
elif b == bytes(len(b)): print('none')
else: print('other')
PY
}

# The clone as a whole.
[ -z "$source_hash" ] || [ "$(python3 "$here/sparse_hash.py" "$source_img")" = "$source_hash" ] || bad "the source image changed"
table "$source_img" "$ss" > "$work/source.table"
table "$target_img" "$ts" > "$work/target.table"
[ -s "$work/source.table" ] || bad "the source image has no partition table"
# A GPT target of 512-byte sectors: sgdisk's own verification (both headers, arrays, CRCs).
if is_gpt "$target_img" "$ts" && [ "$ts" = 512 ] && have sgdisk; then
  line=; what="the target's GPT"
  if [ "$ss" = 512 ] && is_gpt "$source_img" "$ss"; then
    judge_checker gpt "sgdisk -v" "$source_img" "$target_img"
  else
    findings gpt "$target_img" >/dev/null || bad "sgdisk -v finds problems in the target's GPT"
  fi
  what="the clone"
fi
# The target gets the planned layout (on a target of any size a partition may give up the sectors
# the plan took, never more): every partition at its planned start and size, of the source's type.
if [ -z "$plan" ]; then
  [ -n "$native" ] || native="$here/../build/native"
  plan="$work/plan.txt"
  if [ -x "$native/start_rule_tool" ]; then
    "$native/start_rule_tool" --source-sector "$ss" --target-sector "$ts" "$source_img" "$target_img" > "$plan" ||
      bad "the product's plan refuses the pair: $(cat "$plan")"
  else
    bad "$native/start_rule_tool is missing, so the target's layout cannot be checked against the plan"
    : > "$plan"
  fi
fi
awk -v ts="$ts" '$1 == "partition" { if ($6 % ts || $7 % ts) print "unaligned"; else print $6 / ts, $7 / ts }' "$plan" > "$work/plan.table"
awk '{print $1, $2}' "$work/target.table" > "$work/target.places"
[ -s "$work/plan.table" ] || bad "no planned layout for the target"
cmp -s "$work/plan.table" "$work/target.places" ||
  bad "the target's table differs from the planned layout: $(tr '\n' ';' < "$work/target.table") planned: $(tr '\n' ';' < "$work/plan.table")"
[ "$(awk '{print $3}' "$work/source.table")" = "$(awk '{print $3}' "$work/target.table")" ] ||
  bad "the target's partitions differ from the source's in number or type: $(tr '\n' ';' < "$work/target.table")"
if [ -z "$audit" ] || ! tr -d '\r' < "$audit" 2>/dev/null | grep -qx end; then
  bad "no complete write audit"
else
  : > "$work/gpt.areas"
  ! is_gpt "$target_img" "$ts" || e2e_gpt_areas "$target_img" "$ts" > "$work/gpt.areas"
  python3 - "$target_img" "$ts" "$audit" "$work/gpt.areas" <<'PY' || bad "writes outside the target's table and partitions"
import struct, sys
path, ss, audit, gpt = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
f = open(path, 'rb')
def sector(n):
    f.seek(n * ss); return f.read(512)
gpt_areas = [tuple(map(int, l.split())) for l in open(gpt) if l.strip()]
# On a GPT the dock's write probe of sector 62 (put back as it was) lies outside the table's areas.
mbr = sector(0)
# The boot track: at most 63 sectors, all in front of the first partition.
starts = [struct.unpack('<I', mbr[454 + 16 * i:458 + 16 * i])[0] for i in range(4)
          if mbr[446 + 16 * i + 4] and struct.unpack('<I', mbr[458 + 16 * i:462 + 16 * i])[0]]
areas = gpt_areas + [(62, 1)] if gpt_areas else [(0, max(1, min([63] + [s for s in starts if s > 0])))]
for i in range(0 if gpt_areas else 4):
    e = mbr[446 + 16 * i:462 + 16 * i]
    t, start, count = e[4], struct.unpack('<I', e[8:12])[0], struct.unpack('<I', e[12:16])[0]
    if t == 0 or count == 0: continue
    if t in (5, 15, 0x85):
        ebr = start
        for _ in range(128):
            areas.append((ebr, 1))
            s = sector(ebr); l, n = s[446:462], s[462:478]
            if l[4]: areas.append((ebr + struct.unpack('<I', l[8:12])[0], struct.unpack('<I', l[12:16])[0]))
            if not n[4]: break
            ebr = start + struct.unpack('<I', n[8:12])[0]
    else:
        areas.append((start, count))
bad = 0
for line in open(audit, errors='replace'):
    p = line.split()
    if len(p) == 4 and p[0] == 'source' and not (p[1] == '62' and p[2] == '1'):
        print('demo: the source was written:', line.strip(), file=sys.stderr); bad = 1
    if len(p) != 4 or p[0] != 'target': continue
    first, count = int(p[1]), int(p[2])
    if not any(first >= a and first + count <= a + n for a, n in areas):
        print('demo: write outside:', line.strip(), file=sys.stderr); bad = 1
sys.exit(bad)
PY
fi

# The boot track: the source's sectors in front of the first partition (63 at most); on a 512-byte
# target the loader in sector 0 and the source's boot record saved in the last of them.
python3 - "$source_img" "$target_img" "$ss" "$ts" <<'PY' || bad "the boot track of the target is not the source's"
import struct, sys
src, tgt, ss, ts = open(sys.argv[1], 'rb'), open(sys.argv[2], 'rb'), int(sys.argv[3]), int(sys.argv[4])
def read(f, size, n, count=1):
    f.seek(n * size); return f.read(size * count)
s0, t0 = read(src, ss, 0), read(tgt, ts, 0)
n = min(struct.unpack('<I', s0[454:458])[0], 63)
if n <= 2: sys.exit(0)
if s0[3:11] == b'KVEXLOAD':
    s0 = read(src, ss, s0[11])[:446] + s0[446:]
ok = True
if ss == 512 and ts == 512:
    if read(src, 512, 1, n - 2) != read(tgt, 512, 1, n - 2):
        print('demo: sectors 1 to %d differ' % (n - 2), file=sys.stderr); ok = False
    saved = read(tgt, 512, n - 1)
    if t0[3:11] != b'KVEXLOAD' or t0[11] != n - 1:
        print('demo: no boot loader in sector 0 pointing at sector %d' % (n - 1), file=sys.stderr); ok = False
    if saved[:446] != s0[:446] or saved[510:512] != b'\x55\xaa':
        print('demo: sector %d does not hold the source boot record' % (n - 1), file=sys.stderr); ok = False
elif ts != 512:
    if t0[:440] != s0[:440]:
        print('demo: sector 0 does not hold the source boot code', file=sys.stderr); ok = False
    # The rest of the track: the source's bytes, up to the first partition of either disk.
    tstarts = [struct.unpack('<I', t0[454 + 16 * i:458 + 16 * i])[0] for i in range(4)
               if t0[446 + 16 * i + 4] and struct.unpack('<I', t0[458 + 16 * i:462 + 16 * i])[0]]
    sstarts = [struct.unpack('<I', s0[454 + 16 * i:458 + 16 * i])[0] for i in range(4)
               if s0[446 + 16 * i + 4] and struct.unpack('<I', s0[458 + 16 * i:462 + 16 * i])[0]]
    m = min([63] + [s * ss // ts for s in sstarts if s > 0] + [s for s in tstarts if s > 0])
    if m > 1 and read(src, ts, 1, m - 1) != read(tgt, ts, 1, m - 1):
        print('demo: target sectors 1 to %d are not the source boot track' % (m - 1), file=sys.stderr); ok = False
sys.exit(0 if ok else 1)
PY

# Partition by partition.
extract() {  # image sector-size start count file; only the image's data extents are read
  python3 "$here/sparse_extract.py" "$1" $(( $3 * $2 )) $(( $4 * $2 )) "$5"
}
# Source and target partitions in table order; a source partition without one on the target gets "- - -".
awk 'NR == FNR { t[FNR] = $0; next } { print $0, (FNR in t ? t[FNR] : "- - -") }' \
  "$work/target.table" "$work/source.table" > "$work/pairs"
while read -r sstart ssize stype tstart tsize ttype; do
  before=$fail; fail=0
  src_part="$work/src-part.img" dst_part="$work/dst-part.img"
  rm -f "$src_part" "$dst_part"
  extract "$source_img" "$ss" "$sstart" "$ssize" "$src_part"
  kind="$(kind_of "$src_part")"
  what="the partition at $sstart ($kind)"
  if [ "$tstart" = - ]; then
    bad "$what has no partition on the target: not copied"
    echo "partition at $sstart: $kind, NOT COPIED (no target partition)" >> "$report"
    fail=1
    continue
  fi
  slen=$(( ssize * ss ))
  if [ $(( tsize * ts )) -lt "$slen" ] && [ "$kind" != fat ] && [ "$kind" != ntfs ]; then
    bad "$what: the target partition of $(( tsize * ts )) bytes is shorter than the source's $slen"
  fi
  extract "$target_img" "$ts" "$tstart" "$tsize" "$dst_part"
  line="partition at $sstart:"
  identical=0
  if [ "$kind" = fat ] || [ "$kind" = ntfs ]; then
    [ $(( tsize * ts )) -ge "$slen" ] && cmp -s -n "$slen" "$src_part" "$dst_part" && identical=1
  fi
  if [ $identical -eq 1 ]; then
    # Copied whole (a damaged file system is): the source's bytes are the clone.
    line="$line $kind, copied whole: byte-identical over $slen bytes"
    kind=whole
  fi
  case "$kind" in
    whole) ;;
    fat)
      if have fsck.fat mlabel mattrib mcopy mdir; then
        python3 "$here/tree_list.py" fat "$src_part" "$work" "$excluded" --leave-out > "$work/src.tree"
        python3 "$here/tree_list.py" fat "$dst_part" "$work" "$excluded" > "$work/dst.tree" ||
          bad "$what: $(cat "$work/dst.tree")"
        if ! cmp -s "$work/src.tree" "$work/dst.tree"; then
          bad "$what: the FAT tree differs from the source's without the never-copied entries"
          diff "$work/src.tree" "$work/dst.tree" | head -n 12 >&2
        fi
        line="$line FAT, label, attributes, times and contents equal ($(grep -c '^[DF] ' "$work/src.tree") entries)"
        judge_checker fat "fsck.fat -n" "$src_part" "$dst_part"
      fi ;;
    ntfs)
      if have ntfs-3g ntfsfix ntfscat fusermount; then
        [ -e /dev/fuse ] || bad "$what: /dev/fuse is missing, so ntfs-3g cannot mount"
        python3 "$here/tree_list.py" ntfs "$src_part" "$work" "$excluded" --leave-out > "$work/src.tree" ||
          bad "$what: the source: $(cat "$work/src.tree")"
        if python3 "$here/tree_list.py" ntfs "$dst_part" "$work" "$excluded" > "$work/dst.tree"; then
          if ! cmp -s "$work/src.tree" "$work/dst.tree"; then
            bad "$what: the NTFS tree (names, record numbers, links, contents, streams) differs from the source's"
            diff "$work/src.tree" "$work/dst.tree" | head -n 12 >&2
          fi
        else
          bad "$what: the target does not mount: $(cat "$work/dst.tree")"
        fi
        line="$line NTFS, mounted, names, record numbers, links, times, contents, streams and reparse data equal ($(grep -c '^[DFL] ' "$work/src.tree") entries)"
        judge_checker ntfs "ntfsfix -n" "$src_part" "$dst_part"
      fi ;;
    *)
      if cmp -s -n "$slen" "$src_part" "$dst_part" && [ "$(stat -c %s "$dst_part")" -ge "$slen" ]; then
        line="$line $kind, byte-identical over $slen bytes"
      else
        if [ "$kind" = none ] || [ -z "$(head -c 65536 "$dst_part" | tr -d '\0')" ]; then
          bad "$what: not copied (the target partition does not hold the source's bytes)"
        else
          bad "$what: the target partition differs from the source's"
        fi
        line="$line $kind, DIFFERS"
      fi
      case "$kind" in
        exfat) ! have fsck.exfat || judge_checker exfat "fsck.exfat -n" "$src_part" "$dst_part" ;;
        ext) ! have e2fsck || judge_checker ext "e2fsck -fn" "$src_part" "$dst_part" ;;
      esac ;;
  esac
  [ $fail -eq 0 ] || line="partition at $sstart: $kind, FAILED its check"
  echo "$line" >> "$report"
  fail=$(( before | fail ))
done < "$work/pairs"
rm -f "$work/src-part.img" "$work/dst-part.img" "$work/src.tree" "$work/dst.tree"
exit $fail
