"""Designed (not trained) per-rate tables of both models.

Lite rows: periodic Hann window, 64 triangular ERB filters to 16 kHz and a bank
of 24 band-pass biquads on the Lite mask bands whose parallel sum reconstructs
the input. The poles are fixed (constant-peak band-pass at each band centre,
bandwidth two band spacings); the numerators are fitted by weighted least
squares so that the sum of the 24 responses is 1 from 60 Hz to the top band.

Full rows: N = 1024 up to 48 kHz and 2048 above, an 8 ms hop, bell warps and
Q from the Full mask bands, ramp steps 1/H, and the band interaction matrix:
the inverse of the matrix of each bell's dB response at every band centre, so
that the cascade's response at each centre matches the requested shape.
"""

import math

import numpy as np

from . import lite as litenet
from .payload import FullRow, LiteRow

F32 = np.float32
RATES = [32000, 44100, 48000, 88200, 96000]

LITE_SCALARS = [8, 16, 24, 40, 64, 96,  # convolution block spans, ms
                16, 64, 256,  # averaging durations of the running means, ms
                20, 2.2222223, 1e-5,  # check-only scalar, carried scale, LayerNorm epsilon
                8, 32, 500,  # hop, window, warm-up, ms
                16000, 60, 16000]  # analysed bandwidth, low and high limit, Hz

# Hops (ms) the Lite design is made for. The block spans, averaging durations and warm-up are durations, so
# their counts in frames follow the hop; the window stays 32 ms and the weights carry over from one hop to
# the other (the network's tensors do not depend on it).
LITE_HOPS_MS = (8, 4)


def lite_scalars(hop_ms=None):
    """The Lite header scalars with the hop hop_ms (default: LITE_SCALARS' own, 8 ms)."""
    s = list(LITE_SCALARS)
    if hop_ms is not None:
        if hop_ms not in LITE_HOPS_MS:
            raise ValueError("Lite hop of %g ms: the design has %s ms" % (hop_ms, "/".join(map(str, LITE_HOPS_MS))))
        s[12] = hop_ms
    return s

# Gain of the Lite feature filterbank, in dB of power. The features are log1p of the band energies, which
# is linear below 1: without a gain most band energies of speech peaking at -15 dBFS sit there, so the
# features (and their changes from frame to frame) hardly see what lies 20 dB under a speech peak, where
# reverberant tails live. At 30 dB, 80 % of the band energies of reverberant speech peaking at -15 dBFS
# (42 % at -30 dBFS, the quietest training level) lie in log1p's logarithmic range, against 14 % and 1 %.
# The Lite weights are trained for one value: changing it needs training.
LITE_FEATURE_GAIN_DB = 30.0

# Pole bandwidth of the Lite band-passes, in band spacings.
LITE_BANDWIDTH = 2.0
# Weight of the out-of-band penalty of the Lite band-pass fit.
OUT_OF_BAND_WEIGHT = 0.002

FULL_DC_COEFF = 0.995
FULL_LEVEL_DECAY = 0.99
# Gain at which a bell's response shape is sampled for the interaction matrix.
FULL_REFERENCE_DB = -12.0


# ---------------------------------------------------------------- shared helpers


def erb_number(f):
    return 21.4 * np.log10(1.0 + 0.00437 * np.asarray(f, dtype=np.float64))


def erb_freq(e):
    return (10.0 ** (np.asarray(e, dtype=np.float64) / 21.4) - 1.0) / 0.00437


def periodic_hann(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * i / n)).astype(F32)


def triangular_filterbank(rate, n, k, f_lo=60.0, f_hi=16000.0, bands=64):
    """64 triangles (peak 1) with ERB-spaced centres from f_lo to f_hi over bins
    0..K-1; a triangle narrower than the bin spacing falls back to its nearest bin."""
    edges = erb_freq(np.linspace(erb_number(f_lo), erb_number(f_hi), bands))
    step = edges[1] - edges[0]
    pts = np.concatenate([[max(0.0, edges[0] - step)], edges, [edges[-1] + (edges[-1] - edges[-2])]])
    freqs = np.arange(k, dtype=np.float64) * rate / n
    fb = np.zeros((bands, k), dtype=np.float64)
    for b in range(bands):
        lo, c, hi = pts[b], pts[b + 1], pts[b + 2]
        fb[b] = np.clip(np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)), 0.0, None)
        if fb[b].max() <= 0.0:
            fb[b, int(np.argmin(np.abs(freqs - c)))] = 1.0
        fb[b] /= fb[b].max()
    return fb.astype(F32)


# ---------------------------------------------------------------- Lite band filters


def lite_band_centres():
    return erb_freq(np.linspace(erb_number(60.0), erb_number(16000.0), 24))


def lite_poles(rate):
    """Denominators (a1, a2) of the 24 band-passes: constant-peak band-pass at
    each band centre with a bandwidth of LITE_BANDWIDTH band spacings; a centre at or above
    0.45 * rate moves down to it."""
    centres = lite_band_centres()
    erb_step = (erb_number(16000.0) - erb_number(60.0)) / 23.0
    out = np.zeros((24, 2))
    for i, fc in enumerate(centres):
        bw = LITE_BANDWIDTH * erb_step * 24.7 * (0.00437 * fc + 1.0)
        q = fc / bw
        fc = min(fc, 0.45 * rate)
        w0 = 2.0 * np.pi * fc / rate
        alpha = np.sin(w0) / (2.0 * q)
        out[i] = [-2.0 * np.cos(w0) / (1.0 + alpha), (1.0 - alpha) / (1.0 + alpha)]
    return out


def lite_top_frequency(rate):
    return min(16000.0, 0.45 * rate)


def biquad_response(bq, freqs, rate):
    """Complex responses [24, F] of biquads bq [24, 5] = (b0, b1, b2, a1, a2)."""
    z1 = np.exp(-2j * np.pi * np.asarray(freqs) / rate)
    bq = np.asarray(bq, dtype=np.float64)
    num = bq[:, 0:1] + bq[:, 1:2] * z1 + bq[:, 2:3] * z1 * z1
    den = 1.0 + bq[:, 3:4] * z1 + bq[:, 4:5] * z1 * z1
    return num / den


def design_lite_biquads(rate, points=1500):
    """Least-squares numerators with fixed poles so that the parallel sum of
    the 24 band-passes equals 1 from 60 Hz to the top band centre (plus a
    lightly weighted margin on both sides); a small ridge term keeps each
    section close to a plain band-pass."""
    poles = lite_poles(rate)
    top = lite_top_frequency(rate)
    f_hi = min(0.49 * rate, top * 1.15)
    freqs = np.geomspace(20.0, f_hi, points)
    weight = np.where((freqs >= 55.0) & (freqs <= top * 1.02), 1.0, 0.1)
    z1 = np.exp(-2j * np.pi * freqs / rate)
    den = 1.0 + poles[:, 0:1] * z1 + poles[:, 1:2] * z1 * z1  # [24, F]
    # Columns: for band k, numerator coefficient c in (b0, b1, b2).
    cols = []
    for k in range(24):
        for c in range(3):
            cols.append((z1 ** c) / den[k])
    basis = np.stack(cols, axis=1)  # [F, 72]
    a = basis * weight[:, None]
    target = weight.astype(np.complex128)
    rows_r = [a.real, a.imag]
    rhs_r = [target.real, target.imag]
    # Out-of-band penalty: each section stays a band-pass around its own band
    # (free within 1.5 band spacings of its centre, growing quadratically beyond).
    centres = np.minimum(lite_band_centres(), 0.45 * rate)
    spacing = (erb_number(16000.0) - erb_number(60.0)) / 23.0
    dist = np.abs(erb_number(freqs)[None, :] - erb_number(centres)[:, None]) / spacing  # [24, F]
    pen = np.sqrt(OUT_OF_BAND_WEIGHT * np.clip(dist - 1.5, 0.0, None) ** 2)
    for k in range(24):
        block = np.zeros((len(freqs), 72), dtype=np.complex128)
        block[:, 3 * k:3 * k + 3] = basis[:, 3 * k:3 * k + 3] * pen[k][:, None]
        rows_r += [block.real, block.imag]
        rhs_r += [np.zeros(len(freqs)), np.zeros(len(freqs))]
    a_real = np.concatenate(rows_r, axis=0)
    t_real = np.concatenate(rhs_r)
    b = np.linalg.lstsq(a_real, t_real, rcond=None)[0].reshape(24, 3)
    return np.concatenate([b, poles], axis=1).astype(F32)


def lite_flatness_db(bq, rate, points=2000):
    """max over 60 Hz .. top band of 20 log10 |1 - sum of the 24 responses|."""
    freqs = np.geomspace(60.0, lite_top_frequency(rate), points)
    err = np.abs(1.0 - biquad_response(bq, freqs, rate).sum(axis=0))
    return float(20.0 * np.log10(err.max()))


def lite_rows(feature_gain_db=None, hop_ms=None):
    """The Lite rows, their filterbank scaled by feature_gain_db (default LITE_FEATURE_GAIN_DB), at the hop
    hop_ms (default 8 ms; lite_scalars)."""
    gain = F32(10.0 ** ((LITE_FEATURE_GAIN_DB if feature_gain_db is None else feature_gain_db) / 10.0))
    scalars = lite_scalars(hop_ms)
    rows = []
    for rate in RATES:
        n, hop, k = litenet.row_sizes(scalars, rate)
        fb = triangular_filterbank(rate, n, k, LITE_SCALARS[16], LITE_SCALARS[15]) * gain
        rows.append(LiteRow(rate, n, hop, k, fb, periodic_hann(n), design_lite_biquads(rate)))
    return rows


# ---------------------------------------------------------------- Full bells


def full_band_centres():
    b = np.arange(128)
    lo = (b.astype(F32) * F32(83.333336) + F32(41.666668)).astype(np.float64)
    hi = ((b - 96) * 250 + 8125).astype(np.float64)
    return np.where(b < 96, lo, hi)


def full_band_q():
    """Q from the band layout: centre over twice the band spacing (neighbours
    overlap so that the response is smooth between centres), at least 0.7."""
    fc = full_band_centres()
    spacing = np.where(np.arange(128) < 96, 83.333336, 250.0)
    return np.maximum(0.7, fc / (2.0 * spacing))


def bell_log_response(freqs, fc, q, gain_db, rate):
    """Complex natural log (log magnitude + i phase) of the bilinear (pre-warped)
    peaking filter of gain gain_db at fc with quality q, at freqs [F] ->
    [len(fc), F]. Matches the engine's trapezoidal state-variable bell."""
    fc = np.atleast_1d(fc)[:, None]
    q = np.atleast_1d(q)[:, None]
    gain_db = np.atleast_1d(gain_db)[:, None] * np.ones_like(fc)
    g = np.tan(np.pi * fc / rate)
    s = 1j * np.tan(np.pi * np.asarray(freqs)[None, :] / rate) / g
    a = 10.0 ** (gain_db / 40.0)
    return np.log((s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0))


def bell_db(freqs, fc, q, gain_db, rate):
    """dB magnitude of the same bells -> [len(fc), F]."""
    return bell_log_response(freqs, fc, q, gain_db, rate).real * (20.0 / np.log(10.0))


def full_log_response_basis(freqs, rate, ref_db=FULL_REFERENCE_DB):
    """[F, 128] complex: log response (magnitude and phase) per dB of bell gain, sampled at ref_db."""
    return (bell_log_response(freqs, full_band_centres(), full_band_q(), ref_db, rate) / ref_db).T


def full_response_basis(freqs, rate, ref_db=FULL_REFERENCE_DB):
    """[F, 128]: dB response per dB of bell gain, sampled at ref_db."""
    return (bell_db(freqs, full_band_centres(), full_band_q(), ref_db, rate) / ref_db).T


def full_interaction(rate):
    """T = B^-1 where B[k][j] is the dB response of bell j (per dB of its gain)
    at the centre of band k."""
    b = full_response_basis(full_band_centres(), rate)
    return np.linalg.inv(b)


def full_rows():
    rows = []
    fc = full_band_centres()
    q = full_band_q().astype(F32)
    for rate in RATES:
        n = 1024 if rate <= 48000 else 2048
        hop = int(round(0.008 * rate))
        warp = np.tan(np.pi * fc / rate).astype(F32)
        rows.append(FullRow(rate, n, hop, hop, F32(FULL_DC_COEFF), F32(FULL_LEVEL_DECAY), warp, q,
                            np.full(128, F32(1.0) / F32(hop), dtype=F32), full_interaction(rate).astype(F32)))
    return rows


if __name__ == "__main__":
    for rate in RATES:
        bq = design_lite_biquads(rate)
        t = full_interaction(rate)
        print(rate, "lite flatness %.1f dB" % lite_flatness_db(bq, rate),
              "full T diag %.2f..%.2f max|T| %.2f" % (np.diag(t).min(), np.diag(t).max(), np.abs(t).max()))
