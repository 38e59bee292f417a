#!/usr/bin/python3
"""Draws the application's icon (linux/quillmar.svg: rounded rectangles on a rounded square) as a Windows
icon file with 16, 24, 32, 48, 64 and 256 pixel images, each a PNG, for the executable's resources.

    MakeIcon.py IN.svg OUT.ico

Reads only the <rect> elements (x, y, width, height, rx, fill, or the fill of their <g>) of the 256 x 256
drawing, which is all the icon has; each pixel is the average of 8 x 8 samples.
"""
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import numpy as np

SIZES = (16, 24, 32, 48, 64, 256)
SUPERSAMPLE = 8
NS = "{http://www.w3.org/2000/svg}"


def read_rects(path):
    """The rectangles in drawing order: (x, y, w, h, rx, (r, g, b))."""
    rects = []

    def walk(element, fill):
        fill = element.get("fill", fill)
        if element.tag == NS + "rect":
            colour = tuple(int(fill[i:i + 2], 16) for i in (1, 3, 5))
            rects.append(tuple(float(element.get(k, "0")) for k in ("x", "y", "width", "height", "rx")) + (colour,))
        for child in element:
            walk(child, fill)

    root = ET.parse(path).getroot()
    walk(root, "#000000")
    return rects, float(root.get("width"))


def render(rects, canvas, size):
    """An RGBA image of size x size pixels (uint8)."""
    n = size * SUPERSAMPLE
    centres = (np.arange(n) + 0.5) * canvas / n
    x, y = np.meshgrid(centres, centres)
    rgba = np.zeros((n, n, 4))
    for rx0, ry0, w, h, r, colour in rects:
        # Distance outside the rectangle shrunk by the corner radius, compared with that radius.
        dx = np.maximum(np.abs(x - (rx0 + w / 2)) - (w / 2 - r), 0)
        dy = np.maximum(np.abs(y - (ry0 + h / 2)) - (h / 2 - r), 0)
        inside = (dx * dx + dy * dy) <= r * r
        rgba[inside] = colour + (255,)
    image = rgba.reshape(size, SUPERSAMPLE, size, SUPERSAMPLE, 4).mean(axis=(1, 3))
    # Straight alpha: the colour of the covered samples only.
    covered = image[..., 3:4] / 255.0
    image[..., :3] = np.where(covered > 0, image[..., :3] / np.maximum(covered, 1e-9), 0)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def png(image):
    height, width = image.shape[:2]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + image[row].tobytes() for row in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    rects, canvas = read_rects(sys.argv[1])
    images = [png(render(rects, canvas, size)) for size in SIZES]
    header = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    entries = b""
    for size, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[2], "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
