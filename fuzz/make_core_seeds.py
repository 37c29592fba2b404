"""Writes the native decoder targets' seeds of small streams whose layers
have three blocks each (fuzz/corpus/core/three_blocks_*).

Each seed is the targets' four bytes (width, height, channels, flags: see
fuzz/fuzz_decoder_core.cpp), then a lossy stream: the header byte and three
.xz layers, each compressed by the xz tool in three blocks. The layers hold
exactly the values the image needs, synthetic but shaped like real bands (a
smooth level-2 LL band, sparse small details), so that the seed decodes and
rebuilds the image. Run from the repository root:

    python3 fuzz/make_core_seeds.py
"""
import os
import struct
import subprocess

import numpy as np

# (width, height, channels, bit10, workers): every image has three blocks
# per layer; those 129 rows or more high are rebuilt in three runs of rows.
SEEDS = [
    (16, 144, 3, False, 3),
    (32, 159, 1, True, 4),
    (159, 40, 2, False, 2),
    (48, 136, 3, False, 4),
]
QUALITY = 9


def layer_values(w, h, chans):
    """Values of the three layers an h x w image of `chans` channels needs."""
    cells = -(-h // 16) * -(-w // 16) * chans
    return 16 * cells, 48 * cells, 192 * cells


def make_layers(w, h, chans, rng):
    n0, n1, n2 = layer_values(w, h, chans)
    ll = np.linspace(0, 4000, n0) + rng.normal(0, 40, n0)
    details = [rng.integers(-3, 4, n) * (rng.random(n) < 0.2) for n in (n1, n2)]
    return [a.astype("<i2").tobytes() for a in (ll, *details)]


def compress_in_three_blocks(raw):
    block = -(-len(raw) // 3)
    return subprocess.run(
        ["xz", "-2", "--format=xz", "--check=crc64", f"--block-size={block}", "-c"],
        input=raw, capture_output=True, check=True).stdout


def main():
    rng = np.random.default_rng(23)
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "core")
    for w, h, chans, bit10, workers in SEEDS:
        flags = int(bit10) | (workers - 1) << 2
        stream = bytes([QUALITY * 16 + 9])
        for raw in make_layers(w, h, chans, rng):
            layer = compress_in_three_blocks(raw)
            stream += struct.pack("<I", len(layer)) + layer
        name = f"three_blocks_{w}x{h}x{chans}{'_bit10' if bit10 else ''}_{workers}workers"
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(bytes([w, h, chans, flags]) + stream)
        print(name, len(stream) + 4, "bytes")


if __name__ == "__main__":
    main()
