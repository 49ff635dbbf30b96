#!/bin/sh
# Builds one message table resource from its readable source: comment lines (#) dropped,
# every line ended by CR LF, UTF-16LE with the byte-order mark.
# Usage: build_table.sh SOURCE.txt OUTPUT.bin
set -eu
src=$1
out=$2
tmp="$out.tmp"
{
  printf '\377\376'
  sed -e '/^#/d' -e '/^[[:space:]]*$/d' -e 's/\r$//' -e 's/$/\r/' "$src" | iconv -f UTF-8 -t UTF-16LE
} > "$tmp"
mv "$tmp" "$out"
