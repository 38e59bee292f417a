"""Writes the 5-second room fixture of the built-in model test:
tests/fixtures/dereverb/room_48000_{input,target}.s16 (raw little-endian
16-bit, 48 kHz, one channel, the same scale for both).

Speech of a validation speaker (training.data.prepare must have run)
through a simulated room (T60 0.6 s, 1.5 m, SNR 35 dB); the target is the
direct path plus the first 50 ms. Deterministic.
"""

import json
import os

import numpy as np

from training.qmref import rooms
from training.qmref.config import CACHE, ROOT

OUT = os.path.join(ROOT, "tests", "fixtures", "dereverb")
SPEAKER = "fillets-cs-v"
RATE = 48000


def main():
    seq = np.load(os.path.join(CACHE, "clean", SPEAKER + ".npy"))
    n = 5 * RATE
    # The 5-second stretch with the most speech activity among a few candidates.
    starts = np.arange(0, len(seq) - n, n // 2)[:40]
    act = [np.mean(np.mean(seq[s:s + n].reshape(-1, 960) ** 2, axis=1) > 1e-5) for s in starts]
    s = starts[int(np.argmax(act))]
    rng = np.random.default_rng(4242)
    x, y, _ = rooms.make_pair(rng, seq[s:s + n].astype(np.float64), RATE, t60=0.6, distance=1.5, snr_db=35.0)
    scale = 0.5 / np.max(np.abs(x))
    os.makedirs(OUT, exist_ok=True)
    for name, v in (("input", x), ("target", y)):
        q = np.clip(np.round(v * scale * 32767.0), -32768, 32767).astype("<i2")
        q.tofile(os.path.join(OUT, "room_48000_%s.s16" % name))
    json.dump({"speaker": SPEAKER, "start_s": float(s / RATE), "t60": 0.6, "distance": 1.5, "snr_db": 35.0},
              open(os.path.join(OUT, "room_48000.json"), "w"), indent=1)


if __name__ == "__main__":
    main()
