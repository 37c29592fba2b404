"""Pairs of files that keep one encoded image, shared by batch_encode.py and
encode_image.py --save; run as a script, it checks the pairs it is given.

    python examples/stream_pairs.py streams/photo.png streams/other.png.rxl

A pair is NAME.rxl, the stream as c_encode_lossy returns it, and NAME.json,
what decoding needs (width, height, channels, quality, preset, bit10), the
stream's length ("bytes") and its SHA-256 ("sha256"), so that a damaged or
replaced stream is told from the one encoded. Each file is written under a
temporary name and renamed, NAME.json last: a pair whose .json exists was
written whole. The script says for each pair, in one line, that it is whole
and its stream matches its digest, or why not (without decoding it); its exit
status is 0 when every pair is whole, 1 otherwise.
"""

import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import sys

PART = ".part"  # suffix of the temporary names, which start with a dot

# How to decode a pair, for the scripts' --help.
DECODING = """\
to decode a pair NAME.rxl + NAME.json in Python:
  import json, pathlib, ruxa_cpp
  info = json.loads(pathlib.Path("NAME.json").read_text())
  pixels = ruxa_cpp.c_decode_lossy(ruxa_cpp.c_load_file("NAME.rxl"),
                                   info["width"], info["height"], info["channels"],
                                   {"bit10": True} if info["bit10"] else {})
  # pixels: an (height, width, channels) uint8 array"""


def pair_paths(base):
    """(NAME.rxl, NAME.json) of the pair whose common part is `base` (a Path)."""
    return base.with_name(base.name + ".rxl"), base.with_name(base.name + ".json")


def stream_info(width, height, channels, settings, stream):
    """The .json of a stream: its image's size and channels, the encoder's
    settings (quality, preset, bit10), its length and its digest."""
    return {"width": width, "height": height, "channels": channels, **settings,
            "bytes": len(stream), "sha256": hashlib.sha256(stream).hexdigest()}


def write_atomically(path, data):
    """Writes `data` to a temporary name beside `path`, then renames it: `path` is
    either absent, its old content, or the whole of `data`."""
    tmp = path.with_name(f".{path.name}{PART}")
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):  # the folder may refuse this too
            tmp.unlink(missing_ok=True)
        raise


def write_pair(base, stream, info):
    """NAME.rxl, then NAME.json; an older NAME.json goes first, so that a pair
    interrupted half-way is never taken for a whole one."""
    rxl, info_path = pair_paths(base)
    info_path.unlink(missing_ok=True)
    write_atomically(rxl, stream)
    write_atomically(info_path, (json.dumps(info, indent=1) + "\n").encode())


NO_DIGEST = "its .json records no digest of its stream"
DAMAGED = "its stream does not match the digest in its .json"


def stream_mismatch(stream, info):
    """None if `stream` is the one `info` (a pair's .json) describes, else why not:
    NO_DIGEST or DAMAGED."""
    if "sha256" not in info:
        return NO_DIGEST
    if len(stream) != info.get("bytes") or hashlib.sha256(stream).hexdigest() != info["sha256"]:
        return DAMAGED
    return None


def read_pair(base):
    """(info, why) for the pair whose common part is `base`: info is its .json's
    content when that can be read, else None; why is None for a whole pair whose
    stream matches its digest, else why it is not one."""
    rxl, info_path = pair_paths(base)
    try:
        info = json.loads(info_path.read_text())
    except FileNotFoundError:
        return None, "its .json is missing"
    except (OSError, ValueError) as err:
        return None, f"its .json cannot be read ({err})"
    if not isinstance(info, dict):
        return None, "its .json is not an object"
    try:
        stream = rxl.read_bytes()
    except FileNotFoundError:
        return info, "its stream is missing"
    except OSError as err:
        return info, f"its stream cannot be read ({err.strerror})"
    return info, stream_mismatch(stream, info)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, epilog=DECODING,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pairs", nargs="+", type=pathlib.Path, metavar="PAIR",
                        help="a pair, named NAME, NAME.rxl or NAME.json")
    bad = 0
    for path in parser.parse_args(argv).pairs:
        base = path.with_suffix("") if path.suffix in (".rxl", ".json") else path
        why = read_pair(base)[1]
        print(f"{base}: {why or 'whole, its stream matches its digest'}")
        bad += why is not None
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
