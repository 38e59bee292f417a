"""What a training state gains through the training chain, quickly: the mean SI-SDR gain on the
reverberant validation pairs (T60 0.3-1.2 s, the first --pairs of them) and the worst SI-SDR of the
output against the input on the dry pairs, at full strength and the worker timing. A guide for
comparing runs while they train; the figures that count come from the C++ engine (training.evaluate.run).

    /usr/bin/python3 -m training.evaluate.chain_gain lite|full STATE.pt [STATE.pt ...] [--pairs 48 | --ceiling-clips 12] [--hop-ms 4|8]
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref.chain import load_chain  # noqa: E402
from training.qmref.clips import add_pair_options, reverberant_pairs, validation_set  # noqa: E402
from training.qmref.metrics import si_sdr  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("states", nargs="+")
    ap.add_argument("--hop-ms", type=int, default=None,
                    help="Lite: run the states at this hop (default: the hop each was trained at)")
    add_pair_options(ap)
    a = ap.parse_args()
    torch.set_num_threads(1)
    pairs, info = validation_set()
    wet = reverberant_pairs(info, a.pairs, a.ceiling_clips)
    dry = [i for i, d in enumerate(info) if d["t60"] == 0.0][:12]
    for path in a.states:
        chain, state = load_chain(a.net, path, a.hop_ms)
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
