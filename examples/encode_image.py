#!/usr/bin/env python3
"""Encode a photograph with the lossy band codec, decode it and report the cost.

    python examples/encode_image.py                      # astronaut, quality 8
    python examples/encode_image.py --image photo.jpg --quality 12 --out back.png
    python examples/encode_image.py --sweep --plot rd.png

The image is turned into planar float32 data ([channel][row][column]), each
plane is padded to a multiple of 16 rows and columns by repeating its last
row and column, and the padded planes go to ruxa_cpp.c_encode_lossy. The
decoder gets the unpadded width and height and returns an (h, w, channels)
uint8 image, which is compared with the original.
"""

import argparse
import sys
import time

import numpy as np

import ruxa_cpp


def load_image(path):
    """An (h, w, channels) uint8 array: the file at `path`, or the astronaut."""
    if path is None:
        try:
            from skimage import data
        except ImportError:
            sys.exit("scikit-image is not installed: pass --image PATH "
                     "or run 'pip install scikit-image'")
        return data.astronaut()
    try:
        from PIL import Image
    except ImportError:
        sys.exit("Pillow is not installed: run 'pip install Pillow' to read image files")
    try:
        with Image.open(path) as im:
            if im.mode not in ("L", "RGB", "RGBA"):
                im = im.convert("RGBA" if "A" in im.getbands() else "RGB")
            pixels = np.asarray(im, dtype=np.uint8)
    except OSError as err:
        sys.exit(f"cannot read {path}: {err}")
    return pixels[:, :, None] if pixels.ndim == 2 else pixels


def to_padded_planes(pixels):
    """Planar float32 copy of the image, each plane padded to multiples of 16."""
    h, w, _ = pixels.shape
    planes = np.moveaxis(pixels, 2, 0).astype(np.float32)
    return np.ascontiguousarray(
        np.pad(planes, ((0, 0), (0, -h % 16), (0, -w % 16)), mode="edge"))


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


def run(pixels, planes, quality, preset, bit10):
    """Encode and decode once; returns (stream, decoded, encode ms, decode ms)."""
    h, w, chans = pixels.shape
    meta = {"bit10": True} if bit10 else {}
    t0 = time.perf_counter()
    stream = ruxa_cpp.c_encode_lossy(planes, chans, quality, preset, meta)
    t1 = time.perf_counter()
    decoded = ruxa_cpp.c_decode_lossy(stream, w, h, chans, meta)
    t2 = time.perf_counter()
    return stream, decoded, (t1 - t0) * 1e3, (t2 - t1) * 1e3


def sweep(pixels, planes, bit10, plot_path):
    h, w, _ = pixels.shape
    rows = []
    print(f"{'preset':>8} {'quality':>7} {'bytes':>9} {'bpp':>7} {'PSNR dB':>8} "
          f"{'enc ms':>8} {'dec ms':>8}")
    for preset in ("Normal", "Extreme"):
        for quality in range(16):
            stream, decoded, enc_ms, dec_ms = run(pixels, planes, quality, preset, bit10)
            bpp = 8.0 * len(stream) / (h * w)
            quality_db = psnr(pixels, decoded)
            rows.append((preset, quality, bpp, quality_db))
            print(f"{preset:>8} {quality:>7} {len(stream):>9} {bpp:>7.3f} {quality_db:>8.2f} "
                  f"{enc_ms:>8.1f} {dec_ms:>8.1f}", flush=True)
    if plot_path is None:
        return 0
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: run 'pip install matplotlib' to draw "
              f"the rate-distortion plot ({plot_path} was not written)", file=sys.stderr)
        return 1
    fig, ax = plt.subplots(figsize=(6, 4))
    for preset in ("Normal", "Extreme"):
        pts = [(bpp, db, q) for p, q, bpp, db in rows if p == preset]
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=preset)
    labelled = set()
    for _, q, bpp, db in (r for r in rows if r[0] == "Normal"):
        if (bpp, db) in labelled:
            continue  # qualities with the same steps give the same point
        labelled.add((bpp, db))
        ax.annotate(str(q), (bpp, db), textcoords="offset points", xytext=(3, -10),
                    fontsize=7)
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("PSNR (dB)")
    ax.set_title(f"Lossy band codec, {w}x{h}" + (", bit10" if bit10 else ""))
    ax.grid(True, alpha=0.3)
    ax.legend(title="preset")
    fig.tight_layout()
    fig.savefig(plot_path, dpi=120)
    plt.close(fig)
    print(f"rate-distortion plot written to {plot_path}")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--image", help="image file to read with Pillow "
                        "(default: the astronaut photograph shipped with scikit-image)")
    parser.add_argument("--quality", type=int, default=8, choices=range(16), metavar="0-15",
                        help="quantiser quality, 0 (smallest) to 15 (best); default 8")
    parser.add_argument("--preset", default="Normal",
                        help='LZMA effort: "Extreme" for level 9, anything else level 2')
    parser.add_argument("--bit10", action="store_true",
                        help="use the 10-bit step scale (four times coarser steps)")
    parser.add_argument("--out", metavar="PNG", help="write the decoded image here")
    parser.add_argument("--sweep", action="store_true",
                        help="run all sixteen qualities with both presets and print a table")
    parser.add_argument("--plot", metavar="PNG",
                        help="with --sweep: draw the rate-distortion curve (needs matplotlib)")
    args = parser.parse_args(argv)
    if args.plot and not args.sweep:
        parser.error("--plot needs --sweep")

    pixels = load_image(args.image)
    h, w, chans = pixels.shape
    planes = to_padded_planes(pixels)
    print(f"image: {w}x{h}, {chans} channel(s), encoded as {planes.shape[2]}x{planes.shape[1]} "
          "planes")

    if args.sweep:
        return sweep(pixels, planes, args.bit10, args.plot)

    stream, decoded, enc_ms, dec_ms = run(pixels, planes, args.quality, args.preset, args.bit10)
    print(f"quality {args.quality}, preset {args.preset!r}" + (", bit10" if args.bit10 else ""))
    print(f"stream:  {len(stream)} bytes ({8.0 * len(stream) / (h * w):.3f} bits per pixel, "
          f"raw {h * w * chans} bytes)")
    print(f"PSNR:    {psnr(pixels, decoded):.2f} dB")
    print(f"encode:  {enc_ms:.1f} ms")
    print(f"decode:  {dec_ms:.1f} ms")
    if args.out:
        try:
            from PIL import Image
        except ImportError:
            print("Pillow is not installed: run 'pip install Pillow' to write PNG files",
                  file=sys.stderr)
            return 1
        Image.fromarray(decoded[:, :, 0] if chans == 1 else decoded).save(args.out)
        print(f"decoded image written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
