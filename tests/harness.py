"""What the test suite and the benchmark (bench/) share besides the NumPy
models: the repository's root, photograph-like test images and lossy streams
whose layers decode to far more bytes than they hold."""

import lzma
import os
import pathlib
import struct
import zlib

import numpy as np

F32 = np.float32
ROOT = pathlib.Path(__file__).resolve().parents[1]


def photo_like(side: int, rng: np.random.Generator, chans: int = 3) -> np.ndarray:
    """A (chans, side, side) float32 image of 8-bit values: smooth shading, a
    textured region, edges and sensor-like noise."""
    y = np.linspace(0.0, 1.0, side, dtype=F32)[:, None]
    x = np.linspace(0.0, 1.0, side, dtype=F32)[None, :]
    planes = np.empty((chans, side, side), dtype=F32)
    for c in range(chans):
        p = 128 + 60 * (np.sin(F32(2 * np.pi * (1.3 + 0.2 * c)) * x + c)
                        * np.cos(F32(2 * np.pi * 0.9) * y))
        p += 30 * (y - x)
        p += (12 * np.sin(F32(2 * np.pi * side / 24) * x * (1 + 0.3 * y))
              * np.sin(F32(2 * np.pi * side / 31) * y) * (x > 0.5))
        p += 40 * ((x - 0.3) ** 2 + (y - 0.6) ** 2 < 0.02)
        p += rng.standard_normal((side, side), dtype=F32) * F32(2.0)
        np.clip(np.rint(p, out=p), 0, 255, out=planes[c])
    return planes


def env_with_tests_on_path(**overrides: str) -> dict:
    """os.environ with `overrides` and this folder (the NumPy models, this
    module) first on PYTHONPATH, for child interpreters that import them."""
    path = os.pathsep.join(filter(None, [str(ROOT / "tests"), os.environ.get("PYTHONPATH")]))
    return {**os.environ, **overrides, "PYTHONPATH": path}


def photo_pixels(h: int, w: int, chans: int = 3, seed: int = 0) -> np.ndarray:
    """An (h, w, chans) uint8 image (chans up to 4), as the examples read from
    image files: smooth ramps with noise and saturated corners, so that every
    sample range is reached."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + 2 * y) % 256,
                     (3 * x + y) % 256], axis=-1)[:, :, :chans]
    img = np.clip(base + rng.integers(-20, 21, base.shape), 0, 255).astype(np.uint8)
    img[0, 0], img[-1, -1] = 0, 255
    return img


ZERO_CHUNK = 1 << 20  # the bytes of zeros one LZMA2 chunk of zeros_xz holds


def _vli(n: int) -> bytes:
    """n as an .xz variable-length integer."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def _pad4(b: bytes) -> bytes:
    return b + bytes(-len(b) % 4)


def zeros_xz(chunks: int) -> bytes:
    """One .xz stream (one block, no check) of `chunks` times 1 MiB of zero
    bytes in about 220 bytes per chunk: every LZMA2 chunk after the first
    repeats the first one's data with a state reset and no dictionary reset,
    and decodes to the same 1 MiB of zeros."""
    raw = lzma.compress(bytes(ZERO_CHUNK), format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": 0}])
    control = raw[0]
    unpacked = ((control & 0x1F) << 16 | raw[1] << 8 | raw[2]) + 1
    packed = (raw[3] << 8 | raw[4]) + 1
    assert control & 0xE0 == 0xE0 and unpacked == ZERO_CHUNK and raw[6 + packed:] == b"\0"
    again = bytes([0xA0 | control & 0x1F]) + raw[1:5] + raw[6:6 + packed]
    data = raw[:6 + packed] + again * (chunks - 1) + b"\0"
    flags = b"\0\0"  # no check
    header = b"\xfd7zXZ\0" + flags + struct.pack("<I", zlib.crc32(flags))
    # Block header: its size, no sizes recorded, one filter (LZMA2, 1 MiB
    # dictionary), padding, CRC32.
    block = _pad4(bytes([0, 0, 0x21, 1, 16]))
    block = bytes([(len(block) + 4) // 4 - 1]) + block[1:]
    block += struct.pack("<I", zlib.crc32(block))
    body = _pad4(block + data)
    index = _pad4(b"\0" + _vli(1) + _vli(len(block) + len(data)) + _vli(chunks * ZERO_CHUNK))
    index += struct.pack("<I", zlib.crc32(index))
    footer = struct.pack("<I", len(index) // 4 - 1) + flags
    return header + body + index + struct.pack("<I", zlib.crc32(footer)) + footer + b"YZ"


def zeros_stream(first_layer: bytes) -> bytes:
    """A lossy stream of a 16 x 16 image of one channel, quality 8, whose
    layer 0 is `first_layer` (which must hold at least 16 values) and whose
    other layers hold exactly the zeros the image needs."""
    layers = [first_layer, lzma.compress(bytes(96)), lzma.compress(bytes(384))]
    return bytes([0x89]) + b"".join(struct.pack("<I", len(x)) + x for x in layers)
