#!/usr/bin/env python3
"""Draws the bitmap and icon resources of Replikon and Uninstall.

usage: make_bitmaps.py OUTDIR
Writes 24-bit BMP files named by resource number (uninstaller-only pictures get a "u" prefix) and
the 16 x 16 window/tray icons as ICO files. Everything is drawn at four times the size and scaled
down, so edges are smooth. The output depends only on this script and the DejaVu fonts.
"""
import math
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

S = 4  # supersampling factor

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
CONDENSED_BOLD = os.path.join(FONT_DIR, "DejaVuSansCondensed-Bold.ttf")
if not os.path.exists(CONDENSED_BOLD):
    CONDENSED_BOLD = BOLD

# Palette of the main window.
WINDOW_BG = (1, 44, 26)
BANNER_BG = (27, 65, 50)
PANEL_BG = (14, 55, 38)
LOADING_BG = (21, 83, 57)
BRAND = (0, 146, 88)
BRAND_LIGHT = (96, 214, 150)
BRAND_PALE = (190, 240, 210)
ACCENT = (255, 204, 0)
SILVER = (200, 208, 204)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


def font(path, px):
    return ImageFont.truetype(path, int(px * S))


class Pic:
    """A picture drawn at S times its size."""

    def __init__(self, w, h, bg):
        self.w, self.h = w, h
        self.img = Image.new("RGB", (w * S, h * S), bg)
        self.d = ImageDraw.Draw(self.img)

    def p(self, *xy):
        return [v * S for v in xy]

    def rect(self, x0, y0, x1, y1, fill=None, outline=None, width=1, radius=0):
        box = self.p(x0, y0, x1, y1)
        if radius:
            self.d.rounded_rectangle(box, radius=radius * S, fill=fill, outline=outline, width=int(width * S))
        else:
            self.d.rectangle(box, fill=fill, outline=outline, width=int(width * S))

    def ellipse(self, x0, y0, x1, y1, fill=None, outline=None, width=1):
        self.d.ellipse(self.p(x0, y0, x1, y1), fill=fill, outline=outline, width=int(width * S))

    def poly(self, pts, fill=None, outline=None):
        self.d.polygon([(x * S, y * S) for x, y in pts], fill=fill, outline=outline)

    def line(self, pts, fill, width=1):
        self.d.line([(x * S, y * S) for x, y in pts], fill=fill, width=int(width * S), joint="curve")

    def text(self, x, y, s, f, fill, anchor="la"):
        self.d.text((x * S, y * S), s, font=f, fill=fill, anchor=anchor)

    def text_width(self, s, f):
        return self.d.textlength(s, font=f) / S

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        for yy in range(int(y0 * S), int(y1 * S)):
            t = (yy - y0 * S) / max(1, (y1 - y0) * S - 1)
            c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
            self.d.line([(x0 * S, yy), (x1 * S - 1, yy)], fill=c)

    def hgradient(self, x0, y0, x1, y1, left, right):
        for xx in range(int(x0 * S), int(x1 * S)):
            t = (xx - x0 * S) / max(1, (x1 - x0) * S - 1)
            c = tuple(int(left[i] + (right[i] - left[i]) * t) for i in range(3))
            self.d.line([(xx, y0 * S), (xx, y1 * S - 1)], fill=c)

    def done(self):
        return self.img.resize((self.w, self.h), Image.LANCZOS)


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


# ----------------------------------------------------------------------------------------------
# Shared motifs


def chevron(pic, cx, top, w, h, thick, fill):
    """A chevron pointing down, centred at cx."""
    pic.poly([(cx - w / 2, top), (cx, top + h - thick), (cx + w / 2, top), (cx + w / 2, top + thick),
              (cx, top + h), (cx - w / 2, top + thick)], fill=fill)


def disk_symbol(pic, x, y, w, h, body=SILVER, led=BRAND_LIGHT):
    """A hard disk seen from above: a rounded case, the platter and the arm."""
    pic.rect(x, y, x + w, y + h, fill=mix(body, BLACK, 0.35), radius=min(w, h) * 0.12)
    pic.rect(x + 1.5, y + 1.5, x + w - 1.5, y + h - 1.5, fill=body, radius=min(w, h) * 0.1)
    r = min(w, h * 0.78) * 0.36
    cx, cy = x + w * 0.45, y + h * 0.42
    pic.ellipse(cx - r, cy - r, cx + r, cy + r, fill=mix(body, WHITE, 0.5), outline=mix(body, BLACK, 0.3), width=1)
    pic.ellipse(cx - r * 0.62, cy - r * 0.62, cx + r * 0.62, cy + r * 0.62, outline=mix(body, BLACK, 0.15), width=0.6)
    pic.ellipse(cx - r * 0.16, cy - r * 0.16, cx + r * 0.16, cy + r * 0.16, fill=mix(body, BLACK, 0.45))
    ax, ay = x + w * 0.86, y + h * 0.2
    pic.line([(ax, ay), (ax - w * 0.1, y + h * 0.62), (cx + r * 0.35, cy + r * 0.55)], fill=mix(body, BLACK, 0.5),
             width=max(1.2, w * 0.045))
    pic.ellipse(ax - w * 0.05, ay - w * 0.05, ax + w * 0.05, ay + w * 0.05, fill=mix(body, BLACK, 0.5))
    pic.rect(x + w * 0.1, y + h * 0.86, x + w * 0.22, y + h * 0.92, fill=led)


def arrow_right(pic, x, y, w, h, fill):
    """A bold arrow pointing right inside the box (x, y, w, h)."""
    shaft = h * 0.36
    head = w * 0.42
    pic.poly([(x, y + h / 2 - shaft / 2), (x + w - head, y + h / 2 - shaft / 2), (x + w - head, y),
              (x + w, y + h / 2), (x + w - head, y + h), (x + w - head, y + h / 2 + shaft / 2),
              (x, y + h / 2 + shaft / 2)], fill=fill)


def word_mark(pic, x, baseline, size, fg, accent=BRAND_LIGHT):
    """'Replikon' with a two-tone 'R' mark in front; returns the right edge."""
    f = font(BOLD, size)
    # The mark: two overlapping squares, the copy offset from the original.
    m = size * 0.72
    top = baseline - m
    pic.rect(x, top, x + m * 0.78, top + m * 0.78, outline=accent, width=max(1, size * 0.09), radius=m * 0.12)
    pic.rect(x + m * 0.3, top + m * 0.3, x + m * 1.08, top + m * 1.08, fill=accent, radius=m * 0.12)
    tx = x + m * 1.08 + size * 0.28
    pic.text(tx, baseline, "Replikon", f, fg, anchor="ls")
    return tx + pic.text_width("Replikon", f)


# ----------------------------------------------------------------------------------------------
# Check boxes 21201-21206 (16 x 17, on white)


def check_box(state, dimmed):
    pic = Pic(16, 17, WHITE)
    frame = (150, 150, 150) if dimmed else (40, 90, 64)
    inner_top, inner_bottom = ((238, 238, 238), (222, 222, 222)) if dimmed else ((255, 255, 255), (226, 240, 232))
    if state == "mixed":
        inner_top, inner_bottom = ((214, 214, 214), (198, 198, 198)) if dimmed else ((206, 212, 208), (184, 192, 188))
    pic.rect(1.5, 2.5, 14.5, 15.5, fill=frame, radius=2.5)
    pic.vgradient(2.6, 3.6, 13.4, 14.4, inner_top, inner_bottom)
    if state in ("checked", "mixed"):
        tick = (160, 160, 160) if dimmed else ((0, 120, 72) if state == "checked" else (70, 96, 84))
        pic.line([(4.3, 8.8), (7.0, 11.6), (12.0, 5.2)], fill=tick, width=2.2)
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Dialog symbols 21210-21214 (32 x 32, on white)


def round_symbol(color, glyph):
    pic = Pic(32, 32, WHITE)
    pic.ellipse(1.5, 2.5, 30.5, 31.5, fill=(205, 205, 205))
    pic.ellipse(1, 1, 30, 30, fill=mix(color, BLACK, 0.25))
    pic.ellipse(2, 2, 29, 29, fill=color)
    pic.ellipse(5, 3, 26, 15, fill=mix(color, WHITE, 0.25))
    pic.ellipse(4, 6, 27, 28, fill=color)
    glyph(pic)
    return pic.done()


def info_glyph(pic):
    pic.ellipse(13.6, 6.5, 17.6, 10.5, fill=WHITE)
    pic.rect(13.8, 12.5, 17.4, 24.5, fill=WHITE, radius=0.8)


def error_glyph(pic):
    pic.line([(10.5, 10.5), (20.5, 20.5)], fill=WHITE, width=3.6)
    pic.line([(20.5, 10.5), (10.5, 20.5)], fill=WHITE, width=3.6)


def question_glyph(pic):
    f = font(BOLD, 20)
    pic.text(15.8, 16.5, "?", f, WHITE, anchor="mm")


def warning_triangle(glyph_char, color=(255, 196, 0)):
    pic = Pic(32, 32, WHITE)
    pts = [(16, 2), (30.5, 28.5), (1.5, 28.5)]
    pic.poly([(x + 0.8, y + 1.2) for x, y in pts], fill=(205, 205, 205))
    pic.poly(pts, fill=mix(color, BLACK, 0.35))
    pic.poly([(16, 4.6), (28.4, 27.2), (3.6, 27.2)], fill=color)
    f = font(BOLD, 17)
    pic.text(16, 18.8, glyph_char, f, (40, 30, 0), anchor="mm")
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Word marks


def title_mark():
    """21300, 149 x 28: maker and product, light on black."""
    pic = Pic(149, 28, BLACK)
    f = font(BOLD, 9)
    pic.rect(6, 8, 38, 20, fill=BRAND, radius=2)
    pic.text(22, 14.3, "KVEX", f, WHITE, anchor="mm")
    fr = font(BOLD, 14)
    pic.text(44, 19.6, "Replikon", fr, (236, 242, 238), anchor="ls")
    w = pic.text_width("Replikon", fr)
    pic.ellipse(44 + w + 2.5, 16.6, 44 + w + 5.5, 19.6, fill=BRAND_LIGHT)
    return pic.done()


def product_mark():
    """21304 (main), 130 x 40: product word mark on green."""
    pic = Pic(130, 40, LOADING_BG)
    pic.vgradient(0, 0, 130, 40, mix(LOADING_BG, WHITE, 0.08), mix(LOADING_BG, BLACK, 0.12))
    word_mark(pic, 7, 27, 17, WHITE)
    f = font(BOLD, 6.5)
    pic.text(123, 35.5, "by KVEX", f, BRAND_PALE, anchor="rs")
    return pic.done()


def step_arrow():
    """21304 (uninstaller), 12 x 10: the step arrow."""
    pic = Pic(12, 10, WHITE)
    arrow_right(pic, 0.5, 0.5, 11, 9, (88, 146, 0))
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Large pictures


def computer(pic, x, y, w, h):
    """A monitor on a stand."""
    sh = h * 0.76
    pic.rect(x, y, x + w, y + sh, fill=(60, 70, 66), radius=3)
    pic.rect(x + 3, y + 3, x + w - 3, y + sh - 3, fill=(18, 96, 64))
    pic.vgradient(x + 3, y + 3, x + w - 3, y + sh * 0.45, (40, 140, 96), (18, 96, 64))
    pic.poly([(x + w * 0.42, y + sh), (x + w * 0.58, y + sh), (x + w * 0.64, y + h * 0.94), (x + w * 0.36, y + h * 0.94)],
             fill=(90, 100, 96))
    pic.rect(x + w * 0.24, y + h * 0.93, x + w * 0.76, y + h, fill=(110, 120, 116), radius=1.5)
    # Two little bars on the screen: a copy in progress.
    pic.rect(x + w * 0.16, y + sh * 0.52, x + w * 0.84, y + sh * 0.62, fill=(10, 60, 40), radius=1)
    pic.rect(x + w * 0.16, y + sh * 0.52, x + w * 0.62, y + sh * 0.62, fill=BRAND_LIGHT, radius=1)
    pic.rect(x + w * 0.16, y + sh * 0.7, x + w * 0.5, y + sh * 0.76, fill=(130, 190, 160), radius=1)


def about_picture():
    """21400, 417 x 260: word mark, two disks and a computer with arrows between them."""
    pic = Pic(417, 260, WINDOW_BG)
    pic.vgradient(0, 0, 417, 260, (10, 70, 44), (1, 36, 22))
    pic.rect(0, 0, 417, 44, fill=(0, 24, 14))
    pic.hgradient(0, 44, 417, 46, BRAND, (0, 24, 14))
    word_mark(pic, 10, 33, 24, WHITE)
    # Right part: the computer above, two disks below, arrows from the source to the target.
    computer(pic, 318, 62, 74, 62)
    disk_symbol(pic, 286, 150, 52, 64)
    disk_symbol(pic, 356, 150, 52, 64)
    pic.text(312, 226, "A", font(BOLD, 11), BRAND_PALE, anchor="mt")
    pic.text(382, 226, "B", font(BOLD, 11), BRAND_PALE, anchor="mt")
    arrow_right(pic, 340, 176, 14, 12, ACCENT)
    pic.line([(312, 148), (312, 136), (340, 128)], fill=BRAND_LIGHT, width=2)
    pic.line([(382, 148), (382, 136), (372, 128)], fill=BRAND_LIGHT, width=2)
    pic.poly([(337, 123.5), (344, 128), (338, 133)], fill=BRAND_LIGHT)
    pic.poly([(375, 123.5), (368, 128), (374.5, 133)], fill=BRAND_LIGHT)
    pic.rect(0, 252, 417, 260, fill=(0, 24, 14))
    return pic.done()


def banner():
    """21420, 431 x 139: disk symbol and word mark; the window writes the slogan under it."""
    pic = Pic(431, 139, BANNER_BG)
    pic.hgradient(0, 0, 431, 139, (20, 86, 60), BANNER_BG)
    # Soft rings behind the disks.
    for i, r in enumerate((78, 62, 46)):
        pic.ellipse(70 - r, 70 - r, 70 + r, 70 + r, outline=mix(BANNER_BG, BRAND_LIGHT, 0.08 + 0.05 * i), width=1)
    disk_symbol(pic, 24, 30, 60, 76, body=(176, 186, 182))
    disk_symbol(pic, 46, 38, 60, 76)
    word_mark(pic, 130, 70, 34, WHITE)
    pic.rect(132, 118, 190, 120, fill=ACCENT)
    return pic.done()


def uninstall_banner():
    """21302 (uninstaller), 353 x 109."""
    pic = Pic(353, 109, WHITE)
    pic.vgradient(0, 0, 353, 109, (244, 248, 246), (222, 234, 228))
    disk_symbol(pic, 14, 18, 56, 72)
    pic.ellipse(52, 60, 84, 92, fill=(176, 36, 36))
    pic.line([(61, 69), (75, 83)], fill=WHITE, width=3.4)
    pic.line([(75, 69), (61, 83)], fill=WHITE, width=3.4)
    word_mark(pic, 100, 52, 28, (20, 60, 40), accent=BRAND)
    pic.text(102, 80, "Uninstall", font(BOLD, 15), (80, 100, 90))
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Header buttons 21401-21409 (25 x 25) and the minimise bar 21410-21411 (21 x 14)


def round_button(kind, glyph):
    pic = Pic(25, 25, BANNER_BG)
    if kind == "bright":
        ring, top, bottom, fg = (150, 230, 190), (120, 220, 168), (20, 150, 92), WHITE
    elif kind == "plain":
        ring, top, bottom, fg = (110, 150, 130), (70, 110, 92), (28, 66, 50), (230, 240, 235)
    else:  # green
        ring, top, bottom, fg = (60, 200, 130), (20, 170, 104), (0, 110, 64), WHITE
    pic.ellipse(0.8, 1.4, 24.4, 25, fill=mix(BANNER_BG, BLACK, 0.35))
    pic.ellipse(0.6, 0.6, 24.2, 24.2, fill=ring)
    pic.ellipse(1.8, 1.8, 23, 23, fill=bottom)
    pic.ellipse(3, 2.2, 21.8, 14, fill=mix(top, bottom, 0.2))
    pic.ellipse(2.6, 6, 22.2, 22.6, fill=bottom)
    glyph(pic, fg)
    return pic.done()


def wrench_glyph(pic, fg):
    pic.line([(8, 17), (14.5, 10.5)], fill=fg, width=2.6)
    pic.ellipse(12.5, 5.5, 19.5, 12.5, fill=fg)
    pic.poly([(16.4, 5.0), (20.2, 8.6), (17.6, 9.6), (15.2, 7.6)], fill=mix(fg, BLACK, 0.65))
    pic.ellipse(6.4, 15.4, 9.6, 18.6, fill=fg)


def question_button_glyph(pic, fg):
    pic.text(12.6, 12.9, "?", font(BOLD, 15), fg, anchor="mm")


def book_glyph(pic, fg):
    pic.poly([(5.5, 8), (12, 9.5), (12, 18.5), (5.5, 17)], fill=fg)
    pic.poly([(19.5, 8), (13, 9.5), (13, 18.5), (19.5, 17)], fill=fg)
    for y in (11, 13.2, 15.4):
        pic.line([(7, y), (10.8, y + 0.8)], fill=mix(fg, BLACK, 0.5), width=0.6)
        pic.line([(18, y), (14.2, y + 0.8)], fill=mix(fg, BLACK, 0.5), width=0.6)


def minimise_bar(lit):
    pic = Pic(21, 14, BLACK)
    body = (60, 70, 66) if not lit else (30, 120, 80)
    pic.rect(0.5, 0.5, 20.5, 13.5, fill=body, outline=(110, 124, 118) if not lit else BRAND_LIGHT, width=1, radius=2.5)
    chevron(pic, 10.5, 3.4, 9, 5.2, 2.0, WHITE)
    pic.rect(5.5, 9.8, 15.5, 11.4, fill=WHITE)
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Small pictures of the main window


def size_grip():
    """21422, 12 x 12: a triangle of dots in the corner."""
    pic = Pic(12, 12, WINDOW_BG)
    for row in range(3):
        for col in range(row + 1):
            x = 9 - (row - col) * 3.6
            y = 9 - col * 3.6
            pic.rect(x - 0.2, y - 0.2, x + 2.2, y + 2.2, fill=(120, 150, 135))
            pic.rect(x + 0.4, y + 0.4, x + 2.2, y + 2.2, fill=(180, 205, 192))
    return pic.done()


def disk_chevrons(lit):
    """21423-21426, 50 x 28: three stacked chevrons pointing down; `lit` is 0 (none), 1, 2 or 3."""
    pic = Pic(50, 28, WINDOW_BG)
    for i in range(3):
        on = lit == i + 1
        color = ACCENT if on else (38, 92, 66)
        chevron(pic, 25, 2 + i * 8, 34, 9, 3.6, color)
    return pic.done()


def menu_entry(state):
    """21427 lit arrow, 21428 dim arrow, 21429 highlighted band; 173 x 51 on the left panel."""
    pic = Pic(173, 51, PANEL_BG)
    if state == "band":
        pic.hgradient(0, 3, 173, 48, (30, 120, 80), (14, 80, 52))
        pic.rect(0, 3, 4, 48, fill=ACCENT)
        arrow_color = WHITE
    else:
        pic.rect(6, 3, 167, 48, outline=(34, 80, 58), width=1, radius=5)
        arrow_color = BRAND_LIGHT if state == "lit" else (56, 100, 78)
        if state == "lit":
            pic.rect(6, 3, 167, 48, outline=(70, 150, 110), width=1, radius=5)
    pic.rect(0, 50, 173, 51, fill=mix(PANEL_BG, BLACK, 0.3))
    # Chevron arrow at the right edge, pointing right.
    x, y = 150, 25.5
    pic.poly([(x - 5, y - 9), (x + 4, y), (x - 5, y + 9), (x - 9, y + 9), (x, y), (x - 9, y - 9)], fill=arrow_color)
    return pic.done()


def running_figure():
    """21430, 44 x 29: a running figure with speed lines."""
    pic = Pic(44, 29, WINDOW_BG)
    c = ACCENT
    for i, y in enumerate((10, 15, 20)):
        pic.line([(2 + i * 2, y), (11 + i, y)], fill=mix(WINDOW_BG, c, 0.55), width=1.6)
    pic.ellipse(27, 1.5, 32.5, 7, fill=c)
    pic.line([(28.5, 8.5), (24.5, 17)], fill=c, width=3.2)  # body
    pic.line([(27.5, 10), (33, 13), (36, 10.5)], fill=c, width=2.2)  # front arm
    pic.line([(27, 10.5), (21.5, 12.5), (19, 16)], fill=c, width=2.2)  # back arm
    pic.line([(24.5, 17), (30, 21), (29, 27)], fill=c, width=2.6)  # front leg
    pic.line([(24.5, 17), (20, 22), (14.5, 22.5)], fill=c, width=2.6)  # back leg
    return pic.done()


# ----------------------------------------------------------------------------------------------
# Icons


def chevron_icon(color, inner=None):
    big = Image.new("RGBA", (16 * S, 16 * S), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)

    def left_chevron(x, fill, t=3.2, h=12.0):
        top = (16 - h) / 2
        pts = [(x + 6, top), (x, 8), (x + 6, top + h), (x + 6 + t, top + h), (x + t, 8), (x + 6 + t, top)]
        d.polygon([(px * S, py * S) for px, py in pts], fill=fill)

    outline = tuple(max(0, v - 60) for v in color) + (255,)
    for x in (1.2, 7.2):
        # A darker rim under each chevron keeps it readable on light and dark task bars.
        d.polygon([(px * S, py * S) for px, py in [(x + 6.9, 1.2), (x - 0.9, 8), (x + 6.9, 14.8), (x + 10.9, 14.8),
                                                      (x + 4.1, 8), (x + 10.9, 1.2)]], fill=outline)
        left_chevron(x + 0.2, (inner if inner and x > 5 else color) + (255,))
    return big.resize((16, 16), Image.LANCZOS)


def write_ico(path, images):
    """ICO with 32-bit BGRA bitmaps and AND masks (readable by every Windows version)."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for img in images:
        w, h = img.size
        px = img.load()
        xor = bytearray()
        for y in range(h - 1, -1, -1):
            for x in range(w):
                r, g, b, a = px[x, y]
                xor += bytes((b, g, r, a))
        row = ((w + 31) // 32) * 4
        mask = bytearray()
        for y in range(h - 1, -1, -1):
            bits = bytearray(row)
            for x in range(w):
                if px[x, y][3] < 128:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        blob = header + xor + mask
        entries.append(struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)))
        for e in entries:
            f.write(e)
        for b in blobs:
            f.write(b)


def app_icon_32():
    big = chevron_icon((0, 110, 64), ACCENT).resize((32, 32), Image.LANCZOS)
    return big


# ----------------------------------------------------------------------------------------------


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pics = {
        "21201": check_box("checked", False),
        "21202": check_box("checked", True),
        "21203": check_box("unchecked", False),
        "21204": check_box("unchecked", True),
        "21205": check_box("mixed", False),
        "21206": check_box("mixed", True),
        "21210": round_symbol((30, 110, 200), info_glyph),
        "21211": warning_triangle("!"),
        "21212": round_symbol((200, 40, 40), error_glyph),
        "21213": round_symbol((30, 110, 200), question_glyph),
        "21214": warning_triangle("?"),
        "21300": title_mark(),
        "21304": product_mark(),
        "21400": about_picture(),
        "21401": round_button("bright", wrench_glyph),
        "21402": round_button("plain", wrench_glyph),
        "21403": round_button("green", wrench_glyph),
        "21404": round_button("bright", question_button_glyph),
        "21405": round_button("plain", question_button_glyph),
        "21406": round_button("green", question_button_glyph),
        "21407": round_button("bright", book_glyph),
        "21408": round_button("plain", book_glyph),
        "21409": round_button("green", book_glyph),
        "21410": minimise_bar(False),
        "21411": minimise_bar(True),
        "21420": banner(),
        "21422": size_grip(),
        "21423": disk_chevrons(0),
        "21424": disk_chevrons(1),
        "21425": disk_chevrons(2),
        "21426": disk_chevrons(3),
        "21427": menu_entry("lit"),
        "21428": menu_entry("dim"),
        "21429": menu_entry("band"),
        "21430": running_figure(),
        "u21302": uninstall_banner(),
        "u21304": step_arrow(),
    }
    for name, img in pics.items():
        img.convert("RGB").save(os.path.join(out, name + ".bmp"), "BMP")
    write_ico(os.path.join(out, "chevron_grey.ico"), [chevron_icon((150, 156, 152))])
    write_ico(os.path.join(out, "chevron_green.ico"), [chevron_icon((0, 110, 64))])
    write_ico(os.path.join(out, "chevron_run.ico"), [chevron_icon((0, 110, 64), ACCENT)])
    write_ico(os.path.join(out, "replikon.ico"), [chevron_icon((0, 110, 64), ACCENT), app_icon_32()])


if __name__ == "__main__":
    main()
