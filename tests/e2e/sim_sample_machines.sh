#!/usr/bin/env bash
# Builds the demo images on Linux, then runs the sample-machine test under Wine against them.
set -uo pipefail
exe="$KVEX_BUILD_WIN32/tests/sim_machines_test.exe"
[ -f "$exe" ] || { echo "sim_sample_machines: $exe not built"; exit 77; }
work="$KVEX_WORK/e2e_sim_samples"
mkdir -p "$work"
bash "$KVEX_SOURCE_DIR/sim/machines/make_demo_images.sh" "$work/demo-images" >/dev/null || exit 1
out="$(KVEX_WORK="$work" "$KVEX_WINE" "$exe" --gtest_also_run_disabled_tests 2>&1)"
rc=$?
echo "$out"
[ $rc -eq 0 ] || exit 1
# The images must really have been there: a skipped run proves nothing.
if echo "$out" | grep -q "SKIPPED"; then echo "sim_sample_machines: the test skipped"; exit 1; fi
exit 0
