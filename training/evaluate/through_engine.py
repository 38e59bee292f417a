#!/usr/bin/python3
"""Chosen results through the C++ engine, and how well the training chain agrees with it.

render_results() hands a result sequence to quillmar-render (--results), which applies it through the
engine's own framing, timing, gain mapping, ramps and band filters instead of the network's results.

Run as a script, it compares the chain's band filters (qmref.filters) with the engine on a few validation
clips for three kinds of results: the built-in networks' own, free results optimised for SI-SDR through
the chain (as ceiling.py does), and random deep results. It prints the output SNR between chain and engine
and both SI-SDR gains:

    /usr/bin/python3 training/evaluate/through_engine.py lite|full [--clips 3] [--render EXE]
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINING = os.path.dirname(HERE)
ROOT = os.path.dirname(TRAINING)
sys.path.insert(0, TRAINING)
sys.path.insert(0, HERE)

if __name__ == "__main__":
    import runtime
    runtime.prepare()

import numpy as np  # noqa: E402
import torch  # noqa: E402
from scipy.io import wavfile  # noqa: E402

RENDER = os.path.join(ROOT, "build", "tools", "render", "quillmar-render")


def render_results(x, results, net, exe=RENDER, timing="worker"):
    """x [N] float (48 kHz), results [T, 25 or 128] -> the engine's output [N] (float64)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, res = (os.path.join(tmp, n) for n in ("in.wav", "out.wav", "results.f32"))
        wavfile.write(src, 48000, np.asarray(x, dtype=np.float32))
        np.asarray(results, dtype="<f4").tofile(res)
        cmd = [exe, "--model", net, "--timing", timing, "--results", res, src, dst]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
        return np.asarray(wavfile.read(dst)[1], dtype=np.float64)


def snr_db(a, b):
    """How far a stays from b: energy of b over energy of the difference, in dB."""
    return float(10.0 * np.log10(np.sum(b * b) / max(np.sum((a - b) ** 2), 1e-30)))


def si_sdr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    target = np.dot(est, ref) / np.dot(ref, ref) * ref
    return float(10.0 * np.log10(np.sum(target ** 2) / np.sum((est - target) ** 2)))


def main():
    import ceiling
    import train

    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--clips", type=int, default=3)
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--render", default=RENDER)
    a = ap.parse_args()
    torch.manual_seed(train.SEED)
    chain = train.make_chain(a.net)
    pairs, _, clips = ceiling.validation_clips(a.clips)
    ckpt = os.path.join(TRAINING, "checkpoints", a.net + ".pt")
    if os.path.exists(ckpt):
        chain.net.load_state_dict(torch.load(ckpt)["net"])
    rng = np.random.default_rng(7)
    for i in clips:
        x = torch.from_numpy(np.array(pairs[i:i + 1, 0]))
        y = np.array(pairs[i, 1], dtype=np.float64)
        with torch.no_grad():
            _, own = chain(x)
        p, _ = ceiling.optimise(chain, x, torch.from_numpy(y[None].astype(np.float32)), a.steps)
        kinds = {"network": own[0], "optimised": ceiling.results(chain, p)[0].detach()}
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
