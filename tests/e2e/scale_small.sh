#!/usr/bin/env bash
# The small scale cases of tests/scale (the large ones run on demand, see docs/performance.md):
# a 64 GiB sparse NTFS volume with 20,000 files (a 5,000-entry directory among them) cloned by
# the native engine with the whole new MFT in memory and with 1 MiB of it (pages spilled to the
# target and read back), and a 64 GiB FAT32 volume with 32 KiB clusters and 2,000 files. Each
# target is checked with ntfsfix -n and ntfs-3g (same tree, sizes, record numbers, contents) or
# with fsck.fat -n and mtools.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
native="${KVEX_BUILD_NATIVE:-$here/build/native}"
export BENCH="${BENCH:-$native/bench/replikon_bench}"
work="$(mktemp -d "${TMPDIR:-/tmp}/scale_small.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail=0
"$here/tests/scale/scale_run.sh" "$work" ntfs 64G 64G 20000 5000 || fail=1
"$here/tests/scale/scale_run.sh" "$work" ntfs 64G 96G 20000 5000 --mft-memory 1048576 || fail=1
"$here/tests/scale/scale_run.sh" "$work" fat32 64G 64G 2000 || fail=1
[ $fail -eq 0 ] && echo "scale_small: ok" || echo "scale_small: FAILED" >&2
exit $fail
