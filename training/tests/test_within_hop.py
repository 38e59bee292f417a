"""The within-hop rules of the training chain's Lite filters: on steady sound they apply what the results
decided, at an onset inside a hop they give the band back at once, and the floor reduces more as the
band decays below what its frame saw."""

import unittest

import numpy as np
import torch

import helpers  # noqa: F401
from training.qmref import design
from training.qmref import filters

RATE = 48000


def row():
    return [r for r in design.lite_rows() if r.rate == RATE][0]


def noise(seconds, seed=3):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal((1, int(seconds * RATE))).astype(np.float32))


def results(hops, reduction):
    """Every band reduced by the same amount, no broadband part: [1, hops, 25]."""
    r = torch.full((1, hops, 25), reduction)
    r[..., 0] = 0.0
    return r


def db(v):
    return 10.0 * float(torch.log10((v * v).mean()))


class WithinHopRuleTest(unittest.TestCase):
    def test_steady_noise_gets_the_decided_reduction(self):
        # Unit errors between the envelope and what the frame saw would make a rule fire (or cut) on
        # sound whose level does not change.
        x = 0.1 * noise(1.0)
        hop = row().hop
        res = results(x.shape[1] // hop, 0.5)
        plain = filters.LiteFilters(row())(x, res, 2)
        skip = 8 * hop  # past the first results' delay and the envelopes' start
        for rule, tolerance_db in (("guard", 0.3), ("floor", 1.0)):
            with self.subTest(rule=rule):
                out = filters.LiteFilters(row(), rule)(x, res, 2)
                self.assertLess(abs(db(out[:, skip:]) - db(plain[:, skip:])), tolerance_db)

    def test_onset_inside_a_hop_gets_its_band_back(self):
        # Quiet noise, then 30 dB louder from the middle of a hop on: the results (decided on the quiet
        # frames) keep reducing it by 80 %; both rules let the onset through within a few milliseconds.
        hop = row().hop
        x = 0.003 * noise(0.5)
        onset = 30 * hop + hop // 2
        x[:, onset:] *= 31.6
        res = results(x.shape[1] // hop, 0.8)
        plain = filters.LiteFilters(row())(x, res, 2)
        near = slice(onset + RATE // 500, onset + hop)  # from 2 ms after the onset to the hop's end
        self.assertLess(db(plain[:, near]) - db(x[:, near]), -6.0)
        for rule in ("guard", "floor"):
            with self.subTest(rule=rule):
                out = filters.LiteFilters(row(), rule)(x, res, 2)
                self.assertGreater(db(out[:, near]) - db(x[:, near]), -1.5)

    def test_floor_reduces_a_decaying_band_further(self):
        # A tail falling 60 dB in 0.3 s: the floor decided on louder frames lies above the band's later
        # level, so the floor rule reduces the tail more than the decided gain does.
        hop = row().hop
        x = 0.1 * noise(0.6)
        x[:, RATE // 10:] *= torch.from_numpy(10.0 ** (-3.0 * np.arange(x.shape[1] - RATE // 10) / (0.3 * RATE))
                                              ).float()
        res = results(x.shape[1] // hop, 0.3)
        plain = filters.LiteFilters(row())(x, res, 2)
        out = filters.LiteFilters(row(), "floor")(x, res, 2)
        tail = slice(RATE // 10 + 4 * hop, RATE // 10 + 20 * hop)
        self.assertLess(db(out[:, tail]), db(plain[:, tail]) - 1.0)

    def test_gradient_reaches_the_results(self):
        hop = row().hop
        x = 0.1 * noise(0.2)
        for rule in ("guard", "floor"):
            with self.subTest(rule=rule):
                res = results(x.shape[1] // hop, 0.4).requires_grad_(True)
                filters.LiteFilters(row(), rule)(x, res, 2).pow(2).sum().backward()
                self.assertTrue(torch.isfinite(res.grad).all())
                self.assertGreater(float(res.grad[:, :, 1:].abs().sum()), 0.0)


if __name__ == "__main__":
    unittest.main()
