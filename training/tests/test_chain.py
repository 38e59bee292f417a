"""The teaching term of the training chain: it compares a result with the ideal ratio gain in the same form as the
filters apply it (the output of band k is x (1 - g0 - gk), so the broadband part counts)."""

import unittest

import torch

import helpers  # noqa: F401
from training.qmref.chain import make_chain, teaching_loss


class TeachingLossTest(unittest.TestCase):
    def test_results_giving_the_ideal_gain_cost_nothing(self):
        torch.manual_seed(1)
        chain = make_chain("lite")
        x = torch.randn(2, chain.row.hop * 40) * 0.1
        y = 0.5 * x  # every band's ideal gain is 0.5, a result of 0.5
        t = x.shape[1] // chain.row.hop
        cases = [(0.0, 0.5, 0.0), (0.2, 0.3, 0.0), (0.0, 0.0, 0.25), (0.0, 0.9, 0.16)]
        for broadband, band, expected in cases:
            res = torch.cat([torch.full((2, t, 1), broadband), torch.full((2, t, 24), band)], dim=-1)
            with self.subTest(broadband=broadband, band=band):
                self.assertAlmostEqual(float(teaching_loss(chain, res, x, y)), expected, places=3)


if __name__ == "__main__":
    unittest.main()
