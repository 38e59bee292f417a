import gzip
import os
import sys

import numpy as np
import torch

TRAINING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TRAINING not in sys.path:
    sys.path.insert(0, TRAINING)
GOLDEN = os.path.join(os.path.dirname(TRAINING), "tests", "fixtures", "golden")

torch.set_num_threads(1)  # one thread: fast on a busy machine and independent of the core count


def golden_payload(name):
    with gzip.open(os.path.join(GOLDEN, name + "_payload.bin.gz"), "rb") as f:
        return f.read()


def golden_f32(name):
    return np.fromfile(os.path.join(GOLDEN, name), dtype="<f4")
