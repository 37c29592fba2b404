"""The image-loading rule shared by the example scripts.

read_image(source) opens a file (a path, or its bytes) with Pillow and
returns its samples as an (h, w, channels) uint8 array, the same way for
every script:

    file                                channels        note
    grey (also 1-bit)                   1  grey         -
    grey + alpha                        2  grey, alpha  said in the layout name
    RGB, palette, CMYK, YCbCr ...       3  R, G, B      -
    RGBA, palette with transparency     4  R, G, B, A   -
    16 bits per sample (any of these)   as above        scaled to 8 bits, with a warning
    32-bit integer or float samples     refused         -

The codec decodes to 8-bit samples, so 16-bit samples are scaled to 8 bits
(v * 255 / 65535, rounded) rather than clipped; the warning says so.
"""

import io
import os
import sys

import numpy as np

LAYOUTS = {1: "grey", 2: "grey + alpha", 3: "RGB", 4: "RGBA"}


class ImageRefused(Exception):
    """The file cannot be read, or its samples cannot be encoded; the text says why."""


class LoadedImage:
    """Samples (h, w, channels) uint8, the layout's name, the warnings to show, and
    whether the samples are the 8-bit scaling of the file's 16-bit ones."""

    def __init__(self, pixels, warnings, scaled16=False):
        self.pixels = pixels
        self.warnings = warnings
        self.scaled16 = scaled16

    @property
    def layout(self):
        return layout_name(self.pixels.shape[2])


def layout_name(chans):
    """What the channels are, e.g. "grey + alpha (2 channels)"."""
    return f"{LAYOUTS[chans]} ({chans} channel{'s' if chans > 1 else ''})"


def _scale16(wide):
    return ((wide.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)


def read_image(source):
    """A LoadedImage of `source`, a path or the bytes of a file; ImageRefused if it
    cannot be read or holds 32-bit samples."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise ImageRefused("Pillow is not installed: run 'pip install Pillow' "
                           "to read image files") from None
    warnings = []
    try:
        with Image.open(io.BytesIO(source) if isinstance(source, bytes) else source) as im:
            # Pillow reads 16-bit colour as 8-bit RGB(A) or LA, and 16-bit grey
            # as mode "I;16" (or "I"); the raw mode of the file's tiles tells.
            sixteen = im.mode.startswith("I;16") or any(";16" in str(tile.args)
                                                         for tile in im.tile)
            if im.mode.startswith("I;16") or (im.mode == "I" and sixteen):
                pixels = _scale16(np.asarray(im))
            elif im.mode in ("I", "F"):
                raise ImageRefused("its samples are 32-bit "
                                   f"{'integers' if im.mode == 'I' else 'floats'}; "
                                   "save it with 8 or 16 bits per sample")
            else:
                if im.mode == "1":
                    im = im.convert("L")
                elif im.mode == "La":
                    im = im.convert("LA")
                elif im.mode == "PA" or (im.mode == "P" and "A" in im.palette.mode):
                    im = im.convert("RGBA")
                elif im.mode == "P":
                    im = im.convert("RGBA" if "transparency" in im.info else "RGB")
                elif im.mode not in ("L", "LA", "RGB", "RGBA"):
                    im = im.convert("RGBA" if "A" in im.getbands() else "RGB")
                pixels = np.asarray(im, dtype=np.uint8)
    except ImageRefused:
        raise
    except UnidentifiedImageError:
        raise ImageRefused("not an image file that Pillow can read") from None
    except OSError as err:  # missing, unreadable, damaged or truncated
        raise ImageRefused(str(err) or type(err).__name__) from None
    except Exception as err:  # a decompression bomb, a malformed header
        raise ImageRefused(f"{type(err).__name__}: {err}") from None
    if sixteen:
        warnings.append("16 bits per sample; scaled to 8 bits, the depth the codec "
                        "decodes to and these examples store")
    if pixels.ndim == 2:
        pixels = pixels[:, :, None]
    if pixels.shape[2] == 2:
        warnings.append("grey + alpha: kept as two channels, grey then alpha")
    return LoadedImage(np.ascontiguousarray(pixels), warnings, sixteen)


# Extensions of the formats Pillow writes without loss, and the modes it writes in each.
LOSSLESS_FORMATS = {".png": "PNG", ".tif": "TIFF", ".tiff": "TIFF", ".bmp": "BMP"}


def load_or_exit(path, verb):
    """A LoadedImage: the file at `path` read by read_image, its warnings printed
    on stderr, or the astronaut when `path` is None. A refused file or a missing
    scikit-image ends the program with one line ("cannot VERB PATH: reason")."""
    if path is None:
        try:
            from skimage import data
        except ImportError:
            sys.exit("scikit-image is not installed: pass --image PATH "
                     "or run 'pip install scikit-image'")
        return LoadedImage(data.astronaut(), [])
    try:
        loaded = read_image(path)
    except ImageRefused as err:
        sys.exit(f"cannot {verb} {path}: {err}")
    for warning in loaded.warnings:
        print(f"warning: {path}: {warning}", file=sys.stderr)
    return loaded


def check_output_path(path, chans=None):
    """None if the decoded image (of `chans` channels, when known) can be written
    losslessly at `path`, else why not. Checked before any work, so that nothing
    is computed in vain."""
    folder = os.path.dirname(os.path.abspath(path))
    ext = os.path.splitext(path)[1].lower()
    if not os.path.isdir(folder):
        return f"the folder {folder} does not exist"
    if ext in (".jpg", ".jpeg", ".jpe", ".jfif"):
        return ("JPEG is lossy: it would recompress the decoded image; "
                "write .png, .tif or .bmp instead")
    if ext not in LOSSLESS_FORMATS:
        return (f"cannot tell a lossless format from {ext or 'no extension'!r}: "
                "write .png, .tif or .bmp")
    if chans is None:
        return None
    from PIL import Image
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[chans]
    probe = Image.new(mode, (2, 1), (7,) * chans if chans > 1 else 7)
    buf = io.BytesIO()
    try:
        probe.save(buf, format=LOSSLESS_FORMATS[ext])
        with Image.open(buf) as back:
            kept = back.mode == mode
    except (OSError, ValueError, KeyError):
        kept = False
    if not kept:
        return (f"{LOSSLESS_FORMATS[ext]} does not keep the {chans} channels of a "
                f"{LAYOUTS[chans]} image; write .png")
    return None
