#!/usr/bin/env bash
# Runs every test: installs what is missing, builds both trees, runs the native tests and the Windows
# tests under Wine (private prefix, Xvfb display), and exits non-zero when any test fails. Skipped
# tests are counted and listed with their reasons; with CI=true any skip fails the run.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${BUILD_ROOT:-$root/build}"
"$root/tools/setup.sh" || exit 1
"$root/tools/build.sh" all || exit 1
jobs="${KVEX_TEST_JOBS:-$(nproc)}"
status=0
# Counts of one CTest run ("counts P F S" and "skip ..." lines): googletest skips inside a passing
# binary and exit-77 scripts are skips, never passes.
results() {  # label console-log build-dir
  python3 "$root/tools/test_results.py" "$1" "$2" "$3/Testing/Temporary/LastTest.log" 2>/dev/null || echo "counts 0 1 0"
}
echo "== native tests"
ctest --test-dir "$out/native" -j "$jobs" --output-on-failure --timeout 900 >"$out/native-tests.log" 2>&1 || status=1
grep -avE '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^\s*Start +[0-9]+:' "$out/native-tests.log"
echo "== fuzz targets (short run)"
FUZZ_BUILD="$out/fuzz" "$root/tools/fuzz.sh" 6 >"$out/fuzz.log" 2>&1 || { status=1; tail -n 40 "$out/fuzz.log"; }
echo "== Windows tests under Wine"
"$root/tools/test-env.sh" "$out/win32" ctest --test-dir "$out/win32" -j "$jobs" --output-on-failure --timeout 1800 >"$out/win32-tests.log" 2>&1 || status=1
grep -avE '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^\s*Start +[0-9]+:' "$out/win32-tests.log"
# Screenshots saved as BMP by the Windows tests become PNG.
if command -v convert-im6.q16 >/dev/null 2>&1; then
  find "$out/win32/artifacts" -name '*.bmp' 2>/dev/null | while read -r b; do
    convert-im6.q16 "$b" "${b%.bmp}.png" && rm -f "$b"
  done
fi
results native "$out/native-tests.log" "$out/native" > "$out/native-results.txt"
results win32 "$out/win32-tests.log" "$out/win32" > "$out/win32-results.txt"
read -r _ np nf ns < <(grep '^counts ' "$out/native-results.txt")
read -r _ wp wf ws < <(grep '^counts ' "$out/win32-results.txt")
# A run that counted nothing did not run.
[ $((np + nf + ns)) -gt 0 ] || { echo "native tests: no result"; nf=$((nf + 1)); }
[ $((wp + wf + ws)) -gt 0 ] || { echo "Windows tests: no result"; wf=$((wf + 1)); }
echo "artifacts: $out/win32/artifacts"
skipped=$((ns + ws))
if [ $skipped -gt 0 ]; then
  echo "skipped tests (with their reasons):"
  grep -h '^skip ' "$out/native-results.txt" "$out/win32-results.txt" | sed 's/^skip /  /'
  if [ "${CI:-}" = true ]; then
    echo "CI: a skipped proof is a failure here; tools/setup.sh must install what it needs"
    status=1
  fi
fi
if [ $((nf + wf)) -gt 0 ]; then status=1; fi
echo "$((np + wp)) passed, $((nf + wf)) failed, $skipped skipped"
exit $status
