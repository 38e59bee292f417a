"""Averages the weights of several training states of one network into one state (a "soup"): states
kept along the end of a run, or of runs branched from one state, average out the step-to-step scatter
that the last state alone carries.

    /usr/bin/python3 -m training.average OUT.pt STATE.pt [STATE.pt ...] [--optimizer CHECKPOINT.pt]

OUT.pt holds the mean of every floating-point tensor, the other tensors of the first state, and the
record of the last state; with --optimizer, also that checkpoint's optimizer state, so that a run can
resume from OUT.pt.
"""

if __name__ == "__main__":
    from training.qmref import runtime
    runtime.prepare()

import argparse  # noqa: E402

import torch  # noqa: E402


def average(states):
    """The mean of the weight dicts states (same keys and shapes); integer tensors from the first."""
    first = states[0]
    for s in states[1:]:
        if s.keys() != first.keys() or any(s[k].shape != first[k].shape for k in first):
            raise ValueError("the states are not of one network")
    return {k: (sum(s[k].double() for s in states) / len(states)).to(first[k].dtype)
            if first[k].is_floating_point() else first[k].clone() for k in first}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("states", nargs="+")
    ap.add_argument("--optimizer", default=None, help="a checkpoint whose optimizer state OUT.pt carries")
    a = ap.parse_args()
    loaded = [torch.load(p) for p in a.states]
    weights = [s["net"] if "net" in s else s for s in loaded]
    record = dict(loaded[-1].get("state", {})) if "net" in loaded[-1] else {}
    out = {"net": average(weights), "state": record}
    if a.optimizer:
        out["opt"] = torch.load(a.optimizer)["opt"]
    torch.save(out, a.out)
    print("%s: the mean of %d states" % (a.out, len(weights)))


if __name__ == "__main__":
    main()
