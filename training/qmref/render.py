"""The C++ engine through its command-line renderer, quillmar-render."""

import os
import subprocess
import tempfile

import numpy as np
from scipy.io import wavfile

from . import design
from . import lite as litenet
from .config import ROOT


def default_render(build="build"):
    """quillmar-render in a build folder of the repository."""
    return os.path.join(ROOT, build, "tools", "render", "quillmar-render")


def render_file(args):
    """(exe, model, container or None, src, dst[, timing]): renders the file src to dst with the built-in
    model (or the container) at the timing ("worker" unless given); returns dst. One tuple, for Pool.map."""
    exe, model, container, src, dst = args[:5]
    cmd = [exe, "--model", model, "--timing", args[5] if len(args) > 5 else "worker"]
    if container:
        cmd += ["--container", container]
    r = subprocess.run(cmd + [src, dst], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
    return dst


def read_wav(path):
    rate, x = wavfile.read(path)
    return rate, np.asarray(x, dtype=np.float64)


def render_results(x, results, net, exe=None, timing="worker"):
    """x [N] float (48 kHz), results [T, 25 or 128] -> the engine's output [N] (float64): quillmar-render
    --results applies the result sequence through the engine's own framing, timing, gain mapping, ramps
    and band filters instead of the network's results."""
    exe = exe or default_render()
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, res = (os.path.join(tmp, n) for n in ("in.wav", "out.wav", "results.f32"))
        wavfile.write(src, 48000, np.asarray(x, dtype=np.float32))
        np.asarray(results, dtype="<f4").tofile(res)
        cmd = [exe, "--model", net, "--timing", timing, "--results", res, src, dst]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
        return np.asarray(wavfile.read(dst)[1], dtype=np.float64)


def builtin_lite_hop_ms(exe=None):
    """The hop (ms, one of design.LITE_HOPS_MS) of the Lite model built into quillmar-render: the frames
    its 48 kHz row analyses in one second of silence (--dump-results writes one result per frame after
    the warm-up frame). The container is sealed, so the renderer is the one to ask."""
    exe = exe or default_render()
    with tempfile.TemporaryDirectory() as tmp:
        src, dst, dump = (os.path.join(tmp, n) for n in ("in.wav", "out.wav", "results.f32"))
        wavfile.write(src, 48000, np.zeros(48000, dtype=np.float32))
        cmd = [exe, "--quiet", "--model", "lite", "--dump-results", dump, src, dst]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
        frames = os.path.getsize(dump) // (4 * litenet.RESULT)
    for hop_ms in design.LITE_HOPS_MS:
        if 48000 // litenet.row_sizes(design.lite_scalars(hop_ms), 48000)[1] == frames:
            return hop_ms
    raise RuntimeError("the built-in Lite analyses %d frames a second, at none of the designed hops" % frames)
