"""Coverage-guided fuzzing of all sixteen module functions with hostile
arguments (atheris + libFuzzer, ASan/UBSan).

Every dtype, 0-d and empty arrays, huge extents with zero size, negative,
zero (broadcast) and large strides on a shared buffer (so arguments overlap
each other), unaligned views, read-only arrays, arrays smaller than their
partners, non-arrays, out-of-range integers, wrong argument counts and
keywords. Any Python exception is an acceptable answer; only a crash or a
sanitizer report is a finding. The file functions only ever see paths inside
a private temporary directory.

Build and run (fuzz/ci.sh does both), from the repository root:

    fuzz/ci.sh build     # clang ASan+UBSan+fuzzer-no-link module in build/fuzz
    FUZZ_SECONDS=60 fuzz/ci.sh fuzz

fuzz/ci.sh holds the exact compile and run lines (preloaded
asan_with_fuzzer.so, PYTHONMALLOC=malloc, sanitizer options).

Replay one input without the fuzzer, with any build of the module:

    PYTHONPATH=fuzz python3 fuzz/fuzz_calls.py --replay FILE

RUXA_FUZZ_ALIGNED=1 keeps every generated view aligned to its element size.
"""
import array
import lzma
import os
import shutil
import struct
import sys
import tempfile

import numpy as np

import ruxa_cpp
from fuzzlib import EvilKey, Reader, main

ALIGNED_ONLY = os.environ.get("RUXA_FUZZ_ALIGNED") == "1"
BUFFER_BYTES = 4096

DTYPES = [np.dtype(t) for t in (
    "?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8",
    "c8", "c16", ">i2", ">i4", ">f4", ">f8", "S2", "U1", "O", "M8[s]", "V4")]

# Extents for arrays that hold no element: the other axes may be huge.
HUGE = [1, 2, 16, 2**31 - 1, 2**31, 2**32 + 1, 2**40, 2**62]

INTS = [0, 1, -1, 2, 3, 4, 5, 7, 15, 16, 17, 255, 256, 2**31 - 1, -2**31,
        2**31, -2**31 - 1, 2**63, True, False]


class Index:
    """An integer-like object with a hostile __index__."""

    def __init__(self, mode):
        self.mode = mode

    def __index__(self):
        if self.mode == 0:
            return 5
        if self.mode == 1:
            return 2**40
        raise ZeroDivisionError("no index")


class BadArray:
    """An array-like whose conversion fails or lies."""

    def __init__(self, mode):
        self.mode = mode

    def __array__(self, dtype=None, copy=None):
        if self.mode == 0:
            raise RuntimeError("no array")
        if self.mode == 1:
            return "not an array"
        return np.ones((2, 2, 2, 2), dtype=dtype or np.float64)


class BadSeq:
    """A sequence that fails half-way through."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        if i >= 2:
            raise KeyError(i)
        return i


NON_ARRAYS = [None, 0, 3.5, "abc", b"abc", [1, 2, 3], [[1, 2], [3]],
              [[[[1.0]]]], object(), {}, 2**70, float("nan"), complex(1, 2),
              BadSeq(), BadArray(0), BadArray(1), BadArray(2)]


class Call:
    """State of one fuzz call: the input reader, one shared writable buffer
    that every strided view is cut from, and a base shape the arrays of the
    call are derived from (so that they mostly fit together)."""

    def __init__(self, r, tmpdir):
        self.r = r
        self.tmpdir = tmpdir
        fill = r.take(r.below(64))
        self.buf = np.frombuffer((fill or b"\x01") * (BUFFER_BYTES // max(1, len(fill)) + 1),
                                 np.uint8)[:BUFFER_BYTES].copy()
        self.base = [r.below(6) for _ in range(5)]
        self.made = []

    # ---- arrays --------------------------------------------------------
    def shape(self, ndim):
        r = self.r
        shape = []
        for k in range(ndim):
            sel = r.u8()
            if sel < 150:
                n = self.base[k % 5]
            elif sel < 200:
                n = self.base[k % 5] + (1 if sel & 1 else -1)
            elif sel < 230:
                n = 16
            else:
                n = sel % 9
            shape.append(max(0, n))
        return tuple(shape)

    def dtype(self, native):
        r = self.r
        return native if r.u8() < 150 else r.pick(DTYPES)

    def filled(self, shape, dtype):
        n = int(np.prod(shape, dtype=np.int64))
        raw = self.r.take(min(n * max(dtype.itemsize, 1), 256))
        if dtype.kind in "OSUMV":
            a = np.zeros(shape, dtype)
            if dtype.kind == "O" and n:
                a.flat[:] = [self.r.pick(INTS) for _ in range(min(n, 8))] * (n // min(n, 8) + 1)
                a = a.reshape(shape)
            return a
        size = dtype.itemsize
        whole = len(raw) // size * size or size
        pattern = np.frombuffer(raw.ljust(size, b"\0")[:whole], dtype)
        return np.resize(pattern, shape).astype(dtype)

    def strided(self, ndim, dtype, shape=None):
        """A writable view of the shared buffer with hostile strides, always
        inside the buffer (numpy checks the bounds when building it)."""
        r = self.r
        if dtype.kind in "OV" or dtype.itemsize == 0:
            dtype = np.dtype("f4")
        item = dtype.itemsize
        shape = list(self.shape(ndim) if shape is None else shape)
        choices = [item, -item, 0, 2 * item, -2 * item, 16 * item, 64 * item, -64 * item,
                   item + 1, 3]
        strides = [r.pick(choices) for _ in shape]
        if ALIGNED_ONLY:
            strides = [s - s % item if s > 0 else -((-s) - (-s) % item) for s in strides]
        for _ in range(8):
            if 0 in shape:
                lo, hi = 0, 0
            else:
                lo = sum(min(0, s * (n - 1)) for s, n in zip(strides, shape))
                hi = sum(max(0, s * (n - 1)) for s, n in zip(strides, shape)) + item
            if hi - lo <= BUFFER_BYTES:
                break
            shape = [max(1, n // 2) for n in shape]
        else:
            return np.zeros([min(n, 4) for n in shape], dtype)
        room = BUFFER_BYTES - (hi - lo)
        offset = -lo + r.below(room + 1)
        if ALIGNED_ONLY:
            offset -= offset % item
            if offset + lo < 0:
                offset += item
        try:
            return np.ndarray(tuple(shape), dtype, self.buf, offset, tuple(strides))
        except (ValueError, TypeError):
            return np.zeros(shape, dtype)

    def array(self, native, ndim):
        sel = self.r.u8()
        if self.made and sel < 32:
            return self.r.pick(self.made)  # the very same object again
        try:
            if self.made and sel < 80 and all(a.size <= 1 << 16 for a in self.made):
                # Another array of the shape of an earlier one.
                like = self.r.pick(self.made)
                dtype = self.dtype(native)
                if self.r.flag():
                    a = self.filled(like.shape, dtype)
                else:
                    a = self.strided(like.ndim, dtype, like.shape)
            else:
                a = self._array(native, ndim)
        except (ValueError, TypeError, OverflowError, MemoryError):
            # numpy refused the construction itself (for instance an empty
            # shape whose extents overflow); any small array will do.
            a = np.zeros(3, native)
        if isinstance(a, np.ndarray):
            self.made.append(a)
        return a

    def _array(self, native, ndim):
        r = self.r
        kind = r.u8() % 16
        want = ndim if r.u8() < 200 else r.below(6)
        dtype = self.dtype(native)
        if kind <= 4:
            a = self.filled(self.shape(want), dtype)
        elif kind <= 7:
            a = self.strided(max(want, 1), dtype)
        elif kind == 8:  # no element, huge extents elsewhere
            shape = [r.pick(HUGE) for _ in range(max(want, 1))]
            shape[r.below(len(shape))] = 0
            a = np.empty(shape, dtype)
        elif kind == 9:  # zero-stride view of a small array: read-only
            small = self.filled(self.shape(1) or (1,), dtype)
            shape = list(self.shape(want))
            if r.flag() and shape:
                shape[r.below(len(shape))] = r.pick([2**40, 2**46])
            total = int(np.prod(shape, dtype=object))
            if 1 << 22 < total < 1 << 40:
                shape = [min(n, 16) for n in shape]
            try:
                a = np.broadcast_to(small.reshape(-1)[:1] if small.size else small, shape)
            except ValueError:
                a = small
        elif kind == 10:
            a = np.asfortranarray(self.filled(self.shape(want), dtype))
        elif kind == 11:
            a = self.filled(self.shape(want), dtype)
            a = a[..., ::-1] if a.ndim else a
            a = a.T
        elif kind == 12:
            if dtype.kind not in "SUMV":
                a = np.array(self.r.pick(INTS[:13]), dtype=dtype)
            else:
                a = np.zeros((), dtype)
        elif kind == 13:
            return r.pick(NON_ARRAYS)
        elif kind == 14:
            a = np.ma.masked_array(self.filled(self.shape(want), dtype))
        else:
            a = self.filled(self.shape(want), dtype)
            a.setflags(write=False)
        if r.u8() < 24 and isinstance(a, np.ndarray):
            a = a.view()
            a.setflags(write=False)
        return a

    def buffer(self):
        """An argument for ycocg_inverse: anything with (or without) a buffer."""
        r = self.r
        kind = r.u8() % 8
        n = r.below(40)
        if kind == 0:
            return self.array(np.dtype("f4"), 3)
        if kind == 1:
            return bytes(4 * n)
        if kind == 2:
            return bytearray(4 * n)
        if kind == 3:
            shift = 0 if ALIGNED_ONLY else r.below(2)
            m = memoryview(bytearray(4 * n + 1))[shift:][: 4 * n].cast("f")
            return m
        if kind == 4:
            m = memoryview(bytearray(4 * n)).cast("f")
            return m[:: r.pick([1, 2, -1])]
        if kind == 5:
            return array.array(r.pick("fdbhi"), [1] * n)
        if kind == 6:
            return np.float32(2.5)
        return self.strided(r.below(4) + 1, np.dtype("f4"))

    # ---- scalars -------------------------------------------------------
    def integer(self, small):
        r = self.r
        sel = r.u8()
        if sel < 140:
            return r.below(small)
        if sel < 200:
            return r.pick(INTS)
        if sel < 230:
            return struct.unpack("<i", r.take(4).ljust(4, b"\0"))[0]
        return r.pick([2.0, "3", None, np.int64(3), np.float32(1), Index(0), Index(1),
                       Index(2), np.uint8(200)])

    def text(self):
        return self.r.pick(["Extreme", "", "x", "extreme", "Extreme ", b"Extreme",
                            bytearray(b"Extreme"), "\ud800", None, 5, "\u00e9"])

    def meta(self):
        r = self.r
        sel = r.u8() % 6
        if sel == 0:
            return {}
        if sel == 1:
            return {"bit10": r.flag()}
        if sel in (2, 3):
            d = {}
            d[EvilKey(d, sel - 2)] = 1
            return d
        if sel == 4:
            return [("bit10", 1)]
        return {"bit10": None, 1: 2}

    def data(self):
        r = self.r
        sel = r.u8() % 6
        blob = r.take(r.below(600))
        if sel == 0:
            return bytearray(blob)
        if sel == 1:
            return memoryview(blob)
        if sel == 2:
            return blob.decode("latin-1")
        if sel == 3 and blob:  # a stream framed by hand from the input
            return bytes([blob[0]]) + b"".join(
                struct.pack("<I", len(blob[1:][k::3])) + blob[1:][k::3] for k in range(3))
        return blob

    def path(self):
        r = self.r
        sel = r.u8() % 8
        raw = r.take(r.below(24))
        name = bytes(c for c in raw if c not in b"/") or b"f"
        if name in (b".", b".."):
            name = b"f" + name
        base = self.tmpdir.encode()
        if sel == 0:
            return self.tmpdir  # a directory
        if sel == 1:
            return base + b"/missing/" + name
        if sel == 2:
            return (base + b"/" + name).decode("latin-1")
        if sel == 3:
            return bytearray(base + b"/" + name)
        if sel == 4:
            return base + b"/" + name.replace(b"f", b"\0", 1)
        if sel == 5:
            return (self.tmpdir + "/\udcff")
        return base + b"/" + name


FUNCS = [
    ("ycocg_forward", [("a", "i4", 3)]),
    ("ycocg_inverse", [("buf",)]),
    ("haar_level", [("a", "f4", 4)]),
    ("ihaar_level", [("a", "f4", 4)] * 4),
    ("calculate_checksum", [("a", "u1", 1)]),
    ("block_xor", [("a", "u1", 1)] * 2),
    ("calculate_frame_diff", [("a", "u1", 1), ("a", "u1", 1), ("a", "f4", 1)]),
    ("select_best_filters", [("a", "i2", 2)] * 4),
    ("parse_header", [("a", "u1", 1)]),
    ("c_encode_lossy", [("a", "f4", 3), ("int", 5), ("int", 17), ("text",), ("meta",)]),
    ("c_decode_lossy", [("data",), ("int", 300), ("int", 300), ("int", 5), ("meta",)]),
    ("c_save_file", [("path",), ("data",)]),
    ("c_load_file", [("path",)]),
    ("paeth_filter", [("a", "i2", 2)] * 5),
    ("tile_copy", [("a", "f4", 4)] * 2 + [("int", 6)] * 5),
    ("untile_copy", [("a", "f4", 4)] * 2 + [("int", 6)] * 5),
]

_TMPDIR = tempfile.mkdtemp(prefix="ruxa-fuzz-")

# Preset 9 makes lzma reserve hundreds of megabytes per call, which would
# take most of the fuzzing time; the encoder still chooses the level (the
# branch under test is native), only the compression itself is cheaper.
_compress = lzma.compress


def _cheap_compress(data, preset=None, **kwargs):
    return _compress(data, preset=min(preset if preset is not None else 6, 2), **kwargs)


lzma.compress = _cheap_compress


def make_arg(call, param):
    kind = param[0]
    if kind == "a":
        return call.array(np.dtype(param[1]), param[2])
    if kind == "buf":
        return call.buffer()
    if kind == "int":
        return call.integer(param[1])
    if kind == "text":
        return call.text()
    if kind == "meta":
        return call.meta()
    if kind == "data":
        return call.data()
    return call.path()


def limit_sizes(name, args):
    """Keeps a call's own allocations small: a decoded image is capped at
    64 MB unless the size is one the system refuses outright."""
    if name == "c_decode_lossy":
        dims = args[1:4]
        if all(isinstance(v, int) and v > 0 for v in dims):
            total = dims[0] * dims[1] * dims[2]
            if 1 << 26 < total < 1 << 36:
                args[1], args[2] = dims[0] % 4096, dims[1] % 4096
                args[3] = dims[2] % 4
    if name == "c_encode_lossy" and isinstance(args[1], int) and args[1] > 64:
        # Planes without samples still cost a loop turn each.
        planes = getattr(args[0], "shape", ())[:1]
        if planes and planes[0] >= args[1]:
            args[1] = 64


def test_one_input(data):
    r = Reader(data)
    name, specs = FUNCS[r.u8() % len(FUNCS)]
    call = Call(r, _TMPDIR)
    args = [make_arg(call, s) for s in specs]
    limit_sizes(name, args)
    kwargs = {}
    mangle = r.u8()
    if mangle == 255 and args:
        args.pop()
    elif mangle == 254:
        args.append(0)
    elif mangle == 253:
        kwargs["a"] = 1
    try:
        getattr(ruxa_cpp, name)(*args, **kwargs)
    except Exception:
        pass
    if name == "c_save_file" and len(os.listdir(_TMPDIR)) > 64:
        shutil.rmtree(_TMPDIR, ignore_errors=True)
        os.makedirs(_TMPDIR, exist_ok=True)


def write_seeds(directory):
    """One small seed per function: its index byte and some filler."""
    os.makedirs(directory, exist_ok=True)
    for i in range(len(FUNCS)):
        with open(os.path.join(directory, f"f{i:02d}"), "wb") as f:
            f.write(bytes([i]) + bytes(range(7, 7 + 8 * (i + 1))) + bytes(96))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-seeds"]:
        write_seeds(sys.argv[2])
    else:
        try:
            main(test_one_input)
        finally:
            shutil.rmtree(_TMPDIR, ignore_errors=True)
