#!/usr/bin/env bash
# Installs the Debian packages the builds, tests and demo need; quiet and quick when all are there.
set -euo pipefail

PACKAGES=(
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 xvfb xauth xdotool imagemagick
  cmake ninja-build g++ clang googletest nasm dosfstools mtools ntfs-3g fdisk exfatprogs
  qemu-system-x86 fonts-wine icoutils file
  fonts-noto-cjk fonts-dejavu-core partclone
  python3-pil python3 openssl libclang-rt-14-dev g++-multilib
  e2fsprogs util-linux fuse3 nsis
  gdisk ovmf gcc-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 p7zip-full
)

missing=()
have_i386=0
if dpkg --print-foreign-architectures | grep -qx i386; then have_i386=1; fi
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && [ $have_i386 -eq 1 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if [ $have_i386 -eq 0 ]; then $SUDO dpkg --add-architecture i386; fi
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done" >&2
