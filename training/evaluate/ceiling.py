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

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINING = os.path.dirname(HERE)
sys.path.insert(0, TRAINING)
sys.path.insert(0, HERE)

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
    est, ref = est - est.mean(), ref - ref.mean()
    target = (est * ref).sum() / (ref * ref).sum() * ref
    return 10.0 * torch.log10((target * target).sum() / ((est - target) ** 2).sum())


def optimise(chain, x, y, steps):
    """Free per-hop results for one clip x, y [1, L], optimised for the SI-SDR of the chain's output:
    the parameters and the SI-SDR reached (dB)."""
    bands = 128 if isinstance(chain, train.FullChain) else 25
    hops = x.shape[1] // chain.row.hop
    p = torch.full((1, hops, bands), -2.0 if bands == 128 else 0.0, requires_grad=True)
    opt = torch.optim.Adam([p], lr=0.1)
    for _ in range(steps):
        loss = -si_sdr(chain.filters(x, results(chain, p), chain.delay_hops)[0], y[0])
        opt.zero_grad()
        loss.backward()
        opt.step()
    return p.detach(), -float(loss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=12)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--engine", action="store_true", help="also apply the optimised results through the C++ engine")
    a = ap.parse_args()
    torch.manual_seed(train.SEED)
    chain = train.make_chain(a.net)
    pairs = np.load(os.path.join(evaluation.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(evaluation.CACHE, "pairs_validation.json")))
    clips = [i for i in evaluation.select_clips(info, 60) if 0.4 <= info[i]["t60"] < 0.8][: a.clips]
    rows = []
    for i in clips:
        x = torch.from_numpy(np.array(pairs[i:i + 1, 0]))
        y = torch.from_numpy(np.array(pairs[i:i + 1, 1]))
        before = float(si_sdr(x[0], y[0]))
        p, reached = optimise(chain, x, y, a.steps)
        row = [reached - before]
        with torch.no_grad():
            for k in LATE_HOPS:
                late = torch.cat([p[:, :1].expand(1, k, p.shape[2]), p[:, :-k]], dim=1)
                row.append(float(si_sdr(chain.filters(x, results(chain, late), chain.delay_hops)[0], y[0])) - before)
            if a.engine:
                out = through_engine.render_results(x[0].numpy(), results(chain, p)[0].numpy(), a.net)
                row.append(through_engine.si_sdr(out, y[0].double().numpy()) - before)
        rows.append(row)
        print("clip %03d (T60 %.2f s): on time %+.2f dB, late by %s hops %s%s" %
              (i, info[i]["t60"], row[0], "/".join(map(str, LATE_HOPS)),
               " ".join("%+.2f" % v for v in row[1:4]), ", engine %+.2f dB" % row[4] if a.engine else ""),
              flush=True)
    mean = np.mean(rows, axis=0)
    print("%s, %d clips: SI-SDR gain on time %+.2f dB; late by %s hops %s%s" %
          (a.net, len(rows), mean[0], "/".join(map(str, LATE_HOPS)), " ".join("%+.2f" % v for v in mean[1:4]),
           "; through the engine %+.2f dB" % mean[4] if a.engine else ""))


if __name__ == "__main__":
    main()
