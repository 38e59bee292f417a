#!/usr/bin/python3
"""What a training state gains through the training chain, quickly: the mean SI-SDR gain on the
reverberant validation pairs (T60 0.3-1.2 s, the first --pairs of them) and the worst SI-SDR of the
output against the input on the dry pairs, at full strength and the worker timing. A guide for
comparing runs while they train; the figures that count come from the C++ engine (run.py).

    /usr/bin/python3 training/evaluate/chain_gain.py lite|full STATE.pt [STATE.pt ...] [--pairs 48 | --ceiling-clips 12]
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

import train  # noqa: E402
from ceiling import si_sdr, validation_clips  # noqa: E402


def load_chain(net, path):
    """The chain of net with the weights of a checkpoint (or final.pt state dict) at path."""
    state = torch.load(path)
    weights, info = (state["net"], state["state"]) if "net" in state else (state, {})
    lite = net == "lite"
    chain = train.make_chain(net, feature_gain_db=train.checkpoint_feature_gain(info) if lite else None,
                             hop_ms=train.checkpoint_hop(info) if lite else None)
    chain.net.load_state_dict(weights)
    chain.eval()
    return chain, info


def reverberant_pairs(info, count, ceiling_clips=0):
    """The indices of the first count reverberant validation pairs (T60 0.3-1.2 s), or with ceiling_clips
    those of the first clips that ceiling.py optimises (T60 0.4-0.8 s)."""
    if ceiling_clips:
        return validation_clips(ceiling_clips)[2]
    return [i for i, d in enumerate(info) if 0.3 <= d["t60"] < 1.2][:count]


def add_pair_options(ap):
    ap.add_argument("--pairs", type=int, default=48)
    ap.add_argument("--ceiling-clips", type=int, default=0,
                    help="instead, the first N clips that ceiling.py optimises (T60 0.4-0.8 s), to compare with it")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("states", nargs="+")
    add_pair_options(ap)
    a = ap.parse_args()
    torch.set_num_threads(1)
    pairs = np.load(os.path.join(train.CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(train.CACHE, "pairs_validation.json")))
    wet = reverberant_pairs(info, a.pairs, a.ceiling_clips)
    dry = [i for i, d in enumerate(info) if d["t60"] == 0.0][:12]
    for path in a.states:
        chain, state = load_chain(a.net, path)
        gains, dry_worst = [], []
        with torch.no_grad():
            for part in range(0, len(wet), 8):
                idx = wet[part:part + 8]
                x = torch.from_numpy(np.array(pairs[idx, 0]))
                y = torch.from_numpy(np.array(pairs[idx, 1]))
                gains.append((si_sdr(chain(x)[0], y) - si_sdr(x, y)).numpy())
            if dry:
                x = torch.from_numpy(np.array(pairs[dry, 0]))
                dry_worst.append(float(si_sdr(chain(x)[0], x).min()))
        print("%s: step %s, %d reverberant pairs: SI-SDR gain %+.2f dB; dry pairs: output against input "
              "%s" % (path, state.get("step", "?"), len(wet), float(np.concatenate(gains).mean()),
                      "%.1f dB at worst" % dry_worst[0] if dry_worst else "none"), flush=True)


if __name__ == "__main__":
    main()
