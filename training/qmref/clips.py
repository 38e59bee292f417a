"""The validation pairs and the clips that the evaluations take from them."""

import json
import os

import numpy as np

from .config import CACHE

BANDS = [("dry", 0.0, 0.0), ("0.2-0.4 s", 0.2, 0.4), ("0.4-0.8 s", 0.4, 0.8), ("0.8-1.4 s", 0.8, 1.4),
         ("1.4-2.0 s", 1.4, 2.01)]


def band_of(t60):
    for name, lo, hi in BANDS:
        if (t60 == 0 and lo == 0) or (lo <= t60 < hi and lo > 0):
            return name
    return None


def select_clips(info, count):
    """Up to count clips spread evenly over the T60 bands (deterministic)."""
    per = {name: [] for name, _, _ in BANDS}
    for i, inf in enumerate(info):
        b = band_of(inf["t60"])
        if b:
            per[b].append(i)
    out = []
    k = 0
    while len(out) < count and any(per.values()):
        name = BANDS[k % len(BANDS)][0]
        if per[name]:
            out.append(per[name].pop(0))
        k += 1
    return sorted(out)


def validation_set():
    """The validation pairs [count, 2, samples] (input, target; memory-mapped) and their descriptions."""
    pairs = np.load(os.path.join(CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(CACHE, "pairs_validation.json")))
    return pairs, info


def validation_clips(count):
    """The validation pairs, their descriptions and the first count of the evaluated clips at T60 0.4-0.8 s
    (the clips that the ceiling optimises)."""
    pairs, info = validation_set()
    return pairs, info, [i for i in select_clips(info, 60) if 0.4 <= info[i]["t60"] < 0.8][:count]


def reverberant_pairs(info, count, ceiling_clips=0):
    """The indices of the first count reverberant validation pairs (T60 0.3-1.2 s), or with ceiling_clips
    those of the first clips that the ceiling optimises (T60 0.4-0.8 s)."""
    if ceiling_clips:
        return validation_clips(ceiling_clips)[2]
    return [i for i, d in enumerate(info) if 0.3 <= d["t60"] < 1.2][:count]


def add_pair_options(ap):
    """The options that choose reverberant_pairs' pairs."""
    ap.add_argument("--pairs", type=int, default=48)
    ap.add_argument("--ceiling-clips", type=int, default=0,
                    help="instead, the first N clips that the ceiling optimises (T60 0.4-0.8 s), to compare with it")
