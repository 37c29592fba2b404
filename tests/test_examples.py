"""The example scripts and the Python snippets of the documentation, run on small data.

Each script is imported from examples/ and driven through its main(argv),
as a user would run it, or through the functions its recipe is made of.
"""

import ast
import hashlib
import importlib
import io
import json
import lzma
import pathlib
import re
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import models
import ruxa_cpp
from harness import ROOT, photo_pixels

Image = pytest.importorskip("PIL.Image")


@pytest.fixture(scope="module")
def encode_image():
    return importlib.import_module("encode_image")


@pytest.fixture(scope="module")
def lossless():
    return importlib.import_module("lossless")


def write_png16(path, samples):
    """A 16-bit PNG (grey, RGB or RGBA by the last axis) written byte by byte:
    Pillow does not write 16-bit colour."""
    a = np.asarray(samples, dtype=">u2")
    h, w = a.shape[:2]
    colour_type = 0 if a.ndim == 2 else {3: 2, 4: 6}[a.shape[2]]
    raw = b"".join(b"\0" + a[y].tobytes() for y in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, colour_type, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def padded_planes(pixels):
    h, w, _ = pixels.shape
    planes = np.moveaxis(pixels, 2, 0).astype(np.float32)
    return np.pad(planes, ((0, 0), (0, -h % 16), (0, -w % 16)), mode="edge")


# ---------------------------------------------------------------------------
# encode_image.py


@pytest.mark.parametrize("argv, message", [
    (["--sweep", "--quality", "3"], "--quality cannot be combined with --sweep"),
    (["--sweep", "--out", "x.png"], "--out cannot be combined with --sweep"),
    (["--preset", "extreme"], "invalid choice: 'extreme'"),
    (["--preset", ""], "invalid choice: ''"),
    (["--quality", "16"], "invalid choice: 16"),
    (["--plot", "rd.png"], "--plot needs --sweep"),
    (["--out", "/no/such/dir/x.png"], "the folder /no/such/dir does not exist"),
    (["--out", "x.foo"], "cannot tell a lossless format from '.foo'"),
    (["--out", "x.jpg"], "JPEG is lossy: it would recompress the decoded image"),
    (["--out", "x.JPEG"], "JPEG is lossy"),
    (["--sweep", "--plot", "/no/such/dir/rd.png"], "the folder /no/such/dir does not exist"),
    (["--sweep", "--plot", "rd.foo"], "matplotlib cannot write .foo files"),
    (["--save", "x.json"], "--save x.json: give a name ending in .rxl"),
    (["--save", "/no/such/dir/x.rxl"], "the folder /no/such/dir does not exist"),
    (["--sweep", "--save", "x.rxl"], "--save cannot be combined with --sweep"),
])
def test_encode_image_refuses_what_it_cannot_honour(encode_image, capsys, argv, message):
    """Refused before the image is even read (it does not exist)."""
    with pytest.raises(SystemExit) as exit_info:
        encode_image.main(["--image", "unused.png", *argv])
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("chans, out, written", [
    (1, "x.bmp", True), (3, "x.bmp", True), (2, "x.tif", True), (4, "x.tiff", True),
    (2, "x.bmp", False), (4, "x.bmp", False),
])
def test_encode_image_writes_only_what_keeps_every_channel(encode_image, tmp_path, capsys,
                                                          chans, out, written):
    pixels = photo_pixels(9, 20, chans=chans)
    Image.fromarray(pixels[:, :, 0] if chans == 1 else pixels).save(tmp_path / "in.png")
    argv = ["--image", str(tmp_path / "in.png"), "--out", str(tmp_path / out)]
    if written:
        assert encode_image.main(argv) == 0
        with Image.open(tmp_path / out) as im:
            assert len(im.getbands()) == chans
    else:
        with pytest.raises(SystemExit) as exit_info:
            encode_image.main(argv)
        assert exit_info.value.code == 2
        captured = capsys.readouterr()
        assert f"does not keep the {chans} channels" in captured.err
        assert "stream:" not in captured.out  # nothing was encoded
        assert not (tmp_path / out).exists()


@pytest.mark.parametrize("shape", [(5, 7), (5, 7, 3), (5, 7, 4)], ids=["grey", "RGB", "RGBA"])
def test_encode_image_scales_16_bit_files_with_a_warning(encode_image, tmp_path, capsys, shape):
    samples = np.random.default_rng(1).integers(0, 65536, shape, dtype=np.uint32)
    samples.flat[:3] = [65535, 256, 255]  # clipped, these would all read 255
    write_png16(tmp_path / "deep.png", samples)
    pixels = encode_image.load_image(str(tmp_path / "deep.png"))
    assert "16 bits per sample; scaled to 8 bits" in capsys.readouterr().err
    expected = samples if samples.ndim == 3 else samples[:, :, None]
    assert pixels.dtype == np.uint8 and pixels.shape == expected.shape
    assert np.abs(pixels.astype(int) - expected / 257.0).max() <= 1.0


def image_file(path, kind):
    """Writes a 6x5 image of one kind; returns the (h, w, channels) samples the
    loading rule gives for it, or None where it refuses the file."""
    rgba = photo_pixels(5, 6, chans=4)
    if kind == "grey16":
        samples = np.arange(30, dtype=np.uint32).reshape(5, 6) * 2000 + 100
        write_png16(path, samples)
        return ((samples * 255 + 32767) // 65535).astype(np.uint8)[:, :, None]
    if kind in ("int32", "float32"):
        Image.fromarray(rgba[:, :, 0].astype(np.int32 if kind == "int32" else np.float32)
                        ).save(path.with_suffix(".tif"))
        path.with_suffix(".tif").rename(path)
        return None
    if kind == "palette":
        Image.fromarray(rgba[:, :, :3]).convert("P").save(path)
        with Image.open(path) as im:
            return np.asarray(im.convert("RGB"))
    if kind == "bilevel":
        Image.fromarray(rgba[:, :, 0] > 127).save(path)
        return np.where(rgba[:, :, :1] > 127, 255, 0).astype(np.uint8)
    chans = {"grey": 1, "grey+alpha": 2, "RGB": 3, "RGBA": 4}[kind]
    pixels = np.ascontiguousarray(rgba[:, :, :chans])
    Image.fromarray(pixels[:, :, 0] if chans == 1 else pixels,
                    "LA" if chans == 2 else None).save(path)
    return pixels


LOADERS = {
    "encode_image": lambda mod, path: mod.load_image(path),
    "lossless": lambda mod, path: mod.load_image(path).pixels,
    "batch_encode": lambda mod, path: batch_worker_pixels(mod, path),
}


def batch_worker_pixels(mod, path):
    """What a batch worker encodes for the file, decoded back at the highest quality
    (qualities 10-15 round samples by at most 3)."""
    result = mod.encode_image_bytes("f", pathlib.Path(path).read_bytes(), 15, "Normal", False)
    if "error" in result:
        sys.exit(result["error"])
    for warning in result["warnings"]:
        print(f"warning: {warning}", file=sys.stderr)
    return ruxa_cpp.c_decode_lossy(result["stream"], result["width"], result["height"],
                                   result["channels"], {})


@pytest.mark.parametrize("script", LOADERS)
@pytest.mark.parametrize("kind, warning", [
    ("grey", None), ("grey+alpha", "grey + alpha: kept as two channels"), ("RGB", None),
    ("RGBA", None), ("palette", None), ("bilevel", None),
    ("grey16", "16 bits per sample; scaled to 8 bits"),
    ("int32", "32-bit integers"), ("float32", "32-bit floats"),
])
def test_the_three_examples_read_files_alike(request, tmp_path, capsys, script, kind, warning):
    """One loading rule: the same channels, the same scaling, the same warnings
    and refusals, whichever script reads the file."""
    if script == "batch_encode":
        mod = request.getfixturevalue("batch_encode")
    else:
        mod = importlib.import_module(script)
    path = tmp_path / "image.png"
    expected = image_file(path, kind)
    if expected is None:
        with pytest.raises(SystemExit, match=warning):
            LOADERS[script](mod, str(path))
        return
    pixels = LOADERS[script](mod, str(path))
    err = capsys.readouterr().err
    assert pixels.shape == expected.shape
    tolerance = 3 if script == "batch_encode" else 0
    assert np.abs(pixels.astype(int) - expected).max() <= tolerance
    if warning:
        assert warning in err
    else:
        assert "warning" not in err


def test_encode_image_writes_the_decoded_image(encode_image, tmp_path, capsys):
    pixels = photo_pixels(21, 35, chans=1)[:, :, 0]
    Image.fromarray(pixels).save(tmp_path / "grey.png")
    out = tmp_path / "back.png"
    assert encode_image.main(["--image", str(tmp_path / "grey.png"), "--quality", "12",
                              "--preset", "Extreme", "--out", str(out)]) == 0
    assert "quality 12, preset 'Extreme'" in capsys.readouterr().out
    stream = ruxa_cpp.c_encode_lossy(padded_planes(pixels[:, :, None]), 1, 12, "Extreme", {})
    decoded = ruxa_cpp.c_decode_lossy(stream, 35, 21, 1, {})
    np.testing.assert_array_equal(np.asarray(Image.open(out)), decoded[:, :, 0])


def help_snippet(text):
    """The Python lines of a --help epilog's "to decode a pair" paragraph."""
    block = text.split("to decode a pair NAME.rxl + NAME.json in Python:\n")[1].split("\n\n")[0]
    return "\n".join(line[2:] for line in block.splitlines())


@pytest.mark.parametrize("bit10", [False, True])
def test_encode_image_saves_a_pair_that_its_help_decodes(encode_image, tmp_path, capsys,
                                                         bit10):
    pixels = photo_pixels(19, 21, chans=4)
    Image.fromarray(pixels).save(tmp_path / "in.png")
    argv = ["--image", str(tmp_path / "in.png"), "--quality", "5", "--save",
            str(tmp_path / "in.png.rxl")] + (["--bit10"] if bit10 else [])
    assert encode_image.main(argv) == 0
    assert f"stream written to {tmp_path / 'in.png.rxl'}" in capsys.readouterr().out
    meta = {"bit10": True} if bit10 else {}
    stream = ruxa_cpp.c_encode_lossy(padded_planes(pixels), 4, 5, "Normal", meta)
    assert (tmp_path / "in.png.rxl").read_bytes() == stream
    info = json.loads((tmp_path / "in.png.json").read_text())
    assert info == {"width": 21, "height": 19, "channels": 4, "quality": 5, "preset": "Normal",
                    "bit10": bit10, "bytes": len(stream),
                    "sha256": hashlib.sha256(stream).hexdigest()}
    assert not list(tmp_path.glob(".*")), "temporary files left behind"

    with pytest.raises(SystemExit):
        encode_image.main(["--help"])
    snippet = help_snippet(capsys.readouterr().out).replace("NAME", str(tmp_path / "in.png"))
    namespace = {}
    exec(snippet, namespace)
    np.testing.assert_array_equal(namespace["pixels"],
                                  ruxa_cpp.c_decode_lossy(stream, 21, 19, 4, meta))


@pytest.mark.parametrize("bit10", [False, True])
def test_sweep_points_are_the_distinct_streams(encode_image, bit10):
    """Qualities that the sweep shows as one point give the same layers."""
    planes = padded_planes(photo_pixels(16, 32))
    meta = {"bit10": True} if bit10 else {}
    layers = [ruxa_cpp.c_encode_lossy(planes, 3, q, "Normal", meta)[1:] for q in range(16)]
    points = encode_image.quality_points(bit10)
    firsts = [q for _, q in points]
    assert firsts[0] == 0 and firsts == sorted(firsts)
    for (label, first), end in zip(points, firsts[1:] + [16]):
        assert label == (str(first) if end - first == 1 else f"{first}–{end - 1}")
        assert all(layers[q] == layers[first] for q in range(first, end))
    if bit10:  # every quality has its own steps
        assert firsts == list(range(16))
    else:
        assert points == [(str(q), q) for q in range(10)] + [("10–15", 10)]


def test_sweep_table_shows_one_row_for_10_to_15(encode_image, tmp_path, capsys):
    Image.fromarray(photo_pixels(20, 24)).save(tmp_path / "small.png")
    assert encode_image.main(["--image", str(tmp_path / "small.png"), "--sweep",
                              "--preset", "Normal"]) == 0
    rows = [line.split() for line in capsys.readouterr().out.splitlines()]
    table = [r for r in rows if r and r[0] in ("Normal", "Extreme")]
    assert [r[0] for r in table] == ["Normal"] * 11
    assert [r[1] for r in table] == [str(q) for q in range(10)] + ["10–15"]


def test_sweep_plot_is_written(encode_image, tmp_path):
    pytest.importorskip("matplotlib")
    Image.fromarray(photo_pixels(16, 16)).save(tmp_path / "small.png")
    plot = tmp_path / "rd.png"
    assert encode_image.main(["--image", str(tmp_path / "small.png"), "--sweep",
                              "--preset", "Normal", "--plot", str(plot)]) == 0
    with Image.open(plot) as im:
        assert im.format == "PNG" and im.size[0] > 100


# ---------------------------------------------------------------------------
# lossless.py


@pytest.mark.parametrize("choice", ["none", "left", "above", "Paeth", "mixed"])
def test_unfilter_inverts_every_candidate(lossless, choice):
    rng = np.random.default_rng(2)
    h, w = 9, 11
    planes = np.cumsum(rng.integers(-40, 41, (3, h, w)), axis=2).clip(-255, 255).astype(np.int16)
    planes[0, 0, 0], planes[1, 4, 5], planes[2, -1, -1] = 255, -255, -255
    cand = lossless.residual_planes(planes)
    if choice == "mixed":
        filters = rng.integers(0, 4, (3, h))
    else:
        filters = np.full((3, h), lossless.FILTERS.index(choice))
    chosen = np.take_along_axis(cand, filters[None, :, :, None], axis=0)[0]
    np.testing.assert_array_equal(lossless.unfilter(chosen, filters), planes)


@pytest.mark.parametrize("chans", [1, 2, 3, 4])
@pytest.mark.parametrize("h, w", [(1, 1), (3, 1), (1, 17), (19, 23)])
def test_lossless_round_trip_is_exact(lossless, h, w, chans):
    pixels = photo_pixels(h, w, chans=4, seed=h * w)[:, :, :chans].copy()
    stream = lossless.encode_lossless(pixels)
    np.testing.assert_array_equal(lossless.decode_lossless(stream), pixels)


@pytest.mark.parametrize("mode, chans", [("L", 1), ("LA", 2), ("RGB", 3), ("RGBA", 4)])
def test_lossless_main_compares_with_a_png_of_the_same_channels(lossless, tmp_path, capsys,
                                                                mode, chans):
    pixels = photo_pixels(24, 40, chans=4)[:, :, :chans]
    Image.fromarray(pixels[:, :, 0] if chans == 1 else pixels, mode).save(tmp_path / "in.png")
    assert lossless.main(["--image", str(tmp_path / "in.png")]) == 0
    out = capsys.readouterr().out
    assert "decoded back exactly" in out and "16-bit" not in out
    assert re.search(r"^this\s+\d+\s+\d+\.\d{3}$", out, re.M)
    png = re.search(r"^PNG\s+(\d+)\s+\d+\.\d{3}$", out, re.M)
    assert png and int(png[1]) == lossless.png_size(pixels)
    with Image.open(tmp_path / "in.png") as im:  # Pillow's PNG of the same channels
        buf = io.BytesIO()
        im.save(buf, format="PNG", optimize=True)
        assert buf.getbuffer().nbytes == int(png[1]) and im.mode == mode


def test_lossless_says_on_stdout_when_it_stores_a_16_bit_file_scaled(lossless, tmp_path,
                                                                     capsys):
    write_png16(tmp_path / "deep.png", np.arange(48).reshape(4, 4, 3) * 1000)
    assert lossless.main(["--image", str(tmp_path / "deep.png")]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[1] == ("stored: the 8-bit scaling of the file's 16-bit samples, not the "
                      "samples themselves; it is these 8 bits that come back exactly")


# ---------------------------------------------------------------------------
# batch_encode.py


@pytest.fixture(scope="module")
def batch_encode():
    pytest.importorskip("dask.distributed")
    pytest.importorskip("tqdm")
    return importlib.import_module("batch_encode")


@pytest.fixture
def photo_folder(tmp_path):
    """Five images the codec takes (one of them 16-bit, one grey + alpha), two files it
    cannot take (not an image, float samples), one it does not look at."""
    folder = tmp_path / "photos"
    folder.mkdir()
    images = {"rgb.png": photo_pixels(20, 33), "grey.png": photo_pixels(17, 16, chans=1),
              "alpha.PNG": photo_pixels(16, 5, chans=4), "ga.png": photo_pixels(9, 8, chans=2)}
    for name, pixels in images.items():
        Image.fromarray(pixels if pixels.shape[2] > 1 else pixels[:, :, 0],
                        "LA" if pixels.shape[2] == 2 else None).save(folder / name)
    write_png16(folder / "deep.png", np.full((4, 4), 4000))
    images["deep.png"] = np.full((4, 4, 1), 16, np.uint8)  # 4000 * 255 / 65535, rounded
    (folder / "broken.jpg").write_bytes(b"not an image")
    Image.fromarray(np.zeros((3, 3), np.float32)).save(folder / "float.tif")
    (folder / "notes.txt").write_text("ignored")
    return folder, images


def check_pairs(out, images, quality=8):
    """Every image has its complete pair, and index.json is the pairs' .json files."""
    index = json.loads((out / "index.json").read_text())
    assert sorted(index) == sorted(images)
    for name, pixels in images.items():
        h, w, chans = pixels.shape
        info = json.loads((out / f"{name}.json").read_text())
        assert index[name] == info
        assert (info["width"], info["height"], info["channels"]) == (w, h, chans)
        assert (info["quality"], info["preset"], info["bit10"]) == (quality, "Normal", False)
        assert info["source_bytes"] == (out.parent / "photos" / name).stat().st_size
        stream = ruxa_cpp.c_load_file(str(out / f"{name}.rxl"))
        assert info["bytes"] == len(stream)
        assert info["sha256"] == hashlib.sha256(stream).hexdigest()
        assert stream == ruxa_cpp.c_encode_lossy(padded_planes(pixels), chans, quality,
                                                 "Normal", {})
    assert not list(out.glob(".*")), "temporary files left behind"


def test_batch_encode_on_a_local_cluster(batch_encode, photo_folder, tmp_path, capsys):
    folder, images = photo_folder
    out = tmp_path / "streams"
    status = batch_encode.main([str(folder), str(out), "--in-process", "--workers", "1"])
    captured = capsys.readouterr()
    assert status == 1
    assert "5 of 7 images encoded" in captured.out
    assert "failed: broken.jpg: not an image file" in captured.err
    assert "failed: float.tif: its samples are 32-bit floats" in captured.err
    assert "warning: deep.png: 16 bits per sample; scaled to 8 bits" in captured.err
    assert "warning: ga.png: grey + alpha: kept as two channels" in captured.err
    assert "7/7" in captured.err  # the progress bar reached the end
    check_pairs(out, images)


def flip_bytes(path, count=16):
    """Inverts `count` bytes in the middle of a file, keeping its size."""
    data = bytearray(path.read_bytes())
    middle = len(data) // 2 - count // 2
    data[middle:middle + count] = bytes(255 - b for b in data[middle:middle + count])
    path.write_bytes(bytes(data))


def test_batch_encode_resumes_only_what_is_missing_or_changed(batch_encode, photo_folder,
                                                              tmp_path, capsys):
    """A second run skips whole, unchanged pairs and says why it redoes the others: a
    pair cut short or damaged in place, a changed source, a new quality."""
    folder, images = photo_folder
    for name in ("broken.jpg", "float.tif"):
        (folder / name).unlink()
    out = tmp_path / "streams"
    argv = [str(folder), str(out), "--in-process", "--workers", "1", "--no-progress"]
    assert batch_encode.main(argv) == 0
    capsys.readouterr()
    (out / "rgb.png.json").unlink()  # interrupted between its .rxl and its .json
    rxl = out / "grey.png.rxl"
    rxl.write_bytes(rxl.read_bytes()[:-1])  # cut short
    flip_bytes(out / "deep.png.rxl")  # damaged, same size
    images["alpha.PNG"] = photo_pixels(16, 5, chans=4, seed=7)  # changed after the first run
    Image.fromarray(images["alpha.PNG"]).save(folder / "alpha.PNG")
    (out / ".ga.png.rxl.part").write_bytes(b"left over")
    assert batch_encode.main(argv) == 0
    assert capsys.readouterr().out.splitlines() == [
        "skipped 1 of 5 images: their pairs in " + str(out)
        + " are complete and were made from the same files and settings",
        f"redoing 4 pairs in {out}: its .json is missing (1), its stream does not match the "
        "digest in its .json (2), made from another version of its file or with other "
        "settings (1)",
        f"4 of 4 images encoded into {out}"]
    check_pairs(out, images)
    assert batch_encode.main(argv + ["--quality", "3"]) == 0
    assert "skipped" not in capsys.readouterr().out
    check_pairs(out, images, quality=3)


def test_batch_encode_on_a_running_scheduler(batch_encode, photo_folder, tmp_path, capsys):
    from dask.distributed import LocalCluster
    folder, images = photo_folder
    for name in ("broken.jpg", "float.tif"):
        (folder / name).unlink()
    out = tmp_path / "streams"
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                      host="127.0.0.1", dashboard_address=":0") as cluster:
        status = batch_encode.main([str(folder), str(out), "--scheduler",
                                    cluster.scheduler_address, "--no-progress"])
    assert status == 0
    assert "5 of 5 images encoded" in capsys.readouterr().out
    check_pairs(out, images)


def test_batch_verify_names_every_bad_pair_in_one_line(batch_encode, photo_folder,
                                                        tmp_path, capsys):
    folder, images = photo_folder
    out = tmp_path / "streams"
    batch_encode.main([str(folder), str(out), "--in-process", "--workers", "1", "--no-progress"])
    capsys.readouterr()
    assert batch_encode.main(["--verify", str(out)]) == 0
    assert capsys.readouterr().out == f"5 of 5 pairs in {out} decode\n"

    flip_bytes(out / "deep.png.rxl")
    (out / "ga.png.json").unlink()
    (out / "grey.png.rxl").unlink()
    info = json.loads((out / "rgb.png.json").read_text())
    (out / "rgb.png.json").write_text(json.dumps(dict(info, width=info["width"] + 16)))
    assert batch_encode.main(["--verify", str(out)]) == 1
    captured = capsys.readouterr()
    assert captured.out == f"1 of 5 pairs in {out} decode\n"
    lines = captured.err.splitlines()
    assert len(lines) == 4
    assert lines[0].startswith("failed: deep.png: its stream does not match the digest in "
                               "its .json; decoding fails: LZMAError: ")
    assert lines[1] == "failed: ga.png: its .json is missing"
    assert lines[2] == "failed: grey.png: its stream is missing"
    assert lines[3].startswith("failed: rgb.png: decoding fails: ValueError: layer")
    assert lines[3].endswith("(its stream is the one written: its .json does not fit it)")

    for name in images:
        for ext in (".rxl", ".json"):
            (out / f"{name}{ext}").unlink(missing_ok=True)
    assert batch_encode.main(["--verify", str(out)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"error: {out} holds no pairs (NAME.rxl + NAME.json) to verify\n"


def test_batch_help_shows_how_to_start_a_cluster_and_decode_a_pair(batch_encode, tmp_path,
                                                                  capsys):
    Image.fromarray(photo_pixels(9, 17)).save(tmp_path / "one.png")
    out = tmp_path / "streams"
    assert batch_encode.main([str(tmp_path), str(out), "--in-process", "--workers", "1",
                              "--no-progress"]) == 0
    with pytest.raises(SystemExit) as exit_info:
        batch_encode.main(["--help"])
    assert exit_info.value.code == 0
    text = capsys.readouterr().out
    said = " ".join(text.split())
    for what in ("NAME.rxl (the stream) and NAME.json", "an interrupted run resumes",
                 "a pair whose stream no longer matches its digest heals",
                 "need NumPy, Pillow and ruxa_cpp installed"):
        assert what in said, what
    assert "\n  dask scheduler --host 127.0.0.1 " in text
    assert "\n  dask worker tcp://127.0.0.1:8786 " in text
    for code in batch_encode.EXIT_MEANINGS:
        assert re.search(rf"^  {code} +\S", text, re.M), code
    namespace = {}
    exec(help_snippet(text).replace("NAME", str(out / "one.png")), namespace)
    np.testing.assert_array_equal(
        namespace["pixels"], ruxa_cpp.c_decode_lossy(
            ruxa_cpp.c_encode_lossy(padded_planes(photo_pixels(9, 17)), 3, 8, "Normal", {}),
            17, 9, 3, {}))


def test_batch_encode_says_while_it_waits_for_a_worker(batch_encode, photo_folder, tmp_path,
                                                       capsys, monkeypatch):
    """No worker at the start: said at once, then again and again, until the wait ends."""
    from dask.distributed import LocalCluster
    folder, _ = photo_folder
    monkeypatch.setattr(batch_encode, "REMIND", 0.4)
    with LocalCluster(n_workers=0, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=":0") as cluster:
        address = cluster.scheduler_address
        status = batch_encode.main([str(folder), str(tmp_path / "out"), "--scheduler", address,
                                    "--no-progress", "--worker-wait", "1.5"])
    assert status == 5
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == (f"waiting up to 1.5 s for a worker: none is connected to the scheduler "
                        f"at {address} (start one with: dask worker {address})")
    reminders = lines[1:-1]
    assert reminders and all(re.fullmatch(r"still waiting for a worker: \d s left", line)
                             for line in reminders)
    assert lines[-1] == ("stopped: the cluster had no worker for 1.5 s after 0 of 7 images; "
                         "pairs written are kept; run the same command again to resume")


@pytest.mark.parametrize("spoil", ["folder", "index"])
def test_batch_encode_says_in_one_line_what_it_cannot_write(batch_encode, photo_folder,
                                                            tmp_path, capsys, spoil):
    """An output folder that cannot be made; an index.json that cannot be replaced
    after every pair is written."""
    folder, images = photo_folder
    for name in ("broken.jpg", "float.tif"):
        (folder / name).unlink()
    if spoil == "folder":
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / "streams"
        line = f"error: cannot write {out}: [Errno 20] Not a directory"
    else:
        out = tmp_path / "streams"
        (out / "index.json").mkdir(parents=True)
        line = (f"error: index.json not rebuilt: cannot write {out / 'index.json'}: "
                f"[Errno 21] Is a directory; the pairs in {out} are whole")
    status = batch_encode.main([str(folder), str(out), "--in-process", "--workers", "1",
                                "--no-progress"])
    assert status == 6
    err = capsys.readouterr().err.splitlines()
    assert [x for x in err if not x.startswith("warning: ")] == [line]
    if spoil == "index":
        for name in images:
            assert (out / f"{name}.json").exists()


@pytest.mark.parametrize("argv, message", [
    (["IN", "OUT", "--scheduler", "tcp://127.0.0.1:8786", "--workers", "2"],
     "cannot be combined with --scheduler"),
    (["IN"], "give the folder of images and the output folder"),
    (["IN", "OUT", "--connect-timeout", "0"], "--connect-timeout must be positive"),
    (["IN/nothing", "OUT"], "is not a folder"),
    (["IN", "IN/file"], "exists and is not a folder"),
    (["IN", "--verify", "OUT"], "--verify takes the output folder alone"),
    (["--verify", "IN/nothing"], "is not a folder"),
])
def test_batch_encode_refuses_what_it_cannot_honour(batch_encode, tmp_path, capsys, argv,
                                                    message):
    (tmp_path / "file").write_text("")
    with pytest.raises(SystemExit) as exit_info:
        batch_encode.main([a.replace("IN", str(tmp_path)).replace("OUT", str(tmp_path / "o"))
                           for a in argv])
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "o").exists()


# ---------------------------------------------------------------------------
# stream_pairs.py


def test_stream_pairs_says_of_each_pair_it_is_given_whether_it_is_whole(tmp_path):
    """Run as a script: --help shows its usage; then one line for each pair, named by
    its common part or either file, and exit status 1 for any pair that is not whole."""
    script = [sys.executable, str(ROOT / "examples" / "stream_pairs.py")]
    shown = subprocess.run(script + ["--help"], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0
    assert shown.stdout.startswith("usage: stream_pairs.py "), shown.stdout + shown.stderr
    stream_pairs = importlib.import_module("stream_pairs")
    stream = ruxa_cpp.c_encode_lossy(padded_planes(photo_pixels(5, 7)), 3, 8, "Normal", {})
    for name in ("whole", "damaged"):
        stream_pairs.write_pair(tmp_path / name, stream,
                                stream_pairs.stream_info(7, 5, 3, {}, stream))
    flip_bytes(tmp_path / "damaged.rxl")
    checked = subprocess.run(script + [str(tmp_path / p) for p in ("whole.rxl", "damaged.json",
                                                                   "absent")],
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 1, checked.stderr
    assert checked.stdout.splitlines() == [
        f"{tmp_path / 'whole'}: whole, its stream matches its digest",
        f"{tmp_path / 'damaged'}: its stream does not match the digest in its .json",
        f"{tmp_path / 'absent'}: its .json is missing"]


# ---------------------------------------------------------------------------
# Snippets of the README and docs/


PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# The paragraph before a block that goes on from an earlier one begins so; the
# link names the heading under which that block stands.
CONTINUING = re.compile(r"Continuing the block of \[[^\]]*\]\(#([\w-]+)\)")


def slug(heading):
    """The anchor of a Markdown heading (GitHub's rule)."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def python_blocks(page):
    """The ```python blocks of a page as (code, section, continues): the anchor of the
    heading each stands under, and of the one its block continues (or None)."""
    text, blocks, section = page.read_text(), [], None
    for m in re.finditer(r"^```python\n(.*?)^```|^```.*?^```|^#+ ([^\n]*)$", text, re.M | re.S):
        if m[2] is not None:
            section = slug(m[2])
        elif m[1] is not None:
            before = text[:m.start()].rstrip().rpartition("\n\n")[2]
            continues = CONTINUING.match(before)
            blocks.append((m[1], section, continues and continues[1]))
    return blocks


def block_id(page, i):
    return f"{page.relative_to(ROOT).as_posix()} block {i + 1}"


def readme_usage_outcome(namespace, printed):
    """The README's Usage block: its stream holds the model's layers of its planes, its
    image is the model's decoding of them, within the codec's bound of the pixels it
    encoded, and its line gives the stream's size and that image's largest error."""
    rgb, planes, stream, decoded = (namespace[k] for k in ("rgb", "planes", "stream", "decoded"))
    h, w, chans = rgb.shape
    quality = stream[0] >> 4
    _, layers = models.split_stream(stream)
    values = models.encode_layers(planes, quality, False)
    for layer, want in zip(layers, values):
        np.testing.assert_array_equal(np.frombuffer(lzma.decompress(layer), "<i2"), want)
    assert decoded.dtype == np.uint8 and decoded.shape == rgb.shape
    np.testing.assert_array_equal(decoded,
                                  models.decode_layers(values, w, h, chans, quality, False))
    # A pixel sums the level-2 LL band (rounded: half a unit off at most), three level-2
    # and three level-1 details (each half a step or the dead zone off at most), and is
    # then truncated.
    q1, q2, nf = models.steps(quality, False)
    error = np.abs(decoded.astype(int) - rgb).max()
    assert error < 0.5 + 3 * max(q2 / 2, nf) + 3 * max(q1 / 2, nf) + 1
    assert printed == f"{len(stream)} bytes, largest error {error}\n"


# What a block leaves in its namespace and prints, checked after it runs: (page,
# heading anchor) -> check(namespace, printed).
OUTCOMES = {("README.md", "usage"): readme_usage_outcome}


@pytest.mark.parametrize("page, i", [pytest.param(page, i, id=block_id(page, i))
                                     for page in PAGES for i in range(len(python_blocks(page)))])
def test_python_block_of_the_docs_runs(page, i, tmp_path, monkeypatch, capsys):
    """A ```python block runs alone, in a namespace of its own, unless the paragraph
    before it begins "Continuing the block of [heading](#anchor)": then it runs after
    the last block before it under that heading, in that block's namespace. A block
    that OUTCOMES names gives what its check asks."""
    blocks = python_blocks(page)
    chain = [i]
    while (anchor := blocks[chain[0]][2]) is not None:
        earlier = [j for j in range(chain[0]) if blocks[j][1] == anchor]
        assert earlier, f"{block_id(page, chain[0])} continues #{anchor}: no block there"
        chain.insert(0, earlier[-1])
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "snippet"}
    for j in chain:
        exec(compile(blocks[j][0], block_id(page, j), "exec"), namespace)
    check = OUTCOMES.get((page.name, blocks[i][1]))
    if check is not None:
        check(namespace, capsys.readouterr().out)


# `name(args)` → value (or = value) in the prose states what a call of a module
# function gives; the value is a number or a Python literal in backticks.
STATED = re.compile(r"[ \t]*(→|=)[ \t]*(?:`([^`\n]+)`|([-−]?\d+(?:\.\d+)?)(?![\w.]))")
CALL = re.compile(r"(?:ruxa_cpp\.)?(\w+)\(.*\)")
FUNCTIONS = {name: f for name, f in vars(ruxa_cpp).items()
             if callable(f) and not name.startswith("_")}


def stated_results(page):
    """(span, arrow, result) of every inline code span of the page's prose that is
    followed by → or = and a value."""
    text = re.sub(r"^```.*?^```", "", page.read_text(), flags=re.S | re.M)
    for span in re.finditer(r"`([^`\n]+)`", text):
        stated = STATED.match(text, span.end())
        if stated:
            yield span[1], stated[1], stated[2] or stated[3].replace("−", "-")


def is_literal(text):
    try:
        ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return False
    return True


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_calls_in_the_prose_of_the_docs_give_what_they_state(page):
    """Each `name(args)` → value is run and gives that value. An arrow from any other
    span to a value states a result that no call shows, and is refused."""
    namespace = {"np": np, "ruxa_cpp": ruxa_cpp, **FUNCTIONS}
    for span, arrow, result in stated_results(page):
        call = CALL.fullmatch(span)
        if call is None or call[1] not in FUNCTIONS:
            assert arrow == "=" or not is_literal(result), \
                f"`{span}` {arrow} {result}: a result stated for what is not a call"
            continue
        np.testing.assert_equal(eval(span, namespace), eval(result, namespace),
                                err_msg=f"`{span}` {arrow} {result}")


def anchors(page):
    """The anchors the headings of a Markdown page get."""
    return {slug(heading) for heading in re.findall(r"^#+ (.*)$", page.read_text(), re.M)}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_links_of_the_docs_resolve(page):
    """Every relative link names an existing file, and its #anchor a heading there."""
    text = re.sub(r"^```.*?^```", "", page.read_text(), flags=re.S | re.M)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), target
        if anchor:
            assert anchor in anchors(linked), target
