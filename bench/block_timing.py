"""Clips and SI-SDR figures for bench/block-timing.sh (host block size against the effect).

  block_timing.py clips <folder> <repository>
      writes <name>_input.wav and <name>_target.wav (48 kHz, mono, 32-bit float) for each clip and lists
      the names on standard output: "fixture" (the engine test's room clip, T60 0.6 s, 5 s) and, when
      espeak-ng is installed, "speech_t60_0.6" and "speech_t60_1.0": 22 s of espeak-ng speech in six voices
      through a simulated room (training/rooms.py, 1.5 m, SNR 35 dB; the target is the direct path plus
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
      cycle on a loaded machine, what the microphone carried differs from the played file: those
      samples and 0.3 s either side are left out of every figure on the line (the share says how many).
"""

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
    sys.path.insert(0, os.path.join(repository, "training"))
    import rooms
    for t60 in (0.6, 1.0):
        rng = np.random.default_rng(int(t60 * 1000))
        x, y, _ = rooms.make_pair(rng, speech, RATE, t60=t60, distance=1.5, snr_db=35.0)
        write_pair(folder, "speech_t60_%.1f" % t60, x.astype(np.float64), y.astype(np.float64))


def gain(processed, inp, target):
    n = min(len(processed), len(inp), len(target))
    return pa.si_sdr(processed[:n], target[:n]) - pa.si_sdr(inp[:n], target[:n])


def masked_kept(heard, played, margin_seconds=0.3):
    """The samples to measure: all but those where what the microphone carried differs from the played
    file (the player missed its cycle), and margin_seconds either side while the filters recover."""
    bad = (np.abs(heard - played) > 1e-4).astype(np.float64)
    m = int(margin_seconds * RATE)
    near = np.convolve(bad, np.ones(2 * m + 1), mode="same") > 0
    return ~near


def main(argv):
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
        heard = mic[start + lead:start + lead + len(inp)]
        if len(heard) < len(inp):
            print(" ".join(["nan"] * (rec.shape[1] + len(renders))))
            return 0
        keep = masked_kept(heard, inp)
        figures = []
        for c in range(1, rec.shape[1]):
            source = np.nan_to_num(rec[:, c])
            lag = pa.best_lag(mic, source, 8192)
            out = source[start + lag + lead: start + lag + lead + len(inp)]
            figures.append("%.3f" % gain(out[keep], inp[keep], target[keep]) if len(out) == len(inp) else "nan")
        figures.append("%.3f" % np.mean(keep))
        figures += ["%.3f" % gain(r[keep], inp[keep], target[keep]) for r in renders]
        print(" ".join(figures))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
