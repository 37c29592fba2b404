"""The build: every native program over the codec's core is made of the one
list of core sources in CMakeLists.txt, and that list names every .cpp in
src/core."""

import json
import shutil
import subprocess

import pytest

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
