#!/usr/bin/python3
"""Renders the Quillmar wordmark, a 900 x 300 RGBA PNG with a transparent background.

The letters are drawn as strokes (line segments and arcs) of constant width through a distance
field, so the result is anti-aliased and reproducible without any font. Run it from anywhere:

    /usr/bin/python3 ui/resources/make_wordmark.py [output.png]
"""

import math
import os
import struct
import sys
import zlib

import numpy as np

WIDTH, HEIGHT = 900, 300
HALF_STROKE = 10.5
TEXT = (0xF8, 0xFA, 0xFB)    # palette text
ACCENT = (0xF0, 0xDA, 0xA2)  # palette accent

BASELINE = 220.0
X_HEIGHT_TOP = 120.0
ASCENDER_TOP = 70.0


def arc(cx, cy, rx, ry, a0, a1, steps=40):
    """Points along an ellipse from angle a0 to a1 (degrees, y pointing down)."""
    return [(cx + rx * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
             cy + ry * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]


def glyphs():
    """Yields (polyline, colour) pairs; a single point is drawn as a dot."""
    x = 110.0
    # Q: an upright oval with a tail through its lower right.
    cy = (ASCENDER_TOP + BASELINE) / 2
    yield arc(x + 75, cy, 68, 75, 0, 360, 96), TEXT
    yield [(x + 98, cy + 35), (x + 150, BASELINE + 4)], TEXT
    x += 180
    # u
    mid = X_HEIGHT_TOP + 58
    yield [(x, X_HEIGHT_TOP)] + arc(x + 32, mid, 32, 42, 180, 0, 30), TEXT
    yield [(x + 64, X_HEIGHT_TOP), (x + 64, BASELINE)], TEXT
    x += 94
    # i
    yield [(x, X_HEIGHT_TOP), (x, BASELINE)], TEXT
    yield [(x, X_HEIGHT_TOP - 32)], TEXT
    x += 30
    # l l
    for _ in range(2):
        yield [(x, ASCENDER_TOP), (x, BASELINE)], TEXT
        x += 30
    # m
    top = X_HEIGHT_TOP + 28
    yield [(x, X_HEIGHT_TOP), (x, BASELINE)], ACCENT
    yield arc(x + 27, top, 27, 28, 180, 360, 24) + [(x + 54, BASELINE)], ACCENT
    yield arc(x + 81, top, 27, 28, 180, 360, 24) + [(x + 108, BASELINE)], ACCENT
    x += 138
    # a: a round bowl with a stem on its right
    bowl = (X_HEIGHT_TOP + BASELINE) / 2
    yield arc(x + 44, bowl, 44, 50, 0, 360, 72), ACCENT
    yield [(x + 88, X_HEIGHT_TOP), (x + 88, BASELINE)], ACCENT
    x += 118
    # r
    yield [(x, X_HEIGHT_TOP), (x, BASELINE)], ACCENT
    yield arc(x + 38, X_HEIGHT_TOP + 38, 38, 38, 180, 290, 24), ACCENT


def render():
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float64) + 0.5
    coverage = {TEXT: np.zeros((HEIGHT, WIDTH)), ACCENT: np.zeros((HEIGHT, WIDTH))}

    for points, colour in glyphs():
        dist = np.full((HEIGHT, WIDTH), np.inf)
        if len(points) == 1:
            px, py = points[0]
            dist = np.hypot(xs - px, ys - py) - 3.0
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = np.clip(((xs - ax) * dx + (ys - ay) * dy) / length2, 0.0, 1.0) if length2 > 0 else 0.0
            dist = np.minimum(dist, np.hypot(xs - (ax + t * dx), ys - (ay + t * dy)))
        coverage[colour] = np.maximum(coverage[colour], np.clip(HALF_STROKE - dist + 0.5, 0.0, 1.0))

    alpha = np.maximum(coverage[TEXT], coverage[ACCENT])
    rgb = np.zeros((HEIGHT, WIDTH, 3))
    weight = coverage[TEXT] + coverage[ACCENT]
    safe = np.where(weight > 0, weight, 1.0)
    for c in range(3):
        rgb[..., c] = (coverage[TEXT] * TEXT[c] + coverage[ACCENT] * ACCENT[c]) / safe

    image = np.zeros((HEIGHT, WIDTH, 4), dtype=np.uint8)
    image[..., :3] = np.round(rgb).astype(np.uint8)
    image[..., 3] = np.round(alpha * 255).astype(np.uint8)
    return image


def write_png(path, image):
    height, width, _ = image.shape
    raw = b"".join(b"\x00" + image[row].tobytes() for row in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "wordmark.png")
    write_png(out, render())
