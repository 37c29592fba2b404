"""Pixel transforms: YCoCg-R colour transform and one Haar wavelet level.

Results are compared bit for bit with the NumPy models of the same arithmetic
(models.py: 32-bit integer lifting with wrap-around, 32-bit float Haar sums
in the documented order).
"""
import array
import contextlib
import itertools

import numpy as np
import pytest

import models
import ruxa_cpp as rx

NDIM_MSG = "array has incorrect number of dimensions: {}; expected {}"
NOT_WRITEABLE = "array is not writeable"


@contextlib.contextmanager
def raises_exact(exc, msg):
    with pytest.raises(exc) as info:
        yield
    assert type(info.value) is exc
    assert str(info.value) == msg


def bits(a):
    """Bit pattern of a float32 array, so that -0.0 != 0.0 and NaNs compare."""
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_bits_equal(actual, expected):
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(bits(actual), bits(expected))


def mixed_floats(rng, shape):
    """float32 values of many magnitudes and both signs, so that the order of
    the additions shows in the rounding."""
    mag = 10.0 ** rng.uniform(-6, 6, size=shape)
    sign = rng.choice([-1.0, 1.0], size=shape)
    return (sign * mag).astype(np.float32)


# ---------------------------------------------------------------------------
# YCoCg-R

# (R, G, B) -> (Y, Co, Cg); (0, 0, 255) has co = -255, whose halving must
# round toward -inf (-128) in both directions; (0, 0, 1) needs floor(-0.5) = -1.
YCOCG_PIXELS = [
    ((255, 0, 0), (63, 255, -127)),
    ((0, 255, 0), (127, 0, 255)),
    ((0, 0, 255), (63, -255, -127)),
    ((255, 255, 255), (255, 0, 0)),
    ((1, 2, 3), (2, -2, 0)),
    ((0, 0, 1), (0, -1, 0)),
    ((0, 1, 0), (0, 0, 1)),
]


@pytest.mark.parametrize("rgb, ycocg", YCOCG_PIXELS)
def test_ycocg_worked_pixels(rgb, ycocg):
    a = np.array([[rgb]], dtype=np.int32)
    assert rx.ycocg_forward(a) is None
    assert a.tolist() == [[list(ycocg)]]
    f = np.array([[ycocg]], dtype=np.float32)
    assert rx.ycocg_inverse(f) is None
    assert f.tolist() == [[list(map(float, rgb))]]


def test_ycocg_forward_matches_model_including_wraparound(rng):
    extremes = [-(2**31), -(2**31) + 1, -1, 0, 1, 2**29, 2**31 - 1]
    corner = np.array(list(itertools.product(extremes, repeat=3)), dtype=np.int32)
    info = np.iinfo(np.int32)
    rand = rng.integers(info.min, info.max, size=(297, 3), endpoint=True, dtype=np.int32)
    a = np.concatenate([corner, rand]).reshape(16, -1, 3)
    expected = models.ycocg_forward(a)
    rx.ycocg_forward(a)
    np.testing.assert_array_equal(a, expected)


def test_ycocg_inverse_matches_model(rng):
    vals = mixed_floats(rng, (40, 30, 3))
    # Integer and half-integer samples exercise floor() on exact halves.
    vals[::3] = np.round(vals[::3] * 2) / 2
    expected = models.ycocg_inverse(vals)
    rx.ycocg_inverse(vals)
    assert_bits_equal(vals, expected)


def test_ycocg_8bit_round_trip_is_exact():
    levels = np.r_[0:256:5, 254, 255]
    rgb = np.array(list(itertools.product(levels, repeat=3)), dtype=np.int32).reshape(-1, 1, 3)
    a = rgb.copy()
    rx.ycocg_forward(a)
    f = a.astype(np.float32)
    rx.ycocg_inverse(f)
    np.testing.assert_array_equal(f, rgb.astype(np.float32))


@pytest.mark.parametrize("shape", [(0, 4, 3), (4, 0, 3), (0, 0, 3)])
def test_ycocg_forward_empty_arrays(shape):
    a = np.empty(shape, dtype=np.int32)
    assert rx.ycocg_forward(a) is None
    assert a.shape == shape


@pytest.mark.parametrize("make", [
    lambda v: v.astype(np.int8),
    lambda v: v.astype(np.uint8),
    lambda v: v.astype(np.int64),
    lambda v: v.astype(">i4"),
    lambda v: v.astype(np.float32),
    lambda v: v.tolist(),
], ids=["int8", "uint8", "int64", "big-endian-int32", "float32", "list"])
def test_ycocg_forward_other_types_leave_caller_unchanged(make):
    obj = make(np.array([[[10, 20, 30], [1, 2, 3]]]))
    before = obj.copy()
    assert rx.ycocg_forward(obj) is None
    if isinstance(obj, list):
        assert obj == before
    else:
        assert obj.dtype == before.dtype
        np.testing.assert_array_equal(obj, before)


def _readonly(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("arg, exc, msg", [
    (np.zeros((2, 3), np.int32), ValueError, NDIM_MSG.format(2, 3)),
    (_readonly(np.zeros((2, 3), np.int32)), ValueError, NDIM_MSG.format(2, 3)),
    (np.zeros((1, 2, 2, 3), np.int32), ValueError, NDIM_MSG.format(4, 3)),
    (7, ValueError, NDIM_MSG.format(0, 3)),
    (_readonly(np.zeros((2, 2, 3), np.int32)), ValueError, NOT_WRITEABLE),
    (_readonly(np.zeros((2, 2, 4), np.int32)), ValueError, NOT_WRITEABLE),
], ids=["2-D", "2-D-readonly", "4-D", "scalar", "readonly", "readonly-4-channels"])
def test_ycocg_forward_refusals(arg, exc, msg):
    before = np.array(arg, copy=True)
    with raises_exact(exc, msg):
        rx.ycocg_forward(arg)
    np.testing.assert_array_equal(arg, before)


@pytest.mark.parametrize("channels", [0, 1, 2, 4, 6])
def test_ycocg_forward_refuses_other_channel_counts(channels):
    # Carved out of a larger buffer: nothing around or inside may change.
    size = 2 * 3 * channels
    big = np.arange(size + 20, dtype=np.int32) + 1000
    before = big.copy()
    a = big[10:10 + size].reshape(2, 3, channels)
    with raises_exact(ValueError, f"array's last axis must hold 3 channels, not {channels}"):
        rx.ycocg_forward(a)
    np.testing.assert_array_equal(big, before)


# Non-contiguous (h, w, 3) views: parent shape and the view taken of it.
PIXEL_VIEWS = {
    "column-step": ((4, 10, 3), lambda p: p[:, ::2]),
    "transposed": ((5, 4, 3), lambda p: p.transpose(1, 0, 2)),
    "planar": ((3, 4, 5), lambda p: p.transpose(1, 2, 0)),
    "reversed": ((4, 5, 3), lambda p: p[::-1, ::-1, ::-1]),
    "channel-step": ((4, 5, 6), lambda p: p[:, :, 1::2]),
    "fortran": ((3, 5, 4), lambda p: p.T),
}


@pytest.mark.parametrize("kind", PIXEL_VIEWS)
def test_ycocg_forward_non_contiguous_views(kind, rng):
    shape, view = PIXEL_VIEWS[kind]
    parent = rng.integers(-300, 300, size=shape, dtype=np.int32)
    expected = parent.copy()
    view(expected)[...] = models.ycocg_forward(view(parent))
    v = view(parent)
    assert not v.flags.c_contiguous
    rx.ycocg_forward(v)
    # The view's logical pixels are transformed; the rest of the parent is not.
    np.testing.assert_array_equal(parent, expected)


def test_ycocg_inverse_leaves_trailing_items_alone():
    buf = np.array([63, 255, -127, 127, 0, 255, 99.5], dtype=np.float32)
    rx.ycocg_inverse(buf)
    assert buf.tolist() == [255, 0, 0, 0, 255, 0, 99.5]


@pytest.mark.parametrize("make", [
    lambda v: array.array("f", v.tolist()),
    lambda v: memoryview(bytearray(v.tobytes())).cast("f"),
    lambda v: v.reshape(2, 1, 3),
], ids=["array.array", "memoryview", "ndarray"])
def test_ycocg_inverse_accepts_float_buffers(make):
    vals = np.array([2, -2, 0, 63, -255, -127], dtype=np.float32)
    buf = make(vals.copy())
    rx.ycocg_inverse(buf)
    out = np.frombuffer(memoryview(buf).tobytes(), dtype=np.float32)
    assert out.tolist() == [1, 2, 3, 0, 0, 255]


def _f32(n=6):
    return np.arange(n, dtype=np.float32) - 2.5


@pytest.mark.parametrize("make, msg", [
    (lambda: bytes(range(12)), "buffer is not writeable"),
    (lambda: _readonly(_f32()), "buffer is not writeable"),
    (lambda: memoryview(_f32()).toreadonly(), "buffer is not writeable"),
    (lambda: _f32().astype(np.float64),
     "buffer items must be native 32-bit floats (format 'f'), not 'd'"),
    (lambda: np.arange(12, dtype=np.uint8),
     "buffer items must be native 32-bit floats (format 'f'), not 'B'"),
    (lambda: bytearray(range(12)),
     "buffer items must be native 32-bit floats (format 'f'), not 'B'"),
    (lambda: np.arange(6, dtype=np.int32),
     "buffer items must be native 32-bit floats (format 'f'), not 'i'"),
    (lambda: _f32().astype(">f4"),
     "buffer items must be native 32-bit floats (format 'f'), not '>f'"),
    (lambda: memoryview(_f32(12))[::2], "buffer is not C-contiguous"),
    (lambda: _f32(24).reshape(2, 4, 3)[:, ::2], "buffer is not C-contiguous"),
    (lambda: _f32(18).reshape(3, 2, 3).transpose(1, 0, 2), "buffer is not C-contiguous"),
    (lambda: _f32(12)[::-2], "buffer is not C-contiguous"),
], ids=["bytes", "readonly-array", "readonly-memoryview", "float64", "uint8", "bytearray",
        "int32", "big-endian", "memoryview-step", "array-step", "transposed", "reversed"])
def test_ycocg_inverse_refusals(make, msg):
    obj = make()
    before = bytes(memoryview(obj).tobytes())
    with raises_exact(ValueError, msg):
        rx.ycocg_inverse(obj)
    assert memoryview(obj).tobytes() == before


def test_ycocg_inverse_requires_a_buffer():
    with pytest.raises(TypeError):
        rx.ycocg_inverse([1.0, 2.0, 3.0])


# ---------------------------------------------------------------------------
# Haar wavelet level

def test_haar_2x2_example():
    bands = rx.haar_level(np.array([[[[1, 2], [3, 4]]]], dtype=np.float32))
    assert isinstance(bands, tuple) and len(bands) == 4
    assert [float(x[0, 0, 0, 0]) for x in bands] == [2.5, -0.5, -1.0, 0.0]
    assert all(x.shape == (1, 1, 1, 1) and x.dtype == np.float32 for x in bands)
    assert rx.ihaar_level(*bands).tolist() == [[[[1, 2], [3, 4]]]]


@pytest.mark.parametrize("v", [0.0, 7.25, -1.5, 255.0, 2.0**100])
def test_haar_constant_plane(v):
    ll, hl, lh, hh = rx.haar_level(np.full((2, 3, 4, 6), v, dtype=np.float32))
    np.testing.assert_array_equal(ll, np.full((2, 3, 2, 3), v, np.float32))
    for band in (hl, lh, hh):
        np.testing.assert_array_equal(band, np.zeros((2, 3, 2, 3), np.float32))


def test_haar_odd_sizes_drop_last_row_and_column(rng):
    b = rng.integers(-1000, 1000, size=(1, 1, 5, 7)).astype(np.float32)
    b[:, :, 4, :] = np.nan     # never read
    b[:, :, :, 6] = np.inf
    bands = rx.haar_level(b)
    assert [x.shape for x in bands] == [(1, 1, 2, 3)] * 4
    for got, want in zip(bands, models.haar(b[:, :, :4, :6])):
        assert_bits_equal(got, want)
    out = rx.ihaar_level(*bands)
    assert out.shape == (1, 1, 4, 6)
    np.testing.assert_array_equal(out, b[:, :, :4, :6])


@pytest.mark.parametrize("shape, band_shape", [
    ((2, 3, 1, 6), (2, 3, 0, 3)),
    ((2, 3, 6, 1), (2, 3, 3, 0)),
    ((2, 3, 0, 4), (2, 3, 0, 2)),
    ((2, 3, 4, 0), (2, 3, 2, 0)),
    ((2, 3, 1, 1), (2, 3, 0, 0)),
    ((0, 3, 4, 4), (0, 3, 2, 2)),
    ((2, 0, 4, 4), (2, 0, 2, 2)),
])
def test_haar_empty_axes(shape, band_shape):
    bands = rx.haar_level(np.ones(shape, dtype=np.float32))
    assert [(x.shape, x.dtype) for x in bands] == [(band_shape, np.float32)] * 4
    n, c, h, w = band_shape
    out = rx.ihaar_level(*bands)
    assert (out.shape, out.dtype) == ((n, c, 2 * h, 2 * w), np.float32)


def test_haar_converts_uint8_and_rounds_float64_first(rng):
    u8 = rng.integers(0, 256, size=(1, 2, 6, 8), dtype=np.uint8)
    for got, want in zip(rx.haar_level(u8), models.haar(u8.astype(np.float32))):
        assert_bits_equal(got, want)
    # a rounds to 1 + 2^-23 in float32, so HL is exactly 2^-25; computing in
    # float64 and rounding afterwards would give 0.15 * 2^-23 instead.
    f64 = np.array([[[[1 + 0.6 * 2.0**-23, 1.0], [0.0, 0.0]]]])
    assert rx.haar_level(f64)[1][0, 0, 0, 0] == np.float32(2.0**-25)
    f64 = rng.standard_normal((2, 1, 6, 4)) * 1e3
    for got, want in zip(rx.haar_level(f64), models.haar(f64.astype(np.float32))):
        assert_bits_equal(got, want)


@pytest.mark.parametrize("shape", [(4, 4, 4), (4, 4), (1, 1, 4, 4, 1), ()])
def test_haar_level_dimension_error(shape):
    with raises_exact(ValueError, NDIM_MSG.format(len(shape), 4)):
        rx.haar_level(np.zeros(shape, dtype=np.float32))


def _bands(*shapes):
    return [np.zeros(s, dtype=np.float32) for s in shapes]


Q = (1, 1, 2, 2)


@pytest.mark.parametrize("shapes, exc, msg", [
    ((Q, (2, 2), Q, Q), ValueError, NDIM_MSG.format(2, 4)),
    (((1, 2, 2), (2, 2), Q, Q), ValueError, NDIM_MSG.format(3, 4)),
    ((Q, Q, Q, (1, 1, 1, 2, 2)), ValueError, NDIM_MSG.format(5, 4)),
    # every band is checked for its dimensions before shapes are compared
    ((Q, (1, 1, 2, 3), Q, (2, 2)), ValueError, NDIM_MSG.format(2, 4)),
    ((Q, (1, 1, 2, 3), Q, Q), ValueError, "HL, LH and HH must have the shape of LL"),
    ((Q, Q, (1, 1, 1, 2), Q), ValueError, "HL, LH and HH must have the shape of LL"),
    ((Q, Q, Q, (2, 1, 2, 2)), ValueError, "HL, LH and HH must have the shape of LL"),
    ((Q, Q, Q, (1, 2, 2, 2)), ValueError, "HL, LH and HH must have the shape of LL"),
    (((1, 1, 0, 2), Q, Q, Q), ValueError, "HL, LH and HH must have the shape of LL"),
])
def test_ihaar_level_refusals(shapes, exc, msg):
    with raises_exact(exc, msg):
        rx.ihaar_level(*_bands(*shapes))


def test_haar_integer_round_trip_is_exact(rng):
    lim = 2**20
    b = rng.integers(-lim, lim, size=(2, 3, 8, 10), endpoint=True).astype(np.float32)
    b[0, 0, :2, :2] = [[lim, -lim], [lim, lim]]
    b[0, 1, :2, :2] = [[-lim, -lim], [-lim, lim]]
    assert_bits_equal(rx.ihaar_level(*rx.haar_level(b)), b)


def test_haar_matches_float32_model(rng):
    b = _readonly(mixed_floats(rng, (2, 3, 9, 11)))
    before = b.copy()
    for got, want in zip(rx.haar_level(b), models.haar(b)):
        assert got.flags.c_contiguous
        assert_bits_equal(got, want)
    assert_bits_equal(b, before)
    bands = [_readonly(mixed_floats(rng, (2, 3, 5, 7))) for _ in range(4)]
    out = rx.ihaar_level(*bands)
    assert out.flags.c_contiguous
    assert_bits_equal(out, models.ihaar(*bands))


@pytest.mark.parametrize("fn, shape", [
    (rx.haar_level, (1, 1, 2, 2**31)),
    (rx.haar_level, (1, 1, 1, 2**31)),
    (rx.ihaar_level, (1, 1, 2**31, 1)),
])
def test_haar_refuses_plane_sides_beyond_int32(fn, shape):
    # Zero-stride views: no memory behind them, and none may be needed
    # before the refusal.
    arg = np.broadcast_to(np.float32(0), shape)
    args = (arg,) * (4 if fn is rx.ihaar_level else 1)
    with pytest.raises(ValueError):
        fn(*args)


# Non-C-contiguous 4-D views: parent shape and the view taken of it.
PLANE_VIEWS = {
    "transposed": ((2, 3, 7, 6), lambda p: p.transpose(0, 1, 3, 2)),
    "strided": ((2, 3, 12, 14), lambda p: p[:, :, ::2, ::2]),
    "reversed": ((2, 3, 6, 7), lambda p: p[::-1, :, ::-1, ::-1]),
    "fortran": ((7, 6, 3, 2), lambda p: p.T),
    "channel-step": ((2, 6, 6, 7), lambda p: p[:, ::2]),
    "column-window": ((2, 3, 6, 9), lambda p: p[:, :, :, 1:8]),
}


@pytest.mark.parametrize("kind", PLANE_VIEWS)
def test_haar_non_contiguous_inputs(kind, rng):
    shape, view = PLANE_VIEWS[kind]
    parent = mixed_floats(rng, shape)
    v = view(parent)
    assert v.shape == (2, 3, 6, 7) and not v.flags.c_contiguous
    for got, want in zip(rx.haar_level(v), models.haar(np.ascontiguousarray(v))):
        assert_bits_equal(got, want)
    # Each band laid out differently; LL decides the shape.
    bands = [view(mixed_floats(rng, shape)) for _ in range(4)]
    bands[1] = np.ascontiguousarray(bands[1])
    bands[2] = np.asfortranarray(bands[2])
    want = models.ihaar(*[np.ascontiguousarray(x) for x in bands])
    assert_bits_equal(rx.ihaar_level(*bands), want)
