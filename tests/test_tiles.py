"""Tile copy: tile_copy and untile_copy between a blocked image and a tile buffer,
clipped at the block grid, checked against the NumPy model of the copy for every
memory layout, overlap and refusal.
"""
import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import models
import ruxa_cpp as rx
from test_pixel import NDIM_MSG, NOT_WRITEABLE, raises_exact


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
