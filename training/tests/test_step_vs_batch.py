"""The per-frame step (engine path) and the batched forward over time
(training path) must compute the same thing."""

import unittest

import numpy as np
import torch

from helpers import golden_payload
from qmref import payload as pl
from qmref.features import FullFeatures, LiteFeatures


def stepped(module, inputs, reset):
    """Runs ``module.step`` frame by frame over inputs [B, T, ...]."""
    reset()
    return torch.stack([module.step(inputs[:, i]) for i in range(inputs.shape[1])], dim=1)


class StepVersusBatchTest(unittest.TestCase):
    def setUp(self):
        self.gen = torch.Generator().manual_seed(5)

    def test_lite_network(self):
        net = pl.lite_net_from_payload(pl.read_lite(golden_payload("lite")))
        net.configure([1, 2, 3, 5, 8, 12], warmup=10)  # 30 frames reach every tap and pass the warm-up
        x = torch.randn(2, 30, 384, generator=self.gen) * 2.0
        batched = net(x)
        frames = stepped(net, x, lambda: net.reset_state((2,)))
        self.assertTrue(torch.allclose(batched, frames, atol=2e-6, rtol=1e-5))
        self.assertGreater(batched[:, 12:].abs().max().item(), 0.1)

    def test_full_network(self):
        net = pl.full_net_from_payload(pl.read_full(golden_payload("full")))
        x = torch.randn(2, 18, 1024, generator=self.gen)  # 18 frames: the 16-frame look-back is used
        batched = net(x, t0=0)
        frames = stepped(net, x, lambda: net.reset_state(2))
        self.assertEqual(frames[:, 0].abs().max().item(), 0.0)  # t = 0 is faded out entirely
        self.assertTrue(torch.allclose(batched, frames, atol=1e-5, rtol=1e-5))
        self.assertGreater(batched[:, 5:].abs().max().item(), 0.01)

    def test_features(self):
        n = 64
        frames = torch.randn(2, 12, n, generator=self.gen)
        fb = torch.rand(64, 33, generator=self.gen)
        window = torch.from_numpy(np.hanning(n).astype(np.float32))
        lite = LiteFeatures(window, fb, (2, 3, 5))
        batched = lite(frames)
        per_frame = []
        lite.reset_state((2,))
        for i in range(12):
            per_frame.append(lite.step(frames[:, i], i))
        self.assertTrue(torch.allclose(batched, torch.stack(per_frame, dim=1), atol=1e-5, rtol=1e-6))

        full_frames = torch.randn(2, 6, 1024, generator=self.gen) * torch.tensor([0.001, 3.0]).view(2, 1, 1)
        full = FullFeatures(1024, 0.9)
        batched = full(full_frames)
        full.reset_state((2,))
        per_frame = torch.stack([full.step(full_frames[:, i]) for i in range(6)], dim=1)
        self.assertTrue(torch.allclose(batched, per_frame, atol=1e-5, rtol=1e-6))


if __name__ == "__main__":
    unittest.main()
