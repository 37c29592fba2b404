#!/usr/bin/env bash
# Copy the LZMA SDK's C encoder and match finders into a folder, for the
# match-finder prototype (build.sh); nothing of it reaches the module:
#
#   bench/lzma_mt/fetch_sdk.sh DIR
#
# from Debian's source package 7zip at the pinned revision below (the trixie
# suite of the archive this machine's apt configuration names; /etc/apt is
# left as it is, tools/debian_source.sh). Only the LZMA and LZMA2 encoders,
# the match finders (one-thread and multithreaded), the thread and CPU
# helpers they call and their headers are taken: files whose headers put
# them in the public domain, which the script checks. DIR/SOURCE names the
# revision; a DIR that already holds it is kept as it is.
set -euo pipefail

SUITE=trixie
PACKAGE=7zip
REVISION=25.01+dfsg-1~deb13u2
FILES=(7zTypes.h 7zWindows.h Compiler.h CpuArch.c CpuArch.h LzFind.c LzFind.h LzFindMt.c
       LzFindMt.h LzFindOpt.c LzHash.h Lzma2Enc.c Lzma2Enc.h LzmaEnc.c LzmaEnc.h Precomp.h
       Threads.c Threads.h)

if [ $# -ne 1 ]; then
    echo "usage: bench/lzma_mt/fetch_sdk.sh DIR" >&2
    exit 2
fi
DIR=$(realpath -m "$1")
if [ "$(head -1 "$DIR/SOURCE" 2>/dev/null)" = "$PACKAGE $REVISION" ]; then
    exit 0
fi
WORK=$DIR.work
rm -rf "$DIR" "$WORK"
. "$(dirname "$0")/../../tools/debian_source.sh"
debian_source "$SUITE" "$PACKAGE" "$REVISION" "$WORK" sdk
mkdir -p "$DIR"
for f in "${FILES[@]}"; do
    if ! grep -q "Public domain" <<<"$(head -3 "$WORK/src/sdk/C/$f")"; then
        echo "$f does not say it is in the public domain" >&2
        exit 1
    fi
    cp "$WORK/src/sdk/C/$f" "$DIR/"
done
{
    echo "$PACKAGE $REVISION"
    echo "C files of the LZMA SDK, each placed in the public domain by its author (see"
    echo "the head of each file)."
} >"$DIR/SOURCE"
rm -rf "$WORK"
