"""Audio files and measurements for the PipeWire and lv2apply tests.

  pipewire_audio.py wav <in.s16> <out.wav> [lead seconds] [rate]
      a 16-bit mono fixture (48 kHz) as a 32-bit float WAV, with silence before it (resampled linearly to
      another rate if given)
  pipewire_audio.py recording <recording.wav> <played.wav> <target.s16> [reference.wav]
      a recording of two or three channels: channel 1 the test microphone (what was played, as the graph saw
      it), channel 2 the virtual source, channel 3 (if there) a pass-through filter's source. Prints "lag <samples>" (the source against the microphone, in the same cycles),
      "rms <in> <out>", "max_difference <x>" (source against the microphone, aligned), "finite 0|1" and, with
      the target, "gain <dB>" (SI-SDR of the source minus that of the input, against the dry target) and, with
      a reference rendering of the same played file, "reference_gain <dB>"; with a third channel,
      "passthrough_lag <samples>", "passthrough_max_difference <x>" (against the microphone) and
      "source_vs_passthrough_max_difference <x>".
  pipewire_audio.py compare <a.wav> <b.wav>
      prints "max_difference <x>" and "samples <n>" over the common length
  pipewire_audio.py head <in.wav> <out.wav> <seconds>
      the first seconds of channel 1 as a 32-bit float WAV
Exit code 0 unless a file cannot be read."""

import sys
import wave

import numpy as np

RATE = 48000


def read_s16(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64) / 32768.0


def read_wav(path):
    """Samples as float64, shape (frames, channels). 16-bit PCM or 32-bit float (WAVE_FORMAT_IEEE_FLOAT)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path} is not a WAV file")
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if chunk == b"fmt ":
            fmt = data[pos + 8:pos + 8 + size]
        elif chunk == b"data":
            body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    if fmt is None or body is None:
        raise ValueError(f"{path} has no fmt or data chunk")
    tag = int.from_bytes(fmt[0:2], "little")
    channels = int.from_bytes(fmt[2:4], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    if tag == 0xFFFE:
        tag = int.from_bytes(fmt[24:26], "little")
    if tag == 3 and bits == 32:
        samples = np.frombuffer(body[: len(body) // 4 * 4], dtype="<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        samples = np.frombuffer(body[: len(body) // 2 * 2], dtype="<i2").astype(np.float64) / 32768.0
    else:
        raise ValueError(f"{path}: format {tag} with {bits} bits is not read here")
    return samples[: len(samples) // channels * channels].reshape(-1, channels)


def write_float_wav(path, samples, rate=RATE):
    samples = np.asarray(samples, dtype="<f4")
    body = samples.tobytes()
    fmt = (3).to_bytes(2, "little") + (1).to_bytes(2, "little") + rate.to_bytes(4, "little") \
        + (rate * 4).to_bytes(4, "little") + (4).to_bytes(2, "little") + (32).to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(b"RIFF" + (4 + 8 + len(fmt) + 8 + len(body)).to_bytes(4, "little") + b"WAVE")
        f.write(b"fmt " + len(fmt).to_bytes(4, "little") + fmt)
        f.write(b"data" + len(body).to_bytes(4, "little") + body)


def best_lag(reference, signal, max_lag):
    """The lag (0 .. max_lag samples) at which signal best matches reference delayed."""
    n = 1 << int(np.ceil(np.log2(len(reference) + len(signal))))
    corr = np.fft.irfft(np.fft.rfft(signal, n) * np.conj(np.fft.rfft(reference, n)), n)
    return int(np.argmax(corr[: max_lag + 1]))


def si_sdr(estimate, target):
    target = target - target.mean()
    estimate = estimate - estimate.mean()
    scale = np.dot(estimate, target) / max(np.dot(target, target), 1e-20)
    projection = scale * target
    noise = estimate - projection
    return 10.0 * np.log10(max(np.dot(projection, projection), 1e-20) / max(np.dot(noise, noise), 1e-20))


def main(argv):
    if len(argv) >= 3 and argv[0] == "wav":
        lead = float(argv[3]) if len(argv) > 3 else 0.0
        rate = int(argv[4]) if len(argv) > 4 else RATE
        x = read_s16(argv[1])
        if rate != RATE:
            x = np.interp(np.arange(int(len(x) * rate / RATE)) * RATE / rate, np.arange(len(x)), x)
        write_float_wav(argv[2], np.concatenate([np.zeros(int(lead * rate)), x]), rate)
        return 0

    if len(argv) >= 3 and argv[0] == "compare":
        a, b = read_wav(argv[1])[:, 0], read_wav(argv[2])[:, 0]
        n = min(len(a), len(b))
        print(f"samples {n}")
        print(f"max_difference {np.max(np.abs(a[:n] - b[:n])) if n else float('inf'):.3g}")
        return 0

    if len(argv) >= 4 and argv[0] == "head":
        x = read_wav(argv[1])[:, 0]
        write_float_wav(argv[2], x[: int(float(argv[3]) * RATE)])
        return 0

    if len(argv) >= 4 and argv[0] == "recording":
        rec = read_wav(argv[1])
        played = read_wav(argv[2])[:, 0]
        target = read_s16(argv[3])
        mic, source = rec[:, 0], rec[:, 1]
        print(f"finite {int(np.all(np.isfinite(source)))}")
        source = np.nan_to_num(source)

        # Where the played file starts in the microphone channel, then the source against the microphone.
        start = best_lag(played, mic, len(mic) - len(played)) if len(mic) > len(played) else 0
        lag = best_lag(mic, source, 8192)
        n = min(len(played), len(mic) - start, len(source) - start - lag)
        if n <= 0:
            print("lag 0\nrms 0 0\nmax_difference inf")
            return 0
        heard = mic[start:start + n]
        out = source[start + lag:start + lag + n]
        print(f"lag {lag}")
        print(f"rms {np.sqrt(np.mean(heard ** 2)):.6f} {np.sqrt(np.mean(out ** 2)):.6f}")
        print(f"max_difference {np.max(np.abs(out - heard)):.3g}")
        if rec.shape[1] > 2:
            copy = rec[:, 2]
            copy_lag = best_lag(mic, copy, 8192)
            m = min(n, len(copy) - start - copy_lag)
            print(f"passthrough_lag {copy_lag}")
            copied = copy[start + copy_lag:start + copy_lag + m]
            print(f"passthrough_max_difference {np.max(np.abs(copied - heard[:m])):.3g}")
            print(f"source_vs_passthrough_max_difference {np.max(np.abs(out[:m] - copied)):.3g}")

        # The fixture's target lines up with the end of the played file (silence may lead it).
        lead = len(played) - len(target)
        if lead >= 0 and n >= len(played):
            t = slice(lead, lead + len(target))
            print(f"gain {si_sdr(out[t], target) - si_sdr(heard[t], target):.3f}")
            if len(argv) > 4:
                ref = read_wav(argv[4])[:, 0]
                print(f"reference_gain {si_sdr(ref[t], target) - si_sdr(played[t], target):.3f}")
        return 0

    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
