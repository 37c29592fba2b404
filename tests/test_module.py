"""The module surface: function table, signature texts, argument conversion,
import behaviour, exported native symbols and native callers."""

import collections
import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types

import numpy as np
import pytest

import ruxa_cpp
from harness import ROOT

SO_PATH = ruxa_cpp.__file__


def _array(t):
    return f"typing.Annotated[numpy.typing.ArrayLike, numpy.{t}]"


def _result(t):
    return f"numpy.typing.NDArray[numpy.{t}]"


INT = "typing.SupportsInt | typing.SupportsIndex"
I32, F32, U8, I16 = _array("int32"), _array("float32"), _array("uint8"), _array("int16")
_TILE = ([F32, F32, INT, INT, INT, INT, INT], "None")

# (name, parameter types, result type) in registration order, as the
# docstrings and the refusal messages show them.
SIGNATURES = [
    ("ycocg_forward", [I32], "None"),
    ("ycocg_inverse", ["typing_extensions.Buffer"], "None"),
    ("haar_level", [F32], f"tuple[{', '.join([_result('float32')] * 4)}]"),
    ("ihaar_level", [F32] * 4, _result("float32")),
    ("calculate_checksum", [U8], "int"),
    ("block_xor", [U8, U8], "None"),
    ("calculate_frame_diff", [U8, U8, F32], "None"),
    ("select_best_filters", [I16] * 4, _result("uint8")),
    ("parse_header", [U8], "tuple[int, int, int, int]"),
    ("c_encode_lossy", [F32, INT, INT, "str", "dict"], "bytes"),
    ("c_decode_lossy", ["bytes", INT, INT, INT, "dict"], _result("uint8")),
    ("c_save_file", ["str", "bytes"], "None"),
    ("c_load_file", ["str"], "bytes"),
    ("paeth_filter", [I16] * 5, "None"),
    ("tile_copy", *_TILE),
    ("untile_copy", *_TILE),
]
NAMES = [name for name, _, _ in SIGNATURES]
N_ARGS = {name: len(params) for name, params, _ in SIGNATURES}


def render(name):
    """The docstring line: parameters named argN, then the result type."""
    params, result = next((p, r) for n, p, r in SIGNATURES if n == name)
    args = ", ".join(f"arg{i}: {t}" for i, t in enumerate(params))
    return f"{name}({args}) -> {result}\n"


def _repr(value):
    try:
        return repr(value)
    except Exception:
        return "<repr raised Error>"


def incompatible(name, args, kwargs=None):
    shown = ", ".join(_repr(a) for a in args)
    if kwargs:
        shown += ("; " if args else "") + "kwargs: "
        shown += ", ".join(f"{k}={_repr(v)}" for k, v in kwargs.items())
    signature = render(name)[len(name):-1]
    return (f"{name}(): incompatible function arguments. The following argument types are "
            f"supported:\n    1. {signature}\n\nInvoked with: {shown}")


def call_refused(name, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        getattr(ruxa_cpp, name)(*args, **kwargs)
    assert str(info.value) == incompatible(name, args, kwargs)


def run_python(exe, code, *args):
    return subprocess.run([exe, "-I", "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=60)


# --- function table and signature texts ---

@pytest.mark.parametrize("name", NAMES)
def test_docstring_is_rendered_signature(name):
    assert getattr(ruxa_cpp, name).__doc__ == render(name)


def test_module_holds_the_sixteen_functions_in_table_order():
    assert [k for k in vars(ruxa_cpp) if not (k.startswith("__") and k.endswith("__"))] == NAMES
    assert ruxa_cpp.__doc__ is None


# --- calls that do not match the signature ---

@pytest.mark.parametrize("name", NAMES)
def test_wrong_argument_count_and_keywords_are_refused(name):
    n = N_ARGS[name]
    call_refused(name)
    call_refused(name, *[0] * (n + 1))
    call_refused(name, *[0] * n, k=1)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class One:
    def __index__(self):
        return 1


@pytest.mark.parametrize("name, args, kwargs", [
    ("c_load_file", (), {"path": "x"}),
    ("c_load_file", ("x",), {"path": "x"}),
    ("c_save_file", ("x",), {"data": b"", "extra": [1]}),
    ("c_load_file", (BadRepr(),), {}),
    ("c_load_file", ("x",), {"k": BadRepr()}),
])
def test_refusal_text(name, args, kwargs):
    call_refused(name, *args, **kwargs)


@pytest.mark.parametrize("args", [
    (b"", 2.0, 1, 1, {}),                          # float refused even when whole
    (b"", 1, 2147483648, 1, {}),                   # above the 32-bit range
    (b"", 1, 1, -2147483649, {}),                  # below the 32-bit range
    (b"", 1, 1, "1", {}),
    (b"", 1, 1, np.float64(1.0), {}),              # float subclass
    (bytearray(), 1, 1, 1, {}),                    # bytes argument takes bytes only
    (memoryview(b""), 1, 1, 1, {}),
    (b"", 1, 1, 1, types.MappingProxyType({})),    # dict argument takes dicts only
    (b"", 1, 1, 1, None),
], ids=["float", "int-high", "int-low", "str-int", "float-subclass", "bytearray",
        "memoryview", "mapping", "none-dict"])
def test_conversion_failures(args):
    call_refused("c_decode_lossy", *args)


@pytest.mark.parametrize("name, args", [
    ("c_load_file", (pathlib.Path("x"),)),
    ("c_load_file", ("\udc80",)),                  # str that has no UTF-8 form
    ("c_save_file", ("x", bytearray(b"a"))),
    ("ycocg_inverse", (3,)),                       # no buffer protocol
    ("calculate_checksum", (object(),)),           # NumPy cannot make uint8 of it
])
def test_other_conversion_failures(name, args):
    call_refused(name, *args)


def test_integer_accepts_bool_and_index_objects():
    source = np.arange(2 * 16 * 2 * 16, dtype=np.float32).reshape(2, 16, 2, 16)
    target = np.zeros((1, 16, 1, 16), np.float32)
    ruxa_cpp.tile_copy(source, target, True, One(), True, np.int64(2), 2)
    np.testing.assert_array_equal(target[0, :, 0, :], source[1, :, 1, :])


@pytest.mark.parametrize("path_type", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_text_argument_kinds(tmp_path, path_type):
    class Payload(bytes):
        pass

    path = path_type(str(tmp_path / "f\u00e9.bin"))
    ruxa_cpp.c_save_file(path, Payload(b"\x00ruxa\xff"))
    assert ruxa_cpp.c_load_file(path) == b"\x00ruxa\xff"
    assert (tmp_path / "f\u00e9.bin").read_bytes() == b"\x00ruxa\xff"


def test_dict_subclass_is_accepted():
    plane = np.zeros((1, 16, 16), np.float32)
    assert (ruxa_cpp.c_encode_lossy(plane, 1, 0, "x", collections.OrderedDict())
            == ruxa_cpp.c_encode_lossy(plane, 1, 0, "x", {}))


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("make, changes", [
    (lambda: np.array([1, 2, 3], np.uint8), True),
    (lambda: np.array([1, 2, 3], np.uint8).view(Sub), True),   # viewed as a plain array
    (lambda: [1, 2, 3], False),                                # temporary copy
    (lambda: np.array([1, 2, 3], np.int16), False),
    (lambda: np.array([1, 2, 3], np.float64), False),
])
def test_array_convention_in_place_only_for_matching_type(make, changes):
    t = make()
    before = list(np.asarray(t))
    ruxa_cpp.block_xor(t, np.array([7, 7, 7], np.uint8))
    assert list(np.asarray(t)) == ([1 ^ 7, 2 ^ 7, 3 ^ 7] if changes else before)


def test_non_native_byte_order_runs_on_a_copy():
    a = np.array([[[10, 20, 30]]], dtype=">i4")
    ruxa_cpp.ycocg_forward(a)
    np.testing.assert_array_equal(a, [[[10, 20, 30]]])


def test_read_only_arrays_are_accepted_by_readers():
    header = np.arange(17, dtype=np.uint8)
    header.flags.writeable = False
    ruxa_cpp.parse_header(header)
    assert ruxa_cpp.calculate_checksum(header) == sum(range(17))


# --- import behaviour ---

def test_second_import_yields_the_same_objects(monkeypatch):
    first = {name: getattr(ruxa_cpp, name) for name in NAMES}
    monkeypatch.delitem(sys.modules, "ruxa_cpp")
    again = importlib.import_module("ruxa_cpp")
    assert again is ruxa_cpp
    for name in NAMES:
        assert getattr(again, name) is first[name]


def test_import_and_non_array_functions_without_numpy(tmp_path):
    code = """
        import array, sys
        from importlib.machinery import PathFinder

        tried = []

        class NoNumpy:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    tried.append(name)
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoNumpy)
        import ruxa_cpp
        path = sys.argv[1]
        ruxa_cpp.c_save_file(path, b"abc")
        assert ruxa_cpp.c_load_file(path) == b"abc"
        pixels = array.array("f", [10.0, 1.0, 2.0])
        ruxa_cpp.ycocg_inverse(pixels)
        assert pixels.tolist() == [10.0, 11.0, 9.0], pixels
        assert tried == [], tried
        try:
            ruxa_cpp.calculate_checksum(b"abc")
        except ImportError as e:
            print(type(e).__name__, e.name)
        else:
            print("no error")
    """
    proc = run_python(sys.executable, code, str(tmp_path / "f.bin"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ModuleNotFoundError numpy\n"


def test_import_does_not_load_numpy():
    proc = run_python(sys.executable, "import sys, ruxa_cpp; print('numpy' in sys.modules)")
    assert (proc.returncode, proc.stdout) == (0, "False\n"), proc.stderr


@pytest.mark.parametrize("main_first", [False, True])
def test_subinterpreter_import_is_refused_at_once(main_first):
    code = f"""
        import _xxsubinterpreters as interpreters
        if {main_first}:
            import ruxa_cpp
        try:
            interpreters.run_string(interpreters.create(), "import ruxa_cpp")
        except interpreters.RunFailedError as e:
            print(e)
        import ruxa_cpp
        print(ruxa_cpp.calculate_checksum([97, 98, 99]))
    """
    proc = subprocess.run([sys.executable, "-I", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "<class 'ImportError'>: module ruxa_cpp does not support loading in subinterpreters",
        "294",
    ]


def find_interpreter(minor):
    """A CPython 3.<minor> binary: the newest pyenv has installed, else one on
    PATH; each candidate must run and report that version. None if none does."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        found = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=60)
        root = found.stdout.strip() if found.returncode == 0 else None
    candidates = []
    if root:
        installed = pathlib.Path(root, "versions").glob(f"3.{minor}.*/bin/python3.{minor}")
        candidates += sorted(installed, key=lambda p: [int(x) if x.isdigit() else -1
                                                        for x in p.parts[-3].split(".")],
                             reverse=True)
    if shutil.which(f"python3.{minor}"):
        candidates.append(shutil.which(f"python3.{minor}"))
    for exe in candidates:
        try:
            ran = subprocess.run([str(exe), "-c", "import sys; print(sys.version_info[1])"],
                                 capture_output=True, text=True, timeout=60)
        except OSError:
            continue
        if ran.returncode == 0 and ran.stdout.strip() == str(minor):
            return str(exe)
    return None


# Python 3.10 lacks symbols the module references, so with the interpreter's
# default eager binding the dynamic loader refuses the file before the entry
# point runs; lazy binding lets the entry point's version check speak.
@pytest.mark.parametrize("minor, lazy", [(10, True), (12, False)], ids=["3.10", "3.12"])
def test_other_interpreter_is_refused(minor, lazy):
    exe = find_interpreter(minor)
    if exe is None:
        pytest.skip(f"no Python 3.{minor} is installed")
    code = """
        import importlib.machinery, importlib.util, os, sys
        if sys.argv[2] == "lazy":
            sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("ruxa_cpp", sys.argv[1])
        found = importlib.util.spec_from_file_location("ruxa_cpp", sys.argv[1], loader=loader)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as e:
            print(type(e).__name__)
            print(e)
            print(sys.version)
    """
    proc = run_python(exe, code, SO_PATH, "lazy" if lazy else "eager")
    assert proc.returncode == 0, proc.stderr
    kind, message, version = proc.stdout.rstrip("\n").split("\n")
    assert kind == "ImportError"
    assert message == ("Python version mismatch: module was compiled for Python 3.11, but the "
                       f"interpreter version is incompatible: {version}.")


# --- native symbols and native callers ---

EXPORTS = {
    "PyInit_ruxa_cpp", "ycocg_forward_raw", "ycocg_inverse_raw", "haar_2d_raw",
    "ihaar_2d_raw", "calculate_checksum_raw", "block_xor_raw",
    "calculate_frame_diff_raw(unsigned char const*, unsigned char const*, float*, unsigned long)",
    "process_channel_to_bands(float const*, int, int, ChannelBands&, float, float, float)",
}
STD_PREFIXES = ("std::", "typeinfo for std::", "typeinfo name for std::")


def test_exported_symbols():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", SO_PATH],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    names = {line.split(" ", 2)[2] for line in out.splitlines() if line.strip()}
    assert {n for n in names if not n.startswith(STD_PREFIXES)} == EXPORTS


def test_liblzma_symbols_are_those_of_release_5_2():
    # Long-term-support systems still ship liblzma 5.2: the module must not
    # need a symbol that came later.
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--undefined-only", SO_PATH],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    versions = {line.rsplit("@", 1)[1] for line in out.split() if "@XZ_" in line}
    assert versions and versions <= {"XZ_5.0", "XZ_5.2"}


def test_thread_local_storage_needs_no_allocation():
    # Storage in the static TLS block exists in every thread; storage reached
    # through __tls_get_addr is allocated on a thread's first use, and the C
    # library ends the process when it cannot (tests/test_out_of_memory.py).
    # The sanitizer build keeps the shared C++ runtime, whose storage is not
    # the module's.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer build uses the shared C++ runtime")
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")

    def readelf(*options):
        return subprocess.run(["readelf", "-W", *options, SO_PATH], capture_output=True,
                              text=True, check=True, timeout=60).stdout

    assert "STATIC_TLS" in readelf("-d")
    assert "DTPMOD64" not in readelf("-r")  # what every dynamic access needs
    assert "libstdc++" not in readelf("-d")


# Other extension modules, several of them pybind11 modules on the shared C++
# runtime, imported before or after this one; then C++ exceptions of each
# become their Python exceptions, on the main thread and on a new one.
BESIDE_OTHERS_CHILD = r"""
import sys
import threading

import numpy as np


def import_others():
    import PIL.Image  # noqa: F401
    import scipy.ndimage  # noqa: F401
    import skimage.filters  # noqa: F401
    from matplotlib import _image, ft2font  # noqa: F401


if sys.argv[1] == "others-first":
    import_others()
import ruxa_cpp

if sys.argv[1] == "module-first":
    import_others()
from matplotlib import _image, ft2font

CASES = [
    (lambda: ruxa_cpp.c_load_file("/nonexistent/file"), RuntimeError),
    (lambda: ruxa_cpp.haar_level(np.zeros((2, 2), np.float32)), ValueError),
    (lambda: _image.resample(np.zeros((2, 2)), np.zeros((3, 3, 7)), np.eye(3)), ValueError),
    (lambda: ft2font.FT2Font("/nonexistent/font.ttf"), FileNotFoundError),
]


def run_cases():
    for _ in range(2):
        for call, error in CASES:
            try:
                call()
            except error:
                continue
            raise AssertionError(f"{call} did not raise {error.__name__}")


run_cases()
failures = []
thread = threading.Thread(target=lambda: failures.append(run_cases()))
thread.start()
thread.join()
print(ruxa_cpp.calculate_checksum(np.arange(10, dtype=np.uint8)), failures)
"""


@pytest.mark.parametrize("order", ["others-first", "module-first"])
def test_imports_and_exceptions_beside_other_extension_modules(order):
    pytest.importorskip("matplotlib")
    pytest.importorskip("skimage")
    done = subprocess.run([sys.executable, "-c", BESIDE_OTHERS_CHILD, order],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["45", "[None]"], done.stdout


def test_native_program_links_and_calls_the_kernels(tmp_path):
    if shutil.which("g++") is None:
        pytest.skip("g++ is not installed")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("no shared libpython to resolve the module's interpreter symbols")
    libdir = sysconfig.get_config_var("LIBDIR")
    exe = tmp_path / "use_kernels"
    build = subprocess.run(
        ["g++", "-std=c++17", "-Wall", "-Werror", f"-I{ROOT / 'include'}",
         str(ROOT / "tests" / "native" / "use_kernels.cpp"), SO_PATH,
         f"-L{libdir}", "-Wl,--no-as-needed",
         f"-lpython{sysconfig.get_config_var('LDVERSION')}", f"-Wl,-rpath,{libdir}",
         "-o", str(exe)],
        capture_output=True, text=True, timeout=120)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
