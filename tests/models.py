"""NumPy reference models of ruxa_cpp, shared by the tests and the benchmark (bench/).

Each model computes a function's documented result in plain vectorised NumPy,
with the same single-precision operations in the same order as the module
(no fused operations), so that results can be compared bit for bit. Models
return new arrays unless their name says they write into an argument.
"""

import ctypes
import ctypes.util
import lzma
import struct
import zlib

import numpy as np

F32 = np.float32
I16 = np.int16
CHECKSUM_MODULUS = 4294967295


# ---------------------------------------------------------------------------
# Pixel transforms

def ycocg_forward(px):
    """YCoCg-R lifting of int32 (R, G, B) pixels; int32 arithmetic wraps
    modulo 2^32 as the kernel's does, >> is an arithmetic shift."""
    p = np.asarray(px, dtype=np.int32)
    r, g, b = p[..., 0], p[..., 1], p[..., 2]
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    y = t + (cg >> 1)
    return np.stack([y, co, cg], axis=-1)


def ycocg_inverse(px):
    """Inverse lifting of float32 (Y, Co, Cg) pixels, one rounding per operation."""
    p = np.asarray(px, dtype=F32)
    y, co, cg = p[..., 0], p[..., 1], p[..., 2]
    half = F32(0.5)
    with np.errstate(all="ignore"):
        t = y - np.floor(cg * half)
        g = cg + t
        b = t - np.floor(co * half)
        r = b + co
    return np.stack([r, g, b], axis=-1)


def haar(b):
    """One analysis level over the last two axes: the bands LL, HL, LH, HH,
    each ((a +- b) +- c) +- d then * 0.25; an odd last row or column is not read."""
    b = np.asarray(b, dtype=F32)
    oh, ow = b.shape[-2] // 2, b.shape[-1] // 2
    a = b[..., 0:2 * oh:2, 0:2 * ow:2]
    bv = b[..., 0:2 * oh:2, 1:2 * ow:2]
    c = b[..., 1:2 * oh:2, 0:2 * ow:2]
    d = b[..., 1:2 * oh:2, 1:2 * ow:2]
    q = F32(0.25)
    with np.errstate(all="ignore"):
        return ((((a + bv) + c) + d) * q, (((a - bv) + c) - d) * q,
                (((a + bv) - c) - d) * q, (((a - bv) - c) + d) * q)


def ihaar(ll, hl, lh, hh):
    """One synthesis level over the last two axes: bands of h x w give a plane
    of 2h x 2w."""
    *lead, h, w = ll.shape
    out = np.empty((*lead, 2 * h, 2 * w), dtype=F32)
    with np.errstate(all="ignore"):
        out[..., 0::2, 0::2] = ((ll + hl) + lh) + hh
        out[..., 0::2, 1::2] = ((ll - hl) + lh) - hh
        out[..., 1::2, 0::2] = ((ll + hl) - lh) - hh
        out[..., 1::2, 1::2] = ((ll - hl) - lh) + hh
    return out


def tile_extent(ty, tx, tile_size, gh, gw):
    """Block rows and columns that a tile copy moves: the tile clipped to the grid."""
    return max(0, min(tile_size, gh - ty)), max(0, min(tile_size, gw - tx))


def tile_copy_into(image, tile, ty, tx, tile_size, gh, gw):
    """tile_copy: the tile at block (ty, tx) of the blocked image into `tile`."""
    ny, nx = tile_extent(ty, tx, tile_size, gh, gw)
    tile[:ny, :, :nx, :] = image[ty:ty + ny, :, tx:tx + nx, :]


def untile_copy_into(tile, image, ty, tx, tile_size, gh, gw):
    """untile_copy: `tile` back into the blocked image at block (ty, tx)."""
    ny, nx = tile_extent(ty, tx, tile_size, gh, gw)
    image[ty:ty + ny, :, tx:tx + nx, :] = tile[:ny, :, :nx, :]


# ---------------------------------------------------------------------------
# Prediction filters

def paeth(arr, left, above, above_left):
    """Paeth residuals: int32 arithmetic, ties to left, then above, then the
    upper-left sample; low 16 bits kept."""
    a, b, c = (np.asarray(v).astype(np.int32) for v in (left, above, above_left))
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    pr = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    return (np.asarray(arr) - pr).astype(I16)


def select_best_filters(r0, r1, r2, r3):
    """Per-row argmin of the summed |low byte read as int8|; ties to the lowest."""
    costs = [np.abs(np.asarray(r, dtype=I16).astype(np.int8), dtype=I16).sum(axis=1, dtype=np.int64)
             for r in (r0, r1, r2, r3)]
    return np.argmin(np.stack(costs), axis=0).astype(np.uint8)


# ---------------------------------------------------------------------------
# Container support

def checksum(data):
    """Sum of the bytes modulo 2^32 - 1."""
    return int(np.asarray(data, dtype=np.uint8).sum(dtype=np.uint64) % np.uint64(CHECKSUM_MODULUS))


def parse_header(data):
    """The four little-endian fields at bytes 4, 8, 12 (one byte) and 13."""
    v = np.asarray(data, dtype=np.uint8)[:17].tobytes()
    return (int.from_bytes(v[4:8], "little"), int.from_bytes(v[8:12], "little"),
            v[12], int.from_bytes(v[13:17], "little"))


# ---------------------------------------------------------------------------
# Lossy band codec

def steps(quality, bit10):
    """Quantiser steps q1 (level-1 details), q2 (level-2 details) and the dead
    zone nf, in single precision."""
    ds = F32(4 if bit10 else 1)
    q = F32(quality)
    q1 = max(F32(16) * ds - F32(1.5) * q, F32(1))
    q2 = max(F32(8) * ds - F32(0.75) * q, F32(1))
    nf = max(F32(2) * ds - F32(0.2) * q, F32(0))
    return q1, q2, nf


def quantise(band, q, deadzone):
    """Dead-zone quantiser: single-precision division, halves away from zero,
    int32 saturation (NaN gives 0), low 16 bits kept. Rounding is done in
    double precision, where |v| + 0.5 is exact for every float32 quotient."""
    with np.errstate(all="ignore"):
        x = (band / F32(q)).astype(np.float64)
        r = np.copysign(np.floor(np.abs(x) + 0.5), x)
        r = np.where(np.isnan(r), 0.0, np.clip(r, -2.0**31, 2.0**31 - 1))
    k = r.astype(np.int32)
    k[np.abs(band) < deadzone] = 0
    return k.astype(I16)


def encode_layers(planes, quality, bit10):
    """The int16 values of the three layers of a planar (C, H, W) image:
    layer 0 the level-2 LL bands, layer 1 the level-2 details, layer 2 the
    level-1 details, channel after channel, each band row-major."""
    q1, q2, nf = steps(quality, bit10)
    ll1, hl1, lh1, hh1 = haar(np.asarray(planes, F32))
    ll2, hl2, lh2, hh2 = haar(ll1)
    layer0 = quantise(ll2, 1, 0)
    layer1 = np.stack([quantise(x, q2, nf) for x in (hl2, lh2, hh2)], axis=1)
    layer2 = np.stack([quantise(x, q1, nf) for x in (hl1, lh1, hh1)], axis=1)
    return layer0.ravel(), layer1.ravel(), layer2.ravel()


def decode_layers(layers, w, h, chans, quality, bit10):
    """The (h, w, chans) uint8 image that the decoder rebuilds from the int16
    values of the three layers (surplus values are ignored)."""
    q1, q2, _ = steps(quality, bit10)
    gh, gw = (h + 15) // 16, (w + 15) // 16
    n2, n1 = 16 * gh * gw, 64 * gh * gw
    v0, v1, v2 = (np.asarray(v) for v in layers)
    ll2 = v0[:chans * n2].reshape(chans, 4 * gh, 4 * gw).astype(F32)
    details2 = v1[:3 * chans * n2].reshape(chans, 3, 4 * gh, 4 * gw).astype(F32) * q2
    details1 = v2[:3 * chans * n1].reshape(chans, 3, 8 * gh, 8 * gw).astype(F32) * q1
    ll1 = ihaar(ll2, details2[:, 0], details2[:, 1], details2[:, 2])
    full = ihaar(ll1, details1[:, 0], details1[:, 1], details1[:, 2])[:, :h, :w]
    clamped = np.where(full > 0, np.minimum(full, F32(255)), F32(0)).astype(np.uint8)
    return np.ascontiguousarray(clamped.transpose(1, 2, 0))


def split_stream(stream):
    """Header byte and the three compressed layers of a lossy stream."""
    pos, layers = 1, []
    for _ in range(3):
        (n,) = struct.unpack_from("<I", stream, pos)
        layers.append(stream[pos + 4:pos + 4 + n])
        pos += 4 + n
    return stream[0], layers


# ---------------------------------------------------------------------------
# .xz streams built block by block

MIB = 1 << 20
# The encoder's dictionary at lzma levels 2 and 9, and the longest layer 0
# that level 2 keeps in one block.
PRESET_DICT = {2: 2 * MIB, 9: 64 * MIB}
LEVEL2_WHOLE_LAYER0 = 8 * MIB
# Level 2's pieces of layer 0, and the bytes before a piece that seed its encoder.
LEVEL2_LAYER0_PIECE = 3 * MIB // 2
LEVEL2_OVERLAP = 2 * MIB


def vli(n):
    """n as an .xz variable-length integer."""
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def lzma2_dict_property(dict_size):
    """The LZMA2 property byte of the smallest dictionary of at least dict_size."""
    return next(p for p in range(41) if (2 | p & 1) << (p // 2 + 11) >= dict_size)


def lzma2_bound(n):
    """The largest LZMA2 output for n bytes: n in uncompressed chunks of at
    most 64 KiB with a 3-byte header each, and the end marker."""
    return n + -(-n // 65536) * 3 + 1


def xz_crc64(data):
    """CRC64 of data, the integrity check of an .xz block, as lzma writes it."""
    xz = lzma.compress(data, check=lzma.CHECK_CRC64, preset=0)
    index_size = (struct.unpack_from("<I", xz, len(xz) - 8)[0] + 1) * 4
    end = len(xz) - 12 - index_size
    return xz[end - 8:end]


def xz_assemble(blocks, check_id=0):
    """One .xz stream from ready blocks: (block bytes, unpadded size,
    uncompressed size) each, the block bytes already padded; check_id 0 means
    no check, 1 CRC32, 4 CRC64, as the blocks were written."""
    flags = bytes([0, check_id])
    head = b"\xfd7zXZ\x00" + flags + struct.pack("<I", zlib.crc32(flags))
    body = b"".join(data for data, _, _ in blocks)
    index = b"\x00" + vli(len(blocks)) + b"".join(vli(u) + vli(n) for _, u, n in blocks)
    index += b"\x00" * (-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    back = struct.pack("<I", len(index) // 4 - 1) + flags
    return head + body + index + struct.pack("<I", zlib.crc32(back)) + back + b"YZ"


def _liblzma():
    """liblzma through ctypes, for the one thing the interpreter's lzma module
    cannot do: seed a raw LZMA2 encoder with a preset dictionary."""
    global _LIBLZMA
    if _LIBLZMA is None:
        lib = ctypes.CDLL(ctypes.util.find_library("lzma") or "liblzma.so.5")
        lib.lzma_lzma_preset.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        lib.lzma_raw_buffer_encode.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t]
        _LIBLZMA = lib
    return _LIBLZMA


_LIBLZMA = None


class _Filter(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("options", ctypes.c_void_p)]


def lzma2_piece(layer, start, end, overlap, level, last):
    """Raw LZMA2 data of layer[start:end] at `level`, the encoder's dictionary
    (overlap + the piece's length, at least 4 KiB, at most the level's) seeded
    with the `overlap` bytes before `start`; without its end marker (the last
    byte, 0) unless `last`."""
    if not 0 <= overlap <= start <= end <= len(layer):
        raise ValueError("a piece and its overlap must lie within the layer")
    lib = _liblzma()
    opt = ctypes.create_string_buffer(256)  # lzma_options_lzma and then some
    if lib.lzma_lzma_preset(opt, level):
        raise ValueError(f"no lzma preset {level}")
    dict_size = min(max(overlap + end - start, 4096), PRESET_DICT[level])
    struct.pack_into("<I", opt, 0, dict_size)
    seed = bytes(layer[start - overlap:start])
    if overlap:
        struct.pack_into("<QI", opt, 8, ctypes.cast(ctypes.c_char_p(seed), ctypes.c_void_p).value,
                         overlap)
    filters = (_Filter * 2)((0x21, ctypes.addressof(opt)), (2**64 - 1, None))
    piece = bytes(layer[start:end])
    room = lzma2_bound(len(piece)) + 64
    out = ctypes.create_string_buffer(room)
    pos = ctypes.c_size_t(0)
    ret = lib.lzma_raw_buffer_encode(filters, None, piece, len(piece), out, ctypes.byref(pos), room)
    if ret != 0:
        raise RuntimeError(f"liblzma failed to encode a piece (error {ret})")
    data = out.raw[:pos.value]
    assert data[-1:] == b"\x00", "LZMA2 data ends with its end marker"
    return data if last else data[:-1]


def xz_lzma2_block(part, dict_size, preset=0, crc64=False, header_room=None, data=None):
    """One block of an .xz stream: `part` as LZMA2 at `preset` (or the ready
    LZMA2 `data` of it), its header recording both sizes and asking for a
    dict_size dictionary (no larger one than the part is used to compress
    it), then the part's CRC64 if `crc64`. The header is as long as a
    compressed size of `header_room` bytes needs (default: the actual size;
    never less), padded around the actual size.
    Returns (block bytes, unpadded size, uncompressed size)."""
    if data is None:
        data = lzma.compress(part, format=lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA2, "preset": preset,
             "dict_size": min(dict_size, max(len(part), 4096))}])
    room = len(data) if header_room is None else max(header_room, len(data))
    size = -(-(5 + len(vli(room)) + len(vli(len(part)))) // 4) * 4
    head = b"\xc0" + vli(len(data)) + vli(len(part)) + b"\x21\x01"
    head += bytes([lzma2_dict_property(dict_size)])
    head = bytes([size // 4]) + head + b"\x00" * (size - 1 - len(head))
    head += struct.pack("<I", zlib.crc32(head))
    check = xz_crc64(part) if crc64 else b""
    block = head + data + b"\x00" * (-len(data) % 4) + check
    return block, len(head) + len(data) + len(check), len(part)


def xz_layout(level, layer, length):
    """How the encoder cuts a layer: (block, piece, overlap) bytes. Level 9
    keeps each layer in one block of one piece; level 2 keeps layer 0 in one
    block up to 8 MiB (4 MiB blocks beyond) and cuts layer 1 into 4 MiB,
    layer 2 into 8 MiB blocks, and layer 0's blocks into pieces of
    LEVEL2_LAYER0_PIECE bytes seeded with LEVEL2_OVERLAP bytes before them."""
    whole = max(length, 1)
    if level == 9:
        return whole, whole, 1
    if layer == 0:
        block = whole if length <= LEVEL2_WHOLE_LAYER0 else 4 * MIB
        return block, min(LEVEL2_LAYER0_PIECE, block), LEVEL2_OVERLAP
    block = 4 * MIB if layer == 1 else 8 * MIB
    return block, block, 1


def xz_pieces(length, layout):
    """The blocks of a layer cut by `layout` (block, piece, overlap), each a
    list of its pieces (start, end, overlap) in the layer."""
    block, piece, overlap = layout
    return [[(b + at, b + min(at + piece, n), min(overlap, at)) for at in range(0, n, piece)]
            for b in range(0, length, block) for n in [min(block, length - b)]]


def xz_layer(raw, level, layer, layout=None, piece=lzma2_piece):
    """The encoder's .xz stream of one layer, cut by `layout` (default
    xz_layout's): each block's LZMA2 data at `level` the concatenation of its
    pieces' (`piece`, lzma2_piece or a stand-in with its arguments; only the
    last keeps its end marker), the block
    header asking for a dictionary of the block's length (at least 4 KiB, at
    most the level's) and recording both sizes, sized for the largest LZMA2
    output of the block; CRC64 checks, one index."""
    layout = layout or xz_layout(level, layer, len(raw))
    blocks = []
    for pieces in xz_pieces(len(raw), layout):
        first, last = pieces[0][0], pieces[-1][1]
        data = b"".join(piece(raw, s, e, o, level, e == last) for s, e, o in pieces)
        part = raw[first:last]
        blocks.append(xz_lzma2_block(part, min(max(len(part), 4096), PRESET_DICT[level]), level,
                                     crc64=True, header_room=lzma2_bound(len(part)), data=data))
    return xz_assemble(blocks, check_id=4)
