"""Coverage-guided fuzzing of c_decode_lossy (atheris + libFuzzer, ASan/UBSan).

Build the instrumented module into its own directory (the installed module
is left alone) and run, from the repository root:

    fuzz/ci.sh build     # clang ASan+UBSan+fuzzer-no-link module in build/fuzz
    FUZZ_SECONDS=60 fuzz/ci.sh fuzz

fuzz/ci.sh holds the exact compile and run lines (preloaded
asan_with_fuzzer.so, PYTHONMALLOC=malloc, sanitizer options).

Replay one input without the fuzzer, with any
build of the module:

    PYTHONPATH=fuzz python3 fuzz/fuzz_decode.py --replay FILE

Input layout: one flag byte, then w, h and chans (a selector byte and four
raw bytes each), then the stream material. Flag bits 0-2 choose `meta`,
bits 4-5 how the rest becomes a stream: as it is (seeds are valid streams
made by c_encode_lossy, so mutations start from real streams), re-framed
with correct layer lengths, or as raw band values compressed here.
"""
import lzma
import os
import struct
import sys

import numpy as np

import ruxa_cpp
from fuzzlib import EvilKey, Reader, main

INTERESTING = [0, 1, -1, 2, 15, 16, 17, 31, 32, 33, -15, -16, -17, -32, 255, 256,
               65535, 65536, 1 << 24, 2**31 - 1, -2**31, 2**31 - 15, 2**31 - 16,
               -(2**31 - 1), 2**30, 46341, 2**28]

# A call may allocate at most about this many bytes (result plus planes);
# sizes whose allocation the system refuses outright are kept as they are.
CAP = 1 << 26
REFUSED = 1 << 36


def draw_int(r, small):
    sel, raw = r.u8(), r.u32()
    if sel < 160:
        return raw % small
    if sel < 224:
        return struct.unpack("<i", struct.pack("<I", raw))[0]
    return INTERESTING[sel % len(INTERESTING)]


class DictSub(dict):
    def __contains__(self, key):
        raise RuntimeError("__contains__ must not be needed")


def make_meta(flags):
    bit10 = flags & 1
    variant = (flags >> 1) & 3
    if variant == 0:
        return {"bit10": 1} if bit10 else {}
    if variant == 1:
        return DictSub({"bit10": None} if bit10 else {"bit1": 0})
    if variant == 2:
        return {"bit10": False, 7: 8} if bit10 else {b"bit10": 1, "Bit10": 1}
    meta = {}
    meta[EvilKey(meta, bit10)] = 1
    return meta


def compress_part(part, how):
    if how == 0:
        return lzma.compress(part, preset=0)
    if how == 1:
        return lzma.compress(part, format=lzma.FORMAT_ALONE, preset=0)
    if how == 2:  # two concatenated streams
        half = len(part) // 2
        return lzma.compress(part[:half], preset=0) + lzma.compress(part[half:], preset=0)
    if how == 3:  # a stream followed by garbage
        return lzma.compress(part, preset=0) + part[:7]
    return part  # not compressed at all


def build_stream(r, mode):
    if mode == 1:  # the rest as three layers with correct lengths
        head = r.u8()
        cut1, cut2 = r.u16(), r.u16()
        body = r.rest()
        cut1, cut2 = sorted((cut1 % (len(body) + 1), cut2 % (len(body) + 1)))
        parts = [body[:cut1], body[cut1:cut2], body[cut2:]]
    elif mode == 2:  # raw band values, compressed here
        head = r.u8()
        hows = [r.u8() % 5 for _ in range(3)]
        cut1, cut2 = r.u16(), r.u16()
        body = r.rest()
        cut1, cut2 = sorted((cut1 % (len(body) + 1), cut2 % (len(body) + 1)))
        raw = [body[:cut1], body[cut1:cut2], body[cut2:]]
        parts = [compress_part(p, h) for p, h in zip(raw, hows)]
    else:
        return r.rest()
    out = bytearray([head])
    for p in parts:
        out += struct.pack("<I", len(p)) + p
    return bytes(out)


def test_one_input(data):
    r = Reader(data)
    flags = r.u8()
    w, h, chans = draw_int(r, 300), draw_int(r, 300), draw_int(r, 6)
    if w > 0 and h > 0 and chans > 0:
        planes = ((h + 15) // 16) * ((w + 15) // 16) * 2304
        total = w * h * chans
        if (total > CAP or planes > CAP) and total < REFUSED:
            w, h, chans = w % 512, h % 512, chans % 8
    mode = (flags >> 4) & 3
    stream = build_stream(r, mode)
    meta = make_meta(flags)
    try:
        out = ruxa_cpp.c_decode_lossy(stream, w, h, chans, meta)
    except Exception:
        return
    assert out.dtype == np.uint8 and out.shape == (h, w, chans), (out.dtype, out.shape)
    assert out.flags.c_contiguous


def write_seeds(directory):
    """Valid streams, prefixed with parameters that decode them."""
    rng = np.random.default_rng(7)

    def param(v):
        return bytes([0]) + struct.pack("<I", v)

    cases = [
        (np.full((1, 16, 16), 128, np.float32), 1, 0, {}, 16, 16),
        (rng.integers(0, 256, (3, 32, 48)).astype(np.float32), 3, 7, {}, 48, 32),
        (rng.integers(0, 1024, (2, 16, 32)).astype(np.float32), 2, 15, {"bit10": 1}, 30, 12),
        (rng.integers(0, 256, (1, 16, 16)).astype(np.float32), 1, 3, {}, 12, 10),
        (np.zeros((1, 16, 16), np.float32), 0, 0, {}, 16, 16),
    ]
    os.makedirs(directory, exist_ok=True)
    for i, (img, chans, quality, meta, w, h) in enumerate(cases):
        stream = ruxa_cpp.c_encode_lossy(img, chans, quality, "", meta)
        flags = 1 if meta else 0
        blob = bytes([flags]) + param(w) + param(h) + param(chans) + stream
        with open(os.path.join(directory, f"seed{i}"), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-seeds"]:
        write_seeds(sys.argv[2])
    else:
        main(test_one_input)
