#!/usr/bin/env bash
# Checks of screenshots of the main window (sourced after e2e_lib.sh): the left panel's menu button
# with its drive icons, the run icon, and a tooltip under the mouse. Screenshots are of the client
# area, so their pixels are client coordinates; the bitmaps are the ones the build drew into the
# program (KVEX_BUILD_WIN32/resources/bitmaps).

E2E_BITMAPS="${KVEX_BUILD_WIN32:-}/resources/bitmaps"
# The system's Python, which has PIL (the one the build draws the bitmaps with).
E2E_PIL_PYTHON=python3
[ -x /usr/bin/python3 ] && E2E_PIL_PYTHON=/usr/bin/python3

# win_region SHOT X Y W H equal BITMAP BX BY : the region shows the bitmap's region at (BX, BY).
# win_region SHOT X Y W H uniform R G B     : the region is one colour.
# win_region SHOT X Y W H differs BITMAP BX BY : something is drawn over the bitmap's region.
# Pixels match within 12 per channel; "equal" and "uniform" allow 2 % of the pixels to differ.
win_region() {
  "$E2E_PIL_PYTHON" - "$@" <<'EOF'
import sys
from PIL import Image
shot, x, y, w, h, mode = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
img = Image.open(shot).convert('RGB')
if x + w > img.width or y + h > img.height:
    print("region outside the screenshot", img.size); sys.exit(1)
got = img.crop((x, y, x + w, y + h))
if mode == 'uniform':
    ref = Image.new('RGB', (w, h), tuple(map(int, sys.argv[7:10])))
else:
    bmp = Image.open(sys.argv[7]).convert('RGB')
    bx, by = int(sys.argv[8]), int(sys.argv[9])
    ref = bmp.crop((bx, by, bx + w, by + h))
near = lambda a, b: all(abs(p - q) <= 12 for p, q in zip(a, b))
same = sum(near(a, b) for a, b in zip(got.getdata(), ref.getdata()))
share = same / float(w * h)
if mode == 'differs':
    sys.exit(0 if share < 0.8 else 1)
if share < 0.98:
    print("%.1f %% of the region matches" % (100 * share)); sys.exit(1)
EOF
}

# The menu button sits at (0, 183), 173 x 51; its drive icons at (24, 193) and (104, 193), 32 x 32.
# win_menu_band SHOT : the button shows its band (the disabled bitmap 21429) around two drive icons.
win_menu_band() {
  local b="$E2E_BITMAPS/21429.bmp"
  win_region "$1" 0 183 24 51 equal "$b" 0 0 &&
    win_region "$1" 140 183 33 51 equal "$b" 140 0 &&
    win_region "$1" 60 183 40 51 equal "$b" 60 0 &&
    win_region "$1" 24 193 32 32 differs "$b" 24 10 &&
    win_region "$1" 104 193 32 32 differs "$b" 104 10
}
# win_dock_page SHOT : the disk-to-disk page of the paired dock, the menu button and the run icon.
win_dock_page() { win_menu_band "$1" && win_run_icon "$1"; }
# win_no_menu SHOT : the left panel is empty where the button would be (RGB 14, 55, 38).
win_no_menu() { win_region "$1" 0 183 173 51 uniform 14 55 38; }
# win_run_icon SHOT : the run icon (21430, 44 x 29) at top 299, right-aligned to the separator line,
# whose right end is 16 pixels from the window's right edge.
win_run_icon() {
  local w; w="$("$E2E_PIL_PYTHON" -c "from PIL import Image; print(Image.open('$1').width)")"
  win_region "$1" $(( w - 16 - 44 )) 299 44 29 equal "$E2E_BITMAPS/21430.bmp" 0 0
}
win_no_run_icon() {
  local w; w="$("$E2E_PIL_PYTHON" -c "from PIL import Image; print(Image.open('$1').width)")"
  ! win_region "$1" $(( w - 16 - 44 )) 299 44 29 equal "$E2E_BITMAPS/21430.bmp" 0 0 >/dev/null
}

# win_tooltip : "id x y w h" of a visible tooltip (a small window without title).
win_tooltip() {
  local id
  for id in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    [ "$HEIGHT" -ge 10 ] && [ "$HEIGHT" -le 60 ] && [ "$WIDTH" -ge 20 ] && [ "$WIDTH" -le 400 ] &&
      { echo "$id $X $Y $WIDTH $HEIGHT"; return 0; }
  done
  return 1
}
win_has_tooltip() { win_tooltip >/dev/null; }
win_no_tooltip() { ! win_tooltip >/dev/null; }

# win_hover_shot "id x y w h" CX CY FILE : moves the mouse to client point (CX, CY) and, once the
# tooltip shows, takes the window with the tooltip over it and keeps the tooltip's "id x y w h" in
# WIN_TIP; then moves the mouse away. False without a tooltip.
win_hover_shot() {
  local id; id="$(awk '{print $1}' <<<"$1")"
  xdotool mousemove --window "$id" 400 100 2>/dev/null; sleep 0.5
  # Two moves, as a hand makes many: the tooltip takes the control's place from the first.
  xdotool mousemove --window "$id" "$2" "$3" 2>/dev/null; sleep 0.2
  xdotool mousemove --window "$id" $(( $2 + 2 )) $(( $3 + 1 )) 2>/dev/null
  e2e_wait 30 win_has_tooltip || return 1
  sleep 0.3
  WIN_TIP="$(win_tooltip)"
  e2e_shot "$1" "$4"
  xdotool mousemove --window "$id" 400 100 2>/dev/null
  return 0
}

# win_shot_until "id x y w h" FILE SECONDS CHECK... : shoots the window until CHECK passes on the
# shot (given as its last argument); on a loaded machine a page may still be painting when it is
# first taken. False, with the last shot kept, when the time is up.
win_shot_until() {
  local win=$1 file=$2 end=$(( $(date +%s) + $3 ))
  shift 3
  until "$@" "$file" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
    e2e_shot "$win" "$file"
  done
}
