"""Reverberant/target pairs at 48 kHz from the cleaned speakers (training.data.prepare) and simulated
rooms (rooms.py): the fixed pairs of training.data.make_pairs and the new ones training draws.

The speech is in training/data/cache/clean/ with its manifest; a share of the pairs is dry (no room).
"""

import json
import os

import numpy as np

from . import rooms
from .config import CACHE, RATE, SYNTHETIC

DRY_SHARE = 0.15
PAIRS_PER_ROOM = 3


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


class FreshPairs:
    """Pairs from new random rooms and speech segments of the training speakers, drawn like the
    cached pairs. The 3,000 cached pairs come from only 1,000 rooms; with part of every batch new,
    the networks cannot learn the rooms by heart."""

    def __init__(self, length, tts_weight=1.0, vary=False):
        self.speakers = load_speakers("train", mapped=True)  # shared by runs side by side
        self.names, self.weights = speaker_weights(self.speakers)
        if tts_weight != 1.0:  # synthetic voices drawn less (or more) often than recorded ones
            sources = json.load(open(os.path.join(CACHE, "manifest.json")))["speakers"]
            w = np.array([tts_weight if sources[n]["source"] in SYNTHETIC else 1.0 for n in self.names])
            self.weights = self.weights * w / np.sum(self.weights * w)
        self.length = length
        self.vary = vary

    def draw(self, rng, count):
        """[count, 2, length] float32 (input, target)."""
        out = []
        while len(out) < count:
            n = min(PAIRS_PER_ROOM, count - len(out))
            out += room_pairs(rng, self.speakers, self.names, self.weights, self.length, n,
                                         vary=self.vary)
        return np.stack([np.stack([x, y]) for x, y, _ in out])
