"""Trains the Lite or the Full network end to end through the differentiable model of the real chain
at 48 kHz (training.qmref.chain):

    /usr/bin/python3 -m training.train lite|full [--minutes M] [--threads T] [--run DIR]

Checkpoints (every few minutes and at the end) go to training/runs/<net>/,
with a log; an existing checkpoint is resumed.
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

from training.qmref import design, within_hop  # noqa: E402
from training.qmref.chain import (checkpoint_feature_gain, checkpoint_hop, make_chain, teaching_loss,  # noqa: E402
                                  total_loss)
from training.qmref.config import CACHE, DELAY_HOPS, RATE, RUNS, SEED, UNDER_WEIGHT, WAVE_WEIGHT  # noqa: E402
from training.qmref.pairs import FreshPairs  # noqa: E402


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
                    help="Lite: the hop in ms (by default the resumed state's, else 8); a state trained at the "
                         "other hop goes on at this one")
    ap.add_argument("--keep", action="store_true",
                    help="also keep the weights of every periodic checkpoint as net-<step>.pt in the run folder")
    ap.add_argument("--run", default=None)
    ap.add_argument("--bench", action="store_true", help="time a few steps and exit")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.manual_seed(SEED)
    run = a.run or os.path.join(RUNS, a.net)
    os.makedirs(run, exist_ok=True)
    log = open(os.path.join(run, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    if a.hop_ms is not None and a.net != "lite":
        ap.error("--hop-ms is for Lite (Full's frame-counted parts are designed for 8 ms)")
    ckpt = os.path.join(run, "checkpoint.pt")
    if a.net == "lite" and a.hop_ms is None and os.path.exists(ckpt):
        a.hop_ms = checkpoint_hop(torch.load(ckpt)["state"])  # a resumed run keeps its hop unless asked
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
