"""Type stubs of ruxa_cpp: mypy sees them, they match the module's functions,
and they accept correct calls while rejecting calls the module refuses."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

from harness import ROOT

pytest.importorskip("mypy")
ruxa_cpp = pytest.importorskip("ruxa_cpp")

SOURCE_STUB = ROOT / "stubs" / "ruxa_cpp.pyi"
INSTALLED_STUB = pathlib.Path(ruxa_cpp.__file__).parent / "ruxa_cpp-stubs" / "__init__.pyi"

FUNCTIONS = [
    "ycocg_forward", "ycocg_inverse", "haar_level", "ihaar_level", "calculate_checksum",
    "block_xor", "calculate_frame_diff", "select_best_filters", "parse_header",
    "c_encode_lossy", "c_decode_lossy", "c_save_file", "c_load_file", "paeth_filter",
    "tile_copy", "untile_copy",
]


@pytest.fixture(scope="module", params=["source tree", "installed"])
def stub(request):
    """(stub file, MYPYPATH) for each place the stubs can come from."""
    if request.param == "source tree":
        if not SOURCE_STUB.is_file():
            pytest.skip("not running from the source tree")
        return SOURCE_STUB, str(SOURCE_STUB.parent)
    assert INSTALLED_STUB.is_file(), \
        f"no stub package installed next to the module ({INSTALLED_STUB})"
    return INSTALLED_STUB, None


def run_mypy(args, mypypath, cwd):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    if mypypath:
        env["MYPYPATH"] = mypypath
    return subprocess.run([sys.executable, "-m", *args],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


# --- the stub against the module's own signature lines ---

def _expected_param(doc_type):
    """Stub annotations that fit a parameter type of the module's signature line."""
    m = re.fullmatch(r"typing\.Annotated\[numpy\.typing\.ArrayLike, numpy\.(\w+)\]", doc_type)
    if m:  # read-only arrays take anything array-like, in-place ones need the exact type
        return {"ArrayLike", f"NDArray[np.{m.group(1)}]"}
    return {
        "typing.SupportsInt | typing.SupportsIndex": {"SupportsIndex"},
        "str": {"_Text"},
        "bytes": {"bytes"},
        "dict": {"dict[Any, Any]"},
        "typing_extensions.Buffer": {"Buffer | NDArray[np.float32]"},
    }[doc_type]


def _expected_result(doc_type):
    return doc_type.replace("numpy.typing.", "").replace("numpy.", "np.")


def test_stub_matches_the_signature_of_every_function(stub):
    path, _ = stub
    tree = ast.parse(path.read_text())
    defs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert sorted(defs) == sorted(FUNCTIONS)
    for name, node in defs.items():
        doc = getattr(ruxa_cpp, name).__doc__.strip().splitlines()[0]
        m = re.fullmatch(rf"{name}\((.*)\) -> (.*)", doc)
        assert m, doc
        doc_params = re.findall(r"arg\d+: (.*?)(?=, arg\d+: |$)", m.group(1))
        # Positional only, no defaults, nothing else.
        a = node.args
        assert not (a.args or a.kwonlyargs or a.vararg or a.kwarg or a.defaults), name
        assert len(a.posonlyargs) == len(doc_params), name
        for param, doc_type in zip(a.posonlyargs, doc_params):
            assert ast.unparse(param.annotation) in _expected_param(doc_type), (name, param.arg)
        assert ast.unparse(node.returns) == _expected_result(m.group(2)), name


def test_stubtest_finds_nothing_to_report(stub, tmp_path):
    _, mypypath = stub
    res = run_mypy(["mypy.stubtest", "ruxa_cpp"], mypypath, tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr


# --- mypy on callers ---

# Every call here is valid: mypy must accept it and it must run.
GOOD = '''
from typing import assert_type

import numpy as np
import numpy.typing as npt
import ruxa_cpp

pix = np.zeros((4, 4, 3), dtype=np.int32)
ruxa_cpp.ycocg_forward(pix)
ruxa_cpp.ycocg_inverse(pix.astype(np.float32))
ruxa_cpp.ycocg_inverse(memoryview(bytearray(12)).cast("f"))

bands = ruxa_cpp.haar_level(np.zeros((1, 1, 4, 4), dtype=np.uint8))
assert_type(bands, tuple[npt.NDArray[np.float32], npt.NDArray[np.float32],
                         npt.NDArray[np.float32], npt.NDArray[np.float32]])
ll, hl, lh, hh = bands
assert_type(ruxa_cpp.ihaar_level(ll, hl, lh, [[[[0.0, 0.0]] * 2]]), npt.NDArray[np.float32])

image = np.zeros((2, 16, 2, 16), dtype=np.float32)
tile = np.zeros((1, 16, 1, 16), dtype=np.float32)
ruxa_cpp.tile_copy(image, tile, 1, np.int64(1), True, 2, 2)
ruxa_cpp.untile_copy(tile, image, 1, 1, 1, 2, 2)

plane = np.zeros((3, 3), dtype=np.int16)
out = np.empty_like(plane)
ruxa_cpp.paeth_filter(plane, plane, plane, [[0, 0, 0]] * 3, out)
assert_type(ruxa_cpp.select_best_filters(plane, plane, plane, plane), npt.NDArray[np.uint8])

planes = np.zeros((3, 16, 16), dtype=np.float32)
stream = ruxa_cpp.c_encode_lossy(planes, 3, 5, "Extreme", {"bit10": True})
assert_type(stream, bytes)
ruxa_cpp.c_encode_lossy(planes.tolist(), 3, 5, b"fast", {})
assert_type(ruxa_cpp.c_decode_lossy(stream, 16, 16, 3, {}), npt.NDArray[np.uint8])

header = np.frombuffer(bytes(17), dtype=np.uint8)
w, h, b12, m_len = ruxa_cpp.parse_header(header)
assert_type(w + h + b12 + m_len, int)
assert_type(ruxa_cpp.calculate_checksum([97, 98, 99]), int)

t = np.zeros(3, dtype=np.uint8)
ruxa_cpp.block_xor(t, [1, 2, 3])
d = np.zeros(3, dtype=np.float32)
ruxa_cpp.calculate_frame_diff(t, t, d)

ruxa_cpp.c_save_file("out.bin", stream)
ruxa_cpp.c_save_file(b"out.bin", stream)
assert_type(ruxa_cpp.c_load_file(bytearray(b"out.bin")), bytes)
'''

# Each line marked "# E" is a call the module refuses or whose write is lost.
BAD = '''
import pathlib

import numpy as np
import ruxa_cpp

plane = np.zeros((3, 3), dtype=np.int16)
image = np.zeros((1, 16, 1, 16), dtype=np.float32)
ruxa_cpp.c_load_file(path="x")  # E keyword argument
ruxa_cpp.c_load_file("a", "b")  # E too many arguments
ruxa_cpp.c_save_file(pathlib.Path("x"), b"")  # E path object
ruxa_cpp.c_save_file("x", bytearray(b""))  # E bytearray as data
ruxa_cpp.tile_copy(image, image, 0.0, 0, 1, 1, 1)  # E float for an integer
ruxa_cpp.c_decode_lossy(bytearray(b"x"), 1, 1, 1, {})  # E bytearray stream
ruxa_cpp.c_encode_lossy(image[0], 1, 5, "Extreme", [])  # E meta not a dict
ruxa_cpp.ycocg_inverse([1.0, 2.0, 3.0])  # E no buffer protocol
ruxa_cpp.ycocg_forward(np.zeros((1, 1, 3)))  # E float64 copy would be dropped
ruxa_cpp.block_xor([1, 2], b"ab")  # E list target would be dropped
ruxa_cpp.calculate_frame_diff(plane, plane, np.zeros(9))  # E float64 target dropped
text: str = ruxa_cpp.c_load_file("x")  # E bytes, not str
ruxa_cpp.parse_header(plane)[4]  # E four fields only
'''


def test_mypy_accepts_correct_calls_and_rejects_wrong_ones(stub, tmp_path):
    _, mypypath = stub
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    res = run_mypy(["mypy", "--strict", "--no-error-summary", "--hide-error-context",
                    "--cache-dir", str(tmp_path / "cache"), "good.py", "bad.py"],
                   mypypath, tmp_path)
    assert "Cannot find implementation or library stub" not in res.stdout, res.stdout
    errors = [line for line in res.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if e.startswith("good.py")], res.stdout
    flagged = {int(e.split(":")[1]) for e in errors if e.startswith("bad.py")}
    expected = {i for i, line in enumerate(BAD.splitlines(), 1) if "  # E " in line}
    assert flagged == expected, res.stdout


def test_the_well_typed_program_runs(tmp_path):
    (tmp_path / "good.py").write_text(GOOD)
    res = subprocess.run([sys.executable, "good.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 0, res.stderr
