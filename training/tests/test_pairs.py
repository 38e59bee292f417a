import unittest

import numpy as np
from scipy.signal import freqz

import helpers  # noqa: F401
from training.qmref import pairs as make_pairs

RATE = make_pairs.RATE


class VariedVoiceTest(unittest.TestCase):
    """Voice variation of training pairs: shelves and bells of the asked gain, speech moved in pitch by at
    most the speed range, and segments of the asked length."""

    def test_shelves_reach_their_gain_and_leave_the_other_end(self):
        for freq, gain, high in ((300.0, 6.0, False), (300.0, -4.0, False), (3000.0, 6.0, True),
                                 (3000.0, -6.0, True)):
            b, a = make_pairs.shelf(freq, gain, high)
            _, h = freqz(b, a, [10.0, freq, 23000.0], fs=RATE)
            db = 20 * np.log10(np.abs(h))
            shelf_end, other_end = (db[2], db[0]) if high else (db[0], db[2])
            self.assertAlmostEqual(shelf_end, gain, delta=0.1)
            self.assertAlmostEqual(other_end, 0.0, delta=0.1)
            self.assertAlmostEqual(db[1], gain / 2, delta=0.1)

    def test_bells_reach_their_gain_at_the_centre_only(self):
        for freq, gain in ((500.0, 6.0), (1200.0, -6.0), (3500.0, 3.0)):
            b, a = make_pairs.bell(freq, gain, 1.0)
            _, h = freqz(b, a, [10.0, freq, 23000.0], fs=RATE)
            db = 20 * np.log10(np.abs(h))
            self.assertAlmostEqual(db[1], gain, delta=0.05)
            self.assertAlmostEqual(db[0], 0.0, delta=0.1)
            self.assertAlmostEqual(db[2], 0.0, delta=0.3)

    def test_tone_moves_within_the_speed_range(self):
        t = np.arange(5 * RATE) / RATE
        speakers = {"tone": (0.3 * np.sin(2 * np.pi * 1000.0 * t)).astype(np.float32)}
        names, weights = make_pairs.speaker_weights(speakers)
        length = RATE
        seen = []
        for seed in range(12):
            name, seg = make_pairs.varied_segment(np.random.default_rng(seed), speakers, names, weights, length)
            self.assertEqual((name, seg.shape, seg.dtype), ("tone", (length,), np.float32))
            self.assertLessEqual(np.max(np.abs(seg)), 1.0)
            magnitude = np.abs(np.fft.rfft(seg * np.hanning(length)))
            seen.append(np.argmax(magnitude) * RATE / length)
        lowest_up, highest_up = make_pairs.VARY_UP[0], make_pairs.VARY_UP[1] - 1
        self.assertGreaterEqual(min(seen), 1000.0 * 20 / highest_up - 2)
        self.assertLessEqual(max(seen), 1000.0 * 20 / lowest_up + 2)
        self.assertLess(min(seen), 950.0)  # both directions occur
        self.assertGreater(max(seen), 1050.0)


if __name__ == "__main__":
    unittest.main()
