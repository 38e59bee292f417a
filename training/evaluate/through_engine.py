"""Chosen results through the C++ engine, and how well the training chain agrees with it.

Compares the chain's band filters (qmref.filters) with the engine on a few validation
clips for three kinds of results: the built-in networks' own, free results optimised for SI-SDR through
the chain (as the ceiling does), and random deep results. Lite's chain runs at the built-in Lite's hop, the
framing the engine applies the results with. It prints the output SNR between chain and engine and both
SI-SDR gains:

    /usr/bin/python3 -m training.evaluate.through_engine lite|full [--clips 3] [--render EXE]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402
import os  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref.chain import make_chain  # noqa: E402
from training.qmref.clips import validation_clips  # noqa: E402
from training.qmref.config import CHECKPOINTS, SEED  # noqa: E402
from training.qmref.free_results import optimise, results  # noqa: E402
from training.qmref.metrics import si_sdr, snr_db  # noqa: E402
from training.qmref.render import builtin_lite_hop_ms, default_render, render_results  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=3)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--render", default=default_render())
    a = ap.parse_args()
    torch.manual_seed(SEED)
    chain = make_chain(a.net, hop_ms=builtin_lite_hop_ms(a.render) if a.net == "lite" else None)
    pairs, _, clips = validation_clips(a.clips)
    ckpt = os.path.join(CHECKPOINTS, a.net + ".pt")
    if os.path.exists(ckpt):
        chain.net.load_state_dict(torch.load(ckpt)["net"])
    rng = np.random.default_rng(7)
    for i in clips:
        x = torch.from_numpy(np.array(pairs[i:i + 1, 0]))
        y = np.array(pairs[i, 1], dtype=np.float64)
        with torch.no_grad():
            _, own = chain(x)
        p, _ = optimise(chain, x, torch.from_numpy(y[None].astype(np.float32)), a.steps)
        kinds = {"network": own[0], "optimised": results(chain, p)[0].detach()}
        shape = own.shape[1:]
        kinds["random"] = torch.from_numpy(
            (rng.uniform(-30, 0, shape) if a.net == "full" else rng.uniform(-0.5, 0.9, shape)).astype(np.float32))
        before = si_sdr(np.asarray(pairs[i, 0], dtype=np.float64), y)
        for name, res in kinds.items():
            with torch.no_grad():
                mine = chain.filters(x, res[None], chain.delay_hops)[0].double().numpy()
            theirs = render_results(x[0].numpy(), res.numpy(), a.net, a.render)
            print("clip %03d %-9s chain vs engine %.1f dB SNR; SI-SDR gain chain %+.2f dB, engine %+.2f dB" %
                  (i, name, snr_db(mine, theirs), si_sdr(mine, y) - before, si_sdr(theirs, y) - before), flush=True)


if __name__ == "__main__":
    main()
