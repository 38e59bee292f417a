"""The engines' band filters in the time domain, differentiable, sample by sample as the engine runs
them: the gain mapping of applyResult (amount 1), the per-sample linear ramps from each hop boundary,
and the filters themselves (Lite: 24 parallel band-passes subtracted from the input; Full: 128
state-variable bells in series and a broadband gain).

Timing: hop boundary m falls on the sample m * hop - 1 (the last sample of the frame that ends there);
the result of frame t (the frame ending at boundary t + 1) starts its ramp at boundary t + delay_hops:
2 when a worker thread analyses (one hop after the frame's boundary), 1 on the inline path.

The Full bells run in a small C kernel (bell_cascade.c, compiled on first use with the system's cc) with
its own adjoint, so that the gradient follows the real recursion, its ramps and its long resonances.
"""

import ctypes
import hashlib
import os
import subprocess

import numpy as np
import torch
from scipy.signal import lfilter

from . import lite as litenet
from . import within_hop

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "runs", "build")

_kernel = None


def kernel():
    """The compiled bell cascade (built once per source version)."""
    global _kernel
    if _kernel is None:
        src = os.path.join(HERE, "bell_cascade.c")
        with open(src, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:12]
        lib = os.path.join(BUILD, "bell_cascade_%s.so" % digest)
        if not os.path.exists(lib):
            os.makedirs(BUILD, exist_ok=True)
            tmp = lib + ".%d.tmp" % os.getpid()
            subprocess.run(["cc", "-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC", src, "-o", tmp],
                           check=True)
            os.replace(tmp, lib)
        k = ctypes.CDLL(lib)
        f = ctypes.POINTER(ctypes.c_float)
        k.cascade_forward.argtypes = [f, f, f, f, ctypes.c_long, ctypes.c_long, ctypes.c_int]
        k.cascade_backward.argtypes = [f, f, f, f, f, ctypes.c_long, ctypes.c_long, ctypes.c_int]
        _kernel = k
    return _kernel


def _ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


LANES = 8  # clips the kernel filters side by side (bell_cascade.c)

# The saved filter states (about 1 GB for 8 clips of 1.7 s) live in buffers kept from call to call: on
# this machine, first touching that much fresh memory costs ten times the filtering. One buffer per
# group of LANES clips; a forward that reuses a buffer makes the saved states of the one before invalid,
# which their backward checks.
_states = {}


def _state_buffer(slot, n):
    buf, uses = _states.get(slot, (None, 0))
    if buf is None or buf.shape[0] < n:
        buf = np.empty((n, 128, 3, LANES), dtype=np.float32)
    _states[slot] = (buf, uses + 1)
    return buf, uses + 1


class _Cascade(torch.autograd.Function):
    """x [B, N], targets [B, M, 4, 128] -> cascade output [B, N], B <= LANES."""

    @staticmethod
    def forward(ctx, x, targets, hop, slot):
        nb, n = x.shape
        m = targets.shape[1]
        xs = np.zeros((n, LANES), dtype=np.float32)
        xs[:, :nb] = x.detach().numpy().T
        tg = np.zeros((m, 4, 128, LANES), dtype=np.float32)
        tg[..., :nb] = targets.detach().numpy().transpose(1, 2, 3, 0)
        y = np.empty((n, LANES), dtype=np.float32)
        states, use = _state_buffer(slot, n)
        kernel().cascade_forward(_ptr(xs), _ptr(tg), _ptr(y), _ptr(states), n, m, hop)
        ctx.saved = (tg, states, hop, n, m, nb, slot, use)
        return torch.from_numpy(np.ascontiguousarray(y[:, :nb].T))

    @staticmethod
    def backward(ctx, gy):
        tg, states, hop, n, m, nb, slot, use = ctx.saved
        if _states[slot][1] != use:
            raise RuntimeError("the filter states of this forward were overwritten by a later one")
        g = np.zeros((n, LANES), dtype=np.float32)
        g[:, :nb] = gy.detach().numpy().T
        gt = np.empty_like(tg)
        gx = np.empty((n, LANES), dtype=np.float32)
        kernel().cascade_backward(_ptr(tg), _ptr(states), _ptr(g), _ptr(gt), _ptr(gx), n, m, hop)
        return (torch.from_numpy(np.ascontiguousarray(gx[:, :nb].T)),
                torch.from_numpy(np.ascontiguousarray(gt[..., :nb].transpose(3, 0, 1, 2))), None, None)


def cascade(x, targets, hop):
    """The bells in series over x [B, N] with per-boundary coefficient targets [B, M, 4, 128], LANES
    clips at a time."""
    return torch.cat([_Cascade.apply(x[i:i + LANES], targets[i:i + LANES], hop, i // LANES)
                      for i in range(0, x.shape[0], LANES)])


def ramp_index(n, hop):
    """For each of n samples: the boundary whose ramp it is in (0 before the first), the one before, and
    the weight of the newer target (1 once a ramp of hop samples has run out)."""
    i = np.arange(n)
    m = (i + 1) // hop
    j = i + 1 - m * hop
    w = np.where(m == 0, 1.0, (j + 1) / hop).astype(np.float32)
    return torch.from_numpy(m), torch.from_numpy(np.maximum(m - 1, 0)), torch.from_numpy(w)


def per_sample(targets, n, hop):
    """Boundary targets [B, M, C] (M = n // hop + 1) -> per-sample values [B, n, C] along the ramps."""
    m, prev, w = ramp_index(n, hop)
    w = w[None, :, None]
    return (1.0 - w) * targets[:, prev] + w * targets[:, m]


def boundary_targets(per_result, n, hop, delay_hops, rest):
    """Results' targets [B, T, C] -> targets at every boundary [B, n // hop + 1, C]: boundary m takes the
    result of frame m - delay_hops, the rest value before there is one."""
    count = n // hop + 1
    b = per_result.shape[0]
    lead = rest.expand(b, min(delay_hops, count), rest.shape[-1])
    body = per_result[:, : max(count - delay_hops, 0)]
    out = torch.cat([lead, body], dim=1)
    if out.shape[1] < count:  # fewer results than boundaries: the last one holds
        out = torch.cat([out, out[:, -1:].expand(b, count - out.shape[1], out.shape[-1])], dim=1)
    return out


class LiteFilters(torch.nn.Module):
    """The Lite band filters of one row: y = x - G0 x - sum_k Gk y_k, y_k the band-pass outputs; with a
    within-hop rule (within_hop.py, training chain only) the reductions follow each band's envelope."""

    def __init__(self, row, rule="none"):
        super().__init__()
        self.row = row
        self.hop = row.hop
        self.biquads = np.asarray(row.biquads, dtype=np.float64)
        self.rule = None if rule == "none" else within_hop.Rule(rule, row.rate, row.hop)

    def bands(self, x):
        """x [B, N] -> the band-pass outputs [B, N, 24] (they do not depend on the gains)."""
        xn = x.detach().numpy().astype(np.float64)
        out = np.stack([lfilter(bq[:3], [1.0, bq[3], bq[4]], xn, axis=-1) for bq in self.biquads], axis=-1)
        return torch.from_numpy(out.astype(np.float32))

    @staticmethod
    def gains(res):
        """Results [B, T, 25] -> limited targets [B, T, 25] (broadband, then the bands), amount 1."""
        bb = torch.clamp(res[..., :1], -0.05, float(litenet.BROADBAND_MAX))
        t = torch.maximum(-0.5 - bb, torch.minimum(0.95 - bb, res[..., 1:]))
        return torch.cat([bb, t], dim=-1)

    def forward(self, x, res, delay_hops, bands=None):
        n = x.shape[1]
        tg = boundary_targets(self.gains(res), n, self.hop, delay_hops, torch.zeros(1, 1, 25))
        g = per_sample(tg, n, self.hop)  # [B, N, 25]
        yk = self.bands(x) if bands is None else bands
        if self.rule is not None:
            env, seen = self.rule.reference(yk)
            seen = per_sample(boundary_targets(seen, n, self.hop, delay_hops, torch.ones(1, 1, seen.shape[-1])),
                              n, self.hop)
            g = self.rule.apply(g, env, seen)
        return x * (1.0 - g[..., 0]) - (g[..., 1:] * yk).sum(dim=-1)


class FullFilters(torch.nn.Module):
    """The Full bells in series and the broadband gain of one row."""

    def __init__(self, row):
        super().__init__()
        self.row = row
        self.hop = row.hop
        if row.ramp != row.hop or not np.allclose(np.asarray(row.step) * row.hop, 1.0):
            raise ValueError("the model of the ramps needs ramp length and band steps of one hop")
        self.register_buffer("inter", torch.from_numpy(np.asarray(row.interaction, dtype=np.float32)))
        self.register_buffer("warp", torch.from_numpy(np.asarray(row.warp, dtype=np.float32)))
        self.register_buffer("q", torch.from_numpy(np.asarray(row.q, dtype=np.float32)))

    def shape(self, res):
        """Results [B, T, 128] in dB -> bell gains q [B, T, 128] and broadband gain e [B, T, 1], in dB."""
        d = torch.clamp(res, -30.0, 0.0)
        mu = d.sum(dim=-1, keepdim=True) * (1.0 / 128.0)
        q = torch.clamp(torch.matmul(d - mu, self.inter.t()), -30.0, 30.0)
        return q, torch.clamp(mu, -15.0, 0.0)

    def coefficients(self, q):
        """Bell gains [..., 128] in dB -> targets [..., 4, 128]: m1, a1, a2, a3 as the engine designs them."""
        gain = torch.pow(10.0, q * 0.05)
        qa = torch.sqrt(gain) * self.q
        g = self.warp
        den = (g + 1.0 / qa) * g + 1.0
        return torch.stack([(gain - 1.0) / qa, 1.0 / den, g / den, g * g / den], dim=-2)

    def forward(self, x, res, delay_hops):
        n = x.shape[1]
        q, e = self.shape(res)
        coef = self.coefficients(q)  # [B, T, 4, 128]
        rest = self.coefficients(torch.zeros(1, 1, 128))
        tg = boundary_targets(coef.flatten(2), n, self.hop, delay_hops, rest.flatten(2))
        tg = tg.reshape(tg.shape[0], tg.shape[1], 4, 128)
        broadband = per_sample(boundary_targets(torch.pow(10.0, e * 0.05), n, self.hop, delay_hops,
                                                torch.ones(1, 1, 1)), n, self.hop)[..., 0]
        return cascade(x, tg, self.hop) * broadband
