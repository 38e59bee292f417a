#!/usr/bin/python3
"""The Windows quillmar-render against the Linux one on the same recording.

    CompareRender.py LINUX_RENDER WINDOWS_RENDER WORK_DIR

Renders the 48 kHz fixture recording with both models in worker timing, once with each build (the
Windows one through RunUnderWine.sh), as 32-bit float WAV files in WORK_DIR, and fails unless every
sample of the two outputs agrees within 1e-4. Prints the largest difference per model.
"""
import os
import struct
import subprocess
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "fixtures", "dereverb", "room_48000_input.s16")
TOLERANCE = 1.0e-4


def write_input(path):
    """The fixture's raw 16-bit mono samples as a 48 kHz WAV file."""
    with open(FIXTURE, "rb") as f:
        samples = f.read()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(samples)


def read_float_wav(path):
    """The samples of a 32-bit float WAV file (format 3, or WAVE_FORMAT_EXTENSIBLE around it)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + " is not a WAV file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif chunk == b"data":
            samples = body
        at += 8 + size + (size & 1)
    if fmt is None or samples is None or fmt[5] != 32 or fmt[0] not in (3, 0xFFFE):
        raise ValueError(path + " is not a 32-bit float WAV file")
    return np.frombuffer(samples, dtype="<f4")


def render(command, label):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("FAIL: %s exited with %d\n%s%s" % (label, result.returncode, result.stdout, result.stderr))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    linux_render, windows_render, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "input.wav")
    write_input(source)

    wine = os.path.join(HERE, "RunUnderWine.sh")
    failed = False
    for model in ("full", "lite"):
        options = ["--model", model, "--timing", "worker"]
        linux_out = os.path.join(work, "linux-%s.wav" % model)
        windows_out = os.path.join(work, "windows-%s.wav" % model)
        render([linux_render] + options + [source, linux_out], "the Linux quillmar-render")
        render([wine, windows_render] + options + [source, windows_out], "quillmar-render.exe")

        a, b = read_float_wav(linux_out), read_float_wav(windows_out)
        if a.shape != b.shape:
            print("FAIL: %s: %d samples on Linux, %d on Windows" % (model, a.size, b.size))
            failed = True
            continue
        difference = np.abs(a.astype(np.float64) - b.astype(np.float64))
        worst = int(np.argmax(difference)) if difference.size else 0
        largest = float(difference[worst]) if difference.size else 0.0
        verdict = "ok" if largest <= TOLERANCE else "FAIL"
        print("%s: %s: %d samples, largest difference %.3g at sample %d (input peak %.3f)"
              % (verdict, model, a.size, largest, worst, float(np.max(np.abs(a))) if a.size else 0.0))
        failed |= largest > TOLERANCE
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
