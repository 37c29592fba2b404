"""The build: every native program over the codec's core is made of the one
list of core sources in CMakeLists.txt, and that list names every .cpp in
src/core; tools/check_glibc.py tells a module that a release build would bind
to a glibc newer than the manylinux tag in README.md allows."""

import json
import os
import runpy
import shutil
import subprocess
import sys
import zipfile

import pytest

import ruxa_cpp
from harness import ROOT

# The programs CMakeLists.txt builds over the core besides the module: the
# test drivers, the ThreadSanitizer driver and the libFuzzer targets.
PROGRAMS = ["layer_faults", "xz_layouts", "simd_level", "budget_hold", "codec_threads",
            "fuzz_decoder_core", "fuzz_decoder_threads"]


def core_sources():
    return {f"src/core/{p.name}" for p in (ROOT / "src" / "core").glob("*.cpp")}


@pytest.fixture(scope="module")
def code_model(native_build):
    """The targets of the native drivers' build by name, as the CMake file
    API describes them."""
    reply = native_build.configure() / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    targets = model["configurations"][0]["targets"]
    return {t["name"]: json.loads((reply / t["jsonFile"]).read_text()) for t in targets}


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_program_over_the_core_compiles_every_core_source(code_model, program):
    # A program's sources are its own files and the object files of the
    # object libraries it links (CMakeFiles/<library>.dir/src/core/x.cpp.o).
    compiled = set()
    for source in code_model[program]["sources"]:
        path = source["path"]
        if path.endswith(".o") and ".dir/" in path:
            path = path.split(".dir/", 1)[1].removesuffix(".o")
        if path.startswith("src/core/"):
            compiled.add(path)
    assert compiled == core_sources()


def test_configuring_stops_on_a_core_source_missing_from_the_list(native_build, tmp_path):
    # A copy of the tree with one more .cpp in src/core than CMakeLists.txt names.
    shutil.copy(ROOT / "CMakeLists.txt", tmp_path)
    shutil.copytree(ROOT / "src", tmp_path / "src")
    for folder in ("include", "fuzz", "tests", "stubs"):
        (tmp_path / folder).symlink_to(ROOT / folder)
    (tmp_path / "src" / "core" / "extra.cpp").write_text("namespace ruxa {}\n")
    done = subprocess.run([native_build.cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build"),
                           "-DRUXA_PYTHON=OFF", "-DRUXA_DRIVERS=ON"],
                          capture_output=True, text=True, timeout=300, env=native_build.env)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert ("RUXA_CORE_SOURCES in CMakeLists.txt must name every .cpp in src/core: "
            "not listed: [src/core/extra.cpp]; listed but absent: []") in message


def check_glibc(*files, script=ROOT / "tools" / "check_glibc.py"):
    return subprocess.run([sys.executable, str(script), *map(str, files)], capture_output=True,
                          text=True, timeout=120)


# The tag README.md states, manylinux_2_17_x86_64 say, and its glibc, (2, 17).
TAG, TAG_GLIBC = runpy.run_path(str(ROOT / "tools" / "check_glibc.py"))["stated_tag"]()


def this_glibc():
    name, _, version = os.confstr("CS_GNU_LIBC_VERSION").partition(" ")
    return tuple(map(int, version.split("."))) if name == "glibc" else None


# Shared objects making one call into the C library; what the check reports of
# each (None: nothing); and the glibc that this machine needs for the case.
CALLS = [
    # Added in glibc 2.30 (and bound as 2.34 on a newer one): 2.31 binds it too.
    pytest.param("pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, t)",
                 "pthread_cond_clockwait would be bound as GLIBC_2.30", (2, 30), id="clockwait"),
    pytest.param("pthread_cond_timedwait(c, m, t)", None, None, id="timedwait"),
    # An old name whose version of 2.29 is the one that 2.31 binds.
    pytest.param("(int)exp((double)t->tv_sec)", "exp would be bound as GLIBC_2.29", (2, 29),
                 id="exp"),
    # fstat is in the C library since 2.33: glibc 2.31 binds __fxstat.
    pytest.param("fstat(0, s)", None, None, id="fstat"),
]
WAITS = """#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
int call(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t, struct stat *s) {
    return %s;
}
"""


@pytest.fixture(scope="module")
def c_compiler():
    compiler = next(filter(None, map(shutil.which, ("cc", "gcc", "clang"))), None)
    if compiler is None:
        pytest.skip("no C compiler is installed")
    return compiler


@pytest.mark.parametrize("packed", ["so", "whl"])
@pytest.mark.parametrize("call, finding, needs", CALLS)
def test_check_glibc_reports_what_a_release_build_would_bind_beyond_the_tag(
        c_compiler, tmp_path, packed, call, finding, needs):
    if needs and (this_glibc() or (0,)) < needs:
        pytest.skip(f"needs glibc {needs}")
    (tmp_path / "wait.c").write_text(WAITS % call)
    module = tmp_path / "wait.cpython-311-x86_64-linux-gnu.so"
    subprocess.run([c_compiler, "-shared", "-fPIC", "-pthread", "-o", str(module),
                    str(tmp_path / "wait.c"), "-lm"], check=True, capture_output=True)
    checked, label = module, str(module)
    if packed == "whl":
        checked = tmp_path / "wait-1.0-cp311-cp311-linux_x86_64.whl"
        with zipfile.ZipFile(checked, "w") as wheel:
            wheel.write(module, f"wait/{module.name}")
            wheel.writestr("wait-1.0.dist-info/RECORD", "")
        label = f"{checked}!wait/{module.name}"
    done = check_glibc(checked)
    if finding is None:
        assert (done.returncode, done.stdout) == (0, f"{checked}: within {TAG}\n")
    else:
        assert done.returncode == 1, done.stdout + done.stderr
        assert done.stdout.startswith(f"{label}: {finding} ")
        assert len(done.stdout.splitlines()) == 1


@pytest.mark.parametrize("platform, within", [
    ("{tag}", True),
    ("manylinux_2_5_x86_64.manylinux1_x86_64", True),
    ("manylinux_2_{newer}_x86_64", False),
    ("linux_x86_64", False),
])
def test_check_glibc_holds_a_repaired_wheels_tag_to_the_stated_one(tmp_path, platform, within):
    platform = platform.format(tag=TAG, newer=TAG_GLIBC[1] + 1)
    wheel = tmp_path / f"ruxa_cpp-0.1.0-cp311-cp311-{platform}.whl"
    wheel.write_bytes(b"")
    done = check_glibc("--wheel-tag", wheel)
    assert done.returncode == (0 if within else 1), done.stdout + done.stderr
    assert done.stdout.startswith(f"{wheel}: within " if within else f"{wheel}: ")
    assert within or "within" not in done.stdout


def test_the_installed_module_stays_within_the_tag():
    done = check_glibc(ruxa_cpp.__file__)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("case, message", [
    ("no file", "the following arguments are required: FILE"),
    ("not a module", "README.md: not a .so or .whl file"),
    ("not a zip", "cannot read the wheel"),
    ("no tag in README.md", "README.md states no tag"),
])
def test_check_glibc_stops_when_it_cannot_check(tmp_path, case, message):
    script = ROOT / "tools" / "check_glibc.py"
    files = {"no file": [], "not a module": [ROOT / "README.md"],
             "not a zip": [tmp_path / "x.whl"], "no tag in README.md": [ruxa_cpp.__file__]}[case]
    (tmp_path / "x.whl").write_bytes(b"not a zip")
    if case == "no tag in README.md":
        (tmp_path / "tools").mkdir()
        script = shutil.copy(script, tmp_path / "tools")
        (tmp_path / "README.md").write_text("The wheel's tag is `manylinux_2_24_x86_64`.\n")
    done = check_glibc(*files, script=script)
    assert done.returncode == 2
    assert message in done.stderr
