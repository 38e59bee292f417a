"""The differentiable model of the real chain at 48 kHz that training and evaluation run:

  input -> framing (Full: DC blocker) -> exact features -> network -> result
  -> gain mapping of applyResult at amount 1 -> the result's ramp from the hop
  boundary after its frame's (worker timing) -> the band filters sample by
  sample as the engine runs them (filters.py) -> output waveform

and the training loss: output and target (direct path plus 50 ms) compared as compressed magnitude
spectra on frames centred on each hop, removing target energy punished more than leaving reverberation,
plus the signal-to-error ratio of the output waveform.
"""

import math

import numpy as np
import torch

from . import design
from . import filters
from . import full as fullnet
from . import lite as litenet
from .config import (COMPRESS, DELAY_HOPS, FULL_IDENTITY_BLOCK_STAGES, LOSS_HOP, RATE, SEED, UNDER_WEIGHT,
                     WAVE_CAP, WAVE_WEIGHT)
from .features import FullFeatures, LiteFeatures


def frames_of(x, n, hop):
    """x [B, L] -> [B, L/hop, n]: the frame ending at each hop boundary, zeros before the start."""
    pad = torch.nn.functional.pad(x, (n - hop, 0))
    return pad.unfold(1, n, hop)


def dc_block(x, r):
    """One-pole DC blocker v = (x - x1 + y1) * r over [B, L] (numpy, float64)."""
    from scipy.signal import lfilter
    return lfilter([r, -r], [1.0, -r], x, axis=-1).astype(np.float32)


class LossFrames:
    """Hann frames of 2H centred on each hop interval, for the loss."""

    def __init__(self, hop):
        self.hop = hop
        self.window = torch.hann_window(2 * hop, periodic=True)
        self.freqs = np.arange(hop + 1) * RATE / (2 * hop)

    def __call__(self, x):
        pad = torch.nn.functional.pad(x, (self.hop // 2, 2 * self.hop))
        fr = pad.unfold(1, 2 * self.hop, self.hop)[:, : x.shape[1] // self.hop]
        return torch.fft.rfft(fr * self.window, dim=-1)


class LiteChain(torch.nn.Module):
    def __init__(self, delay_hops=DELAY_HOPS, feature_gain_db=None, rule="none", hop_ms=None):
        super().__init__()
        self.delay_hops = delay_hops
        self.feature_gain_db = design.LITE_FEATURE_GAIN_DB if feature_gain_db is None else feature_gain_db
        self.scalars = design.lite_scalars(hop_ms)
        self.hop_ms = self.scalars[12]
        row = [r for r in design.lite_rows(self.feature_gain_db, hop_ms) if r.rate == RATE][0]
        self.row = row
        dil, avg, warm = litenet.derive_counts(self.scalars, RATE, row.hop)
        self.features = LiteFeatures(row.window, row.fbank, avg)
        self.net = litenet.LiteNet(eps=design.LITE_SCALARS[11])
        self.net.configure(dil, warm)
        self.loss_frames = LossFrames(LOSS_HOP)
        self.filters = filters.LiteFilters(row, rule)
        init_lite(self.net)
        self.t0 = warm  # training runs past the warm-up fade

    def frame_features(self, x):
        """x [B, L] -> the features [B, 1 + T, 384] of the silent warm-up frame of prepare, then of the
        frames ending at each hop boundary."""
        fr = frames_of(x, self.row.n, self.row.hop)
        return self.features(torch.cat([torch.zeros_like(fr[:, :1]), fr], dim=1))

    def analyse(self, x):
        """x [B, L] -> the results [B, T, 25] of the frames ending at each hop boundary."""
        return self.net(self.frame_features(x), t0=self.t0)[:, 1:]

    def forward(self, x):
        """x [B, L] -> the engine's output [B, L] and the results."""
        res = self.analyse(x)
        return self.filters(x, res, self.delay_hops), res


class FullChain(torch.nn.Module):
    def __init__(self, delay_hops=DELAY_HOPS):
        super().__init__()
        self.delay_hops = delay_hops
        row = [r for r in design.full_rows() if r.rate == RATE][0]
        self.row = row
        self.features = FullFeatures(row.n, row.level_decay)
        self.net = fullnet.FullNet()
        self.loss_frames = LossFrames(row.hop)
        self.filters = filters.FullFilters(row)
        init_full(self.net)
        self.t0 = fullnet.WARMUP_FRAMES  # training runs past the warm-up fade

    def analyse(self, x):
        """x [B, L] -> the results [B, T, 128] in dB; the frames are DC-blocked as they enter the ring."""
        x_dc = torch.from_numpy(dc_block(x.detach().numpy().astype(np.float64), self.row.dc_coeff))
        return full_forward(self.net, self.features(frames_of(x_dc, self.row.n, self.row.hop)), t0=self.t0)

    def forward(self, x):
        """x [B, L] -> the engine's output [B, L] (the filters take the raw input) and the results."""
        res = self.analyse(x)
        return self.filters(x, res, self.delay_hops), res


def make_chain(net, delay_hops=DELAY_HOPS, feature_gain_db=None, rule="none", hop_ms=None):
    """The chain of one network; feature_gain_db (Lite only) defaults to the design's; rule (Lite only):
    a within-hop rule of the filters (qmref/within_hop.py), modelled here and not in the engine; hop_ms
    (Lite only): the hop, 8 ms by default (design.LITE_HOPS_MS)."""
    if net == "full" and rule != "none":
        raise ValueError("the within-hop rules are modelled for Lite only")
    if net == "full" and hop_ms not in (None, 8):
        raise ValueError("Full's frame-counted parts are designed for an 8 ms hop")
    return LiteChain(delay_hops, feature_gain_db, rule, hop_ms) if net == "lite" else FullChain(delay_hops)


def checkpoint_hop(state):
    """The Lite hop (ms) a training state was trained at; states from before the choice were at 8 ms."""
    return float(state.get("hop_ms", 8))


def checkpoint_feature_gain(state):
    """The Lite feature gain (dB) a training state was trained with; states from before the gain existed
    were trained without one."""
    return float(state.get("feature_gain_db", 0.0))


def full_forward(net, x, t0=0):
    """The reference forward without the temporal blocks of the identity stages."""
    return net(x, t0=t0, skip_temporal=FULL_IDENTITY_BLOCK_STAGES)


def init_lite(net):
    g = torch.Generator().manual_seed(SEED)
    with torch.no_grad():
        def u(p, fan_in, scale=1.0):
            b = scale / math.sqrt(fan_in)
            p.copy_(torch.rand(p.shape, generator=g) * 2 * b - b)
        u(net.w_in, 384)
        for blk in net.blocks:
            u(blk.dw, 3, 0.5)
            u(blk.pw, 128)
        for layer in net.lstm:
            u(layer.w_ih, 128)
            u(layer.w_hh, 128)
            layer.b_ih[128:256] = 1.0  # forget gate open
        net.w_out.zero_()
        net.b_out.zero_()


def init_full(net):
    g = torch.Generator().manual_seed(SEED + 1)
    with torch.no_grad():
        def u(p, fan_in, scale=1.0):
            b = scale / math.sqrt(fan_in)
            p.copy_(torch.rand(p.shape, generator=g) * 2 * b - b)
        for si, s in enumerate(net.stages):
            u(s.kernel, s.cin * 3, 1.5)
            if not s.act.bias_only:
                s.act.neg.fill_(0.25)
            for blk in s.temporal:
                blk.act.neg.fill_(0.25)
                if si in FULL_IDENTITY_BLOCK_STAGES:
                    for p in blk.tensors():
                        if p is not blk.act.neg and p is not blk.act.pos:
                            p.zero_()
                        p.requires_grad_(False)
                else:
                    u(blk.past, 3, 0.1)
                    u(blk.cur, 3, 0.1)
        u(net.bottleneck, 768, 1.5)
        net.bottleneck_act.neg.fill_(0.25)
        for layer in net.gru:
            u(layer.w_ih, 192)
            u(layer.w_hh, 192)
        u(net.dec_proj, 192)
        u(net.decoder.w_ih, 64)
        u(net.decoder.w_hh, 128)
        net.decoder.b_ih[256:] = 2.0  # candidate near 1: the gain curve's top, 0 dB
        # Gain curve linear in dB from -30 dB (0) to 0 dB (1).
        pos = torch.arange(257, dtype=torch.float32) / 256.0
        net.curve.copy_(10.0 ** (-1.5 * (1.0 - pos)))
        net.mix.copy_(torch.eye(128))


def loss_fn(out_spec, target_spec, input_spec, under_weight=UNDER_WEIGHT):
    o = (out_spec.abs() + 1e-8) ** COMPRESS
    t = (target_spec.abs() + 1e-8) ** COMPRESS
    norm = (input_spec.abs() + 1e-8).pow(2 * COMPRESS).mean(dim=(1, 2), keepdim=True)
    diff = o - t
    w = torch.where(diff < 0, torch.full_like(diff, under_weight), torch.ones_like(diff))
    return (w * diff * diff / norm).mean()


def neg_snr(est, ref):
    """Minus the signal-to-error ratio in dB of [B, L] waveforms, capped at 30 dB, averaged over the batch."""
    wanted = (ref * ref).sum(dim=1)
    err = ((est - ref) ** 2).sum(dim=1)
    return (-10.0 * torch.log10((wanted + 1e-9) / (err + WAVE_CAP * wanted + 1e-9))).mean()


def total_loss(chain, out, target, x, wave_weight=WAVE_WEIGHT, under_weight=UNDER_WEIGHT):
    """Output, target and input waveforms [B, L] -> the training loss."""
    spectral = loss_fn(chain.loss_frames(out), chain.loss_frames(target), chain.loss_frames(x), under_weight)
    return spectral + wave_weight * neg_snr(out, target)


def ahead(v, hops):
    """[B, T, C] -> the values hops frames on, the last one held at the end."""
    return v if hops == 0 else torch.cat([v[:, hops:], v[:, -1:].expand(-1, hops, -1)], dim=1)


def lite_powers(chain, x):
    """x [B, L] -> the mean power of each Lite band-pass output over each hop [B, T, 24]."""
    yk = chain.filters.bands(x)
    hop = chain.row.hop
    t = x.shape[1] // hop
    return (yk[:, : t * hop] ** 2).reshape(x.shape[0], t, hop, -1).mean(dim=2)


def lite_ratio_results(power_target, power, lead):
    """The ideal ratio gains sqrt(target / input power) per band, lead hops after the analysed hop, as
    Lite results [B, T, 25] within their limits (no broadband part)."""
    ratio = ahead(power_target, lead) / (ahead(power, lead) + 1e-12)
    gain = torch.clamp(torch.sqrt(ratio), 0.05, 1.0)
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def teaching_loss(chain, res, x, y):
    """Lite: mean squared difference between the bands' limited results and the ideal ratio results of
    the hops they act on (lead = the hops from a frame's last hop to its ramp). The ideal results know
    the target and the future, so the network can only learn their expectation; the term gives every
    band's result a direct gradient besides the one through the output."""
    with torch.no_grad():
        target = lite_ratio_results(lite_powers(chain, y), lite_powers(chain, x), chain.delay_hops)
    t = min(res.shape[1], target.shape[1])
    g = chain.filters.gains(res[:, :t])
    mine = g[..., 1:] + g[..., :1]  # the output of band k is x (1 - g0 - gk)
    return ((mine - target[:, :t, 1:]) ** 2).mean()


def load_chain(net, path, hop_ms=None):
    """The chain of net with the weights of a checkpoint (or final.pt state dict) at path, in evaluation
    mode, and the state's record (empty for a bare state dict); Lite at the hop the state was trained at,
    or at hop_ms (ms)."""
    state = torch.load(path)
    weights, info = (state["net"], state["state"]) if "net" in state else (state, {})
    lite = net == "lite"
    if lite and hop_ms is None:
        hop_ms = checkpoint_hop(info)
    chain = make_chain(net, feature_gain_db=checkpoint_feature_gain(info) if lite else None,
                       hop_ms=hop_ms if lite else None)
    chain.net.load_state_dict(weights)
    chain.eval()
    return chain, info
