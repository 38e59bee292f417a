"""Framing and analysis features of both engines, in float32.

Everything here mirrors the real-time engine:

* ``Framer``: the analysis ring (N samples, a frame every H samples) with the
  optional one-pole DC blocker that the Full engine applies before the ring.
* ``LiteFeatures``: windowed power spectrum -> 64-band log filterbank ->
  384 inputs (log energies, deltas, positive deltas, three running means).
* ``FullFeatures``: unwindowed spectrum -> level-normalised real and imaginary
  parts of bins 1..512 (1024 inputs).

Each feature module has a per-frame ``step`` that carries its state like the
engine does, and a batched ``forward`` over a whole sequence of frames
(starting from the reset state) for training.
"""

import numpy as np
import torch
from torch import nn

F32 = np.float32

NUM_FEATURE_BANDS = 64
LITE_INPUTS = 384
FULL_BINS = 512
FULL_INPUTS = 1024

# Single-precision constants of the Full feature stage.
FULL_LEVEL_SCALE = F32(2.2222223)
FULL_REF_GAIN = F32(0.6666667)


class Framer:
    """Analysis ring of N samples that emits a frame after every H samples.

    With ``dc_coeff`` set, each sample first passes the one-pole DC blocker
    v = (x - x1 + y1) * R (x1, y1 = previous input and output), all in float32.
    """

    def __init__(self, n, hop, dc_coeff=None):
        if not (1 <= hop < n):
            raise ValueError("hop must satisfy 1 <= H < N")
        self.n = int(n)
        self.hop = int(hop)
        self.dc_coeff = None if dc_coeff is None else F32(dc_coeff)
        self.reset()

    def reset(self):
        self.ring = np.zeros(self.n, dtype=F32)
        self.write_pos = 0
        self.hop_count = 0
        self.x1 = F32(0.0)
        self.y1 = F32(0.0)

    def frame(self):
        """The N newest samples in time order (oldest first)."""
        return np.concatenate([self.ring[self.write_pos:], self.ring[:self.write_pos]])

    def push(self, samples):
        """Feed samples; returns the list of frames completed at hop boundaries."""
        frames = []
        r = self.dc_coeff
        for x in np.asarray(samples, dtype=F32):
            if r is not None:
                v = F32(F32(F32(x - self.x1) + self.y1) * r)
                self.x1 = x
                self.y1 = v
            else:
                v = x
            self.ring[self.write_pos] = v
            self.write_pos = (self.write_pos + 1) % self.n
            self.hop_count += 1
            if self.hop_count == self.hop:
                self.hop_count = 0
                frames.append(self.frame())
        return frames


def _as_tensor(x):
    if isinstance(x, torch.Tensor):
        return x.to(torch.float32)
    return torch.from_numpy(np.ascontiguousarray(x, dtype=F32))


def power_spectrum(frames, window, k_bins):
    """|FFT(window * frame)|^2 of bins 0..K-1, float32. frames: [..., N]."""
    z = frames * window
    fourier = torch.fft.fft(z.to(torch.complex64), dim=-1)[..., :k_bins]
    return fourier.real * fourier.real + fourier.imag * fourier.imag


class LiteFeatures(nn.Module):
    """Lite feature stage for one rate row.

    window: [N]; fbank: [64, K]; avg_lengths: (A0, A1, A2), each >= 2.
    """

    def __init__(self, window, fbank, avg_lengths):
        super().__init__()
        window = _as_tensor(window)
        fbank = _as_tensor(fbank)
        if fbank.dim() != 2 or fbank.shape[0] != NUM_FEATURE_BANDS:
            raise ValueError("filterbank must be [64, K]")
        self.register_buffer("window", window.clone())
        self.register_buffer("fbank", fbank.clone())
        self.n = window.shape[0]
        self.k_bins = fbank.shape[1]
        self.avg_lengths = tuple(int(a) for a in avg_lengths)
        if len(self.avg_lengths) != 3 or min(self.avg_lengths) < 2:
            raise ValueError("three averaging lengths of at least 2 frames are needed")
        self.reset_state()

    def reset_state(self, batch_shape=()):
        z = lambda *s: torch.zeros(tuple(batch_shape) + s, dtype=torch.float32)
        self.prev = z(NUM_FEATURE_BANDS)
        self.hist = [z(a, NUM_FEATURE_BANDS) for a in self.avg_lengths]
        self.sums = [z(NUM_FEATURE_BANDS) for _ in self.avg_lengths]

    def log_energies(self, frames):
        """L_b = log1p(sum_k |X_k|^2 * fbank[b, k]) for frames [..., N] -> [..., 64]."""
        p = power_spectrum(_as_tensor(frames), self.window, self.k_bins)
        return torch.log1p(torch.matmul(p, self.fbank.t()))

    def _assemble(self, lg, t):
        """Builds the inputs from log energies lg [..., 64] at frame counter t."""
        delta = lg - self.prev
        parts = [lg, delta, torch.clamp(delta, min=0.0)]
        for j, a in enumerate(self.avg_lengths):
            p = t % a
            self.sums[j] = (self.sums[j] + lg) - self.hist[j][..., p, :]
            self.hist[j][..., p, :] = lg
            parts.append(self.sums[j] / torch.tensor(float(a), dtype=torch.float32) - lg)
        self.prev = lg
        return torch.cat(parts, dim=-1)

    def step(self, frame, t):
        """One frame [N] (or [B, N]) at frame counter t -> inputs [384] (or [B, 384])."""
        return self._assemble(self.log_energies(frame), int(t))

    def forward(self, frames, t0=0):
        """frames [B, T, N] (or [T, N]) from the reset state -> inputs [B, T, 384]."""
        frames = _as_tensor(frames)
        squeeze = frames.dim() == 2
        if squeeze:
            frames = frames.unsqueeze(0)
        lg = self.log_energies(frames)
        self.reset_state((frames.shape[0],))
        out = torch.stack([self._assemble(lg[:, i], t0 + i) for i in range(lg.shape[1])], dim=1)
        return out[0] if squeeze else out


class FullFeatures(nn.Module):
    """Full feature stage: level-normalised spectrum of bins 1..512."""

    def __init__(self, n, level_decay):
        super().__init__()
        if n < 1024:
            raise ValueError("the Full window needs at least 1024 samples")
        self.n = int(n)
        self.k_bins = self.n // 2 + 1
        self.level_decay = F32(level_decay)
        self.reset_state()

    def reset_state(self, batch_shape=()):
        self.level = torch.zeros(tuple(batch_shape), dtype=torch.float32)

    def spectrum(self, frames):
        fourier = torch.fft.fft(_as_tensor(frames).to(torch.complex64), dim=-1)
        return fourier.real.contiguous(), fourier.imag.contiguous()

    def _assemble(self, re, im):
        mag = torch.hypot(re[..., : self.k_bins], im[..., : self.k_bins])
        m = mag.sum(dim=-1) / torch.tensor(float(self.k_bins), dtype=torch.float32)
        decayed = self.level * torch.tensor(self.level_decay)
        self.level = torch.maximum(decayed, m * torch.tensor(FULL_LEVEL_SCALE))
        ref = torch.tensor(FULL_REF_GAIN)
        quiet = (self.level > 0) & (self.level < 1)
        g = torch.where(quiet, ref / torch.where(quiet, self.level, torch.ones_like(self.level)), ref)
        g = g.unsqueeze(-1)
        return torch.cat([g * re[..., 1 : FULL_BINS + 1], g * im[..., 1 : FULL_BINS + 1]], dim=-1)

    def step(self, frame):
        re, im = self.spectrum(frame)
        return self._assemble(re, im)

    def forward(self, frames):
        """frames [B, T, N] (or [T, N]) from the reset state -> inputs [B, T, 1024]."""
        frames = _as_tensor(frames)
        squeeze = frames.dim() == 2
        if squeeze:
            frames = frames.unsqueeze(0)
        re, im = self.spectrum(frames)
        self.reset_state((frames.shape[0],))
        out = torch.stack([self._assemble(re[:, i], im[:, i]) for i in range(frames.shape[1])], dim=1)
        return out[0] if squeeze else out
