#!/usr/bin/env bash
# Configures and builds the native tree (portable core, sanitizers on) and the win32 tree.
# Usage: build.sh [native|win32|all]   (default all); BUILD_ROOT overrides ./build
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${BUILD_ROOT:-$root/build}"
what="${1:-all}"
jobs="${KVEX_BUILD_JOBS:-$(nproc)}"
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi

configure() {  # dir args...
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ] && [ ! -f "$dir/Makefile" ]; then
    cmake -S "$root" -B "$dir" "${gen[@]}" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; return 1; }
  fi
}
build() {
  local dir="$1"
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log" >&2; echo "build: failed, see $dir.build.log" >&2; return 1; }
}
mkdir -p "$out"
if [ "$what" = all ] || [ "$what" = native ]; then
  configure "$out/native" -DKVEX_SANITIZE=ON
  build "$out/native"
fi
if [ "$what" = all ] || [ "$what" = win32 ]; then
  configure "$out/win32" -DCMAKE_TOOLCHAIN_FILE="$root/tools/toolchain-mingw32.cmake" -DKVEX_NATIVE_BUILD_DIR="$out/native"
  build "$out/win32"
fi
