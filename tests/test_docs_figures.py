"""The figures of the docs are what the code prints now (docs/generate.py writes them).

Sizes are compared exactly; timings, which no test can reproduce, only for their
form: the page must be what the benchmark's printing functions (bench/report.py)
make of the saved results. When a test here fails, `python docs/generate.py` brings the pages up
to date.
"""

import importlib
import json
import re

import numpy as np
import pytest

import ruxa_cpp
from harness import ROOT, photo_like

CODEC_GUIDE = ROOT / "docs" / "codec-guide.md"
BENCHMARKS = ROOT / "docs" / "benchmarks.md"
HINT = "out of date: run python docs/generate.py"


@pytest.fixture(scope="module")
def generate():
    pytest.importorskip("skimage")
    pytest.importorskip("PIL")
    return importlib.import_module("generate")


def table_bytes(block):
    """{row label: (Normal bytes, Extreme bytes or None)} of the quality table."""
    rows = {}
    for line in block.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 5 and cells[1].endswith(" B"):
            rows[cells[0]] = (int(cells[1][:-2]), int(cells[4][:-2]) if cells[4] else None)
    return rows


def test_codec_guide_table_is_what_the_examples_print(generate, capsys):
    block = generate.blocks_of(CODEC_GUIDE.read_text(), "astronaut quality table")
    assert block.rstrip("\n") == generate.codec_guide_blocks()["astronaut quality table"], HINT

    encode_image = importlib.import_module("encode_image")  # docs/generate.py's path
    lossless = importlib.import_module("lossless")
    assert encode_image.main(["--sweep", "--preset", "Normal"]) == 0
    printed = capsys.readouterr().out
    sweep = {f[1]: int(f[2]) for f in map(str.split, printed.splitlines())
             if len(f) == 7 and f[0] == "Normal"}
    rows = table_bytes(block)
    for label in generate.TABLE_QUALITIES:
        assert rows[label][0] == sweep[label], label
    astronaut = importlib.import_module("skimage.data").astronaut()
    ours = len(lossless.encode_lossless(astronaut))  # what lossless.py prints as "this"
    png = lossless.png_size(astronaut)
    lossless_row = next(v for k, v in rows.items() if k.startswith("lossless"))
    png_row = next(v for k, v in rows.items() if k.startswith("PNG"))
    assert (lossless_row[0], png_row[0]) == (ours, png)
    # What the guide says in words about these figures.
    top, top_extreme = rows["10–15"]
    assert top > ours and top > png and top_extreme > ours
    assert all(extreme < normal for normal, extreme in
               (rows[q] for q in generate.TABLE_QUALITIES))


def test_benchmark_page_is_what_the_bench_prints_of_its_results(generate):
    page = BENCHMARKS.read_text()
    for name, body in generate.benchmark_blocks().items():
        assert generate.blocks_of(page, name).rstrip("\n") == body, f"{name}: {HINT}"
    codec = generate.blocks_of(page, "codec benchmark")
    rows = [line.split() for line in codec.splitlines()
            if line.startswith(("encode preset", "decode "))]
    assert len(rows) == 3
    assert not [f for row in rows for f in row if re.fullmatch(r"-\d.*", f)], \
        "a negative share"


def test_saved_benchmark_results_are_those_of_the_code_now(generate):
    """The codec's stream and layer sizes, and the set of functions the bench runs."""
    common, codec_bench, _ = generate.bench_modules()
    codec = json.loads(generate.CODEC_JSON.read_text())
    kernels = json.loads(generate.KERNELS_JSON.read_text())
    assert sorted({row["function"] for row in kernels["rows"]}) == \
        sorted(generate.kernel_functions()), HINT
    (res,) = codec["codec"]
    side = common.SIZES_FULL["memory"].codec
    assert res["side"] == side
    # The codec run is the first thing its bench run draws random numbers for.
    img = photo_like(side, np.random.default_rng(20240601))
    stream = ruxa_cpp.c_encode_lossy(img, 3, codec_bench.QUALITY, codec_bench.LEVEL2_PRESET, {})
    assert (res["stream_bytes"], res["raw_layer_bytes"]) == (len(stream), 3 * side * side * 2), \
        HINT
