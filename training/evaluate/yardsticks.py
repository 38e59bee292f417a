"""Yardsticks for what band gains decided from the past can reach through the filters at the worker
timing (results reach the filters one hop after their frame), to set beside the networks' figures
(training.evaluate.chain_gain) on the same pairs.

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
pairs of chain_gain (T60 0.3-1.2 s) or the clips that the ceiling optimises.

    /usr/bin/python3 -m training.evaluate.yardsticks lite|full [--pairs 48 | --ceiling-clips 12]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref.baseline import spectral_subtraction  # noqa: E402
from training.qmref.chain import lite_powers, make_chain  # noqa: E402
from training.qmref.clips import add_pair_options, reverberant_pairs, validation_set  # noqa: E402
from training.qmref.config import RATE  # noqa: E402
from training.qmref.metrics import si_sdr  # noqa: E402
from training.qmref.yardsticks import full_powers, ratio_results, subtraction_results  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    add_pair_options(ap)
    a = ap.parse_args()
    torch.set_num_threads(1)
    chain = make_chain(a.net)
    pairs, info = validation_set()
    wet = reverberant_pairs(info, a.pairs, a.ceiling_clips)
    x = torch.from_numpy(np.array(pairs[wet, 0]))
    y = torch.from_numpy(np.array(pairs[wet, 1]))
    before = si_sdr(x, y)

    def say(name, out):
        print("%-36s SI-SDR gain %+.2f dB" % (name, float((si_sdr(out, y) - before).mean())), flush=True)

    powers = full_powers if a.net == "full" else lite_powers
    with torch.no_grad():
        power, power_target = powers(chain, x), powers(chain, y)
        for lead in (0, 1, 2):
            res = ratio_results(a.net, power_target, power, lead)
            say("ideal ratio, %d hops on" % lead, chain.filters(x, res, chain.delay_hops))
            if a.net == "full":  # the ratios in dB are deep (-13 dB on average at T60 0.4-0.8 s): shallower
                for depth in (0.5, 0.25):
                    say("  at %g of its depth, above -12 dB" % depth,
                        chain.filters(x, torch.clamp(res * depth, -12.0, 0.0), chain.delay_hops))
        classical = torch.stack([torch.from_numpy(spectral_subtraction(x[c].numpy(), RATE,
                                                                                 info[i]["t60"]).astype(np.float32))
                                 for c, i in enumerate(wet)])
        say("STFT subtraction (32 ms frames)", classical)
    if a.net == "full":
        return
    true_t60 = torch.tensor([info[i]["t60"] for i in wet], dtype=torch.float32)
    hop_s = chain.row.hop / RATE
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
