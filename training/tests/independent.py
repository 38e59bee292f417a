"""A second, deliberately plain implementation of both analysis paths in
float64 numpy, reading the payload bytes by their documented offsets.

It shares no code with qmref, so the golden files can be checked against it:
a wrong tensor order, a transposed matrix or a mis-indexed history in qmref
shows up as a mismatch here.
"""

import math
import struct

import numpy as np


class Floats:
    def __init__(self, data, offset):
        self.data, self.pos = data, offset

    def take(self, *shape):
        n = int(np.prod(shape))
        a = np.frombuffer(self.data, dtype="<f4", count=n, offset=self.pos).astype(np.float64)
        self.pos += 4 * n
        return a.reshape(shape)


def sig(z):
    return 1.0 / (1.0 + np.exp(-z))


def ln(v, g, b, eps):
    mu = v.mean()
    var = ((v - mu) ** 2).mean()
    return (v - mu) / math.sqrt(var + eps) * g + b


def frames(x, n, hop, dc=None):
    """All analysis frames of the signal: the last N samples at every hop."""
    v = np.asarray(x, dtype=np.float64)
    if dc is not None:
        y = np.zeros_like(v)
        x1 = y1 = 0.0
        for i, s in enumerate(v):
            y1 = (s - x1 + y1) * dc
            x1 = s
            y[i] = y1
        v = y
    padded = np.concatenate([np.zeros(n), v])
    return [padded[(i + 1) * hop:(i + 1) * hop + n] for i in range(len(v) // hop)]


def run_lite(data, rate, x):
    nrows = struct.unpack_from("<I", data, 16)[0]
    rows = [struct.unpack_from("<4i", data, 60 + 16 * i) for i in range(nrows)]
    s = np.frombuffer(data, "<f4", 18, 60 + 16 * nrows).astype(np.float64)
    f = Floats(data, 132 + 16 * nrows)
    g_in, b_in = f.take(384), f.take(384)
    w_in, bias_in = f.take(128, 384), f.take(128)
    blocks = [(f.take(128, 3), f.take(128), f.take(256, 128), f.take(256), f.take(128), f.take(128)) for _ in range(6)]
    lstm = [(f.take(512, 128), f.take(512, 128), f.take(512), f.take(512)) for _ in range(2)]
    w_out, b_out = f.take(25, 128), f.take(25)
    tables = {}
    for r, n, h, k in rows:
        tables[r] = (n, h, k, f.take(64, k), f.take(n), f.take(24, 5))
    n, h, k, fb, win, _ = tables[rate]
    cnt = lambda v, lo: max(lo, int(round(float(v) * rate * (0.001 / h))))
    dil = [cnt(s[i], 1) for i in range(6)]
    avg = [cnt(s[6 + j], 2) for j in range(3)]
    warm = cnt(s[14], 0)
    eps = float(s[11])

    prev = np.zeros(64)
    hists = [np.zeros((a, 64)) for a in avg]
    sums = [np.zeros(64) for _ in avg]
    past = [[] for _ in range(6)]  # block inputs, oldest first
    hid = [np.zeros(128), np.zeros(128)]
    cell = [np.zeros(128), np.zeros(128)]
    out_feats, out_res, out_trace = [], [], []
    for t, frame in enumerate([np.zeros(n)] + frames(x, n, h)):
        fourier = np.fft.fft(frame * win)[:k]
        lg = np.log1p(fb @ (fourier.real ** 2 + fourier.imag ** 2))
        means = []
        for j, a in enumerate(avg):
            sums[j] += lg - hists[j][t % a]
            hists[j][t % a] = lg
            means.append(sums[j] / a - lg)
        feat = np.concatenate([lg, lg - prev, np.maximum(0, lg - prev)] + means)
        prev = lg
        tr = []
        v = ln(feat, g_in, b_in, eps)
        tr.append(v)
        z = w_in @ v + bias_in
        v = np.array([0.5 * q * (1 + math.erf(q / math.sqrt(2))) for q in z])
        tr.append(v)
        for i, (dw, dwb, pw, qb, lg_, lb) in enumerate(blocks):
            d = dil[i]
            u = dwb + dw[:, 2] * v
            if t >= d:
                u += dw[:, 1] * past[i][-d]
            if t >= 2 * d:
                u += dw[:, 0] * past[i][-2 * d]
            past[i].append(v)
            zz = pw @ u + qb
            v = ln(zz[:128] * sig(zz[128:]) + v, lg_, lb, eps)
            tr.append(v)
        for l, (wi, wh, bi, bh) in enumerate(lstm):
            g = wi @ v + wh @ hid[l] + bi + bh
            cell[l] = sig(g[128:256]) * cell[l] + sig(g[:128]) * np.tanh(g[256:384])
            hid[l] = sig(g[384:]) * np.tanh(cell[l])
            v = hid[l]
            tr.append(v)
        o = w_out @ v + b_out
        tr.append(o)
        sg = sig(4 * o[0])
        e = math.tanh(o[0]) * ((1 - 10 ** -0.75) * sg + 0.05 * (sg - 1))
        hb = 0.95 * np.tanh(o[1:])
        a = 1.0 if warm <= 0 or t >= warm else math.sin(t * math.pi / 2 / warm) ** 2
        res = np.concatenate([[a * e], a * np.clip(hb - hb.mean(), -0.5 - e, 0.95 - e)])
        if t > 0:  # frame 0 is the silent warm-up frame
            out_feats.append(feat)
            out_res.append(res)
            out_trace.append(np.concatenate(tr))
    return np.array(out_feats), np.array(out_res), np.array(out_trace)


FULL_STAGES = [(2, 32, 1), (32, 32, 2), (32, 32, 2), (32, 32, 2), (32, 32, 2), (32, 64, 2), (64, 128, 2)]


def run_full(data, rate, x, trace_hops=()):
    nrows = struct.unpack_from("<I", data, 16)[0]
    rows = [struct.unpack_from("<4i", data, 40 + 16 * i) for i in range(nrows)]
    f = Floats(data, 40 + 16 * nrows)
    kernels = [f.take(co, ci, 3) for ci, co, _ in FULL_STAGES]
    acts = [(f.take(32), None, None, None)]
    for _, co, _ in FULL_STAGES[1:]:
        acts.append((f.take(co), f.take(co), f.take(co), f.take(co)))
    temporal = [[(f.take(co, 3), f.take(co, 3), (f.take(co), f.take(co), f.take(co), f.take(co)))
                 for _ in range(5)] for _, co, _ in FULL_STAGES[:6]]
    bw = f.take(192, 768)
    bact = (f.take(192), f.take(192), f.take(192), f.take(192))
    grus = [(f.take(576, 192), f.take(576, 192), f.take(576), f.take(576)) for _ in range(2)]
    proj = f.take(64, 192)
    dec = (f.take(384, 64), f.take(384, 128), f.take(384), f.take(384))
    curve = f.take(257)
    mix = f.take(128, 128)
    row = {}
    for r, n, h, ramp in rows:
        dc, decay = f.take(2)
        f.take(3 * 128 + 128 * 128)
        row[r] = (n, h, dc, decay)
    assert f.pos == len(data)
    n, h, dc, decay = row[rate]

    def act(y, p):
        b, neg, sh, pos = p
        m = y + b[:, None] if y.ndim == 2 else y + b
        if neg is None:
            return m
        shape = (slice(None), None) if y.ndim == 2 else (slice(None),)
        return np.where(m >= 0, pos[shape], neg[shape]) * m + sh[shape]

    def gru(p, xin, hs):
        wi, wh, bi, bh = p
        m = hs.size
        gx, gh = wi @ xin + bi, wh @ hs + bh
        r = sig(np.clip(gx[:m] + gh[:m], -7, 7))
        u = sig(np.clip(gx[m:2 * m] + gh[m:2 * m], -7, 7))
        c = np.tanh(r * gh[2 * m:] + gx[2 * m:])
        return (hs - c) * u + c

    def dwconv(w, a):
        out = w[:, 1:2] * a
        out[:, 1:] += w[:, 0:1] * a[:, :-1]
        out[:, :-1] += w[:, 2:3] * a[:, 1:]
        return out

    level = 0.0
    block_inputs = [[[] for _ in range(5)] for _ in range(6)]
    hs = [np.zeros(192), np.zeros(192)]
    dstate = np.zeros(128)
    feats, results, traces = [], [], []
    for t, frame in enumerate(frames(x, n, h, dc)):
        fourier = np.fft.fft(frame)
        kb = n // 2 + 1
        level = max(level * decay, np.abs(fourier[:kb]).sum() / kb * 2.2222223)
        g = 0.6666667 / level if 0 < level < 1 else 0.6666667
        feat = g * np.concatenate([fourier.real[1:513], fourier.imag[1:513]])
        feats.append(feat)
        tr = []
        y = np.stack([np.append(feat[:512], 0.0), np.append(feat[512:], 0.0)])
        for si, (ci, co, stride) in enumerate(FULL_STAGES):
            nout = (y.shape[1] - 3) // stride + 1
            w = kernels[si]
            conv = sum(w[:, :, j] @ y[:, j:j + stride * (nout - 1) + 1:stride] for j in range(3))
            y = act(conv, acts[si])
            if si < 6:
                for bi, (wp, wc, ap) in enumerate(temporal[si]):
                    d = (1, 2, 4, 8, 16)[bi]
                    hist = block_inputs[si][bi]
                    p = hist[-d] if len(hist) >= d else np.zeros_like(y)
                    hist.append(y)
                    y = y + act(dwconv(wp, p) + dwconv(wc, y), ap)
            tr.append(y.ravel())
        z = act(bw @ y[:, [0, 1, 2, 4, 5, 6]].ravel(), bact)
        tr.append(z)
        v = z
        for l in range(2):
            hs[l] = gru(grus[l], v, hs[l])
            v = hs[l]
            tr.append(v)
        dstate = gru(dec, proj @ v, dstate)
        tr.append(dstate)
        u = np.clip(dstate, 0, 1) * 256
        i = np.clip(np.floor(u), 0, 255).astype(int)
        gv = curve[i] + (curve[i + 1] - curve[i]) * (u - i)
        e = 20 * np.log10(np.maximum(0.031622775, gv))
        tr.append(e)
        fade = math.sin(min(1.0, t * 0.008) * math.pi / 2) ** 2
        results.append(fade * (mix @ e))
        if t in trace_hops:
            traces.append(np.concatenate(tr))
    return np.array(feats), np.array(results), np.array(traces)
