"""Robustness of ruxa_cpp: memory that does not grow over many calls
(failing ones included), identical results from several interpreter threads,
huge or hostile inputs that end in a correct result or a clean exception, and
regression cases for inputs the fuzzers (fuzz/) turned up.

RUXA_STRESS=1 also runs the cases that need several gigabytes of memory.
"""
import gc
import lzma
import os
import re
import struct
import subprocess
import sys
import threading
import zlib

import numpy as np
import pytest

import models
import ruxa_cpp
from harness import photo_like

STRESS = os.environ.get("RUXA_STRESS") == "1"
# The end of the decoder's message on too few layer values, as a pattern.
PLANAR_HINT = (r"; encode planar \(channel, row, column\) planes padded to multiples of 16 rows "
               r"and columns$")
heavy = pytest.mark.skipif(not STRESS, reason="needs several GB; set RUXA_STRESS=1")

rng = np.random.default_rng(20240611)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def zero_stride(value, shape, dtype):
    """A read-only array of any size backed by a single element."""
    return np.broadcast_to(np.array(value, dtype), shape)


def unaligned(a):
    """A copy of `a` whose data sits one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.ndarray(a.shape, a.dtype, raw, 1)
    out[...] = a
    assert not out.flags.aligned
    return out


def small_stream(chans=1, size=16, quality=0, meta=None):
    img = rng.integers(0, 256, (chans, size, size)).astype(np.float32)
    return ruxa_cpp.c_encode_lossy(img, chans, quality, "", meta or {})


# ---------------------------------------------------------------------------
# Leaks: resident memory stays flat over thousands of calls.

def _leak_calls(tmp_path):
    """(thunk, repetitions) pairs; every thunk builds fresh arguments of tens
    of kilobytes, so a leaked argument, result or temporary adds up to many
    megabytes."""
    path = str(tmp_path / "leak.bin")
    stream = small_stream(chans=2, size=64)
    ro_u8 = np.zeros(4096, np.uint8)
    ro_u8.setflags(write=False)

    def expect(exc, fn, *args):
        def run():
            with pytest.raises(exc):
                fn(*args)
        return run

    return [
        (lambda: ruxa_cpp.ycocg_forward(np.ones((64, 64, 3), np.int32)), 2000),
        (lambda: ruxa_cpp.ycocg_forward(np.ones((64, 64, 3), np.uint8)), 2000),
        (lambda: ruxa_cpp.ycocg_forward(np.ones((64, 64, 3), np.int32)[:, ::2]), 2000),
        (expect(ValueError, ruxa_cpp.ycocg_forward, np.ones((64, 192), np.int32)), 2000),
        (lambda: ruxa_cpp.ycocg_inverse(np.ones((64, 64, 3), np.float32)), 2000),
        (expect(ValueError, ruxa_cpp.ycocg_inverse, bytes(4096)), 2000),
        (lambda: ruxa_cpp.haar_level(np.ones((1, 2, 64, 64), np.float64)), 2000),
        (expect(ValueError, ruxa_cpp.haar_level, np.ones((2, 64, 64), np.float32)), 2000),
        (lambda: ruxa_cpp.ihaar_level(*[np.ones((1, 2, 32, 32), np.float32)] * 4), 2000),
        (expect(ValueError, ruxa_cpp.ihaar_level, np.ones((1, 1, 32, 32), np.float32),
                np.ones((1, 1, 32, 31), np.float32), np.ones((1, 1, 32, 32), np.float32),
                np.ones((1, 1, 32, 32), np.float32)), 2000),
        (lambda: ruxa_cpp.calculate_checksum(np.ones((64, 64), np.int16)), 2000),
        (expect(IndexError, ruxa_cpp.calculate_checksum, np.zeros(0, np.float64)), 2000),
        (lambda: ruxa_cpp.block_xor(np.ones(8192, np.uint8), np.ones(8192, np.float32)), 2000),
        (expect(ValueError, ruxa_cpp.block_xor, ro_u8, np.ones(8192, np.float32)), 2000),
        (lambda: ruxa_cpp.calculate_frame_diff(np.ones(8192, np.int32), np.ones(8192, np.int32),
                                               np.ones(8192, np.float32)), 2000),
        (expect(ValueError, ruxa_cpp.calculate_frame_diff, np.ones(8192, np.int32),
                np.ones(8192, np.int32), np.ones(100, np.float32)), 2000),
        (lambda: ruxa_cpp.select_best_filters(*[np.ones((64, 64), np.int32)] * 4), 2000),
        (expect(IndexError, ruxa_cpp.select_best_filters, np.ones((64, 64), np.int32),
                np.ones((64, 64), np.int32), np.ones((64, 64), np.int32), np.ones(64)), 2000),
        (lambda: ruxa_cpp.parse_header(np.ones(8192, np.float32)), 2000),
        (expect(IndexError, ruxa_cpp.parse_header, np.ones(16, np.float32)), 2000),
        (lambda: ruxa_cpp.paeth_filter(*[np.ones((64, 64), np.int32)] * 5), 2000),
        (expect(ValueError, ruxa_cpp.paeth_filter, *[np.ones((64, 64), np.int16)] * 4,
                np.ones((64, 63), np.int16)), 2000),
        (lambda: ruxa_cpp.tile_copy(np.ones((4, 16, 4, 16)), np.ones((2, 16, 2, 16)),
                                    1, 1, 2, 4, 4), 2000),
        (expect(IndexError, ruxa_cpp.untile_copy, np.ones((2, 16, 2, 16)),
                np.ones((4, 16, 4, 16), np.float32), 3, 3, 2, 8, 8), 2000),
        (expect(TypeError, ruxa_cpp.tile_copy, np.ones((2, 16, 2, 16)), object(), 0, 0, 1, 1, 1),
         2000),
        (lambda: ruxa_cpp.c_encode_lossy(np.ones((2, 64, 64)), 2, 3, "", {}), 300),
        (expect(ValueError, ruxa_cpp.c_encode_lossy, np.ones((2, 64, 64)), 3, 3, "", {}), 2000),
        (lambda: ruxa_cpp.c_decode_lossy(stream, 64, 64, 2, {}), 300),
        (expect(ValueError, ruxa_cpp.c_decode_lossy, stream[:-10], 64, 64, 2, {}), 300),
        (expect(lzma.LZMAError, ruxa_cpp.c_decode_lossy,
                stream[:5] + b"\0" * (len(stream) - 5), 64, 64, 2, {}), 300),
        (expect(ValueError, ruxa_cpp.c_decode_lossy, stream, 64, 128, 2, {}), 300),
        (lambda: ruxa_cpp.c_save_file(path, bytes(32768)), 1000),
        (lambda: ruxa_cpp.c_load_file(path), 1000),
        (expect(RuntimeError, ruxa_cpp.c_load_file, str(tmp_path)), 1000),
    ]


# AddressSanitizer keeps freed memory in quarantine, so resident memory grows
# under it without any leak; the sanitizer run checks memory errors instead.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="resident memory is not meaningful under AddressSanitizer")
def test_memory_does_not_grow_over_many_calls(tmp_path):
    calls = _leak_calls(tmp_path)
    for thunk, _ in calls:  # warm-up: caches, lazy imports, allocator arenas
        for _ in range(50):
            thunk()
    gc.collect()
    before = rss_bytes()
    for thunk, reps in calls:
        for _ in range(reps):
            thunk()
    gc.collect()
    growth = rss_bytes() - before
    # A leak of one argument, result or temporary per call would add well
    # over 16 MB here; allocator noise stays far below that.
    assert growth < 8 << 20, "resident memory grew by %.1f MB" % (growth / 2**20)


# ---------------------------------------------------------------------------
# Codec memory: bounded by the image whatever the stream claims, and all of
# it returned after every call. Each case runs in a fresh interpreter that
# reports the growth of its peak (VmHWM, and VmPeak for a decode) or its
# address space (VmSize).

MEMORY_CHILD = r"""
import sys
import numpy as np
import ruxa_cpp

def status(key):
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith(key)).split()[1]) << 10

what, path = sys.argv[1], sys.argv[2]
if what == "decode":
    w, h, chans = map(int, sys.argv[3:6])
    with open(path, "rb") as f:
        data = f.read()
    before, mapped = status("VmHWM"), status("VmSize")
    try:
        ruxa_cpp.c_decode_lossy(data, w, h, chans, {})
        outcome = "decoded"
    except Exception as err:
        outcome = f"{type(err).__name__}: {err}"
    print(status("VmHWM") - before)
    print(outcome)
    print(status("VmPeak") - mapped)
else:
    img = np.random.default_rng(1).integers(0, 256, (3, 1088, 1920)).astype(np.float32)
    def round_trip():
        ruxa_cpp.c_decode_lossy(ruxa_cpp.c_encode_lossy(img, 3, 5, "Normal", {}), 1920, 1080, 3, {})
    for _ in range(3):
        round_trip()
    # The address space after each of 20 calls, and the middle one of its
    # growths over four calls in a row (17 such windows): a leak grows every
    # window, while the allocator's heaps, grown or trimmed as the threads
    # happen to run, move the reading after a single call either way.
    sizes = [status("VmSize")]
    for _ in range(20):
        round_trip()
        sizes.append(status("VmSize"))
    print(sorted(after - before for before, after in zip(sizes, sizes[4:]))[8])
"""


def _memory_child(what, path="", size=(16, 16, 1), env=None):
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, what, str(path), *map(str, size)],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def _one_layer_stream(layer2, tmp_path):
    """A stream for a 16 x 16 image of one channel whose layer 2 is `layer2`."""
    small = [lzma.compress(bytes(2 * n)) for n in (16, 48)]
    data = bytes([9]) + b"".join(struct.pack("<I", len(x)) + x for x in small + [layer2])
    path = tmp_path / "stream.bin"
    path.write_bytes(data)
    return path


def _dictionary_bomb():
    """64 blocks of zeros, each of its own size around 2.5 MiB, each asking
    for a 64 MiB dictionary: 160 MiB of expansion for an image that needs
    384 bytes of the layer."""
    return models.xz_assemble([models.xz_lzma2_block(bytes((5 << 19) + 4096 * i), 64 << 20)
                               for i in range(64)])


def _garbage_records():
    """An index of a million 12-byte blocks that are garbage."""
    return models.xz_assemble([(b"\x02" + b"\xee" * 11, 12, 1)] * 1_000_000)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="peak memory is not meaningful under AddressSanitizer")
@pytest.mark.parametrize("make, outcome", [
    (_dictionary_bomb, "decoded"),
    (_garbage_records, None),
], ids=["dictionaries-of-many-sizes", "million-records"])
def test_decode_memory_is_bounded_whatever_the_layer_claims(tmp_path, make, outcome):
    layer = make()
    if outcome is None:
        with pytest.raises(lzma.LZMAError) as info:
            lzma.decompress(layer)
        outcome = f"LZMAError: {info.value}"
    growth, got, _ = _memory_child("decode", _one_layer_stream(layer, tmp_path))
    assert got == outcome
    # Two workers, each with one dictionary of at most one block (2.5 MiB),
    # and a listing of the order of the layer's bytes; before the bound, the
    # dictionaries of all blocks stayed (160 MiB) and the listing cost over
    # 80 MiB.
    assert int(growth) < 24 << 20, f"peak grew by {int(growth) / 2**20:.1f} MiB"


def _garbage_block(claimed):
    """A layer of one block whose index claims `claimed` bytes, whose header
    is valid and whose data is garbage."""
    head = bytes([2, 0x00, 0x21, 0x01, 0x00, 0, 0, 0])  # LZMA2, 4 KiB dictionary
    head += struct.pack("<I", zlib.crc32(head))
    data = b"\xe0\xff\xff" + b"\x5a" * 9
    return models.xz_assemble([(head + data, len(head) + len(data), claimed)])


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="peak memory is not meaningful under AddressSanitizer")
def test_stream_that_fails_early_costs_little_memory(tmp_path):
    # A few hundred bytes whose indexes claim the layers of a 16384 x 16384
    # image of three channels (1.5 GiB of values).
    w = h = 16384
    need = [2 * n * (h // 16) * (w // 16) * 3 for n in (16, 48, 192)]
    layers = [_garbage_block(n) for n in need]
    with pytest.raises(lzma.LZMAError) as info:
        lzma.decompress(layers[0])
    stream = bytes([9]) + b"".join(struct.pack("<I", len(x)) + x for x in layers)
    path = tmp_path / "stream.bin"
    path.write_bytes(stream)
    growth, got, _ = _memory_child("decode", path, (w, h, 3))
    assert got == f"LZMAError: {info.value}"
    assert int(growth) < 64 << 20, f"peak grew by {int(growth) / 2**20:.1f} MiB"


def _garbage_blocks(claimed):
    """A layer of blocks of 600 bytes each, whose header is valid and whose
    data is garbage, and whose index claims `claimed` bytes in all: at most
    192 MiB per block, less than such a block could decode to."""
    head = bytes([2, 0x00, 0x21, 0x01, 0x00, 0, 0, 0])  # LZMA2, 4 KiB dictionary
    head += struct.pack("<I", zlib.crc32(head))
    data = b"\xe0\xff\xff" + b"\x5a" * 585
    sizes = [192 << 20] * (claimed // (192 << 20)) + [claimed % (192 << 20)]
    return models.xz_assemble([(head + data, len(head) + len(data), n) for n in sizes if n])


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address space is not meaningful under AddressSanitizer")
@pytest.mark.parametrize("layers", ["true-sizes", "claims-within-the-bytes",
                                    "claims-beyond-the-bytes"])
def test_small_stream_claiming_a_huge_image_maps_what_it_decodes(tmp_path, layers):
    # A stream of a few hundred bytes (or 5 KiB) decoded as a
    # 16384 x 16384 image of three channels: 768 MiB of result, which NumPy
    # maps, and 1.1 GiB of layer values, which the decoder maps only as the
    # layers decode. Its indexes record the layers' true sizes (16 x 16
    # values), or claim the whole image's in blocks that each could decode
    # to that much, or in one garbage block each that could not. Before, a
    # claim mapped the claimed layers at once: the address space grew by
    # 1.1 GiB more than the result.
    w = h = 16384
    need = [2 * n * (h // 16) * (w // 16) * 3 for n in (16, 48, 192)]
    if layers == "true-sizes":
        stream = ruxa_cpp.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, 0, "", {})
        expected = re.escape(f"ValueError: layer 0 holds 16 values, but a {h} x {w} image with 3 "
                             f"channels needs {need[0] // 2}") + PLANAR_HINT
    else:
        make = _garbage_blocks if layers == "claims-within-the-bytes" else _garbage_block
        parts = [make(n) for n in need]
        with pytest.raises(lzma.LZMAError) as info:
            lzma.decompress(parts[0])
        expected = re.escape(f"LZMAError: {info.value}")
        stream = bytes([9]) + b"".join(struct.pack("<I", len(x)) + x for x in parts)
    path = tmp_path / "stream.bin"
    path.write_bytes(stream)
    # Two workers, and one malloc arena: each worker thread's arena would
    # map 128 MiB for a moment.
    _, got, mapped = _memory_child("decode", path, (w, h, 3),
                                   {"RUXA_THREADS": "2", "MALLOC_ARENA_MAX": "1"})
    assert re.fullmatch(expected, got), got
    grown = int(mapped) - w * h * 3
    assert grown < 64 << 20, f"address space grew by {grown / 2**20:.0f} MiB beyond the result"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address space is not meaningful under AddressSanitizer")
def test_repeated_round_trips_return_their_address_space():
    # Layers of 1920 x 1088 x 3 images are not whole pages: a buffer whose
    # tail was not unmapped would leave up to 2 MiB behind on every call.
    (growth,) = _memory_child("round-trips")
    # Four calls' share of 8 MiB per 20 calls: a leak of 410 KiB or more per
    # call fails.
    assert int(growth) < (8 << 20) * 4 // 20, (
        f"address space grew by {int(growth) / 2**20:.1f} MiB over four calls, the middle "
        f"growth of 17 such windows")


def test_failed_allocations_fall_back_or_raise_and_keep_nothing(native_build):
    # tests/native/layer_faults.cpp fails each allocation of a decode and an
    # encode in turn, and every allocation from each on (liblzma's and the
    # workers' included), and checks every outcome.
    exe = native_build.program("layer_faults")
    # The driver replaces malloc itself: no sanitizer runtime may be preloaded.
    done = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300,
                          env=native_build.env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == [
        f"{direction} {way}" for way in ("nth", "from", "workers-from")
        for direction in ("decode", "encode")]
    assert all(line.endswith("nothing kept") for line in lines)


# ---------------------------------------------------------------------------
# Threads: concurrent calls give exactly the single-threaded results.

def _thread_workload():
    img = rng.integers(0, 256, (3, 48, 64)).astype(np.float32)
    rgb = rng.integers(0, 256, (32, 32, 3)).astype(np.int32)
    plane = rng.integers(-40000, 40000, (1, 3, 32, 48)).astype(np.float32)
    res = [rng.integers(-32768, 32768, (40, 40)).astype(np.int16) for _ in range(4)]
    blocked = rng.random((4, 16, 5, 16)).astype(np.float32)
    p = rng.integers(0, 256, 5000).astype(np.uint8)
    c = rng.integers(0, 256, 5000).astype(np.uint8)
    stream = ruxa_cpp.c_encode_lossy(img, 3, 5, "", {"bit10": 1})

    def run():
        out = {}
        out["enc"] = ruxa_cpp.c_encode_lossy(img, 3, 5, "", {"bit10": 1})
        out["dec"] = ruxa_cpp.c_decode_lossy(stream, 60, 45, 3, {"bit10": 1})
        a = rgb.copy()
        ruxa_cpp.ycocg_forward(a)
        f = a.astype(np.float32)
        ruxa_cpp.ycocg_inverse(f)
        out["ycocg"] = (a, f)
        bands = ruxa_cpp.haar_level(plane)
        out["haar"] = bands + (ruxa_cpp.ihaar_level(*bands),)
        o = np.empty((40, 40), np.int16)
        ruxa_cpp.paeth_filter(res[0], res[1], res[2], res[3], o)
        out["paeth"] = o
        out["select"] = ruxa_cpp.select_best_filters(*res)
        t = np.zeros((2, 16, 2, 16), np.float32)
        ruxa_cpp.tile_copy(blocked, t, 2, 3, 2, 4, 5)
        out["tile"] = t
        x = p.copy()
        ruxa_cpp.block_xor(x, c)
        d = np.empty(5000, np.float32)
        ruxa_cpp.calculate_frame_diff(p, c, d)
        out["bytes"] = (x, d, ruxa_cpp.calculate_checksum(c), ruxa_cpp.parse_header(c))
        return out

    return run


def _same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b


def test_threads_get_the_single_threaded_results():
    run = _thread_workload()
    expected = run()
    n_threads, n_iter = 4, 12
    barrier = threading.Barrier(n_threads)
    failures = []

    def worker():
        try:
            barrier.wait()
            for _ in range(n_iter):
                if not _same(run(), expected):
                    failures.append("result differs")
        except BaseException as e:  # reported below, in the main thread
            failures.append(repr(e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker) for _ in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert failures == []


# ---------------------------------------------------------------------------
# Huge inputs: a correct result or MemoryError/ValueError, never a wrapped
# index. Zero-stride views give more than 2^31 elements without the memory.

def test_plane_side_beyond_int32_is_refused():
    b = zero_stride(1.0, (1, 1, 2, 2**31 + 2), np.float32)
    with pytest.raises(ValueError, match=r"^plane side of 2147483650 samples exceeds 2147483647$"):
        ruxa_cpp.haar_level(b)
    img = zero_stride(1.0, (1, 1, 2**31), np.float32)
    with pytest.raises(ValueError, match=r"^plane side of 2147483648 samples exceeds 2147483647$"):
        ruxa_cpp.c_encode_lossy(img, 1, 0, "", {})


def test_band_side_beyond_int32_is_refused():
    band = zero_stride(1.0, (1, 1, 1, 2**31), np.float32)
    with pytest.raises((MemoryError, ValueError)):
        ruxa_cpp.ihaar_level(band, band, band, band)


@pytest.mark.parametrize("shape", [(2**31, 1), (1, 2**31), (2**40, 0)])
def test_filter_rows_beyond_int32_overflow(shape):
    r = zero_stride(0, shape, np.int16)
    with pytest.raises(OverflowError, match=r"^filter input is too large$"):
        ruxa_cpp.select_best_filters(r, r, r, r)


@pytest.mark.parametrize("w, h, chans", [
    (2**31 - 1, 2**31 - 1, 1),
    (2**31 - 1, 16, 1),
    (16, 2**31 - 1, 3),
    (2**31 - 1, 2**31 - 1, 2**31 - 1),
])
def test_decode_with_huge_sides_raises_cleanly(w, h, chans):
    with pytest.raises((MemoryError, ValueError)):
        ruxa_cpp.c_decode_lossy(small_stream(), w, h, chans, {})


def test_decode_counts_needed_values_without_wrapping():
    # 134217728 block columns of 16 values: 2^31, one past the int32 range.
    with pytest.raises(ValueError, match=r"^layer 0 holds 16 values, but a 1 x 2147483647 image "
                       r"with 1 channels needs 2147483648" + PLANAR_HINT):
        ruxa_cpp.c_decode_lossy(small_stream(), 2**31 - 1, 1, 1, {})


def test_decode_huge_sides_with_no_channel_is_empty():
    out = ruxa_cpp.c_decode_lossy(small_stream(), 2**31 - 1, 2**31 - 1, 0, {})
    assert out.shape == (2**31 - 1, 2**31 - 1, 0) and out.dtype == np.uint8


def test_tile_far_inside_a_huge_image():
    image = zero_stride(3.5, (2**31 - 1, 16, 1024, 16), np.float32)
    tile = np.zeros((2, 16, 2, 16), np.float32)
    ruxa_cpp.tile_copy(image, tile, 2**31 - 2, 1000, 2, 2**31 - 1, 2**31 - 1)
    # Only block row 2^31 - 2 lies inside the grid: the second row is clipped.
    assert (tile[0] == 3.5).all() and (tile[1] == 0).all()


@pytest.mark.parametrize("call, expected", [
    (lambda: ruxa_cpp.parse_header(zero_stride(1, (2**44,), np.uint8)),
     (0x01010101, 0x01010101, 1, 0x01010101)),
    (lambda: ruxa_cpp.calculate_checksum(zero_stride(1, (2**44,), np.uint8)),
     2**44 % 4294967295),
    (lambda: ruxa_cpp.block_xor(np.zeros(3, np.uint8), zero_stride(5, (2**44,), np.uint8)),
     None),
], ids=["parse_header", "checksum", "block_xor"])
def test_huge_zero_stride_inputs(call, expected):
    try:
        assert call() == expected
    except MemoryError:
        pass


@heavy
def test_stress_haar_plane_beyond_2_pow_31_samples():
    h, w = 2**16, 2**15 + 2  # 2^31 + 2^17 samples
    try:
        bands = ruxa_cpp.haar_level(zero_stride(2.0, (1, 1, h, w), np.float32))
    except MemoryError:
        return
    ll, hl, lh, hh = bands
    assert ll.shape == (1, 1, h // 2, w // 2)
    assert (ll[0, 0, -1] == 2).all() and (ll[0, 0, ::4097] == 2).all()
    assert (hh[0, 0, -1] == 0).all()


@heavy
def test_stress_filter_selection_beyond_2_pow_31_samples():
    r0 = zero_stride(1, (2**16, 2**15 + 1), np.int16)
    r1 = zero_stride(0, (2**16, 2**15 + 1), np.int16)
    try:
        out = ruxa_cpp.select_best_filters(r0, r0, r1, r0)
    except MemoryError:
        return
    assert out.shape == (2**16,) and (out == 2).all()


@heavy
def test_stress_checksum_beyond_2_pow_32_bytes():
    n = 2**32 + 5
    try:
        got = ruxa_cpp.calculate_checksum(zero_stride(255, (n,), np.uint8))
    except MemoryError:
        return
    assert got == (255 * n) % 4294967295


@heavy
def test_stress_encode_plane_beyond_2_pow_31_samples():
    img = zero_stride(7.0, (1, 2**16, 2**15 + 16), np.float32)
    try:
        stream = ruxa_cpp.c_encode_lossy(img, 1, 0, "", {})
    except MemoryError:
        return
    assert stream[0] == 0x09


# ---------------------------------------------------------------------------
# Regressions from fuzzing.

def test_filter_selection_never_reads_past_empty_planes():
    # Planes of shape (4, 4, 0) hold no residual, but their data pointers lie
    # inside a buffer of large residuals: reading it would pick plane 1.
    buf = np.full(64, 200, np.int16)
    zeros = np.zeros(64, np.int16)
    planes = [np.lib.stride_tricks.as_strided(src, (4, 4, 0), (8, 2, 2))
              for src in (buf, zeros, buf, buf)]
    try:
        out = ruxa_cpp.select_best_filters(*planes)
    except (ValueError, IndexError):
        return
    assert out.tolist() == [0, 0, 0, 0]


def _unaligned_cases():
    img = rng.integers(0, 256, (1, 32, 32)).astype(np.float32)
    plane = rng.integers(-99, 99, (1, 2, 8, 8)).astype(np.float32)
    res = [rng.integers(-999, 999, (9, 7)).astype(np.int16) for _ in range(4)]
    rgb = rng.integers(0, 256, (5, 7, 3)).astype(np.int32)
    blocked = rng.random((2, 16, 2, 16)).astype(np.float32)
    p = rng.integers(0, 256, 77).astype(np.uint8)

    def diff(d):
        ruxa_cpp.calculate_frame_diff(p, p[::-1].copy(), d)
        return d

    def fwd(a):
        ruxa_cpp.ycocg_forward(a)
        return a

    def inv(a):
        ruxa_cpp.ycocg_inverse(a)
        return a

    def paeth(o):
        ruxa_cpp.paeth_filter(*res, o)
        return o

    def tile(t):
        ruxa_cpp.untile_copy(blocked[:1, :, :1], t, 1, 1, 1, 2, 2)
        return t

    return [
        ("haar_level", ruxa_cpp.haar_level, plane),
        ("ihaar_level", lambda b: ruxa_cpp.ihaar_level(b, b, b, b), plane),
        ("select_best_filters", lambda r: ruxa_cpp.select_best_filters(r, res[1], r, res[3]),
         res[0]),
        ("paeth_filter", paeth, np.zeros((9, 7), np.int16)),
        ("ycocg_forward", fwd, rgb),
        ("ycocg_inverse", inv, rgb.astype(np.float32)),
        ("calculate_frame_diff", diff, np.zeros(77, np.float32)),
        ("untile_copy", tile, blocked),
        ("c_encode_lossy", lambda a: ruxa_cpp.c_encode_lossy(a, 1, 4, "", {}), img),
    ]


@pytest.mark.parametrize("name, fn, arg", _unaligned_cases(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_unaligned_arrays_give_the_aligned_results(name, fn, arg):
    expected = fn(arg.copy())
    got = fn(unaligned(arg))
    assert _same(got, expected)


def test_empty_bands_and_layers_round_trip():
    # Planes too small for any level-2 band, and a stream with no channel:
    # every layer is empty.
    tiny = ruxa_cpp.c_encode_lossy(np.full((1, 2, 2), 9.0, np.float32), 1, 0, "", {})
    none = ruxa_cpp.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 0, 0, "", {})
    assert ruxa_cpp.c_decode_lossy(none, 16, 16, 0, {}).shape == (16, 16, 0)
    with pytest.raises(ValueError, match=r"^layer 0 holds 0 values, but a 2 x 2 image with 1 "
                       r"channels needs 16" + PLANAR_HINT):
        ruxa_cpp.c_decode_lossy(tiny, 2, 2, 1, {})


def test_decompressor_input_stays_valid_after_the_call(monkeypatch):
    # The decoder hands each compressed layer to whatever `lzma` module the
    # interpreter has; an object it passes must stay valid if kept.
    real = lzma
    kept = []

    class Decompressor:
        def __init__(self):
            self._d = real.LZMADecompressor()

        def decompress(self, data, max_length=-1):
            kept.append(data)
            return self._d.decompress(data, max_length)

        def __getattr__(self, name):
            return getattr(self._d, name)

    class FakeLzma:
        LZMADecompressor = Decompressor
        LZMAError = real.LZMAError
        compress = staticmethod(real.compress)
        decompress = staticmethod(real.decompress)

    # A .lzma layer is not the native decoder's: it goes to that module.
    native = small_stream()
    n0 = int.from_bytes(native[1:5], "little")
    layer0 = real.compress(real.decompress(native[5:5 + n0]), format=real.FORMAT_ALONE)
    rest = native[5 + n0:]
    stream = bytes(bytearray(native[:1] + len(layer0).to_bytes(4, "little") + layer0 + rest))
    size = len(stream)  # a private object, freed below
    monkeypatch.setitem(sys.modules, "lzma", FakeLzma)
    ruxa_cpp.c_decode_lossy(stream, 16, 16, 1, {})
    monkeypatch.setitem(sys.modules, "lzma", real)
    del stream
    junk = [bytes([7]) * size for _ in range(64)]  # takes over the freed memory
    assert bytes(kept[0]) == layer0
    del junk


# ---------------------------------------------------------------------------
# The codec without the interpreter lock.

def test_concurrent_large_encodes_give_the_serial_results():
    images = [photo_like(640, np.random.default_rng(seed), 3) for seed in (1, 2)]
    serial = [ruxa_cpp.c_encode_lossy(img, 3, 5, "", {}) for img in images]
    decoded = [ruxa_cpp.c_decode_lossy(s, 640, 640, 3, {}) for s in serial]
    results = {}
    barrier = threading.Barrier(2)

    def work(i):
        barrier.wait()
        s = ruxa_cpp.c_encode_lossy(images[i], 3, 5, "", {})
        results[i] = (s, ruxa_cpp.c_decode_lossy(s, 640, 640, 3, {}))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert results[i][0] == serial[i]
        np.testing.assert_array_equal(results[i][1], decoded[i])


@pytest.mark.parametrize("call", ["encode", "decode", "save", "load"])
def test_other_threads_run_during_codec_and_file_work(call, tmp_path):
    img = photo_like(1024, np.random.default_rng(3), 3)
    stream = ruxa_cpp.c_encode_lossy(img, 3, 5, "Extreme", {}) if call == "decode" else None
    path = str(tmp_path / "f.bin")
    blob = os.urandom(64 << 20)
    if call == "load":
        ruxa_cpp.c_save_file(path, blob)
    run = {
        "encode": lambda: ruxa_cpp.c_encode_lossy(img, 3, 5, "Extreme", {}),
        "decode": lambda: ruxa_cpp.c_decode_lossy(stream, 1024, 1024, 3, {}),
        "save": lambda: ruxa_cpp.c_save_file(path, blob),
        "load": lambda: ruxa_cpp.c_load_file(path),
    }[call]
    ticks = [0]
    seen = {}
    done = threading.Event()

    def worker():
        before = ticks[0]
        run()
        seen["during"] = ticks[0] - before
        done.set()

    t = threading.Thread(target=worker)
    t.start()
    while not done.is_set():
        ticks[0] += 1
    t.join()
    assert seen["during"] > 0

