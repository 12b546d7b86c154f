"""varnolt.interferogram, coherence and quicklook: the same files as the
command-line host, their names returned, and numbers checked against the
definitions on arrays."""

import os
import struct

import numpy as np
import pytest

import varnolt
import varnolt.arrays as va
from conftest import run_cli, speckle


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.fixture
def pair(tmp_path):
    """A coregistered pair of 60 lines x 50 samples with zeros in either,
    with their VRT sidecars (no width needed)."""
    r = speckle(60, 50, 1, zeros=0.05)
    s = (0.8 * r + 0.6 * speckle(60, 50, 2, zeros=0.05)).astype(np.complex64)
    s[r == 0] = 0
    s[7, 3] = 0
    varnolt.write_raster(tmp_path / "ref.slc", r)
    varnolt.write_raster(tmp_path / "sec.slc", s)
    return tmp_path, r, s


def test_the_products_are_the_hosts(pair, cli):
    d, r, s = pair
    assert varnolt.interferogram(d / "ref.slc", d / "sec.slc", d / "p.int", range_looks=2, azimuth_looks=3,
                                 png=d / "p.png", quiet=True) == str(d / "p.int")
    run_cli(cli, ["interferogram", "-i", "ref.slc", "-s", "sec.slc", "-o", "h.int", "-r", "2", "-a", "3", "-q"], d)
    assert (d / "p.int").read_bytes() == (d / "h.int").read_bytes()
    assert png_size(d / "p.png") == (25, 20 + 36)

    assert varnolt.coherence(d / "ref.slc", d / "sec.slc", d / "p.coh", range_window=3, azimuth_window=5,
                             quiet=True) == str(d / "p.coh")
    run_cli(cli, ["coherence", "-i", "ref.slc", "-s", "sec.slc", "-o", "h.coh", "-r", "3", "-a", "5", "-q"], d)
    assert (d / "p.coh").read_bytes() == (d / "h.coh").read_bytes()

    assert varnolt.quicklook(d / "p.coh", d / "q.png", "coherence", size=(200, 100), title="coherence",
                             quiet=True) == str(d / "q.png")
    assert png_size(d / "q.png") == (200, 100)


def test_the_numbers_are_the_definitions(pair):
    d, r, s = pair
    varnolt.interferogram(d / "ref.slc", d / "sec.slc", d / "i", range_looks=5, azimuth_looks=4, quiet=True)
    varnolt.coherence(d / "ref.slc", d / "sec.slc", d / "c", range_window=5, azimuth_window=4, decimate=True,
                      quiet=True)
    ifg = varnolt.open_raster(d / "i", 10)
    coh = varnolt.open_raster(d / "c", 10, "float32")
    assert ifg.shape == (15, 10) and coh.shape == (15, 10)
    z = (r * np.conj(s)).astype(np.complex128)
    for i in range(15):
        for j in range(10):
            w = z[4 * i:4 * i + 4, 5 * j:5 * j + 5]
            a = r[4 * i:4 * i + 4, 5 * j:5 * j + 5].astype(np.complex128)
            b = s[4 * i:4 * i + 4, 5 * j:5 * j + 5].astype(np.complex128)
            used = (a != 0) & (b != 0)
            assert ifg[i, j] == pytest.approx(w[used].mean(), rel=1e-5)
            g = abs(w[used].sum()) / np.sqrt((abs(a[used]) ** 2).sum() * (abs(b[used]) ** 2).sum())
            assert coh[i, j] == pytest.approx(g, rel=1e-6)


def test_on_arrays_the_same_values_and_no_file_left(pair, tmp_path, monkeypatch):
    d, r, s = pair
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("VARNOLT_SHM_DIR", str(scratch))
    varnolt.interferogram(d / "ref.slc", d / "sec.slc", d / "i", range_looks=2, azimuth_looks=3, quiet=True)
    varnolt.coherence(d / "ref.slc", d / "sec.slc", d / "c", range_window=3, azimuth_window=5, quiet=True)
    i = va.interferogram(r, s, range_looks=2, azimuth_looks=3)
    c = va.coherence(r.astype(np.complex128), s, range_window=3, azimuth_window=5)
    assert i.dtype == np.complex64 and i.shape == (20, 25)
    assert c.dtype == np.float32 and c.shape == (60, 50)
    np.testing.assert_array_equal(i, np.fromfile(d / "i", np.complex64).reshape(20, 25))
    np.testing.assert_array_equal(c, np.fromfile(d / "c", np.float32).reshape(60, 50))
    assert os.listdir(scratch) == []
    with pytest.raises(ValueError, match=r"^reference and secondary must have one shape, got \(60, 50\) and "
                                         r"\(60, 49\)\.$"):
        va.coherence(r, s[:, :49])
    with pytest.raises(ValueError, match="^a sliding window is centred on its sample"):
        va.coherence(r, s, range_window=4)
    assert os.listdir(scratch) == []
