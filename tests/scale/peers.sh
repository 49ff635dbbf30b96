#!/bin/bash
# Times the peer tools on a scale image, as scale_run.sh times ours (one run each, fresh sparse
# target of the source's size):   peers.sh WORK SOURCE.img ntfs|fat32
# Prints one line "peer: ..." per tool with wall, user, system time and peak memory.
set -uo pipefail
work=$1 src=$2 kind=$3
mkdir -p "$work"
tgt="$work/peer-target.img"
run() {  # name command...
    local name=$1; shift
    rm -f "$tgt"; truncate -s "$(stat -c %s "$src")" "$tgt"
    /usr/bin/time -v "$@" >"$work/peer.out" 2>"$work/peer.time"
    local rc=$?
    echo "peer: $name rc=$rc wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/peer.time")" \
         "user=$(sed -n 's/.*User time (seconds): //p' "$work/peer.time")" \
         "sys=$(sed -n 's/.*System time (seconds): //p' "$work/peer.time")" \
         "peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/peer.time")"
}
if [ "$kind" = ntfs ]; then
    for tool in partclone.ntfs ntfsclone; do command -v $tool >/dev/null || { echo "peers: $tool missing" >&2; exit 1; }; done
    run partclone.ntfs partclone.ntfs -q -b -s "$src" -O "$tgt"
    run ntfsclone ntfsclone -q --overwrite "$tgt" "$src"
else
    command -v partclone.fat32 >/dev/null || { echo "peers: partclone.fat32 missing" >&2; exit 1; }
    run partclone.fat32 partclone.fat32 -q -b -s "$src" -O "$tgt"
fi
rm -f "$tgt"
