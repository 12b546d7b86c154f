"""Rasters as arrays: memory maps of all six sample types, the input
form, and written rasters whose VRT sidecar GDAL reads back."""

import os

import numpy as np
import pytest

import varnolt

# numpy dtype, command-line name, GDAL type name
TYPES = [
    ("int8", "char", "Byte"),
    ("int32", "int", "Int32"),
    ("float32", "float", "Float32"),
    ("float64", "double", "Float64"),
    ("complex64", "fcomplex", "CFloat32"),
    ("complex128", "dcomplex", "CFloat64"),
]


def values(dtype, shape):
    n = int(np.prod(shape))
    v = (np.arange(n) % 113 - 56).astype(np.float64)
    if np.dtype(dtype).kind == "c":
        v = v + 1j * (v[::-1] * 0.5)
    elif np.dtype(dtype).kind == "f":
        v = v * 0.25
    return v.astype(dtype).reshape(shape)


@pytest.mark.parametrize("dtype, name, gdal_name", TYPES)
def test_open_raster_shape_and_dtype(tmp_path, dtype, name, gdal_name):
    a = values(dtype, (7, 5))
    p = tmp_path / "r.bin"
    with open(p, "wb") as f:
        f.write(a.tobytes())
        f.write(b"\x01" * (np.dtype(dtype).itemsize * 5 - 1))  # stray bytes after the last whole line
    for key in (dtype, name, np.dtype(dtype)):
        m = varnolt.open_raster(p, 5, key)
        assert isinstance(m, np.memmap)
        assert m.shape == (7, 5)
        assert m.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(m, a)


def test_open_raster_input_form(tmp_path):
    a = values("complex64", (4, 3))
    header, trailer = b"H" * 10, b"T" * 6
    p = tmp_path / "form.slc"
    with open(p, "wb") as f:
        f.write(header)
        for line in a.astype(">c8"):
            f.write(line.tobytes() + trailer)
    m = varnolt.open_raster(p, 3, "complex64", image_offset=10, line_offset=24 + 6, big_endian=True)
    assert m.shape == (4, 3)
    np.testing.assert_array_equal(m, a)


def test_open_raster_edge_cases(tmp_path):
    p = tmp_path / "short.bin"
    p.write_bytes(b"\0" * 7)
    assert varnolt.open_raster(p, 1, "complex64").shape == (0, 1)
    with pytest.raises(ValueError):
        varnolt.open_raster(p, 0, "complex64")
    with pytest.raises(ValueError):
        varnolt.open_raster(p, 1, "uint16")


@pytest.mark.parametrize("dtype, name, gdal_name", TYPES)
def test_written_raster_reads_back_and_opens_in_gdal(tmp_path, dtype, name, gdal_name):
    gdal = pytest.importorskip("osgeo.gdal")
    a = values(dtype, (6, 9))
    p = varnolt.write_raster(tmp_path / "w.raw", a)
    assert os.path.getsize(p) == a.nbytes
    np.testing.assert_array_equal(varnolt.open_raster(p, 9, dtype), a)
    ds = gdal.Open(p + ".vrt")
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (9, 6, 1)
    band = ds.GetRasterBand(1)
    assert gdal.GetDataTypeName(band.DataType) == gdal_name
    got = band.ReadAsArray()
    if dtype == "int8":
        assert band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE") == "SIGNEDBYTE"
        got = got.astype(np.uint8).view(np.int8)
    np.testing.assert_array_equal(got, a)


def test_write_raster_big_endian_and_one_line(tmp_path):
    a = values("float32", (1, 4))
    p = varnolt.write_raster(tmp_path / "b.raw", a.astype(">f4")[0], vrt=False)
    assert not os.path.exists(p + ".vrt")
    assert open(p, "rb").read() == a.astype("<f4").tobytes()
    with pytest.raises(ValueError):
        varnolt.write_raster(tmp_path / "bad.raw", np.zeros((2, 2), np.uint16))
    assert not os.path.exists(tmp_path / "bad.raw")


def test_a_memory_map_of_an_output_stays_readable_when_the_call_runs_again(tmp_path):
    src = tmp_path / "in.f"
    varnolt.write_raster(src, np.arange(1, 41, dtype=np.float32).reshape(4, 10), vrt=False)
    out = varnolt.look(src, tmp_path / "out.f", 10, range_looks=2, dtype="float32")
    m = varnolt.open_raster(out, 5, "float32")
    first = np.array(m)
    np.testing.assert_array_equal(first, np.arange(1, 41, dtype=np.float32).reshape(4, 5, 2).mean(axis=2))
    # The same call again, on other values: the map keeps the earlier file's
    # pages (the name was replaced, not the file truncated under it).
    varnolt.write_raster(src, -np.arange(1, 41, dtype=np.float32).reshape(4, 10), vrt=False)
    varnolt.look(src, out, 10, range_looks=2, dtype="float32")
    np.testing.assert_array_equal(m, first)
    np.testing.assert_array_equal(varnolt.open_raster(out, 5, "float32"), -first)


def test_write_raster_onto_the_file_it_maps(tmp_path, monkeypatch):
    a = values("complex64", (6, 9))
    p = varnolt.write_raster(tmp_path / "r.slc", a)
    os.chmod(p, 0o640)
    varnolt.write_raster(p, varnolt.open_raster(p, 9))
    np.testing.assert_array_equal(varnolt.open_raster(p, 9), a)
    assert os.stat(p).st_mode & 0o777 == 0o640
    assert 'rasterXSize="9" rasterYSize="6"' in open(p + ".vrt").read()
    assert sorted(os.listdir(tmp_path)) == ["r.slc", "r.slc.vrt"]
    # A failure while writing leaves the earlier file and no temporary.
    def full_disk(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "ascontiguousarray", full_disk)
    with pytest.raises(OSError):
        varnolt.write_raster(p, np.zeros((2, 2), np.complex64))
    monkeypatch.undo()
    np.testing.assert_array_equal(varnolt.open_raster(p, 9), a)
    assert sorted(os.listdir(tmp_path)) == ["r.slc", "r.slc.vrt"]
