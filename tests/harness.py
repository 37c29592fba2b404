"""What the test suite and the benchmark (bench/) share besides the NumPy
models: the repository's root and photograph-like test images."""

import os
import pathlib

import numpy as np

F32 = np.float32
ROOT = pathlib.Path(__file__).resolve().parents[1]


def photo_like(side: int, rng: np.random.Generator, chans: int = 3) -> np.ndarray:
    """A (chans, side, side) float32 image of 8-bit values: smooth shading, a
    textured region, edges and sensor-like noise."""
    y = np.linspace(0.0, 1.0, side, dtype=F32)[:, None]
    x = np.linspace(0.0, 1.0, side, dtype=F32)[None, :]
    planes = np.empty((chans, side, side), dtype=F32)
    for c in range(chans):
        p = 128 + 60 * (np.sin(F32(2 * np.pi * (1.3 + 0.2 * c)) * x + c)
                        * np.cos(F32(2 * np.pi * 0.9) * y))
        p += 30 * (y - x)
        p += (12 * np.sin(F32(2 * np.pi * side / 24) * x * (1 + 0.3 * y))
              * np.sin(F32(2 * np.pi * side / 31) * y) * (x > 0.5))
        p += 40 * ((x - 0.3) ** 2 + (y - 0.6) ** 2 < 0.02)
        p += rng.standard_normal((side, side), dtype=F32) * F32(2.0)
        np.clip(np.rint(p, out=p), 0, 255, out=planes[c])
    return planes


def env_with_tests_on_path(**overrides: str) -> dict:
    """os.environ with `overrides` and this folder (the NumPy models, this
    module) first on PYTHONPATH, for child interpreters that import them."""
    path = os.pathsep.join(filter(None, [str(ROOT / "tests"), os.environ.get("PYTHONPATH")]))
    return {**os.environ, **overrides, "PYTHONPATH": path}


def photo_pixels(h: int, w: int, chans: int = 3, seed: int = 0) -> np.ndarray:
    """An (h, w, chans) uint8 image (chans up to 4), as the examples read from
    image files: smooth ramps with noise and saturated corners, so that every
    sample range is reached."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + 2 * y) % 256,
                     (3 * x + y) % 256], axis=-1)[:, :, :chans]
    img = np.clip(base + rng.integers(-20, 21, base.shape), 0, 255).astype(np.uint8)
    img[0, 0], img[-1, -1] = 0, 255
    return img
