import os
import tempfile
import unittest

import torch

from helpers import golden_payload
from training.qmref import lite as litenet
from training.qmref.trained import payload_bytes, soften
from training.qmref import full as fullnet
from training.qmref import payload as pl


class SoftenTest(unittest.TestCase):
    """The calibration factor scales how strongly a network acts, and nothing else."""

    def test_full_gains_become_factor_times_as_deep(self):
        q = pl.read_full(golden_payload("full"))
        nodes = torch.arange(257, dtype=torch.float32) / 256.0
        trained = fullnet.gain_curve_db(nodes, pl.full_net_from_payload(q).curve)
        self.assertLess(float(trained.min()), -1.0)  # the fixture's curve does attenuate
        for factor in (0.0, 0.7, 1.0):
            net = soften(pl.full_net_from_payload(q), factor)
            torch.testing.assert_close(fullnet.gain_curve_db(nodes, net.curve), factor * trained,
                                       atol=1e-3, rtol=1e-4)

    def test_lite_factor_zero_is_neutral_and_one_is_the_trained_network(self):
        p = pl.read_lite(golden_payload("lite"))
        feats = torch.randn(1, 40, 384, generator=torch.Generator().manual_seed(5))
        def run(net):
            net.configure([1, 2, 3, 5, 8, 12], warmup=10)
            return net(feats, t0=1000)

        trained = run(pl.lite_net_from_payload(p))
        self.assertGreater(float(trained.abs().max()), 0.01)
        for factor, want in ((0.0, torch.zeros_like(trained)), (1.0, trained)):
            got = run(soften(pl.lite_net_from_payload(p), factor))
            torch.testing.assert_close(got, want, atol=1e-6, rtol=0)



class PayloadTest(unittest.TestCase):
    """A state's payload carries the feature gain and the hop the state was trained with."""

    def test_rows_follow_the_trained_hop(self):
        net = litenet.LiteNet()
        with tempfile.TemporaryDirectory() as tmp:
            for record, hop48k in (({"feature_gain_db": 30.0}, 384), ({"feature_gain_db": 30.0, "hop_ms": 4}, 192)):
                with self.subTest(record=record):
                    path = os.path.join(tmp, "state.pt")
                    torch.save({"net": net.state_dict(), "state": record}, path)
                    p = pl.read_lite(payload_bytes("lite", 1.0, path))
                    self.assertEqual({r.rate: r.hop for r in p.rows}[48000], hop48k)
                    self.assertEqual(float(p.scalars[12]), hop48k / 48.0)
            # Bare weights without their run's record cannot say their feature gain or hop.
            bare = os.path.join(tmp, "final.pt")
            torch.save(net.state_dict(), bare)
            with self.assertRaises(SystemExit):
                payload_bytes("lite", 1.0, bare)


if __name__ == "__main__":
    unittest.main()


class AverageTest(unittest.TestCase):
    """A soup of states of one network is their mean, and refuses states of different networks."""

    def test_mean_of_two_lite_states_and_refusal_of_a_full_one(self):
        from training.average import average
        a = pl.lite_net_from_payload(pl.read_lite(golden_payload("lite"))).state_dict()
        b = {k: v * 3.0 if v.is_floating_point() else v for k, v in a.items()}
        mean = average([a, b])
        for k, v in a.items():
            want = v * 2.0 if v.is_floating_point() else v
            torch.testing.assert_close(mean[k], want, atol=1e-6, rtol=1e-6)
        full = pl.full_net_from_payload(pl.read_full(golden_payload("full"))).state_dict()
        with self.assertRaises(ValueError):
            average([a, full])
