"""The training chain's band filters against the C++ engine, and the Full kernel's adjoint against
autograd through a plain recursion."""

import os
import unittest

import numpy as np
import torch

import helpers  # noqa: F401
from training.qmref import design
from training.qmref import filters
from training.qmref.config import ROOT
from training.qmref.metrics import si_sdr, snr_db
from training.qmref.render import builtin_lite_hop_ms, default_render, render_results

RENDER = default_render()
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "dereverb")


def fixture(name, seconds=2.0):
    x = np.fromfile(os.path.join(FIXTURE, "room_48000_%s.s16" % name), dtype="<i2")
    return x[: int(seconds * 48000)].astype(np.float64) / 32768.0


def results_table(net, hops, rng):
    """Result sequences of three kinds: gentle and smooth across bands, deep and uneven (what an
    optimiser pushes to), and switching every hop between none and full suppression."""
    if net == "full":
        smooth = np.linspace(-10.0, 0.0, 128)[None] + rng.uniform(-2.0, 0.0, (hops, 1))
        deep = rng.uniform(-30.0, 0.0, (hops, 128))
        switching = np.where(np.arange(hops)[:, None] % 2 == 0, -30.0, 0.0) * (np.arange(128) % 3 == 0)
    else:
        smooth = np.linspace(0.0, 0.5, 25)[None] * rng.uniform(0.5, 1.0, (hops, 1))
        deep = rng.uniform(-0.5, 0.9, (hops, 25))
        switching = np.where(np.arange(hops)[:, None] % 2 == 0, 0.9, -0.5) * np.ones(25)
    return {"smooth": smooth, "deep": deep, "switching": switching}


@unittest.skipUnless(os.path.exists(RENDER), "needs the Release build's quillmar-render")
class ChainAgainstEngineTest(unittest.TestCase):
    """Chosen results through the chain's filters and through quillmar-render --results agree, at both
    timings (worker: two hops from a frame's start of its last hop to its ramp; inline: one). The chain's Lite
    row is at the built-in Lite's hop, whose framing the renderer applies the results with."""

    def test_agreement(self):
        x, y = fixture("input"), fixture("target")
        rng = np.random.default_rng(3)
        rows = {"lite": design.lite_rows(hop_ms=builtin_lite_hop_ms(RENDER)), "full": design.full_rows()}
        for net in ("lite", "full"):
            row = [r for r in rows[net] if r.rate == 48000][0]
            model = filters.LiteFilters(row) if net == "lite" else filters.FullFilters(row)
            for kind, res in results_table(net, len(x) // row.hop, rng).items():
                for timing, delay in (("worker", 2), ("inline", 1)):
                    with self.subTest(net=net, kind=kind, timing=timing):
                        res32 = res.astype(np.float32)
                        with torch.no_grad():
                            mine = model(torch.from_numpy(x[None].astype(np.float32)), torch.from_numpy(res32[None]),
                                         delay)[0].double().numpy()
                        theirs = render_results(x, res32, net, RENDER, timing)
                        self.assertGreater(snr_db(mine, theirs), 40.0)
                        self.assertLess(abs(si_sdr(mine, y) - si_sdr(theirs, y)), 0.01)


class CascadeAdjointTest(unittest.TestCase):
    def test_gradient_matches_autograd_of_the_recursion(self):
        row = [r for r in design.full_rows() if r.rate == 48000][0]
        model = filters.FullFilters(row)
        hop, hops, clips = 8, 4, 3  # a short hop keeps the plain recursion quick
        n = (hops - 1) * hop + 3  # ends inside a ramp
        gen = torch.Generator().manual_seed(1)
        x = torch.randn(clips, n, generator=gen, dtype=torch.float64)
        q = torch.rand(clips, hops, 128, generator=gen) * 40.0 - 20.0
        targets = model.coefficients(q).double().requires_grad_(True)
        weights = torch.randn(clips, n, generator=gen, dtype=torch.float64)

        # The engine's recursion written out, float64, with coefficients on exact linear ramps.
        c1 = torch.zeros(clips, 128, dtype=torch.float64)
        c2 = torch.zeros_like(c1)
        outputs = []
        for i in range(n):
            m, j = (i + 1) // hop, (i + 1) % hop  # j: samples since the boundary
            if m >= hops:
                m, j = hops - 1, hop - 1
            w = 1.0 if m == 0 else (j + 1) / hop
            cf = (1 - w) * targets[:, max(m - 1, 0)] + w * targets[:, m]
            u = x[:, i]
            n1, n2 = [], []
            for k in range(128):
                hp = u - c2[:, k]
                bp = cf[:, 1, k] * c1[:, k] + cf[:, 2, k] * hp
                lp = c2[:, k] + cf[:, 2, k] * c1[:, k] + cf[:, 3, k] * hp
                n1.append(2 * bp - c1[:, k])
                n2.append(2 * lp - c2[:, k])
                u = u + cf[:, 0, k] * bp
            c1, c2 = torch.stack(n1, 1), torch.stack(n2, 1)
            outputs.append(u)
        plain = torch.stack(outputs, 1)
        (plain * weights).sum().backward()

        t32 = targets.detach().float().requires_grad_(True)
        fast = filters.cascade(x.float(), t32, hop)
        (fast * weights.float()).sum().backward()
        self.assertLess(float((fast.double() - plain).abs().max()), 1e-4 * float(plain.abs().max()))
        self.assertLess(float((t32.grad.double() - targets.grad).abs().max()), 1e-5 * float(targets.grad.abs().max()))


if __name__ == "__main__":
    unittest.main()
