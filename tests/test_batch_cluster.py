"""examples/batch_encode.py against a real cluster: `dask scheduler` and `dask worker`
processes started here on 127.0.0.1, killed and interrupted on purpose.

Every process runs in its own process group, is bounded by timeouts and is
killed by a finalizer whatever the outcome. The workers are started outside
examples/, so the tasks must carry the script's code with them, and with a
preload that makes each encode take DELAY seconds, so that a run lasts long
enough to be interrupted after its first pair.
"""

import importlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from harness import ROOT, photo_pixels

# Under AddressSanitizer every scheduler and worker process runs several times
# slower, past the bounds these tests set on purpose; the sanitizer run checks
# the module's memory, not the example's cluster handling.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="cluster timing is not meaningful under AddressSanitizer")

pytest.importorskip("dask.distributed")
pytest.importorskip("tqdm")
Image = pytest.importorskip("PIL.Image")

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

# A worker where `import ruxa_cpp` fails, as where it is not installed.
NO_MODULE = """
import sys

sys.modules["ruxa_cpp"] = None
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


def start_schedulers(processes, names):
    """`dask scheduler` processes on free ports, started together and returned once
    they listen; the address of each is proc.address."""
    procs = []
    for name in names:
        port = free_port()
        proc = processes.start(name, [sys.executable, "-m", "dask", "scheduler",
                                      "--host", "127.0.0.1", "--port", str(port),
                                      "--no-dashboard", "--idle-timeout", "300s"])
        proc.port, proc.address = port, f"tcp://127.0.0.1:{port}"
        procs.append(proc)

    def listening(proc):
        assert proc.poll() is None, proc.log.read_text()
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", proc.port)) == 0

    for proc in procs:
        wait_for(lambda proc=proc: listening(proc), 30, proc.log.name)
    return procs


@pytest.fixture(scope="module")
def schedulers(processes):
    """The scheduler of the module's tests, and a spare one for a test to kill."""
    return start_schedulers(processes, ["scheduler", "spare-scheduler"])


@pytest.fixture(scope="module")
def scheduler(schedulers):
    return schedulers[0].address


@pytest.fixture
def start_workers(processes, scheduler, tmp_path):
    """start_workers(n, address=scheduler, preload=SLOW_ENCODE) -> n worker processes
    (no nanny: a killed worker stays dead), once the scheduler has registered them;
    they are killed after the test."""
    mine = []

    def start(n, address=scheduler, preload=SLOW_ENCODE):
        script = tmp_path / f"preload{len(mine)}.py"
        script.write_text(preload)
        for _ in range(n):
            name = f"worker{len(processes.procs)}"
            mine.append(processes.start(name, [
                sys.executable, "-m", "dask", "worker", address, "--host", "127.0.0.1",
                "--nthreads", "1", "--no-nanny", "--no-dashboard", "--name", name,
                "--preload", str(script), "--death-timeout", "60"]))
        for proc in mine[-n:]:
            wait_for(lambda proc=proc: (proc.poll() is None
                                        and b"Registered to" in proc.log.read_bytes()),
                     30, f"{proc.log.name} to register")
        return mine[-n:]

    yield start
    for proc in mine:
        processes.kill(proc)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """IMAGES small photographs, and the output of an uninterrupted run on them."""
    base = tmp_path_factory.mktemp("batch")
    src = base / "photos"
    src.mkdir()
    for i in range(IMAGES):
        Image.fromarray(photo_pixels(24 + i, 40, seed=i)).save(src / f"p{i:02}.png")
    ref = base / "reference"
    run = encode_locally(src, ref)
    assert run.returncode == 0, run.stderr
    return src, ref


def encode_locally(src, out):
    """A run of the script on a local cluster inside its own process, at full speed."""
    return subprocess.run([sys.executable, str(SCRIPT), str(src), str(out), "--in-process",
                           "--workers", "1", "--no-progress"],
                          capture_output=True, text=True, timeout=120)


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
    assert status == 5
    kept = assert_pairs_match_reference(out, ref)
    assert log.splitlines() == [
        f"waiting up to {WORKER_WAIT:g} s for a worker: none is connected to the scheduler "
        f"at {scheduler} (start one with: dask worker {scheduler})",
        f"stopped: the cluster had no worker for {WORKER_WAIT:g} s after {kept} of {IMAGES} "
        "images; pairs written are kept; run the same command again to resume"], log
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


def test_a_worker_that_cannot_import_the_module_stops_the_run_naming_it(
        processes, start_workers, scheduler, folder, tmp_path):
    """At the worker's first task, in one line, not once the wait for a worker ends;
    the worker lives on."""
    src, _ = folder
    (worker,) = start_workers(1, preload=NO_MODULE)
    proc = start_batch(processes, src, tmp_path / "out", scheduler, "--worker-wait", "600")
    status, log = finish(proc)
    assert status == 7, log
    assert re.fullmatch(
        r"stopped: the worker at tcp://127\.0\.0\.1:\d+ cannot import ruxa_cpp "
        rf"\(ModuleNotFoundError: [^\n]*\) after 0 of {IMAGES} images; pairs written are "
        "kept; run the same command again to resume\n", log), log
    assert worker.poll() is None


def test_sigterm_ends_the_run_as_ctrl_c_does(processes, scheduler, folder, tmp_path):
    """Sent while the run waits for a worker (the scheduler has none): one line, exit
    143, and index.json rebuilt from the pairs already there."""
    src, ref = folder
    out = tmp_path / "out"
    out.mkdir()
    for name in ("p00.png.rxl", "p00.png.json"):
        shutil.copy(ref / name, out)
    proc = start_batch(processes, src, out, scheduler, "--worker-wait", "60")
    wait_for(lambda: proc.poll() is None and b"waiting up to 60 s" in proc.log.read_bytes(),
             30, "the run to say it waits")
    proc.send_signal(signal.SIGTERM)
    status, log = finish(proc)
    assert status == 143
    assert log.splitlines()[-1] == (
        f"terminated: 0 of {IMAGES - 1} images encoded into {out}, each with its .json; "
        "run the same command again to encode the rest"), log
    index = json.loads((out / "index.json").read_text())
    assert index == {"p00.png": json.loads((ref / "p00.png.json").read_text())}


def test_losing_the_scheduler_is_one_line_and_a_resume_is_exact(processes, start_workers,
                                                                schedulers, folder, tmp_path):
    src, ref = folder
    doomed = schedulers[1]
    start_workers(1, doomed.address)
    out = tmp_path / "out"
    proc = start_batch(processes, src, out, doomed.address)
    after_first_pair(out, proc)
    processes.kill(doomed)
    status, log = finish(proc)
    assert status == 4
    kept = assert_pairs_match_reference(out, ref)
    assert 1 <= kept < IMAGES
    assert log.splitlines() == [
        f"stopped: the scheduler at {doomed.address} went away after {kept} of {IMAGES} "
        "images; pairs written are kept; run the same command again to resume"], log

    again = encode_locally(src, out)  # on a cluster of its own
    assert again.returncode == 0, again.stderr
    assert f"skipped {kept} of {IMAGES} images" in again.stdout
    assert contents(out) == contents(ref)


def test_verify_finds_a_damaged_and_a_missing_pair_and_a_rerun_heals_them(folder, tmp_path):
    src, ref = folder
    out = tmp_path / "out"
    shutil.copytree(ref, out)
    damaged = bytearray((out / "p03.png.rxl").read_bytes())
    damaged[40:56] = bytes(b ^ 0xFF for b in damaged[40:56])  # same size
    (out / "p03.png.rxl").write_bytes(bytes(damaged))
    (out / "p06.png.json").unlink()
    verify = subprocess.run([sys.executable, str(SCRIPT), "--verify", str(out)],
                            capture_output=True, text=True, timeout=60)
    assert verify.returncode == 1
    assert verify.stdout == f"{IMAGES - 2} of {IMAGES} pairs in {out} decode\n"
    lines = verify.stderr.splitlines()
    assert len(lines) == 2, verify.stderr
    assert lines[0].startswith("failed: p03.png: its stream does not match the digest in its "
                               ".json; decoding fails: LZMAError: ")
    assert lines[1] == "failed: p06.png: its .json is missing"

    again = encode_locally(src, out)
    assert again.returncode == 0, again.stderr
    assert f"redoing 2 pairs in {out}: its .json is missing (1), its stream does not match " \
        "the digest in its .json (1)" in again.stdout
    assert contents(out) == contents(ref)


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a 24 KiB tmpfs, room for a few pairs, or None where this process
    may not mount one."""
    folder = tmp_path / "small"
    folder.mkdir()
    mount = ["mount", "-t", "tmpfs", "-o", "size=24k", "tmpfs", str(folder)]
    if not shutil.which("mount") or subprocess.run(mount, capture_output=True).returncode:
        yield None
        return
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


def test_an_output_folder_that_fails_mid_run_is_one_line(processes, start_workers, scheduler,
                                                         folder, small_disk, tmp_path):
    """A folder that fills up after a few pairs or, where no mount is allowed, one that
    is swapped for a file after the first pair: one line with the path and the errno
    text, the pairs written kept."""
    src, ref = folder
    if small_disk is not None:
        out = kept_in = small_disk
        run = encode_locally(src, out)
        status, log = run.returncode, run.stdout + run.stderr
        error = "[Errno 28] No space left on device"
    else:
        out, kept_in = tmp_path / "out", tmp_path / "kept"
        start_workers(1)
        proc = start_batch(processes, src, out, scheduler)
        after_first_pair(out, proc)
        out.rename(kept_in)
        out.write_text("")
        status, log = finish(proc)
        error = "[Errno 20] Not a directory"
    assert status == 6, log
    # Every file written whole; a stream whose .json could not follow is redone on resume.
    got, want = contents(kept_in), contents(ref)
    assert not [n for n in got if n.startswith(".")], "temporary files left behind"
    assert all(got[n] == want[n] for n in got if n != "index.json")
    kept = len([n for n in got if n.endswith(".png.json")])
    assert 1 <= kept < IMAGES
    assert re.fullmatch(
        rf"stopped: cannot write {re.escape(str(out))}\S*: {re.escape(error)} after {kept} of "
        rf"{IMAGES} images; pairs written are kept; run the same command again to resume\n",
        log), log


@pytest.fixture(scope="module")
def batch_encode():
    return importlib.import_module("batch_encode")


def test_a_wrong_address_fails_fast_with_one_line_and_writes_nothing(batch_encode, folder,
                                                                     tmp_path, capsys):
    """A refused connection is said without waiting for the timeout; a server that
    does not answer, once the timeout has passed. (How soon is the machine's load's
    to say: only which of the two happened is checked.)"""
    src, _ = folder
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    refused = f"tcp://127.0.0.1:{free_port()}"
    try:
        silent_address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        cases = [
            (refused, 30, 3, "connection refused: nothing listens on 127.0.0.1:"),
            (silent_address, 1, 3, "no Dask scheduler answered within 1 s"),
            ("http://127.0.0.1:8787", 30, 2, "http:// is not a scheduler protocol"),
        ]
        for address, timeout, code, message in cases:
            out = tmp_path / "never"
            start = time.monotonic()
            status = batch_encode.main([str(src), str(out), "--scheduler", address,
                                        "--connect-timeout", str(timeout)])
            took = time.monotonic() - start
            assert status == code, address
            lines = capsys.readouterr().err.splitlines()
            assert len(lines) == 1 and lines[0].startswith(f"error: --scheduler {address}: ")
            assert message in lines[0]
            if address == silent_address:
                assert took >= 0.9 * timeout, (address, took)
            else:
                assert took < timeout, (address, took)
            assert not out.exists()
    finally:
        silent.close()
