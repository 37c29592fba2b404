#!/usr/bin/env bash
# Build the liblzma that the wheels bundle, from Debian's source package:
#
#   tools/build_liblzma.sh PREFIX      build it into PREFIX and print PREFIX
#   tools/build_liblzma.sh --version   print the upstream version it builds
#
# The source is xz-utils at the pinned revision below, from the trixie suite of
# the Debian archive that this machine's own apt configuration names, fetched
# under PREFIX.work with /etc/apt left as it is (tools/debian_source.sh). Only the
# shared library, its headers and its licence files are installed (no
# programs, no translations); about a minute on two cores. A PREFIX that
# already holds this revision is reused as it is.
#
# CC names the C compiler (default cc); CFLAGS default to -O2. The release
# script compiles with the compiler of an older system through a wrapper.
# liblzma is 0BSD-licensed (PREFIX/share/licenses/liblzma/COPYING.0BSD).
set -euo pipefail

SUITE=trixie
PACKAGE=xz-utils
REVISION=5.8.1-1+deb13u1   # carries Debian's fix to lzma_index_append
UPSTREAM=${REVISION%%-*}

if [ "${1:-}" = --version ]; then
    echo "$UPSTREAM"
    exit 0
fi
if [ $# -ne 1 ]; then
    echo "usage: tools/build_liblzma.sh PREFIX | --version" >&2
    exit 2
fi
PREFIX=$(realpath -m "$1")
STAMP=$PREFIX/.built-from
if [ "$(cat "$STAMP" 2>/dev/null)" = "$PACKAGE $REVISION" ]; then
    echo "$PREFIX"
    exit 0
fi
WORK=$PREFIX.work
LOG=$WORK/build.log
rm -rf "$PREFIX" "$WORK"
. "$(dirname "$0")/debian_source.sh"
debian_source "$SUITE" "$PACKAGE" "$REVISION" "$WORK" xz

# Only liblzma: no programs, scripts, translations or documents.
(
    cd "$WORK/src/xz"
    CC=${CC:-cc} CFLAGS=${CFLAGS:--O2} ./configure --prefix="$PREFIX" \
        --enable-shared --disable-static --disable-xz --disable-xzdec --disable-lzmadec \
        --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls &&
    make -j"$(nproc)" -C src/liblzma &&
    make -C src/liblzma install
) >>"$LOG" 2>&1 || { tail -30 "$LOG" >&2; exit 1; }
rm -f "$PREFIX"/lib/liblzma.la
mkdir -p "$PREFIX/share/licenses/liblzma"
cp "$WORK/src/xz/COPYING" "$WORK/src/xz/COPYING.0BSD" "$PREFIX/share/licenses/liblzma/"
echo "$PACKAGE $REVISION" >"$STAMP"
rm -rf "$WORK"
echo "$PREFIX"
