#!/usr/bin/env python3
"""Encode a folder of images to lossy streams in parallel on a Dask cluster.

    python examples/batch_encode.py photos/ streams/                # local cluster
    python examples/batch_encode.py photos/ streams/ --quality 12 --workers 4
    python examples/batch_encode.py photos/ streams/ --scheduler tcp://host:8786

Without --scheduler the script starts a local cluster of one worker process
per core; with it, the same code runs on a cluster that is already up
(started with `dask scheduler` and `dask worker ADDRESS` on as many machines
as you like). The script reads each file and sends its bytes to a worker,
which decodes it with Pillow, pads it and encodes it, so the workers need
NumPy, Pillow and ruxa_cpp installed but no access to the files. At most two
images per worker thread are in flight, whatever the size of the folder.

For every image NAME the output folder gets NAME.rxl, the stream as
c_encode_lossy returns it, and index.json records what decoding needs:

    info = json.load(open("streams/index.json"))["photo.jpg"]
    pixels = ruxa_cpp.c_decode_lossy(ruxa_cpp.c_load_file("streams/photo.jpg.rxl"),
                                     info["width"], info["height"], info["channels"], {})

Needs the `batch` extra: pip install ".[batch]" (dask.distributed, tqdm, Pillow).
"""

import argparse
import io
import json
import os
import pathlib
import sys

import numpy as np

import ruxa_cpp

PRESETS = ["Normal", "Extreme"]  # LZMA level 2 and level 9
SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm"}


def encode_image_bytes(name, data, quality, preset):
    """Runs on a worker: the bytes of an image file -> its stream and sizes,
    or the reason it cannot be encoded.

    Images with more than 8 bits per sample are refused: the decoder returns
    8-bit samples, and clipping them would be silent.
    """
    from PIL import Image, UnidentifiedImageError
    try:
        with Image.open(io.BytesIO(data)) as im:
            if im.mode in ("I", "F") or im.mode.startswith("I;16") or any(
                    ";16" in str(tile.args) for tile in im.tile):
                return {"name": name, "error": "more than 8 bits per sample; "
                        "convert the image to 8 bits first"}
            if im.mode not in ("L", "RGB", "RGBA"):
                im = im.convert("RGBA" if "A" in im.getbands() else "RGB")
            pixels = np.asarray(im, dtype=np.uint8)
    except UnidentifiedImageError:
        return {"name": name, "error": "not an image file that Pillow can read"}
    except Exception as err:  # a damaged or truncated file, a decompression bomb
        return {"name": name, "error": f"{type(err).__name__}: {err}"}
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    h, w, chans = pixels.shape
    # Planar float32, each plane padded to multiples of 16 by edge replication.
    planes = np.moveaxis(pixels, 2, 0).astype(np.float32)
    planes = np.pad(planes, ((0, 0), (0, -h % 16), (0, -w % 16)), mode="edge")
    stream = ruxa_cpp.c_encode_lossy(planes, chans, quality, preset, {})
    return {"name": name, "width": w, "height": h, "channels": chans, "stream": stream}


def find_images(folder):
    return sorted(p for p in folder.iterdir() if p.is_file() and p.suffix.lower() in SUFFIXES)


def encode_folder(client, paths, out_dir, quality, preset, progress):
    """Encode every file of `paths` on the cluster behind `client`, writing the
    streams and index.json to `out_dir`; returns {name: error text} of the failures."""
    from dask.distributed import as_completed

    window = 2 * max(1, sum(client.nthreads().values()))
    todo = iter(paths)
    running = as_completed()

    def submit_next():
        path = next(todo, None)
        if path is not None:
            running.add(client.submit(encode_image_bytes, path.name, path.read_bytes(),
                                      quality, preset, pure=False))

    for _ in range(window):
        submit_next()
    index, failed = {}, {}
    for future in running:
        result = future.result()  # an unexpected error on a worker stops the run here
        future.release()
        name = result.pop("name")
        if "error" in result:
            failed[name] = result["error"]
        else:
            stream = result.pop("stream")
            ruxa_cpp.c_save_file(str(out_dir / (name + ".rxl")), stream)
            index[name] = dict(result, quality=quality, preset=preset, bytes=len(stream))
        progress.update(1)
        submit_next()
    (out_dir / "index.json").write_text(json.dumps(dict(sorted(index.items())), indent=1))
    return failed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", type=pathlib.Path, help="folder of images (not searched "
                        "recursively): " + " ".join(sorted(SUFFIXES)))
    parser.add_argument("output", type=pathlib.Path, help="folder for the streams and index.json")
    parser.add_argument("--quality", type=int, default=8, choices=range(16), metavar="0-15",
                        help="quantiser quality, 0 (smallest) to 15 (best); default 8")
    parser.add_argument("--preset", default="Normal", choices=PRESETS,
                        help='LZMA effort: "Normal" (level 2, default) or "Extreme" (level 9)')
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786 "
                        "(default: start a local cluster)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--in-process", action="store_true",
                        help="local cluster: run the workers inside this process "
                        "instead of as worker processes (for small runs and tests)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.scheduler and (args.in_process or args.workers is not None):
        parser.error("--workers and --in-process describe the local cluster; "
                     "they cannot be combined with --scheduler")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if not args.input.is_dir():
        parser.error(f"{args.input} is not a folder")
    try:
        from dask.distributed import Client, LocalCluster
        from tqdm import tqdm
    except ImportError as err:
        sys.exit(f"{err.name} is not installed: run 'pip install \".[batch]\"'")

    paths = find_images(args.input)
    args.output.mkdir(parents=True, exist_ok=True)
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1,
                               threads_per_worker=1, processes=not args.in_process,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        with tqdm(total=len(paths), unit="image", disable=args.no_progress) as progress:
            failed = encode_folder(client, paths, args.output, args.quality, args.preset,
                                   progress)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    done = len(paths) - len(failed)
    print(f"{done} of {len(paths)} images encoded into {args.output}")
    for name, why in sorted(failed.items()):
        print(f"failed: {name}: {why}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
