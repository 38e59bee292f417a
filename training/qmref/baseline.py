"""Classical late-reverberation spectral subtraction with the true T60.

Statistical room model (exponential decay, rate delta = 3 ln 10 / T60): the
late reverberant power at frame t is the power of the input T_l = 50 ms
earlier, attenuated by exp(-2 delta T_l). The estimate is subtracted from a
smoothed input power spectrum as a Wiener-like gain with a floor, on a causal
STFT (32 ms Hann windows, 8 ms hop) with overlap-add resynthesis.
"""

import numpy as np

LATE_MS = 50.0
FLOOR_DB = -15.0


def spectral_subtraction(x, rate, t60):
    x = np.asarray(x, dtype=np.float64)
    if t60 <= 0:
        return x.copy()
    n = int(round(0.032 * rate))
    hop = int(round(0.008 * rate))
    win = np.sqrt(np.hanning(n + 1)[:-1])  # root-Hann analysis and synthesis, 75 % overlap
    pad = np.concatenate([np.zeros(n), x, np.zeros(n)])
    count = 1 + (len(pad) - n) // hop
    idx = np.arange(n)[None, :] + hop * np.arange(count)[:, None]
    fourier = np.fft.rfft(pad[idx] * win, axis=1)
    power = np.abs(fourier) ** 2
    delta = 3.0 * np.log(10.0) / t60
    lag = max(1, int(round(LATE_MS / 1000.0 * rate / hop)))
    atten = np.exp(-2.0 * delta * lag * hop / rate)
    smooth = np.zeros_like(power)
    acc = power[0]
    for t in range(count):
        acc = 0.6 * acc + 0.4 * power[t]
        smooth[t] = acc
    late = np.zeros_like(power)
    late[lag:] = atten * smooth[:-lag]
    gain = np.maximum(1.0 - late / (smooth + 1e-12), 10.0 ** (FLOOR_DB / 10.0))
    gain = np.sqrt(gain)
    out_frames = np.fft.irfft(fourier * gain, n, axis=1) * win
    out = np.zeros(len(pad))
    for t in range(count):
        out[t * hop:t * hop + n] += out_frames[t]
    # Root-Hann analysis x synthesis at 75 % overlap sums to 2.
    out /= 2.0
    return out[n:n + len(x)]
