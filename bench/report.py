"""Printing: the header describing the machine, the legend, the main table's
rows, the codec table, the growth table and the closing note on noise.
docs/generate.py prints the benchmark page's tables with these functions.
"""
from __future__ import annotations

import os
import platform
import sys

from codec import QUALITY
from common import NOISY_SPREAD, fmt_bytes, simd_path

# ---------------------------------------------------------------------------
# Header and legend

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
        line = " ".join(f"{str(v):{align}{width}}" for v, (_, width, align) in zip(vals, COLS))
        print(line.rstrip())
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
          f"{fmt_bytes(res['raw_layer_bytes'])} of raw layers, "
          f"stream {fmt_bytes(res['stream_bytes'])}, "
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
            print(f"  {r['what']}: stream size / lzma.compress of the layers = "
                  f"{r['size_vs_lzma']:.4f}")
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
