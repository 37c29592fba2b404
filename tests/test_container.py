"""Container support: header parsing, checksum, XOR delta, frame difference
and whole-file I/O."""

import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import models
import ruxa_cpp as rx

TOO_MANY = "too many indices for an array: 1 (ndim = 0)"
OUT_OF_BOUNDS = "index 0 is out of bounds for axis 0 with size 0"
MODULUS = 4294967295

def u8(values):
    return np.array(values, dtype=np.uint8)


def read_only(a):
    a = np.asarray(a).view()
    a.flags.writeable = False
    return a


# ---------------------------------------------------------------------------
# Header parsing

HEADER_1080P = bytes.fromhex("00000000" "80070000" "38040000" "03" "10000000")


@pytest.mark.parametrize(
    "raw, expected",
    [
        (HEADER_1080P, (1920, 1080, 3, 16)),
        (b"\0" * 4 + b"\xff" * 13, (4294967295, 4294967295, 255, 4294967295)),
        # Distinct bytes pin the byte order and the unaligned field at 13.
        (bytes(range(17)), (0x07060504, 0x0B0A0908, 12, 0x100F0E0D)),
        (b"\x80" * 17, (0x80808080, 0x80808080, 0x80, 0x80808080)),
        # Leading bytes are not read; trailing bytes are ignored.
        (b"RUXA" + HEADER_1080P[4:], (1920, 1080, 3, 16)),
        (b"\xff" * 4 + HEADER_1080P[4:] + b"\xff" * 1007, (1920, 1080, 3, 16)),
    ],
)
def test_parse_header_fields(raw, expected):
    got = rx.parse_header(u8(list(raw)))
    assert type(got) is tuple and got == expected
    assert all(type(v) is int for v in got)
    # Read-only view of a bytes object: used as is.
    assert rx.parse_header(np.frombuffer(raw, dtype=np.uint8)) == expected


def test_parse_header_casts_other_inputs():
    values = list(range(17))
    expected = rx.parse_header(u8(values))
    assert rx.parse_header(np.array(values, dtype=np.int32)) == expected
    assert rx.parse_header(values) == expected
    # Values beyond a byte wrap modulo 256 in the cast.
    assert rx.parse_header(np.array(values, dtype=np.int32) + 256) == expected


def test_parse_header_reads_logical_elements_of_views(rng):
    expected = rx.parse_header(u8(list(HEADER_1080P)))
    hdr = u8(list(HEADER_1080P))

    strided = rng.integers(0, 256, 34, dtype=np.uint8)
    strided[::2] = hdr
    reversed_ = hdr[::-1].copy()[::-1]
    offset = np.concatenate([u8([0xEE] * 5), hdr, u8([0xEE] * 5)])[5:22]
    padded = np.concatenate([hdr, u8([0xEE] * 7)]).reshape(3, 8)

    assert rx.parse_header(strided[::2]) == expected
    assert rx.parse_header(reversed_) == expected
    assert rx.parse_header(offset) == expected
    assert rx.parse_header(padded) == expected
    # Column-major storage: the header is the row-major order of the elements.
    assert rx.parse_header(np.asfortranarray(padded)) == expected
    assert rx.parse_header(padded[:, ::-1][:, ::-1]) == expected


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        (np.uint8(7), IndexError, TOO_MANY),
        (5, IndexError, TOO_MANY),
        (read_only(np.zeros((), np.uint8)), IndexError, TOO_MANY),
        (np.zeros(0, np.uint8), IndexError, OUT_OF_BOUNDS),
        (np.zeros((0, 17), np.uint8), IndexError, OUT_OF_BOUNDS),
        (np.zeros(1, np.uint8), IndexError,
         "index 16 is out of bounds for a header of size 1"),
        (np.zeros(16, np.uint8), IndexError,
         "index 16 is out of bounds for a header of size 16"),
        (np.zeros((4, 4), np.uint8), IndexError,
         "index 16 is out of bounds for a header of size 16"),
        (np.zeros(40, np.uint8)[::3], IndexError,
         "index 16 is out of bounds for a header of size 14"),
    ],
)
def test_parse_header_refusals(arg, exc, message):
    with pytest.raises(exc) as info:
        rx.parse_header(arg)
    assert str(info.value) == message


def test_parse_header_unconvertible_argument():
    with pytest.raises(TypeError, match=r"^parse_header\(\): incompatible function arguments"):
        rx.parse_header("not an array")


# ---------------------------------------------------------------------------
# Checksum

@pytest.mark.parametrize(
    "data, expected",
    [
        (b"abc", 294),
        (b"\0", 0),
        (b"\xff", 255),
        (bytes(range(256)), 32640),
    ],
)
def test_checksum_values(data, expected):
    assert rx.calculate_checksum(np.frombuffer(data, dtype=np.uint8)) == expected


@pytest.mark.parametrize(
    "count, expected",
    [
        (MODULUS // 255 - 1, MODULUS - 255),
        (MODULUS // 255, 0),
        (MODULUS // 255 + 1, 255),
    ],
)
def test_checksum_modulus_boundary(count, expected):
    got = rx.calculate_checksum(np.full(count, 255, dtype=np.uint8))
    assert type(got) is int and got == expected


def test_checksum_matches_reference(rng):
    for n in (1, 7, 15, 16, 17, 31, 33, 64, 1000, 100003):
        a = rng.integers(0, 256, n, dtype=np.uint8)
        assert rx.calculate_checksum(a) == models.checksum(a)
        # Order does not matter.
        assert rx.calculate_checksum(rng.permutation(a)) == models.checksum(a)


def test_checksum_shapes_and_casts(rng):
    a = rng.integers(0, 256, (6, 7, 5), dtype=np.uint8)
    assert rx.calculate_checksum(a) == rx.calculate_checksum(a.ravel()) == models.checksum(a)
    assert rx.calculate_checksum(np.zeros((3, 0), np.uint8)) == 0
    # 16-bit values are cast to bytes modulo 256, one byte per element.
    w = np.array([-1, 256, 257, 300, -32768, 32767], dtype=np.int16)
    assert rx.calculate_checksum(w) == 255 + 0 + 1 + 44 + 0 + 255
    assert rx.calculate_checksum([97, 98, 99]) == 294
    assert rx.calculate_checksum(read_only(a)) == models.checksum(a)


def test_checksum_reads_logical_elements_of_views(rng):
    # Large values around the views so that any byte read outside shows.
    base = rng.integers(0, 256, (40, 60), dtype=np.uint8)
    views = [
        base.ravel()[::3],
        base.ravel()[::-1],
        base.ravel()[7:8],
        base.T,
        base[:, 5:9],
        base[3:30:4, 50:1:-7],
        np.broadcast_to(base[0, :5], (4, 5)),
    ]
    for v in views:
        assert rx.calculate_checksum(v) == models.checksum(v.copy())


@pytest.mark.parametrize(
    "arg, message",
    [
        (np.zeros(0, np.uint8), OUT_OF_BOUNDS),
        (np.zeros((0, 4), np.uint8), OUT_OF_BOUNDS),
        (np.uint8(3), TOO_MANY),
        (3, TOO_MANY),
    ],
)
def test_checksum_refusals(arg, message):
    with pytest.raises(IndexError) as info:
        rx.calculate_checksum(arg)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# XOR delta

def xor_loop(buf, t_off, s_off, n):
    """Element-by-element XOR in increasing order inside one byte buffer."""
    out = bytearray(buf)
    for i in range(n):
        out[t_off + i] ^= out[s_off + i]
    return bytes(out)


def test_block_xor_worked_example():
    t = u8([0x0F, 0xF0, 0xAA])
    s = u8([0xFF, 0xFF, 0x55])
    assert rx.block_xor(t, s) is None
    assert t.tolist() == [0xF0, 0x0F, 0xFF]
    rx.block_xor(t, s)
    assert t.tolist() == [0x0F, 0xF0, 0xAA]
    assert s.tolist() == [0xFF, 0xFF, 0x55]


def test_block_xor_matches_reference(rng):
    for n in (1, 3, 15, 16, 17, 31, 32, 33, 63, 65, 1000, 4099):
        t0 = rng.integers(0, 256, n, dtype=np.uint8)
        s = rng.integers(0, 256, n + 5, dtype=np.uint8)  # longer s: head only
        t = t0.copy()
        rx.block_xor(t, s)
        np.testing.assert_array_equal(t, t0 ^ s[:n])


def test_block_xor_guard_region(rng):
    big = rng.integers(0, 256, 64 + 200 + 64, dtype=np.uint8)
    before = big.copy()
    s = rng.integers(0, 256, 200, dtype=np.uint8)
    rx.block_xor(big[64:264], s)
    np.testing.assert_array_equal(big[64:264], before[64:264] ^ s)
    np.testing.assert_array_equal(big[:64], before[:64])
    np.testing.assert_array_equal(big[264:], before[264:])


def test_block_xor_shapes_and_layouts(rng):
    # 2-D t: all six bytes, in memory order.
    t = u8([[1, 2, 3], [4, 5, 6]])
    rx.block_xor(t, u8([1, 1, 1, 2, 2, 2]))
    assert t.tolist() == [[0, 3, 2], [6, 7, 4]]
    # Column-major t: still its bytes in memory order.
    t = np.asfortranarray(rng.integers(0, 256, (4, 5), dtype=np.uint8))
    mem = t.ravel(order="F").copy()
    s = rng.integers(0, 256, 20, dtype=np.uint8)
    rx.block_xor(t, s)
    np.testing.assert_array_equal(t.ravel(order="F"), mem ^ s)
    # Strided s is read by its logical elements.
    t0 = rng.integers(0, 256, 50, dtype=np.uint8)
    sbuf = rng.integers(0, 256, 200, dtype=np.uint8)
    t = t0.copy()
    rx.block_xor(t, sbuf[::-4])
    np.testing.assert_array_equal(t, t0 ^ sbuf[::-4])
    # A t with no elements processes nothing.
    rx.block_xor(np.zeros((3, 0), np.uint8), u8([1]))


def test_block_xor_same_array_gives_zeros(rng):
    t = rng.integers(1, 256, 300, dtype=np.uint8)
    rx.block_xor(t, t)
    assert not t.any()


@pytest.mark.parametrize("distance", [1, 3, 16, 33, 100])
@pytest.mark.parametrize("source_first", [True, False])
def test_block_xor_overlapping_views(rng, distance, source_first):
    size = 300
    buf = rng.integers(0, 256, size, dtype=np.uint8)
    n = size - distance
    t_off, s_off = (distance, 0) if source_first else (0, distance)
    expected = xor_loop(buf.tobytes(), t_off, s_off, n)
    rx.block_xor(buf[t_off:t_off + n], buf[s_off:s_off + n])
    assert buf.tobytes() == expected


def test_block_xor_overlapping_reversed_source(rng):
    buf = rng.integers(0, 256, 257, dtype=np.uint8)
    out = bytearray(buf.tobytes())
    for i in range(257):
        out[i] ^= out[256 - i]
    rx.block_xor(buf, buf[::-1])
    assert buf.tobytes() == bytes(out)


@pytest.mark.parametrize("t", [
    np.array([1, 2, 3], dtype=np.int32),
    [1, 2, 3],
    np.array([1.0, 2.0, 3.0]),
])
def test_block_xor_converted_target_is_a_temporary(t):
    before = list(t)
    assert rx.block_xor(t, u8([7, 7, 7])) is None
    assert list(t) == before


def _t():
    return u8([1, 2, 3, 4])


@pytest.mark.parametrize(
    "t, s, exc, message",
    [
        # The description's checks, in order: s, then t.
        (read_only(_t()), np.uint8(1), IndexError, TOO_MANY),
        (read_only(_t()), np.zeros(0, np.uint8), IndexError, OUT_OF_BOUNDS),
        (np.uint8(1), np.zeros((0, 3), np.uint8), IndexError, OUT_OF_BOUNDS),
        (_t(), np.zeros(0, np.uint8), IndexError, OUT_OF_BOUNDS),
        (read_only(_t()), _t(), ValueError, "array is not writeable"),
        (read_only(np.zeros((), np.uint8)), _t(), ValueError, "array is not writeable"),
        (np.zeros((), np.uint8), _t(), IndexError, TOO_MANY),
        (np.zeros((0, 4), np.uint8), _t(), IndexError, OUT_OF_BOUNDS),
        # Then the length and layout checks.
        (read_only(_t()), u8([1]), ValueError, "array is not writeable"),
        (read_only(_t()[::2]), _t(), ValueError, "array is not writeable"),
        (_t(), u8([1, 2, 3]), ValueError, "s holds 3 bytes, fewer than the 4 of t"),
        (_t(), np.zeros((3, 0), np.uint8), ValueError, "s holds 0 bytes, fewer than the 4 of t"),
        (_t().reshape(2, 2), u8([9]), ValueError, "s holds 1 bytes, fewer than the 4 of t"),
    ],
)
def test_block_xor_refusals(t, s, exc, message):
    before = np.array(t, copy=True)
    with pytest.raises(exc) as info:
        rx.block_xor(t, s)
    assert str(info.value) == message
    np.testing.assert_array_equal(t, before)


# ---------------------------------------------------------------------------
# Frame difference

def test_frame_diff_worked_example():
    d = np.zeros(3, np.float32)
    assert rx.calculate_frame_diff(u8([10, 200, 0]), u8([15, 100, 255]), d) is None
    assert d.dtype == np.float32 and d.tolist() == [5.0, -100.0, 255.0]


def test_frame_diff_matches_reference(rng):
    for n in (1, 7, 8, 9, 16, 17, 33, 1000, 4099):
        p = rng.integers(0, 256, n, dtype=np.uint8)
        c = rng.integers(0, 256, n + 3, dtype=np.uint8)  # longer c: head only
        d = np.full(n + 64, 12345.0, np.float32)         # tail stays untouched
        rx.calculate_frame_diff(p, c, d[32:32 + n])
        expected = np.full(n + 64, 12345.0, np.float32)
        expected[32:32 + n] = c[:n].astype(np.float32) - p.astype(np.float32)
        np.testing.assert_array_equal(d, expected)


def test_frame_diff_shapes_and_layouts(rng):
    p = rng.integers(0, 256, (3, 4), dtype=np.uint8)
    c = rng.integers(0, 256, (3, 4), dtype=np.uint8)
    d = np.zeros((3, 4), np.float32)
    rx.calculate_frame_diff(p, c, d)
    np.testing.assert_array_equal(d, c.astype(np.float32) - p.astype(np.float32))
    # Strided, read-only inputs are read by their logical elements.
    pb = rng.integers(0, 256, 90, dtype=np.uint8)
    cb = read_only(rng.integers(0, 256, 60, dtype=np.uint8))
    d = np.zeros(30, np.float32)
    rx.calculate_frame_diff(pb[::-3], cb[::2], d)
    np.testing.assert_array_equal(d, cb[::2].astype(np.float32) - pb[::-3].astype(np.float32))
    # A p with no elements writes nothing.
    d = np.full(2, 7.0, np.float32)
    rx.calculate_frame_diff(np.zeros((3, 0), np.uint8), u8([1]), d)
    assert d.tolist() == [7.0, 7.0]


@pytest.mark.parametrize("d", [np.zeros(3), [0.0, 0.0, 0.0], np.zeros(3, dtype=">f4")])
def test_frame_diff_converted_output_is_a_temporary(d):
    before = np.array(d, copy=True)
    assert rx.calculate_frame_diff(u8([1, 2, 3]), u8([9, 9, 9]), d) is None
    np.testing.assert_array_equal(d, before)


def diff_loop(mem, p_at, c_at, n):
    """Element-by-element frame difference over one byte buffer; p_at and c_at
    map an element index to the byte offset it is read from, d starts at 0."""
    out = bytearray(mem)
    for i in range(n):
        v = float(out[c_at(i)]) - float(out[p_at(i)])
        out[4 * i:4 * i + 4] = struct.pack("=f", v)
    return bytes(out)


@pytest.mark.parametrize("which", ["p", "c", "both"])
@pytest.mark.parametrize("offset", [0, 1, 5, 40, 120])
def test_frame_diff_output_overlaps_input(rng, which, offset):
    n = 50
    d = rng.integers(0, 256, 4 * n, dtype=np.uint8).view(np.float32)
    raw = d.view(np.uint8)
    other = rng.integers(0, 256, n, dtype=np.uint8)
    inside = raw[offset:offset + n]
    p, c = {"p": (inside, other), "c": (other, inside), "both": (inside, raw[2:2 + n])}[which]
    # The same computation on a byte image of the memory: d first, then `other`.
    mem = raw.tobytes() + other.tobytes()

    def at_d(start):
        return lambda i: start + i

    def at_other(i):
        return 4 * n + i

    p_at, c_at = {
        "p": (at_d(offset), at_other),
        "c": (at_other, at_d(offset)),
        "both": (at_d(offset), at_d(2)),
    }[which]
    expected = diff_loop(mem, p_at, c_at, n)[:4 * n]
    rx.calculate_frame_diff(p, c, d)
    assert raw.tobytes() == expected


def test_frame_diff_output_overlaps_reversed_input(rng):
    n = 40
    d = rng.integers(0, 256, 4 * n, dtype=np.uint8).view(np.float32)
    raw = d.view(np.uint8)
    c = rng.integers(0, 256, n, dtype=np.uint8)
    mem = raw.tobytes() + c.tobytes()
    # p[i] is the last byte of d[n - 1 - i]: the second half reads results.
    expected = diff_loop(mem, lambda i: 4 * (n - 1 - i) + 3, lambda i: 4 * n + i, n)[:4 * n]
    rx.calculate_frame_diff(raw[::-4], c, d)
    assert raw.tobytes() == expected


def test_frame_diff_into_unaligned_d_overlapping_p():
    buf = (np.arange(100, dtype=np.uint8) * 7).astype(np.uint8)
    p, c = buf[1:9], buf[40:48]
    d = buf[1:33].view(np.float32)
    assert not d.flags.aligned
    expected = buf.copy()
    for i in range(8):  # the element loop, reading p after earlier writes
        value = np.float32(expected[40 + i]) - np.float32(expected[1 + i])
        expected[1 + 4 * i: 5 + 4 * i] = np.frombuffer(value.tobytes(), np.uint8)
    rx.calculate_frame_diff(p, c, d)
    np.testing.assert_array_equal(buf, expected)


@pytest.mark.parametrize("d_at", [0, 1, 2, 4, 5])
def test_frame_diff_reads_a_column_major_p_in_memory_order(d_at):
    # p is one block in Fortran order and d overlaps it; aligned or not, the
    # result is the element loop over p's memory.
    buf = np.zeros(128, np.uint8)
    buf[:24] = np.arange(24) * 11
    buf[100:124] = 100
    p = np.ndarray((4, 6), np.uint8, buffer=buf, offset=0, strides=(1, 4))
    d = np.ndarray((24,), np.float32, buffer=buf, offset=d_at, strides=(4,))
    mem = bytearray(buf.tobytes())
    for i in range(24):
        value = struct.pack("=f", float(mem[100 + i]) - float(mem[i]))
        mem[d_at + 4 * i:d_at + 4 * i + 4] = value
    rx.calculate_frame_diff(p, buf[100:124], d)
    assert buf.tobytes() == bytes(mem)


def _d():
    return np.zeros(4, np.float32)


EMPTY = np.zeros(0, np.uint8)
SCALAR = np.uint8(1)
FOUR = u8([1, 2, 3, 4])


@pytest.mark.parametrize(
    "p, c, d, exc, message",
    [
        # The description's checks, in order: d, then c, then p.
        (EMPTY, SCALAR, read_only(_d()), ValueError, "array is not writeable"),
        (EMPTY, FOUR, read_only(np.zeros((), np.float32)), ValueError, "array is not writeable"),
        (EMPTY, SCALAR, np.zeros((), np.float32), IndexError, TOO_MANY),
        (SCALAR, SCALAR, np.zeros((0, 4), np.float32), IndexError, OUT_OF_BOUNDS),
        (EMPTY, SCALAR, _d(), IndexError, TOO_MANY),
        (SCALAR, EMPTY, _d(), IndexError, OUT_OF_BOUNDS),
        (SCALAR, FOUR, _d(), IndexError, TOO_MANY),
        (EMPTY, FOUR, _d(), IndexError, OUT_OF_BOUNDS),
        # Then the length and layout checks.
        (FOUR, u8([1]), read_only(_d()), ValueError, "array is not writeable"),
        (FOUR, u8([1, 2, 3]), _d(), ValueError,
         "c and d must hold at least as many elements as p"),
        (FOUR, FOUR, np.zeros(3, np.float32), ValueError,
         "c and d must hold at least as many elements as p"),
        (FOUR, FOUR, np.zeros((2, 0), np.float32), ValueError,
         "c and d must hold at least as many elements as p"),
    ],
)
def test_frame_diff_refusals(p, c, d, exc, message):
    before = np.array(d, copy=True)
    with pytest.raises(exc) as info:
        rx.calculate_frame_diff(p, c, d)
    assert str(info.value) == message
    np.testing.assert_array_equal(d, before)


# ---------------------------------------------------------------------------
# Outputs that are not contiguous

# The function writing in place, called with its output as the view given:
# (call, the output's name in the refusal, the output's element type).
IN_PLACE_OUTPUTS = {
    "block_xor": (lambda t: rx.block_xor(t, np.ones(t.size, np.uint8)), "t", np.uint8),
    "calculate_frame_diff": (lambda d: rx.calculate_frame_diff(
        np.ones(d.size, np.uint8), np.full(d.size, 9, np.uint8), d), "d", np.float32),
}


@pytest.mark.parametrize("make_view", [
    lambda b: b[::2],
    lambda b: b[::-1],
    lambda b: b.reshape(4, 6)[:, 1:5],
], ids=["step-2", "reversed", "inner-columns"])
@pytest.mark.parametrize("function", IN_PLACE_OUTPUTS)
def test_non_contiguous_output_is_refused(rng, function, make_view):
    call, name, dtype = IN_PLACE_OUTPUTS[function]
    # Halves in float32: no difference of two bytes equals one, so any write shows.
    buf = (rng.integers(0, 256, 24) + 0.5).astype(dtype)
    before = buf.copy()
    with pytest.raises(ValueError) as info:
        call(make_view(buf))
    assert str(info.value) == f"{name} is not contiguous"
    np.testing.assert_array_equal(buf, before)


# ---------------------------------------------------------------------------
# Whole-file I/O

@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\0",
        bytes(range(256)) + b"\r\n\0\r\r\n\n\x1a\0",
        bytes(np.random.default_rng(5).integers(0, 256, 200_000, dtype=np.uint8)),
    ],
    ids=["empty", "nul", "all-bytes", "random"],
)
def test_file_round_trip(tmp_path, data):
    path = tmp_path / "f.bin"
    assert rx.c_save_file(str(path), data) is None
    assert path.read_bytes() == data
    got = rx.c_load_file(str(path))
    assert type(got) is bytes and got == data


def test_save_truncates_and_load_reads_foreign_files(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"x" * 5000)
    rx.c_save_file(str(path), b"short\n")
    assert path.read_bytes() == b"short\n"
    rx.c_save_file(str(path), b"")
    assert path.stat().st_size == 0
    assert rx.c_load_file(str(path)) == b""
    path.write_bytes(b"\x00\xffwritten elsewhere\r\n")
    assert rx.c_load_file(str(path)) == b"\x00\xffwritten elsewhere\r\n"


def test_path_kinds(tmp_path):
    raw_dir = os.fsencode(tmp_path)
    # A name that is not UTF-8, given as bytes and as a bytearray.
    name = raw_dir + b"/x\xff.bin"
    rx.c_save_file(name, b"one")
    assert b"x\xff.bin" in os.listdir(raw_dir)
    assert rx.c_load_file(bytearray(name)) == b"one"
    rx.c_save_file(bytearray(raw_dir + b"/y.bin"), b"two")
    assert rx.c_load_file(raw_dir + b"/y.bin") == b"two"
    # A str path is passed as UTF-8.
    rx.c_save_file(str(tmp_path / "é.bin"), b"three")
    assert b"\xc3\xa9.bin" in os.listdir(raw_dir)
    assert rx.c_load_file(str(tmp_path / "é.bin")) == b"three"


def test_argument_kinds_refused(tmp_path):
    path = tmp_path / "f.bin"
    surrogate = os.fsdecode(os.fsencode(tmp_path) + b"/x\xff.bin")
    for bad_path in (path, surrogate, 5, None):
        with pytest.raises(TypeError, match=r"^c_save_file\(\): incompatible function arguments"):
            rx.c_save_file(bad_path, b"data")
        with pytest.raises(TypeError, match=r"^c_load_file\(\): incompatible function arguments"):
            rx.c_load_file(bad_path)
    for bad_data in (bytearray(b"data"), memoryview(b"data"), "data"):
        with pytest.raises(TypeError, match=r"^c_save_file\(\): incompatible function arguments"):
            rx.c_save_file(str(path), bad_data)
    assert os.listdir(tmp_path) == []


def test_open_failures(tmp_path):
    with pytest.raises(RuntimeError) as info:
        rx.c_load_file(str(tmp_path / "missing.bin"))
    assert str(info.value) == "Could not open file for reading."
    with pytest.raises(RuntimeError) as info:
        rx.c_load_file(str(tmp_path))
    assert str(info.value) == "Could not open file for reading."
    for target in (tmp_path / "no-such-dir" / "f.bin", tmp_path):
        with pytest.raises(RuntimeError) as info:
            rx.c_save_file(str(target), b"data")
        assert str(info.value) == "Could not open file for writing."
    assert os.listdir(tmp_path) == []


def test_load_refuses_unseekable_file():
    r, w = os.pipe()
    try:
        os.write(w, b"piped bytes")
        with pytest.raises(RuntimeError) as info:
            rx.c_load_file(f"/proc/self/fd/{r}")
        assert str(info.value) == "Could not open file for reading."
    finally:
        os.close(r)
        os.close(w)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_save_reports_failed_write():
    with pytest.raises(RuntimeError) as info:
        rx.c_save_file("/dev/full", b"z" * 100)
    assert str(info.value) == "Could not write the whole file."


@pytest.mark.parametrize("name", ["a\0b.bin", b"a\0b.bin", "a.bin\0"])
def test_path_with_nul_byte(tmp_path, name, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.bin").write_bytes(b"keep")
    for call in (lambda: rx.c_save_file(name, b"data"), lambda: rx.c_load_file(name)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "path contains a null byte"
    assert sorted(os.listdir(tmp_path)) == ["a.bin"]
    assert (tmp_path / "a.bin").read_bytes() == b"keep"


@pytest.mark.parametrize("path", [
    "/proc/version", "/proc/self/cmdline", "/proc/self/environ",  # report a size of 0
    "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",  # 4096
])
def test_load_reads_files_whose_reported_size_is_wrong(path):
    if not os.path.exists(path):
        pytest.skip(f"needs {path}")
    with open(path, "rb") as f:
        expected = f.read()
    assert expected and os.stat(path).st_size != len(expected)
    assert rx.c_load_file(path) == expected


@pytest.mark.parametrize("call, message", [
    (lambda path: rx.c_load_file(path), "Could not open file for reading."),
    (lambda path: rx.c_save_file(path, b"x"), "Could not open file for writing."),
])
def test_named_pipe_without_a_peer_is_refused_at_once(tmp_path, call, message):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(str(fifo))


# A reader of a named pipe in another process: it opens the pipe (for
# writing too, so that it never sees an end before the writer comes), says
# so, then reads argv[2] bytes with a pause after each MiB (so that writes
# block and signals interrupt them), or none at all, and prints how many it
# got.
SLOW_READER = r"""
import os
import sys
import time

fd = os.open(sys.argv[1], os.O_RDWR)
print("ready", flush=True)
total, want = 0, int(sys.argv[2])
if want == 0:
    time.sleep(60)
while total < want:
    got = len(os.read(fd, 1 << 16))
    if (total + got) >> 20 != total >> 20:
        time.sleep(0.05)
    total += got
print(total)
"""


@pytest.fixture
def pipe_reader(tmp_path):
    """Starts a reader of a new named pipe (reading that many bytes slowly,
    or none) and returns the pipe's path and the reader."""
    readers = []

    def start(count):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, str(fifo), str(count)],
                                  stdout=subprocess.PIPE, text=True)
        readers.append(reader)
        assert reader.stdout.readline() == "ready\n"
        return str(fifo), reader

    yield start
    for reader in readers:
        reader.kill()
        reader.communicate()


@pytest.fixture
def alarm_handler():
    """Installs a SIGALRM handler for the test and restores the old one."""
    old = signal.signal(signal.SIGALRM, signal.SIG_DFL)
    yield lambda handler: signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def test_save_continues_after_signals_interrupt_its_writes(pipe_reader, alarm_handler):
    fifo, reader = pipe_reader(16 << 20)
    alarms = []
    alarm_handler(lambda signum, frame: alarms.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
    rx.c_save_file(fifo, bytes(16 << 20))
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert int(reader.communicate(timeout=60)[0]) == 16 << 20
    assert alarms


def test_save_stops_when_a_signal_handler_raises(pipe_reader, alarm_handler):
    fifo, _ = pipe_reader(0)

    class Alarm(Exception):
        pass

    def handler(signum, frame):
        raise Alarm()

    alarm_handler(handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    with pytest.raises(Alarm):
        rx.c_save_file(fifo, bytes(16 << 20))


# Holds a lease of the kind argv[2] names on the file argv[1] until the
# kernel says that another process opens it, then gives it up after 0.3 s.
LEASE_HOLDER = r"""
import fcntl
import os
import signal
import sys
import time

F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
kind = {"read": (os.O_RDONLY, fcntl.F_RDLCK), "write": (os.O_WRONLY, fcntl.F_WRLCK)}[sys.argv[2]]
fd = os.open(sys.argv[1], kind[0])
broken = []
signal.signal(signal.SIGIO, lambda signum, frame: broken.append(time.monotonic()))
try:
    fcntl.fcntl(fd, F_SETLEASE, kind[1])
except OSError as err:
    print("no lease:", err, flush=True)
    sys.exit(0)
print("leased", flush=True)
while not broken:
    time.sleep(0.01)
time.sleep(0.3)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
print("released", flush=True)
"""


@pytest.mark.parametrize("call, lease", [
    (lambda path: rx.c_save_file(path, b"new content"), "read"),
    (lambda path: rx.c_load_file(path), "write"),
], ids=["save", "load"])
def test_leased_file_is_opened_once_the_lease_breaks(tmp_path, call, lease):
    path = tmp_path / "leased.bin"
    path.write_bytes(b"old content")
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, str(path), lease],
                              stdout=subprocess.PIPE, text=True)
    try:
        first = holder.stdout.readline()
        if first.startswith("no lease"):
            pytest.skip(f"the file system gives no leases here ({first.strip()})")
        assert first == "leased\n"
        started = time.monotonic()
        got = call(str(path))
        waited = time.monotonic() - started
        assert holder.stdout.readline() == "released\n"
    finally:
        holder.kill()
        holder.communicate()
    assert waited >= 0.3
    if lease == "read":
        assert path.read_bytes() == b"new content"
    else:
        assert got == b"old content"
