#!/usr/bin/env bash
# Build the match-finder prototype (prototype.cpp) into build/lzma_mt: the
# LZMA SDK's encoder files (fetch_sdk.sh) and liblzma, the one in
# $CMAKE_PREFIX_PATH when set (tools/build_liblzma.sh), else the system's.
set -euo pipefail
cd "$(dirname "$0")/../.."
SDK=build/lzma_sdk
OUT=build/lzma_mt
bash bench/lzma_mt/fetch_sdk.sh "$SDK"
mkdir -p "$OUT"
LZMA=()
if [ -n "${CMAKE_PREFIX_PATH:-}" ]; then
    LZMA=(-I"$CMAKE_PREFIX_PATH/include" -L"$CMAKE_PREFIX_PATH/lib"
          -Wl,-rpath,"$CMAKE_PREFIX_PATH/lib")
fi
for f in "$SDK"/*.c; do
    name=$(basename "$f" .c)
    # One LZMA2 block: the match finder's threads are the encoder's only ones.
    define=()
    [ "$name" = Lzma2Enc ] && define=(-DZ7_ST)
    cc -O2 "${define[@]}" -c "$f" -o "$OUT/$name.o"
done
c++ -std=c++17 -O2 -Wall -Wextra -I"$SDK" "${LZMA[@]}" bench/lzma_mt/prototype.cpp \
    "$OUT"/*.o -llzma -lpthread -o "$OUT/prototype"
echo "$OUT/prototype"
