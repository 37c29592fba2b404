"""The codec when memory runs out: every call ends with its exact result or
MemoryError, never with another exception, a signal or the C runtime ending
the process, and keeps nothing. Each sweep runs in a child interpreter:
one preloads a malloc that fails from the n-th call on, the other caps the
address space a little above what the process already holds.
"""
import os
import shutil
import subprocess
import sys

import pytest

# The workloads of both sweeps: a decode and both encodes of an image of
# three channels of side sys.argv[1], whose layers are large enough for worker
# threads (256 KiB and more from side 256 on), and for buffers of their own
# (2 MiB from side 768 on); and a file read.
WORKLOAD = r"""
import sys

import numpy as np
import ruxa_cpp

side = int(sys.argv[1])
y, x = np.mgrid[0:side, 0:side]
noise = np.random.default_rng(1).integers(0, 16, (3, side, side))
img = ((x + y) % 200 + noise).astype(np.float32)
stream = ruxa_cpp.c_encode_lossy(img, 3, 5, "Normal", {})
CALLS = {
    "decode": lambda: ruxa_cpp.c_decode_lossy(stream, side, side, 3, {}),
    "Normal": lambda: ruxa_cpp.c_encode_lossy(img, 3, 5, "Normal", {}),
    "Extreme": lambda: ruxa_cpp.c_encode_lossy(img, 3, 5, "Extreme", {}),
    # A file that reports a size of 0 and holds more than small objects do.
    "load": lambda: ruxa_cpp.c_load_file("/proc/self/environ"),
}
EXPECTED = {what: call() for what, call in CALLS.items()}


def attempt(what, limit, unlimit):
    # The call with memory limited from limit() to unlimit(), which returns
    # what the test wants to know; the result is compared by the caller.
    got, error, told = None, None, None
    try:
        limit()
        try:
            got = CALLS[what]()
        finally:
            told = unlimit()
    except MemoryError:
        error = "MemoryError"
    except BaseException as err:  # reported to the test as it is
        error = f"{type(err).__name__}: {err}"
    return got, error, told


def outcome(what, got, error):
    if error:
        return error
    want = EXPECTED[what]
    same = got == want if isinstance(want, bytes) else np.array_equal(got, want)
    return "exact" if same else "different"
"""

SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static _Atomic long calls, fail_from;
static _Atomic int workers_only;
static pthread_t armer;

static int failing(void) {
    const long from = atomic_load(&fail_from);
    if (!from || (atomic_load(&workers_only) && pthread_equal(pthread_self(), armer))) return 0;
    if (atomic_fetch_add(&calls, 1) + 1 < from) return 0;
    errno = ENOMEM;
    return 1;
}

void fault_arm(long from, int workers) {
    armer = pthread_self();
    atomic_store(&workers_only, workers);
    atomic_store(&calls, 0);
    atomic_store(&fail_from, from);
}

long fault_disarm(void) {
    atomic_store(&fail_from, 0);
    return atomic_load(&calls);
}

void *malloc(size_t n) { return failing() ? NULL : __libc_malloc(n); }
void *calloc(size_t n, size_t m) { return failing() ? NULL : __libc_calloc(n, m); }
void *realloc(void *p, size_t n) { return failing() ? NULL : __libc_realloc(p, n); }
void free(void *p) { __libc_free(p); }
void *memalign(size_t a, size_t n) { return failing() ? NULL : __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
"""

# For n = 1, 2, ... until a call makes fewer than n allocations: malloc and
# its kin fail from their n-th call on (in every thread, or in the workers
# only); one line per call and outcome. Each attempt runs on the calling
# thread, or on a new thread that has never called the module, whose
# thread-local storage the C library would allocate on first use.
MALLOC_CHILD = WORKLOAD + r"""
import ctypes
import threading

shim = ctypes.CDLL(None)
workers = int(sys.argv[2])
fresh = sys.argv[3] == "fresh"


def attempt_on_thread(*args):
    if not fresh:
        return attempt(*args)
    box = []
    thread = threading.Thread(target=lambda: box.append(attempt(*args)))
    thread.start()
    thread.join()
    return box[0]


for what in CALLS:
    n = 1
    while True:
        got, error, made = attempt_on_thread(what, lambda: shim.fault_arm(n, workers),
                                             shim.fault_disarm)
        print(what, n, outcome(what, got, error), flush=True)
        if n > made:
            break
        n += 1
"""

# For each call and each headroom: a forked child (whose allocator and
# thread library caches hold what the calls above left) caps its address
# space at what it holds, gives back the headroom (a ballast it held), makes
# the call, lifts the cap and checks that what malloc has handed out and what
# is mapped otherwise are back where they were.
RLIMIT_CHILD = WORKLOAD + r"""
import ctypes
import gc
import os
import resource


class mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.mallinfo2.restype = mallinfo2


def vm_size():
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith("VmSize")).split()[1]) << 10


def held():
    # Bytes that malloc has handed out and not had back, and the address
    # space mapped otherwise (the codec maps large layer buffers itself).
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd, vm_size() - info.arena - info.hblkhd


for what in CALLS:
    for headroom in [k << 19 for k in (1, 2, 3, 4, 6)] + [k << 20 for k in (8, 64)]:
        pid = os.fork()
        if pid == 0:
            gc.collect()
            before = held()
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            ballast = [bytearray(headroom)]

            def cap():
                # At what the process holds, then the ballast given back.
                resource.setrlimit(resource.RLIMIT_AS, (vm_size(), hard))
                ballast.clear()

            got, error, _ = attempt(
                what, cap, lambda: resource.setrlimit(resource.RLIMIT_AS, (soft, hard)))
            result = outcome(what, got, error)
            del got
            gc.collect()
            mallocs, mapped = (now - then for now, then in zip(held(), before))
            # The interpreter keeps a few KiB now and then; the codec's
            # smallest buffer of this workload is larger than the bound.
            kept = mallocs > 256 << 10 or mapped > 256 << 10
            print(what, headroom, result + (" (kept memory)" if kept else ""), flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            print(what, headroom, "ended with status", status, flush=True)
"""


def _outcomes(lines):
    """{outcome: count} over the child's lines, and the lines that are not
    an exact result or MemoryError with nothing kept."""
    counts, bad = {}, []
    for line in lines:
        what, n, result = line.split(" ", 2)
        counts[result] = counts.get(result, 0) + 1
        if result not in ("exact", "MemoryError"):
            bad.append(line)
    return counts, bad


no_preload = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer's allocator cannot be replaced by a "
                                "preload")


def _build_shared(tmp_path, name, source):
    """A shared library built with gcc from C source, or a skip without gcc."""
    if shutil.which("gcc") is None:
        pytest.skip("gcc is not installed")
    lib = tmp_path / f"{name}.so"
    (tmp_path / f"{name}.c").write_text(source)
    build = subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", str(lib),
                            str(tmp_path / f"{name}.c")],
                           capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr
    return lib


@no_preload
@pytest.mark.parametrize("thread", ["calling", "fresh"])
@pytest.mark.parametrize("workers", [0, 1], ids=["every-thread", "workers-only"])
def test_failing_malloc_gives_the_result_or_memory_error(tmp_path, workers, thread):
    shim = _build_shared(tmp_path, "failing_malloc", SHIM)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    done = subprocess.run([sys.executable, "-c", MALLOC_CHILD, "256", str(workers), thread],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:] + done.stdout[-500:]
    lines = done.stdout.splitlines()
    counts, bad = _outcomes(lines)
    assert bad == [], counts
    # Every call was swept to its end: the last failure point left it whole.
    for what in ("decode", "Normal", "Extreme", "load"):
        assert [line for line in lines if line.startswith(what)][-1].endswith("exact")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves the address space up front")
def test_capped_address_space_gives_the_result_or_memory_error():
    done = subprocess.run([sys.executable, "-c", RLIMIT_CHILD, "768"], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    counts, bad = _outcomes(done.stdout.splitlines())
    assert bad == [], counts
    assert counts.get("exact", 0) > 0 and counts.get("MemoryError", 0) > 0, counts


# Threads that sat idle while memory ran out: the main thread caps the
# address space and takes what malloc still has (MALLOC_ARENA_MAX=1: one heap
# for every thread); each idle thread takes what its own cache still holds,
# then makes its first call of the module.
IDLE_CHILD = r"""
import ctypes
import resource
import threading
import time

import numpy as np
import ruxa_cpp

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
data = np.arange(1000, dtype=np.uint8)
want = ruxa_cpp.calculate_checksum(data)
N = 6
go = [threading.Event() for _ in range(N)]
results = [None] * N


def exhaust(held):
    # Takes what malloc still gives, largest pieces first.
    n, size = 0, 1 << 20
    while size >= 8 and n < len(held):
        p = libc.malloc(size)
        if p:
            held[n] = p
            n += 1
        else:
            size //= 2
    return n


def idle(i):
    held = (ctypes.c_void_p * 4096)()
    n, result = 0, "other"
    go[i].wait()
    try:
        n = exhaust(held)
        result = "exact" if ruxa_cpp.calculate_checksum(data) == want else "different"
    except MemoryError:
        result = "MemoryError"
    finally:
        for k in range(n):
            libc.free(held[k])
        results[i] = result


threads = [threading.Thread(target=idle, args=(i,)) for i in range(N)]
for thread in threads:
    thread.start()
held = (ctypes.c_void_p * 200000)()
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped, hard))
n = exhaust(held)
for i in range(N):
    go[i].set()
    while results[i] is None:  # sleeping allocates nothing; waiting on a lock would
        time.sleep(0.001)
for k in range(n):
    libc.free(held[k])
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
for thread in threads:
    thread.join()
print(" ".join(results))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves the address space up front")
def test_idle_threads_first_call_under_capped_address_space():
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", IDLE_CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert set(done.stdout.split()) <= {"exact", "MemoryError"}, done.stdout
    assert len(done.stdout.split()) == 6, done.stdout


# A thread started before many libraries with thread-local storage were
# loaded has a table of them too short for the new ones; the C library grows
# it, with malloc, on the thread's next dynamic access to any of them. The
# thread's first call of the module then runs with every allocation failing.
OLD_THREAD_CHILD = r"""
import ctypes
import sys
import threading

shim = ctypes.CDLL(None)
go = threading.Event()
outcome = []


def old_thread():
    go.wait()
    try:
        shim.fault_arm(1, 0)
        try:
            ruxa_cpp.c_load_file("/nonexistent/file")
        finally:
            shim.fault_disarm()
    except MemoryError:
        outcome.append("MemoryError")
    except BaseException as err:
        outcome.append(f"{type(err).__name__}: {err}")


thread = threading.Thread(target=old_thread)
thread.start()
import numpy  # noqa: E402,F401
import ruxa_cpp  # noqa: E402

for path in sys.argv[1:]:
    ctypes.CDLL(path).touch()
go.set()
thread.join()
print(outcome[0])
"""


@no_preload
def test_old_thread_first_call_after_libraries_with_thread_storage(tmp_path):
    shim = _build_shared(tmp_path, "failing_malloc", SHIM)
    # One library under twenty names: twenty modules for the loader.
    library = _build_shared(tmp_path, "thread_storage",
                            "__thread long v;\nvoid touch(void) { ++v; }\n")
    libraries = [tmp_path / f"thread_storage{i}.so" for i in range(20)]
    for copy in libraries:
        shutil.copy(library, copy)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    done = subprocess.run([sys.executable, "-c", OLD_THREAD_CHILD, *map(str, libraries)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["MemoryError"], done.stdout
