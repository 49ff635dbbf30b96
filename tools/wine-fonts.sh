#!/usr/bin/env bash
# Sets up the fonts of a Wine prefix so that the scripts of the shipped languages render with real
# glyphs: the Noto CJK and DejaVu fonts are linked into the prefix's Fonts folder, and font
# substitutes send the dialog faces, asked for with the character sets 128 (Shift-JIS), 129 (Hangul),
# 134 (GB2312), 136 (Big5) and 204 (Cyrillic), to fonts that have those glyphs. Font links add the
# same fonts as fallbacks for faces that are asked for without a character set.
# Usage: wine-fonts.sh PREFIX   (WINEPREFIX/WINEARCH are set from it; run with no wineserver of
# another prefix in between)
set -euo pipefail
prefix="$1"
fonts="$prefix/drive_c/windows/Fonts"
mkdir -p "$fonts"
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

link_font() {  # path
  local src="$1"
  [ -f "$src" ] || return 1
  local dst="$fonts/$(basename "$src")"
  [ -e "$dst" ] || ln -s "$src" "$dst"
}

cjk=""
for f in /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc /usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc; do
  if link_font "$f"; then cjk=1; fi
done
latin=""
for f in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf; do
  if link_font "$f"; then latin=1; fi
done
if [ -z "$cjk" ]; then echo "wine-fonts: Noto CJK fonts missing (fonts-noto-cjk)" >&2; fi
if [ -z "$latin" ]; then echo "wine-fonts: DejaVu fonts missing (fonts-dejavu-core)" >&2; fi

# The bitmap "MS Sans Serif" has Western glyphs only and would be chosen for every character set,
# so that the substitutes below never apply: leave it out and let TrueType faces take its place.
rm -f "$fonts"/sserif*.fon

reg() { wine reg add "$@" /f </dev/null >/dev/null 2>&1 || echo "wine-fonts: reg add $1 $3 failed" >&2; }

subst='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
faces=("MS Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Microsoft Sans Serif" "Arial" "System")
for face in "${faces[@]}"; do
  if [ -n "$cjk" ]; then
    reg "$subst" /v "$face,128" /t REG_SZ /d "Noto Sans CJK JP,128"
    reg "$subst" /v "$face,129" /t REG_SZ /d "Noto Sans CJK KR,129"
    reg "$subst" /v "$face,134" /t REG_SZ /d "Noto Sans CJK SC,134"
    reg "$subst" /v "$face,136" /t REG_SZ /d "Noto Sans CJK TC,136"
  fi
  if [ -n "$latin" ]; then
    reg "$subst" /v "$face,204" /t REG_SZ /d "DejaVu Sans,204"
  fi
done
# Western and Cyrillic text of the dialog face in Wine's Tahoma (close to the classic look).
if [ -f "$fonts/tahoma.ttf" ]; then
  for cs in 0 1 204; do
    reg "$subst" /v "MS Sans Serif,$cs" /t REG_SZ /d "Tahoma,$cs"
  done
fi

if [ -n "$cjk" ]; then
  link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
  chain='NotoSansCJK-Regular.ttc,Noto Sans CJK JP\0NotoSansCJK-Regular.ttc,Noto Sans CJK SC\0NotoSansCJK-Regular.ttc,Noto Sans CJK TC\0NotoSansCJK-Regular.ttc,Noto Sans CJK KR'
  [ -n "$latin" ] && chain="$chain"'\0DejaVuSans.ttf,DejaVu Sans'
  for face in "${faces[@]}"; do
    reg "$link" /v "$face" /t REG_MULTI_SZ /d "$chain"
  done
fi
wineserver -w </dev/null >/dev/null 2>&1 || true
