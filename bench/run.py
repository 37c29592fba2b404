#!/usr/bin/env python3
"""Benchmark harness for ruxa_cpp.

Run from the repository root:

    python bench/run.py                 # in-cache and in-memory sizes, 21 repeats
    python bench/run.py --quick         # smoke run: small sizes, 5 repeats
    python bench/run.py --only block_xor,haar_level --size memory
    python bench/run.py --growth --json results.json

For every function the harness first checks that the module and its NumPy
reference model (tests/models.py, which the tests use too) agree bit for bit,
and stops with a message naming the function and the first differing element
if they do not. It then times the module, the reference and a plain copy of
the input bytes, interleaving the contenders run by run, and reports medians.
The output explains its columns once, before the first table, and ends with a
note naming every measurement whose repeats spread too widely to trust.
"""
from __future__ import annotations

import argparse
import gc
import json
import lzma
import math
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

try:
    import ruxa_cpp
except ImportError as exc:  # pragma: no cover - depends on the installation
    sys.exit(f"bench/run.py: cannot import ruxa_cpp ({exc}); build and install the module first")

try:
    import pywt
except ImportError:
    pywt = None

# The NumPy reference models live with the tests, which check the module
# against the same models.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import models  # noqa: E402

FUNCTIONS = (
    "ycocg_forward", "ycocg_inverse", "haar_level", "ihaar_level",
    "calculate_checksum", "block_xor", "calculate_frame_diff",
    "select_best_filters", "parse_header", "c_encode_lossy", "c_decode_lossy",
    "c_save_file", "c_load_file", "paeth_filter", "tile_copy", "untile_copy",
)

# Kernels whose cost grows linearly with the input; --growth times them over
# a range of sizes.
STREAMING = (
    "calculate_checksum", "block_xor", "calculate_frame_diff",
    "ycocg_forward", "ycocg_inverse", "haar_level",
)

KIB = 1024
MIB = 1024 * KIB

F32 = np.float32


# ---------------------------------------------------------------------------
# Size presets

@dataclass(frozen=True)
class Sizes:
    """Input sizes of one size class.

    flat:  bytes of each flat input array (checksum, XOR, frame diff, files)
    side:  side of the square planes (Haar, Paeth, filter selection, tiles)
    width: width of the interleaved RGB image of the YCoCg transform, whose
           height is chosen to make the image `flat` bytes
    codec: side of the three-channel image of the lossy codec
    """
    name: str
    flat: int
    side: int
    width: int
    codec: int


SIZES_FULL = {
    "cache": Sizes("cache", 1 * MIB, 512, 512, 256),
    "memory": Sizes("memory", 64 * MIB, 4096, 4096, 4096),
}
SIZES_QUICK = {
    "cache": Sizes("cache", 256 * KIB, 256, 256, 128),
    "memory": Sizes("memory", 4 * MIB, 1024, 1024, 512),
}

GROWTH_FULL = [4 * KIB * 4 ** k for k in range(9)]    # 4 KiB .. 256 MiB
GROWTH_QUICK = [4 * KIB * 4 ** k for k in range(6)]   # 4 KiB .. 4 MiB


def fmt_bytes(n: int) -> str:
    for unit, size in (("GiB", 1 << 30), ("MiB", MIB), ("KiB", KIB)):
        if n >= size:
            v = n / size
            return f"{v:.0f} {unit}" if v == int(v) else f"{v:.1f} {unit}"
    return f"{n} B"


def fmt_shape(shape) -> str:
    return "x".join(str(s) for s in shape)


# ---------------------------------------------------------------------------
# Exact comparison

class Mismatch(Exception):
    """The module and its NumPy model disagree."""


def _first_difference(got: np.ndarray, want: np.ndarray):
    """Index and values of the first element whose bits differ."""
    g = np.ascontiguousarray(got)
    w = np.ascontiguousarray(want)
    if g.dtype.kind == "f":
        as_int = np.dtype(f"u{g.dtype.itemsize}")
        diff = g.view(as_int) != w.view(as_int)
    else:
        diff = g != w
    flat = np.flatnonzero(diff.ravel())
    if flat.size == 0:
        return None
    idx = np.unravel_index(flat[0], g.shape)
    return tuple(int(i) for i in idx), g[idx], w[idx], int(flat.size)


def expect_same(func: str, what: str, got, want) -> None:
    """Raise Mismatch unless `got` (module) and `want` (NumPy) are identical."""
    if isinstance(want, np.ndarray):
        if not isinstance(got, np.ndarray):
            raise Mismatch(f"{func}: {what}: module returned {type(got).__name__}, expected an ndarray")
        if got.dtype != want.dtype or got.shape != want.shape:
            raise Mismatch(f"{func}: {what}: module gave {got.dtype}{got.shape}, "
                           f"NumPy gave {want.dtype}{want.shape}")
        first = _first_difference(got, want)
        if first is not None:
            idx, g, w, count = first
            raise Mismatch(f"{func}: {what}: {count} element(s) differ; first at index {idx}: "
                           f"module {g.item()!r}, NumPy {w.item()!r}")
        return
    if type(got) is not type(want) or got != want:
        shown_got = got if not isinstance(got, bytes) else f"{len(got)} bytes"
        shown_want = want if not isinstance(want, bytes) else f"{len(want)} bytes"
        raise Mismatch(f"{func}: {what}: module gave {shown_got!r}, reference gave {shown_want!r}")


# ---------------------------------------------------------------------------
# Timing

@dataclass
class Contender:
    label: str
    fn: Callable[[], object]
    reset: Callable[[], None] | None = None   # untimed, before every sample
    heavy: bool = False                      # slow enough to time one call per sample, no warm-up
    inner: int = 1


# Repeats whose interquartile range exceeds this share of their median are
# too noisy for the median to be trusted.
NOISY_SPREAD = 0.10


class Timings(dict):
    """Median seconds per call by contender label; `spread` holds each
    contender's interquartile range of the repeats relative to its median."""

    def __init__(self, medians: dict[str, float], spread: dict[str, float]):
        super().__init__(medians)
        self.spread = spread


class NoiseLog:
    """The measurements whose spread exceeded NOISY_SPREAD, by the case
    being measured (set `case` before measuring it)."""

    def __init__(self):
        self.case = ""
        self.entries: list[tuple[str, str, float]] = []

    def note(self, label: str, spread: float) -> None:
        self.entries.append((self.case, label, spread))


NOISE = NoiseLog()


def relative_spread(samples: list[float]) -> float:
    """Interquartile range of the samples over their median (0 for fewer than two)."""
    if len(samples) < 2:
        return 0.0
    q1, median, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    return (q3 - q1) / median if median > 0 else 0.0


def measure(contenders: list[Contender], repeat: int, min_sample: float) -> Timings:
    """Median seconds per call of each contender, with the spread of its repeats.

    Contenders run interleaved: in every round each runs once, the order
    rotating from round to round, so drifts of machine load spread evenly.
    A contender that is fast is called `inner` times per sample (calibrated so
    that one sample lasts at least `min_sample` seconds), unless it has to be
    reset between calls. Contenders whose repeats spread more than
    NOISY_SPREAD are noted in NOISE.
    """
    for c in contenders:
        if c.heavy:
            c.inner = 1
            continue
        if c.reset:
            c.reset()
        t0 = time.perf_counter()
        c.fn()
        t = time.perf_counter() - t0
        if c.reset:
            c.reset()
        t0 = time.perf_counter()
        c.fn()
        t = min(t, time.perf_counter() - t0)
        c.inner = 1 if c.reset else max(1, min(100_000, math.ceil(min_sample / max(t, 1e-7))))

    samples: dict[str, list[float]] = {c.label: [] for c in contenders}
    gc_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        n = len(contenders)
        for r in range(repeat):
            order = contenders[r % n:] + contenders[:r % n]
            for c in order:
                if c.reset:
                    c.reset()
                fn, k = c.fn, c.inner
                t0 = time.perf_counter()
                for _ in range(k):
                    fn()
                samples[c.label].append((time.perf_counter() - t0) / k)
    finally:
        if gc_enabled:
            gc.enable()
    spread = {label: relative_spread(v) for label, v in samples.items()}
    for label, value in spread.items():
        if value > NOISY_SPREAD:
            NOISE.note(label, value)
    return Timings({label: statistics.median(v) for label, v in samples.items()}, spread)


# ---------------------------------------------------------------------------
# The codec's reference on the bytes of its layers

split_stream = models.split_stream


def np_decompose(planes: np.ndarray, quality: int, bit10: bool = False):
    """The three raw layers (little-endian int16 bytes) of a planar image."""
    return [x.astype("<i2").tobytes() for x in models.encode_layers(planes, quality, bit10)]


def np_reconstruct(raw: list[bytes], quality: int, w: int, h: int, chans: int,
                   bit10: bool = False) -> np.ndarray:
    """Decoded (h, w, chans) uint8 image from the three raw layers."""
    values = [np.frombuffer(r, dtype="<i2") for r in raw]
    return models.decode_layers(values, w, h, chans, quality, bit10)


def photo_like(side: int, rng: np.random.Generator) -> np.ndarray:
    """A (3, side, side) float32 image of 8-bit values: smooth shading, a
    textured region, edges and sensor-like noise."""
    y = np.linspace(0.0, 1.0, side, dtype=F32)[:, None]
    x = np.linspace(0.0, 1.0, side, dtype=F32)[None, :]
    planes = np.empty((3, side, side), dtype=F32)
    for c in range(3):
        p = 128 + 60 * np.sin(F32(2 * np.pi * (1.3 + 0.2 * c)) * x + c) * np.cos(F32(2 * np.pi * 0.9) * y)
        p += 30 * (y - x)
        p += (12 * np.sin(F32(2 * np.pi * side / 24) * x * (1 + 0.3 * y))
              * np.sin(F32(2 * np.pi * side / 31) * y) * (x > 0.5))
        p += 40 * ((x - 0.3) ** 2 + (y - 0.6) ** 2 < 0.02)
        p += rng.standard_normal((side, side), dtype=F32) * F32(2.0)
        np.clip(np.rint(p, out=p), 0, 255, out=planes[c])
    return planes


# ---------------------------------------------------------------------------
# Benchmark cases

@dataclass
class Case:
    name: str
    size: str                  # label for the size column
    touched: int               # bytes read + written by one call
    copy_src: np.ndarray       # the input bytes, for the copy references
    module: Contender
    reference: Contender
    check: Callable[[], None]  # raises Mismatch
    allocates: bool = False
    ref_name: str = "NumPy"
    extras: list[Contender] = field(default_factory=list)


def mixed_int16(rng, shape) -> np.ndarray:
    """int16 values: half small (many ties and equal neighbours), half full range."""
    small = rng.integers(0, 4, shape, dtype=np.int16)
    wide = rng.integers(-32768, 32768, shape, dtype=np.int16)
    return np.where(rng.random(shape) < 0.5, small, wide).astype(np.int16)


def restoring(work: np.ndarray, pristine: np.ndarray):
    return lambda: np.copyto(work, pristine)


def _ycocg_case(name: str, a: np.ndarray, dtype_label: str) -> Case:
    """ycocg_forward or ycocg_inverse in place on the pixels `a`, restored
    (untimed) before every module sample; the model returns new pixels."""
    module_fn, model = getattr(ruxa_cpp, name), getattr(models, name)
    m = a.copy()

    def check():
        got = a.copy()
        module_fn(got)
        expect_same(name, "pixels", got, model(a))

    return Case(name, f"{fmt_shape(a.shape)} {dtype_label}", 2 * a.nbytes, a,
                Contender("module", lambda: module_fn(m), restoring(m, a)),
                Contender("reference", lambda: model(a)),
                check)


def case_ycocg_forward(sz: Sizes, rng) -> Case:
    h = max(1, sz.flat // (sz.width * 12))
    a = rng.integers(0, 256, (h, sz.width, 3), dtype=np.int32)
    a[0] = rng.integers(-2 ** 31, 2 ** 31, (sz.width, 3), dtype=np.int64)  # wrap-around row
    return _ycocg_case("ycocg_forward", a, "i32")


def case_ycocg_inverse(sz: Sizes, rng) -> Case:
    h = max(1, sz.flat // (sz.width * 12))
    pix = rng.integers(0, 256, (h, sz.width, 3), dtype=np.int32)
    ruxa_cpp.ycocg_forward(pix)
    a = pix.astype(F32)
    a[0] = rng.standard_normal((sz.width, 3), dtype=F32) * F32(1000)  # non-integer row
    return _ycocg_case("ycocg_inverse", a, "f32")


def case_haar_level(sz: Sizes, rng) -> Case:
    b = (rng.standard_normal((1, 1, sz.side, sz.side), dtype=F32) * F32(100))

    def check():
        got = ruxa_cpp.haar_level(b)
        want = models.haar(b)
        for name, g, w in zip(("LL", "HL", "LH", "HH"), got, want):
            expect_same("haar_level", name, g, w)

    extras = []
    if pywt is not None:
        extras.append(Contender("pywt.dwt2 haar", lambda: pywt.dwt2(b, "haar", axes=(-2, -1))))
    return Case("haar_level", f"{fmt_shape(b.shape)} f32", 2 * b.nbytes, b,
                Contender("module", lambda: ruxa_cpp.haar_level(b)),
                Contender("reference", lambda: models.haar(b)),
                check, allocates=True, extras=extras)


def case_ihaar_level(sz: Sizes, rng) -> Case:
    s = sz.side // 2
    bands = [rng.standard_normal((1, 1, s, s), dtype=F32) * F32(100) for _ in range(4)]
    nbytes = sum(x.nbytes for x in bands)

    def check():
        expect_same("ihaar_level", "plane", ruxa_cpp.ihaar_level(*bands), models.ihaar(*bands))

    extras = []
    if pywt is not None:
        coeffs = (bands[0], tuple(bands[1:]))
        extras.append(Contender("pywt.idwt2 haar", lambda: pywt.idwt2(coeffs, "haar", axes=(-2, -1))))
    return Case("ihaar_level", f"4x {fmt_shape(bands[0].shape)} f32", 2 * nbytes,
                np.concatenate([x.ravel() for x in bands]),
                Contender("module", lambda: ruxa_cpp.ihaar_level(*bands)),
                Contender("reference", lambda: models.ihaar(*bands)),
                check, allocates=True, extras=extras)


def case_calculate_checksum(sz: Sizes, rng) -> Case:
    d = rng.integers(0, 256, sz.flat, dtype=np.uint8)

    def check():
        expect_same("calculate_checksum", "checksum", ruxa_cpp.calculate_checksum(d), models.checksum(d))

    return Case("calculate_checksum", f"{fmt_bytes(d.nbytes)} u8", d.nbytes, d,
                Contender("module", lambda: ruxa_cpp.calculate_checksum(d)),
                Contender("reference", lambda: models.checksum(d)),
                check, extras=[Contender("zlib.adler32", lambda: zlib.adler32(d))])


def case_block_xor(sz: Sizes, rng) -> Case:
    t = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    s = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    m, n = t.copy(), t.copy()

    def check():
        got, want = t.copy(), t.copy()
        ruxa_cpp.block_xor(got, s)
        np.bitwise_xor(want, s, out=want)
        expect_same("block_xor", "t", got, want)

    return Case("block_xor", f"2x {fmt_bytes(t.nbytes)} u8", 3 * t.nbytes,
                np.concatenate([t, s]),
                Contender("module", lambda: ruxa_cpp.block_xor(m, s)),
                Contender("reference", lambda: np.bitwise_xor(n, s, out=n)),
                check)


def case_calculate_frame_diff(sz: Sizes, rng) -> Case:
    p = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    c = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    dm = np.zeros(sz.flat, dtype=F32)
    dn = np.zeros(sz.flat, dtype=F32)

    def check():
        got = np.full(sz.flat, np.nan, dtype=F32)
        want = np.full(sz.flat, np.nan, dtype=F32)
        ruxa_cpp.calculate_frame_diff(p, c, got)
        np.subtract(c, p, out=want, dtype=F32)
        expect_same("calculate_frame_diff", "d", got, want)

    return Case("calculate_frame_diff", f"2x {fmt_bytes(p.nbytes)} u8", 6 * p.nbytes,
                np.concatenate([p, c]),
                Contender("module", lambda: ruxa_cpp.calculate_frame_diff(p, c, dm)),
                Contender("reference", lambda: np.subtract(c, p, out=dn, dtype=F32)),
                check)


def case_select_best_filters(sz: Sizes, rng) -> Case:
    planes = [mixed_int16(rng, (sz.side, sz.side)) for _ in range(4)]
    nbytes = sum(x.nbytes for x in planes)

    def check():
        expect_same("select_best_filters", "choices",
                    ruxa_cpp.select_best_filters(*planes), models.select_best_filters(*planes))

    return Case("select_best_filters", f"4x {fmt_shape(planes[0].shape)} i16",
                nbytes + sz.side, np.concatenate([x.ravel() for x in planes]),
                Contender("module", lambda: ruxa_cpp.select_best_filters(*planes)),
                Contender("reference", lambda: models.select_best_filters(*planes)),
                check, allocates=True)


def case_parse_header(sz: Sizes, rng) -> Case:
    d = rng.integers(0, 256, 17, dtype=np.uint8)
    d[4:8] = 0xFF  # a field with its top bit set

    def check():
        expect_same("parse_header", "fields", ruxa_cpp.parse_header(d), models.parse_header(d))
        expect_same("parse_header", "fields (struct)", ruxa_cpp.parse_header(d),
                    struct.unpack_from("<4xIIBI", d))

    return Case("parse_header", "17 B u8", 17, d,
                Contender("module", lambda: ruxa_cpp.parse_header(d)),
                Contender("reference", lambda: models.parse_header(d)),
                check, allocates=True, ref_name="int.from_bytes",
                extras=[Contender("struct.unpack_from", lambda: struct.unpack_from("<4xIIBI", d))])


def case_paeth_filter(sz: Sizes, rng) -> Case:
    shape = (sz.side, sz.side)
    arr, left, above, above_left = (mixed_int16(rng, shape) for _ in range(4))
    om = np.zeros(shape, dtype=np.int16)
    ins = (arr, left, above, above_left)

    def check():
        got = np.full(shape, 12345, dtype=np.int16)
        ruxa_cpp.paeth_filter(*ins, got)
        expect_same("paeth_filter", "out", got, models.paeth(*ins))

    return Case("paeth_filter", f"5x {fmt_shape(shape)} i16", 5 * arr.nbytes,
                np.concatenate([x.ravel() for x in ins]),
                Contender("module", lambda: ruxa_cpp.paeth_filter(*ins, om)),
                Contender("reference", lambda: models.paeth(*ins)),
                check)


def _tile_setup(sz: Sizes, rng):
    ts = sz.side // 16                    # tile of ts x ts blocks: one plane of `side` samples
    g = ts + ts // 2                      # image of g x g blocks around it
    image = rng.standard_normal((g, 16, g, 16), dtype=F32)
    tile = rng.standard_normal((ts, 16, ts, 16), dtype=F32)
    return ts, g, image, tile, ts // 4


def _tile_case(name: str, sz: Sizes, rng) -> Case:
    """tile_copy (image -> tile buffer) or untile_copy (tile buffer -> image)."""
    ts, g, image, tile, at = _tile_setup(sz, rng)
    args = (at, at, ts, g, g)
    module_fn = getattr(ruxa_cpp, name)
    if name == "tile_copy":
        source, target, label, numpy_fn = image, tile, "tile", models.tile_copy_into
    else:
        source, target, label, numpy_fn = tile, image, "image", models.untile_copy_into
    tm, tn = target.copy(), target.copy()

    def check():
        # A tile inside the grid, and one overhanging the grid corner whose
        # clipped blocks stay as they were.
        for what, where in ((label, args), (f"clipped {label}", (g - ts // 2, g - ts // 3, ts, g, g))):
            got, want = target.copy(), target.copy()
            module_fn(source, got, *where)
            numpy_fn(source, want, *where)
            expect_same(name, what, got, want)

    return Case(name, f"{fmt_shape(tile.shape)} f32", 2 * tile.nbytes, tile,
                Contender("module", lambda: module_fn(source, tm, *args)),
                Contender("reference", lambda: numpy_fn(source, tn, *args)),
                check)


def case_tile_copy(sz: Sizes, rng) -> Case:
    return _tile_case("tile_copy", sz, rng)


def case_untile_copy(sz: Sizes, rng) -> Case:
    return _tile_case("untile_copy", sz, rng)


def _write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def case_c_save_file(sz: Sizes, rng, tmpdir: str) -> Case:
    arr = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    data = arr.tobytes()
    pm, pn = os.path.join(tmpdir, "save_module.bin"), os.path.join(tmpdir, "save_python.bin")

    def check():
        path = os.path.join(tmpdir, "save_check.bin")
        _write_file(path, b"x" * (len(data) + 100))  # longer old content: must be truncated
        ruxa_cpp.c_save_file(path, data)
        expect_same("c_save_file", "file content", _read_file(path), data)

    return Case("c_save_file", f"{fmt_bytes(len(data))}", 2 * len(data), arr,
                Contender("module", lambda: ruxa_cpp.c_save_file(pm, data)),
                Contender("reference", lambda: _write_file(pn, data)),
                check, ref_name="open().write")


def case_c_load_file(sz: Sizes, rng, tmpdir: str) -> Case:
    arr = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    data = arr.tobytes()
    path = os.path.join(tmpdir, "load.bin")
    _write_file(path, data)

    def check():
        expect_same("c_load_file", "content", ruxa_cpp.c_load_file(path), _read_file(path))
        expect_same("c_load_file", "content vs. written bytes", ruxa_cpp.c_load_file(path), data)

    return Case("c_load_file", f"{fmt_bytes(len(data))}", 2 * len(data), arr,
                Contender("module", lambda: ruxa_cpp.c_load_file(path)),
                Contender("reference", lambda: _read_file(path)),
                check, allocates=True, ref_name="open().read")


CASES = {
    "ycocg_forward": case_ycocg_forward,
    "ycocg_inverse": case_ycocg_inverse,
    "haar_level": case_haar_level,
    "ihaar_level": case_ihaar_level,
    "calculate_checksum": case_calculate_checksum,
    "block_xor": case_block_xor,
    "calculate_frame_diff": case_calculate_frame_diff,
    "select_best_filters": case_select_best_filters,
    "parse_header": case_parse_header,
    "c_save_file": case_c_save_file,
    "c_load_file": case_c_load_file,
    "paeth_filter": case_paeth_filter,
    "tile_copy": case_tile_copy,
    "untile_copy": case_untile_copy,
}
FILE_CASES = ("c_save_file", "c_load_file")


# ---------------------------------------------------------------------------
# Running the cases

def simd_path() -> str:
    # The module has no query of its own for its dispatch; the path follows
    # the RUXA_SIMD environment variable when it is set.
    return os.environ.get("RUXA_SIMD") or "auto"


def copy_contenders(src: np.ndarray, allocates: bool) -> list[Contender]:
    flat = np.ascontiguousarray(src).reshape(-1).view(np.uint8)
    dst = np.empty_like(flat)
    out = [Contender("copy", lambda: np.copyto(dst, flat))]
    if allocates:
        out.append(Contender("alloc", lambda: flat.copy()))
    return out


def make_row(name, size, touched, copy_bytes, t, ref_name, extras=()):
    """One result row from the median times `t` (seconds by contender label)."""
    mod = t["module"]
    gbs = touched / mod / 1e9
    row = {
        "function": name, "size": size, "path": simd_path(),
        "bytes_touched": touched, "copy_bytes": copy_bytes,
        "ms": mod * 1e3, "gbps": gbs,
        "reference": ref_name, "ms_ref": t["reference"] * 1e3,
        "speedup": t["reference"] / mod,
        "ms_copy": t["copy"] * 1e3,
        "vs_copy": gbs / (2 * copy_bytes / t["copy"] / 1e9),
        "ms_alloc": None, "vs_alloc": None,
        "extras": [],
    }
    if "alloc" in t:
        row["ms_alloc"] = t["alloc"] * 1e3
        row["vs_alloc"] = gbs / (2 * copy_bytes / t["alloc"] / 1e9)
    # The speed-up depends on both medians: the row is as noisy as the worse.
    spread = getattr(t, "spread", None)
    row["spread"] = max(spread["module"], spread["reference"]) if spread else None
    for label in extras:
        row["extras"].append({"name": label, "ms": t[label] * 1e3, "speedup": t[label] / mod})
    return row


def run_case(case: Case, repeat: int, min_sample: float) -> dict:
    case.check()
    contenders = [case.module, case.reference, *copy_contenders(case.copy_src, case.allocates),
                  *case.extras]
    t = measure(contenders, repeat, min_sample)
    return make_row(case.name, case.size, case.touched, case.copy_src.nbytes, t,
                    case.ref_name, [c.label for c in case.extras])


# Lossy codec ---------------------------------------------------------------

QUALITY = 5
LEVEL2_PRESET = "Normal"   # any preset name other than "Extreme" selects level 2


def run_codec(side: int, repeat: int, want_encode: bool, want_decode: bool, rng) -> dict:
    """Times of the lossy codec on a (3, side, side) photograph-like image."""
    img = photo_like(side, rng)
    chans, meta = 3, {}

    stream2 = ruxa_cpp.c_encode_lossy(img, chans, QUALITY, LEVEL2_PRESET, meta)
    head, comp = split_stream(stream2)
    raw = [lzma.decompress(c) for c in comp]

    # Exactness: the module's layers against the NumPy decomposition, and the
    # module's decoded image against the NumPy reconstruction of those layers.
    expect_same("c_encode_lossy", "header byte", head, (QUALITY * 16 + 9) & 0xFF)
    for k, (got, want) in enumerate(zip(raw, np_decompose(img, QUALITY))):
        expect_same("c_encode_lossy", f"layer {k}",
                    np.frombuffer(got, dtype="<i2"), np.frombuffer(want, dtype="<i2"))
    decoded = ruxa_cpp.c_decode_lossy(stream2, side, side, chans, meta)
    expect_same("c_decode_lossy", "image", decoded, np_reconstruct(raw, QUALITY, side, side, chans))

    contenders = []
    if want_encode:
        stream9 = ruxa_cpp.c_encode_lossy(img, chans, QUALITY, "Extreme", meta)
        raw9 = [lzma.decompress(c) for c in split_stream(stream9)[1]]
        for k, (a, b) in enumerate(zip(raw9, raw)):
            expect_same("c_encode_lossy", f"Extreme layer {k}", a, b)
        lzma_sizes = {}

        def compress_layers(level):
            out = [lzma.compress(x, preset=level) for x in raw]
            lzma_sizes[level] = 13 + sum(len(x) for x in out)
            return out

        contenders += [
            Contender("enc2", lambda: ruxa_cpp.c_encode_lossy(img, chans, QUALITY, LEVEL2_PRESET, meta), heavy=True),
            Contender("comp2", lambda: compress_layers(2), heavy=True),
            Contender("enc9", lambda: ruxa_cpp.c_encode_lossy(img, chans, QUALITY, "Extreme", meta), heavy=True),
            Contender("comp9", lambda: compress_layers(9), heavy=True),
            Contender("np_decomp", lambda: np_decompose(img, QUALITY), heavy=True),
        ]
    if want_decode:
        contenders += [
            Contender("dec", lambda: ruxa_cpp.c_decode_lossy(stream2, side, side, chans, meta), heavy=True),
            Contender("decomp", lambda: [lzma.decompress(c) for c in comp], heavy=True),
            Contender("np_recon", lambda: np_reconstruct(raw, QUALITY, side, side, chans), heavy=True),
        ]
    contenders += copy_contenders(img, allocates=True)
    t = measure(contenders, repeat, 0.0)

    size = f"3x{side}x{side} f32"
    res = {"side": side, "image_bytes": img.nbytes, "stream_bytes": len(stream2),
           "raw_layer_bytes": sum(len(x) for x in raw), "repeat": repeat, "rows": [], "targets": []}
    if want_encode:
        # Main-table row: the module's encoder against NumPy decomposition + lzma.compress.
        res["rows"].append(make_row(
            "c_encode_lossy", size + " p2", img.nbytes + len(stream2), img.nbytes,
            {"module": t["enc2"], "reference": t["np_decomp"] + t["comp2"],
             "copy": t["copy"], "alloc": t["alloc"]}, "NumPy+lzma"))
        for preset, enc, comp_ in (("2", "enc2", "comp2"), ("9 Extreme", "enc9", "comp9")):
            share = t[enc] - t[comp_]
            res["targets"].append({
                "what": f"encode preset {preset}", "ms": t[enc] * 1e3, "ms_lzma": t[comp_] * 1e3,
                "vs_lzma": t[enc] / t[comp_], "ms_share": share * 1e3,
                "ms_numpy": t["np_decomp"] * 1e3,
                "numpy_vs_share": t["np_decomp"] / share if share > 0 else None,
                "stream_bytes": len(stream2) if enc == "enc2" else len(stream9),
                "size_vs_lzma": (len(stream2) if enc == "enc2" else len(stream9))
                / lzma_sizes[2 if enc == "enc2" else 9]})
    if want_decode:
        res["rows"].append(make_row(
            "c_decode_lossy", size, len(stream2) + decoded.nbytes, img.nbytes,
            {"module": t["dec"], "reference": t["decomp"] + t["np_recon"],
             "copy": t["copy"], "alloc": t["alloc"]}, "lzma+NumPy"))
        share = t["dec"] - t["decomp"]
        res["targets"].append({
            "what": "decode", "ms": t["dec"] * 1e3, "ms_lzma": t["decomp"] * 1e3,
            "vs_lzma": t["dec"] / t["decomp"], "ms_share": share * 1e3,
            "ms_numpy": t["np_recon"] * 1e3,
            "numpy_vs_share": t["np_recon"] / share if share > 0 else None,
            "stream_bytes": len(stream2)})
    if want_encode:
        res["threads"] = codec_thread_figures(side)
    return res


# Run in a fresh interpreter: peak memory of one codec call, or the
# throughput of two interpreter threads against one (each encoding its own
# image at preset 2).
CODEC_CHILD = r"""
import sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import run as bench
import ruxa_cpp
side, what = int(sys.argv[2]), sys.argv[3]
if what in ("encode9", "decode9"):
    # Inputs made elsewhere, so that their making is not in the peak.
    img = np.load(sys.argv[4]) if what == "encode9" else None
    stream = open(sys.argv[4], "rb").read() if what == "decode9" else None
    # VmHWM: the peak of this process alone (ru_maxrss keeps the parent's
    # peak across fork and exec).
    hwm = lambda: int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1])
    before = hwm()
    if stream is None:
        ruxa_cpp.c_encode_lossy(img, 3, bench.QUALITY, "Extreme", {})
    else:
        ruxa_cpp.c_decode_lossy(stream, side, side, 3, {})
    print(before << 10, hwm() << 10)
else:
    imgs = [bench.photo_like(side, np.random.default_rng(seed)) for seed in (0, 1)]
    one = lambda i: ruxa_cpp.c_encode_lossy(imgs[i], 3, bench.QUALITY, "Normal", {})
    best1 = best2 = float("inf")
    for _ in range(3):
        t0 = time.perf_counter(); one(0); one(1); best1 = min(best1, time.perf_counter() - t0)
        ts = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        t0 = time.perf_counter()
        for t in ts: t.start()
        for t in ts: t.join()
        best2 = min(best2, time.perf_counter() - t0)
    print(best1, best2)
"""


def codec_thread_figures(side: int) -> dict:
    """Peak memory of a preset-9 encode and decode, and the two-thread
    throughput with RUXA_THREADS=1, each in its own interpreter."""
    here = os.path.dirname(os.path.abspath(__file__))

    def child(what, *extra, **env):
        out = subprocess.run([sys.executable, "-c", CODEC_CHILD, here, str(side), what, *extra],
                             capture_output=True, text=True, check=True,
                             env={**os.environ, **env}).stdout.split()
        return [float(x) for x in out]

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "image.npy")
        img = photo_like(side, np.random.default_rng(0))
        np.save(path, img)
        enc = child("encode9", path)
        with open(path, "wb") as f:
            f.write(ruxa_cpp.c_encode_lossy(img, 3, QUALITY, "Extreme", {}))
        dec = child("decode9", path)
    serial, concurrent = child("two", RUXA_THREADS="1")
    return {"peak_encode9": enc[1], "base_encode9": enc[0], "peak_decode9": dec[1],
            "base_decode9": dec[0], "two_thread_throughput": serial / concurrent}


# Growth --------------------------------------------------------------------

def growth_contenders(name: str, nbytes: int, rng):
    """(contender, element count) of one streaming kernel on `nbytes` of input."""
    if name == "calculate_checksum":
        d = rng.integers(0, 256, nbytes, dtype=np.uint8)
        return Contender(name, lambda: ruxa_cpp.calculate_checksum(d)), nbytes
    if name == "block_xor":
        t = rng.integers(0, 256, nbytes, dtype=np.uint8)
        s = rng.integers(0, 256, nbytes, dtype=np.uint8)
        return Contender(name, lambda: ruxa_cpp.block_xor(t, s)), nbytes
    if name == "calculate_frame_diff":
        p = rng.integers(0, 256, nbytes, dtype=np.uint8)
        c = rng.integers(0, 256, nbytes, dtype=np.uint8)
        d = np.empty(nbytes, dtype=F32)
        return Contender(name, lambda: ruxa_cpp.calculate_frame_diff(p, c, d)), nbytes
    if name in ("ycocg_forward", "ycocg_inverse"):
        n = max(1, nbytes // 12)
        pix = rng.integers(0, 256, (n, 1, 3), dtype=np.int32)
        if name == "ycocg_forward":
            a = pix
            return Contender(name, lambda: ruxa_cpp.ycocg_forward(a)), 3 * n
        ruxa_cpp.ycocg_forward(pix)
        # Integer-valued floats: repeated inverses stay integral (eventually
        # infinite or NaN, which costs the branch-free kernel nothing), never
        # subnormal.
        a = pix.astype(F32)
        return Contender(name, lambda: ruxa_cpp.ycocg_inverse(a)), 3 * n
    if name == "haar_level":
        n = nbytes // 4
        w = 1 << max(1, int(math.log2(math.isqrt(n))))
        b = rng.standard_normal((1, 1, max(2, n // w), w), dtype=F32)
        return Contender(name, lambda: ruxa_cpp.haar_level(b)), b.size
    raise KeyError(name)


def run_growth(names, sizes, repeat, min_sample, rng) -> list[dict]:
    rows = []
    for nbytes in sizes:
        row = {"bytes": nbytes, "ns_per_element": {}}
        NOISE.case = f"growth copy {fmt_bytes(nbytes)}"
        copy = copy_contenders(rng.integers(0, 256, nbytes, dtype=np.uint8), allocates=False)
        t = measure(copy, repeat, min_sample)
        row["ns_per_element"]["copy"] = t["copy"] / nbytes * 1e9
        del copy
        for name in names:
            NOISE.case = f"growth {name} {fmt_bytes(nbytes)}"
            c, elements = growth_contenders(name, nbytes, rng)
            t = measure([c], repeat, min_sample)
            row["ns_per_element"][name] = t[name] / elements * 1e9
            del c
        gc.collect()
        rows.append(row)
        print_growth_row(names, row)
    return rows


# ---------------------------------------------------------------------------
# Output

def cpu_info() -> dict:
    model, flags = platform.processor() or "unknown", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, val = line.partition(":")
                key = key.strip()
                if key == "model name" and model in ("unknown", "", "x86_64"):
                    model = val.strip()
                elif key == "flags" and not flags:
                    flags = set(val.split())
    except OSError:
        pass
    wanted = ("sse4_2", "avx2", "avx512f", "avx512bw")
    return {"model": model, "flags": {f: f in flags for f in wanted}, "cores": os.cpu_count()}


def print_header(info: dict, args) -> None:
    flags = " ".join(f"{k}={'yes' if v else 'no'}" for k, v in info["cpu"]["flags"].items())
    print(f"ruxa_cpp   {info['module']}")
    print(f"python     {info['python']}, numpy {info['numpy']}, "
          f"PyWavelets {info['pywt'] or 'not installed (pywt rows skipped)'}")
    print(f"cpu        {info['cpu']['model']} ({info['cpu']['cores']} logical cores)")
    print(f"features   {flags}")
    print(f"SIMD       {simd_path()} (RUXA_SIMD={os.environ.get('RUXA_SIMD', '')!r})")
    print(f"load avg   {info['loadavg']}")
    print(f"repeats    {info['repeat']} (median reported), codec {info['codec_repeat']}"
          f"{', quick' if args.quick else ''}")
    print()
    print(LEGEND)


# Main table: (heading, width, alignment). The legend explains each heading.
COLS = [("function", 20, "<"), ("input", 22, "<"), ("SIMD", 8, "<"), ("module ms", 10, ">"),
        ("GB/s", 7, ">"), ("reference", 18, "<"), ("ref ms", 9, ">"), ("speed-up", 8, ">"),
        ("copy ms", 8, ">"), ("vs copy", 7, ">"), ("alloc ms", 8, ">"), ("vs alloc", 8, ">"),
        ("spread", 7, ">")]

LEGEND = f"""\
Columns of the tables below (every time is the median of the repeats):
  input      shape and element type of the main input (4x: four such inputs)
  SIMD       instruction set of the kernels: RUXA_SIMD when set, else auto (the best the CPU has)
  module ms  time of one module call
  GB/s       bytes the call reads and writes / module ms
  reference  what the module is compared with (a NumPy expression unless named otherwise)
  ref ms     time of one reference call
  speed-up   ref ms / module ms: how many times faster the module is
  copy ms    np.copyto of the input bytes into a preallocated buffer
  vs copy    module GB/s / copy GB/s (1.00: the module moves bytes as fast as a copy)
  alloc ms   src.copy() of the input bytes, for functions that return a new array
  vs alloc   module GB/s / allocating-copy GB/s
  spread     interquartile range of the repeats / median, the larger of module and
             reference; "!" marks one above {NOISY_SPREAD:.0%}: that row's figures are noise-prone
Rows starting with "+" time another reference for the function above; speed-up is theirs.
"""


def _cell(v, fmt):
    return "-" if v is None else format(v, fmt)


def _ms(v):
    if v is None:
        return "-"
    a = abs(v)
    if a < 0.01:
        return f"{v:.5f}"
    return f"{v:.4f}" if a < 1 else (f"{v:.3f}" if a < 100 else f"{v:.1f}")


def _spread(v):
    if v is None:
        return "-"
    return f"{'!' if v > NOISY_SPREAD else ''}{v:.0%}"


def print_table_head(title: str) -> None:
    print(title)
    line = " ".join(f"{name:{align}{width}}" for name, width, align in COLS)
    print(line)
    print("-" * len(line))


def print_row(row: dict) -> None:
    vals = [row["function"], row["size"], row["path"], _ms(row["ms"]), _cell(row["gbps"], ".2f"),
            row["reference"], _ms(row["ms_ref"]), _cell(row["speedup"], ".2f"),
            _ms(row["ms_copy"]), _cell(row["vs_copy"], ".2f"),
            _ms(row["ms_alloc"]), _cell(row["vs_alloc"], ".2f"), _spread(row.get("spread"))]
    print(" ".join(f"{str(v):{align}{width}}" for v, (_, width, align) in zip(vals, COLS)))
    for e in row["extras"]:
        vals = ["  +", "", "", "", "", e["name"], _ms(e["ms"]), _cell(e["speedup"], ".2f")]
        print(" ".join(f"{str(v):{align}{width}}" for v, (_, width, align) in zip(vals, COLS)).rstrip())
    sys.stdout.flush()


def print_noise_note(entries) -> None:
    """Names, case by case, every contender whose repeats spread more than NOISY_SPREAD."""
    if not entries:
        print(f"Every measurement's repeats stayed within a spread of {NOISY_SPREAD:.0%}.")
        return
    by_case: dict[str, list[str]] = {}
    for case, label, spread in entries:
        by_case.setdefault(case, []).append(f"{label} {spread:.0%}")
    print(f"NOTE: too noisy to trust: these contenders' repeats spread more than "
          f"{NOISY_SPREAD:.0%} (interquartile range / median).")
    for case, items in by_case.items():
        print(f"  {case}: {', '.join(items)}")
    print("  Rerun on a quieter machine (see the load average above) or with a higher --repeat.")


def print_codec(res: dict) -> None:
    side = res["side"]
    print(f"\nLossy codec: 3x{side}x{side} photograph-like image, quality {QUALITY}, "
          f"{fmt_bytes(res['raw_layer_bytes'])} of raw layers, stream {fmt_bytes(res['stream_bytes'])}, "
          f"{res['repeat']} repeats")
    head = (f"{'':<24} {'ms':>10} {'ms lzma':>10} {'/lzma':>7} {'ms share':>10} "
            f"{'ms NumPy':>10} {'NumPy/share':>11}")
    print(head)
    print("-" * len(head))
    for r in res["targets"]:
        # A share is only a share when it is positive: the module compresses on
        # several threads, lzma on one, so the module can take less than lzma alone.
        share = r["ms_share"] if r["ms_share"] > 0 else None
        print(f"{r['what']:<24} {_ms(r['ms']):>10} {_ms(r['ms_lzma']):>10} {r['vs_lzma']:>7.3f} "
              f"{_ms(share):>10} {_ms(r['ms_numpy']):>10} {_cell(r['numpy_vs_share'], '.2f'):>11}")
    print("  ms: the module; ms lzma: lzma.compress of its three layers alone, one after "
          "another on one core")
    print("  (decode: lzma.decompress); /lzma: ms / ms lzma; ms NumPy: the NumPy "
          "decomposition + quantisation")
    print("  (decode: reconstruction); share: ms minus ms lzma, the module's own work, "
          "'-' where the module,")
    print("  compressing on several threads, takes less than lzma on one; NumPy/share: "
          "ms NumPy / share")
    for r in res["targets"]:
        if "size_vs_lzma" in r:
            print(f"  {r['what']}: stream size / lzma.compress of the layers = {r['size_vs_lzma']:.4f}")
    th = res.get("threads")
    if th:
        print(f"  peak RSS, preset-9 encode: {fmt_bytes(th['peak_encode9'])} "
              f"(before the call {fmt_bytes(th['base_encode9'])}); decode: "
              f"{fmt_bytes(th['peak_decode9'])} (before {fmt_bytes(th['base_decode9'])})")
        print(f"  two interpreter threads, RUXA_THREADS=1: {th['two_thread_throughput']:.2f}x "
              f"the throughput of one")
    sys.stdout.flush()


def print_growth_head(names) -> None:
    print("\nGrowth: ns per element (element = one item of the main input; copy: per byte)")
    line = f"{'input':>9} " + " ".join(f"{n:>20}" for n in ("copy", *names))
    print(line)
    print("-" * len(line))


def print_growth_row(names, row) -> None:
    v = row["ns_per_element"]
    print(f"{fmt_bytes(row['bytes']):>9} " + " ".join(f"{v[n]:>20.4f}" for n in ("copy", *names)))
    sys.stdout.flush()


# ---------------------------------------------------------------------------

def parse_args(argv=None):
    ap = argparse.ArgumentParser(description="Benchmark ruxa_cpp against NumPy and plain copies.")
    ap.add_argument("--size", choices=("cache", "memory", "both"), default="both",
                    help="in-cache inputs (1 MiB / 512x512 planes), in-memory inputs "
                         "(64 MiB / 4096x4096 planes) or both (default)")
    ap.add_argument("--repeat", type=int, default=None,
                    help="timed runs per contender, median reported (default 21; 5 with --quick)")
    ap.add_argument("--codec-repeat", type=int, default=None,
                    help="timed runs of the codec contenders (default: --repeat, at most 3 "
                         "for images of 2048x2048 or more)")
    ap.add_argument("--only", default=None,
                    help="comma-separated function names to run (default: all sixteen)")
    ap.add_argument("--json", metavar="FILE", default=None, help="write all results as JSON to FILE")
    ap.add_argument("--growth", action="store_true",
                    help="also print time per element of the streaming kernels from 4 KiB to 256 MiB")
    ap.add_argument("--quick", action="store_true", help="fast smoke run: small sizes, 5 repeats")
    ap.add_argument("--layouts", type=int, nargs="?", const=4096, default=None, metavar="SIDE",
                    help="only the codec's block layout on the test images of layouts.py "
                         "(SIDE x SIDE, default 4096; 3 rounds unless --codec-repeat)")
    args = ap.parse_args(argv)
    if args.only:
        names = [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in names if n not in FUNCTIONS]
        if unknown:
            ap.error(f"unknown function(s) {', '.join(unknown)}; choose from: {', '.join(FUNCTIONS)}")
        args.only = set(names)
    else:
        args.only = set(FUNCTIONS)
    if args.repeat is None:
        args.repeat = 5 if args.quick else 21
    if args.repeat < 1 or (args.codec_repeat is not None and args.codec_repeat < 1):
        ap.error("repeat counts must be at least 1")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.layouts is not None:
        return main_layouts(args)
    presets = SIZES_QUICK if args.quick else SIZES_FULL
    size_names = ["cache", "memory"] if args.size == "both" else [args.size]
    min_sample = 0.0005 if args.quick else 0.002

    def codec_repeat(side):
        if args.codec_repeat is not None:
            return args.codec_repeat
        return min(args.repeat, 3) if side >= 2048 else args.repeat

    info = {
        "module": getattr(ruxa_cpp, "__file__", "?"),
        "python": platform.python_version(), "numpy": np.__version__,
        "pywt": getattr(pywt, "__version__", None), "cpu": cpu_info(), "path": simd_path(),
        "loadavg": " ".join(f"{x:.2f}" for x in os.getloadavg()),
        "repeat": args.repeat,
        "codec_repeat": ", ".join(f"{s} {codec_repeat(presets[s].codec)}" for s in size_names),
        "quick": args.quick, "only": sorted(args.only, key=FUNCTIONS.index),
    }
    print_header(info, args)
    results = {"info": info, "rows": [], "codec": [], "growth": None}

    rng = np.random.default_rng(20240601)
    tmpdir = tempfile.mkdtemp(prefix="ruxa_bench_")
    try:
        for size_name in size_names:
            sz = presets[size_name]
            print_table_head(f"== {size_name}: flat inputs {fmt_bytes(sz.flat)}, planes "
                             f"{sz.side}x{sz.side}, codec image 3x{sz.codec}x{sz.codec} ==")
            for name in FUNCTIONS:
                if name not in args.only or name == "c_decode_lossy":
                    continue
                NOISE.case = f"{name} ({size_name})"
                if name == "c_encode_lossy":
                    want_dec = "c_decode_lossy" in args.only
                    res = run_codec(sz.codec, codec_repeat(sz.codec), True, want_dec, rng)
                elif name in FILE_CASES:
                    res = None
                    row = run_case(CASES[name](sz, rng, tmpdir), args.repeat, min_sample)
                else:
                    res = None
                    row = run_case(CASES[name](sz, rng), args.repeat, min_sample)
                if res is not None:
                    results["codec"].append(res)
                    for row in res["rows"]:
                        results["rows"].append(row)
                        print_row(row)
                else:
                    results["rows"].append(row)
                    print_row(row)
                gc.collect()
            if "c_decode_lossy" in args.only and "c_encode_lossy" not in args.only:
                NOISE.case = f"c_decode_lossy ({size_name})"
                res = run_codec(sz.codec, codec_repeat(sz.codec), False, True, rng)
                results["codec"].append(res)
                for row in res["rows"]:
                    results["rows"].append(row)
                    print_row(row)
            for res in results["codec"]:
                if res["side"] == sz.codec:
                    print_codec(res)
            print()

        if args.growth:
            names = [n for n in STREAMING if n in args.only]
            if not names:
                print("Growth: none of the streaming kernels was selected.")
            else:
                sizes = GROWTH_QUICK if args.quick else GROWTH_FULL
                print_growth_head(names)
                results["growth"] = run_growth(names, sizes, min(args.repeat, 5), min_sample, rng)
    except Mismatch as exc:
        print(f"\nABORT: the module and its NumPy model disagree ({size_name} inputs).\n  {exc}",
              file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)

    print()
    print_noise_note(NOISE.entries)
    results["noisy"] = [{"case": c, "contender": label, "spread": v} for c, label, v in NOISE.entries]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, default=str)
        print(f"\nresults written to {args.json}")
    return 0


# Block layout of the lossy codec ---------------------------------------------

def main_layouts(args) -> int:
    """Sizes and times of both presets on the test images against single-stream
    lzma, and the projected block schedule of the photograph (layouts.py)."""
    import layouts
    print(f"Block layout on {args.layouts}x{args.layouts} test images; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} cores")
    print("size: stream / (13 + lzma.compress of each layer, preset 2 or 9); encode, decode:")
    print("the module's call / lzma.compress (decompress) of the same layers, median ratio")
    print("of rounds [lowest-highest] (median ms of the module / of lzma)")
    results = layouts.run_layouts(args.layouts, args.codec_repeat or 3)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, default=str)
        print(f"\nresults written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
