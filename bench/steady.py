"""Steady calls of the lossy codec, as a program meets them.

A program that decodes (or encodes) one image after another does other work
between the calls: here every codec call is followed by the interpreter's
`lzma` doing the same work on the same layers, and the figures are the median
and the slowest of the codec's calls, never the best. Each call's time is put
against the `lzma` call that follows it. The decode loop runs twice: in this
process, with transparent huge pages as the machine is configured, and in a
child process that has them turned off. Peak memory (VmHWM) of one encode and
one decode at each preset is measured in fresh child processes, next to the
decoder's documented allowance. With --against DIR, this build and the module
built in DIR are compared instead (bench/builds.py): each in its own long-lived
child process, on the same photograph, their streams checked byte for byte and
decoded across, then decode and encode at both presets timed pair by pair, A
then B and B then A, for each build's median and slowest CPU and wall time and
peak memory, and the ratios B/A; exit status 1 when any result differs.

    python bench/steady.py                  # 4096 x 4096 x 3 photograph, 11 calls
    python bench/steady.py --side 1024 --calls 5 --json steady.json
    python bench/steady.py --against ../main/build/dev58 --rounds 9 --rounds-extreme 4
"""

from __future__ import annotations

import argparse
import ctypes
import json
import lzma
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
# The NumPy reference models and the test harness live with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import builds  # noqa: E402  (two builds side by side)
import layouts  # noqa: E402  (the benchmark's test images)
import models  # noqa: E402
import ruxa_cpp  # noqa: E402
from harness import env_with_tests_on_path  # noqa: E402

QUALITY = 8
PRESETS = {"Normal": 2, "Extreme": 9}
MIB = 1 << 20


def photograph(side: int) -> np.ndarray:
    return layouts.image_photo(side, np.random.default_rng(0))


def interleaved(codec, other, calls: int) -> dict:
    """Times of `calls` rounds of codec() then other()."""
    mine, theirs = [], []
    for _ in range(calls):
        t0 = time.perf_counter()
        codec()
        t1 = time.perf_counter()
        other()
        t2 = time.perf_counter()
        mine.append(t1 - t0)
        theirs.append(t2 - t1)
    median, other_median = statistics.median(mine), statistics.median(theirs)
    return {"calls": calls, "median_s": median, "slowest_s": max(mine),
            "lzma_median_s": other_median, "vs_lzma": median / other_median,
            "slowest_vs_median": max(mine) / median, "times_s": mine}


def decode_loop(stream: bytes, side: int, calls: int) -> dict:
    layers = models.split_stream(stream)[1]
    return interleaved(lambda: ruxa_cpp.c_decode_lossy(stream, side, side, 3, {}),
                       lambda: [lzma.decompress(x) for x in layers], calls)


def encode_loop(img: np.ndarray, preset: str, calls: int) -> dict:
    stream = ruxa_cpp.c_encode_lossy(img, 3, QUALITY, preset, {})
    raw = [lzma.decompress(x) for x in models.split_stream(stream)[1]]
    level = PRESETS[preset]
    return interleaved(lambda: ruxa_cpp.c_encode_lossy(img, 3, QUALITY, preset, {}),
                       lambda: [lzma.compress(x, preset=level) for x in raw], calls)


def without_huge_pages() -> None:
    """Turns transparent huge pages off for this process (PR_SET_THP_DISABLE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(41, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE) failed")


def vm_hwm() -> int:
    with open("/proc/self/status") as f:
        return int(next(x for x in f if x.startswith("VmHWM")).split()[1]) << 10


def allowance(stream: bytes, side: int, workers: int) -> int:
    """The decoder's documented memory allowance above its input and result:
    the layers the image needs, per worker one dictionary of at most the
    largest block plus 1 MiB, twice the compressed layers, and 1 MiB."""
    cells = ((side + 15) // 16) ** 2 * 3
    largest = 0
    for layer in models.split_stream(stream)[1]:
        for _, size in layouts.xz_blocks(layer):
            largest = max(largest, size)
    largest = min(largest, 64 * MIB)
    return 2 * 256 * cells + workers * (largest + MIB) + 2 * (len(stream) - 13) + MIB


CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import steady, ruxa_cpp
what, path, side = sys.argv[2], sys.argv[3], int(sys.argv[4])
if what == "decode-loop":
    steady.without_huge_pages()
    stream = open(path, "rb").read()
    print(steady.json.dumps(steady.decode_loop(stream, side, int(sys.argv[5]))))
elif what == "decode":
    stream = open(path, "rb").read()
    before = steady.vm_hwm()
    ruxa_cpp.c_decode_lossy(stream, side, side, 3, {})
    print(steady.json.dumps({"base": before, "peak": steady.vm_hwm()}))
else:
    img = np.load(path)
    before = steady.vm_hwm()
    ruxa_cpp.c_encode_lossy(img, 3, steady.QUALITY, what, {})
    print(steady.json.dumps({"base": before, "peak": steady.vm_hwm()}))
"""


def child(*args) -> dict:
    """Runs CHILD with `args`."""
    done = subprocess.run([sys.executable, "-c", CHILD, HERE, *map(str, args)],
                          capture_output=True, text=True, check=True,
                          env=env_with_tests_on_path())
    return json.loads(done.stdout)


def run_steady(side: int, calls: int, calls9: int) -> dict:
    img = photograph(side)
    res = {"side": side, "calls": calls, "calls_extreme": calls9}
    streams = {p: ruxa_cpp.c_encode_lossy(img, 3, QUALITY, p, {}) for p in PRESETS}
    res["decode"] = decode_loop(streams["Normal"], side, calls)
    res["encode"] = {"Normal": encode_loop(img, "Normal", calls),
                     "Extreme": encode_loop(img, "Extreme", calls9)}
    with tempfile.TemporaryDirectory() as tmp:
        npy = os.path.join(tmp, "image.npy")
        np.save(npy, img)
        del img
        res["memory"] = {}
        for preset, stream in streams.items():
            path = os.path.join(tmp, f"{preset}.rxl")
            with open(path, "wb") as f:
                f.write(stream)
            if preset == "Normal":
                res["decode_no_huge_pages"] = child("decode-loop", path, side, calls)
            enc = child(preset, npy, side)
            dec = child("decode", path, side)
            res["memory"][preset] = {
                "encode_growth": enc["peak"] - enc["base"],
                "decode_growth": dec["peak"] - dec["base"],
                "decode_result": side * side * 3,
                "decode_allowance": allowance(stream, side, os.cpu_count() or 1)}
    return res


def print_steady(res: dict) -> None:
    side = res["side"]
    print(f"Steady codec calls on a {side}x{side}x3 photograph (quality {QUALITY}); "
          f"each call followed by lzma doing the same work on the same layers.")
    print(f"{'what':<34} {'calls':>5} {'median':>9} {'slowest':>9} {'lzma':>9} "
          f"{'vs lzma':>8} {'slowest/median':>15}")
    rows = [("decode (Normal stream)", res["decode"]),
            ("decode, huge pages off", res["decode_no_huge_pages"]),
            ("encode Normal (preset 2)", res["encode"]["Normal"]),
            ("encode Extreme (preset 9)", res["encode"]["Extreme"])]
    for name, r in rows:
        ms = [r["median_s"] * 1e3, r["slowest_s"] * 1e3, r["lzma_median_s"] * 1e3]
        print(f"{name:<34} {r['calls']:>5} {ms[0]:>7.0f}ms {ms[1]:>7.0f}ms {ms[2]:>7.0f}ms "
              f"{r['vs_lzma']:>8.3f} {r['slowest_vs_median']:>15.2f}")
    print("median, slowest: of the codec's calls; lzma: median of the lzma calls between them; "
          "vs lzma: median over lzma's median.")
    print()
    print(f"{'peak memory above the input':<34} {'encode':>10} {'decode':>10} "
          f"{'of it result':>13} {'allowance':>10}")
    for preset, m in res["memory"].items():
        enc, dec = m["encode_growth"] / MIB, m["decode_growth"] / MIB
        print(f"{preset:<34} {enc:>8.0f}MiB {dec:>8.0f}MiB "
              f"{m['decode_result'] / MIB:>11.0f}MiB {m['decode_allowance'] / MIB:>8.0f}MiB")
    print("allowance: what the decoder may hold beside its input and result (the layers the "
          "image needs, one dictionary of at most the largest block and 1 MiB per worker, "
          "twice the compressed layers, 1 MiB).")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", type=int, default=4096, help="image side (default 4096)")
    ap.add_argument("--calls", type=int, default=11, help="calls per loop (default 11)")
    ap.add_argument("--calls-extreme", type=int, default=5,
                    help="calls of the preset-9 encode loop (default 5: each takes seconds)")
    ap.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    ap.add_argument("--against", metavar="DIR",
                    help="only compare the codec's calls with the module built in DIR, each "
                         "build in its own process, pair by pair (bench/builds.py)")
    ap.add_argument("--rounds", type=int, default=5,
                    help="pairs of calls per case with --against (default 5)")
    ap.add_argument("--rounds-extreme", type=int,
                    help="pairs of \"Extreme\" encodes with --against (default: --rounds)")
    args = ap.parse_args(argv)
    status = 0
    if args.against:
        with tempfile.TemporaryDirectory() as tmp:
            npy = os.path.join(tmp, "image.npy")
            np.save(npy, photograph(args.side))
            res = builds.compare(npy, os.path.abspath(args.against), args.rounds,
                                 args.rounds_extreme or args.rounds, QUALITY, tmp)
        builds.print_comparison(res)
        status = 1 if res["problems"] else 0
    else:
        res = run_steady(args.side, args.calls, args.calls_extreme)
        print_steady(res)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    return status


if __name__ == "__main__":
    sys.exit(main())
