"""Rules that let the Lite band filters react within the hop to what the audio thread sees sample by
sample, without latency: modelled in the training chain only (the engine applies each result as decided).

Both rules follow each band's band-pass output with a causal power envelope and compare it with what the
frame that decided the result saw; the results keep their timing (a frame's result ramps in from the
boundary one hop after the frame's end) and the reference power travels with them along the same ramp.

- "guard" (onset guard): while the band's envelope (one pole, 1 ms) rises above `threshold` times the
  largest envelope value of the deciding frame's last hop, the band's total reduction (broadband plus
  band) shrinks towards none, fully at twice the threshold; as the envelope falls, it returns to the
  decided reduction. Per band and sample: the envelope (3 operations), the guard (a multiply by the
  hop's reciprocal reference, a subtract, two clamps) and the guarded reduction (2): about 10.
- "floor" (decided reverberation floor): the result is read as the late-reverberation power the network
  expects in the band, F = (1 - (1 - r)^2) P, with r the band's total reduction and P the band's mean
  power over the deciding frame's last hop (so that at that power the gain is the decided 1 - r); the
  gain follows the envelope e (one pole, 5 ms) sample by sample, sqrt(clamp(1 - F / e)), between the
  filters' limits 0.05 and 1.5. Per band and sample: the envelope (3), a division, a subtract, two
  clamps and a square root: about 8 plus the division and the root.

The envelopes depend on the input only (the band-pass outputs do not depend on the gains), so they
carry no gradient; the gradient reaches the results through the reductions.
"""

import math

import numpy as np
import torch
from scipy.signal import lfilter

RULES = ("none", "guard", "floor")
GUARD_MS = 1.0
GUARD_THRESHOLD = 2.0  # envelope power against the deciding hop's largest, where the guard starts
FLOOR_MS = 5.0
MIN_GAIN, MAX_GAIN = 0.05, 1.5  # the band gains the filters' limits allow (reduction 0.95 and -0.5)


def envelope(bands, rate, ms):
    """Band-pass outputs [B, N, C] -> one-pole power envelopes [B, N, C] with time constant ms."""
    a = math.exp(-1.0 / (rate * ms * 1e-3))
    p = bands.numpy().astype(np.float64) ** 2
    return torch.from_numpy(lfilter([1.0 - a], [1.0, -a], p, axis=1).astype(np.float32))


def per_hop(v, hop, reduce):
    """[B, N, C] -> [B, N // hop, C]: the mean or largest value over each hop."""
    t = v.shape[1] // hop
    h = v[:, : t * hop].reshape(v.shape[0], t, hop, -1)
    return h.mean(dim=2) if reduce == "mean" else h.amax(dim=2)


class Rule:
    """One within-hop rule for the Lite filters; apply() turns the per-sample reductions the results
    decided into the ones the rule applies."""

    def __init__(self, name, rate, hop, threshold=GUARD_THRESHOLD):
        if name not in RULES:
            raise ValueError("unknown rule %r" % name)
        self.name, self.rate, self.hop, self.threshold = name, rate, hop, threshold

    def reference(self, bands):
        """Band-pass outputs [B, N, C] -> (per-sample envelope [B, N, C], what the frame ending at each
        hop boundary saw [B, N // hop, C]), the second in the envelope's units."""
        if self.name == "guard":
            env = envelope(bands, self.rate, GUARD_MS)
            return env, per_hop(env, self.hop, "max")
        env = envelope(bands, self.rate, FLOOR_MS)
        return env, per_hop(bands * bands, self.hop, "mean")

    def apply(self, g, env, seen):
        """g [B, N, 25]: per-sample reductions (broadband, then the bands) as decided; env [B, N, 24]
        the bands' envelopes; seen [B, N, 24] what the deciding frames saw, along the same ramps.
        Returns the reductions [B, N, 25] the rule applies (the broadband part unchanged)."""
        g0 = g[..., :1]
        r = g0 + g[..., 1:]  # each band's total reduction
        if self.name == "guard":
            s = torch.clamp(env / (self.threshold * seen + 1e-20) - 1.0, 0.0, 1.0)
            r = r * (1.0 - s)
        else:
            floor = (1.0 - (1.0 - r) ** 2) * seen
            power_gain = torch.clamp(1.0 - floor / (env + 1e-20), MIN_GAIN ** 2, MAX_GAIN ** 2)
            r = 1.0 - torch.sqrt(power_gain)
        return torch.cat([g0, r - g0], dim=-1)
