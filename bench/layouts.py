"""Test images for the lossy codec's block layout, and the layout's figures.

Imported by run.py (--layouts, --piece-trials). Builds 4096x4096 (or larger)
three-channel images from scikit-image's bundled data: a mosaic of different
photographs, one photograph upscaled, tiled textures, a synthetic screenshot
and a grainy low-light photograph. For each image it compares the codec's
streams with the interpreter's lzma.compress of the same three layers as single
streams (size and time, interleaved), times every piece of the encoder's
layout and every block of the decoder's on one thread (thread CPU time), and
projects their schedules onto 1 to 64 workers. piece_trials measures other
cuts of each layer into pieces, the figures the layout was chosen from.
"""
from __future__ import annotations

import lzma
import statistics
import time

import numpy as np

import models

F32 = np.float32
MIB = 1 << 20


# ---------------------------------------------------------------------------
# Test images: (3, side, side) float32 planes of 8-bit values


def _upscale(img: np.ndarray, rows: int, cols: int) -> np.ndarray:
    """Bilinear resize of an (h, w, c) image to (rows, cols, c), float32."""
    img = np.asarray(img, F32)
    if img.ndim == 2:
        img = img[:, :, None]

    def axis_weights(n_in, n_out):
        pos = (np.arange(n_out, dtype=np.float64) + 0.5) * n_in / n_out - 0.5
        pos = np.clip(pos, 0, n_in - 1)
        lo = np.floor(pos).astype(np.intp)
        hi = np.minimum(lo + 1, n_in - 1)
        return lo, hi, (pos - lo).astype(F32)

    lo, hi, f = axis_weights(img.shape[0], rows)
    img = img[lo] * (1 - f)[:, None, None] + img[hi] * f[:, None, None]
    lo, hi, f = axis_weights(img.shape[1], cols)
    return img[:, lo] * (1 - f)[None, :, None] + img[:, hi] * f[None, :, None]


def _colour(img: np.ndarray) -> np.ndarray:
    img = np.asarray(img)
    if img.ndim == 2:
        img = np.repeat(img[:, :, None], 3, axis=2)
    return img[:, :, :3]


def _planes(pixels: np.ndarray, rng=None, noise: float = 0.0) -> np.ndarray:
    """(h, w, 3) -> planar float32 of integer values 0..255, with optional noise."""
    p = np.ascontiguousarray(np.moveaxis(np.asarray(pixels, F32), 2, 0))
    if noise:
        p += rng.standard_normal(p.shape, dtype=F32) * F32(noise)
    return np.clip(np.rint(p, out=p), 0, 255, out=p)


def image_mosaic(side: int, rng) -> np.ndarray:
    """4x4 different photographs, each upscaled to a quarter of the side, slight noise."""
    from skimage import data
    photos = [data.astronaut(), data.coffee(), data.chelsea(), data.rocket(),
              data.immunohistochemistry(), data.hubble_deep_field(), data.retina(),
              data.camera(), data.moon(), data.coins(), data.clock(), data.cell()]
    # four more: zoomed-in crops of colour photographs
    for img in (data.astronaut(), data.coffee(), data.rocket(), data.hubble_deep_field()):
        h, w = img.shape[:2]
        photos.append(img[h // 4:h // 4 + h // 2, w // 4:w // 4 + w // 2])
    t = side // 4
    out = np.empty((side, side, 3), F32)
    for i, photo in enumerate(photos):
        y, x = divmod(i, 4)
        out[y * t:(y + 1) * t, x * t:(x + 1) * t] = _upscale(_colour(photo), t, t)
    return _planes(out, rng, 1.0)


def image_photo(side: int, rng) -> np.ndarray:
    """One photograph upscaled to the whole image, slight noise."""
    from skimage import data
    return _planes(_upscale(data.astronaut(), side, side), rng, 1.0)


def image_textures(side: int, rng) -> np.ndarray:
    """Brick, grass and gravel, upscaled 2x, tinted, tiled 4x4 without noise."""
    from skimage import data
    tints = ((1.0, 0.55, 0.4), (0.45, 0.9, 0.35), (0.8, 0.8, 0.75))
    tiles = [_upscale(t, 1024, 1024) * np.array(tint, F32)
             for t, tint in zip((data.brick(), data.grass(), data.gravel()), tints)]
    tiles = [np.rint(t) for t in tiles]
    t = side // 4
    out = np.empty((side, side, 3), F32)
    for y in range(4):
        for x in range(4):
            tile = tiles[(x + 2 * y) % 3]
            reps = -(-t // 1024)
            out[y * t:(y + 1) * t, x * t:(x + 1) * t] = np.tile(tile, (reps, reps, 1))[:t, :t]
    return _planes(out)


def image_screenshot(side: int, rng) -> np.ndarray:
    """A desktop: flat background, windows with title bars, lines of text made of
    a small set of anti-aliased glyphs, a gradient and a photograph in a window."""
    from skimage import data
    img = np.empty((side, side, 3), F32)
    img[:] = (58, 110, 165)
    glyphs = []
    for _ in range(60):  # 7x11 bitmaps, slightly blurred
        g = (rng.random((11, 7)) < 0.35).astype(F32)
        g = (g + 0.5 * np.roll(g, 1, 1)) / 1.5
        glyphs.append(g)
    wrng = np.random.default_rng(7)
    for _ in range(max(4, side // 512)):
        x0, y0 = wrng.integers(0, side - side // 3, 2)
        w, h = wrng.integers(side // 6, side // 3, 2)
        img[y0:y0 + h, x0:x0 + w] = (246, 246, 244)
        img[y0:y0 + 24, x0:x0 + w] = (45, 45, 52)
        y = y0 + 36
        while y + 12 < y0 + h:
            x = x0 + 10
            while x + 8 < x0 + w - 10:
                word = wrng.integers(2, 9)
                for _ in range(word):
                    if x + 8 >= x0 + w - 10:
                        break
                    g = glyphs[wrng.integers(0, len(glyphs))]
                    img[y:y + 11, x:x + 7] -= g[:, :, None] * 220
                    x += 8
                x += 8
            y += 16
    # a gradient panel and a photograph
    q = side // 4
    gy = np.linspace(0, 1, q, dtype=F32)[:, None, None]
    img[side - q:, :q] = 40 + 180 * gy * np.array((0.3, 0.6, 1.0), F32)
    img[q // 2:q // 2 + q, side - q - 40:side - 40] = _upscale(data.coffee(), q, q)
    return _planes(np.clip(img, 0, 255))


def image_grain(side: int, rng) -> np.ndarray:
    """A low-light photograph: dark, soft (upscaled from a small original) and
    covered in strong sensor grain, so that its detail layers are dense noise
    rather than mostly zeros."""
    from skimage import data
    return _planes(_upscale(data.chelsea(), side, side) * F32(0.35), rng, 6.0)


IMAGES = {
    "mosaic of photographs": image_mosaic,
    "one photograph": image_photo,
    "tiled textures": image_textures,
    "screenshot": image_screenshot,
    "grainy photograph": image_grain,
}
PHOTOGRAPHS = ("mosaic of photographs", "one photograph")


# ---------------------------------------------------------------------------
# The codec's blocks, timed one by one, and their schedule on many workers

WORKERS = (1, 2, 4, 8, 16, 32, 64)
PIECE_ROUNDS = {2: 3, 9: 1}  # encodes per piece timed, their median taken (level 9: slow)
LAYER_WEIGHT = (8, 3, 1)  # the encoder's work per byte of layer 0, 1, 2, for its order


def _vli(buf: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        b = buf[at]
        value |= (b & 0x7F) << shift
        at += 1
        if b < 0x80:
            return value, at
        shift += 7


def xz_blocks(xz: bytes) -> list[tuple[bytes, int]]:
    """(LZMA2 data, uncompressed size) of every block of one .xz stream, from its index."""
    backward = int.from_bytes(xz[-8:-4], "little")
    at = len(xz) - 12 - (backward + 1) * 4
    count, at = _vli(xz, at + 1)
    blocks, offset = [], 12
    for _ in range(count):
        unpadded, at = _vli(xz, at)
        size, at = _vli(xz, at)
        head = (xz[offset] + 1) * 4
        blocks.append((xz[offset + head:offset + unpadded - 8], size))
        offset += -(-unpadded // 4) * 4
    return blocks


def layer_pieces(raw: bytes, level: int, layer: int, layout=None,
                 rounds: int = 1) -> tuple[list[dict], bytes]:
    """One layer laid out as the codec lays it out (or by `layout`, (block,
    piece, overlap)), every piece encoded on this thread by the same liblzma
    calls as the codec's (models.lzma2_piece) and timed in thread CPU time,
    so that other load on the machine matters less: the median of `rounds`
    encodes of the piece, one after the other. Returns the pieces
    (layer, size, overlap, enc) and the layer's .xz stream. The block's
    CRC64, which the codec computes with the block's first piece, is left out
    (a few ms per 8 MiB)."""
    pieces = []

    def piece(data, start, end, overlap, lvl, last):
        times = []
        for _ in range(rounds):
            t0 = time.thread_time()
            out = models.lzma2_piece(data, start, end, overlap, lvl, last)
            times.append(time.thread_time() - t0)
        pieces.append({"layer": layer, "size": end - start, "overlap": overlap,
                       "enc": statistics.median(times)})
        return out
    return pieces, models.xz_layer(raw, level, layer, layout, piece=piece)


def piece_times(stream: bytes, raw: list[bytes], level: int, rounds: int = 1) -> list[dict]:
    """Every piece of a codec stream's layers, timed (layer_pieces), each
    layer checked to be the codec's."""
    pieces = []
    for k, xz in enumerate(models_split(stream)):
        mine, layer = layer_pieces(raw[k], level, k, rounds=rounds)
        assert layer == xz, "a layer differs from the codec's"
        pieces += mine
    return pieces


def block_decode_times(stream: bytes, level: int) -> list[dict]:
    """Every block of a codec stream decompressed on this thread (thread CPU
    time), with its layer and size."""
    out = []
    for k, xz in enumerate(models_split(stream)):
        for data, size in xz_blocks(xz):
            dict_size = min(max(size, 4096), models.PRESET_DICT[level])
            filters = [{"id": lzma.FILTER_LZMA2, "preset": level, "dict_size": dict_size}]
            t0 = time.thread_time()
            lzma.decompress(data, format=lzma.FORMAT_RAW, filters=filters)
            out.append({"layer": k, "size": size, "dec": time.thread_time() - t0})
    return out


def schedule(times: list[float], workers: int) -> float:
    """Finish time of jobs handed out in the given order, each to the worker that
    is free first (what run_jobs does when every job takes its time)."""
    free = [0.0] * workers
    for t in times:
        i = min(range(workers), key=free.__getitem__)
        free[i] += t
    return max(free)


def projection(jobs: list[dict], what: str) -> dict:
    """Projected schedule time on 1..64 workers, in the codec's order: the
    encoder's pieces by weighted work, the decoder's blocks by output size."""
    if what == "enc":
        jobs = sorted(jobs, key=lambda b: -b["size"] * LAYER_WEIGHT[b["layer"]])
    else:
        jobs = sorted(jobs, key=lambda b: -b["size"])
    times = [b[what] for b in jobs]
    return {w: schedule(times, w) for w in WORKERS}


def models_split(stream: bytes) -> list[bytes]:
    """The three compressed layers of a lossy stream."""
    out, at = [], 1
    for _ in range(3):
        n = int.from_bytes(stream[at:at + 4], "little")
        out.append(stream[at + 4:at + 4 + n])
        at += 4 + n
    return out


# ---------------------------------------------------------------------------
# The whole comparison

QUALITY = 8


def timed_calls(img, side, streams, raw, single) -> dict:
    """The module's calls on one image and lzma's on its layers, by label:
    encoders then compressors, decoders then decompressors."""
    import ruxa_cpp
    return {
        "enc2": lambda: ruxa_cpp.c_encode_lossy(img, 3, QUALITY, "Normal", {}),
        "lzma2": lambda: [lzma.compress(r, preset=2) for r in raw],
        "enc9": lambda: ruxa_cpp.c_encode_lossy(img, 3, QUALITY, "Extreme", {}),
        "lzma9": lambda: [lzma.compress(r, preset=9) for r in raw],
        "dec2": lambda: ruxa_cpp.c_decode_lossy(streams[2], side, side, 3, {}),
        "unlzma2": lambda: [lzma.decompress(x) for x in single[2]],
        "dec9": lambda: ruxa_cpp.c_decode_lossy(streams[9], side, side, 3, {}),
        "unlzma9": lambda: [lzma.decompress(x) for x in single[9]],
    }


def run_layouts(side: int, repeat: int, names=None, project=PHOTOGRAPHS,
                seed: int = 20240618) -> list[dict]:
    """Per test image: stream sizes and encode/decode times of both presets
    against lzma.compress/decompress of the same layers as single streams,
    measured interleaved (median and spread of `repeat` rounds), and for the
    images in `project` each block's single-worker times and their schedule."""
    import ruxa_cpp
    rng = np.random.default_rng(seed)
    results = []
    for name in names or IMAGES:
        img = IMAGES[name](side, rng)
        streams = {lvl: ruxa_cpp.c_encode_lossy(img, 3, QUALITY, p, {})
                   for lvl, p in ((2, "Normal"), (9, "Extreme"))}
        raw = [lzma.decompress(x) for x in models_split(streams[2])]
        single = {lvl: [lzma.compress(r, preset=lvl) for r in raw] for lvl in (2, 9)}
        calls = timed_calls(img, side, streams, raw, single)
        # Ratios within one round, rounds rotating their order.
        ratio = {p: [] for p in ("enc2", "enc9", "dec2", "dec9")}
        labels = list(calls)
        for r in range(repeat):
            t = {}
            for label in labels[r % 2 * 2:] + labels[:r % 2 * 2]:
                t0 = time.perf_counter()
                calls[label]()
                t[label] = time.perf_counter() - t0
            for p, ref in (("enc2", "lzma2"), ("enc9", "lzma9"), ("dec2", "unlzma2"),
                           ("dec9", "unlzma9")):
                ratio[p].append((t[p] / t[ref], t[p], t[ref]))
        res = {"image": name, "side": side, "repeat": repeat,
               "size": {lvl: len(streams[lvl]) / (13 + sum(map(len, single[lvl])))
                        for lvl in (2, 9)},
               "layer_size": {lvl: [len(a) / len(b) for a, b in
                                    zip(models_split(streams[lvl]), single[lvl])]
                              for lvl in (2, 9)},
               "blocks": {lvl: [len(xz_blocks(x)) for x in models_split(streams[lvl])]
                          for lvl in (2, 9)},
               "time": {}}
        for p, v in ratio.items():
            rs = sorted(x[0] for x in v)
            res["time"][p] = {"ratio": statistics.median(rs), "low": rs[0], "high": rs[-1],
                              "ms": statistics.median(x[1] for x in v) * 1e3,
                              "ms_lzma": statistics.median(x[2] for x in v) * 1e3}
        if name in project:
            res["projection"] = {}
            for lvl in (2, 9):
                pieces = piece_times(streams[lvl], raw, lvl, PIECE_ROUNDS[lvl])
                blocks = block_decode_times(streams[lvl], lvl)
                res["projection"][lvl] = {
                    "enc": projection(pieces, "enc"), "dec": projection(blocks, "dec"),
                    "pieces": [sum(p["layer"] == k for p in pieces) for k in range(3)],
                    "largest_enc": max(p["enc"] for p in pieces),
                    "largest_dec": max(b["dec"] for b in blocks),
                    "measured_enc": res["time"][f"enc{lvl}"]["ms"] / 1e3,
                    "measured_dec": res["time"][f"dec{lvl}"]["ms"] / 1e3}
        results.append(res)
        print_layout(res)
    return results


def print_layout(res: dict) -> None:
    t = res["time"]
    print(f"\n{res['image']} ({res['side']}x{res['side']}x3, quality {QUALITY}, "
          f"{res['repeat']} rounds; blocks per layer: Normal {res['blocks'][2]}, "
          f"Extreme {res['blocks'][9]})")
    for lvl, name in ((2, "Normal"), (9, "Extreme")):
        e, d = t[f"enc{lvl}"], t[f"dec{lvl}"]
        layers = " ".join(f"{x:.4f}" for x in res["layer_size"][lvl])
        print(f"  {name:<8} size {res['size'][lvl]:.4f}x (layers {layers})  "
              f"encode {e['ratio']:.2f}x [{e['low']:.2f}-{e['high']:.2f}] "
              f"({e['ms']:.0f} / {e['ms_lzma']:.0f} ms)  "
              f"decode {d['ratio']:.2f}x [{d['low']:.2f}-{d['high']:.2f}] "
              f"({d['ms']:.0f} / {d['ms_lzma']:.0f} ms)")
    proj = res.get("projection")
    if proj:
        print("  projected schedule (s) and speed-up over one worker, from thread CPU times of")
        print(f"  the encoder's pieces (Normal {proj[2]['pieces']}, Extreme {proj[9]['pieces']} "
              "per layer) and the decoder's blocks:")
        print("  " + f"{'':<12}" + "".join(f"{w:>13}" for w in WORKERS) + f"{'measured':>12}")
        for lvl, name in ((2, "Normal"), (9, "Extreme")):
            for what in ("enc", "dec"):
                p = proj[lvl][what]
                cells = "".join(f"{p[w]:>7.2f} {p[1] / p[w]:>4.1f}x" for w in WORKERS)
                measured = proj[lvl]["measured_" + what]
                print(f"  {name[:6] + ' ' + what:<12}{cells}{measured:>11.2f}s")
        print("  measured: the whole call on this machine's cores (layer building or")
        print("  reconstruction included); the schedule stops gaining once the largest")
        print("  piece (Normal encode "
              f"{proj[2]['largest_enc']:.2f} s, Extreme encode {proj[9]['largest_enc']:.2f} s) "
              "is the longest worker's work.")


# ---------------------------------------------------------------------------
# Other layouts tried: each layer cut into pieces of several lengths

PIECE_TRIALS = {2: ((8 * MIB, 2 * MIB, 3 * MIB // 2, MIB, MIB // 2),
                    (4 * MIB, 2 * MIB, MIB), (8 * MIB, 4 * MIB, 2 * MIB))}


def piece_trials(side: int, names=None, level: int = 2, seed: int = 20240618) -> list[dict]:
    """Per test image and layer: size relative to one stream, thread CPU time
    in all and of the largest piece, for the codec's blocks cut into pieces of
    each length of PIECE_TRIALS (each seeded with the dictionary's length
    before it, as the codec's)."""
    import ruxa_cpp
    rng = np.random.default_rng(seed)
    out = []
    for name in names or IMAGES:
        img = IMAGES[name](side, rng)
        stream = ruxa_cpp.c_encode_lossy(img, 3, QUALITY, "Normal", {})
        raw = [lzma.decompress(x) for x in models_split(stream)]
        single = [len(lzma.compress(r, preset=level)) for r in raw]
        print(f"\n{name} ({side}x{side}x3, level {level}; layers {[len(r) >> 20 for r in raw]} "
              f"MiB, one stream each {single} B)")
        for k, r in enumerate(raw):
            block, _, _ = models.xz_layout(level, k, len(r))
            for piece in PIECE_TRIALS[level][k]:
                layout = (block, min(piece, block), models.PRESET_DICT[level])
                mine, layer = layer_pieces(r, level, k, layout)
                row = {"image": name, "layer": k, "piece": piece, "pieces": len(mine),
                       "size": len(layer) / single[k], "extra": len(layer) - single[k],
                       "cpu": sum(p["enc"] for p in mine), "largest": max(p["enc"] for p in mine)}
                out.append(row)
                print(f"  layer {k} pieces of {piece / MIB:g} MiB: {row['pieces']:>3} pieces, "
                      f"size {row['size']:.4f}x (+{row['extra']} B), CPU {row['cpu']:.2f} s, "
                      f"largest piece {row['largest'] * 1e3:.0f} ms")
    return out


def piece_projection(side: int, names=PHOTOGRAPHS, levels=(2,), seed: int = 20240618) -> None:
    """The encoder's projected schedule alone, for sides where the interleaved
    comparison of run_layouts would take too long: each image encoded once,
    its pieces timed (thread CPU time, PIECE_ROUNDS) and scheduled onto 1 to
    64 workers."""
    import ruxa_cpp
    rng = np.random.default_rng(seed)
    for name in names:
        img = IMAGES[name](side, rng)
        for lvl in levels:
            stream = ruxa_cpp.c_encode_lossy(img, 3, QUALITY, "Extreme" if lvl == 9 else "Normal",
                                             {})
            raw = [lzma.decompress(x) for x in models_split(stream)]
            pieces = piece_times(stream, raw, lvl, PIECE_ROUNDS[lvl])
            p = projection(pieces, "enc")
            print(f"{name} ({side}x{side}x3, level {lvl}): pieces per layer "
                  f"{[sum(q['layer'] == k for q in pieces) for k in range(3)]}, largest "
                  f"{max(q['enc'] for q in pieces):.2f} s of {p[1]:.2f} s")
            print("  " + "".join(f"{w:>5} workers {p[w]:5.2f} s {p[1] / p[w]:4.1f}x"
                                 for w in WORKERS[:4]))
            print("  " + "".join(f"{w:>5} workers {p[w]:5.2f} s {p[1] / p[w]:4.1f}x"
                                 for w in WORKERS[4:]))
