#!/usr/bin/env bash
# Boot check of GPT disks with UEFI firmware (QEMU + OVMF):
#   efi_boot_check.sh [--sector-size 512|4096] [--timeout SECONDS] IMAGE
#       boots IMAGE (never written: the machine runs on a snapshot) and succeeds when the boot check
#       program on its EFI system partition reported "REPLIKON-EFI-BOOT-OK" on the debug console
#       and switched the machine off. The sector size is taken from where the GPT header lies
#       (sector 1 at 512 or 4096 bytes) unless given.
#   efi_boot_check.sh --build OUT.EFI
#       builds the boot check program (resources/efi/bootcheck.c, PE32+ EFI application).
#   efi_boot_check.sh --esp IMAGE START SECTORS SECTOR_SIZE EFI_FILE
#       formats sectors [START, START + SECTORS) of IMAGE as FAT32 with EFI_FILE as
#       \EFI\BOOT\BOOTX64.EFI (the other sectors of IMAGE stay as they are).
# Needs qemu-system-x86, ovmf, dosfstools, mtools and gcc-mingw-w64-x86-64 (tools/setup.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
text="REPLIKON-EFI-BOOT-OK"

fail() { echo "efi_boot_check: $*" >&2; exit 1; }
need() { for t in "$@"; do command -v "$t" >/dev/null || fail "$t missing (tools/setup.sh)"; done; }

build() {
  need x86_64-w64-mingw32-gcc
  x86_64-w64-mingw32-gcc -O2 -std=c99 -Wall -Wextra -Werror -ffreestanding -fno-stack-protector -fno-stack-check \
    -mno-red-zone -nostdlib -Wl,--subsystem,10 -e efi_main -o "$1" "$root/resources/efi/bootcheck.c"
}

esp() {  # image start sectors sectorSize efiFile
  local image="$1" start="$2" sectors="$3" ss="$4" efi="$5"
  need mkfs.fat mmd mcopy dd
  [ -f "$image" ] || fail "no image $image"
  [ -f "$efi" ] || fail "no program $efi"
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  local kib=$(( sectors * ss / 1024 ))
  mkfs.fat -F 32 -S "$ss" -n "EFI" -C "$tmp/esp.img" "$kib" >/dev/null
  mmd -i "$tmp/esp.img" ::/EFI ::/EFI/BOOT
  mcopy -i "$tmp/esp.img" "$efi" ::/EFI/BOOT/BOOTX64.EFI
  dd if="$tmp/esp.img" of="$image" bs="$ss" seek="$start" conv=notrunc,sparse status=none
}

boot() {  # image sectorSize timeout
  local image="$1" ss="$2" seconds="$3"
  need qemu-system-x86_64 timeout
  [ -f "$image" ] || fail "no image $image"
  local code="" vars=""
  for c in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE.fd; do [ -f "$c" ] && { code="$c"; break; }; done
  [ -n "$code" ] || fail "OVMF firmware missing (package ovmf)"
  vars="${code/CODE/VARS}"
  [ -f "$vars" ] || fail "OVMF variable store missing ($vars)"
  if [ -z "$ss" ]; then
    if [ "$(dd if="$image" bs=1 skip=512 count=8 status=none | tr -d '\0')" = "EFI PART" ]; then ss=512
    elif [ "$(dd if="$image" bs=1 skip=4096 count=8 status=none | tr -d '\0')" = "EFI PART" ]; then ss=4096
    else fail "$image has no GPT header at sector 1"; fi
  fi
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' RETURN
  cp "$vars" "$tmp/vars.fd"
  local status=0
  timeout "$seconds" qemu-system-x86_64 -nodefaults -no-user-config -machine q35 -m 256 -display none -nographic \
    -serial none -monitor none -nic none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$tmp/vars.fd" \
    -drive if=none,id=disk0,format=raw,snapshot=on,file="$image" \
    -device virtio-blk-pci,drive=disk0,logical_block_size="$ss",physical_block_size="$ss",bootindex=1 \
    -debugcon file:"$tmp/debugcon.log" -global isa-debugcon.iobase=0x402 \
    </dev/null >"$tmp/qemu.out" 2>&1 || status=$?
  if grep -q "$text" "$tmp/debugcon.log" 2>/dev/null && [ "$status" -eq 0 ]; then
    echo "efi_boot_check: $image booted ($ss-byte sectors): $text"
    return 0
  fi
  echo "efi_boot_check: $image did not boot the check program ($ss-byte sectors, QEMU status $status)" >&2
  echo "--- qemu:" >&2; tail -n 20 "$tmp/qemu.out" >&2 || true
  echo "--- debug console (last lines):" >&2; tail -n 40 "$tmp/debugcon.log" >&2 || true
  return 1
}

case "${1:-}" in
  --build) [ $# -eq 2 ] || fail "usage: --build OUT.EFI"; build "$2" ;;
  --esp) [ $# -eq 6 ] || fail "usage: --esp IMAGE START SECTORS SECTOR_SIZE EFI_FILE"; esp "$2" "$3" "$4" "$5" "$6" ;;
  *)
    ss="" seconds=180
    while [ $# -gt 1 ]; do
      case "$1" in
        --sector-size) ss="$2"; shift 2 ;;
        --timeout) seconds="$2"; shift 2 ;;
        *) fail "unknown option $1" ;;
      esac
    done
    [ $# -eq 1 ] || fail "usage: efi_boot_check.sh [--sector-size N] [--timeout S] IMAGE"
    boot "$1" "$ss" "$seconds"
    ;;
esac
