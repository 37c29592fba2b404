"""The instruction-set paths of the kernels: the dispatch picks AVX2 where the
CPU has it, and every path gives the same bits.

The kernels pick their instruction set once per process; RUXA_SIMD=baseline
caps the choice. Each path runs in its own interpreter on the same inputs,
with sizes that leave vector tails, and the results are compared bit for bit.
"""
import os
import pickle
import subprocess
import sys

import pytest

SCRIPT = r"""
import pickle, sys
import numpy as np
import ruxa_cpp as rx

rng = np.random.default_rng(7)
out = {}
for n in (1, 7, 8, 9, 31, 100, 1027):
    rgb = rng.integers(-2**31, 2**31, (1, n, 3), dtype=np.int64).astype(np.int32)
    rgb[0, ::2] = rng.integers(0, 256, (len(rgb[0, ::2]), 3))
    rx.ycocg_forward(rgb)
    out["ycocg_forward", n] = rgb
    f = (rng.standard_normal(3 * n) * 300).astype(np.float32)
    f[::5] = -0.0
    f[1::7] = 3e9
    rx.ycocg_inverse(f)
    out["ycocg_inverse", n] = f
    plane = (rng.standard_normal((2, 1, 6, 2 * n + 1)) * 1e3).astype(np.float32)
    bands = rx.haar_level(plane)
    out["haar_level", n] = bands
    out["ihaar_level", n] = rx.ihaar_level(*bands)
    b = rng.integers(0, 256, 64 * n + 5, dtype=np.uint8)
    out["calculate_checksum", n] = rx.calculate_checksum(b)
    t = b.copy()
    rx.block_xor(t, b[::-1].copy())
    out["block_xor", n] = t
    d = np.empty(b.size, np.float32)
    rx.calculate_frame_diff(b, b[::-1].copy(), d)
    out["calculate_frame_diff", n] = d
    planes = [rng.integers(-2**15, 2**15, (5, 3 * n), dtype=np.int16) for _ in range(4)]
    res = np.empty_like(planes[0])
    rx.paeth_filter(*planes, res)
    out["paeth_filter", n] = res
    inplace = planes[0].copy()
    rx.paeth_filter(inplace, *planes[1:], inplace)
    out["paeth_filter in place", n] = inplace
    out["select_best_filters", n] = rx.select_best_filters(*planes)
    img = (rng.standard_normal((3, 16, 16 * n)) * 60 + 128).astype(np.float32)
    img[0, :4, :8] = [[np.nan, np.inf, -np.inf, 3e9, -3e9, 2.5, -2.5, 40000.0]] * 4
    img[1, 4:8, :8] = rng.integers(-40, 40, (4, 8)) + 0.5
    for q in (0, 9, 15):
        s = rx.c_encode_lossy(img, 3, q, "Normal", {})
        out["c_encode_lossy", n, q] = s
        out["c_decode_lossy", n, q] = rx.c_decode_lossy(s, 16 * n - 3, 13, 3, {})
pickle.dump(out, sys.stdout.buffer)
"""


def env_with_cap(level):
    """The environment with RUXA_SIMD set to `level`, or unset for None."""
    env = dict(os.environ)
    env.pop("RUXA_SIMD", None)
    if level is not None:
        env["RUXA_SIMD"] = level
    return env


def run_path(level):
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env_with_cap(level),
                          capture_output=True, check=True, timeout=120)
    return pickle.loads(done.stdout)


def cpu_has_avx2():
    """Whether the CPU (and the kernel, which lists only what it enables) has AVX2."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "flags":
                return "avx2" in value.split()
    return False


@pytest.fixture(scope="module")
def level_probe(native_build):
    """tests/native/simd_level.cpp built with the codec's core."""
    if not os.path.exists("/proc/cpuinfo"):
        pytest.skip("no /proc/cpuinfo to read the CPU's features from")
    return native_build.program("simd_level")


@pytest.mark.parametrize("cap", [None, "baseline", "avx2"], ids=["unset", "baseline", "avx2"])
def test_dispatch_picks_the_best_level_the_cpu_has(level_probe, cap):
    done = subprocess.run([str(level_probe)], env=env_with_cap(cap), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    best = "avx2" if cpu_has_avx2() else "baseline"
    assert done.stdout == ("baseline\n" if cap == "baseline" else f"{best}\n")


def as_bytes(value):
    if isinstance(value, tuple):
        return tuple(as_bytes(v) for v in value)
    if hasattr(value, "tobytes"):
        return (value.dtype.str, value.shape, value.tobytes())
    return value


def test_every_path_gives_the_same_bits():
    baseline = run_path("baseline")
    best = run_path(None)
    assert baseline.keys() == best.keys()
    for key in baseline:
        assert as_bytes(baseline[key]) == as_bytes(best[key]), key
