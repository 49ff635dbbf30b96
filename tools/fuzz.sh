#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) into
# build/fuzz and runs each one for SECONDS seconds (default 6) over its seed corpus.
#   tools/fuzz.sh [SECONDS] [TARGET...]     run all targets, or the named ones
#   FUZZ_JOBS=N tools/fuzz.sh 3600 fuzz_ntfs_volume   a long run with N parallel workers
# New inputs go to build/fuzz/corpus/TARGET (the seeds in fuzz/corpus stay as they are); a crash
# leaves build/fuzz/crash-TARGET-* and makes the script fail.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${FUZZ_BUILD:-$root/build/fuzz}"
seconds="${1:-6}"
shift || true
mkdir -p "$out"
command -v clang++ >/dev/null || { echo "fuzz: clang++ missing (apt-get install clang)"; exit 1; }
cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$out.configure.log" 2>&1 ||
  { cat "$out.configure.log"; exit 1; }
cmake --build "$out" >"$out.build.log" 2>&1 || { tail -n 60 "$out.build.log"; exit 1; }

# Base images of the volume targets, made with the real tools.
"$root/fuzz/make_images.sh" "$out/images" || exit 1
export KVEX_FUZZ_NTFS_IMAGE="$out/images/ntfs.img"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$out"/fuzz_*; do [ -x "$f" ] && [ -f "$f" ] && targets+=("$(basename "$f")"); done
fi
status=0
total=0
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${t#fuzz_}"
  work="$out/corpus/$t"
  mkdir -p "$work"
  log="$out/$t.log"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$out/crash-$t-")
  [ -n "${FUZZ_JOBS:-}" ] && args+=(-fork="$FUZZ_JOBS" -ignore_crashes=0)
  dict="$root/fuzz/${t#fuzz_}.dict"
  [ -f "$dict" ] && args+=(-dict="$dict")
  if [ -d "$seeds" ]; then
    "$out/$t" "${args[@]}" "$work" "$seeds" >"$log" 2>&1
  else
    "$out/$t" "${args[@]}" "$work" >"$log" 2>&1
  fi
  rc=$?
  runs="$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | tail -n1 | grep -Eo '[0-9]+$')"
  runs="${runs:-0}"
  total=$((total + runs))
  if [ $rc -ne 0 ]; then
    status=1
    echo "FAIL $t (exit $rc, $runs runs): $(grep -m1 -E 'ERROR|invariant|runtime error' "$log")"
    tail -n 30 "$log"
  else
    echo "ok   $t: $runs runs in ${seconds}s"
  fi
done
echo "fuzz: ${#targets[@]} targets, $total runs"
exit $status
