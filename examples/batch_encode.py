#!/usr/bin/env python3
"""Encode a folder of images to lossy streams in parallel on a Dask cluster.

    python examples/batch_encode.py photos/ streams/                # local cluster
    python examples/batch_encode.py photos/ streams/ --quality 12 --workers 4
    python examples/batch_encode.py photos/ streams/ --scheduler tcp://host:8786
    python examples/batch_encode.py --verify streams/               # decode every pair

Without --scheduler the script starts a local cluster of one worker process
per core; with it, the same code runs on a cluster that is already up
(started with `dask scheduler` and `dask worker ADDRESS` on as many machines
as you like). The script reads each file and sends its bytes to a worker,
which decodes it with Pillow, pads it and encodes it, so the workers need
NumPy, Pillow and ruxa_cpp installed but no access to the files or to this
folder. At most two images per worker thread are in flight, whatever the
size of the folder. Files are read by the rule of image_files.py, which the
other examples share (16-bit samples scaled to 8 bits with a warning, grey +
alpha kept as two channels).

For every image NAME the output folder gets, as soon as it is encoded, a
pair: NAME.rxl, the stream as c_encode_lossy returns it, and NAME.json, what
decoding needs (width, height, channels, quality, preset, bit10) and the
source file's size and modification time. Each file is written under a
temporary name and renamed, and NAME.json comes last, so a pair whose .json
exists is complete:

    info = json.load(open("streams/photo.jpg.json"))
    pixels = ruxa_cpp.c_decode_lossy(ruxa_cpp.c_load_file("streams/photo.jpg.rxl"),
                                     info["width"], info["height"], info["channels"],
                                     {"bit10": True} if info["bit10"] else {})

index.json, the pairs' .json files in one object, is rebuilt from the pairs
at the end of every run. Running the same command again skips the images
whose pair is complete and was made from the same file with the same
settings, so an interrupted run (Ctrl-C, a lost cluster) resumes where it
stopped.

A scheduler address is checked before anything is written: a wrong scheme,
or no scheduler answering within --connect-timeout seconds, is one line and
exit status 2. Workers may come and go during a run (the tasks of a worker
that dies run again elsewhere); when none is left, the run waits
--worker-wait seconds for one, then stops, keeping the pairs written.

Exit status: 0 all encoded, 1 some images failed or the run stopped without
workers, 2 a usage or address error, 130 interrupted.

Needs the `batch` extra: pip install ".[batch]" (dask.distributed, tqdm, Pillow).
"""

import argparse
import asyncio
import json
import logging
import os
import pathlib
import signal
import sys
import time

import numpy as np

import ruxa_cpp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_files  # noqa: E402  (beside this script)

PRESETS = ["Normal", "Extreme"]  # LZMA level 2 and level 9
SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm"}
# Protocols a Dask scheduler listens on.
SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")
PART = ".part"  # suffix of the temporary names, which start with a dot


class Stop(Exception):
    """The run cannot go on; the text says why in one line."""


def encode_image_bytes(name, data, quality, preset, bit10):
    """Runs on a worker: the bytes of an image file -> its stream, size and
    warnings, or the reason it cannot be encoded."""
    try:
        loaded = image_files.read_image(data)
    except image_files.ImageRefused as err:
        return {"name": name, "error": str(err)}
    pixels = loaded.pixels
    h, w, chans = pixels.shape
    # Planar float32, each plane padded to multiples of 16 by edge replication.
    planes = np.moveaxis(pixels, 2, 0).astype(np.float32)
    planes = np.pad(planes, ((0, 0), (0, -h % 16), (0, -w % 16)), mode="edge")
    stream = ruxa_cpp.c_encode_lossy(planes, chans, quality, preset,
                                     {"bit10": True} if bit10 else {})
    return {"name": name, "width": w, "height": h, "channels": chans, "stream": stream,
            "warnings": loaded.warnings}


# Output folder -------------------------------------------------------------

def find_images(folder):
    return sorted(p for p in folder.iterdir() if p.is_file() and p.suffix.lower() in SUFFIXES)


def write_atomically(path, data):
    """Writes `data` to a temporary name beside `path`, then renames it: `path` is
    either absent, its old content, or the whole of `data`."""
    tmp = path.with_name(f".{path.name}{PART}")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def source_stamp(path):
    st = path.stat()
    return {"source_bytes": st.st_size, "source_mtime_ns": st.st_mtime_ns}


def read_pair(out_dir, name):
    """NAME.json of a complete pair (its .rxl of the recorded length), else None."""
    try:
        info = json.loads((out_dir / f"{name}.json").read_text())
        complete = (out_dir / f"{name}.rxl").stat().st_size == info["bytes"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return info if complete else None


def write_pair(out_dir, name, stream, info):
    """NAME.rxl, then NAME.json; an older NAME.json goes first, so that a pair
    interrupted half-way is never taken for a complete one."""
    (out_dir / f"{name}.json").unlink(missing_ok=True)
    write_atomically(out_dir / f"{name}.rxl", stream)
    write_atomically(out_dir / f"{name}.json", (json.dumps(info, indent=1) + "\n").encode())


def pair_names(out_dir):
    """Names of the images that have a .json or a .rxl in `out_dir`."""
    names = set()
    for p in out_dir.iterdir():
        stem, ext = os.path.splitext(p.name)
        if ext in (".json", ".rxl") and os.path.splitext(stem)[1].lower() in SUFFIXES:
            names.add(stem)
    return sorted(names)


def rebuild_index(out_dir):
    index = {name: info for name in pair_names(out_dir)
             if (info := read_pair(out_dir, name)) is not None}
    write_atomically(out_dir / "index.json", (json.dumps(index, indent=1) + "\n").encode())


# Cluster -------------------------------------------------------------------

async def identify(address, timeout):
    """What the server at `address` says it is ("Scheduler", "Worker"...), each step
    of the exchange bounded by `timeout` seconds."""
    from distributed.comm import connect as open_comm
    comm = await asyncio.wait_for(open_comm(address, timeout=timeout), timeout)
    try:
        await asyncio.wait_for(comm.write({"op": "identity", "reply": True}), timeout)
        reply = await asyncio.wait_for(comm.read(), timeout)
    finally:
        comm.abort()
    return reply.get("type") if isinstance(reply, dict) else None


def connect(address, timeout):
    """A Client of the scheduler at `address`; Stop if the address is not one, or
    no scheduler answers within `timeout` seconds."""
    from dask.distributed import Client
    scheme, sep, _ = address.partition("://")
    if sep and scheme not in SCHEMES:
        hint = " (an http address is the dashboard's)" if scheme.startswith("http") else ""
        raise Stop(f"--scheduler {address}: {scheme}:// is not a scheduler protocol{hint}; "
                   "give the address `dask scheduler` prints, e.g. tcp://HOST:8786")
    # A server that accepts the connection but never answers would hold the
    # client's own handshake for good: ask it what it is first, within the timeout.
    try:
        kind = asyncio.run(identify(address, timeout))
    except (OSError, TimeoutError):
        raise Stop(f"--scheduler {address}: no Dask scheduler answered within "
                   f"{timeout:g} s") from None
    except ValueError as err:
        raise Stop(f"--scheduler {address}: not a scheduler address ({err})") from None
    if kind != "Scheduler":
        raise Stop(f"--scheduler {address}: the server there is a {kind or 'stranger'}, "
                   "not a Dask scheduler")
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError):
        raise Stop(f"--scheduler {address}: the scheduler stopped answering") from None


class Progress:
    """What a run has done so far, for its last line whatever way it ends."""

    def __init__(self, total):
        self.total, self.written, self.failed, self.warnings = total, 0, {}, []


def encode_folder(client, jobs, out_dir, settings, bar, done, worker_wait, poll=0.5):
    """Encode `jobs` ((path, source stamp) pairs) on the cluster behind `client`,
    writing each pair to `out_dir` as its result comes back and counting in
    `done` (a Progress). Stop when no worker is left for `worker_wait` seconds."""
    import cloudpickle
    from dask.distributed import wait

    # Workers import neither this script nor its loader: both travel with the tasks.
    cloudpickle.register_pickle_by_value(image_files)
    if __name__ != "__main__":
        cloudpickle.register_pickle_by_value(sys.modules[__name__])

    todo = iter(jobs)
    pending = {}

    def fail(name, why):
        done.failed[name] = why
        bar.update(1)

    def fill():
        window = 2 * max(1, sum(client.nthreads().values()))
        while len(pending) < window:
            job = next(todo, None)
            if job is None:
                return
            try:
                data = job[0].read_bytes()
            except OSError as err:
                fail(job[0].name, str(err))
                continue
            future = client.submit(encode_image_bytes, job[0].name, data, settings["quality"],
                                   settings["preset"], settings["bit10"], pure=False)
            pending[future] = job

    alone_since = None

    def check_workers():
        """Stop once no worker has been on the cluster for worker_wait seconds."""
        nonlocal alone_since
        if client.nthreads():
            alone_since = None
        elif alone_since is None:
            alone_since = time.monotonic()
        elif time.monotonic() - alone_since > worker_wait:
            raise Stop(f"no worker left on the cluster for {worker_wait:g} s")

    try:
        fill()
        while pending:
            try:
                finished = wait(list(pending), timeout=poll, return_when="FIRST_COMPLETED").done
            except TimeoutError:
                check_workers()
                continue
            for future in finished:
                path, stamp = pending.pop(future)
                if future.status != "finished":  # a task that failed or killed its workers
                    err = future.exception()
                    fail(path.name, f"{type(err).__name__}: {err}")
                    continue
                try:
                    result = future.result(timeout=poll)
                except TimeoutError:
                    # The result was on a worker that died before it was fetched: the
                    # task runs again, on a worker that is left or one that joins.
                    pending[future] = (path, stamp)
                    check_workers()
                    continue
                alone_since = None
                future.release()
                if "error" in result:
                    fail(path.name, result["error"])
                    continue
                stream = result.pop("stream")
                done.warnings += [f"{path.name}: {w}" for w in result.pop("warnings")]
                info = {"width": result["width"], "height": result["height"],
                        "channels": result["channels"], **settings, "bytes": len(stream),
                        **stamp}
                write_pair(out_dir, path.name, stream, info)
                done.written += 1
                bar.update(1)
            fill()
    except BaseException:
        if pending:
            try:
                client.cancel(list(pending))
            except Exception:  # the scheduler is gone; closing the client is all there is
                pass
        raise


# Decode check --------------------------------------------------------------

def verify(folder):
    """Decode every pair of `folder`; print what fails; 0 if every pair decodes."""
    names = pair_names(folder)
    bad = {}
    for name in names:
        info = read_pair(folder, name)
        if info is None:
            bad[name] = "incomplete pair (run the encode again to redo it)"
            continue
        try:
            stream = ruxa_cpp.c_load_file(str(folder / f"{name}.rxl"))
            pixels = ruxa_cpp.c_decode_lossy(stream, info["width"], info["height"],
                                             info["channels"],
                                             {"bit10": True} if info["bit10"] else {})
        except (ValueError, OSError, RuntimeError) as err:
            bad[name] = f"{type(err).__name__}: {err}"
            continue
        if pixels.shape != (info["height"], info["width"], info["channels"]):
            bad[name] = f"decoded to shape {pixels.shape}"
    print(f"{len(names) - len(bad)} of {len(names)} pairs in {folder} decode")
    for name, why in bad.items():
        print(f"failed: {name}: {why}", file=sys.stderr)
    return 1 if bad else 0


# Command line --------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", type=pathlib.Path, nargs="?", help="folder of images "
                        "(not searched recursively): " + " ".join(sorted(SUFFIXES)))
    parser.add_argument("output", type=pathlib.Path, nargs="?",
                        help="folder for the pairs NAME.rxl + NAME.json and index.json")
    parser.add_argument("--quality", type=int, default=8, choices=range(16), metavar="0-15",
                        help="quantiser quality, 0 (smallest) to 15 (best); default 8")
    parser.add_argument("--preset", default="Normal", choices=PRESETS,
                        help='LZMA effort: "Normal" (level 2, default) or "Extreme" (level 9)')
    parser.add_argument("--bit10", action="store_true",
                        help="use the 10-bit step scale (four times coarser steps)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786 "
                        "(default: start a local cluster)")
    parser.add_argument("--connect-timeout", type=float, default=10.0, metavar="SECONDS",
                        help="with --scheduler: how long to wait for it to answer (default 10)")
    parser.add_argument("--worker-wait", type=float, default=60.0, metavar="SECONDS",
                        help="how long to wait for a worker when none is left before "
                        "stopping (default 60)")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--in-process", action="store_true",
                        help="local cluster: run the workers inside this process "
                        "instead of as worker processes (for small runs and tests)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.add_argument("--verify", type=pathlib.Path, metavar="FOLDER",
                        help="decode every pair in FOLDER and report, instead of encoding")
    args = parser.parse_args(argv)
    if args.verify is not None:
        if args.input is not None:
            parser.error("--verify takes the output folder alone")
        if not args.verify.is_dir():
            parser.error(f"{args.verify} is not a folder")
        return args
    if args.output is None:
        parser.error("give the folder of images and the output folder")
    if args.scheduler and (args.in_process or args.workers is not None):
        parser.error("--workers and --in-process describe the local cluster; "
                     "they cannot be combined with --scheduler")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.connect_timeout <= 0 or args.worker_wait < 0:
        parser.error("--connect-timeout must be positive and --worker-wait not negative")
    if not args.input.is_dir():
        parser.error(f"{args.input} is not a folder")
    if args.output.exists() and not args.output.is_dir():
        parser.error(f"{args.output} exists and is not a folder")
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.verify is not None:
        return verify(args.verify)
    try:
        from dask.distributed import LocalCluster
        from tqdm import tqdm
    except ImportError as err:
        sys.exit(f"{err.name} is not installed: run 'pip install \".[batch]\"'")
    # The cluster's own log lines (workers joining and leaving, retries, tasks
    # cancelled and heartbeats cut by Ctrl-C) are not for the user of this script:
    # its outcome, and every image's failure, are in its own lines.
    # (distributed.client has a level of its own in Dask's configuration.)
    for name in ("distributed", "distributed.client"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    # A fetch of a result that gives up because its worker died leaves the client's
    # gather task failed, which the event loop reports on its own when it is dropped.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    # An interrupt while the client waits makes the event loop log an internal error
    # of its own (a NameError in distributed.utils.sync's cancel callback).
    logging.getLogger("tornado.application").setLevel(logging.CRITICAL)

    settings = {"quality": args.quality, "preset": args.preset, "bit10": args.bit10}
    paths = find_images(args.input)
    cluster = None
    try:
        if args.scheduler:
            client = connect(args.scheduler, args.connect_timeout)
        else:
            # Ctrl-C in a terminal reaches every process of the group: the local
            # workers are started ignoring it, and this process alone stops the run.
            # Their log level reaches them through the environment.
            default_sigint = signal.signal(signal.SIGINT, signal.SIG_IGN)
            level = os.environ.get("DASK_LOGGING__DISTRIBUTED")
            os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
            try:
                cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1,
                                       threads_per_worker=1, processes=not args.in_process,
                                       dashboard_address=":0")  # any free port
            finally:
                signal.signal(signal.SIGINT, default_sigint)
                if level is None:
                    del os.environ["DASK_LOGGING__DISTRIBUTED"]
                else:
                    os.environ["DASK_LOGGING__DISTRIBUTED"] = level
            client = cluster.get_client()
    except Stop as err:
        print(f"error: {err}", file=sys.stderr)
        return 2

    out = args.output
    done = Progress(0)
    status = 0
    try:
        out.mkdir(parents=True, exist_ok=True)
        for stale in out.glob(f".*{PART}"):
            stale.unlink()
        jobs = []
        for path in paths:
            stamp = source_stamp(path)
            info = read_pair(out, path.name)
            if info is None or any(info.get(k) != v for k, v in {**settings, **stamp}.items()):
                jobs.append((path, stamp))
        done.total = len(jobs)
        if len(jobs) < len(paths):
            print(f"skipped {len(paths) - len(jobs)} of {len(paths)} images: their pairs in "
                  f"{out} are complete and were made from the same files and settings")
        with tqdm(total=len(jobs), unit="image", disable=args.no_progress) as bar:
            encode_folder(client, jobs, out, settings, bar, done, args.worker_wait)
        print(f"{done.written} of {done.total} images encoded into {out}")
    except KeyboardInterrupt:
        print(f"interrupted: {done.written} of {done.total} images encoded into {out}, "
              "each with its .json; run the same command again to encode the rest",
              file=sys.stderr)
        status = 130
    except Stop as err:
        print(f"stopped: {err}; {done.written} of {done.total} images encoded into {out}; "
              "run the same command again to encode the rest", file=sys.stderr)
        status = 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        if out.is_dir():
            rebuild_index(out)
    for line in done.warnings:
        print(f"warning: {line}", file=sys.stderr)
    for name, why in sorted(done.failed.items()):
        print(f"failed: {name}: {why}", file=sys.stderr)
    return status or (1 if done.failed else 0)


if __name__ == "__main__":
    sys.exit(main())
