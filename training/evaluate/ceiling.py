#!/usr/bin/python3
"""How much the band filters could remove with perfect gains, and how much of that
survives when the gains come late.

For validation clips at T60 0.4-0.8 s (48 kHz), free per-hop results (Lite: the
broadband and 24 band values within their bounds; Full: 128 band gains in dB between
-30 and 0) are optimised for the SI-SDR of the output, through the same model of
the chain that training uses (gain mapping, ramp, band filter responses). Such
gains see the target, so they are a ceiling, not a goal. The same gains are then
applied one, two and four hops later: a network decides from the past, and its
results reach the filters one to two hops after their frame.

    /usr/bin/python3 training/evaluate/ceiling.py lite|full [--clips 12] [--steps 300]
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
import train  # noqa: E402
from qmref import lite as litenet  # noqa: E402

LATE_HOPS = (1, 2, 4)


def response(chain, p):
    """Free parameters [1, T, bands] -> the chain's response [1, T, F], through results mapped
    inside their limits (so the chain's own limits never cut the gradient)."""
    if isinstance(chain, train.FullChain):
        return chain.response(-30.0 * torch.sigmoid(p))
    top = float(litenet.BROADBAND_MAX)
    bb = -0.05 + (top + 0.05) * torch.sigmoid(p[..., :1])
    dev = (-0.5 - bb) + 1.45 * torch.sigmoid(p[..., 1:])  # total suppression within [-0.5, 0.95]
    return chain.response(torch.cat([bb, dev], dim=-1))


def si_sdr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    target = (est * ref).sum() / (ref * ref).sum() * ref
    return 10.0 * torch.log10((target * target).sum() / ((est - target) ** 2).sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=12)
    ap.add_argument("--steps", type=int, default=300)
    a = ap.parse_args()
    torch.manual_seed(train.SEED)
    chain = train.LiteChain() if a.net == "lite" else train.FullChain()
    bands = 25 if a.net == "lite" else 128
    pairs = np.load(os.path.join(evaluation.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(evaluation.CACHE, "pairs_validation.json")))
    clips = [i for i in evaluation.select_clips(info, 60) if 0.4 <= info[i]["t60"] < 0.8][: a.clips]
    hop = chain.row.hop
    rows = []
    for i in clips:
        usable = pairs.shape[2] // hop * hop
        xs = chain.loss_frames(torch.from_numpy(np.array(pairs[i:i + 1, 0, :usable])))
        ys = chain.loss_frames(torch.from_numpy(np.array(pairs[i:i + 1, 1, :usable])))
        x, y = chain.loss_frames.overlap_add(xs)[0], chain.loss_frames.overlap_add(ys)[0]
        before = float(si_sdr(x, y))
        p = torch.full((1, xs.shape[1], bands), -2.0 if a.net == "full" else 0.0, requires_grad=True)
        opt = torch.optim.Adam([p], lr=0.1)
        for _ in range(a.steps):
            loss = -si_sdr(chain.loss_frames.overlap_add(xs * response(chain, p))[0], y)
            opt.zero_grad()
            loss.backward()
            opt.step()
        row = [-float(loss) - before]
        with torch.no_grad():
            for k in LATE_HOPS:
                late = torch.cat([p[:, :1].expand(1, k, bands), p[:, :-k]], dim=1)
                row.append(float(si_sdr(chain.loss_frames.overlap_add(xs * response(chain, late))[0], y)) - before)
        rows.append(row)
        print("clip %03d (T60 %.2f s): on time %+.2f dB, late by %s hops %s" %
              (i, info[i]["t60"], row[0], "/".join(map(str, LATE_HOPS)),
               " ".join("%+.2f" % v for v in row[1:])), flush=True)
    mean = np.mean(rows, axis=0)
    print("%s, %d clips: SI-SDR gain on time %+.2f dB; late by %s hops %s" %
          (a.net, len(rows), mean[0], "/".join(map(str, LATE_HOPS)), " ".join("%+.2f" % v for v in mean[1:])))


if __name__ == "__main__":
    main()
