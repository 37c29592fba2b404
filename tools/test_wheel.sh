#!/usr/bin/env bash
# Test a built wheel as a user gets it:
#
#   tools/test_wheel.sh WHEEL [VENV]
#
# installs WHEEL with its test extra in a fresh virtual environment (VENV,
# default .venv-wheel), checks that the imported module is the installed one
# and that it maps the liblzma bundled beside it and no other, of the version
# tools/build_liblzma.sh builds, runs the test suite against it and prints the
# wheel's tag and size. PYTHON names the interpreter (default python3).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: tools/test_wheel.sh WHEEL [VENV]" >&2
    exit 2
fi
WHEEL=$(realpath "$1")
cd "$(dirname "$0")/.."
VENV=${2:-.venv-wheel}
PY=${PYTHON:-python3}
PYBIN=$("$PY" -c 'import sys; print(sys.executable)')  # the real binary, not a shim

rm -rf "$VENV"
"$PYBIN" -m venv "$VENV"
"$VENV/bin/python" -m pip install --quiet --upgrade pip
"$VENV/bin/python" -m pip install --quiet "$WHEEL[test]"

# -I: the current directory is not searched, so only the installed module can load.
"$VENV/bin/python" -I - "$(bash tools/build_liblzma.sh --version)" <<'PYEOF'
import ctypes
import os
import sys

import ruxa_cpp

module = os.path.realpath(ruxa_cpp.__file__)
if not module.startswith(os.path.realpath(sys.prefix) + os.sep):
    sys.exit(f"ruxa_cpp was loaded from {module}, not from the wheel installed in {sys.prefix}")
bundled = os.path.realpath(os.path.join(os.path.dirname(module), "ruxa_cpp.libs"))
with open("/proc/self/maps") as maps:
    fields = (line.split(maxsplit=5) for line in maps)
    mapped = {f[5].rstrip("\n") for f in fields if len(f) == 6}
lzma = sorted(p for p in mapped if os.path.basename(p).startswith("liblzma"))
others = [p for p in lzma if os.path.dirname(p) != bundled]
if not lzma or others:
    sys.exit(f"the module must map only a liblzma from {bundled}; it maps {lzma or 'none'}")
version_string = ctypes.CDLL(lzma[0]).lzma_version_string
version_string.restype = ctypes.c_char_p
version = version_string().decode()
if version != sys.argv[1]:
    sys.exit(f"the bundled {os.path.basename(lzma[0])} is liblzma {version}, not {sys.argv[1]}")
print(f"the module maps the bundled {os.path.basename(lzma[0])} (liblzma {version}) and no other")
PYEOF

(. "$VENV/bin/activate" && python -m pytest -q)
echo "tested $(basename "$WHEEL") ($(($(stat -c %s "$WHEEL") / 1024)) KiB)"
