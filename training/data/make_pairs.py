#!/usr/bin/python3
"""Builds the fixed reverberant/target pairs of training and validation at
48 kHz from the cleaned speakers (training/data/prepare.py) and simulated rooms.

    /usr/bin/python3 training/data/make_pairs.py [--train N] [--val N] [--jobs N]

Writes training/data/cache/pairs_<split>.npy, float32 [count, 2, samples]
(input, target), and pairs_<split>.json with each pair's speaker, T60,
distance and SNR. A share of the pairs is dry (no room). Deterministic.
"""

import argparse
import json
import os
import sys
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import rooms  # noqa: E402

CACHE = os.path.join(HERE, "cache")
RATE = 48000
SEED = {"train": 1234, "validation": 98765}
SECONDS = {"train": 1.68, "validation": 4.0}
DRY_SHARE = 0.15
PAIRS_PER_ROOM = 3

_speech = {}


def load_speakers(split, mapped=False):
    """The speech of each speaker of split; mapped: as read-only memory maps of the cached files, which
    the processes reading them share (the training speech is about 2.6 GB)."""
    man = json.load(open(os.path.join(CACHE, "manifest.json")))
    names = sorted(s for s, v in man["speakers"].items() if v["split"] == split)
    return {s: np.load(os.path.join(CACHE, "clean", s + ".npy"), mmap_mode="r" if mapped else None) for s in names}


def pick_segment(rng, speakers, names, weights, length):
    """A segment of one speaker with speech in most of it."""
    for _ in range(100):
        name = names[rng.choice(len(names), p=weights)]
        seq = speakers[name]
        if len(seq) <= length:
            seg = np.zeros(length, dtype=np.float32)
            seg[:len(seq)] = seq
        else:
            a = rng.integers(0, len(seq) - length)
            seg = np.array(seq[a:a + length])
        frames = seg[: length // 960 * 960].reshape(-1, 960)
        active = np.mean(np.mean(frames ** 2, axis=1) > 1e-5)
        if active > 0.5:
            return name, seg
    return name, seg


# Voice variation: speed factors 20 / up for up in this range (0.83 to 1.25 times as fast)
VARY_UP = (16, 25)
VARY_SHELF_DB = 6.0  # low (300 Hz) and high (3 kHz) shelves, each within +-this
VARY_PEAK_DB = 6.0  # one bell between 500 Hz and 3.5 kHz, within +-this


def varied_segment(rng, speakers, names, weights, length):
    """A segment like pick_segment's, its voice varied: played 0.83 to 1.25 times as fast (pitch and
    formants move together, as between speakers), coloured by random low and high shelves of up to 6 dB
    (microphones and mouths differ) and by a bell of up to 6 dB in the formant range (vocal tracts
    differ). Widens the few recorded voices that training has."""
    from scipy.signal import lfilter, resample_poly
    up = int(rng.integers(*VARY_UP))  # speed factor 20 / up
    name, seg = pick_segment(rng, speakers, names, weights, int(np.ceil(length * 20 / up)) + 1)
    seg = resample_poly(seg, up, 20)[:length]
    for freq, high in ((300.0, False), (3000.0, True)):
        b, a = shelf(freq, rng.uniform(-VARY_SHELF_DB, VARY_SHELF_DB), high)
        seg = lfilter(b, a, seg)
    b, a = bell(np.exp(rng.uniform(np.log(500.0), np.log(3500.0))), rng.uniform(-VARY_PEAK_DB, VARY_PEAK_DB), 1.0)
    seg = lfilter(b, a, seg)
    peak = np.max(np.abs(seg))
    return name, (seg / peak if peak > 1.0 else seg).astype(np.float32)


def bell(freq, gain_db, q):
    """Peaking biquad (b, a) at 48 kHz (audio-EQ cookbook)."""
    big_a = 10.0 ** (gain_db / 40.0)
    w = 2.0 * np.pi * freq / RATE
    alpha = np.sin(w) / (2.0 * q)
    b = np.array([1.0 + alpha * big_a, -2.0 * np.cos(w), 1.0 - alpha * big_a])
    a = np.array([1.0 + alpha / big_a, -2.0 * np.cos(w), 1.0 - alpha / big_a])
    return b / a[0], a / a[0]


def shelf(freq, gain_db, high):
    """Shelving biquad (b, a) at 48 kHz, slope 1 (audio-EQ cookbook)."""
    big_a = 10.0 ** (gain_db / 40.0)
    w = 2.0 * np.pi * freq / RATE
    cw, alpha = np.cos(w), np.sin(w) / 2.0 * np.sqrt(2.0)
    k = 2.0 * np.sqrt(big_a) * alpha
    s = 1.0 if high else -1.0
    b = np.array([big_a * ((big_a + 1) + s * (big_a - 1) * cw + k),
                  -2 * s * big_a * ((big_a - 1) + s * (big_a + 1) * cw),
                  big_a * ((big_a + 1) + s * (big_a - 1) * cw - k)])
    a = np.array([(big_a + 1) - s * (big_a - 1) * cw + k,
                  2 * s * ((big_a - 1) - s * (big_a + 1) * cw),
                  (big_a + 1) - s * (big_a - 1) * cw - k])
    return b / a[0], a / a[0]


def speaker_weights(speakers):
    """Speaker names and their sampling weights: the square root of their amount of speech."""
    names = sorted(speakers)
    w = np.sqrt(np.array([len(speakers[n]) for n in names], dtype=np.float64))
    return names, w / w.sum()


def room_pairs(rng, speakers, names, weights, length, count=PAIRS_PER_ROOM, vary=False):
    """count pairs of length samples: either dry, or speech segments through one random room;
    with vary, the voices are varied (varied_segment)."""
    segment = varied_segment if vary else pick_segment
    dry = rng.random() < DRY_SHARE
    out = []
    if dry:
        for _ in range(count):
            name, seg = segment(rng, speakers, names, weights, length)
            x, y, info = rooms.make_pair(rng, seg, RATE, dry=True)
            out.append((x, y, dict(info, speaker=name)))
        return out
    t60 = float(np.exp(rng.uniform(np.log(0.2), np.log(2.0))))
    distance = float(np.exp(rng.uniform(np.log(0.3), np.log(5.0))))
    h, direct = rooms.make_rir(rng, t60, distance, RATE)
    early = h[: direct + int(rooms.EARLY_MS / 1000.0 * RATE)]
    from scipy.signal import fftconvolve
    for _ in range(count):
        name, seg = segment(rng, speakers, names, weights, length)
        x, y, info = rooms.make_pair(rng, seg, RATE, dry=True)  # noise and level only
        xr = fftconvolve(seg, h)[:length]
        yr = fftconvolve(seg, early)[:length]
        # Re-apply the pair's noise and level to the reverberant version.
        snr = info["snr"]
        noise = rng.normal(size=length)
        noise *= np.sqrt((np.mean(xr ** 2) + 1e-12) / (np.mean(noise ** 2) * 10 ** (snr / 10)))
        xr = xr + noise
        g = 10.0 ** (rng.uniform(-30.0, -3.0) / 20.0) / (np.max(np.abs(xr)) + 1e-9)
        out.append(((xr * g).astype(np.float32), (yr * g).astype(np.float32),
                    {"t60": t60, "distance": distance, "snr": snr, "speaker": name}))
    return out


def job(args):
    split, room_index = args
    speakers = _speech[split]
    names, weights = speaker_weights(speakers)
    rng = np.random.default_rng([SEED[split], room_index])
    return room_pairs(rng, speakers, names, weights, int(round(SECONDS[split] * RATE)))


def init(splits):
    for s in splits:
        _speech[s] = load_speakers(s, mapped=True)  # the processes share the files' pages


def build(split, count, jobs=2):
    rooms_needed = (count + PAIRS_PER_ROOM - 1) // PAIRS_PER_ROOM
    with Pool(jobs, initializer=init, initargs=([split],)) as pool:
        res = pool.map(job, [(split, i) for i in range(rooms_needed)], chunksize=4)
    pairs = [p for r in res for p in r][:count]
    arr = np.stack([np.stack([x, y]) for x, y, _ in pairs]).astype(np.float32)
    np.save(os.path.join(CACHE, "pairs_%s.npy" % split), arr)
    json.dump([info for _, _, info in pairs], open(os.path.join(CACHE, "pairs_%s.json" % split), "w"), indent=0)
    print(split, arr.shape, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--train", type=int, default=3000)
    ap.add_argument("--val", type=int, default=180)
    ap.add_argument("--jobs", type=int, default=2,
                    help="processes (the pairs do not depend on it; they share the speech files' pages)")
    a = ap.parse_args()
    build("validation", a.val, a.jobs)
    build("train", a.train, a.jobs)


if __name__ == "__main__":
    main()
