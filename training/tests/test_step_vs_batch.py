"""The per-frame step (engine path) and the batched forward over time
(training path) must compute the same thing."""

import unittest

import numpy as np
import torch

from helpers import golden_payload
from training.qmref import full as fullnet
from training.qmref import lite as litenet
from training.qmref import payload as pl
from training.qmref.features import FullFeatures, LiteFeatures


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


class SequenceGradientTest(unittest.TestCase):
    """The recurrent layers' batched forward has its own backward through time; it must equal autograd
    through the per-frame cell, also where the Full gates' clamp at +-7 cuts the gradient."""

    def test_backward_through_time_matches_autograd_of_the_cell(self):
        gen = torch.Generator().manual_seed(9)
        cases = [("lstm", litenet.LSTMLayer(), litenet._LSTMSequence, 128, 0.3, 1.0),
                 ("gru", fullnet.GRULayer(16, 24), fullnet._GRUSequence, 16, 1.5, 3.0)]
        for name, layer, sequence, n_in, scale, x_scale in cases:
            with self.subTest(name):
                params = layer.tensors()
                with torch.no_grad():
                    for p in params:
                        p.copy_((torch.rand(p.shape, generator=gen) * 2 - 1) * scale)
                x = (torch.randn(3, 40, n_in, generator=gen) * x_scale).requires_grad_()
                weights = torch.randn(3, 40, params[1].shape[1], generator=gen)

                def by_cell():
                    state = (x.new_zeros(3, params[1].shape[1]),) * (2 if name == "lstm" else 1)
                    outs = []
                    for i in range(x.shape[1]):
                        state = layer.cell(x[:, i], *state)
                        state = state if name == "lstm" else (state,)
                        outs.append(state[0])
                    return torch.stack(outs, dim=1)

                def by_sequence():
                    if name == "lstm":
                        return sequence.apply(x, params[0], params[1], params[2] + params[3])
                    return sequence.apply(x, *params)

                grads = []
                for run in (by_cell, by_sequence):
                    out = run()
                    (out * weights).sum().backward()
                    grads.append((out.detach(), x.grad.clone(), [p.grad.clone() for p in params]))
                    x.grad = None
                    for p in params:
                        p.grad = None
                (a, ax, ap), (b, bx, bp) = grads
                self.assertTrue(torch.allclose(a, b, atol=1e-5))
                for u, v in zip([ax] + ap, [bx] + bp):
                    self.assertTrue(torch.allclose(u, v, atol=1e-4, rtol=1e-4))
                if name == "gru":  # the clamp must have been reached for the case to mean anything
                    pre = torch.matmul(x.detach(), params[0].detach().t())[..., :48]
                    self.assertGreater((pre.abs() > fullnet.GATE_CLAMP).float().mean().item(), 0.1)


if __name__ == "__main__":
    unittest.main()
