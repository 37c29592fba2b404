#!/usr/bin/env python3
"""Encode a folder of images to lossy streams in parallel on a Dask cluster.

    python examples/batch_encode.py photos/ streams/                # local cluster
    python examples/batch_encode.py photos/ streams/ --quality 12 --workers 4
    python examples/batch_encode.py photos/ streams/ --scheduler tcp://host:8786
    python examples/batch_encode.py --verify streams/               # check every pair

Without --scheduler the script starts a local cluster of one worker process
per core; with it, the same code runs on a cluster that is already up
(started with `dask scheduler` and `dask worker ADDRESS` on as many machines
as you like; --help shows how). The script reads each file and sends its
bytes to a worker, which decodes it with Pillow, pads it and encodes it, so
the workers need NumPy, Pillow and ruxa_cpp installed but no access to the
files or to this folder; a worker that cannot import one of them stops the
run at its first task, naming the module. At most two images per worker
thread are in flight, whatever the size of the folder. Files are read by the
rule of image_files.py, which the other examples share (16-bit samples scaled
to 8 bits with a warning, grey + alpha kept as two channels).

For every image NAME the output folder gets, as soon as it is encoded, a
pair NAME.rxl + NAME.json as stream_pairs.py writes it (the stream, and what
decoding needs with the stream's digest), whose .json also records the
source file's size and modification time. index.json, the pairs' .json
files in one object, is rebuilt from the pairs at the end of every run,
whatever way it ends. Running the same command again skips the images whose
pair is whole, matches its digest and was made from the same file with the
same settings, and encodes the others again, saying how many and why: an
interrupted run resumes where it stopped, and a damaged pair heals.
--verify decodes every pair and checks its stream against its digest: one
line for each bad pair, then a summary.

A scheduler address is checked before anything is written: a wrong scheme,
a refused connection, or no scheduler answering within --connect-timeout
seconds, is one line. Workers may come and go during a run (the tasks of a
worker that dies run again elsewhere); when none is left, the run says so
and waits --worker-wait seconds for one, then stops, keeping the pairs
written. Every way a run can end is one line and an exit status of its own,
listed by --help; SIGTERM ends it as Ctrl-C does.

Needs the `batch` extra: pip install ".[batch]" (dask.distributed, tqdm, Pillow).
"""

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import json
import logging
import os
import pathlib
import signal
import socket
import sys
import textwrap
import time

import numpy as np

import image_files  # beside this script
import ruxa_cpp
import stream_pairs

PRESETS = ["Normal", "Extreme"]  # LZMA level 2 and level 9
SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm"}
# Protocols a Dask scheduler listens on; all but ucx run over TCP.
SCHEMES = ("tcp", "tls", "ws", "wss", "ucx")
DEFAULT_PORT = 8786  # where `dask scheduler` listens unless told otherwise
REMIND = 10.0  # seconds between the lines that say the run still waits for a worker

# Exit statuses: every way a run ends has its own.
EXIT_DONE = 0
EXIT_IMAGES_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_SCHEDULER = 3
EXIT_SCHEDULER_LOST = 4
EXIT_NO_WORKER = 5
EXIT_OUTPUT = 6
EXIT_WORKER_MODULE = 7
EXIT_INTERRUPTED = 128 + signal.SIGINT
EXIT_TERMINATED = 128 + signal.SIGTERM
EXIT_MEANINGS = {
    EXIT_DONE: "every image encoded (--verify: every pair decodes and matches its digest)",
    EXIT_IMAGES_FAILED: "some images could not be encoded, each named on a line of its own "
                        "(--verify: some pairs are bad)",
    EXIT_USAGE: "a usage error, or an address that is not a scheduler's "
                "(--verify: the folder holds no pairs)",
    EXIT_NO_SCHEDULER: "no Dask scheduler at --scheduler ADDRESS: the connection was "
                       "refused, nobody answered in time, or another server answered",
    EXIT_SCHEDULER_LOST: "the scheduler went away during the run",
    EXIT_NO_WORKER: "the cluster had no worker for --worker-wait seconds",
    EXIT_OUTPUT: "the output folder could not be written (read-only, full, ...)",
    EXIT_WORKER_MODULE: "a worker cannot import NumPy, Pillow or ruxa_cpp (the one named)",
    EXIT_INTERRUPTED: "interrupted by Ctrl-C (SIGINT)",
    EXIT_TERMINATED: "terminated by SIGTERM",
}

DESCRIPTION = f"""\
Encode a folder of images to lossy streams in parallel on a Dask cluster: a
local one, or the running one at --scheduler ADDRESS.

For every image NAME the output folder gets, as soon as it is encoded, NAME.rxl
(the stream) and NAME.json (what decoding needs, the stream's SHA-256, the size
and time of the file it was made from); index.json, every .json in one object,
is rebuilt at the end. Running the same command again skips the pairs that are
whole, match their digest and were made from the same file and settings, and
encodes the others again: an interrupted run resumes, and a pair whose stream no
longer matches its digest heals. --verify FOLDER decodes every pair instead.

The script reads the files and sends their bytes to the workers, which need
NumPy, Pillow and ruxa_cpp installed (not the files, nor this script). A worker
that cannot import one of them stops the run, naming it (exit status
{EXIT_WORKER_MODULE})."""

EPILOG = f"""\
to run on a cluster of your own, here on this machine:
  dask scheduler --host 127.0.0.1         # says where it listens: tcp://127.0.0.1:{DEFAULT_PORT}
  dask worker tcp://127.0.0.1:{DEFAULT_PORT}        # as many as you like, on any machine
  python examples/batch_encode.py photos/ streams/ --scheduler tcp://127.0.0.1:{DEFAULT_PORT}

{stream_pairs.DECODING}

exit status:
""" + "\n".join(textwrap.fill(meaning, 79, initial_indent=f"  {code:<5}", subsequent_indent=" " * 7)
                for code, meaning in EXIT_MEANINGS.items())


class Stop(Exception):
    """The run cannot go on: the text says why in one line, `status` is the exit status."""

    def __init__(self, why, status):
        super().__init__(why)
        self.status = status


class Terminated(KeyboardInterrupt):
    """SIGTERM arrived: the run stops as it does on Ctrl-C, whose waits it shares."""


def raise_terminated(signum, frame):
    raise Terminated


def output_failed(err, folder):
    """Stop for an OSError of a write into the output folder: the path it names (of
    a rename, the target; a write that fails for want of space names none: then the
    folder), its errno text."""
    where = err.filename2 or err.filename or folder
    return Stop(f"cannot write {where}: [Errno {err.errno}] {err.strerror}", EXIT_OUTPUT)


# What encode_image_bytes needs on a worker; image_files and this script travel
# with the tasks.
WORKER_MODULES = ("numpy", "PIL.Image", "ruxa_cpp")


def run_on_worker(task, *args):
    """Runs on a worker: `task`, a pickled function, on `args` once the modules it
    needs are imported, or {"missing": ...} naming the one that cannot be. A task
    that referred to those modules itself would be unpickled by the worker as it
    reads it, and a failed import there ends the worker, its cause in its own log."""
    import importlib
    import pickle

    from distributed import get_worker

    for name in WORKER_MODULES:
        try:
            importlib.import_module(name)
        except Exception as err:  # ImportError, or whatever else the import raises
            return {"missing": f"{name} ({type(err).__name__}: {err})",
                    "worker": get_worker().address}
    return pickle.loads(task)(*args)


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


def source_stamp(path):
    st = path.stat()
    return {"source_bytes": st.st_size, "source_mtime_ns": st.st_mtime_ns}


def pair_names(out_dir):
    """Names of the images that have a .json or a .rxl in `out_dir`."""
    names = set()
    for p in out_dir.iterdir():
        stem, ext = os.path.splitext(p.name)
        if ext in (".json", ".rxl") and os.path.splitext(stem)[1].lower() in SUFFIXES:
            names.add(stem)
    return sorted(names)


def rebuild_index(out_dir):
    index = {}
    for name in pair_names(out_dir):
        info, broken = stream_pairs.read_pair(out_dir / name)
        if broken is None:
            index[name] = info
    stream_pairs.write_atomically(out_dir / "index.json",
                                  (json.dumps(index, indent=1) + "\n").encode())


def plan_jobs(paths, out_dir, settings):
    """(jobs, why): the (path, source stamp) of every image to encode, and for those
    that already have a pair, a count of the reasons it is made again."""
    jobs, why = [], collections.Counter()
    for path in paths:
        stamp = source_stamp(path)
        info, broken = stream_pairs.read_pair(out_dir / path.name)
        if broken is None:
            if all(info.get(k) == v for k, v in {**settings, **stamp}.items()):
                continue
            broken = "made from another version of its file or with other settings"
        elif not any(p.exists() for p in stream_pairs.pair_paths(out_dir / path.name)):
            broken = None  # a new image
        jobs.append((path, stamp))
        if broken:
            why[broken] += 1
    return jobs, why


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


def probe(address, timeout):
    """Open and close a TCP connection to the host and port of `address`: Dask's own
    connect takes a refusal for a server still starting and retries it until its
    timeout, which would hide a plain mistake behind a long wait."""
    from distributed.comm.addressing import parse_host_port
    try:
        host, port = parse_host_port(address.partition("://")[2] or address, DEFAULT_PORT)
    except ValueError as err:
        raise Stop(f"--scheduler {address}: not a scheduler address ({err})",
                   EXIT_USAGE) from None
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except ConnectionRefusedError:
        raise Stop(f"--scheduler {address}: connection refused: nothing listens on "
                   f"{host}:{port}; is the scheduler running?", EXIT_NO_SCHEDULER) from None
    except TimeoutError:
        raise Stop(f"--scheduler {address}: no Dask scheduler answered within "
                   f"{timeout:g} s", EXIT_NO_SCHEDULER) from None
    except OSError as err:
        raise Stop(f"--scheduler {address}: cannot connect to {host}:{port}: "
                   f"{err.strerror or err}", EXIT_NO_SCHEDULER) from None


def connect(address, timeout):
    """A Client of the scheduler at `address`; Stop if the address is not one, or
    no scheduler answers within `timeout` seconds."""
    from dask.distributed import Client
    scheme, sep, _ = address.partition("://")
    if sep and scheme not in SCHEMES:
        hint = " (an http address is the dashboard's)" if scheme.startswith("http") else ""
        raise Stop(f"--scheduler {address}: {scheme}:// is not a scheduler protocol{hint}; "
                   "give the address `dask scheduler` prints, e.g. tcp://HOST:8786", EXIT_USAGE)
    if scheme != "ucx":
        probe(address, timeout)
    # A server that accepts the connection but never answers would hold the
    # client's own handshake for good: ask it what it is first, within the timeout.
    try:
        kind = asyncio.run(identify(address, timeout))
    except (OSError, TimeoutError):
        raise Stop(f"--scheduler {address}: no Dask scheduler answered within "
                   f"{timeout:g} s", EXIT_NO_SCHEDULER) from None
    except ValueError as err:
        raise Stop(f"--scheduler {address}: not a scheduler address ({err})",
                   EXIT_USAGE) from None
    if kind != "Scheduler":
        raise Stop(f"--scheduler {address}: the server there is a {kind or 'stranger'}, "
                   "not a Dask scheduler", EXIT_NO_SCHEDULER)
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError):
        raise Stop(f"--scheduler {address}: the scheduler stopped answering",
                   EXIT_NO_SCHEDULER) from None


class Progress:
    """What a run has done so far, for its last line whatever way it ends."""

    def __init__(self, total):
        self.total, self.written, self.failed, self.warnings = total, 0, {}, []


def scheduler_lost(client, err):
    """Whether `err`, raised by a call of `client`, means that its scheduler is gone.
    A lost scheduler shows as whatever the call under way raised (the futures
    cancelled, a closed connection, a timeout); the client says it, once it has
    noticed that its own connection closed too."""
    if not isinstance(err, (OSError, TimeoutError, concurrent.futures.CancelledError)):
        return False
    deadline = time.monotonic() + 2.0
    while client.status == "running" and time.monotonic() < deadline:
        time.sleep(0.05)
    return client.status != "running"


def encode_folder(client, jobs, out_dir, settings, bar, done, worker_wait, remote, poll=0.5):
    """Encode `jobs` ((path, source stamp) pairs) on the cluster behind `client`,
    writing each pair to `out_dir` as its result comes back and counting in
    `done` (a Progress). Say when no worker is left, and stop when none has come
    for `worker_wait` seconds; `remote`: the cluster is not this script's own."""
    import cloudpickle
    from dask.distributed import wait

    # Workers import neither this script nor its loader: both travel with the tasks.
    cloudpickle.register_pickle_by_value(image_files)
    if __name__ != "__main__":
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    task = cloudpickle.dumps(encode_image_bytes)

    address = client.scheduler.address
    todo = iter(jobs)
    pending = {}

    def say(line):
        bar.write(line, file=sys.stderr)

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
            future = client.submit(run_on_worker, task, job[0].name, data,
                                   settings["quality"], settings["preset"], settings["bit10"],
                                   pure=False)
            pending[future] = job

    alone_since = said = None

    def check_workers():
        """Say at once when the cluster has no worker, and again every REMIND
        seconds; stop once it has had none for worker_wait seconds."""
        nonlocal alone_since, said
        now = time.monotonic()
        if client.nthreads():
            if alone_since is not None:
                say(f"a worker joined after {now - alone_since:.0f} s; going on")
            alone_since = None
        elif alone_since is None:
            alone_since = said = now
            hint = f" (start one with: dask worker {address})" if remote else ""
            say(f"waiting up to {worker_wait:g} s for a worker: none is connected to the "
                f"scheduler at {address}{hint}")
        elif now - alone_since > worker_wait:
            raise Stop(f"the cluster had no worker for {worker_wait:g} s", EXIT_NO_WORKER)
        elif now - said >= REMIND:
            said = now
            say(f"still waiting for a worker: {worker_wait - (now - alone_since):.0f} s left")

    lost = Stop(f"the scheduler at {address} went away", EXIT_SCHEDULER_LOST)
    try:
        fill()
        if pending:
            check_workers()
        while pending:
            if client.status != "running":
                raise lost
            try:
                finished = wait(list(pending), timeout=poll, return_when="FIRST_COMPLETED").done
            except TimeoutError:
                check_workers()
                continue
            for future in finished:
                path, stamp = pending.pop(future)
                if future.status in ("lost", "pending"):
                    # Done, but its result was on a worker that has died since: the
                    # task runs again.
                    pending[future] = (path, stamp)
                    continue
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
                if alone_since is not None:
                    check_workers()
                future.release()
                if "missing" in result:
                    raise Stop(f"the worker at {result['worker']} cannot import "
                               f"{result['missing']}", EXIT_WORKER_MODULE)
                if "error" in result:
                    fail(path.name, result["error"])
                    continue
                stream = result.pop("stream")
                done.warnings += [f"{path.name}: {w}" for w in result.pop("warnings")]
                info = {**stream_pairs.stream_info(result["width"], result["height"],
                                                   result["channels"], settings, stream),
                        **stamp}
                try:
                    stream_pairs.write_pair(out_dir / path.name, stream, info)
                except OSError as err:
                    raise output_failed(err, out_dir) from None
                done.written += 1
                bar.update(1)
            fill()
    except BaseException as err:
        if scheduler_lost(client, err):
            raise lost from None
        if pending and client.status == "running":
            with contextlib.suppress(Exception):  # the scheduler may be going
                client.cancel(list(pending))
        raise


# Decode check --------------------------------------------------------------

def check_pair(folder, name):
    """None if NAME's pair in `folder` is whole, matches its digest and decodes,
    else why not, in one line."""
    info, broken = stream_pairs.read_pair(folder / name)
    if info is None or broken not in (None, stream_pairs.DAMAGED, stream_pairs.NO_DIGEST):
        return broken
    try:
        stream = stream_pairs.pair_paths(folder / name)[0].read_bytes()
        pixels = ruxa_cpp.c_decode_lossy(stream, info["width"], info["height"],
                                         info["channels"],
                                         {"bit10": True} if info["bit10"] else {})
    except Exception as err:  # whatever the decoder raises, the pair is bad
        decoding = f"decoding fails: {type(err).__name__}: {err}"
        if broken:
            return f"{broken}; {decoding}"
        return f"{decoding} (its stream is the one written: its .json does not fit it)"
    if pixels.shape != (info["height"], info["width"], info["channels"]):
        return f"decoded to shape {pixels.shape}"
    return broken


def verify(folder):
    """Check every pair of `folder`, one line for each bad one, then a summary."""
    names = pair_names(folder)
    if not names:
        print(f"error: {folder} holds no pairs (NAME.rxl + NAME.json) to verify",
              file=sys.stderr)
        return EXIT_USAGE
    bad = 0
    for name in names:
        why = check_pair(folder, name)
        if why:
            print(f"failed: {name}: {why}", file=sys.stderr)
            bad += 1
    print(f"{len(names) - bad} of {len(names)} pairs in {folder} decode")
    return EXIT_IMAGES_FAILED if bad else EXIT_DONE


# Command line --------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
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
                        help="check that every pair in FOLDER matches its digest and "
                        "decodes, instead of encoding")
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


def start_local_cluster(args):
    from dask.distributed import LocalCluster

    # Ctrl-C in a terminal reaches every process of the group: the local
    # workers are started ignoring it, and this process alone stops the run.
    # Their log level reaches them through the environment.
    default_sigint = signal.signal(signal.SIGINT, signal.SIG_IGN)
    level = os.environ.get("DASK_LOGGING__DISTRIBUTED")
    os.environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
    try:
        return LocalCluster(n_workers=args.workers or os.cpu_count() or 1,
                            threads_per_worker=1, processes=not args.in_process,
                            dashboard_address=":0")  # any free port
    finally:
        signal.signal(signal.SIGINT, default_sigint)
        if level is None:
            del os.environ["DASK_LOGGING__DISTRIBUTED"]
        else:
            os.environ["DASK_LOGGING__DISTRIBUTED"] = level


def prepare_output(out, paths, settings):
    """Makes the output folder, clears what an interrupted write left in it and
    returns the jobs of this run, saying which pairs it skips and which it redoes."""
    try:
        out.mkdir(parents=True, exist_ok=True)
        for stale in out.glob(f".*{stream_pairs.PART}"):
            stale.unlink()
    except OSError as err:
        raise output_failed(err, out) from None
    jobs, redo = plan_jobs(paths, out, settings)
    skipped = len(paths) - len(jobs)
    if skipped:
        print(f"skipped {skipped} of {len(paths)} images: their pairs in "
              f"{out} are complete and were made from the same files and settings")
    if redo:
        print(f"redoing {redo.total()} pairs in {out}: "
              + ", ".join(f"{why} ({n})" for why, n in sorted(redo.items())))
    return jobs


def main(argv=None):
    args = parse_args(argv)
    if args.verify is not None:
        return verify(args.verify)
    try:
        import dask.distributed  # noqa: F401
        import tqdm  # noqa: F401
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

    default_sigterm = signal.signal(signal.SIGTERM, raise_terminated)
    try:
        return encode(args)
    finally:
        signal.signal(signal.SIGTERM, default_sigterm)


def encode(args):
    """The encoding run of main: its exit status, its outcome in one line."""
    from tqdm import tqdm

    settings = {"quality": args.quality, "preset": args.preset, "bit10": args.bit10}
    paths = find_images(args.input)
    out = args.output
    done = Progress(0)
    client = cluster = None
    status, started = EXIT_DONE, False
    try:
        if args.scheduler:
            client = connect(args.scheduler, args.connect_timeout)
        else:
            cluster = start_local_cluster(args)
            client = cluster.get_client()
        jobs = prepare_output(out, paths, settings)
        done.total, started = len(jobs), True
        with tqdm(total=len(jobs), unit="image", disable=args.no_progress) as bar:
            encode_folder(client, jobs, out, settings, bar, done, args.worker_wait,
                          remote=cluster is None)
        print(f"{done.written} of {done.total} images encoded into {out}")
    except KeyboardInterrupt as err:
        what, status = (("terminated", EXIT_TERMINATED) if isinstance(err, Terminated)
                        else ("interrupted", EXIT_INTERRUPTED))
        print(f"{what}: {done.written} of {done.total} images encoded into {out}, "
              "each with its .json; run the same command again to encode the rest",
              file=sys.stderr)
    except Stop as err:
        status = err.status
        if started:
            print(f"stopped: {err} after {done.written} of {done.total} images; pairs "
                  "written are kept; run the same command again to resume", file=sys.stderr)
        else:
            print(f"error: {err}", file=sys.stderr)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        if out.is_dir():
            try:
                rebuild_index(out)
            except OSError as err:
                # After another failure the folder's state is said by its line already.
                if status == EXIT_DONE:
                    status = EXIT_OUTPUT
                    print(f"error: index.json not rebuilt: {output_failed(err, out)}; "
                          f"the pairs in {out} are whole", file=sys.stderr)
    for line in done.warnings:
        print(f"warning: {line}", file=sys.stderr)
    for name, why in sorted(done.failed.items()):
        print(f"failed: {name}: {why}", file=sys.stderr)
    return status or (EXIT_IMAGES_FAILED if done.failed else EXIT_DONE)


if __name__ == "__main__":
    sys.exit(main())
