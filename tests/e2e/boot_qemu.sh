#!/usr/bin/env bash
# Boots a cloned disk image in QEMU: the loader restores the source's boot record and restarts,
# and the restored boot code reports through the debug console. Runs the native engine test.
set -u
native="${KVEX_BUILD_NATIVE:-}"
if [ -z "$native" ] || [ ! -x "$native/tests/bootloader_qemu_test" ]; then
  echo "boot_qemu: native build with bootloader_qemu_test not available" >&2
  exit 77
fi
for tool in qemu-system-i386 nasm sfdisk; do
  command -v "$tool" >/dev/null 2>&1 || { echo "boot_qemu: $tool missing" >&2; exit 77; }
done
work="${KVEX_WORK:-/tmp}/e2e_boot_qemu"
mkdir -p "$work"
out=$(KVEX_WORK="$work" KVEX_SOURCE_DIR="${KVEX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}" \
      "$native/tests/bootloader_qemu_test" 2>&1)
rc=$?
echo "$out"
if echo "$out" | grep -q '\[  SKIPPED \]'; then exit 77; fi
if [ -n "${KVEX_ARTIFACTS:-}" ] && [ -f "$work/bootloader_qemu/debugcon.log" ]; then
  cp "$work/bootloader_qemu/debugcon.log" "$KVEX_ARTIFACTS/boot_qemu_debugcon.log"
fi
exit $rc
