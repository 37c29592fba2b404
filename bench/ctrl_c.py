#!/usr/bin/env python3
"""How soon a long call answers Ctrl-C: for each case a child interpreter
runs the call over and over, and this script sends it SIGINT at random
moments and measures the time until the call has raised KeyboardInterrupt in
the child (one monotonic clock for both processes). Prints, per case, the
median and the worst latency of N interrupts.

Run from the repository root with the installed module:

    python bench/ctrl_c.py                 # every case, 5 interrupts each
    python bench/ctrl_c.py --quick         # 2 interrupts each
    python bench/ctrl_c.py --only zeros-bomb,fallback -n 10
    python bench/ctrl_c.py --strict        # exit status 1 when a worst case is over 0.5 s
    python bench/ctrl_c.py --fail-over 5   # exit status 1 only for a lost Ctrl-C

Latencies are wall-clock times: on a loaded machine they grow with the load,
which is why they are measured here and not asserted by the test suite. A case
that does not answer within --timeout seconds counts as lost.
"""
from __future__ import annotations

import argparse
import json
import os
import queue
import random
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
BOUND = 0.5  # seconds: the answer every call must give a raising handler

# Each case: the child's setup (defining call()), the preset, RUXA_THREADS
# (None: the machine's), whether it runs pinned to one CPU, and any other
# environment.
SETUP = {
    "encode": """
img = harness.photo_like(2048, np.random.default_rng(1))
call = lambda: ruxa_cpp.c_encode_lossy(img, 3, 5, PRESET, {})
""",
    "noise": """
img = np.random.default_rng(1).uniform(0, 255, (3, 1024, 1024)).astype(np.float32)
call = lambda: ruxa_cpp.c_encode_lossy(img, 3, 5, "Extreme", {})
""",
    "zeros-bomb": """
stream = harness.zeros_stream(harness.zeros_xz(4096))  # one block of 4 GiB of zeros
call = lambda: ruxa_cpp.c_decode_lossy(stream, 16, 16, 1, {})
""",
    "fallback": """
stream = harness.zeros_stream(harness.zeros_xz(64) * 40)  # read by the interpreter's lzma
call = lambda: ruxa_cpp.c_decode_lossy(stream, 16, 16, 1, {})
""",
    "load-file": """
import tempfile
path = os.path.join(tempfile.mkdtemp(), "big")
with open(path, "wb") as f:
    f.truncate(256 << 20)
call = lambda: ruxa_cpp.c_load_file(path)
""",
    "save-fifo": """
import tempfile
path = os.path.join(tempfile.mkdtemp(), "fifo")
os.mkfifo(path)
reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # never read: the pipe fills
data = bytes(1 << 20)
call = lambda: ruxa_cpp.c_save_file(path, data)
""",
}

CASES = {
    "encode-normal-1t": ("encode", "Normal", "1", False, {}),
    "encode-normal-2t": ("encode", "Normal", "2", False, {}),
    "encode-extreme-1t": ("encode", "Extreme", "1", False, {}),
    "encode-extreme-2t": ("encode", "Extreme", "2", False, {}),
    "encode-extreme-1cpu": ("encode", "Extreme", None, True, {}),
    # A budget that holds one level-9 compressor, not two.
    "encode-extreme-budget": ("encode", "Extreme", "2", False, {"RUXA_MEMORY_BUDGET": "350"}),
    "extreme-noise": ("noise", "Extreme", None, False, {}),
    "zeros-bomb": ("zeros-bomb", "", "1", False, {}),
    "fallback": ("fallback", "", "1", False, {}),
    "load-file": ("load-file", "", None, False, {}),
    "save-fifo": ("save-fifo", "", None, False, {}),
}

CHILD = r"""
import json, os, sys, time
import numpy as np
import harness
import ruxa_cpp
PRESET = sys.argv[2]
exec(sys.argv[1])
for _ in range(int(sys.argv[3])):
    print("ready", flush=True)
    try:
        while True:
            call()
    except KeyboardInterrupt:
        print(json.dumps({"caught": time.monotonic()}), flush=True)
"""


def lines_of(pipe) -> queue.Queue:
    """The lines a child writes, as they come (None at its end)."""
    lines: queue.Queue = queue.Queue()

    def pump():
        for line in pipe:
            lines.put(line)
        lines.put(None)
    threading.Thread(target=pump, daemon=True).start()
    return lines


def measure(case: str, samples: int, delays: tuple[float, float], timeout: float,
            rnd: random.Random) -> list[float]:
    """Latencies in seconds of `samples` interrupts of one case (inf: lost)."""
    setup, preset, threads, pinned, extra = CASES[case]
    env = {**os.environ, **extra, "OPENBLAS_NUM_THREADS": "1",
           "PYTHONPATH": os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))}
    env.pop("RUXA_THREADS", None)
    if threads:
        env["RUXA_THREADS"] = threads
    argv = [sys.executable, "-c", CHILD, SETUP[setup], preset, str(samples)]
    if pinned and shutil.which("taskset"):
        argv = ["taskset", "-c", "0", *argv]
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    lines = lines_of(child.stdout)
    got: list[float] = []
    try:
        for _ in range(samples):
            if lines.get(timeout=600) != "ready\n":
                raise RuntimeError(f"{case}: the child failed:\n{child.stderr.read()}")
            time.sleep(rnd.uniform(*delays))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            try:
                line = lines.get(timeout=timeout)
            except queue.Empty:
                got.append(float("inf"))
                break
            if line is None:
                raise RuntimeError(f"{case}: the child failed:\n{child.stderr.read()}")
            got.append(json.loads(line)["caught"] - sent)
    finally:
        child.kill()
        child.wait()
    return got + [float("inf")] * (samples - len(got))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--samples", type=int, help="interrupts per case (default 5)")
    parser.add_argument("--quick", action="store_true", help="2 interrupts per case")
    parser.add_argument("--only", help="comma-separated cases: " + ", ".join(CASES))
    parser.add_argument("--strict", action="store_true",
                        help=f"exit status 1 when a worst latency is over {BOUND} s")
    parser.add_argument("--fail-over", type=float, metavar="SECONDS",
                        help="exit status 1 when a worst latency is over SECONDS")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds after which an interrupt counts as lost (default 30)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    samples = args.samples or (2 if args.quick else 5)
    cases = args.only.split(",") if args.only else list(CASES)
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        parser.error("unknown cases: " + ", ".join(unknown))
    rnd = random.Random(args.seed)
    limit = BOUND if args.strict else args.fail_over
    print(f"Ctrl-C latency, {samples} interrupts per case, 0.2-1.5 s into the calls "
          f"({os.cpu_count()} CPUs)")
    print(f"{'case':<22}{'median s':>10}{'worst s':>10}  ")
    failed = False
    for case in cases:
        got = measure(case, samples, (0.2, 1.5), args.timeout, rnd)
        worst = max(got)
        over = limit is not None and worst > limit
        failed |= over
        note = "lost" if worst == float("inf") else ("over" if worst > BOUND else "")
        print(f"{case:<22}{statistics.median(got):>10.3f}{worst:>10.3f}  {note}", flush=True)
    if failed:
        print(f"a worst latency is over {limit} s", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
