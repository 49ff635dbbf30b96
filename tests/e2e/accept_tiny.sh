#!/usr/bin/env bash
# Partitions too small for the disk row, cloned through the real window of ReplikonSim.exe under
# Wine: a 16- and a 40-sector partition (random data) between an ext4 volume and a partition of
# random data, 512->512, 512->4096 and 4096->512 bytes a sector. "Clone complete !", the table
# read in the target's sectors places every partition at its source's byte position, every
# partition is byte-identical, ext4 passes e2fsck -fn, and no write lies outside the table and
# partitions. Case "drawn": a 200-sector partition, drawn on the 512-byte source, too small to be
# drawn as 25 sectors on the 4096-byte target.
# Usage: accept_tiny.sh [same|to4096|to512|drawn ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_tiny --tools "mkfs.ext4 e2fsck losetup cmp dd" --cases "same to4096 to512 drawn" -- "$@"

# bytes IMAGE BYTE-OFFSET BYTES : the bytes of a range
bytes() { dd if="$1" bs=512 skip=$(( $2 / 512 )) count=$(( $3 / 512 )) status=none; }

run_case() {  # name source-sector target-sector [sectors of the third partition]
  local name=$1 ss=$2 ts=$3 third=${4:-40}
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  # kind start size (in source sectors)
  local parts=("ext4 $(( MiB / ss )) $(( 16 * MiB / ss ))"
               "data $(( 17 * MiB / ss )) 16"
               "data $(( 17 * MiB / ss + 16 )) $third"
               "data $(( 18 * MiB / ss )) $(( 16 * MiB / ss ))")
  local lines="label-id: 0x5eed1803\n" p n=0
  rm -f "$src"; truncate -s $(( 40 * MiB )) "$src"
  for p in "${parts[@]}"; do
    set -- $p
    lines+="start=$2, size=$3, type=$([ "$1" = ext4 ] && echo 83 || echo da)\n"
  done
  accept_write_table "$src" "$ss" "$lines" || { e2e_bad "$name: the source table cannot be written"; return; }
  for p in "${parts[@]}"; do
    set -- $p
    n=$(( n + 1 ))
    local f="$ACC_WORK/$name-p$n.img"
    if [ "$1" = ext4 ]; then
      local tree="$ACC_WORK/tree"
      rm -rf "$tree"; mkdir -p "$tree/home"
      e2e_random_file "$tree/home/notes.txt" 345678 "$name-notes"
      rm -f "$f"; truncate -s $(( $3 * ss )) "$f"
      mkfs.ext4 -q -F -b 1024 -d "$tree" "$f" >/dev/null 2>&1 || { e2e_bad "$name: mkfs.ext4"; return; }
      rm -rf "$tree"
    else
      e2e_random_file "$f" $(( $3 * ss )) "$name-p$n"
    fi
    dd if="$f" of="$src" bs=512 seek=$(( $2 * ss / 512 )) conv=notrunc status=none
  done
  local src_hash; src_hash="$(sha256sum < "$src")"
  accept_empty_disk "$tgt" $(( 48 * MiB )) 7a7a1803

  E2E_SOURCE_SECTOR=$ss accept_clone "$name" "$src" "$tgt" "$ts" || { e2e_bad "$name: the clone did not run"; return; }
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"
  local want got
  want="$(accept_table_moved "$src" "$ss" "$ts")"
  got="$(e2e_table "$tgt" "$ts")"
  [ "$want" = "$got" ] || e2e_bad "$name: target table $(tr '\n' ';' <<<"$got") instead of $(tr '\n' ';' <<<"$want")"
  [ "$(wc -l <<<"$got")" -eq 4 ] || e2e_bad "$name: $(wc -l <<<"$got") partitions on the target"
  n=0
  for p in "${parts[@]}"; do
    set -- $p
    n=$(( n + 1 ))
    cmp -s <(bytes "$src" $(( $2 * ss )) $(( $3 * ss ))) <(bytes "$tgt" $(( $2 * ss )) $(( $3 * ss ))) ||
      e2e_bad "$name: partition $n ($3 sectors of $ss bytes) differs on the target"
    if [ "$1" = ext4 ]; then
      local t="$ACC_WORK/$name-t$n.img" out
      bytes "$tgt" $(( $2 * ss )) $(( $3 * ss )) > "$t"
      out="$(e2fsck -fn "$t" 2>&1)" || e2e_bad "$name: e2fsck -fn: $(tr '\n' ' ' <<<"$out" | head -c 400)"
      rm -f "$t"
    fi
  done
  accept_common "$name" "$src" "$src_hash" "$tgt" "$ts"
  if [ $E2E_FAIL -eq 0 ]; then rm -f "$src" "$tgt" "$ACC_WORK/$name"-p*.img; fi
}

accept_start_env
for c in "${ACC_CASES[@]}"; do
  case "$c" in
    same) run_case same 512 512 ;;
    to4096) run_case to4096 512 4096 ;;
    to512) run_case to512 4096 512 ;;
    drawn) run_case drawn 512 4096 200 ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
