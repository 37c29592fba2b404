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

This file reads the options and runs the parts in order; the parts are
common.py (sizes, the exact comparison, the timing), kernels.py (a case per
function, the growth table), codec.py (the lossy codec against lzma and NumPy,
its memory and threads), report.py (everything printed) and layouts.py (the
codec's block layout, --layouts).
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import shutil
import sys
import tempfile

import numpy as np

try:
    import ruxa_cpp
except ImportError as exc:  # pragma: no cover - depends on the installation
    sys.exit(f"bench/run.py: cannot import ruxa_cpp ({exc}); build and install the module first")

# The NumPy reference models and the test harness live with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

from codec import run_codec  # noqa: E402
from common import (  # noqa: E402
    FUNCTIONS,
    GROWTH_FULL,
    GROWTH_QUICK,
    NOISE,
    SIZES_FULL,
    SIZES_QUICK,
    STREAMING,
    Mismatch,
    fmt_bytes,
    simd_path,
)
from kernels import CASES, FILE_CASES, pywt, run_case, run_growth  # noqa: E402
from report import (  # noqa: E402
    cpu_info,
    print_codec,
    print_growth_head,
    print_header,
    print_noise_note,
    print_row,
    print_table_head,
)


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
    ap.add_argument("--json", metavar="FILE", default=None,
                    help="write all results as JSON to FILE")
    ap.add_argument("--growth", action="store_true",
                    help="also print time per element of the streaming kernels "
                         "from 4 KiB to 256 MiB")
    ap.add_argument("--quick", action="store_true", help="fast smoke run: small sizes, 5 repeats")
    ap.add_argument("--layouts", type=int, nargs="?", const=4096, default=None, metavar="SIDE",
                    help="only the codec's block layout on the test images of layouts.py "
                         "(SIDE x SIDE, default 4096; 3 rounds unless --codec-repeat)")
    ap.add_argument("--piece-trials", type=int, nargs="?", const=4096, default=None,
                    metavar="SIDE", help="only the encoder's layers cut into pieces of several "
                    "lengths on the test images (size and thread CPU time per layer)")
    ap.add_argument("--projection", type=int, nargs="?", const=8192, default=None,
                    metavar="SIDE", help="only the encoder's projected schedule on 1 to 64 "
                    "workers for the photographs at SIDE x SIDE (default 8192)")
    args = ap.parse_args(argv)
    if args.only:
        names = [n.strip() for n in args.only.split(",") if n.strip()]
        unknown = [n for n in names if n not in FUNCTIONS]
        if unknown:
            ap.error(f"unknown function(s) {', '.join(unknown)}; "
                     f"choose from: {', '.join(FUNCTIONS)}")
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
    if args.piece_trials is not None:
        import layouts
        layouts.piece_trials(args.piece_trials)
        return 0
    if args.projection is not None:
        import layouts
        layouts.piece_projection(args.projection)
        return 0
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
    results["noisy"] = [{"case": c, "contender": label, "spread": v}
                        for c, label, v in NOISE.entries]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2, default=str)
        print(f"\nresults written to {args.json}")
    return 0


# ---------------------------------------------------------------------------
# Block layout of the lossy codec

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
