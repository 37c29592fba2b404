#!/usr/bin/env python3
"""Compress an 8-bit image losslessly with the module's pieces and compare with PNG.

    python examples/lossless.py                  # the astronaut from scikit-image
    python examples/lossless.py --image photo.png

Images are read by the rule of image_files.py, which the other examples
share: grey, grey + alpha, RGB and RGBA keep their channels, 16-bit samples
are scaled to 8 bits with a warning (the recipe then stores the 8-bit image
exactly, not the file's samples), 32-bit samples are refused. The PNG it is
compared with has the same channels as the input.

The pipeline, one step per module function:

1. For colour images, ycocg_forward turns R, G, B into Y, Co, Cg (int32,
   reversibly); Y stays in 0..255, Co and Cg in -255..255, so every plane
   fits int16. Grey and alpha planes are kept as they are.
2. Each plane is predicted four ways, as PNG does: candidate 0 "none" (the
   sample itself), 1 "left" (minus the sample to its left, PNG's Sub), 2
   "above" (minus the sample above, PNG's Up) and 3 Paeth (paeth_filter).
   Neighbours outside the plane count as 0.
3. select_best_filters picks, per row, the candidate whose residuals are
   cheapest; the chosen rows (zigzag-coded, split into low and high byte
   planes) and the per-row choice are compressed with LZMA.

Decoding runs the prediction backwards row by row in NumPy and finishes with
ycocg_inverse. The result equals the input bit for bit.
"""

import argparse
import io
import lzma
import struct
import sys

import numpy as np

import image_files  # beside this script
import ruxa_cpp

FILTERS = ("none", "left", "above", "Paeth")
MAGIC = b"RXLL"


def neighbours(planes):
    """(left, above, above_left) of every sample of (n, h, w) int16 planes, 0 outside."""
    left = np.zeros_like(planes)
    left[:, :, 1:] = planes[:, :, :-1]
    above = np.zeros_like(planes)
    above[:, 1:, :] = planes[:, :-1, :]
    above_left = np.zeros_like(planes)
    above_left[:, 1:, 1:] = planes[:, :-1, :-1]
    return left, above, above_left


def residual_planes(planes):
    """The four candidate residuals of (n, h, w) int16 planes: (4, n, h, w) int16."""
    n, h, w = planes.shape
    left, above, above_left = neighbours(planes)
    paeth = np.empty((n * h, w), dtype=np.int16)
    ruxa_cpp.paeth_filter(planes.reshape(n * h, w), left.reshape(n * h, w),
                          above.reshape(n * h, w), above_left.reshape(n * h, w), paeth)
    # Differences of int16 samples in -255..255 stay within int16.
    return np.stack([planes, planes - left, planes - above, paeth.reshape(n, h, w)])


def paeth_predict(a, b, c):
    """The Paeth predictor of one sample from its left, above and upper-left neighbours."""
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(residuals, filters):
    """Undo the prediction: (n, h, w) residuals and (n, h) filter numbers -> int16 planes."""
    n, h, w = residuals.shape
    planes = np.zeros((n, h, w), dtype=np.int32)
    for k in range(n):
        above = np.zeros(w, dtype=np.int32)
        for y in range(h):
            res = residuals[k, y].astype(np.int32)
            f = filters[k, y]
            if f == 0:
                row = res
            elif f == 1:
                row = np.cumsum(res)
            elif f == 2:
                row = res + above
            else:  # Paeth: each sample needs the one just decoded to its left
                r, b = res.tolist(), above.tolist()
                out, a, c = [], 0, 0
                for x in range(w):
                    a = r[x] + paeth_predict(a, b[x], c)
                    c = b[x]
                    out.append(a)
                row = np.array(out, dtype=np.int32)
            planes[k, y] = row
            above = row
    return planes.astype(np.int16)


def encode_lossless(pixels, preset=9):
    """An (h, w, channels) uint8 image, 1 to 4 channels -> bytes: a 13-byte header
    (magic, width, height, channels), then LZMA of the per-row filter numbers and
    the chosen residual rows. The first three channels of a colour image go
    through YCoCg-R."""
    h, w, chans = pixels.shape
    planes = np.ascontiguousarray(np.moveaxis(pixels, 2, 0)).astype(np.int16)
    if chans >= 3:
        ycocg = np.ascontiguousarray(pixels[:, :, :3], dtype=np.int32)
        ruxa_cpp.ycocg_forward(ycocg)
        planes[:3] = np.moveaxis(ycocg, 2, 0)
    cand = residual_planes(planes)
    flat = cand.reshape(4, chans * h, w)
    filters = ruxa_cpp.select_best_filters(flat[0], flat[1], flat[2], flat[3])
    chosen = flat[filters, np.arange(chans * h)].astype(np.int32)
    # Residuals are small numbers of either sign. Zigzag (0, -1, 1, -2, ... ->
    # 0, 1, 2, 3, ...) makes them small unsigned numbers whose high bytes are
    # nearly all 0; keeping the low and high byte planes apart lets LZMA find
    # those runs.
    zigzag = ((chosen << 1) ^ (chosen >> 31)).astype("<u2").view(np.uint8).reshape(-1, 2)
    payload = filters.tobytes() + zigzag[:, 0].tobytes() + zigzag[:, 1].tobytes()
    return MAGIC + struct.pack("<IIB", w, h, chans) + lzma.compress(payload, preset=preset)


HEADER = len(MAGIC) + 9


def decode_lossless(stream):
    """bytes from encode_lossless -> the (h, w, channels) uint8 image."""
    if stream[:4] != MAGIC:
        raise ValueError("not a lossless stream of this recipe")
    w, h, chans = struct.unpack_from("<IIB", stream, 4)
    payload = lzma.decompress(stream[HEADER:])
    rows, n = chans * h, chans * h * w
    filters = np.frombuffer(payload, np.uint8, rows).reshape(chans, h)
    low = np.frombuffer(payload, np.uint8, n, rows)
    high = np.frombuffer(payload, np.uint8, n, rows + n)
    zigzag = low.astype(np.int32) | (high.astype(np.int32) << 8)
    residuals = ((zigzag >> 1) ^ -(zigzag & 1)).astype(np.int16).reshape(chans, h, w)
    planes = unfilter(residuals, filters)
    pixels = np.moveaxis(planes, 0, 2).astype(np.uint8)
    if chans >= 3:
        # The inverse colour transform works on float32 Y, Co, Cg triples in
        # place and gives every 8-bit pixel back exactly.
        colour = np.ascontiguousarray(np.moveaxis(planes[:3], 0, 2), dtype=np.float32)
        ruxa_cpp.ycocg_inverse(colour)
        pixels[:, :, :3] = colour.astype(np.uint8)
    return pixels


def png_size(pixels):
    """Bytes of the image as a PNG of the same channels (grey, grey + alpha, RGB or
    RGBA), written by Pillow with its strongest settings."""
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray(pixels[:, :, 0] if pixels.shape[2] == 1 else pixels).save(
        buf, format="PNG", optimize=True)
    return buf.getbuffer().nbytes


def load_image(path):
    """The file at `path`, or the astronaut, as an image_files.LoadedImage."""
    return image_files.load_or_exit(path, "compress")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", help="image file to read with Pillow "
                        "(default: the astronaut photograph of scikit-image)")
    args = parser.parse_args(argv)

    loaded = load_image(args.image)
    pixels = loaded.pixels
    h, w, chans = pixels.shape
    stream = encode_lossless(pixels)
    back = decode_lossless(stream)
    if not np.array_equal(back, pixels):
        print("error: the decoded image differs from the input", file=sys.stderr)
        return 1
    png = png_size(pixels)
    counts = np.bincount(np.frombuffer(lzma.decompress(stream[HEADER:]), np.uint8, chans * h),
                         minlength=4)
    print(f"image: {w}x{h} {image_files.layout_name(chans)}, {pixels.size} bytes raw; "
          "decoded back exactly")
    if loaded.scaled16:
        print("stored: the 8-bit scaling of the file's 16-bit samples, not the samples "
              "themselves; it is these 8 bits that come back exactly")
    print("rows per filter: " + ", ".join(f"{name} {c}" for name, c in zip(FILTERS, counts)))
    print(f"{'':10} {'bytes':>9} {'bytes/pixel':>12}")
    print(f"{'this':10} {len(stream):>9} {len(stream) / (h * w):>12.3f}")
    print(f"{'PNG':10} {png:>9} {png / (h * w):>12.3f}")
    print(f"PNG: the same {image_files.LAYOUTS[chans]} image, written by Pillow with "
          "optimize=True")
    return 0


if __name__ == "__main__":
    sys.exit(main())
