#!/usr/bin/env bash
# Runs every test: installs what is missing, builds both trees, runs the native tests and the Windows
# tests under Wine (private prefix, Xvfb display), and exits non-zero when any test fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${BUILD_ROOT:-$root/build}"
"$root/tools/setup.sh" || exit 1
"$root/tools/build.sh" all || exit 1
jobs="$(nproc)"
status=0
summary() {  # log -> "passed failed"
  local line
  line="$(grep -aE 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n1)"
  if [ -z "$line" ]; then echo "0 0"; return; fi
  local failed total
  failed="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
  total="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
  echo "$((total - failed)) $failed"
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
read -r np nf <<<"$(summary "$out/native-tests.log")"
read -r wp wf <<<"$(summary "$out/win32-tests.log")"
echo "artifacts: $out/win32/artifacts"
if [ $((nf + wf)) -gt 0 ]; then status=1; fi
echo "$((np + wp)) passed, $((nf + wf)) failed"
exit $status
