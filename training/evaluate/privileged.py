"""How far a Lite network could get if it also saw the clean target: a yardstick for what prediction
from the past can reach at the worker timing, not a model for the product.

The network is Lite's, with a second input half: the features of the target's frames, each up to the
same frame end as the input's (so the results still come one hop after their frame and cannot see the
samples they are applied to). It starts from a trained Lite state with the target half's weights at
zero, so at step 0 it is that network, and trains through the same chain and loss as training.train
(every pair from new rooms, voices varied, 8 x 4 s). Every 100 steps it prints the SI-SDR gain on the
12 clips that the ceiling optimises and on the 48 reverberant pairs of chain_gain. Checkpoints every
five minutes in --run, resumed automatically.

    nice -n 2 /usr/bin/python3 -m training.evaluate.privileged STATE.pt --minutes 60 [--run DIR]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref import lite as litenet  # noqa: E402
from training.qmref.chain import load_chain, total_loss  # noqa: E402
from training.qmref.clips import reverberant_pairs, validation_set  # noqa: E402
from training.qmref.config import RATE, RUNS, SEED  # noqa: E402
from training.qmref.metrics import si_sdr  # noqa: E402
from training.qmref.pairs import FreshPairs  # noqa: E402


class PrivilegedInput(torch.nn.Module):
    """The input layer over [input features, target features]: each half layer-normed on its own."""

    def __init__(self, net):
        super().__init__()
        n = litenet.INPUTS
        self.eps = net.eps
        self.ln_gain = torch.nn.Parameter(torch.cat([net.ln_gain.detach(), torch.ones(n)]))
        self.ln_bias = torch.nn.Parameter(torch.cat([net.ln_bias.detach(), torch.zeros(n)]))
        self.w_in = torch.nn.Parameter(torch.cat([net.w_in.detach(), torch.zeros_like(net.w_in)], dim=1))
        self.b_in = torch.nn.Parameter(net.b_in.detach().clone())

    def forward(self, x):
        n = litenet.INPUTS
        halves = [litenet.layer_norm(x[..., h * n:(h + 1) * n], self.ln_gain[h * n:(h + 1) * n],
                                     self.ln_bias[h * n:(h + 1) * n], self.eps) for h in range(2)]
        return litenet.gelu(litenet.dense(self.w_in, self.b_in, torch.cat(halves, dim=-1)))


class PrivilegedChain(torch.nn.Module):
    def __init__(self, state_path):
        super().__init__()
        self.chain, _ = load_chain("lite", state_path)
        self.input = PrivilegedInput(self.chain.net)

    def forward(self, x, y):
        c = self.chain
        feats = torch.cat([c.frame_features(x), c.frame_features(y)], dim=-1)
        res = c.net.body(self.input(feats), t0=c.t0)[:, 1:]
        return c.filters(x, res, c.delay_hops)


def gain(model, pairs, idx):
    with torch.no_grad():
        out = []
        for part in range(0, len(idx), 8):
            x = torch.from_numpy(np.array(pairs[idx[part:part + 8], 0]))
            y = torch.from_numpy(np.array(pairs[idx[part:part + 8], 1]))
            out.append((si_sdr(model(x, y), y) - si_sdr(x, y)).numpy())
    return float(np.concatenate(out).mean())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state", help="the Lite training state to start from")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--lr", type=float, default=3e-4)
    ap.add_argument("--run", default=os.path.join(RUNS, "privileged"))
    a = ap.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(SEED)
    model = PrivilegedChain(a.state)
    model.chain.train()
    net = model.chain.net
    unused = {id(p) for p in (net.ln_gain, net.ln_bias, net.w_in, net.b_in)}  # replaced by model.input
    params = [p for p in model.parameters() if p.requires_grad and id(p) not in unused]
    opt = torch.optim.Adam(params, lr=a.lr)
    os.makedirs(a.run, exist_ok=True)
    ckpt = os.path.join(a.run, "checkpoint.pt")
    state = {"step": 0, "elapsed": 0.0}
    if os.path.exists(ckpt):
        c = torch.load(ckpt)
        model.load_state_dict(c["model"])
        opt.load_state_dict(c["opt"])
        state = c["state"]
    pairs, info = validation_set()
    clips12 = reverberant_pairs(info, 0, 12)
    pairs48 = reverberant_pairs(info, 48)
    length = 4 * RATE // model.chain.row.hop * model.chain.row.hop
    fresh = FreshPairs(length, vary=True)
    rng = np.random.default_rng([SEED, 7, state["step"]])
    log = open(os.path.join(a.run, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    def save():
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "state": state}, ckpt + ".tmp")
        os.replace(ckpt + ".tmp", ckpt)

    t_start = time.time() - state["elapsed"]
    last_save = time.time()
    while state["elapsed"] < a.minutes * 60.0:
        if state["step"] % 100 == 0:
            say("step %d (%.1f min): SI-SDR gain %+.2f dB on the 12 ceiling clips, %+.2f dB on the 48 pairs" %
                (state["step"], state["elapsed"] / 60, gain(model, pairs, clips12), gain(model, pairs, pairs48)))
        batch = fresh.draw(rng, 8)
        x = torch.from_numpy(np.ascontiguousarray(batch[:, 0]))
        y = torch.from_numpy(np.ascontiguousarray(batch[:, 1]))
        loss = total_loss(model.chain, model(x, y), y, x)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        state["step"] += 1
        state["elapsed"] = time.time() - t_start
        if time.time() - last_save > 300:
            save()
            last_save = time.time()
    save()
    say("done: step %d (%.1f min): %+.2f dB on the 12 ceiling clips, %+.2f dB on the 48 pairs" %
        (state["step"], state["elapsed"] / 60, gain(model, pairs, clips12), gain(model, pairs, pairs48)))


if __name__ == "__main__":
    main()
