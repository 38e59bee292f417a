"""Room impulse responses of our own: image sources in a random shoebox room
for the early part, plus a frequency-dependent exponentially decaying noise
tail, and the reverberant/target pairs built from them.

The response is normalised so that the direct path has gain 1. The target of
a pair is the dry speech through the direct path and the first 50 ms of the
response (time-aligned with the reverberant input, which goes through all of
it); dry examples have no room at all.
"""

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

SPEED_OF_SOUND = 343.0
EARLY_MS = 50.0
# Octave bands of the late tail and their T60 relative to the given T60, which
# holds from 500 Hz to 2 kHz (longer in the bass, shorter in the treble).
TAIL_BANDS = [(20, 250), (250, 500), (500, 1000), (1000, 2000), (2000, 4000), (4000, 8000), (8000, 23000)]
TAIL_T60_FACTOR = [1.2, 1.1, 1.0, 1.0, 0.95, 0.85, 0.7]


def random_room(rng, t60, distance):
    """Shoebox dimensions, source and receiver positions with the given distance."""
    for _ in range(200):
        dims = np.array([rng.uniform(3.0, 12.0), rng.uniform(2.5, 9.0), rng.uniform(2.3, 4.5)])
        if distance > 0.8 * np.linalg.norm(dims):
            continue
        mic = np.array([rng.uniform(0.5, dims[0] - 0.5), rng.uniform(0.5, dims[1] - 0.5), rng.uniform(0.8, 1.8)])
        for _ in range(50):
            v = rng.normal(size=3)
            v[2] *= 0.3
            src = mic + distance * v / np.linalg.norm(v)
            if np.all(src > 0.3) and np.all(src < dims - 0.3):
                return dims, src, mic
    raise RuntimeError("no room geometry for distance %.2f" % distance)


def image_source_rir(dims, src, mic, t60, rate, max_ms):
    """Image sources up to max_ms after the direct sound, frequency-flat wall
    reflection coefficient from Sabine's formula; fractional delays by a short
    windowed sinc."""
    vol = np.prod(dims)
    area = 2.0 * (dims[0] * dims[1] + dims[0] * dims[2] + dims[1] * dims[2])
    alpha = np.clip(0.161 * vol / (area * t60), 0.01, 0.99)
    beta = np.sqrt(1.0 - alpha)
    d0 = np.linalg.norm(src - mic)
    max_dist = d0 + SPEED_OF_SOUND * max_ms / 1000.0
    n_len = int(np.ceil(max_dist / SPEED_OF_SOUND * rate)) + 64
    h = np.zeros(n_len)
    orders = [int(np.ceil(max_dist / (2 * L))) + 1 for L in dims]
    taps = np.arange(-8, 9)
    win = np.hanning(len(taps) + 2)[1:-1]
    for nx in range(-orders[0], orders[0] + 1):
        for ny in range(-orders[1], orders[1] + 1):
            for nz in range(-orders[2], orders[2] + 1):
                for px in (0, 1):
                    for py in (0, 1):
                        for pz in (0, 1):
                            img = np.array([(1 - 2 * px) * src[0] + 2 * nx * dims[0],
                                            (1 - 2 * py) * src[1] + 2 * ny * dims[1],
                                            (1 - 2 * pz) * src[2] + 2 * nz * dims[2]])
                            dist = np.linalg.norm(img - mic)
                            if dist > max_dist:
                                continue
                            refl = abs(nx - px) + abs(nx) + abs(ny - py) + abs(ny) + abs(nz - pz) + abs(nz)
                            g = beta ** refl * d0 / dist
                            t = dist / SPEED_OF_SOUND * rate
                            i0 = int(np.floor(t))
                            frac = t - i0
                            idx = i0 + taps
                            ok = (idx >= 0) & (idx < n_len)
                            h[idx[ok]] += g * (np.sinc(taps - frac) * win)[ok]
    return h, int(round(d0 / SPEED_OF_SOUND * rate))


def late_tail(rng, t60, rate, length):
    """Sum of octave-band noises, each decaying with its own T60 (60 dB)."""
    t = np.arange(length) / rate
    out = np.zeros(length)
    for (lo, hi), fac in zip(TAIL_BANDS, TAIL_T60_FACTOR):
        hi = min(hi, 0.45 * rate)
        if lo >= hi:
            continue
        sos = butter(4, [lo, hi], btype="band", fs=rate, output="sos")
        band = sosfilt(sos, rng.normal(size=length))  # white overall, like the image sources
        out += band * np.exp(-6.9078 * t / (t60 * fac))
    return out


def make_rir(rng, t60, distance, rate):
    """Full response (direct path gain 1) and the index of the direct sound."""
    dims, src, mic = random_room(rng, t60, distance)
    mix_ms = 60.0
    early, direct = image_source_rir(dims, src, mic, t60, rate, mix_ms + 20.0)
    total = direct + int(rate * min(2.5 * t60, 3.0)) + 1
    h = np.zeros(max(total, len(early)))
    h[:len(early)] = early
    start = direct + int(mix_ms / 1000.0 * rate)
    tail = late_tail(rng, t60, rate, len(h) - start)
    # Level of the tail at its start: the RMS of the image-source part just before it.
    seg = early[max(0, start - int(0.01 * rate)):start]
    ref = np.sqrt(np.mean(seg ** 2)) if len(seg) else 0.0
    tail_rms0 = np.sqrt(np.mean(tail[: int(0.01 * rate)] ** 2)) + 1e-12
    fade_in = np.clip(np.arange(len(tail)) / (0.02 * rate), 0.0, 1.0)
    fade_out_early = np.clip(1.0 - np.arange(len(h) - start) / (0.02 * rate), 0.0, 1.0)
    h[start:] = h[start:] * fade_out_early + tail * fade_in * (ref / tail_rms0)
    return h, direct


def make_pair(rng, speech, rate, t60=None, distance=None, dry=False, snr_db=None):
    """Reverberant input and target for dry speech (1-D). Returns
    (input, target, info)."""
    if snr_db is None:
        snr_db = rng.uniform(20.0, 50.0)
    if dry:
        x = speech.astype(np.float64).copy()
        y = x.copy()
        info = {"t60": 0.0, "distance": 0.0}
    else:
        if t60 is None:
            t60 = float(np.exp(rng.uniform(np.log(0.2), np.log(2.0))))
        if distance is None:
            distance = float(np.exp(rng.uniform(np.log(0.3), np.log(5.0))))
        h, direct = make_rir(rng, t60, distance, rate)
        early = h[: direct + int(EARLY_MS / 1000.0 * rate)]
        x = fftconvolve(speech, h)[: len(speech)]
        y = fftconvolve(speech, early)[: len(speech)]
        info = {"t60": t60, "distance": distance}
    # Low background noise: slightly coloured (pinkish) noise at the given SNR.
    noise = rng.normal(size=len(x))
    noise = sosfilt(butter(1, 1000.0, btype="low", fs=rate, output="sos"), noise) * 0.7 + noise * 0.05
    px = np.mean(x ** 2) + 1e-12
    noise *= np.sqrt(px / (np.mean(noise ** 2) * 10.0 ** (snr_db / 10.0)))
    x = x + noise
    # Random input level; the target keeps the same scale.
    peak = np.max(np.abs(x)) + 1e-9
    g = 10.0 ** (rng.uniform(-30.0, -3.0) / 20.0) / peak
    info["snr"] = snr_db
    return (x * g).astype(np.float32), (y * g).astype(np.float32), info
