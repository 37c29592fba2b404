"""The native example builds with CMake against the installed module and its
header, links, and calls the exported kernels correctly."""

import shutil
import subprocess
import sys
import sysconfig

import pytest

from harness import ROOT

EXAMPLE = ROOT / "examples" / "native"
CHECKSUM_MODULUS = 0xFFFFFFFF


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    pytest.importorskip("ruxa_cpp")
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    if not any(shutil.which(cxx) for cxx in ("c++", "g++", "clang++")):
        pytest.skip("no C++ compiler")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("the interpreter has no shared libpython to link the module against")
    build = tmp_path_factory.mktemp("native_build")
    for step in (["cmake", "-S", str(EXAMPLE), "-B", str(build),
                  f"-DPython_EXECUTABLE={sys.executable}"],
                 ["cmake", "--build", str(build)]):
        res = subprocess.run(step, capture_output=True, text=True, timeout=300)
        assert res.returncode == 0, res.stdout + res.stderr
    return build / "checksum_haar"


def run(program, path):
    res = subprocess.run([str(program), str(path)], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout.splitlines()


@pytest.mark.parametrize("content", [
    b"abc",
    b"",
    bytes(range(256)) * 3 + b"\x00\r\n\x80",
    # Byte sum exactly 2^32 - 1, then one byte more: the reduction shows.
    b"\xff" * (CHECKSUM_MODULUS // 255),
    b"\xff" * (CHECKSUM_MODULUS // 255 + 1),
], ids=["abc", "empty", "all-values", "sum-is-modulus", "sum-past-modulus"])
def test_checksum_and_haar_round_trip(program, tmp_path, content):
    path = tmp_path / "input.bin"
    path.write_bytes(content)
    checksum, bands, round_trip = run(program, path)
    assert checksum == f"checksum {sum(content) % CHECKSUM_MODULUS} ({len(content)} bytes)"
    assert bands == "haar 2x2: LL 2.5 HL -0.5 LH -1 HH 0"
    assert round_trip == "haar round trip 16x24: ok"


def test_missing_file_is_reported(program, tmp_path):
    res = subprocess.run([str(program), str(tmp_path / "absent")], capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 1
    assert "cannot read" in res.stderr
