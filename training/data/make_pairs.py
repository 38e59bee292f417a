"""Builds the fixed reverberant/target pairs of training and validation at
48 kHz from the cleaned speakers (training.data.prepare) and simulated rooms.

    /usr/bin/python3 -m training.data.make_pairs [--train N] [--val N] [--jobs N]

Writes training/data/cache/pairs_<split>.npy, float32 [count, 2, samples]
(input, target), and pairs_<split>.json with each pair's speaker, T60,
distance and SNR. A share of the pairs is dry (no room). Deterministic.
"""

import argparse
import json
import os
from multiprocessing import Pool

import numpy as np

from training.qmref.config import CACHE, RATE
from training.qmref.pairs import PAIRS_PER_ROOM, load_speakers, room_pairs, speaker_weights

SEED = {"train": 1234, "validation": 98765}
SECONDS = {"train": 1.68, "validation": 4.0}

_speech = {}


def job(args):
    split, room_index = args
    speakers = _speech[split]
    names, weights = speaker_weights(speakers)
    rng = np.random.default_rng([SEED[split], room_index])
    return room_pairs(rng, speakers, names, weights, int(round(SECONDS[split] * RATE)))


def init(splits):
    for s in splits:
        _speech[s] = load_speakers(s, mapped=True)  # the processes share the files' pages


def build(split, count, jobs=2):
    rooms_needed = (count + PAIRS_PER_ROOM - 1) // PAIRS_PER_ROOM
    with Pool(jobs, initializer=init, initargs=([split],)) as pool:
        res = pool.map(job, [(split, i) for i in range(rooms_needed)], chunksize=4)
    pairs = [p for r in res for p in r][:count]
    arr = np.stack([np.stack([x, y]) for x, y, _ in pairs]).astype(np.float32)
    np.save(os.path.join(CACHE, "pairs_%s.npy" % split), arr)
    json.dump([info for _, _, info in pairs], open(os.path.join(CACHE, "pairs_%s.json" % split), "w"), indent=0)
    print(split, arr.shape, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--train", type=int, default=3000)
    ap.add_argument("--val", type=int, default=180)
    ap.add_argument("--jobs", type=int, default=2,
                    help="processes (the pairs do not depend on it; they share the speech files' pages)")
    a = ap.parse_args()
    build("validation", a.val, a.jobs)
    build("train", a.train, a.jobs)


if __name__ == "__main__":
    main()
