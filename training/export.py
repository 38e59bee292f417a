"""Writes the trained Lite and Full payloads with their designed rate rows and
seals them into the built-in containers.

    /usr/bin/python3 -m training.export [--pack BUILD/tools/quillmar-pack] [--only lite|full] [--state STATE.pt]

Reads training/runs/<net>/final.pt (or checkpoint.pt; --state: another training state of the one
network), scales how strongly each network acts by the factor in training/calibration.json (written by
training.calibrate), writes the plain payloads to training/runs/export/ (not in git) and the containers
to engine/model/containers/<net>.qmmdl.
"""

import argparse
import os
import subprocess

from training.qmref.config import CONTAINERS, ROOT, RUNS
from training.qmref.trained import SIZES, payload_bytes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pack", default=os.path.join(ROOT, "build-train", "tools", "quillmar-pack"))
    ap.add_argument("--only", choices=["lite", "full"])
    ap.add_argument("--state", default=None, help="with --only: export this training state instead of the run's")
    a = ap.parse_args()
    if a.state and not a.only:
        ap.error("--state needs --only")
    out_dir = os.path.join(RUNS, "export")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(CONTAINERS, exist_ok=True)
    for name in ([a.only] if a.only else ["lite", "full"]):
        plain = os.path.join(out_dir, name + ".bin")
        with open(plain, "wb") as f:
            f.write(payload_bytes(name, path=a.state))
        box = os.path.join(CONTAINERS, name + ".qmmdl")
        subprocess.run([a.pack, plain, box], check=True)
        size = os.path.getsize(box)
        if size != SIZES[name][1]:
            raise SystemExit("%s container is %d bytes, expected %d" % (name, size, SIZES[name][1]))
        print(name, "payload", os.path.getsize(plain), "container", size, box)


if __name__ == "__main__":
    main()
