"""Calibration of how strongly an exported network acts (training.calibrate): the calibration pairs
(training speakers through new random rooms, drawn like the training pairs but 4 s long and from their
own seed, so the validation speakers stay untouched), rendering them with the engine and the measures
that choose a factor."""

import json
import os
import subprocess
from multiprocessing import Pool

import numpy as np
from scipy.io import wavfile

from .config import RATE, RUNS
from .metrics import si_sdr
from .pairs import load_speakers, room_pairs, speaker_weights
from .render import read_wav, render_file
from .trained import payload_bytes

SEED = 31337
SECONDS = 4.0
FACTORS = [0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
WORK = os.path.join(RUNS, "calibrate")
DRY_LEVEL_DB = 1.0
DRY_MIN_SI_SDR = 15.0


def calibration_pairs(rooms, work=WORK):
    """[(input, target, info)] from training speakers, cached in the work folder."""
    path = os.path.join(work, "pairs_%d.npz" % rooms)
    if os.path.exists(path):
        z = np.load(path, allow_pickle=False)
        return list(zip(z["x"], z["y"], json.loads(str(z["info"]))))
    speakers = load_speakers("train")
    names, weights = speaker_weights(speakers)
    length = int(round(SECONDS * RATE))
    out = []
    for k in range(rooms):
        out += room_pairs(np.random.default_rng([SEED, k]), speakers, names, weights, length)
    np.savez(path, x=np.stack([p[0] for p in out]), y=np.stack([p[1] for p in out]),
             info=json.dumps([p[2] for p in out]))
    return out


def render(args):
    """Renders like the evaluation (worker timing) and returns the output samples."""
    return read_wav(render_file(args))[1]


def measure(outputs, pairs):
    """Mean SI-SDR gain over the reverberant pairs, and the worst dry level change and SI-SDR."""
    gains, levels, dry_sdr = [], [], []
    for est, (x, y, info) in zip(outputs, pairs):
        x, y = np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
        if info["t60"] == 0:
            levels.append(10.0 * np.log10((np.mean(est ** 2) + 1e-20) / (np.mean(x ** 2) + 1e-20)))
            dry_sdr.append(si_sdr(est, x))
        else:
            gains.append(si_sdr(est, y) - si_sdr(x, y))
    return {"si_sdr_gain": float(np.mean(gains)), "reverberant": len(gains),
            "dry_worst_level_db": float(max(levels, key=abs)), "dry_min_si_sdr": float(min(dry_sdr)),
            "dry": len(levels)}


def write_inputs(pairs, work=WORK):
    """Writes the calibration pairs' inputs as WAV files into work; their paths."""
    srcs = []
    for i, (x, _, _) in enumerate(pairs):
        srcs.append(os.path.join(work, "%03d_input.wav" % i))
        wavfile.write(srcs[-1], RATE, np.asarray(x, dtype=np.float32))
    return srcs


def factor_table(name, pairs, srcs, render_exe, pack_exe, jobs, path=None, work=WORK, factors=FACTORS):
    """Renders the calibration pairs through the engine with the trained network name (or the state at
    path) softened by each factor and measures them (measure(), with the factor): the table, printed as
    it goes, and the best row (the highest SI-SDR gain among the factors that keep every dry pair within
    DRY_LEVEL_DB of its level and DRY_MIN_SI_SDR against its input; the highest gain if none does)."""
    table = []
    for factor in factors:
        plain, box = os.path.join(work, name + ".bin"), os.path.join(work, name + ".qmmdl")
        with open(plain, "wb") as f:
            f.write(payload_bytes(name, factor, path))
        subprocess.run([pack_exe, plain, box], check=True, capture_output=True)
        renders = [(render_exe, name, box, s, s.replace("_input", "_" + name)) for s in srcs]
        with Pool(jobs) as pool:
            outputs = pool.map(render, renders)
        row = dict(measure(outputs, pairs), factor=factor)
        table.append(row)
        print("%s factor %.1f: SI-SDR %+.2f dB on %d reverberant pairs; dry: worst level %+.2f dB, lowest "
              "SI-SDR %.1f dB" % (name, factor, row["si_sdr_gain"], row["reverberant"],
                                  row["dry_worst_level_db"], row["dry_min_si_sdr"]), flush=True)
    ok = [r for r in table if abs(r["dry_worst_level_db"]) <= DRY_LEVEL_DB and r["dry_min_si_sdr"] >= DRY_MIN_SI_SDR]
    return table, max(ok or table, key=lambda r: r["si_sdr_gain"])
