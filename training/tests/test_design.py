"""The designed rate rows: the Lite band-pass bank reconstructs its input, and
the Full interaction matrix makes the bell cascade follow the mask."""

import unittest

import numpy as np

import helpers  # noqa: F401
from training.qmref import design
from training.qmref import lite as litenet
from training.qmref.payload import read_full, read_lite, write_full, write_lite, lite_payload_from_net, full_payload_from_net
from training.qmref import full as fullnet


class LiteBankTest(unittest.TestCase):
    def test_parallel_sum_is_flat_and_each_section_is_a_band_pass(self):
        centres = design.lite_band_centres()
        for rate in design.RATES:
            with self.subTest(rate=rate):
                bq = design.design_lite_biquads(rate)
                self.assertLess(design.lite_flatness_db(bq, rate), -25.0)
                freqs = np.geomspace(20.0, 0.49 * rate, 4000)
                mag = np.abs(design.biquad_response(bq, freqs, rate))
                peaks = freqs[mag.argmax(axis=1)]
                expected = np.minimum(centres, 0.45 * rate)
                # Each section peaks near its own band and is small far away from it.
                self.assertTrue(np.all(np.abs(np.log2(peaks[3:] / expected[3:])) < 0.3), peaks / expected)
                far = np.abs(design.erb_number(freqs)[None, :] - design.erb_number(expected)[:, None]) > 6 * (
                    design.erb_number(16000.0) - design.erb_number(60.0)) / 23.0
                self.assertLess(float((mag * far).max() / mag.max()), 0.35)
                # Poles inside the unit circle; the top band below Nyquist.
                self.assertTrue(np.all(np.abs(np.roots([1.0, bq[23, 3], bq[23, 4]])) < 1.0))
                self.assertLess(expected[-1], rate / 2)

    def test_rows_load_in_a_payload_at_every_rate(self):
        rows = design.lite_rows()
        self.assertEqual([r.rate for r in rows], design.RATES)
        data = write_lite(lite_payload_from_net(litenet.LiteNet(), rows, design.LITE_SCALARS))
        self.assertEqual(len(data), 2779068)
        read_lite(data)
        # At either hop the rows carry the hop the scalars give (the loader rejects any other), the window
        # stays 32 ms, and the payload keeps its size.
        hops = {8: [256, 353, 384, 706, 768], 4: [128, 176, 192, 353, 384]}
        for hop_ms in design.LITE_HOPS_MS:
            with self.subTest(hop_ms=hop_ms):
                rows = design.lite_rows(hop_ms=hop_ms)
                data = write_lite(lite_payload_from_net(litenet.LiteNet(), rows, design.lite_scalars(hop_ms)))
                self.assertEqual(len(data), 2779068)
                got = read_lite(data)
                self.assertEqual([r.hop for r in got.rows], hops[hop_ms])
                self.assertEqual([r.n for r in got.rows], [1024, 1411, 1536, 2822, 3072])
        with self.assertRaises(ValueError):  # rows of one hop under the scalars of the other
            read_lite(write_lite(lite_payload_from_net(litenet.LiteNet(), design.lite_rows(hop_ms=4),
                                                       design.LITE_SCALARS)))
        with self.assertRaises(ValueError):
            design.lite_scalars(2)
        data = write_full(full_payload_from_net(fullnet.FullNet(), design.full_rows()))
        self.assertEqual(len(data), 3343652)
        self.assertEqual([(r.rate, r.n, r.hop) for r in read_full(data).rows],
                         [(32000, 1024, 256), (44100, 1024, 353), (48000, 1024, 384), (88200, 2048, 706),
                          (96000, 2048, 768)])


class FullInteractionTest(unittest.TestCase):
    def test_cascade_matches_the_mask_at_band_centres(self):
        """Bells set to T·r (limited to ±30 dB) give r at each band centre within
        0.5 dB; without T the overlap of neighbours costs several dB."""
        rng = np.random.default_rng(3)
        fc, q = design.full_band_centres(), design.full_band_q()
        kernel = np.hanning(9) / np.hanning(9).sum()
        for rate in design.RATES:
            t = design.full_interaction(rate)
            for depth in (6.0, 20.0):
                with self.subTest(rate=rate, depth=depth):
                    mask = np.convolve(rng.uniform(-depth, 0.0, 140), kernel, "same")[6:134]
                    r = mask - mask.mean()
                    bells = np.clip(t @ r, -30.0, 30.0)
                    got = design.bell_db(fc, fc, q, bells, rate).sum(axis=0)
                    self.assertLess(np.abs(got - r).max(), 0.5)
                    plain = design.bell_db(fc, fc, q, r, rate).sum(axis=0)
                    self.assertGreater(np.abs(plain - r).max(), 1.0)

    def test_training_model_of_the_cascade_keeps_its_phase(self):
        """Training filters with exp(basis · bell gains): against the exact cascade
        (magnitude and phase) the error stays below -35 dB; dropping the phase, as
        a magnitude-only model does, costs more than 20 dB of that."""
        rng = np.random.default_rng(5)
        fc, q = design.full_band_centres(), design.full_band_q()
        kernel = np.hanning(9) / np.hanning(9).sum()
        rate = 48000
        freqs = np.linspace(100.0, 16000.0, 2000)
        t = design.full_interaction(rate)
        basis = design.full_log_response_basis(freqs, rate)
        for depth in (6.0, 20.0):
            with self.subTest(depth=depth):
                mask = np.convolve(rng.uniform(-depth, 0.0, 140), kernel, "same")[6:134]
                bells = np.clip(t @ (mask - mask.mean()), -30.0, 30.0)
                exact = np.exp(design.bell_log_response(freqs, fc, q, bells, rate).sum(axis=0))
                model = np.exp(basis @ bells)

                def error_db(h):
                    return 10 * np.log10(np.sum(np.abs(exact - h) ** 2) / np.sum(np.abs(exact) ** 2))

                self.assertLess(error_db(model), -35.0)
                self.assertGreater(error_db(np.abs(model)), error_db(model) + 20.0)


if __name__ == "__main__":
    unittest.main()
