"""Whether a Lite training state would be worth building in, through the C++ engine: each state is
calibrated as training.calibrate does (its factor chosen on the calibration pairs, written to no file),
exported at that factor into a container of its own, and rendered with quillmar-render at the worker
timing (or --timing inline) on the validation clips at 48 kHz beside the built-in Lite. Per T60 group the SI-SDR gains of
both, and over the dry clips the worst level change and the lowest SI-SDR against the input; then the
build-in criteria: ahead of the built-in Lite at T60 0.4-0.8 s by at least 0.3 dB, no T60 group worse by
more than 0.1 dB, every dry clip within 1 dB of its level and at least 15 dB SI-SDR against its input.

    /usr/bin/python3 -m training.evaluate.candidate STATE.pt [STATE.pt ...] --work DIR
        [--render EXE] [--pack EXE] [--jobs 4] [--rooms 24] [--clips 60] [--timing worker|inline]

Work files (calibration renders, containers, rendered clips) go to --work; a state's lines end with a
JSON summary.
"""

import argparse
import json
import os
import subprocess
from multiprocessing import Pool

import numpy as np
from scipy.io import wavfile

from training.qmref.calibration import DRY_LEVEL_DB, DRY_MIN_SI_SDR, calibration_pairs, factor_table, write_inputs
from training.qmref.clips import BANDS, band_of, select_clips, validation_set
from training.qmref.config import ROOT
from training.qmref.metrics import si_sdr
from training.qmref.render import read_wav, render_file
from training.qmref.trained import payload_bytes

RATE = 48000
LEAD_DB = 0.3  # ahead of the built-in Lite at T60 0.4-0.8 s by at least this
WORSE_DB = 0.1  # no T60 group worse than the built-in Lite by more than this


def render_clips(exe, container, clips, srcs, out_dir, jobs, timing):
    """Renders the clips' inputs with the built-in Lite (container None) or a container; the outputs."""
    os.makedirs(out_dir, exist_ok=True)
    outs = [os.path.join(out_dir, "%03d.wav" % i) for i in clips]
    with Pool(jobs) as pool:
        pool.map(render_file, [(exe, "lite", container, srcs[i], o, timing) for i, o in zip(clips, outs)])
    return [read_wav(o)[1] for o in outs]


def figures(outputs, clips, pairs, info):
    """Per T60 group the mean SI-SDR gain over the input; over the dry clips the worst level change (dB)
    and the lowest SI-SDR against the input (dB)."""
    gains, levels, against_input = {}, [], []
    for est, i in zip(outputs, clips):
        x, y = np.asarray(pairs[i, 0], dtype=np.float64), np.asarray(pairs[i, 1], dtype=np.float64)
        group = band_of(info[i]["t60"])
        if group == "dry":
            levels.append(float(10.0 * np.log10((np.mean(est ** 2) + 1e-20) / (np.mean(x ** 2) + 1e-20))))
            against_input.append(float(si_sdr(est, x)))
        else:
            gains.setdefault(group, []).append(float(si_sdr(est, y) - si_sdr(x, y)))
            gains.setdefault("reverberant", []).append(gains[group][-1])
    out = {g: float(np.mean(v)) for g, v in gains.items()}
    out["dry_worst_level_db"] = max(levels, key=abs) if levels else 0.0
    out["dry_min_si_sdr"] = min(against_input) if against_input else float("inf")
    return out


def verdict(mine, built_in):
    """The build-in criteria (the CPU bound is engine_bench's): a list of (criterion, met)."""
    groups = [name for name, _, _ in BANDS if name != "dry" and name in mine]
    return [("+%.1f dB at T60 0.4-0.8 s" % LEAD_DB, mine["0.4-0.8 s"] - built_in["0.4-0.8 s"] >= LEAD_DB),
            ("no T60 group worse by more than %.1f dB" % WORSE_DB,
             all(mine[g] - built_in[g] >= -WORSE_DB for g in groups)),
            ("dry level within %g dB" % DRY_LEVEL_DB, abs(mine["dry_worst_level_db"]) <= DRY_LEVEL_DB),
            ("dry SI-SDR against the input at least %g dB" % DRY_MIN_SI_SDR,
             mine["dry_min_si_sdr"] >= DRY_MIN_SI_SDR)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("states", nargs="+")
    ap.add_argument("--work", required=True)
    ap.add_argument("--render", default=os.path.join(ROOT, "build", "tools", "render", "quillmar-render"))
    ap.add_argument("--pack", default=os.path.join(ROOT, "build", "tools", "quillmar-pack"))
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--rooms", type=int, default=24)
    ap.add_argument("--clips", type=int, default=60)
    ap.add_argument("--timing", choices=["worker", "inline"], default="worker",
                    help="the timing of the validation renders (the calibration stays at the worker timing)")
    a = ap.parse_args()
    calib = os.path.join(a.work, "calibrate")
    os.makedirs(calib, exist_ok=True)
    cal_pairs = calibration_pairs(a.rooms, calib)
    cal_srcs = write_inputs(cal_pairs, calib)

    pairs, info = validation_set()
    clips = select_clips(info, a.clips)
    inputs = os.path.join(a.work, "inputs")
    os.makedirs(inputs, exist_ok=True)
    srcs = {}
    for i in clips:
        srcs[i] = os.path.join(inputs, "%03d.wav" % i)
        if not os.path.exists(srcs[i]):
            wavfile.write(srcs[i], RATE, np.asarray(pairs[i, 0], dtype=np.float32))
    built_in_out = os.path.join(a.work, "built-in-" + a.timing)
    built_in = figures(render_clips(a.render, None, clips, srcs, built_in_out, a.jobs, a.timing), clips, pairs, info)
    groups = [name for name, _, _ in BANDS if name != "dry" and name in built_in] + ["reverberant"]
    print("built-in Lite (%s timing): %s; dry: worst level %+.2f dB, lowest SI-SDR against the input %.1f dB" %
          (a.timing, ", ".join("%s %+.2f" % (g, built_in[g]) for g in groups), built_in["dry_worst_level_db"],
           built_in["dry_min_si_sdr"]), flush=True)

    for path in a.states:
        tag = os.path.splitext(os.path.basename(path))[0]
        _, best = factor_table("lite", cal_pairs, cal_srcs, a.render, a.pack, a.jobs, path=path, work=calib)
        d = os.path.join(a.work, tag)
        os.makedirs(d, exist_ok=True)
        plain, box = os.path.join(d, "lite.bin"), os.path.join(d, "lite.qmmdl")
        with open(plain, "wb") as f:
            f.write(payload_bytes("lite", best["factor"], path))
        subprocess.run([a.pack, plain, box], check=True, capture_output=True)
        mine = figures(render_clips(a.render, box, clips, srcs, os.path.join(d, "clips-" + a.timing), a.jobs, a.timing), clips, pairs, info)
        print("%s, factor %.1f: %s; dry: worst level %+.2f dB, lowest SI-SDR against the input %.1f dB" %
              (path, best["factor"], ", ".join("%s %+.2f (%+.2f)" % (g, mine[g], mine[g] - built_in[g]) for g in groups),
               mine["dry_worst_level_db"], mine["dry_min_si_sdr"]), flush=True)
        checks = verdict(mine, built_in)
        print("  criteria: %s" % "; ".join("%s %s" % (c, "met" if ok else "NOT met") for c, ok in checks))
        print("  " + json.dumps({"state": path, "factor": best["factor"], "calibration_gain": best["si_sdr_gain"],
                                 "figures": mine, "built_in": built_in, "met": all(ok for _, ok in checks)}), flush=True)


if __name__ == "__main__":
    main()
