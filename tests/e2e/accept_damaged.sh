#!/usr/bin/env bash
# Damaged file systems, made with the real tools and patched by tools/damaged_volume.py (a looping
# and a short FAT chain, a wrong "." entry, a long name without a readable form, a directory that
# points back to its grandparent, an MFT whose first record is not a file record), cloned through
# the real window of ReplikonSim.exe under Wine onto a target of the source's size, through the
# computer (bridge chip 2339 behind the dock) and inside the dock (2352): each ends with the message that names the
# partition copied whole, the target partition is byte-identical to the source's, the source is
# never written and every target write lies in its table or partitions. Case "refuse": a target
# that would need the damaged volume shrunk keeps Start disabled, the page names the damaged
# partition and its full size, and nothing is written.
# Usage: accept_damaged.sh [KIND[:host|:dock] ...|refuse]   (default every kind on both paths, refuse)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tools/e2e_lib.sh"
source "$here/tools/e2e_accept_lib.sh"
kinds="fat-chain-loop fat-short-chain fat-dot-entry fat-bad-name fat-dir-loop ntfs-mft"
defaults=""
for k in $kinds; do defaults+="$k:host $k:dock "; done
accept_begin accept_damaged --tools "mkfs.fat mcopy mkntfs ntfscp cmp dd" --cases "${defaults}refuse" -- "$@"

want="Clone complete ! The file system of partition 1 is damaged: the partition was copied whole, sector by sector."

# make KIND IMAGE [extra-MiB] : the damaged disk; PART_START and PART_SECTORS of its partition.
make() {
  local out
  out="$(python3 "$here/tools/damaged_volume.py" "$1" "$2" --extra-mib "${3:-1}" 2>&1)" || { e2e_bad "$1: $out"; return 1; }
  read -r PART_START PART_SECTORS <<<"$out"
}

run_case() {  # kind path
  local kind=$1 path=$2 name="$1-$2" chip
  [ "$path" = dock ] && chip=2352 || chip=2352:2339
  local src="$ACC_WORK/$name-source.img" tgt="$ACC_WORK/$name-target.img"
  make "$kind" "$src" || return
  local src_hash; src_hash="$(sha256sum < "$src")"
  accept_empty_disk "$tgt" "$(stat -c %s "$src")" 7a7a1831
  MESSAGE=
  e2e_machine "$ACC_WORK/$name.machine" "$chip" "$src" "$tgt" 512
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  if ! e2e_run_clone "$ACC_SHOTS" "$name"; then e2e_close_app; e2e_bad "$name: the clone did not run"; return; fi
  e2e_close_app
  sed -i 's/\r$//' "$ACC_WORK/$name.audit" 2>/dev/null
  MESSAGE="$(printf '%b' "$(e2e_message)")"
  e2e_say "$name: message '$MESSAGE'"
  [ "$MESSAGE" = "$want" ] || e2e_bad "$name: end message '$MESSAGE'"
  cmp -s <(dd if="$src" bs=512 skip="$PART_START" count="$PART_SECTORS" status=none) \
         <(dd if="$tgt" bs=512 skip="$PART_START" count="$PART_SECTORS" status=none) ||
    e2e_bad "$name: the target partition differs from the source's"
  [ "$(e2e_table "$tgt")" = "$(e2e_table "$src")" ] || e2e_bad "$name: table $(e2e_table "$tgt" | tr '\n' ';')"
  accept_common "$name" "$src" "$src_hash" "$tgt"
  if [ "$path" = dock ]; then
    [ "$(e2e_audit_count "$ACC_WORK/$name.audit" target 1)" -gt 0 ] || e2e_bad "$name: the dock did not copy"
  else
    [ "$(e2e_audit_count "$ACC_WORK/$name.audit" target 1)" -eq 0 ] || e2e_bad "$name: the dock copied on the host path"
  fi
  [ $E2E_FAIL -eq 0 ] && rm -f "$src" "$tgt"
}

# A 6 MiB target: a clean copy of this 8 MiB FAT16 volume would shrink to fit, the damaged one
# needs all of its 8 MiB.
run_refuse() {
  local name=refuse src="$ACC_WORK/refuse-source.img" tgt="$ACC_WORK/refuse-target.img" hash
  make fat-dot-entry "$src" || return
  accept_empty_disk "$tgt" $(( 6 * 1048576 )) 7a7a1832
  hash="$(sha256sum < "$tgt")"
  e2e_machine "$ACC_WORK/$name.machine" 2551 "$src" "$tgt" 512
  e2e_launch "$ACC_EXE" "$ACC_WORK/$name.machine" "$ACC_WORK/$name.out" "$ACC_WORK/$name.audit"
  e2e_bring_up "$name" || { e2e_close_app; return; }
  e2e_click_bottom_right; sleep 2; e2e_click_bottom_right
  e2e_wait 5 e2e_has_dialog && e2e_bad "$name: Start opened the confirmation"
  e2e_shot_painted "$(e2e_main_window)" "$ACC_SHOTS/$name-start-disabled.png"
  local said; said="$(tr -d '\r' < "$E2E_OUT" | sed -n 's/.*Replikon page: \(.*\)".*/\1/p' | tail -n1)"
  e2e_say "$name: the page says '$said'"
  local full; full="$(printf '%d' $(( PART_SECTORS * 512 )) | sed ':a;s/\B[0-9]\{3\}\>/ &/;ta')"
  grep -q "^The file system of partition 1 is damaged: it can only be copied whole and needs its full size of $full (" <<<"$said" ||
    e2e_bad "$name: the page does not name the damaged partition and its $full bytes: '$said'"
  e2e_close_app
  sed -i 's/\r$//' "$ACC_WORK/$name.audit" 2>/dev/null
  grep -qx end "$ACC_WORK/$name.audit" || e2e_bad "$name: no write audit"
  [ "$(awk '$1 == "target" && !($2 == 62 && $3 == 1)' "$ACC_WORK/$name.audit" | wc -l)" -eq 0 ] ||
    e2e_bad "$name: the target was written"
  [ "$(awk '$1 == "source" && !($2 == 62 && $3 == 1)' "$ACC_WORK/$name.audit" | wc -l)" -eq 0 ] ||
    e2e_bad "$name: the source was written"
  [ "$(sha256sum < "$tgt")" = "$hash" ] || e2e_bad "$name: the target image changed"
}

accept_start_env
for c in "${ACC_CASES[@]}"; do
  case "$c" in
    refuse) run_refuse ;;
    *:host | *:dock)
      grep -qw -- "${c%:*}" <<<"$kinds" || { e2e_bad "unknown case $c"; continue; }
      run_case "${c%:*}" "${c#*:}" ;;
    *)
      grep -qw -- "$c" <<<"$kinds" || { e2e_bad "unknown case $c"; continue; }
      run_case "$c" host; run_case "$c" dock ;;
  esac
done
e2e_say "screenshots in $ACC_SHOTS"
exit $E2E_FAIL
