#!/usr/bin/env bash
# Pieces of the acceptance scripts (sourced after e2e_lib.sh): file-system images filled with the
# real tools, tree listings read back with the real tools, the target checks, and the run of one
# whole-disk clone through the window.
#
# Each acceptance script holds one Wine prefix of a small pool for its whole run (a lock beside the
# prefix), so that two of them never start two copies of Replikon under one wineserver.

export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

MiB=1048576

# accept_begin NAME [--tools "TOOL..."] [--fuse] [--cases "CASE..."] [-- ARGS...] : the tools the
# script needs (a missing one, or no FUSE device with --fuse, fails the script: tools/setup.sh
# installs them), the skip when ReplikonSim.exe is not built, the work and artifact folders, the
# lock, the environment. ACC_CASES: the ARGS, or the default cases when there are none.
accept_begin() {
  ACC_NAME=$1
  E2E_LOG_PREFIX=$1
  shift
  local tools="xdotool Xvfb wine sfdisk python3 openssl import" fuse=0 defaults= t
  while [ $# -gt 0 ]; do
    case "$1" in
      --tools) tools+=" $2"; shift 2 ;;
      --fuse) fuse=1; shift ;;
      --cases) defaults=$2; shift 2 ;;
      --) shift; break ;;
      *) e2e_die "accept_begin: unknown option $1" ;;
    esac
  done
  for t in $tools; do
    command -v "$t" >/dev/null 2>&1 || e2e_die "FAIL: $t is missing (tools/setup.sh installs it)"
  done
  [ $fuse = 0 ] || [ -e /dev/fuse ] || e2e_die "FAIL: no FUSE device for ntfs-3g"
  ACC_CASES=("$@")
  [ ${#ACC_CASES[@]} -gt 0 ] || read -r -a ACC_CASES <<<"$defaults"
  ACC_EXE="${KVEX_BUILD_WIN32:-}/ReplikonSim.exe"
  [ -f "$ACC_EXE" ] || { echo "$ACC_NAME: skip: $ACC_EXE not built"; exit 77; }
  ACC_WORK="${KVEX_WORK:-/tmp}/e2e_$ACC_NAME"
  ACC_SHOTS="${KVEX_ARTIFACTS:-$ACC_WORK}/accept"
  rm -rf "$ACC_WORK"; mkdir -p "$ACC_WORK" "$ACC_SHOTS"
  # The tree listings leave out what the product promises never to copy, from its own table.
  ACC_EXCLUDED="$ACC_WORK/excluded.txt"
  e2e_excluded_list "$ACC_EXCLUDED" || { echo "$ACC_NAME: FAIL: no list of the never-copied entries"; exit 1; }
  if [ -n "${E2E_PREFIX:-}" ]; then
    exec 8>"$E2E_PREFIX.e2e-lock"
    flock 8
    E2E_PREFIX_HELD=1
  else
    e2e_take_prefix "$KVEX_BUILD_WIN32/wineprefix-accept"
  fi
}

accept_start_env() {
  e2e_start_env "$KVEX_BUILD_WIN32"
  accept_language ENG
}

# accept_language CODE : the language the next start of Replikon shows.
accept_language() {
  export E2E_LANG="$1"  # e2e_launch writes this code into the settings file at every start
  local dir="$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon"
  mkdir -p "$dir"
  printf '[Display]\r\nLang=%s\r\n' "$1" > "$dir/Replikon.ini"
}

# ---------------------------------------------------------------------------------------------
# Disks

# accept_write_table DISK SECTOR-SIZE TABLE-LINES : an MBR table written by sfdisk in sectors of
# the given size (through a loop device of that sector size for other than 512 bytes).
accept_write_table() {
  local disk=$1 ss=$2 lines=$3 dev rc
  if [ "$ss" = 512 ]; then
    printf 'label: dos\n%b' "$lines" | sfdisk -q "$disk" >/dev/null 2>&1
    return
  fi
  dev="$(losetup -f --show -b "$ss" "$disk")" || return 1
  printf 'label: dos\n%b' "$lines" | sfdisk -q "$dev" >/dev/null 2>&1
  rc=$?
  losetup -d "$dev"
  return $rc
}

# accept_disk IMAGE BYTES TABLE-LINES : a 512-byte-sector image with an MBR table written by sfdisk.
accept_disk() {
  rm -f "$1"; truncate -s "$2" "$1"
  accept_write_table "$1" 512 "$3"
}

# accept_empty_disk IMAGE BYTES SIGNATURE : an image with an empty table and its own signature
# (any sector size: the table sits in the first 512 bytes).
accept_empty_disk() {
  rm -f "$1"; truncate -s "$2" "$1"
  python3 -c "
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    f.seek(440); f.write(struct.pack('<I', int(sys.argv[2], 16))); f.seek(510); f.write(b'\x55\xaa')" "$1" "$3"
}

# accept_table_moved IMAGE SECTOR OTHER-SECTOR : the image's table (in SECTOR-byte sectors) as it
# reads in sectors of OTHER-SECTOR bytes with every partition at the same byte position (sizes
# rounded up to whole sectors).
accept_table_moved() {
  local start size type
  e2e_table "$1" "$2" | while read -r start size type; do
    echo "$(( start * $2 / $3 )) $(( (size * $2 + $3 - 1) / $3 )) $type"
  done
}

# accept_part_out IMAGE START COUNT FILE [SECTOR] : one partition copied out of a disk image.
accept_part_out() {
  local bs=${5:-512}
  dd if="$1" of="$4" bs="$bs" skip="$2" count="$3" status=none || return 1
  # A short copy (a full disk, a short image) must not pass for the partition.
  [ "$(stat -c %s "$4")" -eq $(( $3 * bs )) ]
}

# ---------------------------------------------------------------------------------------------
# FAT

# accept_fat_part FILE SECTORS FAT-BITS CLUSTER-SECTORS LABEL HIDDEN : an empty FAT volume.
accept_fat_part() {
  rm -f "$1"; truncate -s $(( $2 * 512 )) "$1"
  mkfs.fat -F "$3" -s "$4" -h "$6" -n "$5" "$1" >/dev/null 2>&1
}

# accept_fat_fill FILE CLUSTER-BYTES SEED [small] : the tree the FAT clone must keep, and the entries
# it must leave out. "small" leaves out the bulk (for the machines that test placement only).
accept_fat_fill() {
  local img=$1 cl=$2 seed=$3 small=${4:-}
  local t="$ACC_WORK/fill.$seed"
  rm -rf "$t"; mkdir -p "$t/first" "$t/tree"
  local i
  if [ -z "$small" ]; then
    # Holes of three clusters between kept files; the large file written next fills them.
    for i in $(seq 10 25); do e2e_random_file "$t/first/HOLE$i.BIN" $(( cl * 3 )) "$seed-h$i"; done
    mcopy -i "$img" "$t/first"/* :: || return 1
    mdel -i "$img" $(for i in $(seq 10 2 25); do echo "::HOLE$i.BIN"; done) || return 1
    e2e_random_file "$t/tree/Large fragmented file.dat" $(( cl * 45 + 77 )) "$seed-frag"
  fi
  local d="$t/tree"
  mkdir -p "$d/Level one/level two/Level three/level four/Level five" "$d/emptydir" "$d/sub/emptier" \
           "$d/Документы/日本語のフォルダ" "$d/RECYCLER/S-1-5-21-1000/Dc1" "$d/many"
  e2e_random_file "$d/Level one/level two/Level three/level four/Level five/deep file.txt" 4321 "$seed-deep"
  e2e_random_file "$d/Level one/top.txt" 999 "$seed-top"
  e2e_random_file "$d/readme.txt" 300 "$seed-readme"
  e2e_random_file "$d/makefile" 77 "$seed-make"
  e2e_random_file "$d/sub/notes.doc" 2000 "$seed-notes"
  e2e_random_file "$d/Ünïcødé – ñame wïth àccents.txt" 1000 "$seed-uni"
  e2e_random_file "$d/Документы/日本語のフォルダ/ファイル名.txt" 5000 "$seed-jp"
  e2e_random_file "$d/A very long file name that needs several directory entries of its own.bin" 3333 "$seed-long"
  : > "$d/empty.dat"
  : > "$d/sub/empty file"
  e2e_random_file "$d/one cluster.bin" "$cl" "$seed-one"
  e2e_random_file "$d/cluster plus one.bin" $(( cl + 1 )) "$seed-plus"
  e2e_random_file "$d/PAGEFILE.SYS" $(( cl * 6 )) "$seed-page"
  e2e_random_file "$d/RECYCLER/S-1-5-21-1000/Dc1/old.txt" 5000 "$seed-rec"
  e2e_random_file "$d/RECYCLER/S-1-5-21-1000/INFO2" 820 "$seed-info"
  for i in $(seq 0 29); do e2e_random_file "$d/many/file number $i.txt" $(( i * 53 + 1 )) "$seed-m$i"; done
  mcopy -s -i "$img" "$d"/* :: || return 1
  # Deleted entries (short and long names) the walk must pass over.
  mdel -i "$img" '::many/file number 3.txt' '::many/file number 17.txt' '::sub/notes.doc' || return 1
  rm -rf "$t"
}

# accept_fat_tree FILE : one line per directory and file (path, size, sha256) and the label, read
# back with mtools; the entries the clone leaves out are not listed.
accept_fat_tree() {
  local out="$ACC_WORK/tree.out"
  rm -rf "$out"; mkdir -p "$out"
  echo "label $(mlabel -s -i "$1" :: 2>&1)"
  mcopy -s -n -m -i "$1" '::*' "$out/" 2>/dev/null || echo "mcopy failed"
  python3 - "$out" "$ACC_EXCLUDED" <<'EOF'
import hashlib, os, sys
root, listed = sys.argv[1], [l.split(None, 1)[1].strip() for l in open(sys.argv[2]) if l.startswith('root ')]
folders = {x[:-1].lower() for x in listed if x.endswith('/')}
files = {x.lower() for x in listed if not x.endswith('/')}
dirs_out, files_out = [], []
for d, dirs, names in os.walk(root):
    if os.path.samefile(d, root):
        dirs[:] = [x for x in dirs if x.lower() not in folders]
        names = [x for x in names if x.lower() not in files]
    for x in dirs:
        dirs_out.append('D ./' + os.path.relpath(os.path.join(d, x), root))
    for x in names:
        p = os.path.join(d, x)
        files_out.append('F ./%s %d %s' % (os.path.relpath(p, root), os.path.getsize(p),
                                          hashlib.sha256(open(p, 'rb').read()).hexdigest()))
print('\n'.join(sorted(dirs_out) + sorted(files_out)))
EOF
  rm -rf "$out"
}

# accept_fat_listing FILE : path, size and hash of every file of a FAT volume, read back with mtools.
accept_fat_listing() {
  local d="$ACC_WORK/fat-out"
  rm -rf "$d"; mkdir -p "$d"
  mcopy -s -n -m -i "$1" '::*' "$d/" 2>/dev/null
  (cd "$d" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
  rm -rf "$d"
}

# accept_fat_check NAME PART-FILE EXPECTED-TREE-FILE : fsck.fat clean and the tree as expected.
accept_fat_check() {
  local out
  out="$(fsck.fat -n "$2" 2>&1)" || e2e_bad "$1: fsck.fat: $(tail -n3 <<<"$out" | tr '\n' ' ')"
  grep -qi 'differ\|error\|invalid\|bad ' <<<"$out" && e2e_bad "$1: fsck.fat reports: $(tr '\n' ' ' <<<"$out")"
  accept_fat_tree "$2" > "$ACC_WORK/tree.now"
  if ! cmp -s "$3" "$ACC_WORK/tree.now"; then
    e2e_bad "$1: tree differs from the source's"
    diff "$3" "$ACC_WORK/tree.now" | head -n 12 >&2
  fi
  # The excluded entries are gone.
  local n
  while read -r n; do
    mdir -i "$2" "::${n%/}" >/dev/null 2>&1 && e2e_bad "$1: ${n%/} copied"
  done < <(sed -n 's/^root //p' "$ACC_EXCLUDED")
  return 0
}

# ---------------------------------------------------------------------------------------------
# NTFS

# accept_ntfs_part FILE SECTORS HIDDEN LABEL : an empty NTFS volume (4 KiB clusters).
accept_ntfs_part() {
  rm -f "$1"; truncate -s $(( $2 * 512 )) "$1"
  mkntfs -F -q -Q -c 4096 -p "$3" -H 255 -S 63 -L "$4" "$1" >/dev/null 2>&1
}

# accept_ntfs_fill FILE SEED [small] : fills the volume through the ntfs-3g mount.
accept_ntfs_fill() {
  local mnt="$ACC_WORK/mnt.fill"
  mkdir -p "$mnt"
  ntfs-3g -o streams_interface=xattr "$1" "$mnt" 2>/dev/null || return 1
  python3 - "$mnt" "$2" "${3:-}" <<'EOF'
import os, sys, random
root, seed, small = sys.argv[1], sys.argv[2], sys.argv[3] == 'small'
rnd = random.Random(seed)
def data(n): return rnd.randbytes(n)
def w(path, content):
    p = os.path.join(root, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, 'wb') as f: f.write(content)
w('Level one/level two/Level three/level four/deep file.txt', data(4321))
w('Level one/top.txt', data(999))
w('Ünïcødé – ñame wïth àccents.txt', data(1000))
w('Документы/日本語のフォルダ/ファイル名.txt', data(5000))
w('A' + 'n extremely long file name ' * 8 + '.bin', data(3333))
w('empty.txt', b'')
os.makedirs(os.path.join(root, 'empty dir'), exist_ok=True)
w('small resident.txt', b'fits in its record')
w('pagefile.sys', data(300000))
w('hiberfil.sys', data(200000))
w('$RECYCLE.BIN/S-1-5-21-1000/$R0ABCDE.txt', data(5000))
w('$RECYCLE.BIN/S-1-5-21-1000/$I0ABCDE.txt', data(544))
if not small:
    for i in range(2500):
        w('many/entry number %05d with a longer name.txt' % i, data(i % 900))
    with open(os.path.join(root, 'sparse.bin'), 'wb') as f:
        f.truncate(16 * 1024 * 1024)
        f.seek(5 * 1024 * 1024); f.write(data(20000))
        f.seek(16 * 1024 * 1024 - 7); f.write(b'the end')
    w('streams.txt', b'main stream')
    os.setxattr(os.path.join(root, 'streams.txt'), 'user.first', data(700))
    os.setxattr(os.path.join(root, 'streams.txt'), 'user.second', data(12000))
    w('Level one/linked.txt', data(2222))
    os.link(os.path.join(root, 'Level one/linked.txt'), os.path.join(root, 'many/link in many.txt'))
    # Grown in turns with a second file, so its data lies in many runs.
    a = open(os.path.join(root, 'fragmented.bin'), 'wb'); b = open(os.path.join(root, 'filler.bin'), 'wb')
    for i in range(40):
        a.write(data(36864)); a.flush(); os.fsync(a.fileno())
        b.write(data(4096)); b.flush(); os.fsync(b.fileno())
    a.close(); b.close()
    os.remove(os.path.join(root, 'filler.bin'))
    for i in range(12):
        w('deleted %d.txt' % i, data(3000))
    for i in range(12):
        os.remove(os.path.join(root, 'deleted %d.txt' % i))
    os.remove(os.path.join(root, 'many/entry number 00007 with a longer name.txt'))
EOF
  local rc=$?
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null
  return $rc
}

# accept_ntfs_tree FILE : one line per directory and file (path, size, blocks, sha256, link count,
# record number, named streams) read through a read-only ntfs-3g mount; the excluded entries and
# the system files are not listed.
accept_ntfs_tree() {
  local mnt="$ACC_WORK/mnt.tree"
  mkdir -p "$mnt"
  ntfs-3g -o ro,streams_interface=xattr "$1" "$mnt" 2>/dev/null || { echo "mount failed"; return 1; }
  python3 - "$mnt" "$ACC_EXCLUDED" <<'EOF'
import os, sys, hashlib
root = sys.argv[1]
listed = [l.split(None, 1)[1].strip() for l in open(sys.argv[2]) if l.startswith('root ')]
skip_dirs = {x[:-1].lower() for x in listed if x.endswith('/')}
skip_files = {x.lower() for x in listed if not x.endswith('/')}
out = []
for d, dirs, files in os.walk(root):
    if os.path.samefile(d, root):
        dirs[:] = [x for x in dirs if x.lower() not in skip_dirs and not x.startswith('$')]
        files = [x for x in files if x.lower() not in skip_files and not x.startswith('$')]
    for name in dirs:
        p = os.path.join(d, name)
        out.append('D %s ino=%d' % (os.path.relpath(p, root), os.lstat(p).st_ino))
    for name in files:
        p = os.path.join(d, name); st = os.lstat(p)
        h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
        streams = ','.join('%s:%s' % (x, hashlib.sha256(os.getxattr(p, x)).hexdigest()[:16])
                           for x in sorted(os.listxattr(p)) if x.startswith('user.'))
        out.append('F %s size=%d blocks=%d sha=%s links=%d ino=%d streams=%s' %
                   (os.path.relpath(p, root), st.st_size, st.st_blocks, h, st.st_nlink, st.st_ino, streams))
print('\n'.join(sorted(out)))
EOF
  local rc=$?
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null
  return $rc
}

# accept_ntfs_check NAME PART-FILE EXPECTED-TREE-FILE : mounts, same tree and records, ntfsfix clean.
accept_ntfs_check() {
  accept_ntfs_tree "$2" > "$ACC_WORK/tree.now" || { e2e_bad "$1: the target does not mount with ntfs-3g"; return; }
  if ! cmp -s "$3" "$ACC_WORK/tree.now"; then
    e2e_bad "$1: tree differs from the source's"
    diff "$3" "$ACC_WORK/tree.now" | head -n 12 >&2
  fi
  local out
  out="$(ntfsfix -n "$2" 2>&1)" || e2e_bad "$1: ntfsfix -n: $(tr '\n' ' ' <<<"$out")"
  grep -qi 'corrupt\|error\|fail' <<<"$out" && e2e_bad "$1: ntfsfix -n reports: $(tr '\n' ' ' <<<"$out")"
  local root n
  root="$(ntfsls -a -s "$2" 2>&1)"
  grep -qx 'Level one' <<<"$root" || e2e_bad "$1: ntfsls does not list the root"
  while read -r n; do
    grep -qixF "${n%/}" <<<"$root" && e2e_bad "$1: ${n%/} copied"
  done < <(sed -n 's/^root //p' "$ACC_EXCLUDED")
  return 0
}

# ---------------------------------------------------------------------------------------------
# exFAT

# accept_exfat_check NAME SOURCE-PART TARGET-PART : byte equality and fsck.exfat clean.
accept_exfat_check() {
  cmp -s "$2" "$3" || e2e_bad "$1: exFAT partition differs from the source's"
  fsck.exfat -n "$3" >/dev/null 2>&1 || e2e_bad "$1: fsck.exfat -n on the target partition"
}

# ---------------------------------------------------------------------------------------------
# One clone through the window

# accept_clone NAME SOURCE TARGET [SECTOR] [machine lines...] : makes the machine, starts Replikon,
# Start, the confirmation's Start, the end message (MESSAGE), closes Replikon; the write audit in
# $ACC_WORK/NAME.audit. ACC_CHIP names another dock chip (2352:2339: no in-dock copy).
accept_clone() {
  local name=$1 src=$2 tgt=$3 ts=${4:-512}
  shift 4 2>/dev/null || shift $#
  MESSAGE=
  e2e_machine "$ACC_WORK/$name.machine" "${ACC_CHIP:-2551}" "$src" "$tgt" "$ts" "$@"
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  if ! e2e_run_clone "$ACC_SHOTS" "$name"; then e2e_close_app; return 1; fi
  e2e_close_app
  [ -f "$ACC_WORK/$name.audit" ] && sed -i 's/\r$//' "$ACC_WORK/$name.audit"
  # The debug channel shows bytes beyond ASCII as \xNN escapes.
  MESSAGE="$(printf '%b' "$(e2e_message)")"
  e2e_say "$name: message '$MESSAGE'"
  return 0
}

# accept_clone_same_table NAME SOURCE TARGET BYTES SIGNATURE : a target of that size with an empty
# table of its own signature, cloned (accept_clone) onto 512-byte sectors: "Clone complete !", the
# source's table on the target and the target's signature kept. False when the clone did not run.
accept_clone_same_table() {
  local name=$1 src=$2 tgt=$3
  accept_disk "$tgt" "$4" "label-id: $5\n"
  accept_clone "$name" "$src" "$tgt" 512 || return 1
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"
  [ "$(e2e_table "$tgt")" = "$(e2e_table "$src")" ] || e2e_bad "$name: table differs: $(e2e_table "$tgt" | tr '\n' ';')"
  [ "$(e2e_label_id "$tgt")" = "$5" ] || e2e_bad "$name: signature $(e2e_label_id "$tgt")"
  return 0
}

# accept_common NAME SOURCE SOURCE-HASH TARGET [SECTOR] : the source is unchanged and never written
# (but for the dock's bay probe of sector 62, which puts the sector back), and every write of the
# target lies in its table or partitions.
accept_common() {
  local name=$1 src=$2 hash=$3 tgt=$4 ts=${5:-512} audit="$ACC_WORK/$1.audit"
  [ "$(sha256sum < "$src")" = "$hash" ] || e2e_bad "$name: the source image changed"
  grep -qx end "$audit" 2>/dev/null || { e2e_bad "$name: no write audit"; return; }
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$audit" | wc -l)" -eq 0 ] || e2e_bad "$name: the source was written"
  [ "$(awk '$1 == "target"' "$audit" | wc -l)" -gt 0 ] || e2e_bad "$name: the audit shows no write of the target"
  # The boot track, in sectors of the target, ends below the first partition and at 63 at most.
  e2e_allowed_areas "$tgt" "$ts" |
    awk 'NR == 1 { next } { print; if (low == "" || $1 < low) low = $1 }
         END { n = low == "" ? 1 : low; if (n > 63) n = 63; print 0, n }' > "$ACC_WORK/$name.areas"
  e2e_audit_within "$audit" target "$ACC_WORK/$name.areas" >&2 || e2e_bad "$name: writes outside the target's table and partitions"
}

# accept_check_question NAME PATTERN|none : the confirmation's words say the target is erased and name
# the sizes that change (a pattern), or none when none changes.
accept_check_question() {  # name pattern|none
  local q; q="$(tr -d '\r' < "$E2E_OUT" | sed -n 's/.*Replikon question: \(.*\)".*/\1/p' | tail -n1)"
  [ -n "$q" ] || { e2e_bad "$1: the confirmation's text was not seen"; return; }
  if [ "$2" != none ]; then
    grep -qx "Do you want start clone ?  Everything on the target disk will be erased\. .*  The clone changes these partition sizes: $2" <<<"$q" ||
      e2e_bad "$1: the confirmation does not name the sizes that change: '$q'"
  else
    grep -q 'partition sizes' <<<"$q" && e2e_bad "$1: the confirmation names sizes although none changes: '$q'"
  fi
  return 0
}

# accept_tick_whole_disk SHOTS NAME : ticks "Use the whole target disk" (bottom left, under the
# separator line) before Start (an E2E_BEFORE_START command).
accept_tick_whole_disk() {  # shots name
  local w ch ini="$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon/Replikon.ini"
  w="$(e2e_main_window)"; ch="$(awk '{print $5}' <<<"$w")"
  e2e_click "$w" 197 $(( ch - 64 + 12 + 4 + 8 ))
  e2e_wait 60 grep -q 'WholeDisk=1' "$ini" || { e2e_bad "$2: the check box did not reach the settings file"; return 1; }
  sleep 1
  e2e_shot "$(e2e_main_window)" "$1/$2-whole-disk-ticked.png"
}

# accept_too_small NAME SOURCE TARGET SECTOR MISSING : the window with a target too small for the
# source's data: Start stays disabled (no confirmation after two clicks), the page names exactly
# MISSING bytes and says the target is too small, and nothing is written onto the target (but for
# the dock's bay probe, which puts sector 62 back). A screenshot of the page is kept.
accept_too_small() {
  local name=$1 src=$2 tgt=$3 ts=$4 missing=$5 hash
  hash="$(sha256sum < "$tgt")"
  e2e_machine "$ACC_WORK/$name.machine" 2551 "$src" "$tgt" "$ts"
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  e2e_bring_up "$name" || { e2e_close_app; return; }
  e2e_click_bottom_right; sleep 2; e2e_click_bottom_right
  e2e_wait 5 e2e_has_dialog && e2e_bad "$name: Start opened the confirmation"
  e2e_shot_painted "$(e2e_main_window)" "$ACC_SHOTS/$name-start-disabled.png"
  local said; said="$(tr -d '\r' < "$E2E_OUT" | sed -n 's/.*Replikon page: \(.*\)".*/\1/p' | tail -n1)"
  e2e_say "$name: the page says '$said'"
  local shown; shown="$(sed -n 's/.*: \([0-9 ]*\) (.*/\1/p' <<<"$said" | tr -d ' ')"
  [ "$shown" = "$missing" ] || e2e_bad "$name: the page names '$shown' missing bytes, the Start rule $missing"
  grep -q 'The target disk is too small' <<<"$said" || e2e_bad "$name: the page does not say the target is too small"
  e2e_close_app
  sed -i 's/\r$//' "$ACC_WORK/$name.audit" 2>/dev/null
  grep -qx end "$ACC_WORK/$name.audit" || e2e_bad "$name: no write audit"
  [ "$(awk '$1 == "target" && !($2 == 62 && $3 == 1)' "$ACC_WORK/$name.audit" | wc -l)" -eq 0 ] ||
    e2e_bad "$name: the target was written"
  [ "$(sha256sum < "$tgt")" = "$hash" ] || e2e_bad "$name: the target image changed"
}

# ---------------------------------------------------------------------------------------------
# Windows other than the main window and its dialogs

# accept_window TITLE-REGEX : "id x y w h" of the first visible top-level window so titled.
accept_window() {
  local id
  for id in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    [ "$WIDTH" -gt 50 ] || continue
    echo "$id $X $Y $WIDTH $HEIGHT"; return 0
  done
  return 1
}
accept_has_window() { accept_window "$1" >/dev/null; }
accept_no_window() { ! accept_window "$1" >/dev/null; }

# accept_header_button N : clicks the Nth round button of the header counted from the right
# (1 help, 2 about, 3 setting): 22 wide, 4 apart, the row 8 from the right edge, 36 from the top.
accept_header_button() {
  local w cw; w="$(e2e_main_window)"
  [ -n "$w" ] || return 1
  cw="$(awk '{print $4}' <<<"$w")"
  e2e_click "$w" $(( cw - 8 - 22 * $1 - 4 * ($1 - 1) + 11 )) 47
}

# accept_machine_nodock FILE : a computer with its own disk and no dock.
accept_machine_nodock() {
  local sys="${1%.machine}-system.img"
  truncate -s 16M "$sys"
  printf 'label: dos\nlabel-id: 0x5eed0c03\nstart=2048, type=7, bootable\n' | sfdisk -q "$sys"
  {
    echo "machine windows=C:\\WINDOWS"
    echo "controller hc0 ports=4"
    echo "disk system on=sata image=\"$(winepath -w "$sys" 2>/dev/null || echo "$sys")\" model=\"KVEX SSD 16\""
    echo "volume C on=system:1 label=SYSTEM fs=NTFS"
  } > "$1"
}

# accept_shot "id x y w h" FILE : a screenshot of a window once it has been painted (more than two
# colours), retried for up to ten seconds.
accept_shot() {
  local i
  for i in $(seq 1 20); do
    e2e_shot "$1" "$2"
    [ "$(identify -format %k "$2" 2>/dev/null || echo 0)" -gt 2 ] && return 0
    sleep 0.1
  done
  return 1
}
