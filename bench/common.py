"""What every part of the benchmark shares: the functions it times, the input
sizes, the exact comparison with the NumPy models, and the interleaved timing
of contenders (median and spread of their repeats).
"""
from __future__ import annotations

import gc
import math
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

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
            raise Mismatch(f"{func}: {what}: module returned {type(got).__name__}, "
                           "expected an ndarray")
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
# Result rows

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
