"""Codec calls in a process that forks at any moment, and calls that a signal
handler makes on a thread that is inside a call.

A child made by fork() finds the memory budget as a fresh process has it
(nothing reserved, nobody waiting, its lock free), whatever the parent's
threads were doing: a reservation or a place in the queue of a thread that
does not exist in the child would keep the child's calls waiting for ever.
A call made by a signal handler that runs inside a call on the same thread
never waits for that call's memory: it runs beside it, or raises MemoryError
at once.

Every case runs in a child interpreter with a budget of its own
(RUXA_MEMORY_BUDGET) and two workers per call. A call "holds" its memory
once its worker threads run; a signal handler (SIGALRM) runs inside a call
while the call waits, for memory or for its workers. Forked children end with
os._exit; a child that is still running long after its calls should have
ended has hung, and is killed and reported.
"""
import json
import os
import re
import subprocess
import sys

import pytest

from harness import ROOT

pytestmark = pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 2,
    reason="the cases tell that a call holds its memory by its worker threads")

under_asan = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's allocator keeps its locks as they are across fork(): a child "
           "can wait in malloc for a lock that a thread of the parent held")

COMMON = r"""
import json, multiprocessing, os, signal, sys, threading, time
from concurrent.futures import ProcessPoolExecutor
import numpy as np
import ruxa_cpp

HANG_SECONDS = 120

def smooth(side, chans=3):
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    return np.stack([np.sin(x / 35 + c) * np.cos(y / 50) * 100 + 128
                     for c in range(chans)]).astype(np.float32)

def encode(side, preset):
    return ruxa_cpp.c_encode_lossy(smooth(side), 3, 8, preset, {})

def tasks():
    return len(os.listdir("/proc/self/task"))

def holding(side, preset):
    # A thread whose encode holds its memory: it does once its worker runs,
    # and until it returns.
    base = tasks()
    img = smooth(side)
    t = threading.Thread(target=ruxa_cpp.c_encode_lossy, args=(img, 3, 8, preset, {}))
    t.start()
    while tasks() < base + 2 and t.is_alive():
        time.sleep(0.0005)
    return t

def in_handler(action):
    # Runs action() in the first SIGALRM handler, 20 ms from now; what it
    # returns is kept in got["action"].
    got = {}
    def handler(sig, frame):
        if "action" not in got:
            got["action"] = action()
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    return got

def child_status(pid):
    # The forked child's exit status, or "hung".
    end = time.monotonic() + HANG_SECONDS
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def exit_with(call):
    # In a forked child: 0 when call() returns true, else 1.
    try:
        os._exit(0 if call() else 1)
    except BaseException:
        os._exit(1)
"""

# The budget is 100 MiB. A 2048 x 2048 encode holds 89 MiB, a 512 x 512 one
# needs 16 MiB, a 1024 x 1024 "Extreme" one 94 MiB on two workers; a
# 256 x 256 one 5 MiB.
FORK_CHILD = COMMON + r"""
case = sys.argv[1]
want = {k: encode(*k) for k in [(512, ""), (256, ""), (1024, "Extreme")]}

def right(side, preset):
    return encode(side, preset) == want[side, preset]

result = {}
if case == "another thread holds":
    # Forks beside a call that holds most of the budget; the child's call
    # needs more than is left of it.
    holder = holding(2048, "")
    pid = os.fork()
    if pid == 0:
        exit_with(lambda: right(512, ""))
    result["inside"] = holder.is_alive()
    result["child"] = child_status(pid)
elif case in ("another thread waits", "a pool worker is made"):
    # The main thread's call waits behind a holder's; a handler run inside
    # the wait forks from another thread, or starts a process pool.
    holder = holding(2048, "")
    def fork_from_a_thread():
        pid = []
        def fork():
            pid.append(os.fork())
            if pid == [0]:
                exit_with(lambda: right(256, ""))
        forker = threading.Thread(target=fork)
        forker.start()
        forker.join()
        return pid[0]
    def submit():
        pool = ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork"))
        return pool, pool.submit(right, 256, "")
    action = fork_from_a_thread if case == "another thread waits" else submit
    img = smooth(512)
    got = in_handler(lambda: (holder.is_alive(), action()))
    result["call"] = ruxa_cpp.c_encode_lossy(img, 3, 8, "", {}) == want[512, ""]
    result["inside"], made = got["action"]
    if case == "another thread waits":
        result["child"] = child_status(made)
    else:
        pool, future = made
        try:
            result["child"] = 0 if future.result(timeout=HANG_SECONDS) else 1
            pool.shutdown()
        except Exception as e:
            result["child"] = repr(e)
            for process in multiprocessing.active_children():
                process.kill()
else:
    # A handler forks inside the main thread's own call: while it waits for
    # memory behind a holder (the child's call goes on in the child's
    # budget), or while its workers run (the child's call stops: its
    # workers are in the parent; what it held is none of the child's
    # budget, so the child's next call may have all of it).
    waits = case == "own call waits"
    holder = holding(2048, "") if waits else None
    side, preset = (512, "") if waits else (1024, "Extreme")
    img = smooth(side)
    base = tasks()
    got = in_handler(lambda: (holder.is_alive() if waits else tasks() > base, os.fork()))
    try:
        ended = ruxa_cpp.c_encode_lossy(img, 3, 8, preset, {}) == want[side, preset]
    except RuntimeError as e:
        ended = str(e)
    inside, pid = got["action"]
    if pid == 0:
        print(json.dumps(ended), flush=True)
        exit_with(lambda: right(1024, "Extreme"))
    result.update(inside=inside, call=ended, child=child_status(pid))
print(json.dumps(result), flush=True)
os._exit(0)
"""

STOPPED_BY_FORK = ("the call was stopped: the process forked inside it, and its worker threads "
                   "stayed in the parent")


def _run(script, *args, budget):
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=300,
                          env={**os.environ, "RUXA_MEMORY_BUDGET": str(budget),
                               "RUXA_THREADS": "2", "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


@under_asan
@pytest.mark.parametrize("case, call_in_child", [
    ("another thread holds", None),
    ("another thread waits", None),
    ("a pool worker is made", None),
    ("own call waits", True),
    ("own call runs its workers", STOPPED_BY_FORK),
])
def test_a_child_starts_with_a_fresh_budget(case, call_in_child):
    lines = _run(FORK_CHILD, case, budget=100)
    result = lines[-1]
    assert result["inside"], "the fork came after the call it was meant to meet"
    assert result["child"] == 0, result
    if "call" in result:
        assert result["call"] is True  # the parent's call is unchanged
    if call_in_child is not None:
        assert lines[0] == call_in_child


@under_asan
def test_forks_at_random_moments_of_concurrent_calls():
    # Four threads encode and decode small images under an 8 MiB budget, so
    # that they hold memory, wait for it and take the budget's lock all the
    # time, while the main thread forks at random moments: every child's
    # calls complete, with the right results. The stress stage of .ci/run
    # forks thousands of times.
    done = subprocess.run([sys.executable, str(ROOT / "tests" / "fork_storm.py"), "300"],
                          capture_output=True, text=True, timeout=1800,
                          env={**os.environ, "RUXA_MEMORY_BUDGET": "8",
                               "OPENBLAS_NUM_THREADS": "1"})
    assert json.loads(done.stdout) == {"forks": 300, "failed": 0, "hung": 0,
                                       "wrong_in_parent": 0}, done.stderr
    assert done.returncode == 0


# A handler that encodes, run inside a long "Extreme" encode on the main
# thread, either while that call holds its memory (its workers run) or while
# it waits behind another thread's call for memory.
HANDLER_CHILD = COMMON + r"""
outer_while, side, preset = sys.argv[1], int(sys.argv[2]), sys.argv[3]
img, nested = smooth(1024), smooth(side)
want_outer = ruxa_cpp.c_encode_lossy(img, 3, 8, "Extreme", {})
want_nested = ruxa_cpp.c_encode_lossy(nested, 3, 8, preset, {})
holder = holding(2048, "") if outer_while == "waiting" else None
base = tasks()
def nested_call():
    inside = holder.is_alive() if holder else tasks() > base
    try:
        return inside, ruxa_cpp.c_encode_lossy(nested, 3, 8, preset, {}) == want_nested
    except MemoryError as e:
        return inside, str(e)
got = in_handler(nested_call)
outer = ruxa_cpp.c_encode_lossy(img, 3, 8, "Extreme", {}) == want_outer
inside, result = got["action"]
print(json.dumps({"inside": inside, "nested": result, "outer": outer}))
"""


@pytest.mark.parametrize("outer_while, budget, nested, want", [
    # The nested call does not fit beside the 94 MiB of the outer one.
    ("holding", 150, "1024 Extreme",
     r"not enough memory for the compressors of a 1024x1024 image at Extreme: needs about "
     r"\d+ MiB, budget 150 MiB set by RUXA_MEMORY_BUDGET, of which the interrupted call on "
     r"this thread holds \d+ MiB"),
    # It fits beside it.
    ("holding", 400, "512 ", True),
    # The outer call waits behind a holder of 89 MiB; the nested one fits
    # beside that holder and goes before the outer call.
    ("waiting", 100, "256 ", True),
])
def test_a_call_in_a_signal_handler_never_waits_for_its_own_thread(outer_while, budget, nested,
                                                                   want):
    # Waiting, the nested call would wait for memory that its own thread
    # holds, or behind its own thread's place in the queue.
    side, preset = nested.split(" ")
    result = _run(HANDLER_CHILD, outer_while, side, preset, budget=budget)[0]
    assert result["inside"], "the handler ran after the call it was meant to interrupt"
    assert result["outer"] is True
    if want is True:
        assert result["nested"] is True
    else:
        assert re.fullmatch(want, result["nested"]), result["nested"]
