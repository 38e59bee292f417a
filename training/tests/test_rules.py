import unittest

from training.qmref import lite

SCALARS = [8, 16, 24, 40, 64, 96, 16, 64, 256, 20, 2.2222223, 1e-5, 8, 32, 500, 16000, 60, 16000]


class LoadRuleTest(unittest.TestCase):
    def test_row_sizes(self):
        cases = {32000: (1024, 256, 513), 44100: (1411, 353, 512), 48000: (1536, 384, 513),
                 88200: (2822, 706, 512), 96000: (3072, 768, 513)}
        for rate, expected in cases.items():
            with self.subTest(rate=rate):
                self.assertEqual(lite.row_sizes(SCALARS, rate), expected)

    def test_derived_counts(self):
        dil, avg, warm = lite.derive_counts(SCALARS, 48000, 384)
        self.assertEqual(dil, [1, 2, 3, 5, 8, 12])  # the 24 ms span gives 3 frames
        self.assertEqual(avg, [2, 8, 32])
        self.assertEqual(warm, 62)  # 62.5 rounds to even

    def test_rounding_and_floors(self):
        s = list(SCALARS)
        s[14] = 508  # 63.5 frames rounds up to the even 64
        s[0] = 1  # 0.125 frames, raised to 1
        s[6] = 4  # 0.5 frames, raised to 2
        dil, avg, warm = lite.derive_counts(s, 48000, 384)
        self.assertEqual((dil[0], avg[0], warm), (1, 2, 64))
        s[14] = 0
        self.assertEqual(lite.derive_counts(s, 48000, 384)[2], 0)


if __name__ == "__main__":
    unittest.main()
