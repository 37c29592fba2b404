"""Type information for the ruxa_cpp extension module.

Every function takes its arguments by position only. Array arguments accept
anything NumPy can turn into an array of the stated element type; in-place
arguments are typed as arrays of exactly that element type, because any other
value is converted into a temporary copy and the write never reaches the
caller.
"""

from typing import Any, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import Buffer

# Path and preset arguments: a str is passed as its UTF-8 encoding, bytes and
# bytearray unchanged.
_Text = str | bytes | bytearray

# Pixel transforms
def ycocg_forward(a: NDArray[np.int32], /) -> None: ...
# NumPy arrays only declare the buffer protocol to type checkers from Python
# 3.12 on, hence the explicit float32 array.
def ycocg_inverse(b: Buffer | NDArray[np.float32], /) -> None: ...
def haar_level(
    b: ArrayLike, /
) -> tuple[
    NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]
]: ...
def ihaar_level(
    LL: ArrayLike, HL: ArrayLike, LH: ArrayLike, HH: ArrayLike, /
) -> NDArray[np.float32]: ...
def tile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None: ...
def untile_copy(
    source: ArrayLike,
    target: NDArray[np.float32],
    ty: SupportsIndex,
    tx: SupportsIndex,
    tile_size: SupportsIndex,
    gh: SupportsIndex,
    gw: SupportsIndex,
    /,
) -> None: ...

# Prediction filters
def paeth_filter(
    arr: ArrayLike,
    left: ArrayLike,
    above: ArrayLike,
    above_left: ArrayLike,
    out: NDArray[np.int16],
    /,
) -> None: ...
def select_best_filters(
    r0: ArrayLike, r1: ArrayLike, r2: ArrayLike, r3: ArrayLike, /
) -> NDArray[np.uint8]: ...

# Band codec
def c_encode_lossy(
    input: ArrayLike,
    chans: SupportsIndex,
    quality: SupportsIndex,
    preset: _Text,
    meta: dict[Any, Any],
    /,
) -> bytes: ...
def c_decode_lossy(
    data_bytes: bytes,
    w: SupportsIndex,
    h: SupportsIndex,
    chans: SupportsIndex,
    meta: dict[Any, Any],
    /,
) -> NDArray[np.uint8]: ...

# Container support
def parse_header(d: ArrayLike, /) -> tuple[int, int, int, int]: ...
def calculate_checksum(d: ArrayLike, /) -> int: ...
def block_xor(t: NDArray[np.uint8], s: ArrayLike, /) -> None: ...
def calculate_frame_diff(p: ArrayLike, c: ArrayLike, d: NDArray[np.float32], /) -> None: ...
def c_save_file(path: _Text, data: bytes, /) -> None: ...
def c_load_file(path: _Text, /) -> bytes: ...
