"""Inline analysis path of the engines: what runs after ``prepare`` when every
hop is analysed synchronously (ring -> features -> network, once per hop)."""

import numpy as np
import torch

from . import lite as litenet
from .features import F32, Framer, FullFeatures, LiteFeatures
from .payload import FullPayload, LitePayload, full_net_from_payload, lite_net_from_payload


class LiteAnalyser:
    """Lite engine analysis for one rate row of a payload."""

    def __init__(self, payload: LitePayload, rate):
        rows = [r for r in payload.rows if r.rate == rate]
        if not rows:
            raise ValueError("no row for %d Hz" % rate)
        self.row = rows[0]
        self.dilations, self.avg_lengths, self.warmup = litenet.derive_counts(payload.scalars, rate, self.row.hop)
        self.net = lite_net_from_payload(payload)
        self.net.configure(self.dilations, self.warmup)
        self.features = LiteFeatures(self.row.window, self.row.fbank, self.avg_lengths)
        self.framer = Framer(self.row.n, self.row.hop)
        self.prepare()

    def prepare(self):
        """Reset, then the silent warm-up frame (t = 0), whose outputs are discarded."""
        self.framer.reset()
        self.features.reset_state()
        self.net.reset_state()
        self.analyse(np.zeros(self.row.n, dtype=F32))

    @torch.no_grad()
    def analyse(self, frame, trace=None):
        x = self.features.step(torch.from_numpy(np.asarray(frame, dtype=F32)), self.net.t)
        return x, self.net.step(x, trace)

    def run(self, samples, trace_hops=None):
        """Feeds samples through the ring; returns per-hop features, results and
        (for hops in ``trace_hops``) the concatenated layer trace."""
        feats, results, traces = [], [], []
        for frame in self.framer.push(samples):
            hop = len(results)
            trace = [] if trace_hops is not None and hop in trace_hops else None
            x, r = self.analyse(frame, trace)
            feats.append(x.numpy())
            results.append(r.numpy())
            if trace is not None:
                traces.append(np.concatenate([v.reshape(-1).numpy() for v in trace]))
        return np.array(feats, dtype=F32), np.array(results, dtype=F32), traces


class FullAnalyser:
    """Full engine analysis for one rate row of a payload (no warm-up frame)."""

    def __init__(self, payload: FullPayload, rate):
        rows = [r for r in payload.rows if r.rate == rate]
        if not rows:
            raise ValueError("no row for %d Hz" % rate)
        self.row = rows[0]
        self.net = full_net_from_payload(payload)
        self.features = FullFeatures(self.row.n, self.row.level_decay)
        self.framer = Framer(self.row.n, self.row.hop, dc_coeff=self.row.dc_coeff)
        self.prepare()

    def prepare(self):
        self.framer.reset()
        self.features.reset_state()
        self.net.reset_state()

    @torch.no_grad()
    def analyse(self, frame, trace=None):
        x = self.features.step(torch.from_numpy(np.asarray(frame, dtype=F32)))
        return x, self.net.step(x, trace)

    def run(self, samples, trace_hops=None):
        feats, results, traces = [], [], []
        for frame in self.framer.push(samples):
            hop = len(results)
            trace = [] if trace_hops is not None and hop in trace_hops else None
            x, r = self.analyse(frame, trace)
            feats.append(x.numpy())
            results.append(r.numpy())
            if trace is not None:
                traces.append(np.concatenate([v.reshape(-1).numpy() for v in trace]))
        return np.array(feats, dtype=F32), np.array(results, dtype=F32), traces
