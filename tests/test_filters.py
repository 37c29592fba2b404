"""Prediction filters: Paeth residuals and the per-row choice among four
candidate residual planes."""

import itertools
import re

import numpy as np
import pytest

import models
import ruxa_cpp

I16 = np.int16
EXTREMES = np.array([-32768, -32767, -256, -129, -128, -1, 0, 1, 127, 128,
                     255, 256, 32766, 32767], dtype=I16)
SENTINEL = 12345


def int16_plane(rng, shape, extreme_share=0.3):
    """Random int16 data where a share of the samples are extreme values."""
    plane = rng.integers(-32768, 32768, size=shape, dtype=I16)
    pick = rng.random(shape) < extreme_share
    plane[pick] = rng.choice(EXTREMES, size=int(pick.sum()))
    return plane


# ---------------------------------------------------------------------------
# Element-order model


def paeth_loop(arr, left, above, above_left, out):
    """Element by element in row-major order, all four reads before the
    write; the result for outputs that alias an input."""
    h, w = arr.shape
    for y in range(h):
        for x in range(w):
            s, a, b, c = (int(v[y, x]) for v in (arr, left, above, above_left))
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out[y, x] = (s - pr + 32768) % 65536 - 32768


# ---------------------------------------------------------------------------
# Layouts: each returns an int16 view whose logical content equals `a`.


def _sliced(a):
    h, w = a.shape
    base = np.zeros((2 * h + 1, 3 * w + 2), I16)
    view = base[1:1 + 2 * h:2, 2:2 + 3 * w:3]
    view[...] = a
    return view


LAYOUTS = {
    "c": lambda a: np.array(a, dtype=I16),
    "fortran": lambda a: np.asfortranarray(a, dtype=I16),
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "sliced": _sliced,
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "reversed_cols": lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
}


def readonly(a):
    a.flags.writeable = False
    return a


# ---------------------------------------------------------------------------
# Paeth filter


@pytest.mark.parametrize(
    "left, above, above_left, sample, expected",
    [
        (7, 7, 7, 20, 13),                  # all equal: left
        (10, 10, 4, 0, -10),                # pa = pb < pc: 10 (left)
        (1, 4, 2, 100, 96),                 # pb = pc < pa: above
        (0, 3, 2, 5, 5),                    # pa = pc < pb: left
        (10, 20, 15, 0, -15),               # pa = pb > pc = 0: upper-left
        (32767, 32767, -32768, 0, -32767),  # p = 98302 without overflow
        (1, 1, 1, -32768, 32767),           # -32769 wraps
        (-32768, 32767, -32768, 32767, 0),  # p = 32767: above
    ],
)
def test_paeth_tie_breaks(left, above, above_left, sample, expected):
    args = [np.array([[v]], I16) for v in (sample, left, above, above_left)]
    out = np.zeros((1, 1), I16)
    assert ruxa_cpp.paeth_filter(*args, out) is None
    assert out[0, 0] == expected
    assert models.paeth(*args)[0, 0] == expected


@pytest.mark.parametrize("shape", [(1, 1), (1, 97), (97, 1), (19, 33), (64, 48)])
def test_paeth_matches_reference(shape):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    arr, left, above, above_left = (int16_plane(rng, shape) for _ in range(4))
    # A plane made of extremes only drives p and the distances to their limits.
    extreme = rng.choice(EXTREMES, size=(4,) + shape)
    for planes in ((arr, left, above, above_left), tuple(extreme)):
        out = np.full(shape, SENTINEL, I16)
        ruxa_cpp.paeth_filter(*planes, out)
        np.testing.assert_array_equal(out, models.paeth(*planes))


@pytest.mark.parametrize(
    "in_layout, out_layout", list(itertools.product(LAYOUTS, LAYOUTS)),
    ids=lambda p: str(p))
def test_paeth_strided_views(in_layout, out_layout):
    rng = np.random.default_rng(7)
    logical = [int16_plane(rng, (5, 7)) for _ in range(4)]
    inputs = [readonly(LAYOUTS[in_layout](p)) for p in logical]
    out = LAYOUTS[out_layout](np.full((5, 7), SENTINEL, I16))
    ruxa_cpp.paeth_filter(*inputs, out)
    np.testing.assert_array_equal(out, models.paeth(*logical))
    for view, plane in zip(inputs, logical):
        np.testing.assert_array_equal(view, plane)


@pytest.mark.parametrize("layout", ["c", "transposed", "reversed", "sliced"])
def test_paeth_out_is_arr(layout):
    rng = np.random.default_rng(11)
    logical = [int16_plane(rng, (6, 9)) for _ in range(4)]
    arr = LAYOUTS[layout](logical[0])
    ruxa_cpp.paeth_filter(arr, *logical[1:], arr)
    np.testing.assert_array_equal(arr, models.paeth(*logical))


@pytest.mark.parametrize(
    "make_out",
    [
        lambda: np.full((3, 4), 9, np.int32),
        lambda: np.full((3, 4), 9, np.dtype(">i2")),
        lambda: np.full((3, 4), 9.0),
        lambda: [[9] * 4 for _ in range(3)],
    ],
    ids=["int32", "big_endian_int16", "float64", "list"],
)
def test_paeth_out_of_other_type_leaves_caller_unchanged(make_out):
    planes = [np.full((3, 4), v, I16) for v in (100, 1, 2, 3)]
    out = make_out()
    assert ruxa_cpp.paeth_filter(*planes, out) is None
    np.testing.assert_array_equal(out, make_out(), strict=True)


def test_paeth_readonly_out_is_refused_unwritten():
    planes = [np.full((3, 4), v, I16) for v in (100, 1, 2, 3)]
    out = readonly(np.full((3, 4), SENTINEL, I16))
    with pytest.raises(ValueError, match="^array is not writeable$"):
        ruxa_cpp.paeth_filter(*planes, out)
    assert (out == SENTINEL).all()
    # The writeability check comes before the size checks.
    small = readonly(np.full((2, 4), SENTINEL, I16))
    with pytest.raises(ValueError, match="^array is not writeable$"):
        ruxa_cpp.paeth_filter(*planes, small)


@pytest.mark.parametrize("position", range(5))
@pytest.mark.parametrize("ndim", [0, 1, 3])
def test_paeth_dimension_errors_in_argument_order(position, ndim):
    args = [np.zeros((2, 2), I16) for _ in range(4)] + [readonly(np.zeros((2, 2), I16))]
    args[position] = np.zeros((2,) * ndim, I16)
    # Every later argument is wrong too, with another number of dimensions.
    for later in range(position + 1, 5):
        args[later] = readonly(np.zeros((1, 1, 1, 1), I16))
    message = f"array has incorrect number of dimensions: {ndim}; expected 2"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ruxa_cpp.paeth_filter(*args)


def test_paeth_unconvertible_argument():
    planes = [np.zeros((2, 2), I16) for _ in range(4)]
    with pytest.raises(TypeError, match=r"^paeth_filter\(\): incompatible function arguments"):
        ruxa_cpp.paeth_filter(planes[0], planes[1], object(), planes[2], planes[3])


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_paeth_empty_plane_writes_nothing(shape):
    planes = [np.zeros(shape, I16) for _ in range(4)]
    out = np.full((6, 7), SENTINEL, I16)
    assert ruxa_cpp.paeth_filter(*planes, out) is None
    assert (out == SENTINEL).all()


NAMES = ["left", "above", "above_left", "out"]


@pytest.mark.parametrize("position", range(4), ids=NAMES)
@pytest.mark.parametrize("short", [(3, 5), (4, 4), (0, 0)], ids=["rows", "columns", "empty"])
def test_paeth_smaller_operand_is_refused_first_by_name(position, short):
    rng = np.random.default_rng(3)
    args = [int16_plane(rng, (4, 5)) for _ in range(4)] + [np.full((4, 5), SENTINEL, I16)]
    # This operand and every later one are too small; the first one is named.
    for later in range(position + 1, 5):
        args[later] = np.full(short, SENTINEL, I16)
    with pytest.raises(ValueError, match=f"^{NAMES[position]} is smaller than arr$"):
        ruxa_cpp.paeth_filter(*args)
    assert (args[4] == SENTINEL).all()


# Views of a (16, 16) guard buffer with h rows and w columns, placed away
# from its edges.
CARVINGS = {
    "rows": lambda b, h, w: b[2:2 + h, 3:3 + w],
    "step": lambda b, h, w: b[1:1 + 2 * h:2, 3:3 + w],
    "reversed": lambda b, h, w: b[2:2 + h, 3:3 + w][::-1, ::-1],
    "transposed": lambda b, h, w: b[3:3 + w, 2:2 + h].T,
}


@pytest.mark.parametrize("carve", CARVINGS.values(), ids=CARVINGS.keys())
@pytest.mark.parametrize(
    "out_shape", [(5, 6), (7, 9), (4, 6), (5, 5)],
    ids=["exact", "larger", "short_rows", "short_columns"])
def test_paeth_out_inside_guard_buffer(carve, out_shape):
    rng = np.random.default_rng(5)
    planes = [int16_plane(rng, (5, 6)) for _ in range(4)]
    buf = np.full((16, 16), SENTINEL, I16)
    expected = buf.copy()
    out = carve(buf, *out_shape)
    if out_shape[0] >= 5 and out_shape[1] >= 6:
        carve(expected, *out_shape)[:5, :6] = models.paeth(*planes)
        ruxa_cpp.paeth_filter(*planes, out)
    else:
        with pytest.raises(ValueError, match="^out is smaller than arr$"):
            ruxa_cpp.paeth_filter(*planes, out)
    np.testing.assert_array_equal(buf, expected)


# Arrangements of operands inside one shared (6, 7) buffer; the operands not
# listed are separate planes. The plane is 4 x 5.
OVERLAPS = {
    "out_right_of_left": {"left": lambda b: b[:4, :5], "out": lambda b: b[:4, 1:6]},
    "out_left_of_left": {"left": lambda b: b[:4, 1:6], "out": lambda b: b[:4, :5]},
    "out_below_above": {"above": lambda b: b[:4, :5], "out": lambda b: b[1:5, :5]},
    "out_diagonal_of_above_left": {"above_left": lambda b: b[:4, :5],
                                   "out": lambda b: b[1:5, 1:6]},
    "out_right_of_arr": {"arr": lambda b: b[:4, :5], "out": lambda b: b[:4, 1:6]},
    "out_is_arr_flipped": {"arr": lambda b: b[:4, :5], "out": lambda b: b[3::-1, :5]},
    "out_is_arr_transposed": {"arr": lambda b: b[:5, :5][:4], "out": lambda b: b[:5, :5].T[:4]},
    "all_neighbours_shifted": {"left": lambda b: b[1:5, :5], "above": lambda b: b[:4, 1:6],
                               "above_left": lambda b: b[:4, :5], "out": lambda b: b[1:5, 1:6]},
    "transposed_out_below_left": {"left": lambda b: b[:5, :4].T,
                                  "out": lambda b: b[1:6, :4].T},
}


@pytest.mark.parametrize("views", OVERLAPS.values(), ids=OVERLAPS.keys())
def test_paeth_overlapping_out_is_row_major(views):
    rng = np.random.default_rng(9)
    separate = {name: int16_plane(rng, (4, 5)) for name in ["arr", "left", "above", "above_left"]}
    buf = int16_plane(rng, (6, 7))
    ref_buf = buf.copy()

    def operands(b):
        return [views[name](b) if name in views else separate[name].copy()
                for name in ["arr", "left", "above", "above_left", "out"]]

    paeth_loop(*operands(ref_buf))
    ruxa_cpp.paeth_filter(*operands(buf))
    np.testing.assert_array_equal(buf, ref_buf)


# ---------------------------------------------------------------------------
# Filter selection


@pytest.mark.parametrize(
    "r0, r1, r2, r3, expected",
    [
        ([[200]], [[100]], [[150]], [[300]], [3]),              # 56, 100, 106, 44
        (np.zeros((4, 6)),) * 4 + ([0, 0, 0, 0],),
        ([[2, 3]], [[1, -2]], [[4, 0]], [[-1, -2]], [1]),       # 5, 3, 4, 3
        ([[1, 1]], [[2, 0]], [[-2, 0]], [[0, -2]], [0]),        # 2, 2, 2, 2
        ([[128]], [[-128]], [[-127]], [[127]], [2]),            # 128, 128, 127, 127
        ([[-128]], [[128]], [[-128]], [[128]], [0]),            # all 128
        ([[1]], [[256]], [[-256]], [[512]], [1]),               # 1, 0, 0, 0
        ([[2]], [[3]], [[32767]], [[-2]], [2]),                 # 2, 3, 1, 2
        ([[1]], [[-1]], [[1]], [[-32768]], [3]),                # 1, 1, 1, 0
        ([[5], [0], [9]], [[0], [5], [9]], [[9], [9], [9]], [[9], [9], [0]], [1, 0, 3]),
    ],
)
def test_select_costs_and_ties(r0, r1, r2, r3, expected):
    result = ruxa_cpp.select_best_filters(r0, r1, r2, r3)
    assert result.dtype == np.uint8
    assert result.tolist() == expected
    np.testing.assert_array_equal(models.select_best_filters(r0, r1, r2, r3), expected)


@pytest.mark.parametrize("shape", [(1, 1), (1, 300), (40, 1), (33, 17)])
@pytest.mark.parametrize("values", ["wide", "small"])
def test_select_matches_reference(shape, values):
    rng = np.random.default_rng(shape[0] * 1000 + shape[1])
    if values == "wide":
        planes = [int16_plane(rng, shape, extreme_share=0.5) for _ in range(4)]
    else:  # few distinct costs, so ties are common
        planes = [rng.choice(np.array([-257, -1, 0, 1, 256, 255], I16), size=shape)
                  for _ in range(4)]
    result = ruxa_cpp.select_best_filters(*planes)
    np.testing.assert_array_equal(result, models.select_best_filters(*planes))


@pytest.mark.parametrize("layouts", [[name] * 4 for name in LAYOUTS]
                         + [["fortran", "transposed", "sliced", "reversed"]],
                         ids=list(LAYOUTS) + ["mixed"])
def test_select_strided_inputs(layouts):
    rng = np.random.default_rng(13)
    logical = [int16_plane(rng, (9, 11), extreme_share=0.5) for _ in range(4)]
    planes = [readonly(LAYOUTS[name](p)) for name, p in zip(layouts, logical)]
    result = ruxa_cpp.select_best_filters(*planes)
    assert result.flags.c_contiguous
    np.testing.assert_array_equal(result, models.select_best_filters(*logical))
    big_endian = [p.astype(">i2") for p in logical]
    np.testing.assert_array_equal(ruxa_cpp.select_best_filters(*big_endian), result)


def _huge_rows():
    return np.empty((2**31, 0), I16)


def _huge_columns():
    return np.empty((0, 2**31), I16)


@pytest.mark.parametrize(
    "make_r0, error, message",
    [
        (lambda: np.int16(3), IndexError, "invalid axis: 0 (ndim = 0)"),
        (_huge_rows, OverflowError, "filter input is too large"),
        (lambda: np.zeros(5, I16), IndexError, "invalid axis: 1 (ndim = 1)"),
        (_huge_columns, OverflowError, "filter input is too large"),
        (lambda: np.zeros((0, 5), I16), IndexError,
         "index 0 is out of bounds for axis 0 with size 0"),
        (lambda: np.zeros((5, 0), I16), IndexError,
         "index 0 is out of bounds for axis 1 with size 0"),
    ],
    ids=["0d", "rows_too_many", "1d", "columns_too_many", "no_rows", "no_columns"],
)
def test_select_r0_errors(make_r0, error, message):
    others = [np.zeros((3, 5), I16) for _ in range(3)]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        ruxa_cpp.select_best_filters(make_r0(), *others)


def test_select_r3_one_dimensional():
    r = np.zeros((3, 5), I16)
    message = "too many indices for an array: 2 (ndim = 1)"
    with pytest.raises(IndexError, match=f"^{re.escape(message)}$"):
        ruxa_cpp.select_best_filters(r, r, r, np.zeros(5, I16))


# Each plane carries its own fault; the planes are taken r3, r2, r1, r0.
PLANE_FAULTS = [
    (lambda: np.zeros((0, 5), I16), "index 0 is out of bounds for axis 0 with size 0"),
    (lambda: np.zeros((3, 0), I16), "index 0 is out of bounds for axis 1 with size 0"),
    (lambda: np.int16(1), "too many indices for an array: 2 (ndim = 0)"),
    (lambda: np.zeros(5, I16), "too many indices for an array: 2 (ndim = 1)"),
]


@pytest.mark.parametrize("repaired", range(4))
def test_select_plane_check_order(repaired):
    # r0 must pass its own size checks, so its fault is the empty first axis.
    planes = [make() for make, _ in PLANE_FAULTS]
    for i in range(3, 3 - repaired, -1):
        planes[i] = np.zeros((3, 5), I16)
    expected = PLANE_FAULTS[3 - repaired][1]
    with pytest.raises(IndexError, match=f"^{re.escape(expected)}$"):
        ruxa_cpp.select_best_filters(*planes)


@pytest.mark.parametrize("position", [1, 2, 3])
@pytest.mark.parametrize("shape", [(3, 6), (3, 4), (4, 5), (2, 5), (3, 5, 1), (5, 3)])
def test_select_shape_mismatch(position, shape):
    planes = [np.zeros((3, 5), I16) for _ in range(4)]
    planes[position] = np.zeros(shape, I16)
    with pytest.raises(ValueError, match="^r1, r2 and r3 must have the shape of r0$"):
        ruxa_cpp.select_best_filters(*planes)


@pytest.mark.parametrize("shape", [(1, 1), (7, 1), (1, 9), (2, 3, 4)])
def test_select_result_length_and_type(shape):
    planes = [np.ones(shape, I16) for _ in range(4)]
    result = ruxa_cpp.select_best_filters(*planes)
    assert result.shape == (shape[0],)
    assert result.dtype == np.uint8
    assert result.flags.c_contiguous and result.flags.owndata


def test_select_unconvertible_argument():
    r = np.zeros((2, 2), I16)
    with pytest.raises(TypeError,
                       match=r"^select_best_filters\(\): incompatible function arguments"):
        ruxa_cpp.select_best_filters(r, r, r, object())
