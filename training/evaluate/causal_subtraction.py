#!/usr/bin/python3
"""What a classical late-reverberation subtraction reaches through the Lite band filters with the
application's timing: a yardstick for what the Lite network could learn from its past.

Per band, the power of the band-pass outputs over each hop is smoothed; the late reverberation
expected at a hop is the smoothed power LATE hops earlier, attenuated by the room's decay over that
time (the true T60 of the pair, or a fixed guess). The band's gain is sqrt(max(1 - late / power,
floor)), where the power is that of the hop just analysed (causal: known when its frame ends, as the
network's results are) or, to measure what the timing costs, that of a hop still to come. The gains
become Lite results (no broadband part) and run through the training chain's filters at the worker
timing, on the reverberant validation pairs of chain_gain.py (T60 0.3-1.2 s).

    /usr/bin/python3 training/evaluate/causal_subtraction.py [--pairs 48 | --ceiling-clips 12]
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
import train  # noqa: E402
from ceiling import si_sdr  # noqa: E402


def hop_powers(chain, x):
    """x [B, L] -> the mean power of each band-pass output over each hop [B, T, 24]."""
    yk = chain.filters.bands(x)
    hop = chain.row.hop
    t = x.shape[1] // hop
    return (yk[:, : t * hop] ** 2).reshape(x.shape[0], t, hop, -1).mean(dim=2)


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
    ref = acc if lead == 0 else torch.cat([acc[:, lead:], acc[:, -1:].expand(-1, lead, -1)], dim=1)
    gain = torch.sqrt(torch.clamp(1.0 - late / (ref + 1e-12), min=10.0 ** (floor_db / 10.0)))
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def ratio_results(power_target, power, lead):
    """The ideal ratio gains sqrt(target / input power) per band of the hop lead hops after the analysed
    one, as Lite results [B, T, 25]: they see the target, so they are a ceiling for band gains."""
    if lead:
        power_target = torch.cat([power_target[:, lead:], power_target[:, -1:].expand(-1, lead, -1)], dim=1)
        power = torch.cat([power[:, lead:], power[:, -1:].expand(-1, lead, -1)], dim=1)
    gain = torch.clamp(torch.sqrt(power_target / (power + 1e-12)), 0.05, 1.0)
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def main():
    ap = argparse.ArgumentParser()
    chain_gain.add_pair_options(ap)
    a = ap.parse_args()
    torch.set_num_threads(1)
    chain = train.make_chain("lite")
    pairs = np.load(os.path.join(train.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(train.CACHE, "pairs_validation.json")))
    wet = chain_gain.reverberant_pairs(info, a.pairs, a.ceiling_clips)
    x = torch.from_numpy(np.array(pairs[wet, 0]))
    y = torch.from_numpy(np.array(pairs[wet, 1]))
    true_t60 = torch.tensor([info[i]["t60"] for i in wet], dtype=torch.float64).float()
    power = hop_powers(chain, x)
    before = si_sdr(x, y)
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
            out = chain.filters(x, subtraction_results(power, true_t60, hop_s, **kw), chain.delay_hops)
            print("%-36s SI-SDR gain %+.2f dB" % (name, float((si_sdr(out, y) - before).mean())), flush=True)
        power_target = hop_powers(chain, y)
        for lead in (0, 1, 2):
            out = chain.filters(x, ratio_results(power_target, power, lead), chain.delay_hops)
            print("%-36s SI-SDR gain %+.2f dB" % ("ideal ratio, %d hops on" % lead,
                                                   float((si_sdr(out, y) - before).mean())), flush=True)
        classical = torch.stack([torch.from_numpy(baseline.spectral_subtraction(x[c].numpy(), train.RATE,
                                                                                 info[i]["t60"]).astype(np.float32))
                                 for c, i in enumerate(wet)])
        print("%-36s SI-SDR gain %+.2f dB" % ("STFT subtraction (32 ms frames)",
                                               float((si_sdr(classical, y) - before).mean())), flush=True)
        for guess in (0.5, 0.8):
            out = chain.filters(x, subtraction_results(power, torch.full_like(true_t60, guess), hop_s),
                                chain.delay_hops)
            print("%-36s SI-SDR gain %+.2f dB" % ("T60 guessed %.1f s, causal" % guess,
                                                   float((si_sdr(out, y) - before).mean())), flush=True)


if __name__ == "__main__":
    main()
