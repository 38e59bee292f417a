"""What reacting within the hop gives Lite, through the training chain at the worker timing: each
within-hop rule of the filters (qmref/within_hop.py; the engine has none of them) against the filters as
they are, for

- the ideal ratio gains decided from the hop just analysed (causal, as the network's results are) and,
  for scale, from the hops the results act on (not causal);
- the classical late-reverberation subtraction with the true T60 cast as band results (training.qmref.yardsticks);
- Lite training states (the label says which rule a state was trained through; every state is measured
  through every rule).

On the reverberant validation pairs of chain_gain (48, T60 0.3-1.2 s; the mean over those at T60
0.4-0.8 s as a column of its own) and the 12 clips that the ceiling optimises (T60 0.4-0.8 s); dry speech:
the worst level change and SI-SDR against the input over the dry validation pairs. Prints a Markdown table;
--spectrogram CLIP.png draws the onset-richest of the 12 clips (input, target, then each state through each
rule; with --own-rule, in the table and the drawing, each state only through the filters as they are and
through the rule it was trained through).

    /usr/bin/python3 -m training.evaluate.within_hop [LABEL=RULE:STATE.pt ...] [--spectrogram FILE]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref import within_hop  # noqa: E402
from training.qmref.chain import checkpoint_feature_gain, lite_powers, lite_ratio_results, make_chain  # noqa: E402
from training.qmref.clips import reverberant_pairs, validation_clips, validation_set  # noqa: E402
from training.qmref.config import RATE, ROOT  # noqa: E402
from training.qmref.metrics import si_sdr  # noqa: E402
from training.qmref.pictures import spectrogram_png  # noqa: E402
from training.qmref.yardsticks import subtraction_results  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "fixtures", "dereverb")


def level_db(out, x):
    return 10.0 * torch.log10((out * out).mean(dim=-1) / ((x * x).mean(dim=-1) + 1e-20) + 1e-20)


def onset_richness(x, hop):
    """[B, L] -> per clip, the share of hops whose power rises more than 10 dB over the hop before."""
    t = x.shape[1] // hop
    p = (x[:, : t * hop].reshape(x.shape[0], t, hop) ** 2).mean(dim=2) + 1e-10
    return ((p[:, 1:] / p[:, :-1]) > 10.0).float().mean(dim=1)


def in_t60(info, indices, lo, hi):
    """A mask over indices: True where the pair's T60 lies in [lo, hi) seconds."""
    return torch.tensor([lo <= info[i]["t60"] < hi for i in indices], dtype=torch.bool)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("states", nargs="*", help="LABEL=RULE:STATE.pt (RULE: the rule it was trained through)")
    ap.add_argument("--spectrogram", default=None)
    ap.add_argument("--own-rule", action="store_true",
                    help="each state only through the filters as they are and through its own rule")
    ap.add_argument("--pairs", type=int, default=48, help="reverberant validation pairs besides the 12 clips (0: none)")
    ap.add_argument("--no-yardsticks", action="store_true", help="only the states")
    ap.add_argument("--fixture", action="store_true",
                    help="measure on the engine test's room clip (its target standing for dry speech) instead")
    a = ap.parse_args()
    torch.set_num_threads(1)
    if a.fixture:  # the engine test's room clip (T60 0.6 s) and, as dry speech, its target
        room = json.load(open(os.path.join(FIXTURE, "room_48000.json")))
        clip = [np.fromfile(os.path.join(FIXTURE, "room_48000_%s.s16" % k), dtype="<i2") / 32768.0
                for k in ("input", "target")]
        pairs = np.stack([np.stack(clip), np.stack([clip[1], clip[1]])]).astype(np.float32)
        info = [{"t60": room["t60"]}, {"t60": 0.0}]
        sets = {"room fixture": [0]}
        dry = [1]
    else:
        pairs, info = validation_set()
        sets = {"%d pairs" % a.pairs: reverberant_pairs(info, a.pairs)} if a.pairs else {}
        sets["12 clips"] = validation_clips(12)[2]
        dry = [i for i, d in enumerate(info) if d["t60"] == 0.0][:12]
    # Columns: the mean gain over each set, and over the pairs of each set within a T60 group.
    groups = [(name, name, None) for name in sets]
    if a.pairs and not a.fixture:
        name = "%d pairs" % a.pairs
        groups.insert(1, (name + " at T60 0.4-0.8 s", name, in_t60(info, sets[name], 0.4, 0.8)))
    data = {k: (torch.from_numpy(np.array(pairs[v, 0])), torch.from_numpy(np.array(pairs[v, 1])))
            for k, v in sets.items()}
    x_dry = torch.from_numpy(np.array(pairs[dry, 0]))
    chains = {rule: make_chain("lite", rule=rule) for rule in within_hop.RULES}
    hop_s = chains["none"].row.hop / RATE

    def measure(results_of, chain_of):
        """results_of(chain, x, idx) -> results; the mean SI-SDR gain per column and the dry damage."""
        gains = {}
        with torch.no_grad():
            for name, (x, y) in data.items():
                per_pair = []
                for p in range(0, x.shape[0], 8):
                    xb, yb = x[p:p + 8], y[p:p + 8]
                    res = results_of(xb, yb, sets[name][p:p + 8])
                    out = chain_of.filters(xb, res, chain_of.delay_hops)
                    per_pair.append(si_sdr(out, yb) - si_sdr(xb, yb))
                gains[name] = torch.cat(per_pair)
            row = [float(gains[name].mean() if mask is None else gains[name][mask].mean())
                   for _, name, mask in groups]
            res = results_of(x_dry, x_dry, dry)
            out = chain_of.filters(x_dry, res, chain_of.delay_hops)
            lv = level_db(out, x_dry)
            row += [float(lv[lv.abs().argmax()]), float(si_sdr(out, x_dry).min())]
        return row

    plain = chains["none"]

    def ratio(lead):
        return lambda x, y, idx: lite_ratio_results(lite_powers(plain, y), lite_powers(plain, x),
                                                          lead)

    def subtraction(x, y, idx):
        t60 = torch.tensor([max(info[i]["t60"], 0.1) for i in idx], dtype=torch.float32)
        return subtraction_results(lite_powers(plain, x), t60, hop_s)

    rows = []
    systems = [("ideal ratio gains, hop just analysed", ratio(0)),
               ("ideal ratio gains, hops acted on (not causal)", ratio(plain.delay_hops)),
               ("late-reverberation subtraction, true T60", subtraction)]
    for label, fn in ([] if a.no_yardsticks else systems):
        for rule, chain in chains.items():
            rows.append((label, "-", rule, measure(fn, chain)))
            print(rows[-1], flush=True)
    nets = {}
    for given in a.states:
        label, rest = given.split("=", 1)
        trained_rule, path = rest.split(":", 1)
        state = torch.load(path)
        weights, st = (state["net"], state["state"]) if "net" in state else (state, {})
        net = make_chain("lite", feature_gain_db=checkpoint_feature_gain(st)).net
        net.load_state_dict(weights)
        net.eval()
        nets[label] = (trained_rule, net)
        for rule, chain in chains.items():
            if a.own_rule and rule not in ("none", trained_rule):
                continue
            chain.net = net
            rows.append((label, trained_rule, rule, measure(lambda x, y, idx: chain.analyse(x), chain)))
            print(rows[-1], flush=True)
    print("| results | trained through | applied through | %s | dry: worst level (dB) | "
          "dry: lowest SI-SDR against input (dB) |" % " | ".join("SI-SDR gain, %s (dB)" % g[0] for g in groups))
    print("|---|---|---|" + "---|" * (len(groups) + 2))
    for label, trained, rule, r in rows:
        print("| %s | %s | %s | %s | %+.2f | %.1f |" % (label, trained, rule, " | ".join("%+.2f" % v for v in r[:-2]),
                                                    r[-2], r[-1]))
    if a.spectrogram:
        shown = list(sets)[-1]
        x, y = data[shown]
        c = int(onset_richness(y, plain.row.hop).argmax())
        sigs = [x[c].numpy(), y[c].numpy()]
        names = []
        with torch.no_grad():
            for label, (trained_rule, net) in nets.items():
                for rule, chain in chains.items():
                    if a.own_rule and rule not in ("none", trained_rule):
                        continue
                    chain.net = net
                    sigs.append(chain(x[c:c + 1])[0][0].numpy())
                    names.append("%s through %s" % (label, rule))
        spectrogram_png(a.spectrogram, sigs, RATE)
        print("spectrogram: clip %d (T60 %.2f s), rows: input, target, %s" %
              (sets[shown][c], info[sets[shown][c]]["t60"], ", ".join(names)))


if __name__ == "__main__":
    main()
