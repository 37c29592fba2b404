"""The "Extreme" layers of the benchmark images through the LZMA SDK's encoder,
whose match finder can run on threads of its own, against liblzma's.

For each image and side, the codec's three layers are encoded by the
prototype (prototype.cpp, built by build.sh) as one .xz stream each: once by
liblzma at preset 9, as the codec does today, and by the LZMA SDK's encoder at
the same settings on 1, 2 and 4 threads, each in a process of its own, one
after another. Every stream is checked with lzma.decompress and `xz -t`, and
the SDK's streams on every thread count against each other byte for byte.
Prints a table (size against liblzma's, CPU and wall seconds, the speed-up of
2 threads over 1), then the bounds those figures set on the codec's encode
(print_bounds), and writes the figures as JSON.

    bash bench/lzma_mt/build.sh
    python bench/lzma_mt/prototype.py --sides 2048 4096 --json build/lzma_mt/figures.json
    python bench/lzma_mt/prototype.py --sides 4096 --threads 1 --search 64 64 0 \
        --reference build/lzma_mt/figures.json
"""

from __future__ import annotations

import argparse
import json
import lzma
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests"))

import layouts  # noqa: E402

THREADS = (1, 2, 4)


def layers(name: str, side: int, seed: int = 20240618) -> list[bytes]:
    """The codec's three raw layers of a benchmark image."""
    import ruxa_cpp
    img = layouts.IMAGES[name](side, np.random.default_rng(seed))
    stream = ruxa_cpp.c_encode_lossy(img, 3, layouts.QUALITY, "Normal", {})
    return [lzma.decompress(x) for x in layouts.models_split(stream)]


def encode(binary: str, args: list[str], src: str, raw: bytes,
           search: list[str] = ()) -> tuple[dict, bytes]:
    """One encode of the layer `raw`, saved at `src`, in a process of its own:
    its figures and its stream, checked."""
    dst = src + ".xz"
    out = subprocess.run([binary, *args, src, dst, *search], check=True, capture_output=True,
                         text=True)
    with open(dst, "rb") as f:
        xz = f.read()
    if lzma.decompress(xz) != raw:
        raise SystemExit(f"{args}: the stream does not restore the layer")
    subprocess.run(["xz", "-t", dst], check=True)
    return json.loads(out.stdout), xz


def measure(binary: str, name: str, side: int, work: str, threads: list[int],
            search: list[str], reference: dict) -> list[dict]:
    rows = []
    src = os.path.join(work, "layer")
    for k, raw in enumerate(layers(name, side)):
        with open(src, "wb") as f:
            f.write(raw)
        ref = reference.get((name, side, k))
        if ref is None:
            ref, _ = encode(binary, ["liblzma"], src, raw)
        row = {"image": name, "side": side, "layer": k, "bytes": len(raw), "liblzma": ref,
               "search": search}
        streams = {}
        for t in threads:
            row[f"sdk{t}"], streams[t] = encode(binary, ["sdk", str(t)], src, raw, search)
        row["same_bytes"] = len(set(streams.values())) == 1
        rows.append(row)
        print_row(row, threads)
    return rows


def print_row(r: dict, threads: list[int]) -> None:
    sdk = [r[f"sdk{t}"] for t in threads]
    speedup = (f"{r['sdk1']['wall'] / r['sdk2']['wall']:6.2f}x" if {1, 2} <= set(threads)
               else f"{'':7}")
    print(f"{r['image']:<22} {r['side']:>5} {r['layer']:>2} {r['bytes'] / 2**20:8.1f}"
          f" {sdk[0]['size'] / r['liblzma']['size']:8.5f}"
          f" {r['liblzma']['cpu']:7.1f} {r['liblzma']['wall']:7.1f}"
          + "".join(f" {s['cpu']:7.1f} {s['wall']:7.1f}" for s in sdk)
          + f" {speedup} {'yes' if r['same_bytes'] else 'NO':>5}",
          flush=True)


def print_bounds(rows: list[dict]) -> None:
    """Per image and side: what the threaded encoder's figures allow the
    codec's "Extreme" encode at best, against one-thread lzma.compress of the
    same three layers (liblzma's CPU time). Its layers on two cores take at
    least half their CPU time and at least the largest layer's wall time on
    two threads; on any number of workers, at least the latter."""
    print(f"\n{'image':<22} {'side':>5} {'lzma s':>7} {'2t cpu':>7} {'largest':>7}"
          f" {'2 cores':>8} {'any':>6}")
    for key in dict.fromkeys((r["image"], r["side"]) for r in rows):
        group = [r for r in rows if (r["image"], r["side"]) == key]
        if len(group) != 3 or "sdk2" not in group[0]:
            continue
        lzma_s = sum(r["liblzma"]["cpu"] for r in group)
        cpu = sum(r["sdk2"]["cpu"] for r in group)
        largest = max(r["sdk2"]["wall"] for r in group)
        print(f"{key[0]:<22} {key[1]:>5} {lzma_s:7.1f} {cpu:7.1f} {largest:7.1f}"
              f" {max(cpu / 2, largest) / lzma_s:7.2f}x {lzma_s / largest:5.1f}x")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join("build", "lzma_mt", "prototype"))
    ap.add_argument("--sides", type=int, nargs="+", default=[2048])
    ap.add_argument("--images", nargs="+", default=list(layouts.IMAGES))
    ap.add_argument("--threads", type=int, nargs="+", default=list(THREADS),
                    help="thread counts of the SDK's encoder (2t/1t needs 1 and 2)")
    ap.add_argument("--search", nargs=3, default=[], metavar=("FB", "MC", "HASHBITS"),
                    help="the SDK encoder's fast bytes, match cycles and hash bits"
                         " (default preset 9's: 64, 48 and the dictionary's hash)")
    ap.add_argument("--reference", help="liblzma's figures from an earlier --json, not rerun")
    ap.add_argument("--json")
    ap.add_argument("--bounds", metavar="JSON",
                    help="print only the bounds of the figures of an earlier --json")
    args = ap.parse_args()
    if args.bounds:
        with open(args.bounds) as f:
            print_bounds(json.load(f))
        return
    reference = {}
    if args.reference:
        with open(args.reference) as f:
            reference = {(r["image"], r["side"], r["layer"]): r["liblzma"] for r in json.load(f)}
    print(f"{'image':<22} {'side':>5} {'L':>2} {'MiB':>8} {'size':>8}"
          f" {'lzma cpu':>7} {'wall':>7}"
          + "".join(f" {f'{t}t cpu':>7} {'wall':>7}" for t in args.threads)
          + f" {'2t/1t':>7} {'same':>5}")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for side in args.sides:
            for name in args.images:
                rows += measure(args.binary, name, side, work, args.threads, args.search,
                                reference)
    print_bounds(rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
