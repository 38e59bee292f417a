"""Shared by the tests, which run from the repository's top folder:
python3 -m unittest discover -s training/tests"""

import gzip
import os

import numpy as np
import torch

from training.qmref.config import ROOT, TRAINING  # noqa: F401

GOLDEN = os.path.join(ROOT, "tests", "fixtures", "golden")

torch.set_num_threads(1)  # one thread: fast on a busy machine and independent of the core count


def golden_payload(name):
    with gzip.open(os.path.join(GOLDEN, name + "_payload.bin.gz"), "rb") as f:
        return f.read()


def golden_f32(name):
    return np.fromfile(os.path.join(GOLDEN, name), dtype="<f4")
