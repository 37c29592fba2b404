"""Calls every module function, failing calls included, for LeakSanitizer.

Run against the sanitizer build with the interpreter's own allocations suppressed:

    LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)" \\
    PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \\
    LSAN_OPTIONS=suppressions=fuzz/lsan.supp python fuzz/leak_check.py

Any leak LeakSanitizer reports after the suppressions is the module's own.
"""
import os
import tempfile
from functools import partial

import numpy as np

import ruxa_cpp as r

rng = np.random.default_rng(0)
tmp = tempfile.mkdtemp()
for i in range(200):
    img = rng.random((3, 32, 48), dtype=np.float32) * 255
    s = r.c_encode_lossy(img, 3, i % 16, "Normal", {"bit10": 1} if i % 2 else {})
    r.c_decode_lossy(s, 45, 30, 3, {"bit10": 1} if i % 2 else {})
    for bad in (b"", s[:7], s[:40]):
        try:
            r.c_decode_lossy(bad, 45, 30, 3, {})
        except Exception:
            pass
    b = rng.random((2, 1, 9, 7), dtype=np.float32)
    r.ihaar_level(*r.haar_level(b[..., ::2]))
    a = rng.integers(0, 255, (5, 7, 3)).astype(np.int32)
    r.ycocg_forward(a[:, ::2])
    r.ycocg_inverse(a.astype(np.float32))
    p = [rng.integers(-9, 9, (6, 33), dtype=np.int16) for _ in range(5)]
    r.paeth_filter(*p)
    r.select_best_filters(*p[:4])
    r.select_best_filters(*[q[:, ::2] for q in p[:4]])
    u = rng.integers(0, 255, 100, dtype=np.uint8)
    t = u.copy()
    r.block_xor(t, u[::-1])
    r.calculate_checksum(u[::3])
    r.parse_header(u[::2])
    r.calculate_frame_diff(u, u[::-1], np.empty(100, np.float32))
    img4 = np.zeros((4, 16, 4, 16), np.float32)
    tile = np.zeros((2, 16, 2, 16), np.float32)
    r.tile_copy(img4, tile, 1, 1, 2, 4, 4)
    r.untile_copy(tile, img4[:, :, ::-1], 1, 1, 2, 4, 4)
    f = os.path.join(tmp, "x")
    r.c_save_file(f, s)
    r.c_load_file(f)
    for call in (partial(r.c_load_file, tmp), partial(r.haar_level, np.zeros(3)),
                 partial(r.tile_copy, img4, tile, -1, 0, 1, 1, 1)):
        try:
            call()
        except Exception:
            pass
print("done")
