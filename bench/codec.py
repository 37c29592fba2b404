"""The lossy codec's figures: c_encode_lossy and c_decode_lossy on a
photograph-like image against lzma on their own layers and the NumPy
decomposition and reconstruction, and, each in a fresh interpreter, the peak
memory of one call and the throughput of two interpreter threads.
"""
from __future__ import annotations

import lzma
import os
import subprocess
import sys
import tempfile

import numpy as np

import models
import ruxa_cpp
from common import Contender, copy_contenders, expect_same, make_row, measure
from harness import env_with_tests_on_path, photo_like

QUALITY = 5
LEVEL2_PRESET = "Normal"   # any preset name other than "Extreme" selects level 2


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


# ---------------------------------------------------------------------------
# Timing against lzma and NumPy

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
            Contender("enc2", lambda: ruxa_cpp.c_encode_lossy(img, chans, QUALITY, LEVEL2_PRESET,
                                                              meta), heavy=True),
            Contender("comp2", lambda: compress_layers(2), heavy=True),
            Contender("enc9", lambda: ruxa_cpp.c_encode_lossy(img, chans, QUALITY, "Extreme", meta),
                      heavy=True),
            Contender("comp9", lambda: compress_layers(9), heavy=True),
            Contender("np_decomp", lambda: np_decompose(img, QUALITY), heavy=True),
        ]
    if want_decode:
        contenders += [
            Contender("dec", lambda: ruxa_cpp.c_decode_lossy(stream2, side, side, chans, meta),
                      heavy=True),
            Contender("decomp", lambda: [lzma.decompress(c) for c in comp], heavy=True),
            Contender("np_recon", lambda: np_reconstruct(raw, QUALITY, side, side, chans),
                      heavy=True),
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
import codec as bench
import ruxa_cpp
side, what = int(sys.argv[2]), sys.argv[3]
if what in ("encode9", "decode9"):
    # Inputs made elsewhere, so that their making is not in the peak.
    img = np.load(sys.argv[4]) if what == "encode9" else None
    stream = open(sys.argv[4], "rb").read() if what == "decode9" else None
    # VmHWM: the peak of this process alone (ru_maxrss keeps the parent's
    # peak across fork and exec).
    def hwm():
        with open("/proc/self/status") as f:
            return int(next(line for line in f if line.startswith("VmHWM")).split()[1])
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
                             env=env_with_tests_on_path(**env)).stdout.split()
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
