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
import subprocess
import sys

import numpy as np
import pytest

import ruxa_cpp
from harness import env_with_tests_on_path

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
import signal
import harness
what = sys.argv[1]
if what == "encode":
    img = smooth(4096)
    small = np.ascontiguousarray(img[:, :512, :512])
    call = lambda: ruxa_cpp.c_encode_lossy(img, 3, 8, "Extreme", {})
    # The next call: a smaller encode, so that the test stays short.
    after = lambda: ruxa_cpp.c_encode_lossy(small, 3, 8, "Extreme", {})
elif what == "decode":
    side = 8192
    stream = ruxa_cpp.c_encode_lossy(np.tile(smooth(2048), (1, 4, 4)), 3, 8, "", {})
    call = after = lambda: ruxa_cpp.c_decode_lossy(stream, side, side, 3, {}).tobytes()
else:
    # One block of 4 GiB of zeros (decoded natively), or 40 streams of 128
    # MiB each (decoded by the interpreter's lzma module): a 16 x 16 image.
    layer = harness.zeros_xz(4096) if what == "zeros" else harness.zeros_xz(128) * 40
    stream = harness.zeros_stream(layer)
    call = lambda: ruxa_cpp.c_decode_lossy(stream, 16, 16, 1, {})
    after = lambda: ruxa_cpp.c_decode_lossy(harness.zeros_stream(harness.zeros_xz(2)),
                                            16, 16, 1, {}).tobytes()
want = after()
before = status()
# Ctrl-C's handler, run for a signal that comes after `work` seconds of the
# process's CPU time: a known point of the call's work, however loaded the
# machine is.
fired = []
def handler(signum, frame):
    fired.append(time.process_time())
    signal.default_int_handler(signum, frame)
signal.signal(signal.SIGPROF, handler)
work = float(sys.argv[2])
start = time.process_time()
signal.setitimer(signal.ITIMER_PROF, work)
result = {"signalled": start + work}
try:
    call()
except KeyboardInterrupt:
    result["interrupted"] = time.process_time()
signal.setitimer(signal.ITIMER_PROF, 0)
result["fired"] = fired
result["after"] = status()
result["before"] = before
result["next_call_exact"] = after() == want
print(json.dumps(result), flush=True)
"""

# CPU seconds of the process after which the signal comes, and the most it
# may spend after that before the call has raised: the calling thread asks
# the handlers every 20 ms while it waits or works, and workers stop at their
# next slice (some milliseconds of work). Each call would run for many
# seconds more.
SIGNALLED_AFTER = 0.3
STOPS_WITHIN = 1.0


@pytest.mark.parametrize("what, threads", [
    ("encode", "1"), ("encode", "2"), ("decode", None), ("zeros", "1"), ("fallback", "1")])
def test_ctrl_c_stops_a_long_call_soon_and_leaves_nothing_behind(what, threads):
    # A 4096 x 4096 x 3 "Extreme" encode takes tens of seconds of CPU time,
    # an 8192 x 8192 x 3 decode seconds, a layer of 4 GiB of zeros more, and so
    # do 40 concatenated streams of zeros that the interpreter's lzma module
    # reads. Before calls looked at the handlers while they worked, Ctrl-C
    # was noticed only when they returned: on one thread always.
    env = env_with_tests_on_path(OPENBLAS_NUM_THREADS="1")
    env.pop("RUXA_THREADS", None)
    if threads:
        env["RUXA_THREADS"] = threads
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_CHILD, what, str(SIGNALLED_AFTER)],
                          capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert "interrupted" in result, "the call ran to its end"
    assert len(result["fired"]) == 1
    assert result["interrupted"] - result["signalled"] < STOPS_WITHIN
    before, after = result["before"], result["after"]
    assert after["Threads"] == before["Threads"]
    for field in ("VmSize", "VmRSS"):
        assert abs(after[field] - before[field]) <= 4096, (field, before, after)
    assert result["next_call_exact"]


CONCURRENT_CHILD = COMMON + r"""
import resource
callers, mixed, limit = int(sys.argv[1]), sys.argv[2] == "mixed", int(sys.argv[3])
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
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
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


def _concurrent_child(callers, mixed, env=None, limit=None, after_import=False):
    """Runs CONCURRENT_CHILD; `limit` caps its address space before it
    starts, or once it has imported the module and made its streams."""
    preexec = None
    if limit is not None and not after_import:
        def preexec():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    done = subprocess.run([sys.executable, "-c", CONCURRENT_CHILD, str(callers),
                           "mixed" if mixed else "extreme",
                           str(limit if after_import else 0)],
                          capture_output=True, text=True, timeout=900,
                          env={**os.environ, "MALLOC_ARENA_MAX": "2",
                               "OPENBLAS_NUM_THREADS": "1", **(env or {})},
                          preexec_fn=preexec)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("after_import", [False, True], ids=["set-before", "set-after-import"])
def test_callers_under_an_address_space_limit_take_turns(after_import):
    # Each 2048 x 2048 x 3 "Extreme" encode fits 1.5 GiB alone; before the
    # shared budget, sixteen at once all raised MemoryError (std::bad_alloc).
    # The budget follows a limit set after the import too: before, it kept
    # what the machine allowed at the import, and 14 of the 16 raised.
    result = _concurrent_child(16, mixed=False, limit=3 << 29, after_import=after_import)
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
        r"\d{3} MiB, budget 64 MiB set by RUXA_MEMORY_BUDGET",
        r"not enough memory for the decoders of a 4096x4096 image: needs about \d{3} MiB, "
        r"budget 64 MiB set by RUXA_MEMORY_BUDGET"]),
    ("over-the-budget", "1", [
        r"not enough memory for the layers of a 2048x2048 image at Extreme: needs about "
        r"\d{3} MiB, budget 1 MiB set by RUXA_MEMORY_BUDGET",
        r"not enough memory for the decoders of a 4096x4096 image: needs about \d{3} MiB, "
        r"budget 1 MiB set by RUXA_MEMORY_BUDGET"]),
    ("refused", "100000", [
        r"not enough memory for the compressors of a 2048x2048 image at Extreme: needs about "
        r"\d+ MiB, budget 100000 MiB set by RUXA_MEMORY_BUDGET, and the system refused an "
        r"allocation"]),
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


@pytest.mark.parametrize("name, unit, most", [
    ("RUXA_MEMORY_BUDGET", "MiB", 2**40 - 1),
    ("RUXA_THREADS", "worker threads", 2**31 - 1),
])
@pytest.mark.parametrize("value", ["0", "-1", "abc", "512M", " 64", "1.5", "99999999999999"])
def test_settings_that_are_not_whole_numbers_are_refused_at_import(name, unit, most, value):
    # Before, each of these values was ignored without a word.
    done = subprocess.run([sys.executable, "-c", "import ruxa_cpp"], capture_output=True,
                          text=True, timeout=60, env={**os.environ, name: value})
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == (
        f"ValueError: {name}='{value}' must be a whole number of {unit} from 1 to {most} "
        f"(or empty, for the default)")


@pytest.mark.parametrize("name", ["RUXA_MEMORY_BUDGET", "RUXA_THREADS"])
def test_an_empty_setting_is_unset(name):
    code = ("import numpy as np, ruxa_cpp; "
            "print(len(ruxa_cpp.c_encode_lossy(np.zeros((1, 16, 16), np.float32), 1, 0, '', {})))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env={**os.environ, name: ""})
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 13


@pytest.mark.parametrize("side", [256, 1024])
def test_a_layer_given_up_returns_its_share_of_the_budget_at_once(native_build, side):
    # tests/native/budget_hold.cpp decodes a side x side stream whose layer 2
    # the native decoder refuses (a damaged byte) and records what is
    # reserved when the fallback decoder is asked for that layer: the layers
    # the image still needs from the native decoder, 0 and 1, and nothing
    # for layer 2 or the workers. Before, the hold kept every layer that the
    # native decoder had listed until the call ended. At 1024 the layers are
    # large enough for workers, and a worker gives the layer up: what the
    # calling thread's calls hold must still come back to 0.
    img = np.random.default_rng(3).integers(0, 256, (1, side, side)).astype(np.float32)
    stream = bytearray(ruxa_cpp.c_encode_lossy(img, 1, 5, "Normal", {}))
    at = 1
    for _ in range(2):
        at += 4 + int.from_bytes(stream[at:at + 4], "little")
    stream[at + 4 + int.from_bytes(stream[at:at + 4], "little") // 2] ^= 0x55
    done = subprocess.run([str(native_build.program("budget_hold")), str(side), str(side)],
                          input=bytes(stream), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    blocks = (side // 16) ** 2
    assert done.stdout.decode().splitlines() == [
        f"layer 2: reserved {2 * 16 * blocks + 2 * 48 * blocks}", "reserved after the call 0",
        "held on this thread after the call 0"]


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


fallback_layers = two_streams_per_layer(ruxa_cpp.c_encode_lossy(img, 3, 8, "", {}))
path = sys.argv[1]
ruxa_cpp.c_save_file(path, bytes(8 << 20))
calls = [
    lambda: ruxa_cpp.c_encode_lossy(big, 3, 8, "Extreme", {}),
    lambda: ruxa_cpp.c_decode_lossy(stream, 2 * side, 2 * side, 3, {}),
    lambda: ruxa_cpp.c_decode_lossy(fallback_layers, side, side, 3, {}),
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
