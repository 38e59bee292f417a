"""Yardsticks for what band gains decided from the past can reach through the filters at the worker
timing: ideal ratio gains from the target's band power (both networks) and, for Lite, a classical
late-reverberation subtraction cast as band results."""

import math

import numpy as np
import torch

from . import design
from .chain import ahead, frames_of, lite_ratio_results
from .config import RATE


def subtraction_results(power, t60, hop_s, late_hops=6, smooth=0.6, floor_db=-20.0, lead=0, late_ahead=0):
    """Band powers [B, T, 24] and T60s [B] (s) -> Lite results [B, T, 25]. lead > 0 takes the power of
    a hop that many hops after the analysed one (not causal: a measure of what the timing costs);
    late_ahead > 0 (causal) expects the late part of a hop that many hops on, against the power known now."""
    acc = torch.zeros_like(power)
    a = power[:, 0]
    for t in range(power.shape[1]):
        a = smooth * a + (1.0 - smooth) * power[:, t]
        acc[:, t] = a
    delta = 3.0 * math.log(10.0) / t60  # [B], power decays as exp(-2 delta t)
    atten = torch.exp(-2.0 * delta * late_hops * hop_s)[:, None, None]
    late = torch.zeros_like(acc)
    # The late part expected where the result applies: lead hops on, plus the hop the result waits.
    shift = late_hops - lead - late_ahead
    if shift > 0:
        late[:, shift:] = atten * acc[:, :-shift]
    ref = ahead(acc, lead)
    gain = torch.sqrt(torch.clamp(1.0 - late / (ref + 1e-12), min=10.0 ** (floor_db / 10.0)))
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def full_powers(chain, x):
    """x [B, L] -> the power of each Full band [B, T, 128] in the Hann-windowed frame ending at each hop
    boundary: the bins between the midpoints of neighbouring bell centres."""
    n, hop = chain.row.n, chain.row.hop
    spectrum = torch.fft.rfft(frames_of(x, n, hop) * torch.hann_window(n, periodic=True), dim=-1)
    centres = design.full_band_centres()
    edges = np.concatenate([[0.0], (centres[1:] + centres[:-1]) / 2, [RATE / 2 + 1]])
    band = np.clip(np.searchsorted(edges, np.arange(n // 2 + 1) * RATE / n, side="right") - 1, 0, 127)
    sums = torch.zeros(128, n // 2 + 1)
    sums[torch.from_numpy(band), torch.arange(n // 2 + 1)] = 1.0
    return torch.matmul(spectrum.abs() ** 2, sums.t())


def ratio_results(net, power_target, power, lead):
    """The ideal ratio gains sqrt(target / input power) per band, lead hops after the analysed hop, as
    results of net [B, T, 25 or 128] within their limits."""
    if net == "lite":
        return lite_ratio_results(power_target, power, lead)
    ratio = ahead(power_target, lead) / (ahead(power, lead) + 1e-12)
    return torch.clamp(10.0 * torch.log10(ratio + 1e-12), -30.0, 0.0)
