"""Pixel transforms: YCoCg-R colour transform, one Haar wavelet level, tile copy.

Results are compared bit for bit with the NumPy models of the same arithmetic
(models.py: 32-bit integer lifting with wrap-around, 32-bit float Haar sums
in the documented order).
"""
import array
import contextlib
import itertools

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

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


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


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


# ---------------------------------------------------------------------------
# Tile copy

def blocked(rng, rows, cols, r16=16, c16=16):
    return rng.standard_normal((rows, r16, cols, c16)).astype(np.float32)


def copy_ref(image, tile, ty, tx, ts, gh, gw, to_tile):
    """The expected (image, tile) after a copy; only the written side changes."""
    image, tile = image.copy(), tile.copy()
    if to_tile:
        models.tile_copy_into(image, tile, ty, tx, ts, gh, gw)
    else:
        models.untile_copy_into(tile, image, ty, tx, ts, gh, gw)
    return image, tile


def run_copy(to_tile, image, tile, *pos):
    if to_tile:
        return rx.tile_copy(image, tile, *pos)
    return rx.untile_copy(tile, image, *pos)


DIRECTIONS = pytest.mark.parametrize("to_tile", [True, False], ids=["tile_copy", "untile_copy"])


def test_tile_copy_clips_at_grid_edge(rng):
    image = blocked(rng, 5, 7)
    tile = np.full((4, 16, 4, 16), -1.0, dtype=np.float32)
    assert rx.tile_copy(image, tile, 4, 4, 4, 5, 7) is None
    np.testing.assert_array_equal(tile[0, :, 0:3, :], image[4, :, 4:7, :])
    tile[0, :, 0:3, :] = -1.0
    assert (tile == -1.0).all()
    # And back: the image receives exactly grid blocks (4, 4) to (4, 6).
    tile[0, :, 0:3, :] = 5.0
    target = np.zeros_like(image)
    rx.untile_copy(tile, target, 4, 4, 4, 5, 7)
    expected = np.zeros_like(image)
    expected[4, :, 4:7, :] = 5.0
    np.testing.assert_array_equal(target, expected)


@pytest.mark.parametrize("pos", [
    (0, 0, 2, 3, 4), (1, 2, 2, 3, 4), (2, 3, 2, 3, 4), (0, 0, 2, 1, 1),
    (1, 0, 4, 3, 2), (0, 3, 1, 3, 4),
])
def test_untile_restores_what_tile_copy_took(pos, rng):
    image = blocked(rng, 3, 4)
    before = image.copy()
    tile = blocked(rng, pos[2], pos[2])
    rx.tile_copy(image, tile, *pos)
    rx.untile_copy(tile, image, *pos)
    np.testing.assert_array_equal(image, before)


@DIRECTIONS
@pytest.mark.parametrize("pos", [
    (0, 0, 0, 3, 4), (0, 0, -1, 3, 4), (1, 1, -(2**31), 3, 4),
    (3, 0, 2, 3, 4), (0, 4, 2, 3, 4), (9, 0, 2, 3, 4), (0, 2**31 - 1, 2, 3, 4),
    (0, 0, 2, 0, 4), (0, 0, 2, 3, -5),
])
def test_tile_copy_nothing_to_copy(to_tile, pos, rng):
    image, tile = blocked(rng, 3, 4), blocked(rng, 2, 2)
    before = image.copy(), tile.copy()
    assert run_copy(to_tile, image, tile, *pos) is None
    np.testing.assert_array_equal(image, before[0])
    np.testing.assert_array_equal(tile, before[1])


# Ways of laying out a logical (R, 16, C, 16) array: parent shape from the
# logical shape, and the view of the parent that holds the logical array.
BLOCK_VIEWS = {
    "contiguous": (lambda s: s, lambda p, s: p),
    "transposed": (lambda s: (s[1], s[0], s[3], s[2]), lambda p, s: p.transpose(1, 0, 3, 2)),
    "strided": (lambda s: (2 * s[0], s[1], s[2], 2 * s[3]), lambda p, s: p[::2, :, :, ::2]),
    "reversed": (lambda s: s, lambda p, s: p[::-1, ::-1, ::-1, ::-1]),
    "fortran": (lambda s: s[::-1], lambda p, s: p.T),
    "padded": (lambda s: tuple(d + 2 for d in s), lambda p, s: p[1:-1, 1:-1, 1:-1, 1:-1]),
    "carved": (lambda s: (int(np.prod(s)) + 37,),
               lambda p, s: p[17:17 + int(np.prod(s))].reshape(s)),
}


def make_view(kind, logical, fill=-7.0):
    """A parent array filled with `fill` whose view `kind` holds `logical`."""
    parent_shape, view = BLOCK_VIEWS[kind]
    parent = np.full(parent_shape(logical.shape), fill, dtype=np.float32)
    v = view(parent, logical.shape)
    v[...] = logical
    return parent, v, lambda p: view(p, logical.shape)


def expected_parent(parent, view, logical):
    out = parent.copy()
    view(out)[...] = logical
    return out


LAYOUT_PAIRS = ([(k, "contiguous") for k in BLOCK_VIEWS]
                + [("contiguous", k) for k in BLOCK_VIEWS if k != "contiguous"]
                + [("transposed", "reversed"), ("fortran", "strided")])


@DIRECTIONS
@pytest.mark.parametrize("src_kind, tgt_kind", LAYOUT_PAIRS)
def test_tile_copy_any_memory_layout(to_tile, src_kind, tgt_kind, rng):
    pos = (1, 2, 3, 3, 4)            # clipped to 2 x 2 blocks
    image, tile = blocked(rng, 3, 4), blocked(rng, 3, 3)
    want_image, want_tile = copy_ref(image, tile, *pos, to_tile)
    img_kind, tile_kind = (src_kind, tgt_kind) if to_tile else (tgt_kind, src_kind)
    ip, iv, iview = make_view(img_kind, image)
    tp, tv, tview = make_view(tile_kind, tile)
    want_ip = expected_parent(ip, iview, want_image)
    want_tp = expected_parent(tp, tview, want_tile)
    (iv if to_tile else tv).flags.writeable = False     # a source is only read
    run_copy(to_tile, iv, tv, *pos)
    np.testing.assert_array_equal(ip, want_ip)
    np.testing.assert_array_equal(tp, want_tp)


@DIRECTIONS
def test_tile_copy_float64_arguments(to_tile, rng):
    pos = (0, 1, 2, 2, 3)
    image, tile = blocked(rng, 2, 3), blocked(rng, 2, 2)
    fn = rx.tile_copy if to_tile else rx.untile_copy
    # A float64 source is read after rounding to float32.
    src64 = (image if to_tile else tile).astype(np.float64) * (1 + 1e-9)
    src32 = src64.astype(np.float32)
    if to_tile:
        want = copy_ref(src32, tile, *pos, True)[1]
        fn(src64, tile, *pos)
        np.testing.assert_array_equal(tile, want)
    else:
        want = copy_ref(image, src32, *pos, False)[0]
        fn(src64, image, *pos)
        np.testing.assert_array_equal(image, want)
    # A float64 target receives the copy in a dropped temporary: no change, no error.
    tgt64 = (tile if to_tile else image).astype(np.float64)
    before = tgt64.copy()
    assert fn(src32 + 1, tgt64, *pos) is None
    np.testing.assert_array_equal(tgt64, before)


BLOCK_MSG = "blocked arrays need 16 rows and 16 columns per block (axes 1 and 3)"


def _ro(shape):
    a = np.zeros(shape, dtype=np.float32)
    a.flags.writeable = False
    return a


def _blk(rows, cols, r16=16, c16=16):
    return np.zeros((rows, r16, cols, c16), dtype=np.float32)


# (source, target, ty, tx, tile_size, gh, gw) for tile_copy, expected error.
# The image is the source here. Dimension and writeability checks name an
# argument by position, so untile_copy has its own rows for them; the
# refusals that follow from block shapes and tile geometry hold in both
# directions with the roles swapped.
TILE_ARGUMENT_REFUSALS = [
    (np.zeros((3, 16, 4), np.float32), _blk(2, 2), (0, 0, 2, 3, 4),
     ValueError, NDIM_MSG.format(3, 4)),
    (np.zeros((1,) * 5, np.float32), np.zeros((2, 2), np.float32), (0, 0, 2, 3, 4),
     ValueError, NDIM_MSG.format(5, 4)),
    (np.zeros((3, 16, 4), np.float32), _ro((2, 16, 2, 16)), (0, 0, 2, 3, 4),
     ValueError, NDIM_MSG.format(3, 4)),
    (_blk(3, 4), np.zeros((2, 16, 2), np.float32), (0, 0, 2, 3, 4),
     ValueError, NDIM_MSG.format(3, 4)),
    (_blk(3, 4), _ro((2, 16, 2)), (0, 0, 2, 3, 4), ValueError, NDIM_MSG.format(3, 4)),
    (_blk(3, 4), _ro((2, 16, 2, 16)), (0, 0, 2, 3, 4), ValueError, NOT_WRITEABLE),
    (_blk(3, 4, r16=8), _ro((2, 16, 2, 16)), (-1, 0, 2, 3, 4), ValueError, NOT_WRITEABLE),
]
TILE_GEOMETRY_REFUSALS = [
    (_blk(3, 4, r16=8), _blk(2, 2), (-1, 0, 2, 3, 4), ValueError, BLOCK_MSG),
    (_blk(3, 4, c16=17), _blk(2, 2), (0, 0, 0, 3, 4), ValueError, BLOCK_MSG),
    (_blk(3, 4), _blk(2, 2, r16=15), (9, 9, 2, 3, 4), ValueError, BLOCK_MSG),
    (_blk(3, 4), _blk(2, 2, c16=32), (0, 0, 2, 3, 4), ValueError, BLOCK_MSG),
    (_blk(3, 4), _blk(2, 2), (-1, 0, 2, 3, 4), IndexError, "tile position (-1, 0) is negative"),
    (_blk(3, 4), _blk(2, 2), (0, -3, 0, 3, 4), IndexError, "tile position (0, -3) is negative"),
    (_blk(3, 4), _blk(2, 2), (-(2**31), 5, 2, 3, 4), IndexError,
     "tile position (-2147483648, 5) is negative"),
    (_blk(3, 4), _blk(2, 2), (2, 0, 2, 5, 4), IndexError,
     "tile reaches block (3, 1) outside an image of 3 x 4 blocks"),
    (_blk(3, 4), _blk(2, 2), (0, 3, 2, 3, 9), IndexError,
     "tile reaches block (1, 4) outside an image of 3 x 4 blocks"),
    (_blk(3, 4), _blk(1, 1), (1, 3, 2, 5, 9), IndexError,
     "tile reaches block (2, 4) outside an image of 3 x 4 blocks"),
    (_blk(3, 4), _blk(1, 2), (0, 0, 2, 3, 4), IndexError,
     "tile of 2 x 2 blocks does not fit a tile buffer of 1 x 2 blocks"),
    (_blk(3, 4), _blk(2, 1), (1, 1, 3, 3, 4), IndexError,
     "tile of 2 x 3 blocks does not fit a tile buffer of 2 x 1 blocks"),
]


@pytest.mark.parametrize("image, tile, pos, exc, msg",
                         TILE_ARGUMENT_REFUSALS + TILE_GEOMETRY_REFUSALS)
def test_tile_copy_refusals(image, tile, pos, exc, msg):
    before = image.copy(), tile.copy()
    with raises_exact(exc, msg):
        rx.tile_copy(image, tile, *pos)
    np.testing.assert_array_equal(tile, before[1])


def _swap_image_tile_rows():
    """The refusals for untile_copy, whose source is the tile buffer and
    whose target is the image."""
    rows = [
        (np.zeros((2, 16, 2), np.float32), _blk(3, 4), (0, 0, 2, 3, 4),
         ValueError, NDIM_MSG.format(3, 4)),
        (np.zeros((2, 16, 2), np.float32), _ro((3, 16, 4)), (0, 0, 2, 3, 4),
         ValueError, NDIM_MSG.format(3, 4)),
        (_blk(2, 2), np.zeros((3, 16, 4, 16, 1), np.float32), (0, 0, 2, 3, 4),
         ValueError, NDIM_MSG.format(5, 4)),
        (_blk(2, 2), _ro((3, 16, 4, 16)), (0, 0, 2, 3, 4), ValueError, NOT_WRITEABLE),
        (_blk(2, 2, r16=8), _ro((3, 16, 4, 16)), (0, 0, 2, 3, 4), ValueError, NOT_WRITEABLE),
    ]
    for image, tile, pos, exc, msg in TILE_GEOMETRY_REFUSALS:
        rows.append((tile, image, pos, exc, msg))
    return rows


@pytest.mark.parametrize("tile, image, pos, exc, msg", _swap_image_tile_rows())
def test_untile_copy_refusals(tile, image, pos, exc, msg):
    before = tile.copy(), image.copy()
    with raises_exact(exc, msg):
        rx.untile_copy(tile, image, *pos)
    np.testing.assert_array_equal(image, before[1])


# Odd shapes and positions, accepted or refused, on arrays that are windows of
# larger buffers: nothing outside the window may change, and a refused call
# changes nothing at all.  (image blocks, tile blocks, position, error)
GUARD_CASES = [
    ((3, 16, 4, 16), (2, 16, 2, 16), (1, 2, 2, 3, 4), None),
    ((3, 16, 4, 16), (2, 16, 2, 16), (2, 3, 2, 3, 4), None),
    ((3, 16, 4, 16), (2, 16, 2, 16), (0, 0, 2, 1, 1), None),
    ((3, 16, 4, 16), (3, 16, 3, 16), (0, 1, 2, 3, 4), None),
    ((3, 16, 4, 16), (2, 16, 2, 16), (7, 0, 2, 3, 4), None),
    ((3, 16, 4, 16), (2, 16, 2, 16), (0, 0, 0, 3, 4), None),
    ((3, 8, 4, 16), (2, 16, 2, 16), (0, 0, 2, 3, 4), (ValueError, BLOCK_MSG)),
    ((3, 16, 4, 15), (2, 16, 2, 16), (0, 0, 2, 3, 4), (ValueError, BLOCK_MSG)),
    ((3, 16, 4, 16), (2, 17, 2, 16), (0, 0, 2, 3, 4), (ValueError, BLOCK_MSG)),
    ((3, 16, 4, 16), (2, 16, 2, 4), (0, 0, 2, 3, 4), (ValueError, BLOCK_MSG)),
    ((3, 16, 4, 16), (2, 16, 2, 16), (0, -1, 2, 3, 4),
     (IndexError, "tile position (0, -1) is negative")),
    ((3, 16, 4, 16), (2, 16, 2, 16), (2, 3, 2, 4, 5),
     (IndexError, "tile reaches block (3, 4) outside an image of 3 x 4 blocks")),
    ((3, 16, 4, 16), (2, 16, 1, 16), (1, 1, 2, 3, 4),
     (IndexError, "tile of 2 x 2 blocks does not fit a tile buffer of 2 x 1 blocks")),
]


@DIRECTIONS
@pytest.mark.parametrize("kind", ["padded", "carved", "strided"])
@pytest.mark.parametrize("image_shape, tile_shape, pos, error", GUARD_CASES)
def test_tile_copy_guard_regions(to_tile, kind, image_shape, tile_shape, pos, error, rng):
    image = rng.standard_normal(image_shape).astype(np.float32)
    tile = rng.standard_normal(tile_shape).astype(np.float32)
    ip, iv, iview = make_view(kind, image)
    tp, tv, tview = make_view(kind, tile)
    if error is None:
        want_image, want_tile = copy_ref(image, tile, *pos, to_tile)
        want_ip = expected_parent(ip, iview, want_image)
        want_tp = expected_parent(tp, tview, want_tile)
        run_copy(to_tile, iv, tv, *pos)
    else:
        want_ip, want_tp = ip.copy(), tp.copy()
        with raises_exact(*error):
            run_copy(to_tile, iv, tv, *pos)
    np.testing.assert_array_equal(ip, want_ip)
    np.testing.assert_array_equal(tp, want_tp)


def overlapping_untile_reference(a, ty, tx, tile_size, gh, gw):
    """untile_copy of an array onto itself, one element at a time in y, x, sy, sx order."""
    a = a.copy()
    for y in range(tile_size):
        if ty + y >= gh:
            break
        for x in range(tile_size):
            if tx + x >= gw:
                break
            for sy in range(16):
                for sx in range(16):
                    a[ty + y, sy, tx + x, sx] = a[y, sy, x, sx]
    return a


@pytest.mark.parametrize("layout", ["contiguous", "padded", "transposed"])
def test_untile_onto_the_same_array_copies_element_by_element(layout):
    values = np.arange(2 * 16 * 3 * 16, dtype=np.float32).reshape(2, 16, 3, 16)
    if layout == "contiguous":
        a = values.copy()
    elif layout == "padded":
        a = np.zeros((2, 16, 3, 32), np.float32)[..., :16]
        a[...] = values
    else:
        a = np.zeros((16, 3, 16, 2), np.float32).transpose(3, 0, 1, 2)
        a[...] = values
    rx.untile_copy(a, a, 0, 1, 2, 2, 3)
    np.testing.assert_array_equal(a, overlapping_untile_reference(values, 0, 1, 2, 2, 3))


@pytest.mark.parametrize("to_tile", [False, True])
def test_copy_into_a_target_whose_blocks_alias_each_other(to_tile):
    # Row sy of block 1 is row sy + 1 of block 0: the copy must follow the
    # element order y, x, sy, sx, whatever the target's layout.
    mem = np.zeros(512, np.float32)
    target = as_strided(mem, (1, 16, 2, 16), (4096, 64, 64, 4))
    source = np.arange(512, dtype=np.float32).reshape(1, 16, 2, 16)
    expected = np.zeros(512, np.float32)
    model = as_strided(expected, (1, 16, 2, 16), (4096, 64, 64, 4))
    for x in range(2):
        for sy in range(16):
            model[0, sy, x, :] = source[0, sy, x, :]
    (rx.tile_copy if to_tile else rx.untile_copy)(source, target, 0, 0, 2, 1, 2)
    np.testing.assert_array_equal(mem, expected)
    assert mem[16:64:16].tolist() == [16, 48, 80]
