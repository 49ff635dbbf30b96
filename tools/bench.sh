#!/bin/bash
# Clone benchmark: builds the native tree and bench/replikon_bench, builds the images on a tmpfs and
# times our engine against dd, partclone and ntfsclone; writes docs/performance.md.
# Run on demand (it takes several minutes and needs about 10 GiB on the tmpfs); never part of CI.
#
#   tools/bench.sh [--quick] [--runs N] [--size MIB] [--label TEXT] [--before OLD_replikon_bench]
# (--before times an earlier build of the program beside ours in the main cases)
#   tools/bench.sh --timing [--label TEXT] [--no-200k] [--timing-images NAME=KIND:PATH ...]
# (modelled times on hard and solid-state disks, ours beside partclone, ntfsclone, dd and the
# ascending floor: bench/run_timing.py; replaces the "Modelled times" section of the report)
#
# Environment: BENCH_BUILD (default build/bench/native), BENCH_WORK (default /dev/shm/replikon-bench),
# BENCH_OUT (default docs/performance.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench/native}
work=${BENCH_WORK:-/dev/shm/replikon-bench}
out=${BENCH_OUT:-$root/docs/performance.md}

for tool in mkfs.fat mcopy mdel mkntfs ntfs-3g ntfsinfo ntfsfix ntfsclone partclone.ntfs partclone.fat32 \
            mkfs.exfat fsck.fat python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DKVEX_SANITIZE=OFF -DKVEX_TESTS=OFF >/dev/null
if cmake --build "$build" --target help | grep -q '^replikon_bench:'; then
    cmake --build "$build" --target replikon_bench >/dev/null
    bench=$build/bench/replikon_bench
else
    # bench/ not added to the top-level build: link the program against the built libraries.
    cmake --build "$build" --target kvex_clone kvex_sim >/dev/null
    bench=$build/replikon_bench
    flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=//p' "$build/CMakeCache.txt")
    c++ -std=c++17 $flags -I"$root" "$root/bench/replikon_bench.cpp" -o "$bench" \
        "$build/libkvex_clone.a" "$build/libkvex_devices.a" "$build/libkvex_sim.a" \
        "$build/libkvex_winsupport.a" "$build/libkvex_platform_hw.a"
fi

mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
if [ "${1:-}" = --timing ]; then
    shift
    command -v strace >/dev/null || { echo "bench: strace is missing" >&2; exit 1; }
    cmake --build "$build" --target replay_requests >/dev/null
    args=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --timing-images) shift; args+=(--images); while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do args+=("$1"); shift; done ;;
            *) args+=("$1"); shift ;;
        esac
    done
    python3 "$root/bench/run_timing.py" --bench "$bench" --replay "$build/bench/replay_requests" --work "$work" \
        --out "$out" --json "$build/bench-timing.json" "${args[@]}"
    echo "bench: wrote $out"
    exit 0
fi
python3 "$root/bench/run_bench.py" --bench "$bench" --work "$work" --out "$out" \
    --json "$build/bench-results.json" "$@"
echo "bench: wrote $out"
