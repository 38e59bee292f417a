"""The committed golden files agree with the plain float64 implementation in
independent.py, which reads the payloads by their byte layout."""

import unittest

import numpy as np

import independent
from helpers import golden_f32, golden_payload

FULL_TRACE_HOPS = (0, 1, 2, 39)


class GoldenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lite = golden_payload("lite")
        cls.full = golden_payload("full")

    def check(self, name, ref, atol):
        stored = golden_f32(name)
        self.assertEqual(stored.size, ref.size, name)
        np.testing.assert_allclose(stored, ref.ravel(), rtol=1e-5, atol=atol, err_msg=name)
        self.assertGreater(np.abs(ref).max(), 10 * atol, name)  # not a trivially small signal

    def test_lite(self):
        for rate in (48000, 88200):
            with self.subTest(rate=rate):
                x = golden_f32("lite_%d_input.f32" % rate)
                feats, results, trace = independent.run_lite(self.lite, rate, x)
                self.assertEqual(len(results), 40 if rate <= 48000 else 24)
                self.check("lite_%d_features.f32" % rate, feats, 2e-5)
                self.check("lite_%d_results.f32" % rate, results, 1e-5)
                if rate == 48000:
                    self.check("lite_48000_trace.f32", trace, 2e-5)

    def test_full(self):
        for rate in (48000, 88200):
            with self.subTest(rate=rate):
                x = golden_f32("full_%d_input.f32" % rate)
                hops = FULL_TRACE_HOPS if rate == 48000 else ()
                feats, results, trace = independent.run_full(self.full, rate, x, hops)
                self.assertEqual(len(results), 40 if rate <= 48000 else 24)
                self.check("full_%d_features.f32" % rate, feats, 1e-4)
                self.check("full_%d_results.f32" % rate, results, 5e-5)
                if rate == 48000:
                    self.check("full_48000_trace.f32", trace, 1e-4)


if __name__ == "__main__":
    unittest.main()
