"""Two builds of the module side by side, on the lossy codec's calls.

Each build runs in its own long-lived child interpreter: A imports the module
this interpreter imports, B the one in a build folder put first on its path.
Both load the same photograph. First the streams are checked: every stream
each build encodes, at "Normal" and at "Extreme", must be byte for byte the
other's, and each build must decode both builds' streams to the same pixels.
Then decode and encode at both presets are timed pair by pair, A then B in one
round and B then A in the next, so that order and drifts of machine load hit
both alike; every call is followed in its process by other work, the
interpreter's lzma decompressing the stream's layers. A call's figures are the
CPU time of its whole process (all threads), its wall time and its peak memory
above the process's size before it; the table gives the median and the slowest
call of each build, never the best, and the ratios B/A. Every timed call's
result is checked against the first ones too. `steady.py --against DIR` runs it.
"""
from __future__ import annotations

import ctypes
import hashlib
import json
import lzma
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import common
import models
from harness import env_with_tests_on_path

HERE = os.path.dirname(os.path.abspath(__file__))
PRESETS = ("Normal", "Extreme")
CASES = tuple((what, preset) for what in ("decode", "encode") for preset in PRESETS)
MIB = 1 << 20

# The module is imported before anything loads the interpreter's _lzma: both
# need liblzma.so.5 and a process keeps the first one loaded, so a module
# whose run path names another liblzma would otherwise run on the system's.
BOOT = "import sys; sys.path.insert(0, sys.argv[1]); import ruxa_cpp; import builds; builds.serve()"


# ---------------------------------------------------------------------------
# The child: one build, answering one JSON request per line


def liblzma() -> dict:
    """The liblzma files this process maps and the version the first one reports."""
    with open("/proc/self/maps") as f:
        paths = sorted({p for p in (line.split()[-1] for line in f)
                        if os.path.basename(p).startswith("liblzma.so")})
    version = None
    if paths:
        fn = ctypes.CDLL(paths[0]).lzma_version_string
        fn.restype = ctypes.c_char_p
        version = fn().decode()
    return {"liblzma": paths, "liblzma_version": version}


def _status(key: str) -> int:
    with open("/proc/self/status") as f:
        return int(next(x for x in f if x.startswith(key)).split()[1]) << 10


def timed(call, *args) -> tuple[dict, object]:
    """call(*args)'s CPU time of the whole process, wall time and peak memory above
    the process's size before it (None where the peak cannot be reset)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from the current one
        base = _status("VmRSS")
    except OSError:
        base = None
    c0, t0 = time.process_time(), time.perf_counter()
    result = call(*args)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    growth = None if base is None else _status("VmHWM") - base
    return {"cpu_s": cpu, "wall_s": wall, "growth": growth}, result


def other_work(stream: bytes) -> None:
    for layer in models.split_stream(stream)[1]:
        lzma.decompress(layer)


def serve() -> None:
    import ruxa_cpp
    replies, sys.stdout = sys.stdout, sys.stderr  # nothing else may write to the parent
    img, quality, streams = None, None, {}
    for line in sys.stdin:
        req = json.loads(line)
        if req["op"] == "info":
            res = {"module": ruxa_cpp.__file__, **liblzma()}
        elif req["op"] == "image":
            img, quality = np.load(req["path"]), req["quality"]
            res = {}
        elif req["op"] == "encode":
            res, stream = timed(ruxa_cpp.c_encode_lossy, img, 3, quality, req["preset"], {})
            res["sha256"], res["bytes"] = hashlib.sha256(stream).hexdigest(), len(stream)
            if req.get("save"):
                with open(req["save"], "wb") as f:
                    f.write(stream)
            other_work(stream)
        elif req["op"] == "decode":
            if req["path"] not in streams:
                with open(req["path"], "rb") as f:
                    streams[req["path"]] = f.read()
            stream, side = streams[req["path"]], img.shape[1]
            res, pixels = timed(ruxa_cpp.c_decode_lossy, stream, side, side, 3, {})
            res["sha256"] = hashlib.sha256(np.ascontiguousarray(pixels)).hexdigest()
            del pixels
            other_work(stream)
        else:
            break
        replies.write(json.dumps(res) + "\n")
        replies.flush()


# ---------------------------------------------------------------------------
# The parent


class Child:
    """A child interpreter on the module this interpreter imports, or on the
    one in the folder `build`."""

    def __init__(self, name: str, build: str | None):
        env = env_with_tests_on_path()
        if build:
            env["PYTHONPATH"] = os.pathsep.join([build, env["PYTHONPATH"]])
        self.name = name
        self.proc = subprocess.Popen([sys.executable, "-c", BOOT, HERE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def ask(self, **req) -> dict:
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"build {self.name} exited with status {self.proc.wait()}")
        return json.loads(line)

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def check_streams(children: dict, tmp: str) -> tuple[dict, list[str]]:
    """Encodes at each preset in both builds and decodes every stream in both:
    per preset the stream's size and sha256 and the pixels' sha256, the paths
    of build A's streams, and a message per difference."""
    ref, problems = {}, []
    for preset in PRESETS:
        paths, enc = {}, {}
        for name, c in children.items():
            paths[name] = os.path.join(tmp, f"{name}-{preset}.rxl")
            enc[name] = c.ask(op="encode", preset=preset, save=paths[name])
        if enc["A"]["sha256"] != enc["B"]["sha256"]:
            problems.append(f"{preset} streams differ: A {enc['A']['bytes']} bytes, sha256 "
                            f"{enc['A']['sha256']}; B {enc['B']['bytes']} bytes, sha256 "
                            f"{enc['B']['sha256']}")
        pixels = {(d, s): children[d].ask(op="decode", path=paths[s])["sha256"]
                  for d in children for s in children}
        if len(set(pixels.values())) > 1:
            problems.append(f"{preset}: the decoded pixels differ (sha256 by decoding build "
                            f"and stream's build: {pixels})")
        ref[preset] = {"bytes": enc["A"]["bytes"], "sha256": enc["A"]["sha256"],
                       "pixels_sha256": pixels[("A", "A")], "path": paths["A"]}
    return ref, problems


def summary(calls: dict) -> dict:
    """Median, slowest and spread of each build's calls, and the ratios B/A:
    of the medians, of the slowest calls, and the range of the pairs' ratios."""
    res = {}
    for name, cs in calls.items():
        cpu, wall = [c["cpu_s"] for c in cs], [c["wall_s"] for c in cs]
        growth = [c["growth"] for c in cs if c["growth"] is not None]
        res[name] = {"cpu_median": statistics.median(cpu), "cpu_slowest": max(cpu),
                     "cpu_spread": common.relative_spread(cpu),
                     "wall_median": statistics.median(wall), "wall_slowest": max(wall),
                     "growth_median": statistics.median(growth) if growth else None,
                     "cpu_s": cpu, "wall_s": wall}
    a, b = res["A"], res["B"]
    for t in ("cpu", "wall"):
        pairs = [y / x for x, y in zip(a[f"{t}_s"], b[f"{t}_s"])]
        res[f"{t}_ratio"] = b[f"{t}_median"] / a[f"{t}_median"]
        res[f"{t}_ratio_slowest"] = b[f"{t}_slowest"] / a[f"{t}_slowest"]
        res[f"{t}_pair_ratios"] = pairs
    return res


def compare(npy: str, other: str, rounds: int, rounds_extreme: int, quality: int,
            tmp: str) -> dict:
    """The check and the timed pairs of this build (A) and the build in the
    folder `other` (B) on the image saved in `npy`; `problems` lists every
    difference between their results."""
    side = np.load(npy, mmap_mode="r").shape[1]
    want = {case: rounds_extreme if case == ("encode", "Extreme") else rounds for case in CASES}
    res = {"side": side, "quality": quality, "other": other, "rounds": rounds,
           "rounds_extreme": rounds_extreme, "load_before": os.getloadavg()}
    children = {"A": Child("A", None), "B": Child("B", other)}
    try:
        res["builds"] = {name: c.ask(op="info") for name, c in children.items()}
        module = os.path.realpath(res["builds"]["B"]["module"])
        if os.path.dirname(module) != os.path.realpath(other):
            raise SystemExit(f"build B imports {module}, not a module in {other}")
        for c in children.values():
            c.ask(op="image", path=npy, quality=quality)
        res["streams"], res["problems"] = check_streams(children, tmp)
        if res["problems"]:
            return res
        runs = {case: {"A": [], "B": []} for case in CASES}
        for r in range(max(want.values())):
            print(f"round {r + 1} of {max(want.values())}", file=sys.stderr, flush=True)
            for case in CASES:
                if r >= want[case]:
                    continue
                what, preset = case
                ref = res["streams"][preset]
                for name in ("A", "B") if r % 2 == 0 else ("B", "A"):
                    if what == "encode":
                        got = children[name].ask(op="encode", preset=preset)
                        expect = ref["sha256"]
                    else:
                        got = children[name].ask(op="decode", path=ref["path"])
                        expect = ref["pixels_sha256"]
                    if got["sha256"] != expect:
                        res["problems"].append(f"round {r + 1}: {what} {preset} in build {name} "
                                               f"gave sha256 {got['sha256']}, not {expect}")
                    runs[case][name].append(got)
        res["cases"] = {f"{what} {preset}": summary(runs[(what, preset)])
                        for what, preset in CASES}
    finally:
        for c in children.values():
            c.close()
    res["load_after"] = os.getloadavg()
    return res


def print_comparison(res: dict) -> None:
    side = res["side"]
    print(f"Two builds side by side on a {side}x{side}x3 photograph (quality {res['quality']}), "
          f"each in its own process: pairs of calls A then B, then B then A; every call followed "
          f"in its process by lzma decompressing the stream's layers.")
    for name, b in res["builds"].items():
        files = ", ".join(b["liblzma"]) or "none mapped"
        print(f"  {name}: liblzma {b['liblzma_version']} ({files}), module {b['module']}")
    for preset, s in res["streams"].items():
        print(f"  {preset} stream: {s['bytes']} bytes, sha256 {s['sha256'][:16]}...")
    if res["problems"]:
        print("DIFFERENT RESULTS:")
        for p in res["problems"]:
            print(f"  {p}")
        if "cases" not in res:
            return
    else:
        print("  every stream identical in A and B; each build decodes both builds' streams "
              "to the same pixels")
    print(f"  load average {res['load_before'][0]:.2f} before, {res['load_after'][0]:.2f} after")
    print()
    print(f"{'case':<16} {'pairs':>5} {'build':<6} {'cpu median':>11} {'cpu slowest':>12} "
          f"{'cpu spread':>11} {'wall median':>12} {'wall slowest':>13} {'peak growth':>12}")
    for case, r in res["cases"].items():
        for name in ("A", "B"):
            m = r[name]
            growth = "-" if m["growth_median"] is None else f"{m['growth_median'] / MIB:.0f} MiB"
            print(f"{case if name == 'A' else '':<16} "
                  f"{len(m['cpu_s']) if name == 'A' else '':>5} {name:<6} "
                  f"{m['cpu_median']:>9.3f} s {m['cpu_slowest']:>10.3f} s "
                  f"{m['cpu_spread']:>10.1%} {m['wall_median']:>10.3f} s "
                  f"{m['wall_slowest']:>11.3f} s {growth:>12}")
        cpu, wall = r["cpu_pair_ratios"], r["wall_pair_ratios"]
        print(f"{'':<22} {'B/A':<6} {r['cpu_ratio']:>11.3f} {r['cpu_ratio_slowest']:>12.3f} "
              f"{'':>11} {r['wall_ratio']:>12.3f} {r['wall_ratio_slowest']:>13.3f}")
        print(f"{'':<22} {'pairs':<6} {min(cpu):>5.3f}-{max(cpu):<5.3f} {'':>24} "
              f"{min(wall):>6.3f}-{max(wall):<5.3f}")
    print("cpu: CPU time of the whole process (all threads) during the call; median and slowest "
          "of each build's calls; spread: their interquartile range over the median; B/A: of "
          "the medians and of the slowest calls; pairs: the range of the pairs' own ratios B/A; "
          "peak growth: median of the peak resident size above the size before the call "
          "(memory the process kept from earlier calls and used again is not in it).")
