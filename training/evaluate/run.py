"""Evaluates the built-in models with the C++ engine on the validation set.

    /usr/bin/python3 -m training.evaluate.run [--render BUILD/tools/render/quillmar-render]
        [--clips N] [--rates 48000,44100] [--jobs 2] [--systems input,baseline,lite,full]

Systems: the unprocessed input, the late-reverberation spectral subtraction
baseline (given the true T60), and Lite and Full rendered by quillmar-render
(worker timing, built-in models, or --container-dir). Metrics against the
target (direct path plus 50 ms): SI-SDR, frequency-weighted segmental SNR,
cepstral distance, LLR, and SRMR. Writes docs/quality.md and spectrogram
pictures to docs/quality/. Per-clip results are cached in
training/runs/eval/ so that a rerun only computes what changed.
"""

import argparse
import json
import os
from multiprocessing import Pool

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

from training.qmref import metrics
from training.qmref.baseline import spectral_subtraction
from training.qmref.clips import BANDS, band_of, select_clips, validation_set
from training.qmref.config import ROOT, RUNS
from training.qmref.pictures import spectrogram_png
from training.qmref.render import read_wav, render_file

WORK = os.path.join(RUNS, "eval")
DOCS = os.path.join(ROOT, "docs")
METRICS = ["SI-SDR", "FWSegSNR", "CD", "LLR", "SRMR"]
HIGHER_BETTER = {"SI-SDR": True, "FWSegSNR": True, "CD": False, "LLR": False, "SRMR": True}
def score(args):
    key, est_path, target_path, rate, extra = args
    _, est = read_wav(est_path)
    _, tgt = read_wav(target_path)
    m = metrics.all_metrics(est, tgt, rate)
    if extra is not None:  # dry clips: level change and SI-SDR against the input
        _, inp = read_wav(extra)
        m["level_dB"] = 10.0 * np.log10((np.mean(est ** 2) + 1e-20) / (np.mean(inp ** 2) + 1e-20))
        m["SI-SDR_vs_input"] = metrics.si_sdr(est, inp)
    return key, m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--render", default=os.path.join(ROOT, "build-train", "tools", "render", "quillmar-render"))
    ap.add_argument("--container-dir", default=None, help="use these containers instead of the built-in models")
    ap.add_argument("--clips", type=int, default=60)
    ap.add_argument("--rates", default="48000,44100")
    ap.add_argument("--rate-clips", default="48000:60,44100:30")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--systems", default="input,baseline,lite,full")
    ap.add_argument("--fresh", default="", help="systems whose cached outputs are recomputed")
    ap.add_argument("--no-docs", action="store_true")
    a = ap.parse_args()
    systems = a.systems.split(",")
    fresh = set(a.fresh.split(",")) if a.fresh else set()
    pairs, info = validation_set()
    per_rate = dict((int(k), int(v)) for k, v in (s.split(":") for s in a.rate_clips.split(",")))
    results_path = os.path.join(WORK, "results.json")
    os.makedirs(WORK, exist_ok=True)
    results = json.load(open(results_path)) if os.path.exists(results_path) else {}
    for key in list(results):
        if key.split("/")[1] in fresh:
            del results[key]
    report = {}
    for rate in [int(r) for r in a.rates.split(",")]:
        clips = select_clips(info, min(a.clips, per_rate.get(rate, a.clips)))
        d = os.path.join(WORK, str(rate))
        os.makedirs(d, exist_ok=True)
        renders, jobs = [], []
        for i in clips:
            x, y = np.array(pairs[i, 0], dtype=np.float64), np.array(pairs[i, 1], dtype=np.float64)
            if rate != 48000:
                g = np.gcd(rate, 48000)
                x, y = resample_poly(x, rate // g, 48000 // g), resample_poly(y, rate // g, 48000 // g)
            src = os.path.join(d, "%03d_input.wav" % i)
            tgt = os.path.join(d, "%03d_target.wav" % i)
            if not os.path.exists(src):
                wavfile.write(src, rate, x.astype(np.float32))
                wavfile.write(tgt, rate, y.astype(np.float32))
            for sysname in systems:
                out = os.path.join(d, "%03d_%s.wav" % (i, sysname))
                key = "%d/%s/%03d" % (rate, sysname, i)
                if sysname == "input":
                    out = src
                elif sysname == "baseline" and (not os.path.exists(out) or "baseline" in fresh):
                    wavfile.write(out, rate, spectral_subtraction(x, rate, info[i]["t60"]).astype(np.float32))
                elif sysname in ("lite", "full") and (not os.path.exists(out) or sysname in fresh):
                    box = os.path.join(a.container_dir, sysname + ".qmmdl") if a.container_dir else None
                    renders.append((a.render, sysname, box, src, out))
                if key not in results:
                    jobs.append((key, out, tgt, rate, src if info[i]["t60"] == 0 else None))
        with Pool(a.jobs) as pool:
            pool.map(render_file, renders)
            for key, m in pool.imap_unordered(score, jobs):
                results[key] = m
        json.dump(results, open(results_path, "w"), indent=0, sort_keys=True)
        report[rate] = clips
    if not a.no_docs:
        write_docs(results, info, report, systems, pairs)


def mean_table(results, info, rate, clips, systems):
    lines = ["| T60 | clips | system | " + " | ".join(METRICS) + " |",
             "|---|---|---|" + "---|" * len(METRICS)]
    summary = {}
    for name, _, _ in BANDS + [("all", 0, 0)]:
        sel = [i for i in clips if name == "all" or band_of(info[i]["t60"]) == name]
        if not sel:
            continue
        for s in systems:
            vals = [results.get("%d/%s/%03d" % (rate, s, i)) for i in sel]
            if any(v is None for v in vals):
                continue
            row = {m: float(np.mean([v[m] for v in vals])) for m in METRICS}
            summary[(name, s)] = row
            lines.append("| %s | %d | %s | %s |" % (name, len(sel), s, " | ".join(
                "%.2f" % row[m] if m != "SRMR" else "%.2f" % row[m] for m in METRICS)))
    return lines, summary


def write_docs(results, info, report, systems, pairs):
    os.makedirs(os.path.join(DOCS, "quality"), exist_ok=True)
    out = ["# Dereverberation quality", "",
           "Validation set: simulated rooms (image sources plus a frequency-dependent decaying tail, T60 0.2-2 s,",
           "source distance 0.3-5 m, SNR 20-50 dB, 15 % dry) applied to speakers that are not in the training set.",
           "Rendered with `quillmar-render` (the C++ engine, worker timing, amount 100 %). Target: the direct path",
           "plus the first 50 ms of the room response. `baseline` is late-reverberation spectral subtraction given the",
           "true T60. Metrics: SI-SDR (dB), frequency-weighted segmental SNR (dB), cepstral distance (lower is",
           "better), log-likelihood ratio (lower is better), SRMR (non-intrusive, higher is better); all but SI-SDR",
           "at 16 kHz, intrusive spectral metrics over the frames where the target is active.",
           "", "Regenerate: `/usr/bin/python3 -m training.evaluate.run` (needs `python3 -m training.data.prepare`",
           "and `python3 -m training.data.make_pairs` first).", ""]
    for rate, clips in report.items():
        lines, summary = mean_table(results, info, rate, clips, systems)
        out += ["## %d Hz" % rate, ""] + lines + [""]
        dry = [i for i in clips if info[i]["t60"] == 0]
        for s in ("lite", "full"):
            vals = [results.get("%d/%s/%03d" % (rate, s, i)) for i in dry]
            if dry and all(v is not None for v in vals):
                lv = [v["level_dB"] for v in vals]
                sd = [v["SI-SDR_vs_input"] for v in vals]
                out.append("Dry speech, %s: level change %.2f dB on average (largest %.2f dB), SI-SDR against the "
                           "input %.1f dB on average (lowest %.1f dB)." % (s, np.mean(lv), max(lv, key=abs),
                                                                          np.mean(sd), min(sd)))
        out.append("")
        if rate == 48000:
            gains = []
            for band in ("0.4-0.8 s", "all"):
                for s in ("lite", "full", "baseline"):
                    if (band, s) in summary and (band, "input") in summary:
                        d = {m: summary[(band, s)][m] - summary[(band, "input")][m] for m in METRICS}
                        gains.append("| %s | %s | %s |" % (band, s, " | ".join("%+.2f" % d[m] for m in METRICS)))
            if gains:
                out += ["Change against the unprocessed input at 48000 Hz:", "",
                        "| T60 | system | " + " | ".join(METRICS) + " |", "|---|---|" + "---|" * len(METRICS)] + gains
                out.append("")
    # Spectrograms of a few clips at 48 kHz.
    clips48 = report.get(48000, [])
    shown = []
    for band in ("0.4-0.8 s", "0.8-1.4 s", "dry"):
        c = [i for i in clips48 if band_of(info[i]["t60"]) == band]
        if c:
            shown.append(c[0])
    if shown:
        out += ["## Spectrograms", "",
                "Each picture, top to bottom: input, target, baseline, Lite, Full (0-12 kHz, 80 dB range).", ""]
    for i in shown:
        d = os.path.join(WORK, "48000")
        sigs = []
        for s in ("input", "target", "baseline", "lite", "full"):
            p = os.path.join(d, "%03d_%s.wav" % (i, s))
            if os.path.exists(p):
                sigs.append(read_wav(p)[1])
        name = "clip%03d.png" % i
        spectrogram_png(os.path.join(DOCS, "quality", name), sigs, 48000)
        out.append("Clip %d (T60 %.2f s, distance %.1f m): ![clip %d](quality/%s)" %
                   (i, info[i]["t60"], info[i]["distance"], i, name))
        out.append("")
    # The hand-written status section at the end of the page survives regeneration.
    path = os.path.join(DOCS, "quality.md")
    status = ""
    if os.path.exists(path):
        old = open(path).read()
        if "\n## Status\n" in old:
            status = "\n" + old[old.index("\n## Status\n") + 1:]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n" + status)


if __name__ == "__main__":
    main()
