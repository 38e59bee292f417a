#!/usr/bin/python3
"""Trains the Lite or the Full network end to end through a differentiable
model of the real chain at 48 kHz:

  input -> framing (Full: DC blocker) -> exact features -> network -> result
  -> gain mapping of applyResult at amount 1 -> the result's ramp from the hop
  boundary after its frame's (worker timing) -> the band filters sample by
  sample as the engine runs them (qmref.filters) -> output waveform

The loss compares output and target (direct path plus 50 ms) as compressed
magnitude spectra on frames centred on each hop, and punishes removing
target energy more than leaving reverberation; a second term is the
signal-to-error ratio of the output waveform.

    /usr/bin/python3 training/train.py lite|full [--minutes M] [--threads T] [--run DIR]

Checkpoints (every few minutes and at the end) go to training/runs/<net>/,
with a log; an existing checkpoint is resumed.
"""

import argparse
import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "data"))

if __name__ == "__main__":
    import runtime
    runtime.prepare()

import numpy as np  # noqa: E402
import torch  # noqa: E402

import design  # noqa: E402
import make_pairs  # noqa: E402
from qmref import filters  # noqa: E402
from qmref import full as fullnet  # noqa: E402
from qmref import lite as litenet  # noqa: E402
from qmref import within_hop  # noqa: E402
from qmref.features import FullFeatures, LiteFeatures  # noqa: E402

RATE = 48000
SEED = 20261212
CACHE = os.path.join(HERE, "data", "cache")
COMPRESS = 0.3
UNDER_WEIGHT = 4.0  # removing target energy costs this much more than leaving reverberation
# Weight of the waveform term: minus the signal-to-error ratio (dB, capped at 30 dB) of the
# overlap-added output against the target. The compressed spectral term alone favours quiet
# time-frequency cells (tails, noise floor) and let the models trade loud direct speech for them;
# the ratio is scale-dependent, so turning dry speech down costs too. At 0.02 the spectral term still
# dominated and SI-SDR stopped improving; at 0.1 both networks gained on reverberant speech and damaged
# dry speech less within 20 minutes.
WAVE_WEIGHT = 0.1
WAVE_CAP = 1e-3  # error floor relative to the target's energy: caps the ratio at 30 dB
# Hops from the start of a frame's last hop to the start of the ramp that applies
# its result: 2 with worker timing (the result is applied at the boundary after the
# frame's own), 1 on the inline path (applied at the frame's own boundary).
DELAY_HOPS = 2
SYNTHETIC = ("espeak", "festival", "festvox")  # speech sources that are text-to-speech
# Hop of the loss's frames in samples at 48 kHz (8 ms), whatever the network's hop: states trained at
# different hops are trained and compared against one objective.
LOSS_HOP = 384


def frames_of(x, n, hop):
    """x [B, L] -> [B, L/hop, n]: the frame ending at each hop boundary, zeros before the start."""
    pad = torch.nn.functional.pad(x, (n - hop, 0))
    return pad.unfold(1, n, hop)


def dc_block(x, r):
    """One-pole DC blocker v = (x - x1 + y1) * r over [B, L] (numpy, float64)."""
    from scipy.signal import lfilter
    return lfilter([r, -r], [1.0, -r], x, axis=-1).astype(np.float32)


class LossFrames:
    """Hann frames of 2H centred on each hop interval, for the loss."""

    def __init__(self, hop):
        self.hop = hop
        self.window = torch.hann_window(2 * hop, periodic=True)
        self.freqs = np.arange(hop + 1) * RATE / (2 * hop)

    def __call__(self, x):
        pad = torch.nn.functional.pad(x, (self.hop // 2, 2 * self.hop))
        fr = pad.unfold(1, 2 * self.hop, self.hop)[:, : x.shape[1] // self.hop]
        return torch.fft.rfft(fr * self.window, dim=-1)


class LiteChain(torch.nn.Module):
    def __init__(self, delay_hops=DELAY_HOPS, feature_gain_db=None, rule="none", hop_ms=None):
        super().__init__()
        self.delay_hops = delay_hops
        self.feature_gain_db = design.LITE_FEATURE_GAIN_DB if feature_gain_db is None else feature_gain_db
        self.scalars = design.lite_scalars(hop_ms)
        self.hop_ms = self.scalars[12]
        row = [r for r in design.lite_rows(self.feature_gain_db, hop_ms) if r.rate == RATE][0]
        self.row = row
        dil, avg, warm = litenet.derive_counts(self.scalars, RATE, row.hop)
        self.features = LiteFeatures(row.window, row.fbank, avg)
        self.net = litenet.LiteNet(eps=design.LITE_SCALARS[11])
        self.net.configure(dil, warm)
        self.loss_frames = LossFrames(LOSS_HOP)
        self.filters = filters.LiteFilters(row, rule)
        init_lite(self.net)
        self.t0 = warm  # training runs past the warm-up fade

    def frame_features(self, x):
        """x [B, L] -> the features [B, 1 + T, 384] of the silent warm-up frame of prepare, then of the
        frames ending at each hop boundary."""
        fr = frames_of(x, self.row.n, self.row.hop)
        return self.features(torch.cat([torch.zeros_like(fr[:, :1]), fr], dim=1))

    def analyse(self, x):
        """x [B, L] -> the results [B, T, 25] of the frames ending at each hop boundary."""
        return self.net(self.frame_features(x), t0=self.t0)[:, 1:]

    def forward(self, x):
        """x [B, L] -> the engine's output [B, L] and the results."""
        res = self.analyse(x)
        return self.filters(x, res, self.delay_hops), res


class FullChain(torch.nn.Module):
    def __init__(self, delay_hops=DELAY_HOPS):
        super().__init__()
        self.delay_hops = delay_hops
        row = [r for r in design.full_rows() if r.rate == RATE][0]
        self.row = row
        self.features = FullFeatures(row.n, row.level_decay)
        self.net = fullnet.FullNet()
        self.loss_frames = LossFrames(row.hop)
        self.filters = filters.FullFilters(row)
        init_full(self.net)
        self.t0 = fullnet.WARMUP_FRAMES  # training runs past the warm-up fade

    def analyse(self, x):
        """x [B, L] -> the results [B, T, 128] in dB; the frames are DC-blocked as they enter the ring."""
        x_dc = torch.from_numpy(dc_block(x.detach().numpy().astype(np.float64), self.row.dc_coeff))
        return full_forward(self.net, self.features(frames_of(x_dc, self.row.n, self.row.hop)), t0=self.t0)

    def forward(self, x):
        """x [B, L] -> the engine's output [B, L] (the filters take the raw input) and the results."""
        res = self.analyse(x)
        return self.filters(x, res, self.delay_hops), res


def make_chain(net, delay_hops=DELAY_HOPS, feature_gain_db=None, rule="none", hop_ms=None):
    """The chain of one network; feature_gain_db (Lite only) defaults to the design's; rule (Lite only):
    a within-hop rule of the filters (qmref/within_hop.py), modelled here and not in the engine; hop_ms
    (Lite only): the hop, 8 ms by default (design.LITE_HOPS_MS)."""
    if net == "full" and rule != "none":
        raise ValueError("the within-hop rules are modelled for Lite only")
    if net == "full" and hop_ms not in (None, 8):
        raise ValueError("Full's frame-counted parts are designed for an 8 ms hop")
    return LiteChain(delay_hops, feature_gain_db, rule, hop_ms) if net == "lite" else FullChain(delay_hops)


def checkpoint_hop(state):
    """The Lite hop (ms) a training state was trained at; states from before the choice were at 8 ms."""
    return float(state.get("hop_ms", 8))


def checkpoint_feature_gain(state):
    """The Lite feature gain (dB) a training state was trained with; states from before the gain existed
    were trained without one."""
    return float(state.get("feature_gain_db", 0.0))


# Full stages whose temporal blocks stay zero (exact identities: zero kernels,
# bias and shift give V = 0): the three widest stages, where the blocks would
# cost most of the training time.
FULL_IDENTITY_BLOCK_STAGES = (0, 1, 2)


def full_forward(net, x, t0=0):
    """The reference forward without the temporal blocks of the identity stages."""
    return net(x, t0=t0, skip_temporal=FULL_IDENTITY_BLOCK_STAGES)


class FreshPairs:
    """Pairs from new random rooms and speech segments of the training speakers, drawn like the
    cached pairs. The 3,000 cached pairs come from only 1,000 rooms; with part of every batch new,
    the networks cannot learn the rooms by heart."""

    def __init__(self, length, tts_weight=1.0, vary=False):
        self.speakers = make_pairs.load_speakers("train", mapped=True)  # shared by runs side by side
        self.names, self.weights = make_pairs.speaker_weights(self.speakers)
        if tts_weight != 1.0:  # synthetic voices drawn less (or more) often than recorded ones
            sources = json.load(open(os.path.join(CACHE, "manifest.json")))["speakers"]
            w = np.array([tts_weight if sources[n]["source"] in SYNTHETIC else 1.0 for n in self.names])
            self.weights = self.weights * w / np.sum(self.weights * w)
        self.length = length
        self.vary = vary

    def draw(self, rng, count):
        """[count, 2, length] float32 (input, target)."""
        out = []
        while len(out) < count:
            n = min(make_pairs.PAIRS_PER_ROOM, count - len(out))
            out += make_pairs.room_pairs(rng, self.speakers, self.names, self.weights, self.length, n,
                                         vary=self.vary)
        return np.stack([np.stack([x, y]) for x, y, _ in out])


def init_lite(net):
    g = torch.Generator().manual_seed(SEED)
    with torch.no_grad():
        def u(p, fan_in, scale=1.0):
            b = scale / math.sqrt(fan_in)
            p.copy_(torch.rand(p.shape, generator=g) * 2 * b - b)
        u(net.w_in, 384)
        for blk in net.blocks:
            u(blk.dw, 3, 0.5)
            u(blk.pw, 128)
        for layer in net.lstm:
            u(layer.w_ih, 128)
            u(layer.w_hh, 128)
            layer.b_ih[128:256] = 1.0  # forget gate open
        net.w_out.zero_()
        net.b_out.zero_()


def init_full(net):
    g = torch.Generator().manual_seed(SEED + 1)
    with torch.no_grad():
        def u(p, fan_in, scale=1.0):
            b = scale / math.sqrt(fan_in)
            p.copy_(torch.rand(p.shape, generator=g) * 2 * b - b)
        for si, s in enumerate(net.stages):
            u(s.kernel, s.cin * 3, 1.5)
            if not s.act.bias_only:
                s.act.neg.fill_(0.25)
            for blk in s.temporal:
                blk.act.neg.fill_(0.25)
                if si in FULL_IDENTITY_BLOCK_STAGES:
                    for p in blk.tensors():
                        if p is not blk.act.neg and p is not blk.act.pos:
                            p.zero_()
                        p.requires_grad_(False)
                else:
                    u(blk.past, 3, 0.1)
                    u(blk.cur, 3, 0.1)
        u(net.bottleneck, 768, 1.5)
        net.bottleneck_act.neg.fill_(0.25)
        for layer in net.gru:
            u(layer.w_ih, 192)
            u(layer.w_hh, 192)
        u(net.dec_proj, 192)
        u(net.decoder.w_ih, 64)
        u(net.decoder.w_hh, 128)
        net.decoder.b_ih[256:] = 2.0  # candidate near 1: the gain curve's top, 0 dB
        # Gain curve linear in dB from -30 dB (0) to 0 dB (1).
        pos = torch.arange(257, dtype=torch.float32) / 256.0
        net.curve.copy_(10.0 ** (-1.5 * (1.0 - pos)))
        net.mix.copy_(torch.eye(128))


def loss_fn(out_spec, target_spec, input_spec, under_weight=UNDER_WEIGHT):
    o = (out_spec.abs() + 1e-8) ** COMPRESS
    t = (target_spec.abs() + 1e-8) ** COMPRESS
    norm = (input_spec.abs() + 1e-8).pow(2 * COMPRESS).mean(dim=(1, 2), keepdim=True)
    diff = o - t
    w = torch.where(diff < 0, torch.full_like(diff, under_weight), torch.ones_like(diff))
    return (w * diff * diff / norm).mean()


def neg_snr(est, ref):
    """Minus the signal-to-error ratio in dB of [B, L] waveforms, capped at 30 dB, averaged over the batch."""
    wanted = (ref * ref).sum(dim=1)
    err = ((est - ref) ** 2).sum(dim=1)
    return (-10.0 * torch.log10((wanted + 1e-9) / (err + WAVE_CAP * wanted + 1e-9))).mean()


def total_loss(chain, out, target, x, wave_weight=WAVE_WEIGHT, under_weight=UNDER_WEIGHT):
    """Output, target and input waveforms [B, L] -> the training loss."""
    spectral = loss_fn(chain.loss_frames(out), chain.loss_frames(target), chain.loss_frames(x), under_weight)
    return spectral + wave_weight * neg_snr(out, target)


def ahead(v, hops):
    """[B, T, C] -> the values hops frames on, the last one held at the end."""
    return v if hops == 0 else torch.cat([v[:, hops:], v[:, -1:].expand(-1, hops, -1)], dim=1)


def lite_powers(chain, x):
    """x [B, L] -> the mean power of each Lite band-pass output over each hop [B, T, 24]."""
    yk = chain.filters.bands(x)
    hop = chain.row.hop
    t = x.shape[1] // hop
    return (yk[:, : t * hop] ** 2).reshape(x.shape[0], t, hop, -1).mean(dim=2)


def lite_ratio_results(power_target, power, lead):
    """The ideal ratio gains sqrt(target / input power) per band, lead hops after the analysed hop, as
    Lite results [B, T, 25] within their limits (no broadband part)."""
    ratio = ahead(power_target, lead) / (ahead(power, lead) + 1e-12)
    gain = torch.clamp(torch.sqrt(ratio), 0.05, 1.0)
    return torch.cat([torch.zeros_like(gain[..., :1]), 1.0 - gain], dim=-1)


def teaching_loss(chain, res, x, y):
    """Lite: mean squared difference between the bands' limited results and the ideal ratio results of
    the hops they act on (lead = the hops from a frame's last hop to its ramp). The ideal results know
    the target and the future, so the network can only learn their expectation; the term gives every
    band's result a direct gradient besides the one through the output."""
    with torch.no_grad():
        target = lite_ratio_results(lite_powers(chain, y), lite_powers(chain, x), chain.delay_hops)
    t = min(res.shape[1], target.shape[1])
    g = chain.filters.gains(res[:, :t])
    mine = g[..., 1:] + g[..., :1]  # the output of band k is x (1 - g0 - gk)
    return ((mine - target[:, :t, 1:]) ** 2).mean()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["lite", "full"])
    ap.add_argument("--minutes", type=float, default=80.0)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--steps", type=int, default=None,
                    help="also stop at this step count (to compare two runs from one state step for step)")
    ap.add_argument("--steps-schedule", action="store_true",
                    help="plan the learning-rate cosine over the steps up to --steps instead of over the minutes")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--wave-weight", type=float, default=WAVE_WEIGHT, help="weight of the waveform term")
    ap.add_argument("--under-weight", type=float, default=UNDER_WEIGHT,
                    help="how much more removing target energy costs than leaving reverberation")
    ap.add_argument("--teach-weight", type=float, default=0.0,
                    help="Lite: weight of a teaching term that pulls each band's result towards the ideal "
                         "ratio gain of the hops it acts on")
    ap.add_argument("--new-schedule", action="store_true", help="restart the learning-rate cosine here")
    ap.add_argument("--fresh", type=float, default=0.5, help="share of each batch drawn from new rooms")
    ap.add_argument("--tts-weight", type=float, default=1.0,
                    help="sampling weight of synthetic voices in the new-room pairs, relative to recorded ones")
    ap.add_argument("--vary-voices", action="store_true",
                    help="vary the voices of the new-room pairs (speed and colour)")
    ap.add_argument("--delay-hops", type=int, default=DELAY_HOPS,
                    help="2: results applied one hop after their frame's end, as on the worker thread the "
                         "application uses; 1: at their frame's end, as on the inline path")
    ap.add_argument("--seconds", type=float, default=None,
                    help="length of the new-room pairs in seconds (with --fresh 1; the cached pairs are 1.68 s): "
                         "on longer streams the recurrent states and running means settle as they do in use")
    ap.add_argument("--new-features", action="store_true",
                    help="Lite: go on from a state trained with another feature gain than the design's")
    ap.add_argument("--rule", choices=within_hop.RULES, default="none",
                    help="Lite: train through a within-hop rule of the filters (modelled only in this chain)")
    ap.add_argument("--hop-ms", type=int, choices=design.LITE_HOPS_MS, default=None,
                    help="Lite: the hop in ms (8 by default); a state trained at the other hop goes on at this one")
    ap.add_argument("--keep", action="store_true",
                    help="also keep the weights of every periodic checkpoint as net-<step>.pt in the run folder")
    ap.add_argument("--run", default=None)
    ap.add_argument("--bench", action="store_true", help="time a few steps and exit")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    run = a.run or os.path.join(HERE, "runs", a.net)
    os.makedirs(run, exist_ok=True)
    log = open(os.path.join(run, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    if a.hop_ms is not None and a.net != "lite":
        ap.error("--hop-ms is for Lite (Full's frame-counted parts are designed for 8 ms)")
    chain = make_chain(a.net, a.delay_hops, rule=a.rule, hop_ms=a.hop_ms)
    cached = os.path.join(CACHE, "pairs_train.npy")
    if a.fresh == 1.0 and not os.path.exists(cached):  # every pair from new rooms: the cached ones are not read
        pairs = np.zeros((0, 2, 0), dtype=np.float32)
    else:
        pairs = np.load(cached, mmap_mode="r")
    val = np.load(os.path.join(CACHE, "pairs_validation.npy"), mmap_mode="r")[:24]
    hop = chain.row.hop
    if a.teach_weight and a.net != "lite":
        ap.error("--teach-weight is for Lite (Full's results pass through its band interaction)")
    if a.seconds is not None and a.fresh != 1.0:
        ap.error("--seconds needs --fresh 1 (every pair from new rooms)")
    if a.seconds is None and pairs.shape[0] == 0:
        ap.error("--seconds is needed while the cached pairs are not made")
    length = int(round(a.seconds * RATE)) if a.seconds is not None else pairs.shape[2]
    usable = length // hop * hop
    params = [p for n, p in chain.net.named_parameters() if n != "mix" and p.requires_grad]
    opt = torch.optim.Adam(params, lr=a.lr)
    state = {"step": 0, "elapsed": 0.0, "best": None}
    ckpt = os.path.join(run, "checkpoint.pt")
    if os.path.exists(ckpt):
        c = torch.load(ckpt)
        chain.net.load_state_dict(c["net"])
        opt.load_state_dict(c["opt"])
        state = c["state"]
        if state.get("rule", "none") != a.rule:
            say("filters' within-hop rule now %s (trained so far with %s)" % (a.rule, state.get("rule", "none")))
        if a.net == "lite" and checkpoint_feature_gain(state) != chain.feature_gain_db:
            if not a.new_features:
                ap.error("the state was trained with a feature gain of %g dB, the design has %g dB "
                         "(--new-features to go on with the design's)" %
                         (checkpoint_feature_gain(state), chain.feature_gain_db))
            say("features now scaled by %g dB (trained so far with %g dB)" %
                (chain.feature_gain_db, checkpoint_feature_gain(state)))
        if a.net == "lite" and checkpoint_hop(state) != chain.hop_ms:
            say("hop now %g ms (trained so far at %g ms from step %d)" %
                (chain.hop_ms, checkpoint_hop(state), state.get("hop_from", 0)))
            state["hop_from"] = state["step"]
        say("resumed at step %d (%.1f min), %d threads, %.0f %% of each batch from new rooms, "
            "waveform weight %g, under weight %g, teaching weight %g, synthetic voices weighted %g%s, results applied %d hop(s) after their frame's end, "
            "pairs of %.2f s, filters sample by sample" %
            (state["step"], state["elapsed"] / 60, a.threads, 100 * a.fresh, a.wave_weight, a.under_weight, a.teach_weight, a.tts_weight,
             ", voices varied" if a.vary_voices else "", a.delay_hops - 1, usable / RATE))
    else:
        say("start %s: %d training pairs, batch %d (%.0f %% from new rooms), lr %g, %d threads, "
            "results applied %d hop(s) after their frame's end" %
            (a.net, pairs.shape[0], a.batch, 100 * a.fresh, a.lr, a.threads, a.delay_hops - 1))

    def step_loss(batch):
        x = torch.from_numpy(np.ascontiguousarray(batch[:, 0, :usable]))
        y = torch.from_numpy(np.ascontiguousarray(batch[:, 1, :usable]))
        out, res = chain(x)
        loss = total_loss(chain, out, y, x, a.wave_weight, a.under_weight)
        if a.teach_weight:
            loss = loss + a.teach_weight * teaching_loss(chain, res, x, y)
        return loss, res

    def save():
        tmp = ckpt + ".tmp"
        torch.save({"net": chain.net.state_dict(), "opt": opt.state_dict(), "state": state}, tmp)
        os.replace(tmp, ckpt)
        if a.keep:
            torch.save({"net": chain.net.state_dict(), "state": dict(state)},
                       os.path.join(run, "net-%06d.pt" % state["step"]))

    if a.net == "lite":
        state["feature_gain_db"] = chain.feature_gain_db
        state["hop_ms"] = chain.hop_ms
        if state.get("rule", "none") != a.rule:
            state["rule_from"] = state["step"]
        state["rule"] = a.rule
    budget = a.minutes * 60.0
    # The learning rate follows a cosine from --lr down to a tenth of it over the budget; with
    # --new-schedule it starts a new cosine at the resumed point (after a change of the loss), and
    # a later resume without it stays on that cosine.
    schedule_from = state["elapsed"] if a.new_schedule else state.get("schedule_from", 0.0)
    state["schedule_from"] = schedule_from
    # With --steps-schedule the cosine runs over steps (from the resumed step to --steps) instead of time,
    # so that runs compared step for step at different speeds see the same learning rates.
    step_from = state["step"] if a.new_schedule else state.get("schedule_from_step", 0)
    state["schedule_from_step"] = step_from
    if a.steps_schedule and a.steps is None:
        ap.error("--steps-schedule needs --steps")
    rng = np.random.default_rng([SEED, state["step"]])
    fresh_rng = np.random.default_rng([SEED, 1, state["step"]])
    fresh_count = int(round(a.batch * a.fresh))
    fresh = FreshPairs(length, a.tts_weight, a.vary_voices) if fresh_count else None
    last_save = time.time()
    t_start = time.time() - state["elapsed"]
    run_loss = []
    while state["elapsed"] < budget and (a.steps is None or state["step"] < a.steps):
        if a.steps_schedule:
            frac = (state["step"] - step_from) / max(a.steps - step_from, 1)
        else:
            frac = (state["elapsed"] - schedule_from) / max(budget - schedule_from, 1.0)
        lr = a.lr * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * frac)))
        for grp in opt.param_groups:
            grp["lr"] = lr
        idx = np.sort(rng.choice(pairs.shape[0], a.batch - fresh_count, replace=False))
        t0 = time.time()
        batch = fresh.draw(fresh_rng, fresh_count) if fresh_count == a.batch else pairs[idx]
        if 0 < fresh_count < a.batch:
            batch = np.concatenate([batch, fresh.draw(fresh_rng, fresh_count)])
        loss, _ = step_loss(batch)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        if a.net == "full":
            with torch.no_grad():
                chain.net.curve.clamp_(0.0, 1.0)
        state["step"] += 1
        state["elapsed"] = time.time() - t_start
        run_loss.append(float(loss))
        if a.bench and state["step"] >= 3:
            say("step time %.2f s" % (time.time() - t0))
            return
        if state["step"] % 25 == 0:
            say("step %d lr %.2e loss %.4f (%.2f s/step, %.1f min)" %
                (state["step"], lr, np.mean(run_loss), time.time() - t0, state["elapsed"] / 60))
            run_loss = []
        if state["step"] % 200 == 0:
            with torch.no_grad():
                vl = np.mean([float(step_loss(val[i:i + 8])[0]) for i in range(0, len(val), 8)])
            say("validation loss %.4f" % vl)
        if time.time() - last_save > 300:
            save()
            last_save = time.time()
    save()
    torch.save(chain.net.state_dict(), os.path.join(run, "final.pt"))
    say("done: %d steps in %.1f min" % (state["step"], state["elapsed"] / 60))


if __name__ == "__main__":
    main()
