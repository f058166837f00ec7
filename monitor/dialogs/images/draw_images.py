#!/usr/bin/env python3
"""Draws the monitor's pictures as PNG files, one per name of images.txt, into a folder.

The pictures are simple flat drawings made here from a few shapes (rounded boxes, circles,
polygons, thick lines); each name picks a drawing and colours by its words. The size is the
number in the name (16, 22, 32, 48, 128) and 48 pixels for names without one.

This tool is not run by the build: its output, the folder png/, is committed, and the build
only packs it (pack_images.py). Run it again after changing a drawing:
    python3 draw_images.py images.txt png
Standard library only.
"""

import math
import os
import re
import struct
import sys
import zlib


# ---------------------------------------------------------------------------------------------
# A canvas of RGBA pixels with a few filled shapes (4x4 supersampling for smooth edges).

class Canvas:
    SAMPLES = 4

    def __init__(self, size):
        self.size = size
        self.pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def _blend(self, x, y, colour, coverage):
        if coverage <= 0 or not (0 <= x < self.size and 0 <= y < self.size):
            return
        r, g, b, a = colour
        a = a * coverage / 255.0
        pr, pg, pb, pa = self.pixels[y][x]
        pa /= 255.0
        out_a = a + pa * (1 - a)
        if out_a <= 0:
            return
        mix = lambda c, pc: (c * a + pc * pa * (1 - a)) / out_a
        self.pixels[y][x] = (int(round(mix(r, pr))), int(round(mix(g, pg))), int(round(mix(b, pb))),
                             int(round(out_a * 255)))

    def fill(self, inside, colour, box=None):
        """Fills every pixel by the share of its sub-samples for which inside(x, y) holds;
        coordinates are fractions of the picture's side (0..1)."""
        s = self.SAMPLES
        n = self.size
        x0, y0, x1, y1 = box if box else (0, 0, 1, 1)
        for py in range(max(0, int(y0 * n) - 1), min(n, int(y1 * n) + 2)):
            for px in range(max(0, int(x0 * n) - 1), min(n, int(x1 * n) + 2)):
                hits = 0
                for sy in range(s):
                    for sx in range(s):
                        if inside((px + (sx + 0.5) / s) / n, (py + (sy + 0.5) / s) / n):
                            hits += 1
                self._blend(px, py, colour, hits / (s * s))

    def rect(self, x0, y0, x1, y1, colour, radius=0.0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 + 1e-12
        self.fill(inside, colour, (x0, y0, x1, y1))

    def circle(self, cx, cy, r, colour):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour, (cx - r, cy - r, cx + r, cy + r))

    def ring(self, cx, cy, r, width, colour):
        inner = r - width
        self.fill(lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour,
                  (cx - r, cy - r, cx + r, cy + r))

    def polygon(self, points, colour):
        def inside(x, y):
            hit = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    hit = not hit
                j = i
            return hit
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        self.fill(inside, colour, (min(xs), min(ys), max(xs), max(ys)))

    def line(self, x0, y0, x1, y1, width, colour):
        dx, dy = x1 - x0, y1 - y0
        length = math.hypot(dx, dy) or 1e-9
        half = width / 2.0

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (length * length)))
            return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= half
        self.fill(inside, colour, (min(x0, x1) - half, min(y0, y1) - half, max(x0, x1) + half, max(y0, y1) + half))

    def png(self):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for pixel in row:
                raw.extend(pixel)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
        header = struct.pack(">IIBBBBB", self.size, self.size, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------
# Colours and drawings

WHITE = (255, 255, 255, 255)
BLACK = (30, 30, 30, 255)
GRAY = (150, 150, 150, 255)
LIGHT_GRAY = (215, 215, 215, 255)
RED = (210, 40, 40, 255)
GREEN = (40, 160, 60, 255)
ORANGE = (240, 140, 20, 255)
YELLOW = (245, 200, 40, 255)
BLUE = (40, 100, 200, 255)
TEAL = (20, 150, 150, 255)
PURPLE = (130, 70, 170, 255)
BROWN = (150, 100, 50, 255)
FOLDER = (235, 185, 70, 255)
FOLDER_DARK = (200, 145, 40, 255)

PALETTE = [BLUE, TEAL, PURPLE, GREEN, ORANGE, BROWN, RED]


def stable_index(text, count):
    return zlib.crc32(text.encode()) % count


def draw_check_box(c, words):
    background = LIGHT_GRAY if "graybg" in words else WHITE
    frame = GRAY if "gray" in words else BLACK
    c.rect(0.1, 0.1, 0.9, 0.9, frame, 0.08)
    c.rect(0.17, 0.17, 0.83, 0.83, background, 0.04)
    if "redx" in words:
        c.line(0.28, 0.28, 0.72, 0.72, 0.12, RED)
        c.line(0.72, 0.28, 0.28, 0.72, 0.12, RED)
    elif "checked" in words:
        width = 0.16 if "thick" in words else 0.1
        mark = GRAY if "gray" in words else GREEN
        c.line(0.27, 0.52, 0.44, 0.7, width, mark)
        c.line(0.44, 0.7, 0.75, 0.3, width, mark)


def draw_folder(c, words, name):
    c.rect(0.08, 0.2, 0.45, 0.35, FOLDER_DARK, 0.04)
    c.rect(0.08, 0.28, 0.92, 0.85, FOLDER, 0.05)
    badge = {"delete": RED, "user": BLUE, "star": YELLOW, "heart": RED, "image": TEAL, "camera": BLACK,
             "table": GREEN, "page": WHITE, "wrench": GRAY, "music": PURPLE, "font": BLUE}
    for word, colour in badge.items():
        if word in words:
            c.circle(0.66, 0.64, 0.17, colour)
            c.ring(0.66, 0.64, 0.17, 0.04, BLACK)
    if "up" in words:
        c.polygon([(0.5, 0.36), (0.7, 0.58), (0.3, 0.58)], GREEN)
        c.rect(0.44, 0.56, 0.56, 0.78, GREEN)


def draw_trashcan(c, words):
    body = GREEN if "green" in words else GRAY if "gray" in words else (120, 130, 140, 255)
    c.rect(0.2, 0.2, 0.8, 0.3, body, 0.03)
    c.rect(0.4, 0.12, 0.6, 0.22, body, 0.03)
    c.polygon([(0.24, 0.32), (0.76, 0.32), (0.7, 0.9), (0.3, 0.9)], body)
    for x in (0.38, 0.5, 0.62):
        c.line(x, 0.42, x, 0.8, 0.04, WHITE)
    if "full" in words or "new" in words:
        c.circle(0.5, 0.26, 0.14, (90, 170, 90, 255) if "new" in words else BROWN)
    if "add" in words:
        c.circle(0.75, 0.72, 0.18, GREEN)
        c.line(0.65, 0.72, 0.85, 0.72, 0.06, WHITE)
        c.line(0.75, 0.62, 0.75, 0.82, 0.06, WHITE)
    if "configure" in words:
        c.circle(0.75, 0.72, 0.17, BLUE)
        c.circle(0.75, 0.72, 0.07, WHITE)


def draw_arrow(c, direction, colour, count=1):
    step = 0.26 if count > 1 else 0
    for i in range(count):
        offset = (i - (count - 1) / 2.0) * step
        if direction == "up":
            c.polygon([(0.5, 0.15 + offset), (0.85, 0.55 + offset), (0.15, 0.55 + offset)], colour)
            if count == 1:
                c.rect(0.38, 0.5, 0.62, 0.85, colour)
        else:
            c.polygon([(0.5, 0.85 + offset), (0.85, 0.45 + offset), (0.15, 0.45 + offset)], colour)
            if count == 1:
                c.rect(0.38, 0.15, 0.62, 0.5, colour)


def draw_player(c, words):
    c.circle(0.5, 0.5, 0.42, BLUE)
    if "play" in words:
        c.polygon([(0.38, 0.28), (0.72, 0.5), (0.38, 0.72)], WHITE)
    elif "pause" in words:
        c.rect(0.34, 0.3, 0.45, 0.7, WHITE)
        c.rect(0.55, 0.3, 0.66, 0.7, WHITE)
    else:
        c.rect(0.33, 0.33, 0.67, 0.67, WHITE)


def draw_action(c, words, base):
    """Sync, backup and restore buttons: a round base with a small sign."""
    c.circle(0.5, 0.5, 0.42, base)
    c.ring(0.5, 0.5, 0.3, 0.07, WHITE)
    if "start" in words:
        c.polygon([(0.42, 0.34), (0.66, 0.5), (0.42, 0.66)], WHITE)
    elif "pause" in words:
        c.rect(0.39, 0.36, 0.46, 0.64, WHITE)
        c.rect(0.54, 0.36, 0.61, 0.64, WHITE)
    elif "stop" in words:
        c.rect(0.4, 0.4, 0.6, 0.6, WHITE)
    else:  # restore: an arrow turning back
        c.polygon([(0.28, 0.5), (0.44, 0.34), (0.44, 0.66)], WHITE)


def draw_logo(c):
    """The product's mark: a blue ring opened to the right around a small square."""
    c.circle(0.5, 0.5, 0.46, (20, 70, 150, 255))
    c.ring(0.5, 0.5, 0.34, 0.1, WHITE)
    c.polygon([(0.5, 0.5), (0.95, 0.3), (0.95, 0.7)], (20, 70, 150, 255))
    c.rect(0.42, 0.42, 0.58, 0.58, (120, 200, 240, 255), 0.02)


def draw_state(c, words):
    colour = {"idle": BLUE, "active": GREEN, "offline": GRAY, "error": RED, "connecting": ORANGE}
    for word, value in colour.items():
        if word in words:
            c.circle(0.5, 0.5, 0.44, value)
    c.ring(0.5, 0.5, 0.28, 0.08, WHITE)


def draw_message(c, words):
    if "error" in words:
        c.circle(0.5, 0.5, 0.44, RED)
        c.line(0.34, 0.34, 0.66, 0.66, 0.11, WHITE)
        c.line(0.66, 0.34, 0.34, 0.66, 0.11, WHITE)
    elif "warning" in words:
        c.polygon([(0.5, 0.08), (0.94, 0.9), (0.06, 0.9)], YELLOW)
        c.rect(0.45, 0.32, 0.55, 0.64, BLACK, 0.03)
        c.circle(0.5, 0.76, 0.06, BLACK)
    else:
        c.circle(0.5, 0.5, 0.44, BLUE)
        c.circle(0.5, 0.3, 0.07, WHITE)
        c.rect(0.44, 0.42, 0.56, 0.76, WHITE, 0.03)


def draw_lock(c, colour):
    c.ring(0.5, 0.38, 0.22, 0.07, GRAY)
    c.rect(0.22, 0.42, 0.78, 0.88, colour, 0.06)
    c.circle(0.5, 0.6, 0.07, BLACK)
    c.rect(0.47, 0.6, 0.53, 0.76, BLACK)


def draw_key(c):
    c.ring(0.3, 0.35, 0.2, 0.12, YELLOW)
    c.line(0.42, 0.47, 0.85, 0.85, 0.1, YELLOW)
    c.line(0.7, 0.72, 0.6, 0.82, 0.08, YELLOW)


def draw_clock(c):
    c.circle(0.5, 0.5, 0.44, BLACK)
    c.circle(0.5, 0.5, 0.38, WHITE)
    c.line(0.5, 0.5, 0.5, 0.22, 0.06, BLACK)
    c.line(0.5, 0.5, 0.7, 0.58, 0.06, BLACK)


def draw_computer(c, words):
    c.rect(0.1, 0.15, 0.9, 0.7, BLACK, 0.04)
    c.rect(0.16, 0.21, 0.84, 0.64, BLUE if "desktop" not in words else TEAL)
    c.rect(0.4, 0.7, 0.6, 0.8, GRAY)
    c.rect(0.25, 0.8, 0.75, 0.86, GRAY, 0.02)


def draw_drive(c, words):
    c.rect(0.1, 0.35, 0.9, 0.7, GRAY, 0.06)
    c.circle(0.78, 0.6, 0.04, GREEN)
    if "network" in words:
        c.line(0.5, 0.7, 0.5, 0.88, 0.05, BLACK)
        c.line(0.2, 0.88, 0.8, 0.88, 0.05, BLACK)


def draw_group(c):
    for cx, colour in ((0.34, BLUE), (0.66, TEAL)):
        c.circle(cx, 0.34, 0.14, colour)
        c.rect(cx - 0.2, 0.52, cx + 0.2, 0.85, colour, 0.08)


def draw_bullet(c, words):
    colour = GREEN if "green" in words else ORANGE if "orange" in words else RED
    c.circle(0.5, 0.5, 0.3, colour)
    c.circle(0.42, 0.42, 0.08, (255, 255, 255, 150))


def draw_flag(c, words):
    if "us" in words:
        for i in range(7):
            y0 = 0.2 + i * 0.6 / 7
            c.rect(0.08, y0, 0.92, y0 + 0.6 / 7, RED if i % 2 == 0 else WHITE)
        c.rect(0.08, 0.2, 0.46, 0.54, BLUE)
    else:
        c.rect(0.08, 0.2, 0.92, 0.8, BLUE)
        for i in range(12):
            angle = 2 * math.pi * i / 12
            c.circle(0.5 + 0.2 * math.cos(angle), 0.5 + 0.2 * math.sin(angle), 0.03, YELLOW)


def draw_generic(c, words, name):
    """Any other tool picture: a coloured rounded box with a glyph chosen by name."""
    base = PALETTE[stable_index(name.rstrip("0123456789"), len(PALETTE))]
    c.rect(0.08, 0.08, 0.92, 0.92, base, 0.18)
    glyph = stable_index(name.rstrip("0123456789") + "glyph", 4)
    if "help" in words or "ktip" in words:
        c.ring(0.5, 0.4, 0.18, 0.08, WHITE)
        c.rect(0.46, 0.52, 0.54, 0.66, WHITE)
        c.circle(0.5, 0.77, 0.06, WHITE)
    elif "apply" in words:
        c.line(0.26, 0.52, 0.44, 0.7, 0.12, WHITE)
        c.line(0.44, 0.7, 0.76, 0.3, 0.12, WHITE)
    elif "cancel" in words or "no" in words:
        c.line(0.3, 0.3, 0.7, 0.7, 0.12, WHITE)
        c.line(0.7, 0.3, 0.3, 0.7, 0.12, WHITE)
    elif "add" in words or "newjob32" == name:
        c.line(0.25, 0.5, 0.75, 0.5, 0.12, WHITE)
        c.line(0.5, 0.25, 0.5, 0.75, 0.12, WHITE)
    elif "remove32" in words:
        c.line(0.25, 0.5, 0.75, 0.5, 0.12, WHITE)
    elif "save" in words or "filesave32" in words:
        c.rect(0.25, 0.22, 0.75, 0.78, WHITE, 0.03)
        c.rect(0.34, 0.22, 0.66, 0.4, base)
    elif "text" in words or "chat" in words:
        for i in range(4):
            c.line(0.27, 0.3 + i * 0.13, 0.73 - (i % 2) * 0.12, 0.3 + i * 0.13, 0.06, WHITE)
    elif "viewmag16" in words:
        c.ring(0.42, 0.42, 0.22, 0.07, WHITE)
        c.line(0.58, 0.58, 0.78, 0.78, 0.1, WHITE)
    elif "cart" in words:
        c.polygon([(0.22, 0.3), (0.8, 0.3), (0.72, 0.6), (0.3, 0.6)], WHITE)
        c.circle(0.35, 0.74, 0.06, WHITE)
        c.circle(0.66, 0.74, 0.06, WHITE)
    elif glyph == 0:
        c.circle(0.5, 0.5, 0.22, WHITE)
    elif glyph == 1:
        c.polygon([(0.5, 0.24), (0.76, 0.5), (0.5, 0.76), (0.24, 0.5)], WHITE)
    elif glyph == 2:
        c.ring(0.5, 0.5, 0.25, 0.08, WHITE)
        c.line(0.5, 0.5, 0.5, 0.3, 0.07, WHITE)
    else:
        c.rect(0.28, 0.28, 0.72, 0.72, WHITE, 0.05)
        c.rect(0.38, 0.38, 0.62, 0.62, base)


def draw(name):
    match = re.search(r"(\d+)$", name)
    size = int(match.group(1)) if match else 48
    c = Canvas(size)
    stem = name.rstrip("0123456789")
    words = set(re.split(r"_", stem)) | {stem}
    if stem.startswith("cb_"):
        draw_check_box(c, words)
    elif stem.startswith("folder"):
        draw_folder(c, words, stem)
    elif stem.startswith("trashcan"):
        draw_trashcan(c, words)
    elif stem in ("up",):
        draw_arrow(c, "up", GREEN)
    elif stem in ("down", "down_arrow"):
        draw_arrow(c, "down", GREEN if stem == "down" else BLACK)
    elif stem in ("duparrow",):
        draw_arrow(c, "up", BLUE, 2)
    elif stem in ("twodownarrow",):
        draw_arrow(c, "down", BLUE, 2)
    elif stem.startswith("player_"):
        draw_player(c, words)
    elif stem.startswith("sync"):
        draw_action(c, words | {stem[4:]}, TEAL)
    elif stem.startswith("backup"):
        draw_action(c, words | {stem[6:]}, BLUE)
    elif stem == "restore":
        draw_action(c, words, PURPLE)
    elif stem in ("logo", "corvane", "config_top"):
        draw_logo(c)
    elif stem in ("idle", "active", "offline", "connecting") or name == "error16":
        draw_state(c, words)
    elif stem in ("error", "warning", "info"):
        draw_message(c, words)
    elif stem == "encrypted":
        draw_lock(c, YELLOW)
    elif stem == "key":
        draw_key(c)
    elif stem == "clock":
        draw_clock(c)
    elif stem in ("computer", "desktop", "taskbar"):
        draw_computer(c, words)
    elif stem.startswith("drive") or stem.startswith("nfs_"):
        draw_drive(c, words | ({"network"} if stem.startswith("nfs_") else set()))
    elif stem in ("group", "filesharingusers", "kuser"):
        draw_group(c)
    elif stem.startswith("bullet_"):
        draw_bullet(c, words)
    elif stem in ("us", "europeanunion"):
        draw_flag(c, words)
    else:
        draw_generic(c, words, name)
    return c.png()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: draw_images.py <images.txt> <output folder>")
    os.makedirs(sys.argv[2], exist_ok=True)
    with open(sys.argv[1]) as listing:
        names = [line.strip() for line in listing if line.strip()]
    for array_name in names:
        name = array_name[:-len("_vpm")]
        with open(os.path.join(sys.argv[2], name + ".png"), "wb") as out:
            out.write(draw(name))


if __name__ == "__main__":
    main()
