#!/usr/bin/python3
"""Yardsticks for what band gains decided from the past can reach through the filters at the worker
timing (results reach the filters one hop after their frame), to set beside the networks' figures
(chain_gain.py) on the same pairs.

Ideal ratio gains (both networks): per band, the ratio of the target's power to the input's over the hop
that ends with the analysed frame (what a network could know if it knew the clean target too), or over a
hop still to come (not causal: a measure of what the timing costs). Lite's bands are its band-pass
outputs over each hop; Full's are the power spectrum of its 1024-sample frames summed between its bell
centres.

Classical late-reverberation subtraction (Lite): per band, the power of the band-pass outputs over each
hop is smoothed; the late reverberation expected at a hop is the smoothed power some hops earlier (6 by
default, 48 ms), attenuated by the room's decay over that time (the true T60 of the pair, or a fixed
guess). The band's gain is sqrt(max(1 - late / power, floor)), where the power is that of the hop just
analysed (causal: known when its frame ends, as the network's results are) or, to measure what the timing
costs, that of a hop still to come. The gains become Lite results (no broadband part).

Everything runs through the training chain's filters at the worker timing, on the reverberant validation
pairs of chain_gain.py (T60 0.3-1.2 s) or the clips that ceiling.py optimises.

    /usr/bin/python3 training/evaluate/yardsticks.py lite|full [--pairs 48 | --ceiling-clips 12]
"""

import argparse
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINING = os.path.dirname(HERE)
sys.path.insert(0, TRAINING)
sys.path.insert(0, HERE)

if __name__ == "__main__":
    import runtime
    runtime.prepare()

import numpy as np  # noqa: E402
import torch  # noqa: E402

import baseline  # noqa: E402
import chain_gain  # noqa: E402
import design  # noqa: E402
import train  # noqa: E402
from ceiling import si_sdr  # noqa: E402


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
    ref = train.ahead(acc, lead)
    gain = torch.sqrt(torch.clamp(1.0 - late / (ref + 1e-12), min=10.0 ** (floor_db / 10.0)))
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def full_powers(chain, x):
    """x [B, L] -> the power of each Full band [B, T, 128] in the Hann-windowed frame ending at each hop
    boundary: the bins between the midpoints of neighbouring bell centres."""
    n, hop = chain.row.n, chain.row.hop
    spectrum = torch.fft.rfft(train.frames_of(x, n, hop) * torch.hann_window(n, periodic=True), dim=-1)
    centres = design.full_band_centres()
    edges = np.concatenate([[0.0], (centres[1:] + centres[:-1]) / 2, [train.RATE / 2 + 1]])
    band = np.clip(np.searchsorted(edges, np.arange(n // 2 + 1) * train.RATE / n, side="right") - 1, 0, 127)
    sums = torch.zeros(128, n // 2 + 1)
    sums[torch.from_numpy(band), torch.arange(n // 2 + 1)] = 1.0
    return torch.matmul(spectrum.abs() ** 2, sums.t())


def ratio_results(net, power_target, power, lead):
    """The ideal ratio gains sqrt(target / input power) per band, lead hops after the analysed hop, as
    results of net [B, T, 25 or 128] within their limits."""
    if net == "lite":
        return train.lite_ratio_results(power_target, power, lead)
    ratio = train.ahead(power_target, lead) / (train.ahead(power, lead) + 1e-12)
    return torch.clamp(10.0 * torch.log10(ratio + 1e-12), -30.0, 0.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    chain_gain.add_pair_options(ap)
    a = ap.parse_args()
    torch.set_num_threads(1)
    chain = train.make_chain(a.net)
    pairs = np.load(os.path.join(train.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(train.CACHE, "pairs_validation.json")))
    wet = chain_gain.reverberant_pairs(info, a.pairs, a.ceiling_clips)
    x = torch.from_numpy(np.array(pairs[wet, 0]))
    y = torch.from_numpy(np.array(pairs[wet, 1]))
    before = si_sdr(x, y)

    def say(name, out):
        print("%-36s SI-SDR gain %+.2f dB" % (name, float((si_sdr(out, y) - before).mean())), flush=True)

    powers = full_powers if a.net == "full" else train.lite_powers
    with torch.no_grad():
        power, power_target = powers(chain, x), powers(chain, y)
        for lead in (0, 1, 2):
            res = ratio_results(a.net, power_target, power, lead)
            say("ideal ratio, %d hops on" % lead, chain.filters(x, res, chain.delay_hops))
            if a.net == "full":  # the ratios in dB are deep (-13 dB on average at T60 0.4-0.8 s): shallower
                for depth in (0.5, 0.25):
                    say("  at %g of its depth, above -12 dB" % depth,
                        chain.filters(x, torch.clamp(res * depth, -12.0, 0.0), chain.delay_hops))
        classical = torch.stack([torch.from_numpy(baseline.spectral_subtraction(x[c].numpy(), train.RATE,
                                                                                 info[i]["t60"]).astype(np.float32))
                                 for c, i in enumerate(wet)])
        say("STFT subtraction (32 ms frames)", classical)
    if a.net == "full":
        return
    true_t60 = torch.tensor([info[i]["t60"] for i in wet], dtype=torch.float32)
    hop_s = chain.row.hop / train.RATE
    cases = [("true T60, causal", dict()),
             ("true T60, causal, floor -12 dB", dict(floor_db=-12.0)),
             ("true T60, causal, late 4 hops", dict(late_hops=4)),
             ("true T60, causal, smoothing 0.3", dict(smooth=0.3)),
             ("true T60, causal, late part 1 hop on", dict(late_ahead=1)),
             ("true T60, power of the next hop", dict(lead=1)),
             ("true T60, power 2 hops on", dict(lead=2))]
    with torch.no_grad():
        for name, kw in cases:
            say(name, chain.filters(x, subtraction_results(power, true_t60, hop_s, **kw), chain.delay_hops))
        for guess in (0.5, 0.8):
            say("T60 guessed %.1f s, causal" % guess,
                chain.filters(x, subtraction_results(power, torch.full_like(true_t60, guess), hop_s), chain.delay_hops))


if __name__ == "__main__":
    main()
