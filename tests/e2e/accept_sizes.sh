#!/usr/bin/env bash
# Targets of other sizes, cloned through the real window of ReplikonSim.exe under Wine. The source
# is a 1 GiB disk: NTFS of 767 MiB with about 200 MiB in use (filled through ntfs-3g), FAT32 of
# 255 MiB behind it (filled with mtools).
#   shrink     onto 512 MiB: both volumes shrink, the FAT32 partition moves forward;
#   to4096     the same onto 512 MiB with 4096-byte sectors (the FAT32 volume of 2 KiB clusters
#              gets the room FAT32 needs with 4 KiB clusters, the NTFS volume shrinks);
#   whole      onto 3 GiB with "Use the whole target disk" ticked in the window: the NTFS volume
#              grows to take the free space, the FAT32 partition keeps its size and moves;
#   keep       onto 3 GiB without it: every partition keeps its place and size, as ever;
#   toosmall   onto 192 MiB: Start stays disabled, the page names the missing bytes, nothing is
#              written.
# Every clone: "Clone complete !", the target's table is the plan of the product's own Start rule
# (tools/start_rule_tool), the NTFS tree with record numbers, ntfsfix -n, ntfsls, fsck.fat -n and
# the mtools tree as the source's, the NTFS and FAT32 boot sectors declare their new partitions,
# the source untouched and every write inside the target's table and partitions. Screenshots of
# the page, the confirmation and the end message are kept.
# Usage: accept_sizes.sh [shrink|to4096|whole|keep|toosmall ...]   (default all)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
accept_begin accept_sizes
for t in mkfs.fat fsck.fat mcopy mlabel mkntfs ntfs-3g ntfsfix ntfsls; do
  command -v "$t" >/dev/null 2>&1 || e2e_die "$t is missing (tools/setup.sh installs it)"
done
[ -e /dev/fuse ] || e2e_die "no FUSE device for ntfs-3g"
RULE="${KVEX_BUILD_NATIVE:-$here/build/native}/start_rule_tool"
[ -x "$RULE" ] || e2e_die "$RULE was not built (tools/build.sh native)"
cases=("$@"); [ ${#cases[@]} -gt 0 ] || cases=(shrink to4096 whole keep toosmall)
MiB=1048576
NTFS_START=2048 NTFS_SECTORS=$(( 767 * 2048 ))
FAT_START=$(( 768 * 2048 )) FAT_SECTORS=$(( 255 * 2048 ))

# ---------------------------------------------------------------------------------------------
# The source disk

SRC="$ACC_WORK/source.img"
make_source() {
  accept_disk "$SRC" $(( 1024 * MiB )) \
    "label-id: 0x5eed2501\nstart=$NTFS_START, size=$NTFS_SECTORS, type=7, bootable\nstart=$FAT_START, size=$FAT_SECTORS, type=c\n" ||
    return 1
  local ntfs="$ACC_WORK/ntfs.part" fat="$ACC_WORK/fat.part" mnt="$ACC_WORK/mnt.big"
  accept_ntfs_part "$ntfs" "$NTFS_SECTORS" "$NTFS_START" SYSTEM || return 1
  accept_ntfs_fill "$ntfs" sizes-ntfs || return 1
  # About 200 MiB in use: a large file and a folder of medium ones.
  mkdir -p "$mnt"
  ntfs-3g "$ntfs" "$mnt" 2>/dev/null || return 1
  mkdir -p "$mnt/data"
  e2e_random_file "$mnt/data/large.bin" $(( 150 * MiB + 12345 )) sizes-large
  local i
  for i in $(seq 1 24); do e2e_random_file "$mnt/data/medium $i.bin" $(( 2 * MiB - i * 1000 )) "sizes-m$i"; done
  umount "$mnt" 2>/dev/null || fusermount -u "$mnt"
  accept_ntfs_tree "$ntfs" > "$ACC_WORK/ntfs.tree" || return 1
  # 2 KiB clusters: 255 MiB holds the 65525 clusters FAT32 needs.
  accept_fat_part "$fat" "$FAT_SECTORS" 32 4 DATA "$FAT_START" || return 1
  accept_fat_fill "$fat" 2048 sizes-fat || return 1
  accept_fat_tree "$fat" > "$ACC_WORK/fat.tree" || return 1
  dd if="$ntfs" of="$SRC" bs=1M seek=$(( NTFS_START / 2048 )) conv=notrunc,sparse status=none
  dd if="$fat" of="$SRC" bs=1M seek=$(( FAT_START / 2048 )) conv=notrunc,sparse status=none
  rm -f "$ntfs" "$fat"
}

# plan TARGET SECTOR [--whole-disk] : "start sectors" per partition in target sectors, from the
# product's Start rule; exit 2 when Start stays disabled (PLAN_TEXT holds the tool's words).
plan() {
  local tgt=$1 ts=$2; shift 2
  PLAN_TEXT="$("$RULE" --target-sector "$ts" "$@" "$SRC" "$tgt")"
  local rc=$?
  [ $rc -eq 0 ] || return $rc
  awk -v ts="$ts" '/^partition/ { print $6 / ts, $7 / ts }' <<<"$PLAN_TEXT"
}

# ---------------------------------------------------------------------------------------------
# Checks of a cloned target

# boot_sectors PART ntfs|fat : the volume's own count of sectors (NTFS at 40, FAT32 at 32).
boot_sectors() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read(512)
print(struct.unpack('<Q', b[40:48])[0] if sys.argv[2] == 'ntfs' else struct.unpack('<I', b[32:36])[0])
PY
}
# hidden_sectors PART : where the volume's boot sector says its partition starts (offset 28).
hidden_sectors() { python3 -c "import struct,sys; print(struct.unpack('<I', open(sys.argv[1],'rb').read(32)[28:32])[0])" "$1"; }

check_target() {  # name target sector expected-plan-lines
  local name=$1 tgt=$2 ts=$3 want=$4 got
  got="$(e2e_table "$tgt" "$ts")"
  [ "$(awk '{print $1, $2}' <<<"$got")" = "$(awk '{print $1, $2}' <<<"$want")" ] ||
    e2e_bad "$name: target table $(tr '\n' ';' <<<"$got") instead of the plan $(tr '\n' ';' <<<"$want")"
  local start sectors kind n=0
  while read -r start sectors _; do
    n=$(( n + 1 ))
    kind=$([ $n = 1 ] && echo ntfs || echo fat)
    local part="$ACC_WORK/$name-t$n.part"
    accept_part_out "$tgt" "$start" "$sectors" "$part" "$ts"
    if [ "$kind" = ntfs ]; then
      accept_ntfs_check "$name NTFS" "$part" "$ACC_WORK/ntfs.tree"
      [ "$(boot_sectors "$part" ntfs)" = $(( sectors - 1 )) ] ||
        e2e_bad "$name: the NTFS volume declares $(boot_sectors "$part" ntfs) sectors in a partition of $sectors"
    else
      accept_fat_check "$name FAT32" "$part" "$ACC_WORK/fat.tree"
      [ "$(boot_sectors "$part" fat)" = "$sectors" ] ||
        e2e_bad "$name: the FAT32 volume declares $(boot_sectors "$part" fat) sectors in a partition of $sectors"
    fi
    [ "$(hidden_sectors "$part")" = "$start" ] ||
      e2e_bad "$name: the $kind boot sector places its volume at sector $(hidden_sectors "$part"), the partition starts at $start"
    rm -f "$part"
  done <<<"$want"
}

# The confirmation's words: the sizes that change are named (a pattern), or none when none changes.
check_question() {  # name pattern|none
  local q; q="$(tr -d '\r' < "$E2E_OUT" | sed -n 's/.*Replikon question: \(.*\)".*/\1/p' | tail -n1)"
  [ -n "$q" ] || { e2e_bad "$1: the confirmation's text was not seen"; return; }
  if [ "$2" != none ]; then
    grep -qx "Do you want start clone ?  The clone changes these partition sizes: $2" <<<"$q" ||
      e2e_bad "$1: the confirmation does not name the sizes that change: '$q'"
  else
    grep -q 'partition sizes' <<<"$q" && e2e_bad "$1: the confirmation names sizes although none changes: '$q'"
  fi
  return 0
}

# Ticks "Use the whole target disk" (bottom left, under the separator line) before Start.
tick_whole_disk() {  # shots name
  local w ch ini="$WINEPREFIX/drive_c/ProgramData/KVEX/Replikon/Replikon.ini"
  w="$(e2e_main_window)"; ch="$(awk '{print $5}' <<<"$w")"
  e2e_click "$w" 197 $(( ch - 64 + 12 + 4 + 8 ))
  e2e_wait 10 grep -q 'WholeDisk=1' "$ini" || { e2e_bad "$2: the check box did not reach the settings file"; return 1; }
  sleep 1
  e2e_shot "$(e2e_main_window)" "$1/$2-whole-disk-ticked.png"
}

clone_case() {  # name target-MiB whole(0|1) [sector]
  local name=$1 tgt="$ACC_WORK/$1-target.img" whole=$3 ts=${4:-512} want
  accept_empty_disk "$tgt" $(( $2 * MiB )) 7a7a2502
  want="$(plan "$tgt" "$ts" $([ "$whole" = 1 ] && echo --whole-disk))" || { e2e_bad "$name: Start rule: $PLAN_TEXT"; return; }
  e2e_say "$name: plan $(tr '\n' ';' <<<"$want")"
  local hash; hash="$(sha256sum < "$SRC")"
  if [ "$whole" = 1 ]; then export E2E_BEFORE_START=tick_whole_disk; else unset E2E_BEFORE_START; fi
  accept_clone "$name" "$SRC" "$tgt" "$ts" || { e2e_bad "$name: the clone did not run"; return; }
  unset E2E_BEFORE_START
  [ "$MESSAGE" = "Clone complete !" ] || e2e_bad "$name: end message '$MESSAGE'"
  local src_parts; src_parts="$(printf '%s %s\n%s %s' $NTFS_START $NTFS_SECTORS $FAT_START $FAT_SECTORS)"
  read -r s1 n1 _ <<<"$(sed -n 1p <<<"$want")"; read -r s2 n2 _ <<<"$(sed -n 2p <<<"$want")"
  local k=$(( ts / 512 ))  # source sectors per target sector
  case "$name" in
    shrink)
      [ "$n1" -lt $NTFS_SECTORS ] && [ "$n2" -lt $FAT_SECTORS ] || e2e_bad "$name: the plan does not shrink both volumes"
      [ "$s2" -lt $FAT_START ] || e2e_bad "$name: the FAT32 partition does not move forward"
      check_question "$name" '1: 767.00M -> [0-9.]*M 2: 255.00M -> [0-9.]*M ' ;;
    to4096)
      # 255 MiB of 4 KiB clusters would hold too few clusters for FAT32: that volume gets the room
      # FAT32 needs there (a little more than its own), the NTFS volume shrinks for both.
      [ $(( n1 * k )) -lt $NTFS_SECTORS ] || e2e_bad "$name: the plan does not shrink the NTFS volume"
      [ $(( n2 * k )) -gt $FAT_SECTORS ] && [ $(( n2 * ts )) -lt $(( 260 * MiB )) ] ||
        e2e_bad "$name: the FAT32 volume does not get the room of 65525 clusters of 4 KiB"
      [ $(( s2 * k )) -lt $FAT_START ] || e2e_bad "$name: the FAT32 partition does not move forward"
      check_question "$name" '1: 767.00M -> [0-9.]*M 2: 255.00M -> 25[6-9].[0-9]*M ' ;;
    whole)
      [ "$n1" -gt $NTFS_SECTORS ] || e2e_bad "$name: the NTFS volume does not grow"
      [ "$n2" = $FAT_SECTORS ] || e2e_bad "$name: the FAT32 volume changes its size"
      [ $(( (s2 + n2) * 512 )) -gt $(( 3 * 1024 * MiB - 2 * MiB )) ] || e2e_bad "$name: the target is not used to its end"
      check_question "$name" '1: 767.00M -> 2.[0-9]*G ' ;;
    keep)
      [ "$(awk '{print $1, $2}' <<<"$want")" = "$src_parts" ] || e2e_bad "$name: the plan changes the partitions"
      check_question "$name" none ;;
  esac
  check_target "$name" "$tgt" "$ts" "$want"
  accept_common "$name" "$SRC" "$hash" "$tgt" "$ts"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
}

toosmall_case() {
  local name=toosmall tgt="$ACC_WORK/toosmall-target.img"
  accept_empty_disk "$tgt" $(( 192 * MiB )) 7a7a2503
  local tgt_hash; tgt_hash="$(sha256sum < "$tgt")"
  plan "$tgt" 512 >/dev/null
  [ $? -eq 2 ] || { e2e_bad "$name: the Start rule allows a target that cannot hold the data: $PLAN_TEXT"; return; }
  local missing; missing="$(sed -n 's/.*; \([0-9]*\) bytes are missing.*/\1/p' <<<"$PLAN_TEXT")"
  [ -n "$missing" ] || { e2e_bad "$name: the Start rule names no missing bytes: $PLAN_TEXT"; return; }
  e2e_machine "$ACC_WORK/$name.machine" 2551 "$SRC" "$tgt" 512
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
  # Only the dock's bay probe, which puts sector 62 back, touches the target.
  [ "$(awk '$1 == "target" && !($2 == 62 && $3 == 1)' "$ACC_WORK/$name.audit" | wc -l)" -eq 0 ] ||
    e2e_bad "$name: the target was written"
  [ "$(sha256sum < "$tgt")" = "$tgt_hash" ] || e2e_bad "$name: the target image changed"
  [ $E2E_FAIL -eq 0 ] && rm -f "$tgt"
}

make_source || e2e_die "the source disk cannot be made"
accept_start_env
for c in "${cases[@]}"; do
  case "$c" in
    shrink) clone_case shrink 512 0 ;;
    to4096) clone_case to4096 512 0 4096 ;;
    whole) clone_case whole 3072 1 ;;
    keep) clone_case keep 3072 0 ;;
    toosmall) toosmall_case ;;
    *) e2e_bad "unknown case $c" ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
[ $E2E_FAIL -eq 0 ] && rm -f "$SRC"
exit $E2E_FAIL
