#!/usr/bin/python3
"""Chooses how strongly each exported network acts: the factor by which export.py
scales its suppression (Lite: the output layer; Full: the gain curve in dB).

The networks are trained through a model of the chain; rendered by the C++ engine
on rooms they have not seen, both act too strongly (a factor of 0.7 raised
SI-SDR on reverberant speech and damaged dry speech less). This script measures
that with the real engine on calibration pairs (training speakers through new random
rooms, drawn like the training pairs but 4 s long and from their own seed, so the
validation speakers stay untouched), for a grid of factors, and writes the best
factor per network to training/calibration.json:

    /usr/bin/python3 training/calibrate.py [--render BUILD/tools/render/quillmar-render]
        [--pack BUILD/tools/quillmar-pack] [--rooms 24] [--jobs 2] [--only lite|full]

Best: the highest mean SI-SDR gain over the reverberant pairs among the factors that
keep every dry pair within 1 dB of its level and at least 15 dB SI-SDR against its input.
"""

import argparse
import json
import os
import subprocess
import sys
from multiprocessing import Pool

import numpy as np
from scipy.io import wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "data"))
sys.path.insert(0, os.path.join(HERE, "evaluate"))

import export  # noqa: E402
import make_pairs  # noqa: E402
import metrics  # noqa: E402
import run as evaluation  # noqa: E402

SEED = 31337
SECONDS = 4.0
FACTORS = [0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
WORK = os.path.join(HERE, "runs", "calibrate")
DRY_LEVEL_DB = 1.0
DRY_MIN_SI_SDR = 15.0


def calibration_pairs(rooms):
    """[(input, target, info)] from training speakers, cached in the work folder."""
    path = os.path.join(WORK, "pairs_%d.npz" % rooms)
    if os.path.exists(path):
        z = np.load(path, allow_pickle=False)
        return list(zip(z["x"], z["y"], json.loads(str(z["info"]))))
    speakers = make_pairs.load_speakers("train")
    names, weights = make_pairs.speaker_weights(speakers)
    length = int(round(SECONDS * make_pairs.RATE))
    out = []
    for k in range(rooms):
        out += make_pairs.room_pairs(np.random.default_rng([SEED, k]), speakers, names, weights, length)
    np.savez(path, x=np.stack([p[0] for p in out]), y=np.stack([p[1] for p in out]),
             info=json.dumps([p[2] for p in out]))
    return out


def render(args):
    """Renders like the evaluation (worker timing) and returns the output samples."""
    return evaluation.read_wav(evaluation.render(args))[1]


def measure(outputs, pairs):
    """Mean SI-SDR gain over the reverberant pairs, and the worst dry level change and SI-SDR."""
    gains, levels, dry_sdr = [], [], []
    for est, (x, y, info) in zip(outputs, pairs):
        x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
        if info["t60"] == 0:
            levels.append(10.0 * np.log10((np.mean(est ** 2) + 1e-20) / (np.mean(x ** 2) + 1e-20)))
            dry_sdr.append(metrics.si_sdr(est, x))
        else:
            gains.append(metrics.si_sdr(est, y) - metrics.si_sdr(x, y))
    return {"si_sdr_gain": float(np.mean(gains)), "reverberant": len(gains),
            "dry_worst_level_db": float(max(levels, key=abs)), "dry_min_si_sdr": float(min(dry_sdr)),
            "dry": len(levels)}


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
    srcs = []
    for i, (x, _, _) in enumerate(pairs):
        srcs.append(os.path.join(WORK, "%03d_input.wav" % i))
        wavfile.write(srcs[-1], make_pairs.RATE, np.asarray(x, dtype=np.float32))
    path = os.path.join(HERE, "calibration.json")
    chosen = json.load(open(path)) if os.path.exists(path) else {}
    for name in ([a.only] if a.only else ["lite", "full"]):
        table = []
        for factor in FACTORS:
            plain, box = os.path.join(WORK, name + ".bin"), os.path.join(WORK, name + ".qmmdl")
            with open(plain, "wb") as f:
                f.write(export.payload_bytes(name, factor))
            subprocess.run([a.pack, plain, box], check=True, capture_output=True)
            jobs = [(a.render, name, box, s, s.replace("_input", "_" + name)) for s in srcs]
            with Pool(a.jobs) as pool:
                outputs = pool.map(render, jobs)
            row = dict(measure(outputs, pairs), factor=factor)
            table.append(row)
            print("%s factor %.1f: SI-SDR %+.2f dB on %d reverberant pairs; dry: worst level %+.2f dB, lowest "
                  "SI-SDR %.1f dB" % (name, factor, row["si_sdr_gain"], row["reverberant"],
                                      row["dry_worst_level_db"], row["dry_min_si_sdr"]), flush=True)
        ok = [r for r in table
              if abs(r["dry_worst_level_db"]) <= DRY_LEVEL_DB and r["dry_min_si_sdr"] >= DRY_MIN_SI_SDR]
        best = max(ok or table, key=lambda r: r["si_sdr_gain"])
        chosen[name] = {"factor": best["factor"], "rooms": a.rooms, "table": table}
        print("%s: factor %.1f" % (name, best["factor"]), flush=True)
    with open(path, "w") as f:
        json.dump(chosen, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
