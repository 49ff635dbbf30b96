#!/usr/bin/env bash
# The main job: Replikon under Wine on a simulated machine whose dock holds two disk images.
# With a display the window appears there; without one (or with --unattended) it runs on Xvfb,
# and the screenshots are written to the folder it prints.
# Usage: demo.sh [--unattended] [--target-sector 512|4096] [--host-copy] [--timing SRC-TGT]
#                [--verify] [SOURCE.img TARGET.img]
#   --target-sector N  the target disk has N-byte sectors in the simulated dock (TARGET.img then
#                      holds N-byte sectors); default 512
#   --host-copy        every byte goes through the computer instead of the dock's in-dock copy
#   --timing SRC-TGT   hdd-ssd, hdd-hdd or ssd-ssd: the dock's disks get that timing in the
#                      simulator's disk model and the clone's modelled time is printed
#   --verify           ticks "Verify the copy after cloning" and prints the verify's result
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${BUILD_ROOT:-$root/build}"
unattended=0
images=()
while [ $# -gt 0 ]; do
  case "$1" in
    --unattended) unattended=1 ;;
    --target-sector|--target-sector=*)
      if [ "$1" = --target-sector ]; then
        [ $# -ge 2 ] || { echo "demo: --target-sector needs 512 or 4096" >&2; exit 2; }
        v="$2"; shift
      else
        v="${1#--target-sector=}"
      fi
      case "$v" in 512|4096) export DEMO_TARGET_SECTOR="$v" ;;
        *) echo "demo: --target-sector takes 512 or 4096, not '$v'" >&2; exit 2 ;; esac ;;
    --host-copy) export DEMO_CHIP=2352:2339 ;;
    --verify) export DEMO_VERIFY=1 ;;
    --timing|--timing=*)
      if [ "$1" = --timing ]; then
        [ $# -ge 2 ] || { echo "demo: --timing needs hdd-ssd, hdd-hdd or ssd-ssd" >&2; exit 2; }
        v="$2"; shift
      else
        v="${1#--timing=}"
      fi
      case "$v" in hdd-ssd|hdd-hdd|ssd-ssd) export DEMO_TIMING="$v" ;;
        *) echo "demo: --timing takes hdd-ssd, hdd-hdd or ssd-ssd, not '$v'" >&2; exit 2 ;; esac ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) images+=("$1") ;;
  esac
  shift
done
"$root/tools/setup.sh" || exit 1
"$root/tools/build.sh" all || exit 1
if [ -x "$root/tools/demo-run.sh" ]; then
  exec "$root/tools/demo-run.sh" "$out" "$unattended" "${images[@]}"
fi
exe="$out/win32/ReplikonSim.exe"
[ -f "$exe" ] || exe="$out/win32/Replikon.exe"
if [ ! -f "$exe" ]; then echo "demo: $exe was not built" >&2; exit 1; fi
prefix="$out/win32/wineprefix"
"$root/tools/wine-prefix.sh" "$prefix" || exit 1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
shots="$out/demo"
mkdir -p "$shots"
if [ -n "${DISPLAY:-}" ] && [ $unattended -eq 0 ]; then
  echo "demo: starting $(basename "$exe") on $DISPLAY"
  exec wine "$exe" </dev/null
fi
"$root/tools/test-env.sh" "$out/win32" bash -c '
  wine "$0" </dev/null >/dev/null 2>&1 &
  pid=$!
  for i in $(seq 1 60); do
    id=$(xdotool search --onlyvisible --name "Replikon" 2>/dev/null | head -n1)
    [ -n "$id" ] && break; sleep 0.5
  done
  sleep 1
  import -window root "$1/replikon.png" 2>/dev/null || convert-im6.q16 x:root "$1/replikon.png"
  wineserver -k; wait $pid 2>/dev/null
  echo "demo: screenshot written to $1/replikon.png"
' "$exe" "$shots"
