"""Clips and SI-SDR figures for bench/block-timing.sh (host block size against the effect).

  block_timing.py clips <folder> <repository>
      writes <name>_input.wav and <name>_target.wav (48 kHz, mono, 32-bit float) for each clip and lists
      the names on standard output: "fixture" (the engine test's room clip, T60 0.6 s, 5 s) and, when
      espeak-ng is installed, "speech_t60_0.6" and "speech_t60_1.0": 22 s of espeak-ng speech in six voices
      through a simulated room (training/qmref/rooms.py, 1.5 m, SNR 35 dB; the target is the direct path plus
      the first 50 ms). Deterministic.
  block_timing.py gain <processed.wav> <input.wav> <target.wav> [lead seconds]
      SI-SDR of the processed file minus that of the input, against the target (dB); a processed file
      that starts with lead seconds of silence before the input (a PipeWire recording aligned by
      "recording") is cut first.
  block_timing.py recording <recording.wav> <played.wav> <input.wav> <target.wav> <lead seconds> [render.wav...]
      a recording whose channel 0 is the microphone (what was played, as the graph saw it) and whose
      further channels are sources processing it: prints one gain (dB) per further channel, each
      aligned to the microphone by cross-correlation, then the share of the clip measured, then the
      gain of each offline render of the played file over the same samples. Where the player missed its
      cycle on a loaded machine, the graph dropped or repeated a quantum of the played file: the
      recording is followed piecewise, and the samples around each such place (0.3 s either side) are
      left out of every figure on the line (the share says how many are measured).
  block_timing.py table <results.tsv> [Full's hop, default 384] [Lite's hop, default Full's]
      the lines of bench/block-timing.sh as Markdown tables: the mean gain over the repeats per clip
      and model; for PipeWire also the difference to the offline render of the plugin's timing over the
      same samples (inline for blocks longer than the model's hop in samples at 48 kHz, worker otherwise)
      and the share measured; for the application on JACK the difference to the render at the worker
      timing (the application's, whatever the period) and the share measured. A Lite at a 4 ms hop:
      table results.tsv 384 192.
"""

import collections
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "plugin"))
import pipewire_audio as pa  # noqa: E402

RATE = 48000
VOICES = ["en+m1", "en+f3", "en-us+m3", "en+f4", "en-us+f2", "en+m7"]
TEXTS = [
    "The committee met on a grey morning to weigh the plans for the new harbour bridge.",
    "Please bring the blue folder and the printed maps to the second floor by noon.",
    "A quiet voice in a large hall still carries, but every word comes back a little later.",
    "She measured the room twice, once with the curtains open and once with them closed.",
    "Thirty seven boxes of apples arrived before the storm closed the northern road.",
    "If the signal is clear, the listener hears each syllable start and stop on time.",
]


def espeak_speech():
    pieces = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (voice, text) in enumerate(zip(VOICES, TEXTS)):
            wav = os.path.join(tmp, "v%d.wav" % i)
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(150 + 10 * (i % 3)), "-w", wav, text], check=True,
                           capture_output=True)
            raw = subprocess.run(["sox", "-V0", wav, "-t", "f32", "-e", "floating-point", "-c", "1", "-r", str(RATE),
                                  "-"], check=True, capture_output=True).stdout
            x = np.frombuffer(raw, dtype="<f4").astype(np.float64)
            pieces += [x / (np.max(np.abs(x)) + 1e-9), np.zeros(RATE // 5)]
    speech = np.concatenate(pieces)
    return speech[: 22 * RATE] if len(speech) > 22 * RATE else speech


def write_pair(folder, name, x, y):
    scale = 0.5 / np.max(np.abs(x))
    pa.write_float_wav(os.path.join(folder, name + "_input.wav"), x * scale)
    pa.write_float_wav(os.path.join(folder, name + "_target.wav"), y * scale)
    print(name)


def clips(folder, repository):
    os.makedirs(folder, exist_ok=True)
    fixtures = os.path.join(repository, "tests", "fixtures", "dereverb")
    write_pair(folder, "fixture", pa.read_s16(os.path.join(fixtures, "room_48000_input.s16")),
               pa.read_s16(os.path.join(fixtures, "room_48000_target.s16")))
    try:
        speech = espeak_speech()
    except (OSError, subprocess.CalledProcessError):
        return
    sys.path.insert(0, repository)
    from training.qmref import rooms
    for t60 in (0.6, 1.0):
        rng = np.random.default_rng(int(t60 * 1000))
        x, y, _ = rooms.make_pair(rng, speech, RATE, t60=t60, distance=1.5, snr_db=35.0)
        write_pair(folder, "speech_t60_%.1f" % t60, x.astype(np.float64), y.astype(np.float64))


def gain(processed, inp, target):
    n = min(len(processed), len(inp), len(target))
    return pa.si_sdr(processed[:n], target[:n]) - pa.si_sdr(inp[:n], target[:n])


def follow_playback(mic, played, start, chunk=64, search=8192):
    """Where each played sample is in the microphone channel: the player may miss a cycle on a loaded
    machine, and the graph then drops or repeats a quantum, so the offset from start changes by whole
    quanta. Returns the index into mic per played sample, -1 where no chunk of the microphone matches."""
    where = np.full(len(played), -1, dtype=np.int64)
    lag = 0
    for k in range(0, len(played) - chunk + 1, chunk):
        seg = played[k:k + chunk]
        if not np.any(seg):
            where[k:k + chunk] = start + k + lag + np.arange(chunk)
            continue
        at = start + k + lag
        if at + chunk <= len(mic) and at >= 0 and np.max(np.abs(mic[at:at + chunk] - seg)) <= 1e-4:
            where[k:k + chunk] = at + np.arange(chunk)
            continue
        lo, hi = max(0, at - search), min(len(mic) - chunk, at + search)
        if hi <= lo:
            continue
        window = mic[lo:hi + chunk]
        corr = np.correlate(window, seg, "valid")
        best = int(np.argmax(corr))
        if np.max(np.abs(window[best:best + chunk] - seg)) <= 1e-4:
            lag = lo + best - start - k
            where[k:k + chunk] = lo + best + np.arange(chunk)
    return where


def masked_kept(where, margin_seconds=0.3):
    """The samples to measure: those the microphone carried in order, and not within margin_seconds of a
    place where it did not (the filters saw a jump there and recover), nor of the clip's first and last
    samples."""
    bad = np.ones(len(where), dtype=bool)
    bad[1:] = np.diff(where) != 1
    bad |= where < 0
    m = int(margin_seconds * RATE)
    counts = np.concatenate([[0], np.cumsum(bad)])
    i = np.arange(len(bad))
    near = counts[np.minimum(i + m + 1, len(bad))] - counts[np.maximum(i - m, 0)] > 0
    return ~near


def table(path, hops):
    """hops: the hop in samples at 48 kHz of each model, {"full": …, "lite": …}."""
    rows = collections.defaultdict(list)
    clips, order = [], []
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) < 6:
            continue
        where, block, clip, model = f[0], f[1], f[2], f[3]
        if clip not in clips:
            clips.append(clip)
        if (where, block) not in order:
            order.append((where, block))
        try:
            values = [float(v) for v in f[5:]]
        except ValueError:
            continue
        rows[(where, block, clip, model)].append(values)
    columns = [(c, m) for c in clips for m in ("full", "lite")]
    print("| where | block | " + " | ".join("%s %s" % (c, m.capitalize()) for c, m in columns) + " |")
    print("|---|---|" + "---|" * len(columns))
    for where, block in order:
        cells = []
        for c, m in columns:
            runs = rows.get((where, block, c, m), [])
            if not runs:
                cells.append("")
                continue
            g = np.mean([r[0] for r in runs])
            if where == "app-JACK" and all(len(r) >= 4 for r in runs):
                worker = np.mean([r[2] for r in runs])
                kept = np.mean([r[1] for r in runs])
                cells.append("%+.2f (%+.2f; %d %%, %d runs)" % (g, g - worker, round(100 * kept), len(runs)))
            elif where == "pipewire" and all(len(r) >= 4 for r in runs):
                inline = block != "-" and int(block) > hops[m]
                ref = np.mean([r[3] if inline else r[2] for r in runs])
                worker = np.mean([r[2] for r in runs])
                kept = np.mean([r[1] for r in runs])
                cells.append("%+.2f (%+.2f; worker %+.2f; %d %%, %d runs)" % (g, g - ref, g - worker, round(100 * kept), len(runs)))
            else:
                spread = max(r[0] for r in runs) - min(r[0] for r in runs)
                cells.append("%+.2f" % g + (" (±%.2f)" % (spread / 2) if spread >= 0.005 else ""))
        print("| %s | %s | %s |" % (where, block, " | ".join(cells)))


def main(argv):
    if len(argv) in (2, 3, 4) and argv[0] == "table":
        full_hop = int(argv[2]) if len(argv) > 2 else 384
        table(argv[1], {"full": full_hop, "lite": int(argv[3]) if len(argv) > 3 else full_hop})
        return 0
    if len(argv) == 3 and argv[0] == "clips":
        clips(argv[1], argv[2])
        return 0
    if len(argv) in (4, 5) and argv[0] == "gain":
        out = pa.read_wav(argv[1])[:, 0]
        if len(argv) == 5:
            out = out[int(float(argv[4]) * RATE):]
        print("%.3f" % gain(out, pa.read_wav(argv[2])[:, 0], pa.read_wav(argv[3])[:, 0]))
        return 0
    if len(argv) >= 6 and argv[0] == "recording":
        rec = pa.read_wav(argv[1])
        played = pa.read_wav(argv[2])[:, 0]
        inp, target = pa.read_wav(argv[3])[:, 0], pa.read_wav(argv[4])[:, 0]
        lead = int(float(argv[5]) * RATE)
        renders = [pa.read_wav(f)[:, 0][lead:lead + len(inp)] for f in argv[6:]]
        mic = rec[:, 0]
        start = pa.best_lag(played, mic, len(mic) - len(played)) if len(mic) > len(played) else 0
        where = follow_playback(mic, played, start)[lead:lead + len(inp)]
        keep = masked_kept(where)
        if not np.any(keep):
            print(" ".join(["nan"] * (rec.shape[1] + len(renders))))
            return 0
        figures = []
        for c in range(1, rec.shape[1]):
            source = np.nan_to_num(rec[:, c])
            lag = pa.best_lag(mic, source, 8192)
            at = np.clip(where + lag, 0, len(source) - 1)
            out = source[at]
            figures.append("%.3f" % gain(out[keep], inp[keep], target[keep]))
        figures.append("%.3f" % np.mean(keep))
        figures += ["%.3f" % gain(r[keep], inp[keep], target[keep]) for r in renders]
        print(" ".join(figures))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
