"""Pictures for the quality report."""

import struct
import zlib

import numpy as np


def spectrogram_png(path, signals, rate, titles_px=None):
    """Stacked log spectrograms (0-12 kHz, 80 dB range) as a greyscale-to-colour PNG."""
    rows = []
    for x in signals:
        n, hop = 1024, 256
        win = np.hanning(n)
        count = 1 + (len(x) - n) // hop
        idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
        s = np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2
        top = int(12000 * n / rate)
        db = 10 * np.log10(s[:, :top].T[::-1] + 1e-12)
        db = np.clip((db - (db.max() - 80.0)) / 80.0, 0.0, 1.0)
        rows.append(db)
        rows.append(np.ones((4, db.shape[1])))
    img = np.concatenate(rows[:-1], axis=0)
    # Colour map: dark blue -> purple -> orange -> yellow.
    r = np.clip(1.5 * img, 0, 1)
    g = np.clip(2.0 * img - 0.8, 0, 1)
    b = np.clip(0.5 + 1.5 * img * (1 - img) - 0.3 * img, 0, 1)
    rgb = (np.stack([r, g, b], axis=-1) * 255).astype(np.uint8)
    h, w = rgb.shape[:2]
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
