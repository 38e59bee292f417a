#!/usr/bin/python3
"""How much the band filters could remove with perfect gains, and how much of that
survives when the gains come late.

For validation clips at T60 0.4-0.8 s (48 kHz), free per-hop results (Lite: the
broadband and 24 band values within their bounds; Full: 128 band gains in dB between
-30 and 0) are optimised for the SI-SDR of the output, through the same model of
the chain that training uses (gain mapping, ramps and the band filters sample by
sample), at the worker thread's timing. Such gains see the target, so they are a
ceiling, not a goal. The same gains are then applied one, two and four hops later
than that, and (--engine) through the C++ engine itself.

    /usr/bin/python3 training/evaluate/ceiling.py lite|full [--clips 12] [--steps 300] [--engine]
"""

import argparse
import json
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

import run as evaluation  # noqa: E402
import through_engine  # noqa: E402
import train  # noqa: E402
from qmref import lite as litenet  # noqa: E402

LATE_HOPS = (1, 2, 4)


def results(chain, p):
    """Free parameters [B, T, bands] -> results mapped inside the limits of applyResult (so that its
    limits never cut the gradient)."""
    if isinstance(chain, train.FullChain):
        return -30.0 * torch.sigmoid(p)
    top = float(litenet.BROADBAND_MAX)
    bb = -0.05 + (top + 0.05) * torch.sigmoid(p[..., :1])
    dev = (-0.5 - bb) + 1.45 * torch.sigmoid(p[..., 1:])  # total suppression within [-0.5, 0.95]
    return torch.cat([bb, dev], dim=-1)


def si_sdr(est, ref):
    """SI-SDR in dB of [..., L] waveforms (one figure per clip)."""
    est = est - est.mean(dim=-1, keepdim=True)
    ref = ref - ref.mean(dim=-1, keepdim=True)
    target = (est * ref).sum(dim=-1, keepdim=True) / (ref * ref).sum(dim=-1, keepdim=True) * ref
    return 10.0 * torch.log10((target * target).sum(dim=-1) / ((est - target) ** 2).sum(dim=-1))


def optimise(chain, x, y, steps, objective="si-sdr", under_weight=train.UNDER_WEIGHT):
    """Free per-hop results for clips x, y [B, L], optimised together for the SI-SDR of the chain's
    output (objective "training": for the training loss instead): the parameters and the SI-SDR reached
    per clip (dB)."""
    bands = 128 if isinstance(chain, train.FullChain) else 25
    hops = x.shape[1] // chain.row.hop
    p = torch.full((x.shape[0], hops, bands), -2.0 if bands == 128 else 0.0, requires_grad=True)
    opt = torch.optim.Adam([p], lr=0.1)
    for _ in range(steps):
        out = chain.filters(x, results(chain, p), chain.delay_hops)
        reached = si_sdr(out, y)
        opt.zero_grad()
        (-reached.sum() if objective == "si-sdr" else train.total_loss(chain, out, y, x, under_weight=under_weight) * x.shape[0]).backward()
        opt.step()
    with torch.no_grad():
        reached = si_sdr(chain.filters(x, results(chain, p), chain.delay_hops), y)
    return p.detach(), reached


def validation_clips(count):
    """The validation pairs, their descriptions and the first count of the evaluated clips at T60 0.4-0.8 s."""
    pairs = np.load(os.path.join(evaluation.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(evaluation.CACHE, "pairs_validation.json")))
    return pairs, info, [i for i in evaluation.select_clips(info, 60) if 0.4 <= info[i]["t60"] < 0.8][:count]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=12)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--engine", action="store_true", help="also apply the optimised results through the C++ engine")
    ap.add_argument("--objective", choices=["si-sdr", "training"], default="si-sdr",
                    help="what the free results are optimised for: the SI-SDR, or the loss the networks train on")
    ap.add_argument("--under-weight", type=float, default=train.UNDER_WEIGHT, help="the training loss's cost of removing target energy")
    a = ap.parse_args()
    torch.manual_seed(train.SEED)
    chain = train.make_chain(a.net)
    pairs, info, clips = validation_clips(a.clips)
    x = torch.from_numpy(np.array(pairs[clips, 0]))
    y = torch.from_numpy(np.array(pairs[clips, 1]))
    before = si_sdr(x, y)
    p, reached = optimise(chain, x, y, a.steps, a.objective, a.under_weight)
    columns = [reached - before]
    with torch.no_grad():
        for k in LATE_HOPS:
            late = torch.cat([p[:, :1].expand(-1, k, -1), p[:, :-k]], dim=1)
            columns.append(si_sdr(chain.filters(x, results(chain, late), chain.delay_hops), y) - before)
        if a.engine:
            res = results(chain, p)
            columns.append(torch.tensor([
                through_engine.si_sdr(through_engine.render_results(x[c].numpy(), res[c].numpy(), a.net),
                                      y[c].double().numpy()) for c in range(len(clips))]) - before)
    rows = torch.stack(columns, dim=1).numpy()
    for c, i in enumerate(clips):
        print("clip %03d (T60 %.2f s): on time %+.2f dB, late by %s hops %s%s" %
              (i, info[i]["t60"], rows[c, 0], "/".join(map(str, LATE_HOPS)),
               " ".join("%+.2f" % v for v in rows[c, 1:4]), ", engine %+.2f dB" % rows[c, 4] if a.engine else ""))
    mean = rows.mean(axis=0)
    print("%s, %d clips, %d steps for the %s: SI-SDR gain on time %+.2f dB; late by %s hops %s%s" %
          (a.net, len(clips), a.steps, "SI-SDR" if a.objective == "si-sdr" else "training loss", mean[0], "/".join(map(str, LATE_HOPS)), " ".join("%+.2f" % v for v in mean[1:4]),
           "; the same results through the engine %+.2f dB" % mean[4] if a.engine else ""))


if __name__ == "__main__":
    main()
