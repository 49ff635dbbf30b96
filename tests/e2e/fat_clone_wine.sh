#!/usr/bin/env bash
# The Windows build's FAT clone under Wine: FAT12, FAT16 and FAT32 partitions made with mkfs.fat
# and filled with mtools are cloned onto equal and larger target partitions by the win32
# fat_clone_test.exe; every target must pass fsck.fat -n and read back (names, sizes, contents,
# directories, label) as the source minus PAGEFILE.SYS and RECYCLER\.
set -uo pipefail
export LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1

for t in mkfs.fat fsck.fat mcopy mdel mlabel sha256sum; do
  command -v "$t" >/dev/null || { echo "skip: $t missing"; exit 77; }
done
exe="${KVEX_BUILD_WIN32:-}/tests/fat_clone_test.exe"
[ -f "$exe" ] || { echo "skip: $exe not built"; exit 77; }
[ -n "${KVEX_WINE:-}" ] || { echo "skip: no Wine wrapper"; exit 77; }

work="${KVEX_WORK:-/tmp}/e2e_fat_clone"
rm -rf "$work"; mkdir -p "$work"
fail=0
say() { echo "fat_clone_wine: $*"; }
bad() { say "FAIL: $*"; fail=1; }

# One line per directory and per file (path, size, hash) of a volume, read with mtools.
manifest() {  # image offset-bytes
  local out="$work/tree"
  rm -rf "$out"; mkdir -p "$out"
  mcopy -s -n -m -i "$1@@$2" '::*' "$out/" || { echo "mcopy failed"; return; }
  (cd "$out" && find . -mindepth 1 -type d -printf 'D %p\n' | sort
   cd "$out" && find . -type f -printf '%p\0' | sort -z | xargs -0 -r sha256sum |
     while read -r h f; do printf 'F %s %s %s\n' "$f" "$(stat -c %s "$f")" "$h"; done)
}

rand() { head -c "$2" /dev/urandom > "$1"; }

make_source() {  # image fat-type MiB cluster-sectors
  local img=$1 type=$2 mib=$3 spc=$4 start=2048
  truncate -s $(( (start + mib * 2048) * 512 )) "$img"
  mkfs.fat -F "$type" -s "$spc" --offset=$start -n SRCVOLUME "$img" $(( mib * 1024 )) >/dev/null || return 1
  local at="$img@@$(( start * 512 ))" cl=$(( spc * 512 )) src="$work/src" fill="$work/fill"
  rm -rf "$src" "$fill"; mkdir -p "$src" "$fill"
  for i in $(seq 0 23); do rand "$fill/F$i.BIN" $(( cl * 3 )); done
  mcopy -i "$at" "$fill"/* :: || return 1
  mdel -i "$at" $(for i in $(seq 0 2 23); do echo "::F$i.BIN"; done) || return 1
  rand "$src/big fragmented file.dat" $(( cl * 40 + 123 ))
  rand "$src/readme.txt" 300
  rand "$src/MAKEFILE" 77
  rand "$src/Ünïcødé – 日本語 ñame.txt" 1000
  : > "$src/empty.dat"
  rand "$src/one cluster.bin" $cl
  rand "$src/cluster plus one.bin" $(( cl + 1 ))
  rand "$src/PAGEFILE.SYS" $(( cl * 5 ))
  mkdir -p "$src/RECYCLER/S-1-5-21/sub" "$src/emptydir" "$src/a/b/c/d/e/f" "$src/Docs/Long directory name" "$src/many"
  rand "$src/RECYCLER/S-1-5-21/Dc1.txt" 5000
  rand "$src/a/b/c/d/e/f/deep file.txt" 4321
  rand "$src/Docs/Long directory name/Résumé.doc" $(( cl * 2 - 1 ))
  for i in $(seq 0 59); do rand "$src/many/file number $i.txt" $(( i * 37 )); done
  mcopy -s -i "$at" "$src"/* :: || return 1
  mdel -i "$at" '::many/file number 3.txt' '::many/file number 17.txt' || return 1
}

clone_case() {  # name fat-type source-MiB cluster-sectors target-MiB
  local name=$1 type=$2 mib=$3 spc=$4 tmib=$5
  local src="$work/$name.src.img" dst="$work/$name.dst.img" tstart=63
  make_source "$src" "$type" "$mib" "$spc" || { bad "$name: source not made"; return; }
  local expect; expect="$(manifest "$src" $(( 2048 * 512 )) | grep -v -e ' ./PAGEFILE.SYS ' -e '^D ./RECYCLER' -e ' ./RECYCLER/')"
  grep -q 'F ./readme.txt 300 ' <<<"$expect" || { bad "$name: source tree incomplete"; return; }
  local hash; hash="$(sha256sum < "$src")"
  local tsec=$(( tmib * 2048 ))
  head -c $(( (tstart + tsec + 64) * 512 )) /dev/zero | tr '\0' '\253' > "$dst"

  local log="$work/$name.log"
  KVEX_FAT_SOURCE="$src" KVEX_FAT_SOURCE_START=2048 KVEX_FAT_SOURCE_SECTORS=$(( mib * 2048 )) \
  KVEX_FAT_TARGET="$dst" KVEX_FAT_TARGET_START=$tstart KVEX_FAT_TARGET_SECTORS=$tsec KVEX_FAT_EXPECT=0 \
    "$KVEX_WINE" "$exe" --gtest_also_run_disabled_tests --gtest_filter='FatClonePrepared.*' > "$log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ] || ! grep -q 'PASSED.*1 test' "$log" || grep -q SKIPPED "$log"; then
    bad "$name: clone under Wine failed (rc $rc)"; tr -d '\r' < "$log" | tail -20; return
  fi
  dd if="$dst" of="$work/part.img" bs=512 skip=$tstart count=$tsec status=none
  local fsck; fsck="$(fsck.fat -n "$work/part.img" 2>&1)" || bad "$name: fsck.fat: $fsck"
  [ "$(manifest "$dst" $(( tstart * 512 )))" = "$expect" ] || bad "$name: tree differs"
  [ "$(mlabel -s -i "$dst@@$(( tstart * 512 ))" ::)" = "$(mlabel -s -i "$src@@$(( 2048 * 512 ))" ::)" ] ||
    bad "$name: label differs"
  cmp -s <(head -c $(( tstart * 512 )) "$dst") <(head -c $(( tstart * 512 )) /dev/zero | tr '\0' '\253') ||
    bad "$name: written before the partition"
  cmp -s <(tail -c $(( 64 * 512 )) "$dst") <(head -c $(( 64 * 512 )) /dev/zero | tr '\0' '\253') ||
    bad "$name: written after the partition"
  [ "$(sha256sum < "$src")" = "$hash" ] || bad "$name: source changed"
  say "$name: $(tail -n1 <<<"$fsck")"
  rm -f "$src" "$dst" "$work/part.img"
}

clone_case fat12 12 4 4 4
clone_case fat12_larger 12 4 4 12
clone_case fat16_larger 16 40 4 200
clone_case fat32 32 80 1 80
clone_case fat32_larger 32 80 1 240
exit $fail
