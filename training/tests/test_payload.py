import struct
import unittest

import numpy as np

from helpers import golden_payload
from training.qmref import payload as pl


def patched(data, offset, fmt, *values):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, *values)
    return bytes(b)


class PayloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lite = golden_payload("lite")
        cls.full = golden_payload("full")

    def test_round_trip_is_byte_exact(self):
        for data, read, write in ((self.lite, pl.read_lite, pl.write_lite),
                                  (self.full, pl.read_full, pl.write_full)):
            self.assertEqual(write(read(data)), data)

    def test_round_trip_through_network_modules(self):
        p = pl.read_lite(self.lite)
        net = pl.lite_net_from_payload(p)
        self.assertEqual(pl.write_lite(pl.lite_payload_from_net(net, p.rows, p.scalars)), self.lite)
        q = pl.read_full(self.full)
        self.assertEqual(pl.write_full(pl.full_payload_from_net(pl.full_net_from_payload(q), q.rows)), self.full)

    def test_layout_sizes(self):
        p = pl.read_lite(self.lite)
        t = struct.unpack_from("<I", self.lite, 12)[0]
        self.assertEqual(t, 520217 + sum(64 * r.k + r.n + 120 for r in p.rows))
        self.assertEqual(len(self.lite), 132 + 16 * len(p.rows) + 4 * t)
        t = struct.unpack_from("<I", self.full, 12)[0]
        self.assertEqual(t, 752033 + 16770 * 5)
        self.assertEqual(len(self.full), 40 + 16 * 5 + 4 * t)

    def test_lite_rejections(self):
        nrows = 5
        scal = 60 + 16 * nrows
        area = 132 + 16 * nrows
        # offset of the pointwise weights of block 1 and of the output bias
        pointwise = area + 4 * (384 + 384 + 128 * 384 + 128 + 128 * 3 + 128)
        out_bias = area + 4 * (520217 - 25)
        bad = {
            "short header": self.lite[:59],
            "magic tail byte": patched(self.lite, 7, "<B", 1),
            "version 1": patched(self.lite, 8, "<I", 1),
            "no rows": patched(self.lite, 16, "<I", 0),
            "17 rows": patched(self.lite, 16, "<I", 17),
            "structural field": patched(self.lite, 44, "<I", 26),
            "one byte more": self.lite + b"\0",
            "one byte less": self.lite[:-1],
            "44100 row with N 1410": patched(self.lite, 60 + 16 + 4, "<i", 1410),
            "row K above N/2+1": patched(self.lite, 60 + 12, "<i", 1024 // 2 + 2),
            "s9 above 60": patched(self.lite, scal + 36, "<f", 60.0001),
            "window not longer than hop": patched(self.lite, scal + 52, "<f", 8.0),
            "NaN in output bias": patched(self.lite, out_bias, "<f", float("nan")),
        }
        for name, data in bad.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    pl.read_lite(data)
        accepted = {
            "s9 = 60": patched(self.lite, scal + 36, "<f", 60.0),
            "s11 = 0.01": patched(self.lite, scal + 44, "<f", 0.01),
            "NaN in pointwise weights": patched(self.lite, pointwise, "<f", float("nan")),
        }
        for name, data in accepted.items():
            with self.subTest(name):
                pl.read_lite(data)

    def test_full_rejections(self):
        bad = {
            "short header": self.full[:39],
            "magic tail byte": patched(self.full, 7, "<B", 1),
            "version 1": patched(self.full, 8, "<I", 1),
            "warm-up field": patched(self.full, 28, "<I", 124),
            "one byte more": self.full + b"\0",
            "row N 1023": patched(self.full, 40 + 4, "<i", 1023),
            "row H = N": patched(self.full, 40 + 8, "<i", 1024),
            "ramp 0": patched(self.full, 40 + 12, "<i", 0),
        }
        for name, data in bad.items():
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    pl.read_full(data)
        nan_weights = patched(self.full, 40 + 16 * 5, "<f", float("nan"))
        self.assertTrue(np.isnan(pl.read_full(nan_weights).tensors[0].flat[0]))


if __name__ == "__main__":
    unittest.main()
