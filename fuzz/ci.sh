#!/usr/bin/env bash
# Fuzzing, runnable on a fresh machine.
#
#   fuzz/ci.sh            build the ASan+UBSan+libFuzzer module and the native
#                         decoder-core targets, fuzz every target
#   fuzz/ci.sh build      only build them (into $FUZZ_BUILD, default build/fuzz)
#   fuzz/ci.sh fuzz       only fuzz (needs a previous build)
#
# FUZZ_SECONDS (default 60) bounds each target; FUZZ_SEED (default 1) fixes
# the mutation sequence so that a run repeats. A crash, a sanitizer report,
# a timeout or an out-of-memory stop fails the script; the offending input is
# kept as $FUZZ_BUILD/artifacts/<target>-crash-* and can be replayed with
#   PYTHONPATH=fuzz python3 fuzz/fuzz_<target>.py --replay FILE
# against any build of the module, or for the native targets with
#   $FUZZ_BUILD/fuzz_decoder_core FILE  (or fuzz_decoder_threads)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

PY=${PYTHON:-python3}
PYBIN=$("$PY" -c 'import sys; print(sys.executable)')  # the real binary, not a shim
FUZZ_BUILD=${FUZZ_BUILD:-$ROOT/build/fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
VENV=$ROOT/.venv-fuzz

ensure_clang() {
    if ! command -v clang++ >/dev/null 2>&1; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
    fi
}

ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$PYBIN" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    # atheris 3.0.0 is the last release with CPython 3.11 wheels.
    "$VENV/bin/python" -m pip install --quiet "atheris==3.0.0" numpy "pybind11>=3.0.2,<4"
    if ! command -v cmake >/dev/null 2>&1; then
        "$VENV/bin/python" -m pip install --quiet "cmake>=3.18"
    fi
}

build() {
    ensure_clang
    ensure_venv
    export PATH="$VENV/bin:$PATH"
    cmake -S "$ROOT" -B "$FUZZ_BUILD" \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
        -DPython_EXECUTABLE="$VENV/bin/python" \
        -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
    cmake --build "$FUZZ_BUILD" -j"$(nproc)" >/dev/null
    ls "$FUZZ_BUILD"/ruxa_cpp*.so >/dev/null
    build_core
}

ensure_liblzma() {
    if [ ! -e /usr/include/lzma.h ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq liblzma-dev >/dev/null
    fi
}

# The decoder core needs no interpreter: libFuzzer binaries over the codec's
# core (CMakeLists.txt, RUXA_DRIVERS), built with clang in a CMake build of
# their own ($FUZZ_BUILD/native) and placed in $FUZZ_BUILD. fuzz_decoder_core
# keeps the codec's thresholds, so that small work stays on the calling
# thread; for fuzz_decoder_threads work of any size goes to the workers, and
# small layers are mapped buffers and small coder memory is reused.
build_core() {
    ensure_clang
    ensure_liblzma
    cmake -S "$ROOT" -B "$FUZZ_BUILD/native" \
        -DRUXA_PYTHON=OFF -DRUXA_DRIVERS=ON \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE= \
        -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
        -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$FUZZ_BUILD" >/dev/null
    cmake --build "$FUZZ_BUILD/native" -j"$(nproc)" \
        --target fuzz_decoder_core fuzz_decoder_threads >/dev/null
}

# run_core NAME PROCESSES: replays the large seeds (fuzz/corpus/core-large:
# hundreds of milliseconds each, too slow to mutate) through
# $FUZZ_BUILD/fuzz_NAME, then fuzzes it for FUZZ_SECONDS from the small seeds
# in PROCESSES processes at once, each with a seed of its own (FUZZ_SEED, the
# next one, ...) and a corpus of its own, and prints their executions and rate.
run_core() {
    local name=$1 processes=$2
    local log=$FUZZ_BUILD/fuzz-$name.log rc=0 p
    mkdir -p "$FUZZ_BUILD/artifacts"
    local options=(-timeout=30 -rss_limit_mb=2048 -artifact_prefix="$FUZZ_BUILD/artifacts/$name-")
    local -x ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
    local -x UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    "$FUZZ_BUILD/fuzz_$name" "${options[@]}" "$ROOT"/fuzz/corpus/core-large/* >"$log" 2>&1 || rc=$?
    local pids=()
    if [ "$rc" -eq 0 ]; then
        for ((p = 0; p < processes; p++)); do
            mkdir -p "$FUZZ_BUILD/corpus-$name-$p"
            "$FUZZ_BUILD/fuzz_$name" "${options[@]}" -seed=$((${FUZZ_SEED:-1} + p)) \
                -max_total_time="$FUZZ_SECONDS" -max_len=8192 -print_final_stats=1 \
                "$FUZZ_BUILD/corpus-$name-$p" "$ROOT/fuzz/corpus/core" >"$log.$p" 2>&1 &
            pids+=($!)
        done
        for p in "${pids[@]}"; do wait "$p" || rc=$?; done
    fi
    if [ "$rc" -ne 0 ]; then
        grep -hE "ERROR|runtime error|SUMMARY|Test unit written|allowance" "$log"* | head -20 >&2 ||
            true
        echo "fuzz_$name: FAILED (exit $rc), logs: $log*" >&2
        return 1
    fi
    # The executions of each process, then their sum and its rate.
    awk -v name="fuzz_$name" -v seconds="$FUZZ_SECONDS" '
        /^stat::number_of_executed_units:/ { each = each (n ? " + " : "") $2; total += $2; n++ }
        END { printf "%s: %d executions in %d s (%s), %d per second, no crash\n",
                     name, total, seconds, each, total / seconds }' "$log".*
}

# run_target NAME: fuzzes fuzz/fuzz_NAME.py for FUZZ_SECONDS, starting from the
# committed seeds, and prints the number of executions.
run_target() {
    local name=$1
    local site asan corpus log
    site=$("$VENV/bin/python" -c 'import atheris, os; print(os.path.dirname(os.path.dirname(atheris.__file__)))')
    asan=$site/asan_with_fuzzer.so
    corpus=$FUZZ_BUILD/corpus-$name
    log=$FUZZ_BUILD/fuzz-$name.log
    mkdir -p "$corpus" "$FUZZ_BUILD/artifacts"
    local rc=0
    PYTHONPATH="$FUZZ_BUILD:$ROOT/fuzz" LD_PRELOAD="$asan" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=1024 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$VENV/bin/python" -W ignore "$ROOT/fuzz/fuzz_$name.py" \
        -seed="${FUZZ_SEED:-1}" -max_total_time="$FUZZ_SECONDS" -timeout=30 -max_len=8192 -rss_limit_mb=4096 \
        -artifact_prefix="$FUZZ_BUILD/artifacts/$name-" \
        "$corpus" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
    if ! grep -q "ruxa_cpp from $FUZZ_BUILD/" "$log"; then
        echo "fuzz_$name: the sanitizer build of ruxa_cpp was not the one imported" >&2
        rc=1
    fi
    local runs seconds
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$log" | tail -1)
    if [ "$rc" -ne 0 ]; then
        grep -E "ERROR|runtime error|SUMMARY|Test unit written|Traceback" "$log" | head -20 >&2 || true
        echo "fuzz_$name: FAILED (exit $rc), log: $log" >&2
        return 1
    fi
    read -r runs seconds <<<"${runs:-0 0}"
    echo "fuzz_$name: $runs executions in $seconds s, $((runs / (seconds > 0 ? seconds : 1)))" \
        "per second, no crash"
}

fuzz() {
    local failed=0
    for target in decode calls; do
        run_target "$target" || failed=1
    done
    # The calling-thread target runs in two processes, one per core of the CI
    # machine; the threaded one in one, its workers taking the other core.
    run_core decoder_core 2 || failed=1
    run_core decoder_threads 1 || failed=1
    return $failed
}

case "${1:-all}" in
    build) build ;;
    fuzz) ensure_venv; fuzz ;;
    all) build; fuzz ;;
    *) echo "usage: $0 [all|build|fuzz]" >&2; exit 2 ;;
esac
