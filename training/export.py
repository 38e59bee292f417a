#!/usr/bin/python3
"""Writes the trained Lite and Full payloads with their designed rate rows and
seals them into the built-in containers.

    /usr/bin/python3 training/export.py [--pack BUILD/tools/quillmar-pack] [--only lite|full]

Reads training/runs/<net>/final.pt (or checkpoint.pt), scales how strongly each network
acts by the factor in training/calibration.json (written by calibrate.py), writes the plain
payloads to training/runs/export/ (not in git) and the containers to
engine/model/containers/<net>.qmmdl.
"""

import argparse
import json
import os
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import design  # noqa: E402
import train  # noqa: E402
from qmref import full as fullnet  # noqa: E402
from qmref import lite as litenet  # noqa: E402
from qmref.payload import (full_payload_from_net, lite_payload_from_net, read_full, read_lite,  # noqa: E402
                           write_full, write_lite)

SIZES = {"lite": (2779068, 2779148), "full": (3343652, 3343732)}
CONTAINERS = os.path.join(ROOT, "engine", "model", "containers")


def load_weights(net, name):
    run = os.path.join(HERE, "runs", name)
    final = os.path.join(run, "final.pt")
    if os.path.exists(final):
        net.load_state_dict(torch.load(final))
    else:
        net.load_state_dict(torch.load(os.path.join(run, "checkpoint.pt"))["net"])
    return net


def trained_feature_gain():
    """The feature gain (dB) the Lite weights in training/runs/lite were trained with."""
    return train.checkpoint_feature_gain(torch.load(os.path.join(HERE, "runs", "lite", "checkpoint.pt"))["state"])


def calibrated_factor(name):
    """The factor chosen by calibrate.py (1 without a calibration)."""
    path = os.path.join(HERE, "calibration.json")
    if not os.path.exists(path):
        return 1.0
    return float(json.load(open(path)).get(name, {}).get("factor", 1.0))


def soften(net, factor):
    """Scales how strongly a trained network acts. Lite: its output layer (the logits of the
    broadband and band results); Full: its gain curve in dB (every gain above the -30 dB floor
    becomes factor times as deep). A factor of 1 leaves the network as trained."""
    with torch.no_grad():
        if isinstance(net, litenet.LiteNet):
            net.w_out.mul_(factor)
            net.b_out.mul_(factor)
        else:
            net.curve.copy_(net.curve.clamp(min=float(fullnet.MIN_GAIN)) ** factor)
    return net


def payload_bytes(name, factor=None):
    """The plain payload of the trained network, softened by factor (default: the calibrated one)."""
    factor = calibrated_factor(name) if factor is None else factor
    if name == "lite":
        net = soften(load_weights(litenet.LiteNet(eps=design.LITE_SCALARS[11]), "lite"), factor)
        data = write_lite(lite_payload_from_net(net, design.lite_rows(trained_feature_gain()), design.LITE_SCALARS))
        read_lite(data)
    else:
        net = soften(load_weights(fullnet.FullNet(), "full"), factor)
        data = write_full(full_payload_from_net(net, design.full_rows()))
        read_full(data)
    if len(data) != SIZES[name][0]:
        raise SystemExit("%s payload is %d bytes, expected %d" % (name, len(data), SIZES[name][0]))
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pack", default=os.path.join(ROOT, "build-train", "tools", "quillmar-pack"))
    ap.add_argument("--only", choices=["lite", "full"])
    a = ap.parse_args()
    out_dir = os.path.join(HERE, "runs", "export")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(CONTAINERS, exist_ok=True)
    for name in ([a.only] if a.only else ["lite", "full"]):
        plain = os.path.join(out_dir, name + ".bin")
        with open(plain, "wb") as f:
            f.write(payload_bytes(name))
        box = os.path.join(CONTAINERS, name + ".qmmdl")
        subprocess.run([a.pack, plain, box], check=True)
        size = os.path.getsize(box)
        if size != SIZES[name][1]:
            raise SystemExit("%s container is %d bytes, expected %d" % (name, size, SIZES[name][1]))
        print(name, "payload", os.path.getsize(plain), "container", size, box)


if __name__ == "__main__":
    main()
