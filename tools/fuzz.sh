#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in two widths
# and runs each one for SECONDS seconds (default 6) over its seed corpus:
#   64-bit (the host's width) into build/fuzz, 32-bit (clang -m32, the width of the shipped
#   programs: 32-bit size_t, pointers and long) into build/fuzz32.
#   tools/fuzz.sh [--width 32|64|both] [SECONDS] [TARGET...]   all targets, or the named ones
#   FUZZ_JOBS=N tools/fuzz.sh --width 32 3600 fuzz_ntfs_volume   a long run with N parallel workers
#     (libFuzzer's fork mode); FUZZ_WORKERS=N runs N independent fuzzers on the same corpus instead
#     (no restarts: faster for the quick targets), each for the whole time
#   FUZZ_RUNS=N tools/fuzz.sh --width 32 7200 fuzz_boot_sector   stop after N inputs (or the time)
# New inputs go to build/fuzz*/corpus/TARGET (the seeds in fuzz/corpus stay as they are); a crash
# leaves build/fuzz*/crash-TARGET-* and makes the script fail.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base="${FUZZ_BUILD:-$root/build/fuzz}"
width="${FUZZ_WIDTH:-both}"
if [ "${1:-}" = "--width" ]; then width="${2:-}"; shift 2 || true; fi
case "$width" in
  32) widths=(32) ;;
  64) widths=(64) ;;
  both) widths=(64 32) ;;
  *) echo "fuzz: --width takes 32, 64 or both"; exit 2 ;;
esac
seconds="${1:-6}"
shift || true
names=("$@")
command -v clang++ >/dev/null || { echo "fuzz: clang++ missing (apt-get install clang)"; exit 1; }

# Executions of a run: the final statistics (summed over the workers), or in fork mode (which
# prints none) the last progress line.
runs_of() {
  local log="$1" n
  n="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | awk '{s += $1} END {if (NR) print s}')"
  if [ -z "$n" ]; then n="$(grep -Eo '^#[0-9]+' "$log" | tail -n1 | tr -d '#')"; fi
  echo "${n:-0}"
}

status=0
total=0
count=0
for w in "${widths[@]}"; do
  out="$base"
  [ "$w" = 32 ] && out="${base}32"
  mkdir -p "$out"
  cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKVEX_FUZZ_WIDTH="$w" >"$out.configure.log" 2>&1 || { cat "$out.configure.log"; exit 1; }
  cmake --build "$out" -j "${FUZZ_BUILD_JOBS:-6}" >"$out.build.log" 2>&1 || { tail -n 60 "$out.build.log"; exit 1; }

  # Base images of the volume targets, made with the real tools.
  "$root/fuzz/make_images.sh" "$out/images" || exit 1
  export KVEX_FUZZ_NTFS_IMAGE="$out/images/ntfs.img"

  targets=("${names[@]}")
  if [ ${#targets[@]} -eq 0 ]; then
    for f in "$out"/fuzz_*; do [ -x "$f" ] && [ -f "$f" ] && targets+=("$(basename "$f")"); done
  fi
  for t in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/${t#fuzz_}"
    work="$out/corpus/$t"
    mkdir -p "$work"
    log="$out/$t.log"
    args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$out/crash-$t-")
    [ -n "${FUZZ_JOBS:-}" ] && args+=(-fork="$FUZZ_JOBS" -ignore_crashes=0)
    [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
    dict="$root/fuzz/${t#fuzz_}.dict"
    [ -f "$dict" ] && args+=(-dict="$dict")
    if [ ! -x "$out/$t" ]; then
      echo "FAIL $t ($w-bit): no such target"; status=1; continue
    fi
    dirs=("$work")
    [ -d "$seeds" ] && dirs+=("$seeds")
    if [ -n "${FUZZ_WORKERS:-}" ]; then
      # Each worker writes fuzz-N.log into the current folder; libFuzzer prints each one into the
      # log when its worker ends.
      jobs_dir="$out/jobs-$t"
      rm -rf "$jobs_dir"
      mkdir -p "$jobs_dir"
      (cd "$jobs_dir" && "$out/$t" "${args[@]}" -jobs="$FUZZ_WORKERS" -workers="$FUZZ_WORKERS" "${dirs[@]}") >"$log" 2>&1
      rc=$?
    else
      "$out/$t" "${args[@]}" "${dirs[@]}" >"$log" 2>&1
      rc=$?
    fi
    runs="$(runs_of "$log")"
    total=$((total + runs))
    count=$((count + 1))
    if [ $rc -ne 0 ]; then
      status=1
      echo "FAIL $t ($w-bit, exit $rc, $runs runs): $(grep -m1 -E 'ERROR|invariant|runtime error' "$log")"
      tail -n 30 "$log"
    elif [ "$runs" -eq 0 ]; then
      status=1
      echo "FAIL $t ($w-bit): no input was run"
      tail -n 30 "$log"
    else
      took="$(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "$log" | grep -Eo '[0-9]+ second' | grep -Eo '[0-9]+' | sort -n | tail -n1)"
      echo "ok   $t ($w-bit): $runs runs in ${took:-$seconds}s"
    fi
  done
done
echo "fuzz: $count target runs (${widths[*]}-bit), $total runs"
exit $status
