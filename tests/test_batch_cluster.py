"""examples/batch_encode.py against a real cluster: a `dask scheduler` and `dask worker`
processes started here on 127.0.0.1, killed and interrupted on purpose.

Every process runs in its own process group, is bounded by timeouts and is
killed by a finalizer whatever the outcome. The workers are started outside
examples/, so the tasks must carry the script's code with them, and with a
preload that makes each encode take DELAY seconds, so that a run lasts long
enough to be interrupted after its first pair.
"""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

# Under AddressSanitizer every scheduler and worker process runs several times
# slower, past the bounds these tests set on purpose; the sanitizer run checks
# the module's memory, not the example's cluster handling.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="cluster timing is not meaningful under AddressSanitizer")

pytest.importorskip("dask.distributed")
pytest.importorskip("tqdm")
Image = pytest.importorskip("PIL.Image")

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "batch_encode.py"
IMAGES = 10
DELAY = 0.4
WORKER_WAIT = 2.0

# The worker imports a preload twice; the original encoder is kept once.
SLOW_ENCODE = f"""
import time
import ruxa_cpp

if not hasattr(ruxa_cpp, "unslowed_encode"):
    ruxa_cpp.unslowed_encode = ruxa_cpp.c_encode_lossy


def c_encode_lossy(*args):
    time.sleep({DELAY})
    return ruxa_cpp.unslowed_encode(*args)


ruxa_cpp.c_encode_lossy = c_encode_lossy
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


class Processes:
    """Processes started in their own groups, each killed with its group at the end."""

    def __init__(self, folder):
        self.folder, self.procs = folder, []

    def start(self, name, argv, **kwargs):
        log = open(self.folder / f"{name}.log", "wb")
        # Logged at the default level: the workers' logs say when they have registered.
        env = {k: v for k, v in os.environ.items() if not k.startswith("DASK_LOGGING")}
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, cwd=self.folder,
                                start_new_session=True, env=env, **kwargs)
        log.close()
        proc.log = self.folder / f"{name}.log"
        self.procs.append(proc)
        return proc

    @staticmethod
    def kill(proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=10)

    def stop_all(self):
        for proc in self.procs:
            self.kill(proc)


@pytest.fixture(scope="module")
def processes(tmp_path_factory):
    procs = Processes(tmp_path_factory.mktemp("cluster"))
    yield procs
    procs.stop_all()


@pytest.fixture(scope="module")
def scheduler(processes):
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    proc = processes.start("scheduler", [sys.executable, "-m", "dask", "scheduler",
                                         "--host", "127.0.0.1", "--port", str(port),
                                         "--no-dashboard", "--idle-timeout", "300s"])

    def listening():
        assert proc.poll() is None, proc.log.read_text()
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    wait_for(listening, 30, "the scheduler")
    return address


@pytest.fixture
def start_workers(processes, scheduler, tmp_path):
    """start_workers(n) -> n worker processes (no nanny: a killed worker stays dead),
    once the scheduler has registered them; they are killed after the test."""
    preload = tmp_path / "slow_encode.py"
    preload.write_text(SLOW_ENCODE)
    mine = []

    def start(n):
        for _ in range(n):
            name = f"worker{len(processes.procs)}"
            mine.append(processes.start(name, [
                sys.executable, "-m", "dask", "worker", scheduler, "--host", "127.0.0.1",
                "--nthreads", "1", "--no-nanny", "--no-dashboard", "--name", name,
                "--preload", str(preload), "--death-timeout", "60"]))
        for proc in mine[-n:]:
            wait_for(lambda proc=proc: (proc.poll() is None
                                        and b"Registered to" in proc.log.read_bytes()),
                     30, f"{proc.log.name} to register")
        return mine[-n:]

    yield start
    for proc in mine:
        processes.kill(proc)


def photo(h, w, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([x * 4 % 256, y * 3 % 256, (x + y) % 256], axis=-1)
    return np.clip(base + rng.integers(-9, 10, base.shape), 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """IMAGES small photographs, and the output of an uninterrupted run on them."""
    base = tmp_path_factory.mktemp("batch")
    src = base / "photos"
    src.mkdir()
    for i in range(IMAGES):
        Image.fromarray(photo(24 + i, 40, i)).save(src / f"p{i:02}.png")
    ref = base / "reference"
    run = subprocess.run([sys.executable, str(SCRIPT), str(src), str(ref), "--in-process",
                          "--workers", "1", "--no-progress"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return src, ref


def contents(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def start_batch(processes, src, out, scheduler, *extra):
    return processes.start(f"batch-{out.name}", [
        sys.executable, str(SCRIPT), str(src), str(out), "--scheduler", scheduler,
        "--no-progress", "--connect-timeout", "10", "--worker-wait", str(WORKER_WAIT), *extra])


def after_first_pair(out, proc):
    wait_for(lambda: proc.poll() is None and any(out.glob("*.json")), 60, "the first pair")


def finish(proc, timeout=60):
    proc.wait(timeout=timeout)
    return proc.returncode, proc.log.read_text()


def assert_pairs_match_reference(out, ref):
    """Every pair in `out` is complete, and byte for byte the reference's."""
    got, want = contents(out), contents(ref)
    assert not [n for n in got if n.startswith(".")], "temporary files left behind"
    pairs = {n for n in got if n != "index.json"}
    assert pairs <= set(want)
    assert {n[:-len(".json")] for n in pairs if n.endswith(".json")} == \
        {n[:-len(".rxl")] for n in pairs if n.endswith(".rxl")}
    for name in pairs:
        assert got[name] == want[name], name
    return len(pairs) // 2


def test_a_worker_killed_mid_run_changes_nothing_but_the_time(processes, start_workers,
                                                             scheduler, folder, tmp_path):
    src, ref = folder
    doomed, _ = start_workers(2)
    out = tmp_path / "out"
    proc = start_batch(processes, src, out, scheduler)
    after_first_pair(out, proc)
    processes.kill(doomed)
    status, log = finish(proc)
    assert status == 0, log
    assert f"{IMAGES} of {IMAGES} images encoded" in log
    assert contents(out) == contents(ref)


def test_losing_every_worker_stops_after_the_wait_and_keeps_the_pairs(
        processes, start_workers, scheduler, folder, tmp_path):
    src, ref = folder
    workers = start_workers(2)
    out = tmp_path / "out"
    proc = start_batch(processes, src, out, scheduler)
    after_first_pair(out, proc)
    for worker in workers:
        processes.kill(worker)
    status, log = finish(proc, timeout=WORKER_WAIT + 30)
    assert status == 1
    assert len(log.splitlines()) == 1 and log.startswith(
        f"stopped: no worker left on the cluster for {WORKER_WAIT:g} s;"), log
    kept = assert_pairs_match_reference(out, ref)
    assert 1 <= kept < IMAGES
    verify = subprocess.run([sys.executable, str(SCRIPT), "--verify", str(out)],
                            capture_output=True, text=True, timeout=60)
    assert verify.returncode == 0 and f"{kept} of {kept} pairs" in verify.stdout


def test_an_interrupted_run_resumes_to_the_same_bytes(processes, start_workers, scheduler,
                                                      folder, tmp_path):
    src, ref = folder
    start_workers(1)
    out = tmp_path / "out"
    proc = start_batch(processes, src, out, scheduler)
    after_first_pair(out, proc)
    proc.send_signal(signal.SIGINT)
    status, log = finish(proc)
    assert status == 130
    assert len(log.splitlines()) == 1 and log.startswith("interrupted: "), log
    kept = assert_pairs_match_reference(out, ref)
    assert 1 <= kept < IMAGES

    again = start_batch(processes, src, out, scheduler)
    status, log = finish(again)
    assert status == 0, log
    assert f"skipped {kept} of {IMAGES} images" in log
    assert f"{IMAGES - kept} of {IMAGES - kept} images encoded" in log
    assert contents(out) == contents(ref)


def test_a_wrong_address_fails_fast_with_one_line_and_writes_nothing(folder, tmp_path):
    src, _ = folder
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    try:
        silent_port = silent.getsockname()[1]
        cases = [
            (f"tcp://127.0.0.1:{free_port()}", "no Dask scheduler answered within 1 s"),
            (f"tcp://127.0.0.1:{silent_port}", "no Dask scheduler answered within 1 s"),
            ("http://127.0.0.1:8787", "http:// is not a scheduler protocol"),
        ]
        for address, message in cases:
            out = tmp_path / "never"
            run = subprocess.run([sys.executable, str(SCRIPT), str(src), str(out),
                                  "--scheduler", address, "--connect-timeout", "1"],
                                 capture_output=True, text=True, timeout=60)
            assert run.returncode == 2, (address, run.stderr)
            lines = run.stderr.splitlines()
            assert len(lines) == 1 and lines[0].startswith(f"error: --scheduler {address}: ")
            assert message in lines[0]
            assert not out.exists()
    finally:
        silent.close()
