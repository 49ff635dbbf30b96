#!/bin/bash
# Times our clone and the peers on the same scale images, in rotating order, and prints the
# median wall and CPU time and the largest peak memory of each:
#
#   bench_scale.sh ROUNDS IMAGE... (ntfs or fat32 images from build_image.sh, kind from the image)
#
# Environment: BENCH (our program, default the release build build/bench/native), BEFORE (an
# earlier build of it, timed beside when given). Each run writes a fresh sparse target of the
# source's size beside the image. Output: one "bench:" line per image and tool.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${BENCH:-$root/build/bench/native/bench/replikon_bench}
rounds=$1
shift
for tool in /usr/bin/time partclone.ntfs partclone.fat32 ntfsclone python3; do
    command -v "$tool" >/dev/null || { echo "bench_scale: $tool is missing" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "bench_scale: $bench is missing" >&2; exit 1; }
for image in "$@"; do
    kind=fat32
    [ "$(dd if="$image" bs=1 skip=3 count=4 status=none)" = NTFS ] && kind=ntfs
    tgt="$image.target"
    declare -A cmd=()
    cmd[ours]="$bench $image $tgt"
    [ -n "${BEFORE:-}" ] && cmd[before]="$BEFORE $image $tgt"
    if [ $kind = ntfs ]; then
        cmd[partclone]="partclone.ntfs -q -b -s $image -O $tgt -L $image.partclone.log"
        cmd[ntfsclone]="ntfsclone -q --overwrite $tgt $image"
    else
        cmd[partclone]="partclone.fat32 -q -b -s $image -O $tgt -L $image.partclone.log"
    fi
    tools=("${!cmd[@]}")
    results=$(mktemp)
    for round in $(seq 1 "$rounds"); do
        n=${#tools[@]}
        for i in $(seq 0 $((n - 1))); do
            t=${tools[$(( (i + round) % n ))]}
            rm -f "$tgt"; truncate -s "$(stat -c %s "$image")" "$tgt"
            start=$(date +%s.%N)
            /usr/bin/time -f "%U %S %M" -o "$image.time" ${cmd[$t]} >/dev/null 2>"$image.err"
            rc=$?
            end=$(date +%s.%N)
            read -r user sys rss < <(tail -1 "$image.time")
            [ $rc -eq 0 ] || echo "bench_scale: $t failed on $image: $(tail -2 "$image.err")" >&2
            echo "$t $rc $(echo "$end - $start" | bc) $user $sys $rss" >>"$results"
        done
    done
    python3 - "$results" "$image" "$kind" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    t, rc, wall, user, sys_, rss = line.split()
    rows.setdefault(t, []).append((int(rc), float(wall), float(user) + float(sys_), int(rss)))
for t, r in sorted(rows.items()):
    failed = [x for x in r if x[0] != 0]
    print("bench: image=%s kind=%s tool=%s runs=%d failed=%d wall=%.2f cpu=%.2f peak_mib=%.1f" % (
        sys.argv[2], sys.argv[3], t, len(r), len(failed), statistics.median(x[1] for x in r),
        statistics.median(x[2] for x in r), max(x[3] for x in r) / 1024))
PY
    rm -f "$results" "$tgt" "$image.time" "$image.err"
    unset cmd
done
