"""How much the band filters could remove with perfect gains, and how much of that
survives when the gains come late.

For validation clips at T60 0.4-0.8 s (48 kHz), free per-hop results (Lite: the
broadband and 24 band values within their bounds; Full: 128 band gains in dB between
-30 and 0) are optimised for the SI-SDR of the output, through the same model of
the chain that training uses (gain mapping, ramps and the band filters sample by
sample), at the worker thread's timing. Such gains see the target, so they are a
ceiling, not a goal. The same gains are then applied one, two and four hops later
than that, and (--engine) through the C++ engine itself.

    /usr/bin/python3 -m training.evaluate.ceiling lite|full [--clips 12] [--steps 300] [--engine]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref.chain import make_chain  # noqa: E402
from training.qmref.clips import validation_clips  # noqa: E402
from training.qmref.config import SEED, UNDER_WEIGHT  # noqa: E402
from training.qmref.free_results import optimise, results  # noqa: E402
from training.qmref.metrics import si_sdr  # noqa: E402
from training.qmref.render import render_results  # noqa: E402

LATE_HOPS = (1, 2, 4)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=12)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--engine", action="store_true", help="also apply the optimised results through the C++ engine")
    ap.add_argument("--objective", choices=["si-sdr", "training"], default="si-sdr",
                    help="what the free results are optimised for: the SI-SDR, or the loss the networks train on")
    ap.add_argument("--under-weight", type=float, default=UNDER_WEIGHT, help="the training loss's cost of removing target energy")
    a = ap.parse_args()
    torch.manual_seed(SEED)
    chain = make_chain(a.net)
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
                si_sdr(render_results(x[c].numpy(), res[c].numpy(), a.net), y[c].double().numpy())
                for c in range(len(clips))]) - before)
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
