"""Long codec calls under a program that runs for hours: Ctrl-C stops them
soon and leaves nothing behind, and concurrent calls share one memory budget
(RUXA_MEMORY_BUDGET) instead of each taking its own, with MemoryError
messages that say what ran out.

Every case runs in a child process, whose signals, limits, threads and memory
are its own. The images are smooth, so that compression is quick while the
compressors and dictionaries are as large as for any image of their size.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="time, threads and memory are not meaningful under AddressSanitizer")

MIB = 1 << 20

COMMON = r"""
import json, os, sys, threading, time
import numpy as np
import ruxa_cpp

def status():
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[:1]
    return {k: int(fields[k][0]) for k in ("Threads", "VmSize", "VmRSS", "VmHWM")}

def smooth(side, chans=3):
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    return np.stack([np.sin(x / 35 + c) * np.cos(y / 50) * 100 + 128
                     for c in range(chans)]).astype(np.float32)
"""

INTERRUPTED_CHILD = COMMON + r"""
what = sys.argv[1]
if what == "encode":
    img = smooth(4096)
    small = np.ascontiguousarray(img[:, :1024, :1024])
    call = lambda: ruxa_cpp.c_encode_lossy(img, 3, 8, "Extreme", {})
    # The next call: a smaller encode, so that the test stays short.
    after = lambda: ruxa_cpp.c_encode_lossy(small, 3, 8, "Extreme", {})
    want = after()
else:
    side = 8192
    stream = ruxa_cpp.c_encode_lossy(np.tile(smooth(2048), (1, 4, 4)), 3, 8, "", {})
    call = after = lambda: ruxa_cpp.c_decode_lossy(stream, side, side, 3, {}).tobytes()
    want = after()
before = status()
print("ready", flush=True)
result = {"before": before}
try:
    call()
    result["returned"] = time.monotonic()
except KeyboardInterrupt:
    result["interrupted"] = time.monotonic()
result["after"] = status()
result["next_call_exact"] = after() == want
print(json.dumps(result), flush=True)
"""


@pytest.mark.parametrize("what", ["encode", "decode"])
def test_ctrl_c_stops_a_long_call_soon_and_leaves_nothing_behind(what):
    # A 4096 x 4096 x 3 "Extreme" encode takes tens of seconds and an
    # 8192 x 8192 x 3 decode seconds; before calls could be stopped, Ctrl-C
    # was noticed only when they returned.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, what],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    assert "interrupted" in result, "the call ran to its end"
    assert result["interrupted"] - sent < 0.5
    before, after = result["before"], result["after"]
    assert after["Threads"] == before["Threads"]
    for field in ("VmSize", "VmRSS"):
        assert abs(after[field] - before[field]) <= 4096, (field, before, after)
    assert result["next_call_exact"]


CONCURRENT_CHILD = COMMON + r"""
callers, mixed = int(sys.argv[1]), sys.argv[2] == "mixed"
threading.stack_size(2 << 20)
side = 1024 if mixed else 2048
img = smooth(side)
kinds = ["Extreme", "", "decode Extreme", "decode "] if mixed else ["Extreme"]
streams = {p: ruxa_cpp.c_encode_lossy(img, 3, 8, p, {}) for p in ("Extreme", "")}
want = {}
for kind in kinds:
    preset = kind.split(" ")[-1]
    if kind.startswith("decode"):
        want[kind] = ruxa_cpp.c_decode_lossy(streams[preset], side, side, 3, {}).tobytes()
    else:
        want[kind] = streams[preset]
before = status()
got = [None] * callers
barrier = threading.Barrier(callers)

def work(i):
    kind = kinds[i % len(kinds)]
    preset = kind.split(" ")[-1]
    barrier.wait()
    try:
        if kind.startswith("decode"):
            out = ruxa_cpp.c_decode_lossy(streams[preset], side, side, 3, {}).tobytes()
        else:
            out = ruxa_cpp.c_encode_lossy(img, 3, 8, preset, {})
        got[i] = out == want[kind]
    except MemoryError as e:
        got[i] = f"MemoryError: {e}"

threads = [threading.Thread(target=work, args=(i,)) for i in range(callers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps({"got": got, "before": before, "after": status(),
                  "result_bytes": len(want[kinds[-1]])}))
"""


def _concurrent_child(callers, mixed, env=None, limit=None):
    preexec = None
    if limit is not None:
        def preexec():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    done = subprocess.run([sys.executable, "-c", CONCURRENT_CHILD, str(callers),
                           "mixed" if mixed else "extreme"],
                          capture_output=True, text=True, timeout=900,
                          env={**os.environ, "MALLOC_ARENA_MAX": "2",
                               "OPENBLAS_NUM_THREADS": "1", **(env or {})},
                          preexec_fn=preexec)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_callers_under_an_address_space_limit_take_turns():
    # Each 2048 x 2048 x 3 "Extreme" encode fits 1.5 GiB alone; before the
    # shared budget, sixteen at once all raised MemoryError (std::bad_alloc).
    result = _concurrent_child(16, mixed=False, limit=3 << 29)
    assert result["got"] == [True] * 16


def test_mixed_callers_keep_within_the_budget():
    # 64 callers encoding and decoding 1024 x 1024 x 3 images at both
    # presets, with a budget of 128 MiB: resident memory grows by at most the
    # budget, the decoders' results (the callers' own arrays, held until they
    # are compared) and the callers' stacks and interpreter objects. Without
    # the budget every call held its own memory at once, several times that.
    budget = 128
    result = _concurrent_child(64, mixed=True, env={"RUXA_MEMORY_BUDGET": str(budget)})
    assert result["got"] == [True] * 64
    grown = (result["after"]["VmHWM"] - result["before"]["VmRSS"]) * 1024
    results = 32 * result["result_bytes"]
    assert grown <= budget * MIB + results + 64 * MIB, f"peak grew by {grown / MIB:.0f} MiB"


SHORTAGE_CHILD = COMMON + r"""
import lzma, resource, struct
img = smooth(2048)
# A stream of a 4096 x 4096 x 3 image whose layers are zeros.
layers = [lzma.compress(bytes(2 * n)) for n in (3 << 20, 9 << 20, 9 << 22)]
stream = bytes([0x89]) + b"".join(struct.pack("<I", len(x)) + x for x in layers)
calls = [lambda: ruxa_cpp.c_encode_lossy(img, 3, 8, "Extreme", {})]
if sys.argv[1] == "refused":
    # Room for the layers, not for the compressors.
    limit = status()["VmSize"] * 1024 + (64 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
else:
    calls.append(lambda: ruxa_cpp.c_decode_lossy(stream, 4096, 4096, 3, {}))
for call in calls:
    try:
        call()
        print("no error")
    except MemoryError as e:
        print(e)
"""


@pytest.mark.parametrize("case, budget, messages", [
    ("over-the-budget", "64", [
        r"not enough memory for the compressors of a 2048x2048 image at Extreme: needs about "
        r"\d{3} MiB, budget 64 MiB",
        r"not enough memory for the decoders of a 4096x4096 image: needs about \d{3} MiB, "
        r"budget 64 MiB"]),
    ("refused", "100000", [
        r"not enough memory for the compressors of a 2048x2048 image at Extreme: needs about "
        r"\d+ MiB, budget 100000 MiB, and the system refused an allocation"]),
])
def test_memory_errors_say_what_ran_out(case, budget, messages):
    done = subprocess.run([sys.executable, "-c", SHORTAGE_CHILD, case],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "RUXA_MEMORY_BUDGET": budget,
                               "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    got = done.stdout.splitlines()
    assert len(got) == len(messages), got
    for line, pattern in zip(got, messages):
        assert re.fullmatch(pattern, line), line


# Daemon threads inside long calls when the interpreter exits: an encode, a
# decode, a decode of layers that only the interpreter's lzma module takes
# (two streams each) and whole-file reads, each in a loop. The interpreter
# ends such threads when they ask for its lock; the calls are abandoned.
EXIT_CHILD = COMMON + r"""
import lzma
import struct

side = 512
img = smooth(side)
big = np.tile(img, (1, 2, 2))
stream = ruxa_cpp.c_encode_lossy(big, 3, 8, "", {})


def two_streams_per_layer(data):
    out, pos = [data[:1]], 1
    for _ in range(3):
        (n,) = struct.unpack_from("<I", data, pos)
        raw = lzma.decompress(data[pos + 4:pos + 4 + n])
        half = len(raw) // 4 * 2
        layer = lzma.compress(raw[:half], preset=0) + lzma.compress(raw[half:], preset=0)
        out += [struct.pack("<I", len(layer)), layer]
        pos += 4 + n
    return b"".join(out)


general = two_streams_per_layer(ruxa_cpp.c_encode_lossy(img, 3, 8, "", {}))
path = sys.argv[1]
ruxa_cpp.c_save_file(path, bytes(8 << 20))
calls = [
    lambda: ruxa_cpp.c_encode_lossy(big, 3, 8, "Extreme", {}),
    lambda: ruxa_cpp.c_decode_lossy(stream, 2 * side, 2 * side, 3, {}),
    lambda: ruxa_cpp.c_decode_lossy(general, side, side, 3, {}),
    lambda: ruxa_cpp.c_load_file(path),
]


def loop(call):
    while True:
        call()


for call in calls:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


def test_exit_with_daemon_threads_inside_calls(tmp_path):
    # Twenty exits at staggered moments, four at a time. Before, most ended
    # with "terminate called without an active exception" (status 134) or a
    # crash in a thread that released objects without the lock.
    delays = [0.05 + 0.025 * k for k in range(20)]
    ended = []
    for first in range(0, len(delays), 4):
        children = [subprocess.Popen([sys.executable, "-c", EXIT_CHILD,
                                      str(tmp_path / f"file{k}"), str(delays[k])],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    for k in range(first, min(first + 4, len(delays)))]
        for child in children:
            _, err = child.communicate(timeout=120)
            ended.append((child.returncode, err[-500:]))
    assert ended == [(0, "")] * len(delays)


# A module global whose finalizer writes a file: it runs on the thread that
# finalizes the interpreter, which takes the lock back as ever.
FINALIZER_CHILD = r"""
import sys

import ruxa_cpp


class WritesAtExit:
    # Bound now: the module's globals may be gone when the finalizer runs.
    def __del__(self, save=ruxa_cpp.c_save_file, path=sys.argv[1]):
        save(path, b"written at exit")


kept = WritesAtExit()
"""


def test_call_from_a_finalizer_at_exit_completes(tmp_path):
    path = tmp_path / "late"
    done = subprocess.run([sys.executable, "-c", FINALIZER_CHILD, str(path)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert path.read_bytes() == b"written at exit"
