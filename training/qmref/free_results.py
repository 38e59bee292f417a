"""Free per-hop results optimised with the target in view through the training chain (a ceiling of
what the band filters can do, not a goal)."""

import torch

from . import lite as litenet
from .chain import FullChain, total_loss
from .config import UNDER_WEIGHT
from .metrics import si_sdr


def results(chain, p):
    """Free parameters [B, T, bands] -> results mapped inside the limits of applyResult (so that its
    limits never cut the gradient)."""
    if isinstance(chain, FullChain):
        return -30.0 * torch.sigmoid(p)
    top = float(litenet.BROADBAND_MAX)
    bb = -0.05 + (top + 0.05) * torch.sigmoid(p[..., :1])
    dev = (-0.5 - bb) + 1.45 * torch.sigmoid(p[..., 1:])  # total suppression within [-0.5, 0.95]
    return torch.cat([bb, dev], dim=-1)


def optimise(chain, x, y, steps, objective="si-sdr", under_weight=UNDER_WEIGHT):
    """Free per-hop results for clips x, y [B, L], optimised together for the SI-SDR of the chain's
    output (objective "training": for the training loss instead): the parameters and the SI-SDR reached
    per clip (dB)."""
    bands = 128 if isinstance(chain, FullChain) else 25
    hops = x.shape[1] // chain.row.hop
    p = torch.full((x.shape[0], hops, bands), -2.0 if bands == 128 else 0.0, requires_grad=True)
    opt = torch.optim.Adam([p], lr=0.1)
    for _ in range(steps):
        out = chain.filters(x, results(chain, p), chain.delay_hops)
        reached = si_sdr(out, y)
        opt.zero_grad()
        (-reached.sum() if objective == "si-sdr" else total_loss(chain, out, y, x, under_weight=under_weight) * x.shape[0]).backward()
        opt.step()
    with torch.no_grad():
        reached = si_sdr(chain.filters(x, results(chain, p), chain.delay_hops), y)
    return p.detach(), reached
