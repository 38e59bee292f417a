"""The trained networks as the engine gets them: their states, the calibrated strength and the payloads."""

import json
import os

import torch

from . import design
from . import full as fullnet
from . import lite as litenet
from .chain import checkpoint_feature_gain, checkpoint_hop
from .config import RUNS, TRAINING
from .payload import full_payload_from_net, lite_payload_from_net, read_full, read_lite, write_full, write_lite

CALIBRATION = os.path.join(TRAINING, "calibration.json")  # written by training.calibrate (in git)

SIZES = {"lite": (2779068, 2779148), "full": (3343652, 3343732)}


def state_path(name):
    """The trained state of a network: training/runs/<name>/final.pt, or the run's checkpoint.pt."""
    run = os.path.join(RUNS, name)
    final = os.path.join(run, "final.pt")
    return final if os.path.exists(final) else os.path.join(run, "checkpoint.pt")


def load_state(path):
    """(weights, the state's record) of a checkpoint, or of a bare state dict such as final.pt (whose
    record is the run's checkpoint.pt beside it, or empty)."""
    state = torch.load(path)
    if "net" in state:
        return state["net"], state.get("state", {})
    beside = os.path.join(os.path.dirname(path), "checkpoint.pt")
    return state, torch.load(beside)["state"] if os.path.exists(beside) else {}


def load_weights(net, name, path=None):
    """net with the weights of the trained state of name (or of the state at path)."""
    net.load_state_dict(load_state(path or state_path(name))[0])
    return net


def calibrated_factor(name):
    """The factor chosen by training.calibrate (1 without a calibration)."""
    if not os.path.exists(CALIBRATION):
        return 1.0
    return float(json.load(open(CALIBRATION)).get(name, {}).get("factor", 1.0))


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


def payload_bytes(name, factor=None, path=None):
    """The plain payload of the trained network (or of the state at path), softened by factor (default:
    the calibrated one). Lite's rows and scalars are those of the feature gain and hop it was trained with."""
    factor = calibrated_factor(name) if factor is None else factor
    weights, info = load_state(path or state_path(name))
    if name == "lite":
        if not info:
            raise SystemExit("%s: a Lite state needs its record (feature gain, hop): a checkpoint, or "
                             "final.pt beside its run's checkpoint.pt" % (path or state_path(name)))
        net = litenet.LiteNet(eps=design.LITE_SCALARS[11])
        net.load_state_dict(weights)
        hop_ms = checkpoint_hop(info)
        rows = design.lite_rows(checkpoint_feature_gain(info), hop_ms)
        data = write_lite(lite_payload_from_net(soften(net, factor), rows, design.lite_scalars(hop_ms)))
        read_lite(data)
    else:
        net = fullnet.FullNet()
        net.load_state_dict(weights)
        net = soften(net, factor)
        data = write_full(full_payload_from_net(net, design.full_rows()))
        read_full(data)
    if len(data) != SIZES[name][0]:
        raise SystemExit("%s payload is %d bytes, expected %d" % (name, len(data), SIZES[name][0]))
    return data
