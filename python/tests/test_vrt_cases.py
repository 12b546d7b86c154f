"""The table of VRT documents that the host's writer is checked against
too (tests/data/vrt_cases): Python writes every one byte for byte, and
GDAL, where it is installed, reads each as the raster it describes."""

import json
import os

import numpy as np
import pytest

from varnolt.raster import sample_type, vrt_document

CASES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "vrt_cases")
NAMES = sorted(f[:-5] for f in os.listdir(CASES) if f.endswith(".json"))


def load(name):
    with open(os.path.join(CASES, name + ".json")) as f:
        case = json.load(f)
    with open(os.path.join(CASES, name + ".vrt")) as f:
        return case, f.read()


def document(case):
    return vrt_document(case["width"], case["length"], case["bands"], [tuple(m) for m in case["metadata"]])


def test_the_table_is_there():
    assert len(NAMES) >= 6


@pytest.mark.parametrize("name", NAMES)
def test_python_writes_the_document_of_the_table(name):
    case, expected = load(name)
    assert document(case) == expected


@pytest.mark.parametrize("name", NAMES)
def test_gdal_reads_each_document_as_described(name, tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    case, expected = load(name)
    w, h = case["width"], case["length"]
    for band in case["bands"]:
        t = sample_type(band["type"])
        step = band.get("line_offset") or t.dtype.itemsize * w
        size = band.get("image_offset", 0) + (h - 1) * step + t.dtype.itemsize * w
        path = tmp_path / band["source"]
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists() or path.stat().st_size < size:
            path.write_bytes(bytes(size))
    (tmp_path / "x.vrt").write_text(expected)
    gdal.UseExceptions()
    ds = gdal.Open(str(tmp_path / "x.vrt"))
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (w, h, len(case["bands"]))
    assert ds.GetMetadata() == dict(tuple(m) for m in case["metadata"])
    for n, band in enumerate(case["bands"], 1):
        b = ds.GetRasterBand(n)
        t = sample_type(band["type"])
        assert gdal.GetDataTypeName(b.DataType) == t.gdal
        assert b.GetNoDataValue() == (None if t.dtype.kind == "c" else 0.0)
        assert b.GetDescription() == band.get("description", "")
        assert np.all(b.ReadAsArray() == 0)
