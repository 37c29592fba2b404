"""The kernel cases: every function other than the lossy codec on inputs of
one size class, each checked bit for bit against its NumPy model and timed
against it and against a plain copy; and the time per element of the
streaming kernels over a range of sizes (--growth).
"""
from __future__ import annotations

import gc
import math
import os
import struct
import zlib
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

import models
import ruxa_cpp
from common import (
    F32,
    NOISE,
    Contender,
    Sizes,
    copy_contenders,
    expect_same,
    fmt_bytes,
    fmt_shape,
    make_row,
    measure,
)
from report import print_growth_row

try:
    import pywt
except ImportError:
    pywt = None

# ---------------------------------------------------------------------------
# Benchmark cases

@dataclass
class Case:
    name: str
    size: str                  # label for the size column
    touched: int               # bytes read + written by one call
    copy_src: np.ndarray       # the input bytes, for the copy references
    module: Contender
    reference: Contender
    check: Callable[[], None]  # raises Mismatch
    allocates: bool = False
    ref_name: str = "NumPy"
    extras: list[Contender] = field(default_factory=list)


def mixed_int16(rng, shape) -> np.ndarray:
    """int16 values: half small (many ties and equal neighbours), half full range."""
    small = rng.integers(0, 4, shape, dtype=np.int16)
    wide = rng.integers(-32768, 32768, shape, dtype=np.int16)
    return np.where(rng.random(shape) < 0.5, small, wide).astype(np.int16)


def restoring(work: np.ndarray, pristine: np.ndarray):
    return lambda: np.copyto(work, pristine)


def _ycocg_case(name: str, a: np.ndarray, dtype_label: str) -> Case:
    """ycocg_forward or ycocg_inverse in place on the pixels `a`, restored
    (untimed) before every module sample; the model returns new pixels."""
    module_fn, model = getattr(ruxa_cpp, name), getattr(models, name)
    m = a.copy()

    def check():
        got = a.copy()
        module_fn(got)
        expect_same(name, "pixels", got, model(a))

    return Case(name, f"{fmt_shape(a.shape)} {dtype_label}", 2 * a.nbytes, a,
                Contender("module", lambda: module_fn(m), restoring(m, a)),
                Contender("reference", lambda: model(a)),
                check)


def case_ycocg_forward(sz: Sizes, rng) -> Case:
    h = max(1, sz.flat // (sz.width * 12))
    a = rng.integers(0, 256, (h, sz.width, 3), dtype=np.int32)
    a[0] = rng.integers(-2 ** 31, 2 ** 31, (sz.width, 3), dtype=np.int64)  # wrap-around row
    return _ycocg_case("ycocg_forward", a, "i32")


def case_ycocg_inverse(sz: Sizes, rng) -> Case:
    h = max(1, sz.flat // (sz.width * 12))
    pix = rng.integers(0, 256, (h, sz.width, 3), dtype=np.int32)
    ruxa_cpp.ycocg_forward(pix)
    a = pix.astype(F32)
    a[0] = rng.standard_normal((sz.width, 3), dtype=F32) * F32(1000)  # non-integer row
    return _ycocg_case("ycocg_inverse", a, "f32")


def case_haar_level(sz: Sizes, rng) -> Case:
    b = (rng.standard_normal((1, 1, sz.side, sz.side), dtype=F32) * F32(100))

    def check():
        got = ruxa_cpp.haar_level(b)
        want = models.haar(b)
        for name, g, w in zip(("LL", "HL", "LH", "HH"), got, want):
            expect_same("haar_level", name, g, w)

    extras = []
    if pywt is not None:
        extras.append(Contender("pywt.dwt2 haar", lambda: pywt.dwt2(b, "haar", axes=(-2, -1))))
    return Case("haar_level", f"{fmt_shape(b.shape)} f32", 2 * b.nbytes, b,
                Contender("module", lambda: ruxa_cpp.haar_level(b)),
                Contender("reference", lambda: models.haar(b)),
                check, allocates=True, extras=extras)


def case_ihaar_level(sz: Sizes, rng) -> Case:
    s = sz.side // 2
    bands = [rng.standard_normal((1, 1, s, s), dtype=F32) * F32(100) for _ in range(4)]
    nbytes = sum(x.nbytes for x in bands)

    def check():
        expect_same("ihaar_level", "plane", ruxa_cpp.ihaar_level(*bands), models.ihaar(*bands))

    extras = []
    if pywt is not None:
        coeffs = (bands[0], tuple(bands[1:]))
        extras.append(Contender("pywt.idwt2 haar",
                                lambda: pywt.idwt2(coeffs, "haar", axes=(-2, -1))))
    return Case("ihaar_level", f"4x {fmt_shape(bands[0].shape)} f32", 2 * nbytes,
                np.concatenate([x.ravel() for x in bands]),
                Contender("module", lambda: ruxa_cpp.ihaar_level(*bands)),
                Contender("reference", lambda: models.ihaar(*bands)),
                check, allocates=True, extras=extras)


def case_calculate_checksum(sz: Sizes, rng) -> Case:
    d = rng.integers(0, 256, sz.flat, dtype=np.uint8)

    def check():
        expect_same("calculate_checksum", "checksum", ruxa_cpp.calculate_checksum(d),
                    models.checksum(d))

    return Case("calculate_checksum", f"{fmt_bytes(d.nbytes)} u8", d.nbytes, d,
                Contender("module", lambda: ruxa_cpp.calculate_checksum(d)),
                Contender("reference", lambda: models.checksum(d)),
                check, extras=[Contender("zlib.adler32", lambda: zlib.adler32(d))])


def case_block_xor(sz: Sizes, rng) -> Case:
    t = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    s = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    m, n = t.copy(), t.copy()

    def check():
        got, want = t.copy(), t.copy()
        ruxa_cpp.block_xor(got, s)
        np.bitwise_xor(want, s, out=want)
        expect_same("block_xor", "t", got, want)

    return Case("block_xor", f"2x {fmt_bytes(t.nbytes)} u8", 3 * t.nbytes,
                np.concatenate([t, s]),
                Contender("module", lambda: ruxa_cpp.block_xor(m, s)),
                Contender("reference", lambda: np.bitwise_xor(n, s, out=n)),
                check)


def case_calculate_frame_diff(sz: Sizes, rng) -> Case:
    p = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    c = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    dm = np.zeros(sz.flat, dtype=F32)
    dn = np.zeros(sz.flat, dtype=F32)

    def check():
        got = np.full(sz.flat, np.nan, dtype=F32)
        want = np.full(sz.flat, np.nan, dtype=F32)
        ruxa_cpp.calculate_frame_diff(p, c, got)
        np.subtract(c, p, out=want, dtype=F32)
        expect_same("calculate_frame_diff", "d", got, want)

    return Case("calculate_frame_diff", f"2x {fmt_bytes(p.nbytes)} u8", 6 * p.nbytes,
                np.concatenate([p, c]),
                Contender("module", lambda: ruxa_cpp.calculate_frame_diff(p, c, dm)),
                Contender("reference", lambda: np.subtract(c, p, out=dn, dtype=F32)),
                check)


def case_select_best_filters(sz: Sizes, rng) -> Case:
    planes = [mixed_int16(rng, (sz.side, sz.side)) for _ in range(4)]
    nbytes = sum(x.nbytes for x in planes)

    def check():
        expect_same("select_best_filters", "choices",
                    ruxa_cpp.select_best_filters(*planes), models.select_best_filters(*planes))

    return Case("select_best_filters", f"4x {fmt_shape(planes[0].shape)} i16",
                nbytes + sz.side, np.concatenate([x.ravel() for x in planes]),
                Contender("module", lambda: ruxa_cpp.select_best_filters(*planes)),
                Contender("reference", lambda: models.select_best_filters(*planes)),
                check, allocates=True)


def case_parse_header(sz: Sizes, rng) -> Case:
    d = rng.integers(0, 256, 17, dtype=np.uint8)
    d[4:8] = 0xFF  # a field with its top bit set

    def check():
        expect_same("parse_header", "fields", ruxa_cpp.parse_header(d), models.parse_header(d))
        expect_same("parse_header", "fields (struct)", ruxa_cpp.parse_header(d),
                    struct.unpack_from("<4xIIBI", d))

    return Case("parse_header", "17 B u8", 17, d,
                Contender("module", lambda: ruxa_cpp.parse_header(d)),
                Contender("reference", lambda: models.parse_header(d)),
                check, allocates=True, ref_name="int.from_bytes",
                extras=[Contender("struct.unpack_from", lambda: struct.unpack_from("<4xIIBI", d))])


def case_paeth_filter(sz: Sizes, rng) -> Case:
    shape = (sz.side, sz.side)
    arr, left, above, above_left = (mixed_int16(rng, shape) for _ in range(4))
    om = np.zeros(shape, dtype=np.int16)
    ins = (arr, left, above, above_left)

    def check():
        got = np.full(shape, 12345, dtype=np.int16)
        ruxa_cpp.paeth_filter(*ins, got)
        expect_same("paeth_filter", "out", got, models.paeth(*ins))

    return Case("paeth_filter", f"5x {fmt_shape(shape)} i16", 5 * arr.nbytes,
                np.concatenate([x.ravel() for x in ins]),
                Contender("module", lambda: ruxa_cpp.paeth_filter(*ins, om)),
                Contender("reference", lambda: models.paeth(*ins)),
                check)


def _tile_setup(sz: Sizes, rng):
    ts = sz.side // 16                    # tile of ts x ts blocks: one plane of `side` samples
    g = ts + ts // 2                      # image of g x g blocks around it
    image = rng.standard_normal((g, 16, g, 16), dtype=F32)
    tile = rng.standard_normal((ts, 16, ts, 16), dtype=F32)
    return ts, g, image, tile, ts // 4


def _tile_case(name: str, sz: Sizes, rng) -> Case:
    """tile_copy (image -> tile buffer) or untile_copy (tile buffer -> image)."""
    ts, g, image, tile, at = _tile_setup(sz, rng)
    args = (at, at, ts, g, g)
    module_fn = getattr(ruxa_cpp, name)
    if name == "tile_copy":
        source, target, label, numpy_fn = image, tile, "tile", models.tile_copy_into
    else:
        source, target, label, numpy_fn = tile, image, "image", models.untile_copy_into
    tm, tn = target.copy(), target.copy()

    def check():
        # A tile inside the grid, and one overhanging the grid corner whose
        # clipped blocks stay as they were.
        clipped = (g - ts // 2, g - ts // 3, ts, g, g)
        for what, where in ((label, args), (f"clipped {label}", clipped)):
            got, want = target.copy(), target.copy()
            module_fn(source, got, *where)
            numpy_fn(source, want, *where)
            expect_same(name, what, got, want)

    return Case(name, f"{fmt_shape(tile.shape)} f32", 2 * tile.nbytes, tile,
                Contender("module", lambda: module_fn(source, tm, *args)),
                Contender("reference", lambda: numpy_fn(source, tn, *args)),
                check)


def case_tile_copy(sz: Sizes, rng) -> Case:
    return _tile_case("tile_copy", sz, rng)


def case_untile_copy(sz: Sizes, rng) -> Case:
    return _tile_case("untile_copy", sz, rng)


def _write_file(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def case_c_save_file(sz: Sizes, rng, tmpdir: str) -> Case:
    arr = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    data = arr.tobytes()
    pm, pn = os.path.join(tmpdir, "save_module.bin"), os.path.join(tmpdir, "save_python.bin")

    def check():
        path = os.path.join(tmpdir, "save_check.bin")
        _write_file(path, b"x" * (len(data) + 100))  # longer old content: must be truncated
        ruxa_cpp.c_save_file(path, data)
        expect_same("c_save_file", "file content", _read_file(path), data)

    return Case("c_save_file", f"{fmt_bytes(len(data))}", 2 * len(data), arr,
                Contender("module", lambda: ruxa_cpp.c_save_file(pm, data)),
                Contender("reference", lambda: _write_file(pn, data)),
                check, ref_name="open().write")


def case_c_load_file(sz: Sizes, rng, tmpdir: str) -> Case:
    arr = rng.integers(0, 256, sz.flat, dtype=np.uint8)
    data = arr.tobytes()
    path = os.path.join(tmpdir, "load.bin")
    _write_file(path, data)

    def check():
        expect_same("c_load_file", "content", ruxa_cpp.c_load_file(path), _read_file(path))
        expect_same("c_load_file", "content vs. written bytes", ruxa_cpp.c_load_file(path), data)

    return Case("c_load_file", f"{fmt_bytes(len(data))}", 2 * len(data), arr,
                Contender("module", lambda: ruxa_cpp.c_load_file(path)),
                Contender("reference", lambda: _read_file(path)),
                check, allocates=True, ref_name="open().read")


CASES = {
    "ycocg_forward": case_ycocg_forward,
    "ycocg_inverse": case_ycocg_inverse,
    "haar_level": case_haar_level,
    "ihaar_level": case_ihaar_level,
    "calculate_checksum": case_calculate_checksum,
    "block_xor": case_block_xor,
    "calculate_frame_diff": case_calculate_frame_diff,
    "select_best_filters": case_select_best_filters,
    "parse_header": case_parse_header,
    "c_save_file": case_c_save_file,
    "c_load_file": case_c_load_file,
    "paeth_filter": case_paeth_filter,
    "tile_copy": case_tile_copy,
    "untile_copy": case_untile_copy,
}
FILE_CASES = ("c_save_file", "c_load_file")


def run_case(case: Case, repeat: int, min_sample: float) -> dict:
    case.check()
    contenders = [case.module, case.reference, *copy_contenders(case.copy_src, case.allocates),
                  *case.extras]
    t = measure(contenders, repeat, min_sample)
    return make_row(case.name, case.size, case.touched, case.copy_src.nbytes, t,
                    case.ref_name, [c.label for c in case.extras])


# ---------------------------------------------------------------------------
# Growth

def growth_contenders(name: str, nbytes: int, rng):
    """(contender, element count) of one streaming kernel on `nbytes` of input."""
    if name == "calculate_checksum":
        d = rng.integers(0, 256, nbytes, dtype=np.uint8)
        return Contender(name, lambda: ruxa_cpp.calculate_checksum(d)), nbytes
    if name == "block_xor":
        t = rng.integers(0, 256, nbytes, dtype=np.uint8)
        s = rng.integers(0, 256, nbytes, dtype=np.uint8)
        return Contender(name, lambda: ruxa_cpp.block_xor(t, s)), nbytes
    if name == "calculate_frame_diff":
        p = rng.integers(0, 256, nbytes, dtype=np.uint8)
        c = rng.integers(0, 256, nbytes, dtype=np.uint8)
        d = np.empty(nbytes, dtype=F32)
        return Contender(name, lambda: ruxa_cpp.calculate_frame_diff(p, c, d)), nbytes
    if name in ("ycocg_forward", "ycocg_inverse"):
        n = max(1, nbytes // 12)
        pix = rng.integers(0, 256, (n, 1, 3), dtype=np.int32)
        if name == "ycocg_forward":
            a = pix
            return Contender(name, lambda: ruxa_cpp.ycocg_forward(a)), 3 * n
        ruxa_cpp.ycocg_forward(pix)
        # Integer-valued floats: repeated inverses stay integral (eventually
        # infinite or NaN, which costs the branch-free kernel nothing), never
        # subnormal.
        a = pix.astype(F32)
        return Contender(name, lambda: ruxa_cpp.ycocg_inverse(a)), 3 * n
    if name == "haar_level":
        n = nbytes // 4
        w = 1 << max(1, int(math.log2(math.isqrt(n))))
        b = rng.standard_normal((1, 1, max(2, n // w), w), dtype=F32)
        return Contender(name, lambda: ruxa_cpp.haar_level(b)), b.size
    raise KeyError(name)


def run_growth(names, sizes, repeat, min_sample, rng) -> list[dict]:
    rows = []
    for nbytes in sizes:
        row = {"bytes": nbytes, "ns_per_element": {}}
        NOISE.case = f"growth copy {fmt_bytes(nbytes)}"
        copy = copy_contenders(rng.integers(0, 256, nbytes, dtype=np.uint8), allocates=False)
        t = measure(copy, repeat, min_sample)
        row["ns_per_element"]["copy"] = t["copy"] / nbytes * 1e9
        del copy
        for name in names:
            NOISE.case = f"growth {name} {fmt_bytes(nbytes)}"
            c, elements = growth_contenders(name, nbytes, rng)
            t = measure([c], repeat, min_sample)
            row["ns_per_element"][name] = t[name] / elements * 1e9
            del c
        gc.collect()
        rows.append(row)
        print_growth_row(names, row)
    return rows
