"""Forks at random moments of concurrent codec calls and checks that every
child's own codec calls complete:

    python tests/fork_storm.py FORKS [SEED]

Four threads encode and decode small images without pause under a small
memory budget (RUXA_MEMORY_BUDGET, 8 MiB unless the environment sets it), so
that at any moment calls hold memory, wait for it in the queue or hold the
budget's lock; the main thread forks FORKS times at random moments. Every
child encodes and decodes an image that needs most of the budget, and exits
with 0 when the results are right, 1 when they are not; a child still running
a minute after its fork has hung, and is killed. Forking stops early once ten
children failed or hung. Prints one JSON line (the forks made, the children
that failed and hung, the wrong results of the parent's threads) and exits
with 1 when any child failed or hung or any result was wrong.

The test suite runs a few hundred forks; the continuous integration's stress
stage runs thousands.
"""
import json
import os
import random
import signal
import sys
import threading
import time

os.environ.setdefault("RUXA_MEMORY_BUDGET", "8")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ruxa_cpp  # noqa: E402

HANG_SECONDS = 60
OUTSTANDING = 8  # children running at once
ENOUGH_BAD = 10  # children that failed or hung before forking stops


def smooth(side, chans=3):
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    return np.stack([np.sin(x / 35 + c) * np.cos(y / 50) * 100 + 128
                     for c in range(chans)]).astype(np.float32)


def round_trip(img, preset):
    """The stream of `img` and its decoded pixels."""
    side = img.shape[1]
    stream = ruxa_cpp.c_encode_lossy(img, 3, 8, preset, {})
    return stream, ruxa_cpp.c_decode_lossy(stream, side, side, 3, {}).tobytes()


# What the threads and the children make, and its known results. The
# children's image needs more than half of the default budget, so that a
# reservation left over from the parent would keep them waiting.
WORK = [(smooth(256), ""), (smooth(128), "Extreme"), (smooth(16), ""), (smooth(16), "Extreme")]
CHILD = (smooth(256), "Extreme")
KNOWN = {id(img): round_trip(img, preset) for img, preset in WORK + [CHILD]}


def keep_calling(img, preset, stop, wrong):
    while not stop.is_set():
        if round_trip(img, preset) != KNOWN[id(img)]:
            wrong.append(img.shape)


def child():
    """Runs in a forked child: its calls, then its exit, without running any
    of the parent's clean-up."""
    try:
        img, preset = CHILD
        os._exit(0 if round_trip(img, preset) == KNOWN[id(img)] else 1)
    except BaseException:
        os._exit(1)


def main(forks, seed):
    rng = random.Random(seed)
    stop, wrong = threading.Event(), []
    threads = [threading.Thread(target=keep_calling, args=(img, preset, stop, wrong))
               for img, preset in WORK]
    for t in threads:
        t.start()
    running = {}  # pid: the moment it was forked
    failed = hung = 0

    def reap():
        """Counts the children that ended, and kills those that hung."""
        nonlocal failed, hung
        for pid, born in list(running.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failed += os.waitstatus_to_exitcode(status) != 0
            elif time.monotonic() - born > HANG_SECONDS:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
            else:
                continue
            del running[pid]

    made = 0
    try:
        while made < forks and failed + hung < ENOUGH_BAD:
            made += 1
            time.sleep(rng.random() * 0.003)
            pid = os.fork()
            if pid == 0:
                child()
            running[pid] = time.monotonic()
            while len(running) >= OUTSTANDING:
                reap()
                time.sleep(0.001)
        while running:
            reap()
            time.sleep(0.01)
    finally:
        stop.set()
        for t in threads:
            t.join()
        for pid in running:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    print(json.dumps({"forks": made, "failed": failed, "hung": hung,
                      "wrong_in_parent": len(wrong)}))
    return failed == hung == len(wrong) == 0


if __name__ == "__main__":
    sys.exit(0 if main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 0) else 1)
