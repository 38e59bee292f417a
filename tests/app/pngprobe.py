#!/usr/bin/env python3
"""Reads back a PNG written by xwd2png.py and answers questions about a rectangle of it.

    pngprobe.py file.png x y w h distinct    number of pixels that differ from the rectangle's first pixel
    pngprobe.py file.png x y w h bluish      number of pixels whose blue exceeds red by more than 60
    pngprobe.py file.png x y w h reddish     number of pixels whose red exceeds green and blue by more than 80
    pngprobe.py file.png x y w h extent RRGGBB
                                             width and height of the box around the pixels of that colour
    pngprobe.py file.png x y w h digest      a hash of the rectangle's pixels (equal pictures, equal hashes)
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    # xwd2png.py writes filter type 0 on every row.
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


w, h, rows = read_png(sys.argv[1])
x0, y0, rw, rh = (int(v) for v in sys.argv[2:6])
question = sys.argv[6]
if question == "extent":
    colour = bytes.fromhex(sys.argv[7])
    xs, ys = [], []
    for y in range(y0, min(y0 + rh, h)):
        for x in range(x0, min(x0 + rw, w)):
            if rows[y][x * 3:x * 3 + 3] == colour:
                xs.append(x)
                ys.append(y)
    print(f"{max(xs) - min(xs) + 1} {max(ys) - min(ys) + 1}" if xs else "0 0")
    sys.exit(0)
if question == "digest":
    import hashlib
    region = b"".join(rows[y][x0 * 3:min(x0 + rw, w) * 3] for y in range(y0, min(y0 + rh, h)))
    print(hashlib.sha1(region).hexdigest())
    sys.exit(0)
pixels = [tuple(rows[y][x * 3:x * 3 + 3]) for y in range(y0, min(y0 + rh, h)) for x in range(x0, min(x0 + rw, w))]
if question == "distinct":
    print(sum(1 for p in pixels if p != pixels[0]))
elif question == "bluish":
    print(sum(1 for p in pixels if p[2] - p[0] > 60))
elif question == "reddish":
    print(sum(1 for p in pixels if p[0] - max(p[1], p[2]) > 80))
