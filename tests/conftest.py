"""Fixtures shared by the test modules: the random generator, the native
drivers of tests/native built through CMake, and the xz tool's view of a
layer."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from harness import ROOT


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


class NativeBuild:
    """One CMake build of the native drivers (CMakeLists.txt, RUXA_DRIVERS)
    without the Python module, configured on first use. The CMake file API's
    code model is requested, so that a test can read which sources each
    program is made of."""

    def __init__(self, cmake, folder):
        self.cmake = cmake
        self.folder = folder
        self.configured = False
        # The programs replace malloc or run threads of their own: no
        # sanitizer runtime preloaded into the test's interpreter reaches
        # the compiler or them.
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(self, *args):
        done = subprocess.run([self.cmake, *args], capture_output=True, text=True,
                              timeout=900, env=self.env)
        assert done.returncode == 0, done.stdout + done.stderr

    def configure(self):
        if not self.configured:
            query = self.folder / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
            query.parent.mkdir(parents=True, exist_ok=True)
            query.touch()
            self.run("-S", str(ROOT), "-B", str(self.folder), "-DCMAKE_BUILD_TYPE=Release",
                     "-DRUXA_PYTHON=OFF", "-DRUXA_DRIVERS=ON")
            self.configured = True
        return self.folder

    def program(self, target):
        """The path of the driver `target`, built if it is out of date."""
        self.configure()
        self.run("--build", str(self.folder), "--target", target,
                 "--parallel", str(os.cpu_count() or 1))
        return self.folder / target


@pytest.fixture(scope="session")
def native_build(tmp_path_factory):
    """The native drivers' build; skips without the source tree, cmake (on
    the PATH or beside the interpreter, as the test extra installs it) or a
    C++ compiler."""
    if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "src" / "core").is_dir():
        pytest.skip("not running from the source tree")
    search = os.pathsep.join([os.environ.get("PATH", ""), os.path.dirname(sys.executable)])
    cmake = shutil.which("cmake", path=search)
    if cmake is None:
        pytest.skip("cmake is not installed")
    if not any(shutil.which(cxx) for cxx in ("c++", "g++", "clang++")):
        pytest.skip("no C++ compiler is installed")
    return NativeBuild(cmake, tmp_path_factory.mktemp("native"))


@pytest.fixture
def xz_totals(tmp_path):
    """A function of an .xz stream and the bytes it holds: checks that the xz
    tool restores those bytes and returns the fields of its listing's totals
    line after the name (streams, blocks, ...). Without the tool it skips the
    test: call it after the checks that need no tool."""
    xz = shutil.which("xz")

    def check(stream, raw):
        if xz is None:
            pytest.skip("xz command-line tool not installed")
        path = tmp_path / "stream.xz"
        path.write_bytes(stream)
        assert subprocess.run([xz, "-dc", str(path)], capture_output=True,
                              check=True).stdout == raw
        listing = subprocess.run([xz, "--robot", "-l", str(path)], capture_output=True,
                                 text=True, check=True).stdout
        totals = next(line for line in listing.splitlines() if line.startswith("totals"))
        return totals.split("\t")[1:]
    return check
