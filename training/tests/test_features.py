import unittest

import numpy as np
import torch

from training.qmref.features import F32, Framer, FullFeatures, LiteFeatures

REF = F32(0.6666667)


class FramerTest(unittest.TestCase):
    def test_first_frames_after_reset(self):
        fr = Framer(8, 3)
        frames = fr.push(np.arange(1, 8, dtype=F32))
        self.assertEqual(len(frames), 2)  # boundaries after samples 3 and 6
        np.testing.assert_array_equal(frames[0], [0, 0, 0, 0, 0, 1, 2, 3])
        np.testing.assert_array_equal(frames[1], [0, 0, 1, 2, 3, 4, 5, 6])
        np.testing.assert_array_equal(fr.push([8, 9])[0], [2, 3, 4, 5, 6, 7, 8, 9])

    def test_dc_blocker(self):
        fr = Framer(16, 4, dc_coeff=0.9)
        frame = fr.push(np.ones(16, dtype=F32))[-1]
        # v0 = 0.9, then v = 0.9 * previous v
        np.testing.assert_allclose(frame, 0.9 ** np.arange(1, 17), rtol=1e-6)
        self.assertTrue(np.all(np.diff(frame) < 0))


class LiteFeatureTest(unittest.TestCase):
    def setUp(self):
        gen = torch.Generator().manual_seed(3)
        self.n, self.k = 32, 17
        self.feat = LiteFeatures(torch.ones(self.n), torch.rand(64, self.k, generator=gen), (2, 3, 4))
        self.frames = torch.randn(3, self.n, generator=gen)

    def test_silence_gives_zeros(self):
        out = self.feat.step(torch.zeros(self.n), 0)
        self.assertEqual(out.abs().max().item(), 0.0)

    def test_first_frames(self):
        f = self.feat
        lg0 = f.log_energies(self.frames[0])
        lg1 = f.log_energies(self.frames[1])
        x0 = f.step(self.frames[0], 0)
        torch.testing.assert_close(x0[0:64], lg0)
        torch.testing.assert_close(x0[64:128], lg0)  # nothing before: delta = L
        torch.testing.assert_close(x0[128:192], lg0)  # L >= 0
        torch.testing.assert_close(x0[192:256], -lg0 / 2)  # A0 = 2: mean of (0, L) minus L
        x1 = f.step(self.frames[1], 1)
        torch.testing.assert_close(x1[64:128], lg1 - lg0)
        torch.testing.assert_close(x1[128:192], torch.clamp(lg1 - lg0, min=0))
        torch.testing.assert_close(x1[192:256], (lg0 - lg1) / 2)
        torch.testing.assert_close(x1[256:320], (lg0 + lg1) / 3 - lg1)

    def test_running_mean_window_slides(self):
        f = self.feat
        lgs = []
        for t in range(7):
            frame = self.frames[t % 3] * (t + 1)
            lgs.append(f.log_energies(frame))
            x = f.step(frame, t)
        torch.testing.assert_close(x[320:384], sum(lgs[-4:]) / 4 - lgs[-1])


class FullFeatureTest(unittest.TestCase):
    @staticmethod
    def tone(amp, n=1024):
        return (amp * np.cos(2 * np.pi * 10 * np.arange(n) / n)).astype(F32)

    def test_level_tracker(self):
        f = FullFeatures(1024, 0.5)
        # silence after reset: level stays 0, g = 0.6666667, all inputs 0
        self.assertEqual(f.step(torch.zeros(1024)).abs().max().item(), 0.0)
        self.assertEqual(f.level.item(), 0.0)
        # a cosine of amplitude a: |X[10]| = a*N/2, mean over 513 bins, times 2.2222223
        loud = f.step(torch.from_numpy(self.tone(1.0)))
        level = F32(512.0 / 513.0) * F32(2.2222223)
        self.assertAlmostEqual(f.level.item(), float(level), places=5)
        self.assertAlmostEqual(loud[9].item(), 512.0 * float(REF), delta=1e-3)  # level >= 1: g exactly 0.6666667
        # quieter frame: the decayed level (0.5 * level) wins and still exceeds 1
        f.step(torch.from_numpy(self.tone(0.1)))
        self.assertAlmostEqual(f.level.item(), float(level) / 2, places=5)
        # below 1: quiet input is boosted by 0.6666667 / level
        quiet = f.step(torch.from_numpy(self.tone(0.1)))
        lv = f.level.item()
        self.assertLess(lv, 1.0)
        self.assertAlmostEqual(quiet[9].item(), 51.2 * 0.6666667 / lv, delta=1e-3)

    def test_uses_bins_1_to_512(self):
        f = FullFeatures(2048, 0.9)
        frame = torch.from_numpy(np.sin(2 * np.pi * 600 * np.arange(2048) / 2048).astype(F32) + 5.0)
        x = f.step(frame)
        self.assertEqual(x.shape, (1024,))
        self.assertLess(x.abs().max().item(), 1e-2)  # DC and bin 600 are outside the used bins


if __name__ == "__main__":
    unittest.main()
