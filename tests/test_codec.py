"""Lossy band codec: c_encode_lossy and c_decode_lossy.

The NumPy models (models.py) re-derive the codec step by step
(single-precision Haar levels, dead-zone quantiser, layer layout,
dequantisation, synthesis, clamp and truncation), so encoder layers and
decoded images are compared with them bit for bit.
"""

import lzma
import os
import resource
import struct
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import models
import ruxa_cpp as rc
from harness import photo_like

F32 = np.float32
NORMAL = "Normal"


# ---------------------------------------------------------------------------
# Stream helpers


def split_layers(stream):
    """Header byte and the three compressed layers; the stream must end there."""
    header, layers = models.split_stream(stream)
    assert 13 + sum(len(layer) for layer in layers) == len(stream)
    return header, layers


def values_of(raw):
    return np.frombuffer(raw[: len(raw) // 2 * 2], "<i2")


def stream_values(stream):
    header, layers = split_layers(stream)
    return header, [values_of(lzma.decompress(layer)) for layer in layers]


def assemble(header, payloads):
    """A stream from a header byte and three compressed payloads."""
    out = bytes([header])
    for p in payloads:
        out += struct.pack("<I", len(p)) + p
    return out


def build_stream(header, layers, preset=2):
    return assemble(header, [lzma.compress(np.asarray(v, "<i2").tobytes(), preset=preset)
                             for v in layers])


def pad16(planes):
    """Edge-replicate planar (C, H, W) data up to multiples of 16 rows and columns."""
    _, h, w = planes.shape
    return np.pad(planes, ((0, 0), (0, -h % 16), (0, -w % 16)), mode="edge")


def encode(x, chans=None, quality=0, preset=NORMAL, meta=None):
    x = np.asarray(x)
    return rc.c_encode_lossy(x, x.shape[0] if chans is None else chans, quality, preset,
                             {} if meta is None else meta)


def random_image(rng, chans, h, w, top=255):
    """Integer-valued samples (Haar halves and quarters) with some fractional ones."""
    x = rng.integers(-10, top + 12, size=(chans, h, w)).astype(F32)
    frac = rng.random((chans, h, w)) < 0.3
    x[frac] += rng.random(int(frac.sum()), dtype=F32)
    return x


# ---------------------------------------------------------------------------
# Worked examples


@pytest.mark.parametrize("right, slot0, slot1", [
    (40, 20, -3),  # HL = -20, -20/8 = -2.5 rounds away from zero
    (8, 4, -1),    # HL = -4 is outside the dead zone of 2: -0.5 -> -1
    (2, 1, 0),     # HL = -1 is inside the dead zone
])
def test_four_by_four_plane_slots(right, slot0, slot1):
    plane = np.zeros((1, 4, 4), F32)
    plane[0, :, 2:] = right
    header, (l0, l1, l2) = stream_values(encode(plane, quality=0))
    assert header == 0x09
    assert l0.tolist() == [slot0]
    assert l1.tolist() == [slot1, 0, 0]
    assert l2.tolist() == [0] * 12


@pytest.mark.parametrize("bit10", [False, True])
def test_constant_plane_layers_and_round_trip(bit10):
    meta = {"bit10": 1} if bit10 else {}
    img = np.full((1, 16, 16), 128, F32)
    for quality in range(16):
        stream = encode(img, quality=quality, meta=meta)
        header, (l0, l1, l2) = stream_values(stream)
        assert header == quality * 16 + 9
        assert l0.tolist() == [128] * 16
        assert l1.tolist() == [0] * 48 and l2.tolist() == [0] * 192
        out = rc.c_decode_lossy(stream, 16, 16, 1, meta)
        assert out.dtype == np.uint8 and out.shape == (16, 16, 1)
        assert out.flags.c_contiguous and (out == 128).all()


@pytest.mark.parametrize("quality, base, hl, left, right", [
    (0, 100, 1, 108, 92),   # q2 = 8
    (1, 100, 1, 107, 92),   # q2 = 7.25: 107.25 and 92.75 are truncated
    (1, 250, 1, 255, 242),  # 257.25 clamps to 255
    (1, 3, 1, 10, 0),       # -4.25 clamps to 0
])
def test_hand_built_stream(quality, base, hl, left, right):
    l1 = np.zeros(48, np.int16)
    l1[0] = hl
    stream = build_stream(quality * 16 + 9, [np.full(16, base), l1, np.zeros(192)])
    out = rc.c_decode_lossy(stream, 16, 16, 1, {})[:, :, 0]
    expected = np.full((16, 16), base, np.uint8)
    expected[:4, :2], expected[:4, 2:4] = left, right
    np.testing.assert_array_equal(out, expected)


def test_header_byte_carries_the_quality():
    img = random_image(np.random.default_rng(1), 1, 16, 16)
    assert encode(img, quality=5)[0] == 0x59
    assert encode(img, quality=0)[0] == 0x09
    stream = encode(img, quality=5)
    low_bits = b"\x5f" + stream[1:]
    q0 = b"\x09" + stream[1:]

    def dec(s):
        return rc.c_decode_lossy(s, 16, 16, 1, {})

    np.testing.assert_array_equal(dec(low_bits), dec(stream))
    assert not np.array_equal(dec(q0), dec(stream))
    _, layers = stream_values(stream)
    np.testing.assert_array_equal(dec(stream), models.decode_layers(layers, 16, 16, 1, 5, False))


def test_zero_channels():
    img = np.ones((2, 16, 16), F32)
    stream = encode(img, chans=0)
    assert stream[0] == 0x09
    _, layers = split_layers(stream)
    for layer in layers:
        assert layer.startswith(b"\xfd7zXZ\x00") and lzma.decompress(layer) == b""
    assert encode(img, chans=-3) == stream
    out = rc.c_decode_lossy(stream, 7, 5, 0, {})
    assert out.shape == (5, 7, 0) and out.dtype == np.uint8
    # the layers are decompressed even when no channel needs them
    broken = assemble(9, layers[:2] + [b"not an xz stream"])
    with pytest.raises(lzma.LZMAError):
        rc.c_decode_lossy(broken, 7, 5, 0, {})


@pytest.mark.parametrize("w, h, shape", [(16, 0, (0, 16, 3)), (0, 16, (16, 0, 3))])
def test_empty_image_sides(w, h, shape):
    stream = encode(random_image(np.random.default_rng(2), 3, 16, 16))
    out = rc.c_decode_lossy(stream, w, h, 3, {})
    assert out.shape == shape and out.dtype == np.uint8


def test_crop_to_top_left_corner():
    stream = encode(random_image(np.random.default_rng(3), 2, 16, 16), quality=9)
    full = rc.c_decode_lossy(stream, 16, 16, 2, {})
    np.testing.assert_array_equal(rc.c_decode_lossy(stream, 12, 10, 2, {}), full[:10, :12])
    np.testing.assert_array_equal(rc.c_decode_lossy(stream, 1, 1, 2, {}), full[:1, :1])


def test_bit10_by_presence_of_the_key():
    img = random_image(np.random.default_rng(4), 1, 16, 16, top=1023)
    with_key = [{"bit10": True}, {"bit10": False}, {"bit10": None}, {"bit10": 0, "x": 1}]
    without = [{}, {"bit1": 1}, {"BIT10": 1}, {"bit10 ": 1}]
    ref4, ref1 = encode(img, quality=3, meta=with_key[0]), encode(img, quality=3)
    assert ref4 != ref1
    assert all(encode(img, quality=3, meta=m) == ref4 for m in with_key)
    assert all(encode(img, quality=3, meta=m) == ref1 for m in without)
    dec4 = rc.c_decode_lossy(ref4, 16, 16, 1, with_key[0])
    dec1 = rc.c_decode_lossy(ref4, 16, 16, 1, {})
    assert not np.array_equal(dec4, dec1)
    for m in with_key:
        np.testing.assert_array_equal(rc.c_decode_lossy(ref4, 16, 16, 1, m), dec4)
    for m in without:
        np.testing.assert_array_equal(rc.c_decode_lossy(ref4, 16, 16, 1, m), dec1)


def test_bytes_after_layer_two_and_surplus_values_are_ignored():
    rng = np.random.default_rng(5)
    layers = [rng.integers(0, 256, 16), rng.integers(-3, 4, 48), rng.integers(-3, 4, 192)]
    stream = build_stream(0x39, layers)
    expected = models.decode_layers([np.asarray(v, np.int16) for v in layers], 16, 16, 1, 3, False)
    np.testing.assert_array_equal(rc.c_decode_lossy(stream, 16, 16, 1, {}), expected)
    np.testing.assert_array_equal(
        rc.c_decode_lossy(stream + b"\x00\xfd7zXZ trailing", 16, 16, 1, {}), expected)
    longer = [np.concatenate([v, rng.integers(-999, 999, 1000)]) for v in layers]
    np.testing.assert_array_equal(
        rc.c_decode_lossy(build_stream(0x39, longer), 16, 16, 1, {}), expected)


def test_high_qualities_share_steps_without_bit10():
    img = random_image(np.random.default_rng(6), 2, 16, 32)
    streams = [encode(img, quality=q) for q in range(10, 16)]
    assert all(s[1:] == streams[0][1:] for s in streams)
    with10 = [encode(img, quality=q, meta={"bit10": 1})[1:] for q in (10, 15)]
    assert with10[0] != with10[1]


@pytest.mark.parametrize("preset, level", [
    ("Extreme", 9), (b"Extreme", 9), (bytearray(b"Extreme"), 9),
    ("extreme", 2), ("Extreme ", 2), ("", 2), (NORMAL, 2), (b"EXTREME", 2),
])
def test_preset_selects_the_lzma_level(preset, level):
    img = photo_like(64, np.random.default_rng(7), 2)
    _, layers = split_layers(encode(img, quality=4, preset=preset))
    for k, (layer, values) in enumerate(zip(layers, models.encode_layers(img, 4, False))):
        assert layer == models.xz_layer(values.astype("<i2").tobytes(), level, k)


# ---------------------------------------------------------------------------
# Bit-exact agreement with the model


@pytest.mark.parametrize("chans", [1, 3, 4])
@pytest.mark.parametrize("bit10", [False, True])
@pytest.mark.parametrize("quality", range(16))
def test_codec_matches_model(quality, bit10, chans):
    rng = np.random.default_rng(1000 * quality + 10 * chans + bit10)
    h, w = 20, 36
    img = random_image(rng, chans, h, w, top=1023 if bit10 else 255)
    planes = pad16(img)
    meta = {"bit10": True} if bit10 else {}
    stream = encode(planes, quality=quality, meta=meta)
    header, layers = stream_values(stream)
    assert header == quality * 16 + 9
    for got, want in zip(layers, models.encode_layers(planes, quality, bit10)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(rc.c_decode_lossy(stream, w, h, chans, meta),
                                  models.decode_layers(layers, w, h, chans, quality, bit10))


@pytest.mark.parametrize("quality, bit10, h, w, chans", [
    (0, False, 1, 1, 1), (5, True, 17, 5, 2), (9, False, 33, 40, 3), (15, True, 16, 16, 1),
])
def test_decoder_matches_model_on_arbitrary_layers(quality, bit10, h, w, chans):
    """Full-range 16-bit band values: clamping on both sides and truncation."""
    rng = np.random.default_rng(quality)
    cells = ((h + 15) // 16) * ((w + 15) // 16) * chans
    layers = [rng.integers(-32768, 32768, n * cells, dtype=np.int16) for n in (16, 48, 192)]
    layers[0][::3] = rng.integers(0, 300, layers[0][::3].size)
    meta = {"bit10": 1} if bit10 else {}
    out = rc.c_decode_lossy(build_stream(quality * 16 + 9, layers), w, h, chans, meta)
    np.testing.assert_array_equal(out, models.decode_layers(layers, w, h, chans, quality, bit10))


EXTREME_POOLS = {
    # wrap-around, int32 saturation and non-finite samples
    "specials": [0, 1.5, -2.5, 40000, -40000, 3e9, -3e9, 1e30, -1e30, 3e38, -3e38,
                 np.nan, np.inf, -np.inf],
    # sums near 2**24 whose rounding depends on the order of the additions
    "summation_order": [2.0**24, -(2.0**24), 2.0**23, 1, -1, 2, 3, 0.5, -0.25],
}


@pytest.mark.parametrize("pool", sorted(EXTREME_POOLS))
def test_encoder_matches_model_on_extreme_samples(pool):
    rng = np.random.default_rng(8)
    img = rng.choice(np.array(EXTREME_POOLS[pool], F32), size=(2, 32, 32)).astype(F32)
    for quality in (0, 12):
        _, layers = stream_values(encode(img, quality=quality))
        for got, want in zip(layers, models.encode_layers(img, quality, False)):
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("sample, single, slot0", [
    (40000.0, False, -25536),
    (-40000.0, False, 25536),
    (-0.5, False, -1),
    (0.49, False, 0),
    (2.0**31 - 128, False, -128),  # fits in int32: 0x7fffff80
    (2.0**31, False, -1),          # saturates to 0x7fffffff
    (-(2.0**31), False, 0),
    (-(2.0**31) - 256, False, 0),  # saturates to -0x80000000
    (1e20, False, -1),
    (-1e20, False, 0),
    (np.nan, True, 0),
    (np.inf, True, -1),
    (-np.inf, True, 0),
])
def test_slot0_of_special_samples(sample, single, slot0):
    plane = np.zeros((1, 4, 4), F32)
    if single:
        plane[0, 0, 0] = sample
    else:
        plane[:] = sample
    _, (l0, _, _) = stream_values(encode(plane))
    assert l0.tolist() == [slot0]


# ---------------------------------------------------------------------------
# Real photograph


def test_photograph_round_trip():
    data = pytest.importorskip("skimage.data")
    photo = data.chelsea()  # 300 x 451, not a multiple of 16
    h, w, chans = photo.shape
    planes = pad16(np.moveaxis(photo, 2, 0).astype(F32))
    psnr, sizes = [], []
    for quality in (0, 8, 15):
        stream = encode(planes, quality=quality)
        out = rc.c_decode_lossy(stream, w, h, chans, {})
        assert out.shape == photo.shape
        mse = np.mean((out.astype(np.float64) - photo) ** 2)
        psnr.append(10 * np.log10(255.0**2 / mse))
        sizes.append(len(stream))
    assert psnr[0] < psnr[1] < psnr[2]
    assert sizes[0] < sizes[1] < sizes[2]


# ---------------------------------------------------------------------------
# Encoder arguments


def test_arguments_checked_before_any_work(monkeypatch):
    # The encoder needs no interpreter module: with lzma unimportable it still
    # encodes, and its refusals stay the argument checks.
    monkeypatch.setitem(sys.modules, "lzma", None)
    img = np.zeros((3, 16, 16), F32)
    stream = encode(img, quality=15, preset="Extreme")
    cases = [
        ((img, 3, -1), "quality must lie between 0 and 15, not -1"),
        ((img, 3, 16), "quality must lie between 0 and 15, not 16"),
        ((img, 4, 0), "chans is 4 but input has 3 planes"),
        ((img, 4, 99), "quality must lie between 0 and 15, not 99"),
        ((img[0], 1, 99), "array has incorrect number of dimensions: 2; expected 3"),
        ((img[None], 1, 0), "array has incorrect number of dimensions: 4; expected 3"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            rc.c_encode_lossy(*args, NORMAL, {})
        assert str(info.value) == message
    # the decoder, too, needs it only for layers that are not one .xz stream
    assert (rc.c_decode_lossy(stream, 16, 16, 3, {}) == 0).all()
    monkeypatch.undo()
    _, layers = split_layers(stream)
    alone = assemble(stream[0], [lzma.compress(lzma.decompress(layers[0]),
                                               format=lzma.FORMAT_ALONE)] + layers[1:])
    monkeypatch.setitem(sys.modules, "lzma", None)
    with pytest.raises(ImportError):
        rc.c_decode_lossy(alone, 16, 16, 3, {})


def test_fewer_channels_than_planes():
    img = random_image(np.random.default_rng(10), 4, 16, 16)
    assert encode(img, chans=2, quality=6) == encode(img[:2], quality=6)


def test_strided_inputs_encode_their_logical_content():
    base = random_image(np.random.default_rng(11), 3, 32, 48)
    views = [
        base.transpose(0, 2, 1),
        base[:, ::2, :],
        base[:, :, ::-1],
        base[::-1],
        base[1:, 8:24, 16:],
        np.asfortranarray(base),
        np.broadcast_to(base[0], (2, 32, 48)),
    ]
    before = base.copy()
    for view in views:
        assert encode(view, quality=8) == encode(np.ascontiguousarray(view), quality=8)
    np.testing.assert_array_equal(base, before)


def test_planes_without_rows_encode_without_reading():
    wide = np.broadcast_to(np.float32(1), (1, 1, 2**31 - 1))
    stream = rc.c_encode_lossy(wide, 1, 0, "", {})
    assert [len(values_of(lzma.decompress(p))) for p in split_layers(stream)[1]] == [0, 0, 0]


def test_other_element_types_are_cast_to_float32():
    rng = np.random.default_rng(12)
    f64 = rng.uniform(-20, 280, (2, 16, 16))
    for x in [f64, f64.astype(np.int32), f64.astype(np.uint8), f64.astype(np.int64),
              f64.astype(">f4")]:
        assert encode(x, quality=11) == encode(np.asarray(x, F32), quality=11)
    nested = f64.astype(np.int16).tolist()
    assert encode(nested, 2) == encode(np.asarray(nested, F32), 2)


def test_encoding_is_deterministic_and_leaves_input_alone():
    img = random_image(np.random.default_rng(13), 3, 16, 32)
    before = img.copy()
    first = encode(img, quality=2, preset="Extreme")
    assert encode(img, quality=2, preset="Extreme") == first
    np.testing.assert_array_equal(img, before)


# ---------------------------------------------------------------------------
# Decoder faults


@pytest.fixture(scope="module")
def small():
    """A 16x16 three-channel stream, its raw layers and its decoded image."""
    img = random_image(np.random.default_rng(14), 3, 16, 16)
    stream = encode(img, quality=6)
    _, layers = split_layers(stream)
    raws = [lzma.decompress(layer) for layer in layers]
    return stream, layers, raws, rc.c_decode_lossy(stream, 16, 16, 3, {})


def test_every_truncation_is_refused(small):
    stream, layers, _, _ = small
    starts = [1]
    for layer in layers:
        starts.append(starts[-1] + 4 + len(layer))
    with pytest.raises(ValueError, match="^lossy stream is empty: it has no header byte$"):
        rc.c_decode_lossy(b"", 16, 16, 3, {})
    for n in range(1, len(stream)):
        k = max(i for i in range(3) if starts[i] <= n)
        if n < starts[k] + 4:
            message = f"lossy stream ends inside the length of layer {k}"
        else:
            message = (f"lossy stream ends inside layer {k}: {len(layers[k])} bytes "
                       f"announced, {n - starts[k] - 4} present")
        with pytest.raises(ValueError) as info:
            rc.c_decode_lossy(stream[:n], 16, 16, 3, {})
        assert str(info.value) == message


def test_damaged_length_fields_never_crash(small):
    stream, layers, _, decoded = small
    starts = [1, 5 + len(layers[0]), 9 + len(layers[0]) + len(layers[1])]
    for pos in (s + i for s in starts for i in range(4)):
        for value in {0x00, 0xFF, (stream[pos] + 1) & 0xFF, (stream[pos] - 1) & 0xFF}:
            damaged = stream[:pos] + bytes([value]) + stream[pos + 1:]
            try:
                out = rc.c_decode_lossy(damaged, 16, 16, 3, {})
            except (ValueError, lzma.LZMAError):
                continue
            assert out.shape == decoded.shape and out.dtype == np.uint8


def test_short_layers(small):
    stream, _, raws, _ = small
    hint = ("; encode planar (channel, row, column) planes padded to multiples of 16 rows "
            "and columns")
    short = build_stream(0x69, [values_of(raws[0]), values_of(raws[1]),
                                values_of(raws[2])[:-1]])
    odd = assemble(0x69, [lzma.compress(raws[0]), lzma.compress(raws[1][:-1]),
                          lzma.compress(raws[2])])
    alone = assemble(0x69, [lzma.compress(raws[0][:-2], format=lzma.FORMAT_ALONE),
                            lzma.compress(raws[1]), lzma.compress(raws[2])])
    for data, w, h, chans, message in [
        (stream, 16, 16, 4,
         "layer 0 holds 48 values, but a 16 x 16 image with 4 channels needs 64"),
        (stream, 17, 16, 3,
         "layer 0 holds 48 values, but a 16 x 17 image with 3 channels needs 96"),
        (short, 16, 16, 3,
         "layer 2 holds 575 values, but a 16 x 16 image with 3 channels needs 576"),
        (odd, 16, 16, 3, "layer 1 holds 143 values, but a 16 x 16 image with 3 channels needs 144"),
        (alone, 16, 16, 3, "layer 0 holds 47 values, but a 16 x 16 image with 3 channels needs 48"),
    ]:
        with pytest.raises(ValueError) as info:
            rc.c_decode_lossy(data, w, h, chans, {})
        assert str(info.value) == message + hint
    # NumPy's refusal of a negative size comes before any layer count
    with pytest.raises(ValueError, match="negative dimensions"):
        rc.c_decode_lossy(stream, 16, -1, 3, {})


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]


def _layer_variants(raw):
    xz = lzma.compress(raw, preset=2)
    cut = 7  # an odd split: one value straddles the two streams
    return {
        "concatenated": lzma.compress(raw[:cut]) + lzma.compress(raw[cut:]),
        "alone_then_xz": lzma.compress(raw[:cut], format=lzma.FORMAT_ALONE)
        + lzma.compress(raw[cut:]),
        "trailing_garbage": xz + b"this is not an xz stream",
        "trailing_zero_byte": xz + b"\x00",
        "trailing_zero_word": xz + b"\x00" * 4,
        "trailing_partial_stream": xz + xz[:20],
        "damaged_first_stream": xz[:30] + bytes([xz[30] ^ 0x55]) + xz[31:],
        "truncated_first_stream": xz[:-1],
        "garbage_only": b"garbage",
        "empty": b"",
        "surplus_and_odd_byte": lzma.compress(raw + b"\x01\x02\x03"),
        "check_none": lzma.compress(raw, check=lzma.CHECK_NONE),
        "check_crc32": lzma.compress(raw, check=lzma.CHECK_CRC32),
        "check_sha256": lzma.compress(raw, check=lzma.CHECK_SHA256),
        "alone": lzma.compress(raw, format=lzma.FORMAT_ALONE),
        "alone_cut": lzma.compress(raw, format=lzma.FORMAT_ALONE)[:-3],
        "damaged_check": flip(xz, len(xz) - 30),  # the block's CRC64 (the index if no block)
        "damaged_index": flip(xz, len(xz) - 14),
        "damaged_footer": xz[:-3] + b"Z" + xz[-2:],
        "stream_padding": xz + b"\x00" * 8,
        "two_xz_streams": xz + xz,
    }


@pytest.mark.parametrize("layer", [0, 1, 2])
@pytest.mark.parametrize("variant", sorted(_layer_variants(b"").keys()))
def test_layer_decompression_follows_lzma_decompress(small, layer, variant):
    stream, layers, raws, decoded = small
    payload = _layer_variants(raws[layer])[variant]
    damaged = assemble(stream[0], layers[:layer] + [payload] + layers[layer + 1:])
    try:
        expected_raw = lzma.decompress(payload)
    except lzma.LZMAError as err:
        with pytest.raises(lzma.LZMAError) as info:
            rc.c_decode_lossy(damaged, 16, 16, 3, {})
        assert type(info.value) is lzma.LZMAError and str(info.value) == str(err)
        return
    assert expected_raw[: len(raws[layer])] == raws[layer]
    np.testing.assert_array_equal(rc.c_decode_lossy(damaged, 16, 16, 3, {}), decoded)


def _damaged_blocks(raw):
    """A layer of four blocks (CRC64 checks) damaged in several ways, each
    after intact blocks: {kind: layer bytes}."""
    parts = [raw[i:i + len(raw) // 4 + 1] for i in range(0, len(raw), len(raw) // 4 + 1)]
    blocks = [models.xz_lzma2_block(part, 4096, crc64=True) for part in parts]

    def layer(k, damage):
        data, unpadded, size = blocks[k]
        changed = blocks[:k] + [(damage(data), unpadded, size)] + blocks[k + 1:]
        return models.xz_assemble(changed, check_id=4)

    head = 4 * blocks[2][0][0]  # block 2's header size
    return {
        "last_check": layer(3, lambda d: flip(d, len(d) - 1)),
        "data": layer(2, lambda d: d[:head + 5] + b"\xff" * 4 + d[head + 9:]),
        "header_crc": layer(1, lambda d: flip(d, 4 * d[0] - 1)),
        "cut_data": layer(2, lambda d: d[:head] + d[head + 3:] + b"\0\0\0"),
    }


@pytest.mark.parametrize("kind", sorted(_damaged_blocks(bytes(64)).keys()))
def test_damaged_layer_is_refused_without_decoding_it_again(small, monkeypatch, kind):
    # Each damage meets the lzma module's refusal; one it refuses as corrupt
    # data is refused so by the native decoder, with no second decode by the
    # lzma module.
    stream, layers, raws, _ = small
    payload = _damaged_blocks(raws[2])[kind]
    with pytest.raises(lzma.LZMAError) as expected:
        lzma.decompress(payload)
    made = []

    def decompressor():
        made.append(lzma.LZMADecompressor())
        return made[-1]

    class CountingLzma:
        LZMADecompressor = decompressor
        LZMAError = lzma.LZMAError

    monkeypatch.setitem(sys.modules, "lzma", CountingLzma)
    with pytest.raises(lzma.LZMAError) as info:
        rc.c_decode_lossy(assemble(stream[0], layers[:2] + [payload]), 16, 16, 3, {})
    assert str(info.value) == str(expected.value)
    assert (made == []) == (str(expected.value) == "Corrupt input data")


DICTIONARY_CHILD = r"""
import lzma, sys
import ruxa_cpp
data, layer = (bytes.fromhex(arg) for arg in sys.argv[1:])

def outcome(call):
    try:
        return "decoded " + call().hex()
    except Exception as err:
        return f"{type(err).__name__}: {err}"

print(outcome(lambda: ruxa_cpp.c_decode_lossy(data, 16, 16, 1, {}).tobytes()))
print(outcome(lambda: lzma.decompress(layer)[:0]))
"""


@pytest.mark.parametrize("claimed", [None, 4 << 30, 1 << 40],
                         ids=["true-size", "claims-4GiB", "claims-1TiB"])
def test_block_asking_for_a_4gib_dictionary_is_judged_as_lzma_judges_it(claimed):
    # The stream of a 16 x 16 image of 128s, its layer 0 rebuilt as one block
    # whose header asks for a 4 GiB dictionary, the index recording the
    # block's true size or claiming far more than its 20 bytes of LZMA2 can
    # decode to. Under a budget of 300 MiB the decoder gives what
    # lzma.decompress gives: the image, or that module's refusal. Before, a
    # claim kept the 4 GiB dictionary in the reservation: MemoryError.
    stream = encode(np.full((1, 16, 16), 128, F32))
    header, layers = split_layers(stream)
    raw = lzma.decompress(layers[0])
    block, unpadded, size = models.xz_lzma2_block(raw, (1 << 32) - 1, crc64=True)
    head = block[:4 * (block[0] + 1)]
    assert head[head.index(b"\x21\x01") + 2] == 40  # LZMA2's dictionary: 4 GiB - 1
    layer = models.xz_assemble([(block, unpadded, claimed or size)], check_id=4)
    data = assemble(header, [layer] + layers[1:])
    done = subprocess.run([sys.executable, "-c", DICTIONARY_CHILD, data.hex(), layer.hex()],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "RUXA_MEMORY_BUDGET": "300"})
    assert done.returncode == 0, done.stderr
    got, expected = done.stdout.splitlines()
    if claimed is None:
        assert expected == "decoded " and got == "decoded " + bytes([128] * 256).hex()
    else:
        assert got == expected != "decoded "


def test_decompression_bomb_is_decoded_in_bounded_memory():
    expansion = 200 << 20
    comp = lzma.LZMACompressor(preset=0)
    zeros = bytes(1 << 20)
    bomb = b"".join(comp.compress(zeros) for _ in range(expansion >> 20)) + comp.flush()
    assert len(bomb) < 64 << 10
    small_layers = [lzma.compress(np.asarray(v, "<i2").tobytes())
                    for v in (np.full(16, 77), np.zeros(48))]
    data = assemble(0x09, small_layers + [bomb])

    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    tracemalloc.start()
    try:
        out = rc.c_decode_lossy(data, 16, 16, 1, {})
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    rss_growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before) << 10
    assert (out == 77).all()
    assert peak < expansion // 4
    assert rss_growth < expansion // 2


BOMB_SCRIPT = r"""
import lzma, resource, struct, sys
import numpy as np
import ruxa_cpp
w, h, chans = map(int, sys.argv[1:])
comp = lzma.LZMACompressor(preset=0)
bomb = b"".join(comp.compress(bytes(1 << 20)) for _ in range(100)) + comp.flush()
data = bytes([9]) + b"".join(struct.pack("<I", len(bomb)) + bomb for _ in range(3))
try:
    np.empty((h, w, chans), np.uint8)
except (MemoryError, ValueError) as err:
    expected = err
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    ruxa_cpp.c_decode_lossy(data, w, h, chans, {})
except type(expected) as err:
    assert str(err) == str(expected), (err, expected)
else:
    raise AssertionError("no error")
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10)
"""


@pytest.mark.parametrize("w, h, chans", [(2**31 - 1, 2**31 - 1, 1), (16, 16, -1)])
def test_bomb_for_an_image_that_cannot_exist_keeps_nothing(w, h, chans):
    done = subprocess.run([sys.executable, "-c", BOMB_SCRIPT, str(w), str(h), str(chans)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 30 << 20  # the layers expand to 300 MiB


def test_many_concatenated_streams_in_one_layer(small):
    stream, layers = small[0], small[1]
    empty = lzma.compress(b"")
    padded = [empty * 3000 + layer + empty * 3000 for layer in layers]
    np.testing.assert_array_equal(rc.c_decode_lossy(assemble(stream[0], padded), 16, 16, 3, {}),
                                  rc.c_decode_lossy(stream, 16, 16, 3, {}))


def test_bytearray_stream_is_refused(small):
    stream = small[0]
    with pytest.raises(TypeError, match=r"^c_decode_lossy\(\): incompatible function arguments"):
        rc.c_decode_lossy(bytearray(stream), 16, 16, 3, {})


# ---------------------------------------------------------------------------
# Encoder layout: each layer one .xz stream of blocks made of pieces


def test_layers_are_single_xz_streams(xz_totals):
    img = pad16(random_image(np.random.default_rng(9), 3, 20, 36))
    _, layers = split_layers(encode(img, quality=7))
    raws = [values.astype("<i2").tobytes() for values in models.encode_layers(img, 7, False)]
    for k, (layer, raw) in enumerate(zip(layers, raws)):
        assert lzma.decompress(layer) == raw
        assert layer == models.xz_layer(raw, 2, k)
    assert [xz_totals(layer, raw)[0] for layer, raw in zip(layers, raws)] == ["1"] * 3


def test_multi_block_layers(monkeypatch):
    # Level-2 layers longer than a block: several blocks of one stream, each
    # on its own (layer 1: 4 + 0.5 MiB, layer 2: 8 + 8 + 2 MiB), that lzma,
    # the xz tool and the decoder all restore, the decoder natively: its
    # blocks decode apart and join into one layer without the lzma module.
    img = photo_like(2048, np.random.default_rng(21), 1)
    img = np.concatenate([img, img[:, ::-1], img[:, :, ::-1]], axis=2)  # 2048 x 6144
    stream = rc.c_encode_lossy(img, 1, 7, NORMAL, {})
    header, layers = split_layers(stream)
    raws = [lzma.decompress(layer) for layer in layers]
    blocks = [-(-len(r) // models.xz_layout(2, k, len(r))[0]) for k, r in enumerate(raws)]
    assert blocks == [1, 2, 3]
    for k, raw in enumerate(raws):
        assert layers[k] == models.xz_layer(raw, 2, k)
    for raw, values in zip(raws, models.encode_layers(img, 7, False)):
        np.testing.assert_array_equal(values_of(raw), values)
    with monkeypatch.context() as patched:
        patched.setitem(sys.modules, "lzma", None)  # importing it fails
        out = rc.c_decode_lossy(stream, 6144, 2048, 1, {})
    np.testing.assert_array_equal(out, models.decode_layers([values_of(r) for r in raws],
                                                            6144, 2048, 1, 7, False))
    # a cut or damaged later block fails as lzma.decompress fails
    big = layers[2]
    for payload in [big[:len(big) // 2], big[:-100] + bytes([big[-100] ^ 4]) + big[-99:],
                    big[:40] + bytes([big[40] ^ 4]) + big[41:]]:
        with pytest.raises(lzma.LZMAError) as want:
            lzma.decompress(payload)
        with pytest.raises(lzma.LZMAError) as got:
            rc.c_decode_lossy(assemble(header, layers[:2] + [payload]), 6144, 2048, 1, {})
        assert str(got.value) == str(want.value)


def test_level2_layer0_in_pieces(xz_totals):
    # Layer 0 of 1.98 MiB: one block of two pieces (1.5 MiB, then 0.48 MiB
    # seeded with the 1.5 MiB before it) that lzma, the xz tool and the
    # decoder restore.
    img = photo_like(2304, np.random.default_rng(23), 3)
    stream = rc.c_encode_lossy(img, 3, 6, NORMAL, {})
    _, layers = split_layers(stream)
    raws = [lzma.decompress(layer) for layer in layers]
    assert models.xz_layout(2, 0, len(raws[0]))[:2] == (len(raws[0]), 3 << 19)
    for k, raw in enumerate(raws):
        assert layers[k] == models.xz_layer(raw, 2, k)
    out = rc.c_decode_lossy(stream, 2304, 2304, 3, {})
    np.testing.assert_array_equal(out, models.decode_layers([values_of(r) for r in raws],
                                                            2304, 2304, 3, 6, False))
    assert xz_totals(layers[0], raws[0])[:2] == ["1", "1"]  # one stream, one block


@pytest.mark.parametrize("cols, blocks", [(8192, 1), (8208, 3)])
def test_long_level2_layer0_is_cut_into_4mib_blocks(cols, blocks):
    # Layer 0 of 8 MiB is one block at level 2; a longer one is cut into
    # blocks of 4 MiB (here 4 + 4 MiB + 32 KiB).
    img = np.zeros((1, 8192, cols), F32)
    img[0, ::7, ::5] = 200
    _, layers = split_layers(encode(img, quality=3))
    raw = lzma.decompress(layers[0])
    assert len(raw) == 8192 * cols // 8
    assert -(-len(raw) // models.xz_layout(2, 0, len(raw))[0]) == blocks
    assert layers[0] == models.xz_layer(raw, 2, 0)


def test_xz_tool_restores_whole_extreme_layers(xz_totals):
    img = photo_like(1024, np.random.default_rng(22), 3)
    _, layers = split_layers(encode(img, quality=3, preset="Extreme"))
    raws = [values.astype("<i2").tobytes() for values in models.encode_layers(img, 3, False)]
    for k, (layer, raw) in enumerate(zip(layers, raws)):
        assert layer == models.xz_layer(raw, 9, k)
    for layer, raw in zip(layers, raws):
        assert xz_totals(layer, raw)[:2] == ["1", "1"]  # one stream, one block


IMAGES = {
    "photograph": lambda: photo_like(256, np.random.default_rng(24), 3),
    "noise": lambda: np.random.default_rng(25).uniform(-300, 600, (2, 192, 160)).astype(F32),
    "flat": lambda: np.full((1, 320, 96), 77, F32),
    "odd sides": lambda: photo_like(149, np.random.default_rng(26), 1),
}


@pytest.mark.parametrize("image", IMAGES)
@pytest.mark.parametrize("level, preset", [(2, NORMAL), (9, "Extreme")])
def test_layers_are_the_encoders_bytes_of_the_whole_input(image, level, preset):
    # The compressors get their input in small slices, so that a stop is seen
    # soon; liblzma's output must not depend on that: every layer is the
    # model's, made by one encoder call over each whole piece. The model
    # encodes with the liblzma that the interpreter's lzma module loads: for a
    # wheel, which bundles another version of it, this also holds the two
    # versions to the same bytes.
    img = IMAGES[image]()
    _, layers = split_layers(encode(img, quality=4, preset=preset))
    for k, (layer, values) in enumerate(zip(layers, models.encode_layers(img, 4, False))):
        assert layer == models.xz_layer(values.astype("<i2").tobytes(), level, k), k


THREADS_SCRIPT = r"""
import hashlib, sys
import numpy as np
import ruxa_cpp
rng = np.random.default_rng(5)
y, x = np.mgrid[0:1536, 0:1536].astype(np.float32)
img = np.stack([np.sin(x / 30 + c) * 90 + 128 + rng.normal(0, 3, x.shape)
                for c in range(3)]).astype(np.float32)
# Normal: layer 2 in two blocks; Extreme: the three layers side by side.
for preset, side in (("Normal", 1536), ("Extreme", 768)):
    s = ruxa_cpp.c_encode_lossy(img[:, :side, :side].copy(), 3, 6, preset, {})
    d = ruxa_cpp.c_decode_lossy(s, side, side, 3, {})
    print(hashlib.sha256(s).hexdigest(), hashlib.sha256(d.tobytes()).hexdigest())
"""


def test_thread_count_does_not_change_the_stream():
    outs = []
    for threads in ("1", "2", "5", None):
        env = dict(os.environ)
        env.pop("RUXA_THREADS", None)
        if threads:
            env["RUXA_THREADS"] = threads
        done = subprocess.run([sys.executable, "-c", THREADS_SCRIPT], capture_output=True,
                              text=True, env=env, timeout=300)
        assert done.returncode == 0, done.stderr
        outs.append(done.stdout)
    assert outs[0] and all(o == outs[0] for o in outs)


# ---------------------------------------------------------------------------
# Layouts the codec never picks itself: pieces of any length and overlap


@pytest.fixture(scope="module")
def laid_out(native_build):
    """Encodes a layer as the codec's layer 0 with the layout given, by
    tests/native/xz_layouts.cpp built with the codec's core; returns the
    layer's .xz stream."""
    exe = native_build.program("xz_layouts")

    def run(raw, level, layout, threads):
        done = subprocess.run([str(exe), str(level), *map(str, layout), str(threads)],
                              input=raw, capture_output=True, timeout=300)
        assert done.returncode == 0, done.stderr
        header, layers = split_layers(done.stdout)
        assert header == 0x59 and layers[1:] == [models.xz_layer(b"", level, 1)] * 2
        return layers[0]
    return run


def _layer_like(n, seed):
    """n bytes of int16 values like a layer's: runs of zeros, repeats from
    further back, noise."""
    rng = np.random.default_rng(seed)
    values = np.where(rng.random(n // 2 + 1) < 0.6, 0, rng.integers(-40, 40, n // 2 + 1))
    raw = bytearray(values.astype("<i2").tobytes()[:n])
    for at in range(0, n - 3000, 5000):  # copies of earlier stretches
        src = rng.integers(0, at + 1)
        raw[at:at + 2000] = raw[src:src + 2000]
    return bytes(raw)


KIB = 1 << 10
# (layer bytes, block, piece, overlap): every level, every thread count.
LAYOUTS = {
    "empty layer": (b"", 1, 1, 1),
    "one byte": (b"\x07", 1, 1, 1),
    "one-byte pieces without overlap": (_layer_like(700, 1), 700, 1, 0),
    "one-byte pieces with overlap": (_layer_like(700, 2), 300, 1, 50),
    "pieces longer than the block": (_layer_like(5000, 3), 2000, 4096, 4096),
    "pieces without overlap": (_layer_like(300 * KIB, 4), 100 * KIB, 7 * KIB, 0),
    "pieces with overlap": (_layer_like(300 * KIB, 5), 100 * KIB, 7 * KIB, 20 * KIB),
    "incompressible pieces": (np.random.default_rng(6).bytes(400 * KIB), 400 * KIB, 150 * KIB,
                              200 * KIB),
}


@pytest.mark.parametrize("case", LAYOUTS)
@pytest.mark.parametrize("level", [2, 9])
def test_every_layout_is_one_xz_stream_restored_exactly(laid_out, xz_totals, case, level):
    # Each block's data is its pieces' LZMA2 (each encoder seeded with the
    # overlap), the end markers but the last dropped: lzma and the xz tool
    # restore it, the model gives the same bytes, and so does every thread
    # count.
    raw, *layout = LAYOUTS[case]
    layer = laid_out(raw, level, layout, 2)
    assert lzma.decompress(layer) == raw
    assert layer == models.xz_layer(raw, level, 0, tuple(layout))
    assert laid_out(raw, level, layout, 1) == layer == laid_out(raw, level, layout, 3)
    assert xz_totals(layer, raw)[0] == "1"  # one stream


def test_a_preset_dictionary_beyond_the_dictionary_is_cut_to_it(laid_out):
    # Level 2 reaches 2 MiB back: an overlap of 3 MiB seeds only its last 2 MiB.
    raw = _layer_like(5 << 20, 7)
    layout = (5 << 20, 1 << 20, 3 << 20)
    layer = laid_out(raw, 2, layout, 2)
    assert lzma.decompress(layer) == raw
    assert layer == models.xz_layer(raw, 2, 0, layout)
