"""The "Extreme" layers of the benchmark images through the LZMA SDK's encoder,
whose match finder can run on threads of its own, against liblzma's.

For each image and side, the codec's three layers are encoded by the
prototype (prototype.cpp, built by build.sh) as one .xz stream each: once by
liblzma at preset 9, as the codec does today, and by the LZMA SDK's encoder at
the same settings on 1, 2 and 4 threads, each in a process of its own, one
after another. Every stream is checked with lzma.decompress and `xz -t`, and
the SDK's streams on every thread count against each other byte for byte.
Prints a table (size against liblzma's, CPU and wall seconds, the speed-up of
2 threads over 1) and writes the figures as JSON.

    bash bench/lzma_mt/build.sh
    python bench/lzma_mt/prototype.py --sides 2048 4096 --json build/lzma_mt/figures.json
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

THREADS = [1, 2, 4]


def layers(name: str, side: int, seed: int = 20240618) -> list[bytes]:
    """The codec's three raw layers of a benchmark image."""
    import ruxa_cpp
    img = layouts.IMAGES[name](side, np.random.default_rng(seed))
    stream = ruxa_cpp.c_encode_lossy(img, 3, layouts.QUALITY, "Normal", {})
    return [lzma.decompress(x) for x in layouts.models_split(stream)]


def encode(binary: str, args: list[str], raw: bytes, work: str) -> tuple[dict, bytes]:
    """One encode in a process of its own: its figures and its stream, checked."""
    src, dst = os.path.join(work, "layer"), os.path.join(work, "layer.xz")
    with open(src, "wb") as f:
        f.write(raw)
    out = subprocess.run([binary, *args, src, dst], check=True, capture_output=True, text=True)
    with open(dst, "rb") as f:
        xz = f.read()
    if lzma.decompress(xz) != raw:
        raise SystemExit(f"{args}: the stream does not restore the layer")
    subprocess.run(["xz", "-t", dst], check=True)
    return json.loads(out.stdout), xz


def measure(binary: str, name: str, side: int, work: str) -> list[dict]:
    rows = []
    for k, raw in enumerate(layers(name, side)):
        ref, _ = encode(binary, ["liblzma"], raw, work)
        row = {"image": name, "side": side, "layer": k, "bytes": len(raw), "liblzma": ref}
        streams = {}
        for t in THREADS:
            row[f"sdk{t}"], streams[t] = encode(binary, ["sdk", str(t)], raw, work)
        row["same_bytes"] = len(set(streams.values())) == 1
        rows.append(row)
        print_row(row)
    return rows


def print_row(r: dict) -> None:
    sdk = [r[f"sdk{t}"] for t in THREADS]
    print(f"{r['image']:<22} {r['side']:>5} {r['layer']:>2} {r['bytes'] / 2**20:8.1f}"
          f" {sdk[0]['size'] / r['liblzma']['size']:8.5f}"
          f" {r['liblzma']['cpu']:7.1f} {r['liblzma']['wall']:7.1f}"
          + "".join(f" {s['cpu']:7.1f} {s['wall']:7.1f}" for s in sdk)
          + f" {sdk[0]['wall'] / sdk[1]['wall']:6.2f}x {'yes' if r['same_bytes'] else 'NO':>5}",
          flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join("build", "lzma_mt", "prototype"))
    ap.add_argument("--sides", type=int, nargs="+", default=[2048])
    ap.add_argument("--images", nargs="+", default=list(layouts.IMAGES))
    ap.add_argument("--threads", type=int, nargs="+", default=THREADS,
                    help="thread counts of the SDK's encoder, 1 and 2 among them")
    ap.add_argument("--json")
    args = ap.parse_args()
    THREADS[:] = args.threads
    print(f"{'image':<22} {'side':>5} {'L':>2} {'MiB':>8} {'size':>8}"
          f" {'lzma cpu':>7} {'wall':>7}"
          + "".join(f" {f'{t}t cpu':>7} {'wall':>7}" for t in THREADS)
          + f" {'2t/1t':>7} {'same':>5}")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for side in args.sides:
            for name in args.images:
                rows += measure(args.binary, name, side, work)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
