#!/usr/bin/env python3
"""Encode a photograph with the lossy band codec, decode it and report the cost.

    python examples/encode_image.py                      # astronaut, quality 8
    python examples/encode_image.py --image photo.jpg --quality 12 --out back.png
    python examples/encode_image.py --image photo.jpg --save photo.rxl   # + photo.json
    python examples/encode_image.py --sweep --plot rd.png

The image is turned into planar float32 data ([channel][row][column]), each
plane is padded to a multiple of 16 rows and columns by repeating its last
row and column, and the padded planes go to ruxa_cpp.c_encode_lossy. The
decoder gets the unpadded width and height and returns an (h, w, channels)
uint8 image, which is compared with the original.

Without --bit10, qualities 10 to 15 share the smallest steps and give the
same layers; even they are near-lossless, not lossless, and on a photograph
larger than examples/lossless.py's exact recipe and than PNG.

--save NAME.rxl keeps the stream, with NAME.json beside it, as the pairs
batch_encode.py writes (stream_pairs.py); --help shows how to decode one.

Image files are read by the rule of image_files.py, which the other examples
share: 16-bit samples are scaled to 8 bits with a warning, grey + alpha is
kept as two channels, 32-bit samples are refused. Options that cannot be
honoured (--out to a missing folder or a lossy format, --save without .rxl,
--plot without matplotlib) are refused before anything is encoded.
"""

import argparse
import math
import os
import pathlib
import sys
import time

import numpy as np

import image_files  # beside this script
import ruxa_cpp
import stream_pairs

# The encoder compresses with LZMA level 9 for "Extreme" and level 2 for any
# other text; these are the two names that mean something.
PRESETS = ["Normal", "Extreme"]


def load_image(path):
    """An (h, w, channels) uint8 array: the file at `path`, or the astronaut.

    Files are read by the rule of image_files.py, shared with the other
    examples: 16-bit samples are scaled to 8 bits with a warning on stderr,
    grey + alpha stays two channels, 32-bit samples are refused.
    """
    return image_files.load_or_exit(path, "encode").pixels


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


def quantiser_steps(quality, bit10):
    """The codec's (level-1 step, level-2 step, dead zone) for a quality, in float32."""
    ds = np.float32(4 if bit10 else 1)
    q = np.float32(quality)
    return (max(np.float32(16) * ds - np.float32(1.5) * q, np.float32(1)),
            max(np.float32(8) * ds - np.float32(0.75) * q, np.float32(1)),
            max(np.float32(2) * ds - np.float32(0.2) * q, np.float32(0)))


def quality_points(bit10):
    """(label, quality) for each distinct set of steps among qualities 0-15.

    Without bit10 the steps reach their floor at quality 10, so qualities
    10 to 15 give the same layers and the same decoded image: one point,
    labelled "10–15", encoded at quality 10.
    """
    groups = []
    for quality in range(16):
        if groups and quantiser_steps(quality, bit10) == quantiser_steps(groups[-1][0], bit10):
            groups[-1].append(quality)
        else:
            groups.append([quality])
    return [(str(g[0]) if len(g) == 1 else f"{g[0]}–{g[-1]}", g[0]) for g in groups]


def sweep(pixels, planes, presets, bit10, plot_path):
    h, w, _ = pixels.shape
    points = quality_points(bit10)
    rows = []
    print(f"{'preset':>8} {'quality':>7} {'bytes':>9} {'bpp':>7} {'PSNR dB':>8} "
          f"{'enc ms':>8} {'dec ms':>8}")
    for preset in presets:
        for label, quality in points:
            stream, decoded, enc_ms, dec_ms = run(pixels, planes, quality, preset, bit10)
            bpp = 8.0 * len(stream) / (h * w)
            quality_db = psnr(pixels, decoded)
            rows.append((preset, label, bpp, quality_db))
            print(f"{preset:>8} {label:>7} {len(stream):>9} {bpp:>7.3f} {quality_db:>8.2f} "
                  f"{enc_ms:>8.1f} {dec_ms:>8.1f}", flush=True)
    for label, _ in points:
        if not label.isdigit():
            print(f"qualities {label} share the same steps: identical layers and decoded image")
    exact = [r for r in rows if math.isinf(r[3])]
    if len(exact) == len(rows):
        print("every point decodes the image exactly (PSNR infinite): there is no "
              "rate-distortion curve to draw" + (f"; {plot_path} not written" if plot_path else ""))
        return 1 if plot_path else 0
    if plot_path is None:
        return 0
    if exact:
        print("left out of the plot, decoded exactly (PSNR infinite): "
              + ", ".join(f"{p} {label}" for p, label, _, _ in exact))
        rows = [r for r in rows if not math.isinf(r[3])]
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 4))
    for preset in presets:
        pts = [(bpp, db) for p, _, bpp, db in rows if p == preset]
        ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=preset)
    for _, label, bpp, db in (r for r in rows if r[0] == presets[0]):
        ax.annotate(label, (bpp, db), textcoords="offset points", xytext=(3, -10), fontsize=7)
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=stream_pairs.DECODING,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", help="image file to read with Pillow "
                        "(default: the astronaut photograph shipped with scikit-image)")
    parser.add_argument("--quality", type=int, choices=range(16), metavar="0-15",
                        help="quantiser quality, 0 (smallest) to 15 (best); default 8. "
                        "Without --bit10, 10 to 15 give the same result")
    parser.add_argument("--preset", choices=PRESETS,
                        help='LZMA effort: "Normal" (level 2, the default) or "Extreme" '
                        "(level 9: slower, a little smaller); with --sweep, sweep only this one")
    parser.add_argument("--bit10", action="store_true",
                        help="use the 10-bit step scale (four times coarser steps)")
    parser.add_argument("--out", metavar="FILE", help="write the decoded image here: .png, "
                        ".tif or .bmp, formats that keep every sample (checked before encoding)")
    parser.add_argument("--save", metavar="NAME.rxl", help="write the stream to NAME.rxl "
                        "and what decoding needs to NAME.json, as batch_encode.py does")
    parser.add_argument("--sweep", action="store_true",
                        help="run every quality with both presets (or --preset) and print a table")
    parser.add_argument("--plot", metavar="PNG",
                        help="with --sweep: draw the rate-distortion curve (needs matplotlib)")
    args = parser.parse_args(argv)
    check_arguments(parser, args)

    pixels = load_image(args.image)
    h, w, chans = pixels.shape
    if args.out:
        why = image_files.check_output_path(args.out, chans)
        if why:
            parser.error(f"--out {args.out}: {why}")
    planes = to_padded_planes(pixels)
    print(f"image: {w}x{h}, {image_files.layout_name(chans)}, encoded as "
          f"{planes.shape[2]}x{planes.shape[1]} planes")

    if args.sweep:
        return sweep(pixels, planes, [args.preset] if args.preset else PRESETS, args.bit10,
                     args.plot)

    quality = 8 if args.quality is None else args.quality
    preset = args.preset or "Normal"
    stream, decoded, enc_ms, dec_ms = run(pixels, planes, quality, preset, args.bit10)
    print(f"quality {quality}, preset {preset!r}" + (", bit10" if args.bit10 else ""))
    print(f"stream:  {len(stream)} bytes ({8.0 * len(stream) / (h * w):.3f} bits per pixel, "
          f"raw {h * w * chans} bytes)")
    print(f"PSNR:    {psnr(pixels, decoded):.2f} dB")
    print(f"encode:  {enc_ms:.1f} ms")
    print(f"decode:  {dec_ms:.1f} ms")
    if args.out:
        from PIL import Image
        Image.fromarray(decoded[:, :, 0] if chans == 1 else decoded).save(args.out)
        print(f"decoded image written to {args.out}")
    if args.save:
        base = pathlib.Path(args.save[:-len(".rxl")])
        info = stream_pairs.stream_info(w, h, chans, {"quality": quality, "preset": preset,
                                                      "bit10": args.bit10}, stream)
        try:
            stream_pairs.write_pair(base, stream, info)
        except OSError as err:
            sys.exit(f"cannot write {err.filename or args.save}: {err.strerror}")
        rxl, info_path = stream_pairs.pair_paths(base)
        print(f"stream written to {rxl}, what decoding needs to {info_path}")
    return 0


def check_arguments(parser, args):
    """Refuses, before any work, the options this run could not honour."""
    if args.plot and not args.sweep:
        parser.error("--plot needs --sweep")
    if args.sweep and args.quality is not None:
        parser.error("--quality cannot be combined with --sweep, which runs every quality")
    for option in ("out", "save"):
        if args.sweep and getattr(args, option):
            parser.error(f"--{option} cannot be combined with --sweep: it writes what a "
                         "single run makes")
    if args.save:
        folder = os.path.dirname(os.path.abspath(args.save))
        if not args.save.endswith(".rxl"):
            parser.error(f"--save {args.save}: give a name ending in .rxl")
        if not os.path.isdir(folder):
            parser.error(f"--save {args.save}: the folder {folder} does not exist")
    if args.out:
        why = image_files.check_output_path(args.out)
        if why:
            parser.error(f"--out {args.out}: {why}")
        try:
            import PIL  # noqa: F401
        except ImportError:
            sys.exit("Pillow is not installed: run 'pip install Pillow' to write --out")
    if args.plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            from matplotlib.backends.backend_agg import FigureCanvasAgg
        except ImportError:
            sys.exit("matplotlib is not installed: run 'pip install matplotlib' to draw "
                     "the rate-distortion plot")
        folder = os.path.dirname(os.path.abspath(args.plot))
        ext = os.path.splitext(args.plot)[1].lower().lstrip(".")
        if not os.path.isdir(folder):
            parser.error(f"--plot {args.plot}: the folder {folder} does not exist")
        if ext and ext not in FigureCanvasAgg.get_supported_filetypes():
            parser.error(f"--plot {args.plot}: matplotlib cannot write .{ext} files")


if __name__ == "__main__":
    sys.exit(main())
