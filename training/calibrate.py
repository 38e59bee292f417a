"""Chooses how strongly each exported network acts: the factor by which training.export
scales its suppression (Lite: the output layer; Full: the gain curve in dB).

The networks are trained through a model of the chain; rendered by the C++ engine
on rooms they have not seen, both act too strongly (a factor of 0.7 raised
SI-SDR on reverberant speech and damaged dry speech less). This script measures
that with the real engine on calibration pairs (training speakers through new random
rooms, drawn like the training pairs but 4 s long and from their own seed, so the
validation speakers stay untouched; training.qmref.calibration), for a grid of factors, and writes the best
factor per network to training/calibration.json:

    /usr/bin/python3 -m training.calibrate [--render BUILD/tools/render/quillmar-render]
        [--pack BUILD/tools/quillmar-pack] [--rooms 24] [--jobs 2] [--only lite|full]

Best: the highest mean SI-SDR gain over the reverberant pairs among the factors that
keep every dry pair within 1 dB of its level and at least 15 dB SI-SDR against its input.
"""

import argparse
import json
import os

from training.qmref.calibration import WORK, calibration_pairs, factor_table, write_inputs
from training.qmref.config import ROOT
from training.qmref.trained import CALIBRATION


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--render", default=os.path.join(ROOT, "build", "tools", "render", "quillmar-render"))
    ap.add_argument("--pack", default=os.path.join(ROOT, "build", "tools", "quillmar-pack"))
    ap.add_argument("--rooms", type=int, default=24)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--only", choices=["lite", "full"])
    a = ap.parse_args()
    os.makedirs(WORK, exist_ok=True)
    pairs = calibration_pairs(a.rooms)
    srcs = write_inputs(pairs)
    chosen = json.load(open(CALIBRATION)) if os.path.exists(CALIBRATION) else {}
    for name in ([a.only] if a.only else ["lite", "full"]):
        table, best = factor_table(name, pairs, srcs, a.render, a.pack, a.jobs)
        chosen[name] = {"factor": best["factor"], "rooms": a.rooms, "table": table}
        print("%s: factor %.1f" % (name, best["factor"]), flush=True)
    with open(CALIBRATION, "w") as f:
        json.dump(chosen, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
