"""Speech quality metrics, written from their published definitions.

Intrusive (against the target: direct path plus early reflections):
  si_sdr        scale-invariant signal-to-distortion ratio (Le Roux et al. 2019)
  fw_seg_snr    frequency-weighted segmental SNR (Hu & Loizou 2008), 25 critical bands
  cepstral_distance, llr   as in the REVERB challenge: 25 ms frames, 10 ms shift,
                cepstral mean normalisation, order 24 / LPC order 12
Non-intrusive:
  srmr          speech-to-reverberation modulation energy ratio (Falk et al. 2010)

All but SI-SDR run at 16 kHz, as the challenge tools do.
"""

import numpy as np
from scipy.linalg import solve_toeplitz, toeplitz
from scipy.signal import gammatone, hilbert, lfilter, resample_poly

EPS = 1e-12


def to16k(x, rate):
    from math import gcd
    g = gcd(int(rate), 16000)
    return resample_poly(np.asarray(x, dtype=np.float64), 16000 // g, int(rate) // g)


def frames(x, n, step, window=None):
    if len(x) < n:
        x = np.pad(x, (0, n - len(x)))
    count = 1 + (len(x) - n) // step
    idx = np.arange(n)[None, :] + step * np.arange(count)[:, None]
    f = x[idx]
    return f * window if window is not None else f


def si_sdr(est, ref):
    """Scale-invariant signal-to-distortion ratio in dB of waveforms [..., L] against their references,
    one figure per waveform (means removed). Arrays are measured in float64 (one waveform gives a float);
    torch tensors in their own precision, batched and differentiable (the training chain's figures)."""
    if hasattr(est, "detach"):  # a torch tensor: its methods, so that this module needs no torch
        est = est - est.mean(dim=-1, keepdim=True)
        ref = ref - ref.mean(dim=-1, keepdim=True)
        alpha = (est * ref).sum(dim=-1, keepdim=True) / ((ref * ref).sum(dim=-1, keepdim=True) + EPS)
        target = alpha * ref
        return 10.0 * (((target * target).sum(dim=-1) + EPS) / (((est - target) ** 2).sum(dim=-1) + EPS)).log10()
    est = np.asarray(est, dtype=np.float64)
    ref = np.asarray(ref, dtype=np.float64)
    est = est - est.mean(axis=-1, keepdims=True)
    ref = ref - ref.mean(axis=-1, keepdims=True)
    alpha = np.sum(est * ref, axis=-1, keepdims=True) / (np.sum(ref * ref, axis=-1, keepdims=True) + EPS)
    target = alpha * ref
    noise = est - target
    return 10.0 * np.log10((np.sum(target * target, axis=-1) + EPS) / (np.sum(noise * noise, axis=-1) + EPS))


# Critical band centres and bandwidths (Hz) of the 25-band fwSegSNR.
CB_CENTRE = [50, 120, 190, 260, 330, 400, 470, 540, 617.372, 703.378, 798.717, 904.128, 1020.38, 1148.30,
             1288.72, 1442.54, 1610.70, 1794.16, 1993.93, 2211.08, 2446.71, 2701.97, 2978.04, 3276.17, 3597.63]
CB_BW = [70, 70, 70, 70, 70, 70, 70, 77.3724, 86.0056, 95.3398, 105.411, 116.256, 127.914, 140.423, 153.823,
         168.154, 183.457, 199.776, 217.153, 235.631, 255.255, 276.072, 298.126, 321.465, 346.136]


def fw_seg_snr(est, ref, rate=16000):
    n = int(0.03 * rate)
    step = n // 4
    win = np.hanning(n + 2)[1:-1]
    nfft = 2 ** int(np.ceil(np.log2(2 * n)))
    f = np.fft.rfftfreq(nfft, 1.0 / rate)
    bands = np.zeros((25, len(f)))
    for i, (c, bw) in enumerate(zip(CB_CENTRE, CB_BW)):
        sigma = bw / (2.0 * np.sqrt(2.0 * np.log(2.0)))
        bands[i] = np.exp(-0.5 * ((f - c) / sigma) ** 2)
    s = np.abs(np.fft.rfft(frames(ref, n, step, win), nfft))
    p = np.abs(np.fft.rfft(frames(est, n, step, win), nfft))
    m = min(len(s), len(p))
    act = active_frames(ref, n, step)[:m]
    s, p = s[:m][act], p[:m][act]
    # Both spectra normalised to equal sums per frame (as in the reference implementation).
    s = s / (s.sum(axis=1, keepdims=True) + EPS)
    p = p / (p.sum(axis=1, keepdims=True) + EPS)
    sb = s @ bands.T
    pb = p @ bands.T
    w = sb ** 0.2
    snr = 10.0 * np.log10(sb ** 2 / ((sb - pb) ** 2 + EPS) + EPS)
    snr = np.clip(snr, -10.0, 35.0)
    seg = (w * snr).sum(axis=1) / (w.sum(axis=1) + EPS)
    return float(np.mean(seg))


def cepstral_distance(est, ref, rate=16000, order=24):
    n = int(0.025 * rate)
    step = int(0.01 * rate)
    win = np.hanning(n + 2)[1:-1]
    nfft = 512

    def cep(x):
        fourier = np.abs(np.fft.rfft(frames(x, n, step, win), nfft)) ** 2
        fourier = np.maximum(fourier, 1e-8 * fourier.max())
        c = np.fft.irfft(np.log(fourier + EPS), nfft)[:, : order + 1]
        return c - c.mean(axis=0, keepdims=True)

    a, b = cep(ref), cep(est)
    m = min(len(a), len(b))
    err = (a[:m] - b[:m])[active_frames(ref, n, step)[:m]]
    cd = 10.0 / np.log(10.0) * np.sqrt(2.0 * np.sum(err[:, 1:] ** 2, axis=1) + err[:, 0] ** 2)
    return float(np.mean(np.clip(cd, 0.0, 10.0)))


def active_frames(ref, n, step, range_db=50.0):
    """Frames of the reference within range_db of its loudest frame: digital
    silence in a synthetic reference would otherwise dominate the spectral
    distances."""
    e = np.sum(frames(ref, n, step) ** 2, axis=1)
    return e > e.max() * 10.0 ** (-range_db / 10.0)


def _lpc(frame, order):
    r = np.correlate(frame, frame, "full")[len(frame) - 1: len(frame) + order]
    if r[0] <= EPS:
        return None, r
    r = r.copy()
    r[0] *= 1.0 + 1e-9
    a = solve_toeplitz(r[:order], -r[1:order + 1])
    return np.concatenate([[1.0], a]), r


def llr(est, ref, rate=16000, order=12):
    n = int(0.025 * rate)
    step = int(0.01 * rate)
    win = np.hanning(n + 2)[1:-1]
    act = active_frames(ref, n, step)
    fr = frames(ref, n, step, win)[act[:len(frames(est, n, step))]]
    fp = frames(est, n, step, win)[act[:len(frames(est, n, step))]]
    out = []
    for c, p in zip(fr, fp):
        ac, rc = _lpc(c, order)
        ap, _ = _lpc(p, order)
        if ac is None or ap is None:
            continue
        big_r = toeplitz(rc)
        val = np.log(max(EPS, ap @ big_r @ ap) / max(EPS, ac @ big_r @ ac))
        out.append(np.clip(val, 0.0, 2.0))
    return float(np.mean(out)) if out else 0.0


def srmr(x, rate=16000, channels=23, low=125.0):
    """Speech-to-reverberation modulation energy ratio: gammatone analysis
    (23 ERB-spaced channels from 125 Hz), Hilbert envelopes, 8 modulation bands
    from 4 to 128 Hz (Q = 2), 256 ms frames with 64 ms shift; energy of bands
    1-4 over bands 5-8."""
    x = np.asarray(x, dtype=np.float64)
    high = 0.45 * rate
    erb = lambda f: 21.4 * np.log10(1 + 0.00437 * f)
    inv = lambda e: (10 ** (e / 21.4) - 1) / 0.00437
    centres = inv(np.linspace(erb(low), erb(high), channels))
    env_rate = 400
    n = int(0.256 * env_rate)
    step = int(0.064 * env_rate)
    mod_centres = np.geomspace(4.0, 128.0, 8)
    energies = np.zeros(8)
    for fc in centres:
        b, a = gammatone(fc, "iir", fs=rate)
        y = lfilter(b, a, x)
        env = np.abs(hilbert(y))
        env = resample_poly(env, env_rate, rate)
        for k, mc in enumerate(mod_centres):
            bw = mc / 2.0
            lo, hi = max(0.5, mc - bw / 2), min(env_rate / 2 - 1, mc + bw / 2)
            from scipy.signal import butter, sosfilt
            sos = butter(2, [lo, hi], btype="band", fs=env_rate, output="sos")
            m = sosfilt(sos, env)
            fr = frames(m, n, step, np.hamming(n))
            energies[k] += np.sum(fr ** 2)
    return float(energies[:4].sum() / (energies[4:].sum() + EPS))


def all_metrics(est, target, rate):
    e16, t16 = to16k(est, rate), to16k(target, rate)
    return {"SI-SDR": si_sdr(est, target), "FWSegSNR": fw_seg_snr(e16, t16), "CD": cepstral_distance(e16, t16),
            "LLR": llr(e16, t16), "SRMR": srmr(e16)}


def snr_db(a, b):
    """How far a stays from b: energy of b over energy of the difference, in dB."""
    return float(10.0 * np.log10(np.sum(b * b) / max(np.sum((a - b) ** 2), 1e-30)))
