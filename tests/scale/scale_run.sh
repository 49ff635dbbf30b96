#!/bin/bash
# One scale run of the clone engine on sparse images (native program bench/replikon_bench: the
# images are the two bay disks of a simulated dock, each holding one partition from sector 0):
#
#   scale_run.sh WORK ntfs  SOURCE_SIZE TARGET_SIZE FILES BIG_DIR_ENTRIES [--mft-memory BYTES]
#   scale_run.sh WORK fat32 SOURCE_SIZE TARGET_SIZE FILES
#
# Builds the source with build_image.sh (unless WORK/source-<kind>-<size>-<files>.img exists),
# clones it under /usr/bin/time, and checks the target with the real tools: NTFS with ntfsfix -n
# and an ntfs-3g mount of both (same paths, sizes and record numbers, same contents); FAT32 with
# fsck.fat -n and the mtools tree. Prints one line "scale: ..." with the figures; exits non-zero
# when the clone or a check fails. Environment: BENCH (the program; default the native build's).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$1 kind=$2 ssize=$3 tsize=$4 files=$5
shift 5
big=0
if [ "$kind" = ntfs ]; then big=${1:-0}; shift || true; fi
extra=("$@")
bench=${BENCH:-$root/build/native/bench/replikon_bench}
need=(truncate python3 /usr/bin/time)
[ "$kind" = ntfs ] && need+=(mkntfs ntfs-3g ntfsfix ntfsinfo)
[ "$kind" = fat32 ] && need+=(mkfs.fat fsck.fat mcopy mdir)
for tool in "${need[@]}"; do command -v "$tool" >/dev/null || { echo "scale: $tool is missing" >&2; exit 1; }; done
[ -x "$bench" ] || { echo "scale: $bench is missing (build the native tree)" >&2; exit 1; }
[ "$kind" = ntfs ] && { [ -e /dev/fuse ] || { echo "scale: no FUSE device" >&2; exit 1; }; }
mkdir -p "$work"
src="$work/source-$kind-$ssize-$files.img"
tgt="$work/target-$kind.img"
if [ ! -s "$src" ]; then
    start=$(date +%s)
    "$here/build_image.sh" "$kind" "$src" "$ssize" "$files" "$big" >"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; echo "scale: the source image could not be built" >&2; rm -f "$src"; exit 1; }
    echo "scale: built $src in $(( $(date +%s) - start )) s: $(tail -1 "$work/build.log")"
fi
sum_before=$(head -c 1048576 "$src" | sha256sum)
rm -f "$tgt"
truncate -s "$tsize" "$tgt"
/usr/bin/time -v "$bench" "${extra[@]}" "$src" "$tgt" >"$work/clone.out" 2>"$work/clone.time"
rc=$?
line=$(grep '^kind=' "$work/clone.out")
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/clone.time")
user=$(sed -n 's/.*User time (seconds): //p' "$work/clone.time")
sys=$(sed -n 's/.*System time (seconds): //p' "$work/clone.time")
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/clone.time")
fail=0
[ $rc -eq 0 ] || { echo "scale: the clone failed: $line" >&2; cat "$work/clone.time" >&2; fail=1; }
[ "$(head -c 1048576 "$src" | sha256sum)" = "$sum_before" ] || { echo "scale: the source changed" >&2; fail=1; }
mft=-
if [ $fail -eq 0 ] && [ "$kind" = ntfs ]; then
    mft=$(ntfsinfo -i 0 "$src" 2>/dev/null | sed -n 's/^[[:space:]]*Allocated size:[[:space:]]*\([0-9]*\).*/\1/p' | sort -n | tail -1)
    fix=$(ntfsfix -n "$tgt" 2>&1)
    echo "$fix" | grep -q "processed successfully" && ! echo "$fix" | grep -q FAILED ||
        { echo "scale: ntfsfix -n: $fix" >&2; fail=1; }
    mkdir -p "$work/m1" "$work/m2"
    if ntfs-3g -o ro "$src" "$work/m1" && ntfs-3g -o ro "$tgt" "$work/m2"; then
        (cd "$work/m1" && find . -printf '%i %s %y %p\n' | LC_ALL=C sort -k4) >"$work/tree-source.txt"
        (cd "$work/m2" && find . -printf '%i %s %y %p\n' | LC_ALL=C sort -k4) >"$work/tree-target.txt"
        cmp -s "$work/tree-source.txt" "$work/tree-target.txt" ||
            { echo "scale: the target's tree differs:" >&2; diff "$work/tree-source.txt" "$work/tree-target.txt" | head >&2; fail=1; }
        diff -rq "$work/m1" "$work/m2" >"$work/content.diff" 2>&1 ||
            { echo "scale: contents differ:" >&2; head "$work/content.diff" >&2; fail=1; }
    else
        echo "scale: a volume does not mount" >&2
        fail=1
    fi
    for m in "$work/m1" "$work/m2"; do umount "$m" 2>/dev/null || { sleep 1; umount -l "$m" 2>/dev/null; }; done
elif [ $fail -eq 0 ]; then
    fsck.fat -n "$tgt" >"$work/fsck.txt" 2>&1 || { echo "scale: fsck.fat -n:" >&2; cat "$work/fsck.txt" >&2; fail=1; }
    mdir -i "$src" -/ -b :: | LC_ALL=C sort >"$work/tree-source.txt"
    mdir -i "$tgt" -/ -b :: | LC_ALL=C sort >"$work/tree-target.txt"
    cmp -s "$work/tree-source.txt" "$work/tree-target.txt" || { echo "scale: the target's tree differs" >&2; fail=1; }
    # Contents of a sample of files.
    for f in $(awk 'NR % 97 == 1' "$work/tree-source.txt" | grep -v '/$' | head -40); do
        cmp -s <(mtype -i "$src" "$f") <(mtype -i "$tgt" "$f") || { echo "scale: $f differs" >&2; fail=1; }
    done
fi
entries=$(wc -l <"$work/tree-source.txt" 2>/dev/null || echo 0)
echo "scale: kind=$kind source=$ssize target=$tsize files=$files entries=$entries wall=$wall user=$user sys=$sys peak_kib=$peak mft_bytes=$mft ${extra[*]} $line checks=$([ $fail -eq 0 ] && echo ok || echo FAILED)"
rm -f "$tgt"
exit $fail
