"""Generates the golden fixtures of the engine tests into tests/fixtures/golden/.

Random (but deterministic) Lite and Full payloads with five rate rows, a
speech-like input per network and rate, and the reference features, results
and layer traces of the inline analysis path. Run from the repository's top folder:

    /usr/bin/python3 -m training.make_golden [--stats]

The output is byte-identical from run to run.
"""

import gzip
import io
import math
import os
import sys

import numpy as np
import torch

from training.qmref import full as fullnet
from training.qmref import lite as litenet
from training.qmref.config import ROOT
from training.qmref.engine import FullAnalyser, LiteAnalyser
from training.qmref.payload import (FullRow, LiteRow, full_payload_from_net, lite_payload_from_net, read_full,
                                    read_lite, write_full, write_lite)

F32 = np.float32
OUT_DIR = os.path.join(ROOT, "tests", "fixtures", "golden")
SEED = 7411
RATES = [32000, 44100, 48000, 88200, 96000]
TRACE_RATE = 48000
FULL_TRACE_HOPS = [0, 1, 2, 39]

LITE_SCALARS = [8, 16, 24, 40, 64, 96,  # block spans, ms
                16, 64, 256,  # averaging durations, ms
                20, 2.2222223, 1e-5,  # check-only scalar, carried scale, LayerNorm epsilon
                8, 32, 500,  # hop, window, warm-up, ms
                16000, 60, 16000]  # analysed bandwidth, low and high limit, Hz


def hops_for(rate):
    return 40 if rate <= 48000 else 24


# ---------------------------------------------------------------- weights


class Draw:
    """Uniform values on a coarse grid: k / levels * 2^exp with |k| <= levels,
    so they are exact in float32 and compress well."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def grid(self, shape, exp, levels=16, centre=0.0):
        k = self.rng.integers(-levels, levels + 1, size=shape)
        return (F32(centre) + (k.astype(np.float64) * (2.0 ** exp) / levels)).astype(F32)


def set_tensor(param, values):
    with torch.no_grad():
        param.copy_(torch.from_numpy(np.asarray(values, dtype=F32)))


def fill_lite(net, draw):
    set_tensor(net.ln_gain, draw.grid(384, -3, centre=1.0))
    set_tensor(net.ln_bias, draw.grid(384, -3))
    set_tensor(net.w_in, draw.grid((128, 384), -4))
    set_tensor(net.b_in, draw.grid(128, -3))
    for blk in net.blocks:
        set_tensor(blk.dw, draw.grid((128, 3), -1))
        set_tensor(blk.dw_bias, draw.grid(128, -4))
        set_tensor(blk.pw, draw.grid((256, 128), -3))
        set_tensor(blk.gate_bias, draw.grid(256, -3))
        set_tensor(blk.ln_gain, draw.grid(128, -3, centre=1.0))
        set_tensor(blk.ln_bias, draw.grid(128, -3))
    for layer in net.lstm:
        set_tensor(layer.w_ih, draw.grid((512, 128), -3))
        set_tensor(layer.w_hh, draw.grid((512, 128), -3))
        set_tensor(layer.b_ih, draw.grid(512, -3))
        set_tensor(layer.b_hh, draw.grid(512, -3))
    set_tensor(net.w_out, draw.grid((25, 128), 0))
    set_tensor(net.b_out, draw.grid(25, -2))


def fill_act(act, draw):
    set_tensor(act.bias, draw.grid(act.bias.shape[0], -4))
    if not act.bias_only:
        ch = act.bias.shape[0]
        set_tensor(act.neg, draw.grid(ch, -3, centre=0.25))
        set_tensor(act.shift, draw.grid(ch, -4))
        set_tensor(act.pos, draw.grid(ch, -3, centre=1.0))


# Kernel scale exponents of the seven stages (about 1/sqrt(fan-in), a little
# more where the two-slope activation loses energy).
STAGE_EXP = [-1, -2, -2, -2, -2, -2, -3]


def fill_full(net, draw):
    for stage, exp in zip(net.stages, STAGE_EXP):
        set_tensor(stage.kernel, draw.grid(tuple(stage.kernel.shape), exp))
    for stage in net.stages:
        fill_act(stage.act, draw)
    for stage in net.stages[:6]:
        for blk in stage.temporal:
            set_tensor(blk.past, draw.grid((blk.ch, 3), -3))
            set_tensor(blk.cur, draw.grid((blk.ch, 3), -3))
            fill_act(blk.act, draw)
    set_tensor(net.bottleneck, draw.grid((192, 768), -5))
    fill_act(net.bottleneck_act, draw)
    for g in net.gru:
        set_tensor(g.w_ih, draw.grid((576, 192), -3))
        set_tensor(g.w_hh, draw.grid((576, 192), -3))
        set_tensor(g.b_ih, draw.grid(576, -3))
        set_tensor(g.b_hh, draw.grid(576, -3))
    set_tensor(net.dec_proj, draw.grid((64, 192), -2))
    set_tensor(net.decoder.w_ih, draw.grid((384, 64), -2))
    set_tensor(net.decoder.w_hh, draw.grid((384, 128), -3))
    b_ih = draw.grid(384, -3)
    b_ih[256:] += F32(0.5)  # candidate centred inside the gain-curve range 0..1
    set_tensor(net.decoder.b_ih, b_ih)
    set_tensor(net.decoder.b_hh, draw.grid(384, -3))
    pos = np.arange(257, dtype=np.float64) / 256.0
    set_tensor(net.curve, 0.03 + 0.97 * pos ** 1.5)
    mix = np.eye(128, dtype=F32) + draw.grid((128, 128), -7, levels=8)
    np.fill_diagonal(mix, 1.0)
    set_tensor(net.mix, mix)


# ---------------------------------------------------------------- rate rows


def erb_number(f):
    return 21.4 * np.log10(1.0 + 0.00437 * f)


def erb_freq(e):
    return (10.0 ** (e / 21.4) - 1.0) / 0.00437


def periodic_hann(n):
    i = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * i / n)).astype(F32)


def triangular_filterbank(rate, n, k, f_lo, f_hi, bands=64):
    """64 triangles with ERB-spaced centres from f_lo to f_hi over bins 0..K-1;
    a triangle narrower than the bin spacing falls back to its nearest bin."""
    edges = erb_freq(np.linspace(erb_number(f_lo), erb_number(f_hi), bands))
    step = edges[1] - edges[0]
    lo_edge = max(0.0, edges[0] - step)
    pts = np.concatenate([[lo_edge], edges, [edges[-1] + (edges[-1] - edges[-2])]])
    freqs = np.arange(k, dtype=np.float64) * rate / n
    fb = np.zeros((bands, k), dtype=np.float64)
    for b in range(bands):
        lo, c, hi = pts[b], pts[b + 1], pts[b + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        fb[b] = np.clip(np.minimum(up, down), 0.0, None)
        if fb[b].max() <= 0.0:
            fb[b, int(np.argmin(np.abs(freqs - c)))] = 1.0
        fb[b] /= fb[b].max()
    return fb.astype(F32)


def band_pass_biquads(rate):
    """24 constant-peak band-pass biquads (a0 = 1) at the ERB-spaced band
    centres 60..16000 Hz; centres at or above 0.45 * rate are moved down to it."""
    centres = erb_freq(np.linspace(erb_number(60.0), erb_number(16000.0), 24))
    erb_step = (erb_number(16000.0) - erb_number(60.0)) / 23.0
    out = np.zeros((24, 5), dtype=np.float64)
    for i, fc in enumerate(centres):
        bw = erb_step * 24.7 * (0.00437 * fc + 1.0)
        q = fc / bw
        fc = min(fc, 0.45 * rate)
        w0 = 2.0 * np.pi * fc / rate
        alpha = np.sin(w0) / (2.0 * q)
        a0 = 1.0 + alpha
        out[i] = [alpha / a0, 0.0, -alpha / a0, -2.0 * np.cos(w0) / a0, (1.0 - alpha) / a0]
    return out.astype(F32)


def lite_rows():
    rows = []
    for rate in RATES:
        n, hop, k = litenet.row_sizes(LITE_SCALARS, rate)
        fb = triangular_filterbank(rate, n, k, LITE_SCALARS[16], LITE_SCALARS[15])
        rows.append(LiteRow(rate, n, hop, k, fb, periodic_hann(n), band_pass_biquads(rate)))
    return rows


def full_band_centre(band):
    if band < 96:
        return F32(F32(band) * F32(83.333336)) + F32(41.666668)
    return F32((band - 96) * 250 + 8125)


def full_rows(draw):
    rows = []
    for rate in RATES:
        n = 1024 if rate <= 48000 else 2048
        hop = int(round(0.008 * rate))
        warp = np.array([math.tan(math.pi * float(full_band_centre(b)) / rate) for b in range(128)], dtype=F32)
        inter = np.eye(128, dtype=F32) + draw.grid((128, 128), -7, levels=8)
        np.fill_diagonal(inter, 1.0)
        rows.append(FullRow(rate, n, hop, hop, F32(0.995), F32(0.99), warp,
                            np.full(128, 2.0, dtype=F32), np.full(128, F32(1.0) / F32(hop), dtype=F32), inter))
    return rows


# ---------------------------------------------------------------- inputs


def speech_like(rate, n_samples, seed, dc=0.0):
    """Harmonic voice with a gliding, vibrato pitch, two formant bumps, a
    syllable envelope and low noise; peak 0.5 (before the optional DC offset)."""
    t = np.arange(n_samples, dtype=np.float64) / rate
    f0 = 115.0 + 220.0 * t + 12.0 * np.sin(2.0 * np.pi * 5.0 * t)
    phase = 2.0 * np.pi * np.cumsum(f0) / rate
    sig = np.zeros_like(t)
    for h in range(1, 41):
        fh = h * f0
        amp = (1.0 / h) * (1.0 + 3.0 * np.exp(-((fh - 700.0) / 250.0) ** 2)
                           + 2.0 * np.exp(-((fh - 1900.0) / 400.0) ** 2))
        amp = np.where(fh < 0.45 * rate, amp, 0.0)
        sig += amp * np.sin(h * phase + 0.3 * h)
    env = 0.08 + 0.92 * np.sin(np.pi * 7.0 * t + 0.4) ** 2
    sig *= env
    sig += np.random.default_rng(seed).normal(0.0, 0.01, n_samples) * np.max(np.abs(sig))
    sig *= 0.5 / np.max(np.abs(sig))
    return (sig + dc).astype(F32)


# ---------------------------------------------------------------- output


def write_f32(name, arr):
    with open(os.path.join(OUT_DIR, name), "wb") as f:
        f.write(np.ascontiguousarray(arr, dtype="<f4").tobytes())


def write_gz(name, data):
    buf = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buf, compresslevel=9, mtime=0) as gz:
        gz.write(data)
    with open(os.path.join(OUT_DIR, name), "wb") as f:
        f.write(buf.getvalue())


def describe(name, arr):
    a = np.asarray(arr)
    print("  %-28s mean %+8.4f  std %8.4f  min %+9.4f  max %+9.4f" % (name, a.mean(), a.std(), a.min(), a.max()))


def main():
    torch.set_num_threads(1)  # one thread: fast on a busy machine and independent of the core count
    stats = "--stats" in sys.argv
    os.makedirs(OUT_DIR, exist_ok=True)
    draw = Draw(SEED)

    lite = litenet.LiteNet(eps=LITE_SCALARS[11])
    fill_lite(lite, draw)
    lite_bytes = write_lite(lite_payload_from_net(lite, lite_rows(), LITE_SCALARS))
    full = fullnet.FullNet()
    fill_full(full, draw)
    full_bytes = write_full(full_payload_from_net(full, full_rows(draw)))
    write_gz("lite_payload.bin.gz", lite_bytes)
    write_gz("full_payload.bin.gz", full_bytes)

    # Everything below runs from the parsed payloads, as the engine does.
    lite_p = read_lite(lite_bytes)
    full_p = read_full(full_bytes)
    for ri, rate in enumerate(RATES):
        nh = hops_for(rate)
        for net_name in ("lite", "full"):
            if net_name == "lite":
                an = LiteAnalyser(lite_p, rate)
                x = speech_like(rate, nh * an.row.hop, SEED + rate)
                lite_trace = list(range(nh)) if rate == TRACE_RATE else None
                feats, res, traces = an.run(x, lite_trace)
            else:
                an = FullAnalyser(full_p, rate)
                x = speech_like(rate, nh * an.row.hop, SEED + rate + 1, dc=0.02)
                feats, res, traces = an.run(x, FULL_TRACE_HOPS if rate == TRACE_RATE else None)
            assert len(res) == nh
            prefix = "%s_%d_" % (net_name, rate)
            write_f32(prefix + "input.f32", x)
            write_f32(prefix + "features.f32", feats)
            write_f32(prefix + "results.f32", res)
            if traces:
                write_f32(prefix + "trace.f32", np.concatenate(traces))
            if stats:
                print("%s %d Hz: N %d H %d, %d hops" % (net_name, rate, an.row.n, an.row.hop, nh))
                describe("features", feats)
                describe("results", res)
                describe("hop-to-hop result change", np.abs(np.diff(res, axis=0)))
                if traces:
                    tr = np.stack(traces)
                    sizes = ([384, 128] + [128] * 8 + [25] if net_name == "lite" else
                             [32 * 511, 32 * 255, 32 * 127, 32 * 63, 32 * 31, 64 * 15, 128 * 7, 192, 192, 192, 128, 128])
                    off = 0
                    for i, s in enumerate(sizes):
                        describe("trace part %d" % i, tr[:, off:off + s])
                        off += s


if __name__ == "__main__":
    main()
