"""Full network: seven strided convolution stages over frequency (stages 1-6
each followed by five residual temporal blocks looking back 1, 2, 4, 8, 16
frames), a dense bottleneck, two GRU layers, a GRU decoder and the fixed head
(257-point gain curve to dB, mixing matrix, 125-frame warm-up fade).

``step`` runs one frame with the engine's carried state; ``forward`` runs a
batch of whole sequences from the reset state for training. Both use the same
stage and block code; only where the temporal look-back comes from differs
(history rings vs. a shift along time).
"""

import numpy as np
import torch
import torch.nn.functional as Fn
from torch import nn

F32 = np.float32

BINS = 512
BANDS = 128
WARMUP_FRAMES = 125
# (in channels, out channels, stride, in positions)
STAGES = [(2, 32, 1, 513), (32, 32, 2, 511), (32, 32, 2, 255), (32, 32, 2, 127),
          (32, 32, 2, 63), (32, 64, 2, 31), (64, 128, 2, 15)]
TEMPORAL_DILATIONS = [1, 2, 4, 8, 16]
BOTTLENECK_POSITIONS = [0, 1, 2, 4, 5, 6]
HIDDEN = 192
DECODER_IN = 64
DECODER_HIDDEN = 128
CURVE_POINTS = 257

GATE_CLAMP = 7.0
MIN_GAIN = F32(0.031622775)
HALF_PI = F32(1.5707964)
WARMUP_STEP = F32(0.008)


def out_positions(n_in, stride):
    return (n_in - 3) // stride + 1


def sigmoid(z):
    return 1.0 / (1.0 + torch.exp(-z))


class ChannelAct(nn.Module):
    """Per-channel two-slope activation: m = x + bias;
    y = (m >= 0 ? pos : neg) * m + shift. ``bias_only`` keeps just y = x + bias."""

    def __init__(self, ch, bias_only=False):
        super().__init__()
        self.bias_only = bias_only
        self.bias = nn.Parameter(torch.zeros(ch))
        if not bias_only:
            self.neg = nn.Parameter(torch.zeros(ch))
            self.shift = nn.Parameter(torch.zeros(ch))
            self.pos = nn.Parameter(torch.ones(ch))

    def tensors(self):
        if self.bias_only:
            return [self.bias]
        return [self.bias, self.neg, self.shift, self.pos]

    def forward(self, x, channel_dim=-2):
        """x with channels on ``channel_dim`` (positions after it, if any)."""
        shape = [1] * x.dim()
        shape[channel_dim] = -1
        view = lambda p: p.reshape(shape)
        m = x + view(self.bias)
        if self.bias_only:
            return m
        return torch.where(m >= 0, view(self.pos), view(self.neg)) * m + view(self.shift)


class TemporalBlock(nn.Module):
    """V = depthwise 3-tap conv over positions of (past input P) and (current Y),
    then the channel activation; the block returns Y + V."""

    def __init__(self, ch, dilation):
        super().__init__()
        self.ch = ch
        self.dilation = dilation
        self.past = nn.Parameter(torch.zeros(ch, 3))
        self.cur = nn.Parameter(torch.zeros(ch, 3))
        self.act = ChannelAct(ch)

    def tensors(self):
        return [self.past, self.cur] + self.act.tensors()

    def forward(self, y, p):
        """y, p: [M, ch, pos] -> Y + act(V)."""
        v = Fn.conv1d(p, self.past.unsqueeze(1), padding=1, groups=self.ch) + \
            Fn.conv1d(y, self.cur.unsqueeze(1), padding=1, groups=self.ch)
        return y + self.act(v)


class Stage(nn.Module):
    def __init__(self, index):
        super().__init__()
        cin, cout, stride, n_in = STAGES[index]
        self.cin, self.cout, self.stride = cin, cout, stride
        self.n_out = out_positions(n_in, stride)
        self.kernel = nn.Parameter(torch.zeros(cout, cin, 3))
        self.act = ChannelAct(cout, bias_only=(index == 0))
        self.temporal = nn.ModuleList(
            [TemporalBlock(cout, d) for d in TEMPORAL_DILATIONS] if index < 6 else [])

    def conv(self, x):
        """x [M, cin, pos_in] -> activated convolution [M, cout, pos_out]."""
        return self.act(Fn.conv1d(x, self.kernel, stride=self.stride))


class GRULayer(nn.Module):
    """GRU with gate order reset, update, candidate and gate pre-activations
    clamped to +-7: hs' = (hs - n) * u + n."""

    def __init__(self, n_in, n_hidden):
        super().__init__()
        self.n = n_hidden
        self.w_ih = nn.Parameter(torch.zeros(3 * n_hidden, n_in))
        self.w_hh = nn.Parameter(torch.zeros(3 * n_hidden, n_hidden))
        self.b_ih = nn.Parameter(torch.zeros(3 * n_hidden))
        self.b_hh = nn.Parameter(torch.zeros(3 * n_hidden))

    def tensors(self):
        return [self.w_ih, self.w_hh, self.b_ih, self.b_hh]

    def cell(self, x, hs):
        n = self.n
        gx = torch.matmul(x, self.w_ih.t()) + self.b_ih
        gh = torch.matmul(hs, self.w_hh.t()) + self.b_hh
        r = sigmoid(torch.clamp(gx[..., :n] + gh[..., :n], -GATE_CLAMP, GATE_CLAMP))
        u = sigmoid(torch.clamp(gx[..., n:2 * n] + gh[..., n:2 * n], -GATE_CLAMP, GATE_CLAMP))
        cand = torch.tanh(r * gh[..., 2 * n:] + gx[..., 2 * n:])
        return (hs - cand) * u + cand


class _GRUSequence(torch.autograd.Function):
    """GRULayer.cell over x [B, T, in] from a zero state, with a hand-written backward through time, in
    place of the graph that autograd would record frame by frame (which made the Full network's forward and
    backward a fifth slower)."""

    @staticmethod
    def forward(ctx, x, w_ih, w_hh, b_ih, b_hh):
        bsz, tlen, _ = x.shape
        n = w_hh.shape[1]
        gx = torch.matmul(x, w_ih.t()) + b_ih  # [B, T, 3n]
        hids = torch.empty(bsz, tlen + 1, n)
        hids[:, 0] = 0.0
        # r, u, candidate, the hidden part of the candidate, and where r's and u's clamps let the gradient pass
        keep = torch.empty(bsz, tlen, 6 * n)
        w = w_hh.t()
        for t in range(tlen):
            gh = torch.addmm(b_hh, hids[:, t], w)
            pre = gx[:, t, : 2 * n] + gh[:, : 2 * n]
            k = keep[:, t]
            torch.sigmoid(torch.clamp(pre, -GATE_CLAMP, GATE_CLAMP), out=k[:, : 2 * n])
            k[:, 4 * n :] = pre.abs() <= GATE_CLAMP
            k[:, 3 * n : 4 * n] = gh[:, 2 * n :]
            torch.tanh(k[:, :n] * gh[:, 2 * n :] + gx[:, t, 2 * n :], out=k[:, 2 * n : 3 * n])
            c = k[:, 2 * n : 3 * n]
            hids[:, t + 1] = (hids[:, t] - c) * k[:, n : 2 * n] + c
        ctx.save_for_backward(x, w_ih, w_hh, keep, hids)
        return hids[:, 1:].clone()

    @staticmethod
    def backward(ctx, gh_out):
        x, w_ih, w_hh, keep, hids = ctx.saved_tensors
        bsz, tlen, _ = x.shape
        n = w_hh.shape[1]
        dgx = torch.empty(bsz, tlen, 3 * n)
        dgh = torch.empty(bsz, tlen, 3 * n)
        dh = torch.zeros(bsz, n)
        for t in range(tlen - 1, -1, -1):
            k = keep[:, t]
            r, u, c, hc = k[:, :n], k[:, n : 2 * n], k[:, 2 * n : 3 * n], k[:, 3 * n : 4 * n]
            pass_r, pass_u = k[:, 4 * n : 5 * n], k[:, 5 * n :]
            g = dh + gh_out[:, t]
            dpre_c = g * (1.0 - u) * (1.0 - c * c)
            dr = dpre_c * hc * r * (1.0 - r) * pass_r
            du = g * (hids[:, t] - c) * u * (1.0 - u) * pass_u
            dx_t, dh_t = dgx[:, t], dgh[:, t]
            dx_t[:, :n] = dr
            dx_t[:, n : 2 * n] = du
            dx_t[:, 2 * n :] = dpre_c
            dh_t[:, : 2 * n] = dx_t[:, : 2 * n]
            dh_t[:, 2 * n :] = dpre_c * r
            dh = g * u + torch.matmul(dh_t, w_hh)
        fx = dgx.reshape(-1, 3 * n)
        fh = dgh.reshape(-1, 3 * n)
        return (torch.matmul(dgx, w_ih), torch.matmul(fx.t(), x.reshape(-1, x.shape[-1])),
                torch.matmul(fh.t(), hids[:, :-1].reshape(-1, n)), fx.sum(dim=0), fh.sum(dim=0))


def gain_curve_db(d, curve):
    """e_j = 20 log10(max(-30 dB, linear interpolation of the curve at clamp(d,0,1)*256))."""
    w = torch.clamp(d, 0.0, 1.0)
    u = w * 256.0
    i = torch.clamp(torch.floor(u), 0, 255)
    idx = i.to(torch.long)
    g0 = curve[idx]
    g1 = curve[idx + 1]
    v = g0 + (g1 - g0) * (u - i)
    return 20.0 * torch.log10(torch.clamp(v, min=float(MIN_GAIN)))


def warmup_factor(t):
    """f = sin(clamp(t * 0.008, 0, 1) * 1.5707964)^2 in float32. t: int or int tensor."""
    tf = torch.as_tensor(t).to(torch.float32)
    x = torch.clamp(tf * torch.tensor(WARMUP_STEP), 0.0, 1.0)
    return torch.sin(x * torch.tensor(HALF_PI)) ** 2


class FullNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stages = nn.ModuleList([Stage(i) for i in range(7)])
        self.bottleneck = nn.Parameter(torch.zeros(HIDDEN, 6 * 128))
        self.bottleneck_act = ChannelAct(HIDDEN)
        self.gru = nn.ModuleList([GRULayer(HIDDEN, HIDDEN), GRULayer(HIDDEN, HIDDEN)])
        self.dec_proj = nn.Parameter(torch.zeros(DECODER_IN, HIDDEN))
        self.decoder = GRULayer(DECODER_IN, DECODER_HIDDEN)
        self.curve = nn.Parameter(torch.linspace(0.0, 1.0, CURVE_POINTS))
        self.mix = nn.Parameter(torch.eye(BANDS))
        self.reset_state()

    def tensors(self):
        """Network tensors in payload order."""
        out = [s.kernel for s in self.stages]
        out.append(self.stages[0].act.bias)
        for s in self.stages[1:]:
            out += s.act.tensors()
        for s in self.stages[:6]:
            for blk in s.temporal:
                out += blk.tensors()
        out += [self.bottleneck] + self.bottleneck_act.tensors()
        for g in self.gru:
            out += g.tensors()
        out += [self.dec_proj] + self.decoder.tensors()
        return out + [self.curve, self.mix]

    def reset_state(self, batch=1):
        self.t = 0
        self.hist = []
        for s in self.stages[:6]:
            self.hist.append([torch.zeros(blk.dilation, batch, s.cout, s.n_out) for blk in s.temporal])
        self.hs = [torch.zeros(batch, HIDDEN), torch.zeros(batch, HIDDEN)]
        self.dec = torch.zeros(batch, DECODER_HIDDEN)

    @staticmethod
    def planes(x):
        """inputs [M, 1024] -> [M, 2, 513]: real and imaginary parts plus one zero."""
        zero = x.new_zeros(x.shape[0], 2, 1)
        return torch.cat([x.reshape(x.shape[0], 2, BINS), zero], dim=-1)

    def head(self, stage7):
        """Stage-7 output [M, 128, 7] -> bottleneck z [M, 192]."""
        flat = stage7[..., BOTTLENECK_POSITIONS].reshape(stage7.shape[0], 6 * 128)
        return self.bottleneck_act(torch.matmul(flat, self.bottleneck.t()), channel_dim=-1)

    def finish(self, d, t):
        e = gain_curve_db(d, self.curve)
        out = torch.matmul(e, self.mix.t())
        f = warmup_factor(t)
        while f.dim() < out.dim():
            f = f.unsqueeze(-1)
        return f * out, e

    @torch.no_grad()
    def step(self, x, trace=None):
        """One frame: inputs [1024] (or [B, 1024]) -> result [128] (or [B, 128]).

        With ``trace`` a list, appends stage 1..7 outputs (after their
        temporal blocks), z, GRU 1, GRU 2, decoder state d and e in dB.
        """
        single = x.dim() == 1
        if single:
            x = x.unsqueeze(0)
        t = self.t
        y = self.planes(x)
        for si, stage in enumerate(self.stages):
            y = stage.conv(y)
            for bi, blk in enumerate(stage.temporal):
                slot = t % blk.dilation
                ring = self.hist[si][bi]
                past = ring[slot].clone()
                ring[slot] = y
                y = blk(y, past)
            if trace is not None:
                trace.append(y)
        z = self.head(y)
        if trace is not None:
            trace.append(z)
        h = z
        for l, g in enumerate(self.gru):
            self.hs[l] = g.cell(h, self.hs[l])
            h = self.hs[l]
            if trace is not None:
                trace.append(h)
        self.dec = self.decoder.cell(torch.matmul(h, self.dec_proj.t()), self.dec)
        result, e = self.finish(self.dec, t)
        if trace is not None:
            trace.append(self.dec)
            trace.append(e)
        self.t = t + 1
        return result[0] if single else result

    def forward(self, x, t0=0, skip_temporal=()):
        """inputs [B, T, 1024] from the reset state -> results [B, T, 128].
        ``skip_temporal``: stage indices whose temporal blocks are left out, which gives
        identical results while those blocks are all zero (training keeps them so)."""
        bsz, tlen, _ = x.shape
        y = self.planes(x.reshape(bsz * tlen, -1))
        for si, stage in enumerate(self.stages):
            y = stage.conv(y)
            if si in skip_temporal:
                continue
            for blk in stage.temporal:
                d = blk.dilation
                seq = y.reshape(bsz, tlen, *y.shape[1:])
                past = torch.cat([torch.zeros_like(seq[:, :d]), seq[:, :-d]], dim=1)[:, :tlen]
                y = blk(y, past.reshape(y.shape))
        z = self.head(y).reshape(bsz, tlen, HIDDEN)
        for g in self.gru:
            z = _GRUSequence.apply(z, *g.tensors())
        d = _GRUSequence.apply(torch.matmul(z, self.dec_proj.t()), *self.decoder.tensors())
        t = torch.arange(t0, t0 + tlen).unsqueeze(0).expand(bsz, tlen)
        return self.finish(d, t)[0]
