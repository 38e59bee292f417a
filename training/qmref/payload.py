"""Writers and readers of the two model payloads (before encryption).

Lite ("NEWDRV8\\0", version 2): 60-byte header, R rate rows (rate, N, H, K),
18 header scalars, then the network tensors and per row the filterbank
[64][K], the analysis window [N] and 24 biquads (b0, b1, b2, a1, a2).

Full ("SIMPLV7\\0", version 2): 40-byte header, R rate rows (rate, N, H,
ramp length), then the network tensors and per row the DC-blocker
coefficient, level decay, band warp g[128], band Q[128], ramp step[128] and
the band interaction matrix [128][128].

All little-endian, float32. The readers apply the same structural checks as
the engine's loaders and raise ValueError on a violation.
"""

import math
import struct
from dataclasses import dataclass, field
from typing import List

import numpy as np
import torch

from . import full as fullnet
from . import lite as litenet

F32 = np.float32
LITE_MAGIC = b"NEWDRV8\x00"
FULL_MAGIC = b"SIMPLV7\x00"
VERSION = 2
LITE_STRUCT = (64, 384, 128, 2, 6, 24, 25, 3)
FULL_STRUCT = (512, 128, 125)
LITE_NETWORK_FLOATS = 520217
FULL_NETWORK_FLOATS = 752033
FULL_ROW_FLOATS = 2 + 3 * 128 + 128 * 128


@dataclass
class LiteRow:
    rate: int
    n: int
    hop: int
    k: int
    fbank: np.ndarray  # [64, K]
    window: np.ndarray  # [N]
    biquads: np.ndarray  # [24, 5]


@dataclass
class FullRow:
    rate: int
    n: int
    hop: int
    ramp: int
    dc_coeff: float
    level_decay: float
    warp: np.ndarray  # [128]
    q: np.ndarray  # [128]
    step: np.ndarray  # [128]
    interaction: np.ndarray  # [128, 128]


@dataclass
class LitePayload:
    rows: List[LiteRow]
    scalars: np.ndarray  # [18]
    tensors: List[np.ndarray] = field(default_factory=list)


@dataclass
class FullPayload:
    rows: List[FullRow]
    tensors: List[np.ndarray] = field(default_factory=list)


def _f32(a):
    if isinstance(a, torch.Tensor):
        a = a.detach().cpu().numpy()
    return np.ascontiguousarray(a, dtype="<f4")


def tensor_shapes_lite():
    return [tuple(t.shape) for t in litenet.LiteNet().tensors()]


def tensor_shapes_full():
    return [tuple(t.shape) for t in fullnet.FullNet().tensors()]


# ---------------------------------------------------------------- Lite


def write_lite(payload: LitePayload) -> bytes:
    rows = payload.rows
    shapes = tensor_shapes_lite()
    if len(payload.tensors) != len(shapes):
        raise ValueError("expected %d Lite tensors" % len(shapes))
    body = []
    for t, shape in zip(payload.tensors, shapes):
        a = _f32(t)
        if a.shape != shape:
            raise ValueError("tensor shape %s, expected %s" % (a.shape, shape))
        body.append(a.ravel())
    for r in rows:
        fb, win, bq = _f32(r.fbank), _f32(r.window), _f32(r.biquads)
        if fb.shape != (64, r.k) or win.shape != (r.n,) or bq.shape != (24, 5):
            raise ValueError("row tables of rate %d have wrong shapes" % r.rate)
        body += [fb.ravel(), win, bq.ravel()]
    area = np.concatenate(body)
    scalars = _f32(payload.scalars)
    if scalars.shape != (18,):
        raise ValueError("18 header scalars are needed")
    head = LITE_MAGIC + struct.pack("<3I", VERSION, area.size, len(rows))
    head += struct.pack("<8I", *LITE_STRUCT) + bytes(8)
    for r in rows:
        head += struct.pack("<4i", r.rate, r.n, r.hop, r.k)
    return head + scalars.tobytes() + area.tobytes()


def lite_payload_from_net(net, rows, scalars) -> LitePayload:
    return LitePayload(rows=list(rows), scalars=_f32(scalars), tensors=[_f32(t) for t in net.tensors()])


class _Reader:
    def __init__(self, data, offset):
        self.data = data
        self.pos = offset

    def floats(self, count):
        if len(self.data) - self.pos < 4 * count:
            raise ValueError("payload too short for a tensor")
        a = np.frombuffer(self.data, dtype="<f4", count=count, offset=self.pos).astype(F32)
        self.pos += 4 * count
        return a


def read_lite(data: bytes) -> LitePayload:
    if data is None or len(data) < 60:
        raise ValueError("payload shorter than the header")
    if data[:8] != LITE_MAGIC:
        raise ValueError("bad magic")
    version, total, nrows = struct.unpack_from("<3I", data, 8)
    if version != VERSION:
        raise ValueError("unsupported version")
    if not 1 <= nrows <= 16:
        raise ValueError("row count out of range")
    if struct.unpack_from("<8I", data, 20) != LITE_STRUCT:
        raise ValueError("structural field mismatch")
    if len(data) < 132 + 16 * nrows:
        raise ValueError("payload too short for rows and scalars")
    rows = []
    for i in range(nrows):
        rate, n, hop, k = struct.unpack_from("<4i", data, 60 + 16 * i)
        if not 32000 <= rate <= 192000 or not 2 <= n <= 3072 or not 1 <= hop < n:
            raise ValueError("row %d out of range" % i)
        if not 2 <= k <= 1537 or k > n // 2 + 1:
            raise ValueError("row %d bin count out of range" % i)
        rows.append([rate, n, hop, k])
    s = np.frombuffer(data, dtype="<f4", count=18, offset=60 + 16 * nrows).astype(F32)
    fin = lambda v: math.isfinite(float(v))
    if not (fin(s[9]) and 0 < s[9] <= 60):
        raise ValueError("s9 out of range")
    if not fin(s[10]):
        raise ValueError("s10 not finite")
    if not (fin(s[11]) and 0 < s[11] <= F32(0.01)):
        raise ValueError("LayerNorm epsilon out of range")
    if not (fin(s[12]) and s[12] > 0):
        raise ValueError("hop duration out of range")
    if not (fin(s[13]) and s[13] > s[12]):
        raise ValueError("window duration out of range")
    if not (fin(s[14]) and s[14] >= 0):
        raise ValueError("warm-up duration out of range")
    if not (fin(s[15]) and s[15] > 0):
        raise ValueError("analysed bandwidth out of range")
    if not (fin(s[16]) and s[16] > 0):
        raise ValueError("low limit out of range")
    if not (fin(s[17]) and s[17] > s[16]):
        raise ValueError("high limit out of range")
    for v in s[0:9]:
        if not (fin(v) and v > 0):
            raise ValueError("block span or averaging duration out of range")
    for rate, n, hop, k in rows:
        if (n, hop, k) != litenet.row_sizes(s, rate):
            raise ValueError("row %d does not match the durations" % rate)
        if F32(F32(rate) * F32(0.5)) + F32(0.01) < s[17]:
            raise ValueError("high limit above Nyquist for %d" % rate)
    expected = LITE_NETWORK_FLOATS + sum(64 * k + n + 120 for _, n, _, k in rows)
    if total != expected:
        raise ValueError("tensor area size does not match the layer sizes")
    if len(data) != 132 + 16 * nrows + 4 * total:
        raise ValueError("payload length does not match")
    rd = _Reader(data, 132 + 16 * nrows)
    tensors = [rd.floats(int(np.prod(shape))).reshape(shape) for shape in tensor_shapes_lite()]
    out_rows = []
    for rate, n, hop, k in rows:
        fb = rd.floats(64 * k).reshape(64, k)
        win = rd.floats(n)
        bq = rd.floats(120).reshape(24, 5)
        out_rows.append(LiteRow(rate, n, hop, k, fb, win, bq))
    checked = [tensors[i] for i in (0, 1, 2, 3, 48, 49)]
    checked += [a for r in out_rows for a in (r.fbank, r.window, r.biquads)]
    if not all(np.isfinite(a).all() for a in checked):
        raise ValueError("non-finite value in a checked table")
    return LitePayload(rows=out_rows, scalars=s, tensors=tensors)


def lite_net_from_payload(p: LitePayload) -> litenet.LiteNet:
    net = litenet.LiteNet(eps=float(p.scalars[11]))
    with torch.no_grad():
        for dst, src in zip(net.tensors(), p.tensors):
            dst.copy_(torch.from_numpy(np.array(src, dtype=F32)))
    return net


# ---------------------------------------------------------------- Full


def write_full(payload: FullPayload) -> bytes:
    rows = payload.rows
    shapes = tensor_shapes_full()
    if len(payload.tensors) != len(shapes):
        raise ValueError("expected %d Full tensors" % len(shapes))
    body = []
    for t, shape in zip(payload.tensors, shapes):
        a = _f32(t)
        if a.shape != shape:
            raise ValueError("tensor shape %s, expected %s" % (a.shape, shape))
        body.append(a.ravel())
    for r in rows:
        parts = [_f32([r.dc_coeff, r.level_decay]), _f32(r.warp), _f32(r.q), _f32(r.step), _f32(r.interaction)]
        if [p.size for p in parts] != [2, 128, 128, 128, 128 * 128]:
            raise ValueError("row tables of rate %d have wrong sizes" % r.rate)
        body += [p.ravel() for p in parts]
    area = np.concatenate(body)
    head = FULL_MAGIC + struct.pack("<3I", VERSION, area.size, len(rows))
    head += struct.pack("<3I", *FULL_STRUCT) + bytes(8)
    for r in rows:
        head += struct.pack("<4i", r.rate, r.n, r.hop, r.ramp)
    return head + area.tobytes()


def full_payload_from_net(net, rows) -> FullPayload:
    return FullPayload(rows=list(rows), tensors=[_f32(t) for t in net.tensors()])


def read_full(data: bytes) -> FullPayload:
    if data is None or len(data) < 40:
        raise ValueError("payload shorter than the header")
    if data[:8] != FULL_MAGIC:
        raise ValueError("bad magic")
    version, total, nrows = struct.unpack_from("<3I", data, 8)
    if version != VERSION:
        raise ValueError("unsupported version")
    if not 1 <= nrows <= 16:
        raise ValueError("row count out of range")
    if struct.unpack_from("<3I", data, 20) != FULL_STRUCT:
        raise ValueError("structural field mismatch")
    if len(data) != 40 + 16 * nrows + 4 * total:
        raise ValueError("payload length does not match")
    rows = []
    for i in range(nrows):
        rate, n, hop, ramp = struct.unpack_from("<4i", data, 40 + 16 * i)
        if rate < 32000 or not 1024 <= n <= 3072 or not 1 <= hop < n or ramp < 1:
            raise ValueError("row %d out of range" % i)
        rows.append((rate, n, hop, ramp))
    if total != FULL_NETWORK_FLOATS + FULL_ROW_FLOATS * nrows:
        raise ValueError("tensor area size does not match the layer sizes")
    rd = _Reader(data, 40 + 16 * nrows)
    tensors = [rd.floats(int(np.prod(shape))).reshape(shape) for shape in tensor_shapes_full()]
    out_rows = []
    for rate, n, hop, ramp in rows:
        dc, decay = rd.floats(2)
        warp, q, step = rd.floats(128), rd.floats(128), rd.floats(128)
        inter = rd.floats(128 * 128).reshape(128, 128)
        out_rows.append(FullRow(rate, n, hop, ramp, dc, decay, warp, q, step, inter))
    if rd.pos != len(data):
        raise ValueError("bytes left over")
    return FullPayload(rows=out_rows, tensors=tensors)


def full_net_from_payload(p: FullPayload) -> fullnet.FullNet:
    net = fullnet.FullNet()
    with torch.no_grad():
        for dst, src in zip(net.tensors(), p.tensors):
            dst.copy_(torch.from_numpy(np.array(src, dtype=F32)))
    return net
