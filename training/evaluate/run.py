#!/usr/bin/python3
"""Evaluates the built-in models with the C++ engine on the validation set.

    /usr/bin/python3 training/evaluate/run.py [--render BUILD/tools/render/quillmar-render]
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
import subprocess
import sys
import zlib
import struct
from multiprocessing import Pool

import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
TRAINING = os.path.dirname(HERE)
ROOT = os.path.dirname(TRAINING)
sys.path.insert(0, HERE)

import baseline  # noqa: E402
import metrics  # noqa: E402

CACHE = os.path.join(TRAINING, "data", "cache")
WORK = os.path.join(TRAINING, "runs", "eval")
DOCS = os.path.join(ROOT, "docs")
METRICS = ["SI-SDR", "FWSegSNR", "CD", "LLR", "SRMR"]
HIGHER_BETTER = {"SI-SDR": True, "FWSegSNR": True, "CD": False, "LLR": False, "SRMR": True}
BANDS = [("dry", 0.0, 0.0), ("0.2-0.4 s", 0.2, 0.4), ("0.4-0.8 s", 0.4, 0.8), ("0.8-1.4 s", 0.8, 1.4),
         ("1.4-2.0 s", 1.4, 2.01)]


def band_of(t60):
    for name, lo, hi in BANDS:
        if (t60 == 0 and lo == 0) or (lo <= t60 < hi and lo > 0):
            return name
    return None


def select_clips(info, count):
    """Up to count clips spread evenly over the T60 bands (deterministic)."""
    per = {name: [] for name, _, _ in BANDS}
    for i, inf in enumerate(info):
        b = band_of(inf["t60"])
        if b:
            per[b].append(i)
    out = []
    k = 0
    while len(out) < count and any(per.values()):
        name = BANDS[k % len(BANDS)][0]
        if per[name]:
            out.append(per[name].pop(0))
        k += 1
    return sorted(out)


def render(args):
    exe, model, container, src, dst = args
    cmd = [exe, "--model", model, "--timing", "worker"]
    if container:
        cmd += ["--container", container]
    r = subprocess.run(cmd + [src, dst], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
    return dst


def read_wav(path):
    rate, x = wavfile.read(path)
    return rate, np.asarray(x, dtype=np.float64)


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


def spectrogram_png(path, signals, rate, titles_px=None):
    """Stacked log spectrograms (0-12 kHz, 80 dB range) as a greyscale-to-colour PNG."""
    rows = []
    for x in signals:
        n, hop = 1024, 256
        win = np.hanning(n)
        count = 1 + (len(x) - n) // hop
        idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
        s = np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2
        top = int(12000 * n / rate)
        db = 10 * np.log10(s[:, :top].T[::-1] + 1e-12)
        db = np.clip((db - (db.max() - 80.0)) / 80.0, 0.0, 1.0)
        rows.append(db)
        rows.append(np.ones((4, db.shape[1])))
    img = np.concatenate(rows[:-1], axis=0)
    # Colour map: dark blue -> purple -> orange -> yellow.
    r = np.clip(1.5 * img, 0, 1)
    g = np.clip(2.0 * img - 0.8, 0, 1)
    b = np.clip(0.5 + 1.5 * img * (1 - img) - 0.3 * img, 0, 1)
    rgb = (np.stack([r, g, b], axis=-1) * 255).astype(np.uint8)
    h, w = rgb.shape[:2]
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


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
    pairs = np.load(os.path.join(CACHE, "pairs_validation.npy"), mmap_mode="r")
    info = json.load(open(os.path.join(CACHE, "pairs_validation.json")))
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
                    wavfile.write(out, rate, baseline.spectral_subtraction(x, rate, info[i]["t60"]).astype(np.float32))
                elif sysname in ("lite", "full") and (not os.path.exists(out) or sysname in fresh):
                    box = os.path.join(a.container_dir, sysname + ".qmmdl") if a.container_dir else None
                    renders.append((a.render, sysname, box, src, out))
                if key not in results:
                    jobs.append((key, out, tgt, rate, src if info[i]["t60"] == 0 else None))
        with Pool(a.jobs) as pool:
            pool.map(render, renders)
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
           "", "Regenerate: `/usr/bin/python3 training/evaluate/run.py` (needs `training/data/prepare.py` and",
           "`training/data/make_pairs.py` first).", ""]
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
