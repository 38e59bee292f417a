"""Lite network: LayerNorm + dense/GELU, six gated dilated depthwise-causal
blocks, two LSTM layers, a dense output and the fixed output head.

One ``LiteNet`` holds the weights; ``configure`` sets the per-rate counts
(block dilations, warm-up length). ``step`` runs one frame with the engine's
carried state (histories, LSTM states, frame counter t); ``forward`` runs a
batch of whole sequences from the reset state, which is what training uses.
Both share the same layer functions.
"""

import math

import numpy as np
import torch
from torch import nn

F32 = np.float32

INPUTS = 384
WIDTH = 128
BLOCKS = 6
TAPS = 3
LSTM_LAYERS = 2
OUTPUT_BANDS = 24
RESULT = 25

GELU_SCALE = F32(0.70710677)
HALF_PI = F32(1.5707964)
INV_BANDS = F32(0.041666668)
# 1 - 10^-0.75, with the power evaluated in single precision.
BROADBAND_MAX = F32(F32(1.0) - F32(np.power(F32(10.0), F32(-0.75), dtype=F32)))


def nearbyint(x):
    """Round half to even, like nearbyint in the default rounding mode."""
    return int(round(x))


def derive_counts(scalars, rate, hop):
    """Per-row counts from the header scalars s0..s17 (double precision).

    Returns (dilations[6], averaging lengths[3], warm-up frames F).
    """
    s = [float(F32(v)) for v in scalars]
    per_frame = 0.001 / hop
    dil = [max(1, nearbyint(s[i] * rate * per_frame)) for i in range(6)]
    avg = [max(2, nearbyint(s[6 + j] * rate * per_frame)) for j in range(3)]
    warm = max(0, nearbyint(s[14] * rate * per_frame))
    return dil, avg, warm


def row_sizes(scalars, rate):
    """Window N, hop H and bin count K that a row of this rate must carry."""
    s12, s13, s15 = (float(F32(scalars[i])) for i in (12, 13, 15))
    n = nearbyint(s13 * rate * 0.001)
    h = nearbyint(s12 * rate * 0.001)
    q = F32(F32(n) * F32(s15)) / F32(rate)
    k = min(int(math.floor(q)), n // 2) + 1
    return n, h, k


def sigmoid(z):
    return 1.0 / (1.0 + torch.exp(-z))


def layer_norm(v, gamma, beta, eps):
    mu = v.mean(dim=-1, keepdim=True)
    c = v - mu
    var = (c * c).mean(dim=-1, keepdim=True)
    rinv = 1.0 / torch.sqrt(var + torch.tensor(eps, dtype=torch.float32))
    return c * rinv * gamma + beta


def gelu(z):
    return (torch.erf(z * torch.tensor(GELU_SCALE)) + 1.0) * z * 0.5


def dense(w, b, x):
    return torch.matmul(x, w.t()) + b


class GatedBlock(nn.Module):
    """Dilated causal depthwise conv (3 taps, oldest first) -> pointwise 256
    -> GLU with residual -> LayerNorm."""

    def __init__(self):
        super().__init__()
        self.dw = nn.Parameter(torch.zeros(WIDTH, TAPS))
        self.dw_bias = nn.Parameter(torch.zeros(WIDTH))
        self.pw = nn.Parameter(torch.zeros(2 * WIDTH, WIDTH))
        self.gate_bias = nn.Parameter(torch.zeros(2 * WIDTH))
        self.ln_gain = nn.Parameter(torch.ones(WIDTH))
        self.ln_bias = nn.Parameter(torch.zeros(WIDTH))

    def tensors(self):
        return [self.dw, self.dw_bias, self.pw, self.gate_bias, self.ln_gain, self.ln_bias]

    def finish(self, x, u, eps):
        z = torch.matmul(u, self.pw.t())
        y = (z[..., :WIDTH] + self.gate_bias[:WIDTH]) * sigmoid(z[..., WIDTH:] + self.gate_bias[WIDTH:]) + x
        return layer_norm(y, self.ln_gain, self.ln_bias, eps)

    def step(self, x, hist, t, d):
        """x [..., 128]; hist [..., 2d, 128] ring of past block inputs (row t mod 2d)."""
        u = self.dw_bias + self.dw[:, 2] * x
        if t >= d:
            u = u + self.dw[:, 1] * hist[..., (t + d) % (2 * d), :]
        if t >= 2 * d:
            u = u + self.dw[:, 0] * hist[..., t % (2 * d), :]
        hist[..., t % (2 * d), :] = x
        return u

    def sequence(self, x, d):
        """Causal depthwise conv over time for x [B, T, 128]; zeros before the start."""
        tlen = x.shape[1]
        u = self.dw_bias + self.dw[:, 2] * x
        if tlen > d:
            u = torch.cat([u[:, :d], u[:, d:] + self.dw[:, 1] * x[:, :-d]], dim=1)
        if tlen > 2 * d:
            u = torch.cat([u[:, : 2 * d], u[:, 2 * d :] + self.dw[:, 0] * x[:, : -2 * d]], dim=1)
        return u


class LSTMLayer(nn.Module):
    """LSTM with gate order input, forget, cell, output."""

    def __init__(self):
        super().__init__()
        self.w_ih = nn.Parameter(torch.zeros(4 * WIDTH, WIDTH))
        self.w_hh = nn.Parameter(torch.zeros(4 * WIDTH, WIDTH))
        self.b_ih = nn.Parameter(torch.zeros(4 * WIDTH))
        self.b_hh = nn.Parameter(torch.zeros(4 * WIDTH))

    def tensors(self):
        return [self.w_ih, self.w_hh, self.b_ih, self.b_hh]

    def cell(self, x, hid, cell):
        g = torch.matmul(x, self.w_ih.t()) + torch.matmul(hid, self.w_hh.t()) + self.b_ih + self.b_hh
        gi, gf, gg, go = g[..., :WIDTH], g[..., WIDTH : 2 * WIDTH], g[..., 2 * WIDTH : 3 * WIDTH], g[..., 3 * WIDTH :]
        cell = sigmoid(gf) * cell + sigmoid(gi) * torch.tanh(gg)
        hid = sigmoid(go) * torch.tanh(cell)
        return hid, cell


class _LSTMSequence(torch.autograd.Function):
    """LSTMLayer.cell over x [B, T, 128] from zero states, with a hand-written backward through time: with
    the graph that autograd records frame by frame, the network's forward and backward took three times
    as much CPU time."""

    @staticmethod
    def forward(ctx, x, w_ih, w_hh, bias):
        bsz, tlen, _ = x.shape
        gx = torch.matmul(x, w_ih.t()) + bias  # [B, T, 512]
        gates = torch.empty(bsz, tlen, 4 * WIDTH)  # activated i, f, g, o
        cells = torch.empty(bsz, tlen + 1, WIDTH)
        hids = torch.empty(bsz, tlen + 1, WIDTH)
        cells[:, 0] = 0.0
        hids[:, 0] = 0.0
        w = w_hh.t()
        for t in range(tlen):
            g = torch.addmm(gx[:, t], hids[:, t], w)
            a = gates[:, t]
            torch.sigmoid(g, out=a)
            a[:, 2 * WIDTH : 3 * WIDTH] = torch.tanh(g[:, 2 * WIDTH : 3 * WIDTH])
            c = a[:, WIDTH : 2 * WIDTH] * cells[:, t] + a[:, :WIDTH] * a[:, 2 * WIDTH : 3 * WIDTH]
            cells[:, t + 1] = c
            hids[:, t + 1] = a[:, 3 * WIDTH :] * torch.tanh(c)
        ctx.save_for_backward(x, w_ih, w_hh, gates, cells, hids)
        return hids[:, 1:].clone()

    @staticmethod
    def backward(ctx, gh_out):
        x, w_ih, w_hh, gates, cells, hids = ctx.saved_tensors
        bsz, tlen, _ = x.shape
        dg = torch.empty(bsz, tlen, 4 * WIDTH)
        dh = torch.zeros(bsz, WIDTH)
        dc = torch.zeros(bsz, WIDTH)
        for t in range(tlen - 1, -1, -1):
            a = gates[:, t]
            i, f, g, o = a[:, :WIDTH], a[:, WIDTH : 2 * WIDTH], a[:, 2 * WIDTH : 3 * WIDTH], a[:, 3 * WIDTH :]
            h = dh + gh_out[:, t]
            tc = torch.tanh(cells[:, t + 1])
            dc = dc + h * o * (1.0 - tc * tc)
            d = dg[:, t]
            d[:, :WIDTH] = dc * g * i * (1.0 - i)
            d[:, WIDTH : 2 * WIDTH] = dc * cells[:, t] * f * (1.0 - f)
            d[:, 2 * WIDTH : 3 * WIDTH] = dc * i * (1.0 - g * g)
            d[:, 3 * WIDTH :] = h * tc * o * (1.0 - o)
            dc = dc * f
            dh = torch.matmul(d, w_hh)
        flat = dg.reshape(-1, 4 * WIDTH)
        dx = torch.matmul(dg, w_ih)
        dw_ih = torch.matmul(flat.t(), x.reshape(-1, x.shape[-1]))
        dw_hh = torch.matmul(flat.t(), hids[:, :-1].reshape(-1, WIDTH))
        return dx, dw_ih, dw_hh, flat.sum(dim=0)


def output_head(o, t, warmup):
    """Maps the 25 outputs o [..., 25] at frame counter(s) t to the result."""
    o0 = o[..., 0:1]
    s = sigmoid(4.0 * o0)
    e = torch.tanh(o0) * (torch.tensor(BROADBAND_MAX) * s + 0.05 * (s - 1.0))
    h = 0.95 * torch.tanh(o[..., 1:])
    m = h.sum(dim=-1, keepdim=True) * torch.tensor(INV_BANDS)
    a = warmup_factor(t, warmup).to(o.dtype)
    while a.dim() < o.dim():
        a = a.unsqueeze(-1)
    bands = torch.maximum(-0.5 - e, torch.minimum(0.95 - e, h - m))
    return torch.cat([a * e, a * bands], dim=-1)


def warmup_factor(t, warmup):
    """a = sin(t * 1.5707964 / F)^2 for t < F, else 1 (float32). t: int or int tensor."""
    t = torch.as_tensor(t)
    if warmup <= 0:
        return torch.ones(t.shape, dtype=torch.float32)
    tf = t.to(torch.float32)
    a = torch.sin(tf * torch.tensor(HALF_PI) / torch.tensor(float(warmup), dtype=torch.float32)) ** 2
    return torch.where(t >= warmup, torch.ones_like(a), a)


class LiteNet(nn.Module):
    def __init__(self, eps=1e-5):
        super().__init__()
        self.eps = float(F32(eps))
        self.ln_gain = nn.Parameter(torch.ones(INPUTS))
        self.ln_bias = nn.Parameter(torch.zeros(INPUTS))
        self.w_in = nn.Parameter(torch.zeros(WIDTH, INPUTS))
        self.b_in = nn.Parameter(torch.zeros(WIDTH))
        self.blocks = nn.ModuleList([GatedBlock() for _ in range(BLOCKS)])
        self.lstm = nn.ModuleList([LSTMLayer() for _ in range(LSTM_LAYERS)])
        self.w_out = nn.Parameter(torch.zeros(RESULT, WIDTH))
        self.b_out = nn.Parameter(torch.zeros(RESULT))
        self.configure([1] * BLOCKS, 0)

    def tensors(self):
        """Network tensors in payload order."""
        out = [self.ln_gain, self.ln_bias, self.w_in, self.b_in]
        for b in self.blocks:
            out += b.tensors()
        for l in self.lstm:
            out += l.tensors()
        return out + [self.w_out, self.b_out]

    def configure(self, dilations, warmup):
        self.dilations = [int(d) for d in dilations]
        self.warmup = int(warmup)
        self.reset_state()

    def reset_state(self, batch_shape=()):
        self.t = 0
        z = lambda *s: torch.zeros(tuple(batch_shape) + s, dtype=torch.float32)
        self.hist = [z(2 * d, WIDTH) for d in self.dilations]
        self.hid = [z(WIDTH) for _ in range(LSTM_LAYERS)]
        self.cell = [z(WIDTH) for _ in range(LSTM_LAYERS)]

    @torch.no_grad()
    def step(self, x, trace=None):
        """One frame: inputs [384] -> result [25]; advances t by one.

        With ``trace`` a list, appends the per-layer vectors: input LayerNorm,
        dense+GELU, blocks 1..6, LSTM 1..2, output dense o.
        """
        t = self.t
        x = layer_norm(x, self.ln_gain, self.ln_bias, self.eps)
        if trace is not None:
            trace.append(x)
        x = gelu(dense(self.w_in, self.b_in, x))
        if trace is not None:
            trace.append(x)
        for i, blk in enumerate(self.blocks):
            u = blk.step(x, self.hist[i], t, self.dilations[i])
            x = blk.finish(x, u, self.eps)
            if trace is not None:
                trace.append(x)
        for l, layer in enumerate(self.lstm):
            self.hid[l], self.cell[l] = layer.cell(x, self.hid[l], self.cell[l])
            x = self.hid[l]
            if trace is not None:
                trace.append(x)
        o = dense(self.w_out, self.b_out, x)
        if trace is not None:
            trace.append(o)
        result = output_head(o, t, self.warmup)
        self.t = t + 1
        return result

    def forward(self, x, t0=0):
        """inputs [B, T, 384] from the reset state -> results [B, T, 25]."""
        return self.body(self.input_layer(x), t0)

    def input_layer(self, x):
        """inputs [B, T, 384] -> the input LayerNorm and dense+GELU [B, T, 128]."""
        return gelu(dense(self.w_in, self.b_in, layer_norm(x, self.ln_gain, self.ln_bias, self.eps)))

    def body(self, x, t0=0):
        """The input layer's output [B, T, 128] -> results [B, T, 25]: blocks, LSTMs and output head."""
        bsz, tlen, _ = x.shape
        for i, blk in enumerate(self.blocks):
            x = blk.finish(x, blk.sequence(x, self.dilations[i]), self.eps)
        for layer in self.lstm:
            x = _LSTMSequence.apply(x, layer.w_ih, layer.w_hh, layer.b_ih + layer.b_hh)
        o = dense(self.w_out, self.b_out, x)
        t = torch.arange(t0, t0 + tlen).unsqueeze(0).expand(bsz, tlen)
        return output_head(o, t, self.warmup)
