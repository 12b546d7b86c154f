"""varnolt.arrays: arrays in and out give what the file functions give, and
no call leaves a file behind, however it ends."""

import errno
import os
import sys
import tempfile

import numpy as np
import pytest

import varnolt
import varnolt.arrays as va
from conftest import speckle
from test_failures import MBF, _Interrupting
from test_processors import BURSTS, EXTRACT


@pytest.fixture(autouse=True)
def scratch(tmp_path, monkeypatch):
    """A private memory-backed directory and temporary directory for every
    test, both empty again after it."""
    shm, tmp = tmp_path / "shm", tmp_path / "tmp"
    shm.mkdir()
    tmp.mkdir()
    monkeypatch.setenv("VARNOLT_SHM_DIR", str(shm))
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", None)  # gettempdir reads TMPDIR again
    yield shm, tmp
    assert os.listdir(shm) == [] and os.listdir(tmp) == [], "temporary files left behind"


@pytest.fixture
def files(tmp_path):
    d = tmp_path / "files"
    d.mkdir()
    return d


def put(d, name, a):
    return varnolt.write_raster(d / name, a, vrt=False)


def get(path, width, dtype=np.complex64):
    return np.array(varnolt.open_raster(path, width, dtype))


def samples(dtype, lines, width, seed):
    """Test samples of each type, with exact zeros (missing samples)."""
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "i":
        a = rng.integers(-100, 100, (lines, width)).astype(dtype)
    elif np.dtype(dtype).kind == "c":
        a = speckle(lines, width, seed).astype(dtype) * 1000
    else:
        a = (rng.standard_normal((lines, width)) * 1000).astype(dtype)
    a[rng.random((lines, width)) < 0.1] = 0
    return a


# ---------------------------------------------------- the same as the files

SIX = ["int8", "int32", "float32", "float64", "complex64", "complex128"]
LOOKS = [dict(range_looks=2, azimuth_looks=3), dict(range_looks=3, squares=True),
         dict(azimuth_looks=2, power=True, sum=True)]


@pytest.mark.parametrize("dtype", SIX)
def test_look_gives_the_file_route_values_in_the_array_type(files, dtype):
    a = samples(dtype, 13, 11, 1)
    src = put(files, "in", a)
    for k, looks in enumerate(LOOKS):
        got = va.look(a, **looks)
        out = varnolt.look(src, files / ("out%d" % k), 11, dtype=dtype, **looks)
        want = get(out, 11 // looks.get("range_looks", 1), dtype)
        assert got.dtype == np.dtype(dtype) and got.shape == want.shape
        np.testing.assert_array_equal(got, want)


def test_rg_filter_gives_one_array_per_band(files):
    a = speckle(20, 300, 3, zeros=0.01)
    bands = [(0.4, -0.25), (0.4, 0.25), (0.2, 0.0)]
    keywords = dict(filter_length=33, fft_length=128, beta=2.5, keep_fc=True, range_offset=3.5)
    got = va.rg_filter(a, bands, **keywords)
    outs = varnolt.rg_filter(put(files, "in.slc", a), [(files / ("b%d" % k), bw, fc) for k, (bw, fc) in
                                                       enumerate(bands)], 300, **keywords)
    assert len(got) == len(bands)
    for g, out in zip(got, outs):
        want = get(out, 300)
        assert g.dtype == np.complex64 and g.shape == a.shape
        np.testing.assert_array_equal(g, want)


def test_resamp_with_offset_arrays(files):
    a = speckle(40, 36, 4)
    az = np.full((30, 32), 0.25, np.float64)  # converted to float32
    rg = np.linspace(-0.5, 0.5, 30 * 32).reshape(30, 32).astype(np.float32)
    keywords = dict(prf=1700.0, reference_width=32, reference_length=30, doppler=(60.0, 0.5, 0.0, 0.0),
                    range_poly=(0.3, 0.01, 0, 0, 0, 0, 0, 0, 0, 0), azimuth_poly=(-0.4, 0, 0.02, 0, 0, 0, 0, 0, 0, 0))
    got = va.resamp(a, azimuth_offsets=az, range_offsets=rg, **keywords)
    out = varnolt.resamp(put(files, "in.slc", a), files / "out.slc", 36, azimuth_offset_file=put(files, "az", az.astype(
        np.float32)), range_offset_file=put(files, "rg", rg), **keywords)
    assert got.shape == (30, 32)
    np.testing.assert_array_equal(got, get(out, 32))
    # Without a grid: the secondary's.
    assert va.resamp(a, prf=1700.0).shape == a.shape


@pytest.mark.parametrize("band", ["bursts", "common"])
def test_mbf(files, band):
    a = speckle(600, 6, 5)
    keywords = dict(burst_offset=10.0, burst_start=37.3, fm_rate=(-1800.0, 0, 0, 0), doppler=(30.0, 0, 0, 0),
                    doppler_other=(80.0, 0, 0, 0), band=band, **BURSTS)
    got = va.mbf(a, **keywords)
    out = varnolt.mbf(put(files, "in.slc", a), files / "out.slc", 6, **keywords)
    np.testing.assert_array_equal(got, get(out, 6))


def test_extract_burst_gives_a_list_of_bursts(files, monkeypatch):
    a = speckle(3300, 5, 6)
    got = va.extract_burst(a, output_spacing=0.8, **EXTRACT)
    monkeypatch.chdir(files)
    written = varnolt.extract_burst(put(files, "in.slc", a), "b", 5, output_spacing=0.8, **EXTRACT)
    assert len(got) == len(written) == 2
    for g, f in zip(got, written):
        np.testing.assert_array_equal(g, get(f, 5))


def test_mosaic_of_subswath_arrays(files):
    subswaths = [speckle(20 - k, 60, 7 + k) for k in range(3)]
    offsets = [(0, 0), (-50, -1, 0.3), (-45, -2)]
    merge = ["nearest", "crossfade"]
    got = va.mosaic([(s,) + o for s, o in zip(subswaths, offsets)], merge=merge, edge=2)
    specs = [(put(files, "sw%d" % k, s), 60) + o for k, (s, o) in enumerate(zip(subswaths, offsets))]
    out = varnolt.mosaic(files / "out.slc", specs, merge=merge, edge=2)
    assert got.shape == (20, 155)
    np.testing.assert_array_equal(got, get(out, 155))
    # A given size.
    assert va.mosaic([(s,) + o for s, o in zip(subswaths, offsets)], 160, 25).shape == (25, 160)


# ------------------------------------------------------------------ types


def test_arrays_of_any_byte_order_and_layout_and_other_complex_precisions():
    a = samples("complex128", 600, 12, 8)
    view = a.astype(">c8")[:, ::2]  # big-endian, not contiguous
    native = np.ascontiguousarray(a[:, ::2], dtype=np.complex64)
    keywords = dict(burst_offset=10.0, **MBF)
    want = va.mbf(native, **keywords)
    for x in (view, a[:, ::2]):
        got = va.mbf(x, **keywords)
        assert got.dtype == np.dtype("<c8")
        np.testing.assert_array_equal(got, want)
    f = samples(">f8", 6, 8, 9)
    np.testing.assert_array_equal(va.look(f, range_looks=2), va.look(f.astype("<f8"), range_looks=2))


def test_results_are_the_callers_own_arrays():
    got = va.look(speckle(6, 4, 1), range_looks=2)
    assert type(got) is np.ndarray
    assert got.flags.owndata or got.base is not None and type(got.base) is np.ndarray
    assert got.flags.writeable and got.flags.c_contiguous
    got[:] = 1  # writable, and no file behind it


@pytest.mark.parametrize("call, reason", [
    (lambda: va.mbf(np.ones((600, 6), np.float32), burst_offset=10.0, **MBF),
     "a must be an array of complex samples (complex64), got float32."),
    (lambda: va.look(np.ones((4, 4), np.float16)), "sample type dtype('float16') is not supported"),
    (lambda: va.look(np.ones(8, np.float32)), "a must be a 2-D array (lines x samples), got shape (8,)."),
    (lambda: va.resamp(speckle(8, 8, 1), prf=1700.0, azimuth_offsets=np.zeros((8, 7))),
     "azimuth_offsets has shape (8, 7); the reference grid is (8, 8) (lines x samples)."),
    (lambda: va.resamp(speckle(8, 8, 1), prf=1700.0, range_offsets=np.zeros((8, 8), complex)),
     "range_offsets must be an array of real numbers (float32), got complex128."),
    (lambda: va.rg_filter(speckle(8, 8, 1), [(0.5, 0.1, 0.2)]), "bands must be a sequence of (bandwidth, centre)"),
    (lambda: va.mosaic([(speckle(8, 8, 1), 0)]), "subswath 0 must be (array, range_offset, azimuth_offset[, phase])"),
])
def test_arrays_that_cannot_be_images_are_refused(call, reason):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value).startswith(reason)


# ------------------------------------------------------ failures clean up


def test_a_refused_call_raises_the_hosts_reason_and_leaves_nothing(files):
    a = speckle(4, 6, 1)
    with pytest.raises(ValueError) as e:
        va.look(a, range_looks=0)
    with pytest.raises(ValueError) as f:
        varnolt.look(put(files, "in", a), files / "out", 6, range_looks=0)
    assert str(e.value) == str(f.value)
    with pytest.raises(ValueError) as e:
        va.extract_burst(speckle(300, 5, 6), **EXTRACT)
    assert str(e.value).startswith("no burst fits in the image")


def test_a_failed_call_raises_processor_error_and_leaves_nothing():
    with pytest.raises(varnolt.ProcessorError) as e:
        va.mbf(speckle(300, 4, 2), burst_offset=80.0, **MBF)
    assert e.value.message == "burst synchronization is too small!\n\n"


def test_an_interrupted_call_leaves_nothing(monkeypatch):
    a = speckle(1000, 300, 3)
    monkeypatch.setattr(sys, "stdout", _Interrupting())
    with pytest.raises(KeyboardInterrupt):
        va.mbf(a, burst_offset=10.0, **MBF)


# ------------------------------------------------------ where files go


class _Room:
    """os.statvfs with the given free bytes for some directories."""

    def __init__(self, monkeypatch, free):
        self.free, self.real = {os.path.realpath(d): n for d, n in free.items()}, os.statvfs
        monkeypatch.setattr(os, "statvfs", self)

    def __call__(self, path):
        n = self.free.get(os.path.realpath(path))
        if n is None:
            return self.real(path)
        return os.statvfs_result((4096, 4096, n // 4096 + 1, n // 4096, n // 4096, 100, 100, 100, 0, 255))


@pytest.fixture
def bases(monkeypatch):
    """The directories in which the calls made their private directories."""
    seen, mkdtemp = [], tempfile.mkdtemp

    def spy(*args, **kwargs):
        seen.append(kwargs["dir"])
        return mkdtemp(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", spy)
    return seen


def test_files_go_to_memory_when_there_is_room_for_inputs_and_outputs(scratch, bases, monkeypatch):
    shm, tmp = map(str, scratch)
    a = speckle(64, 64, 1)  # 32 KiB
    va.rg_filter(a, [(0.5, -0.2), (0.5, 0.2)], filter_length=9, fft_length=64)
    assert bases == [shm]
    # Room for the input and one band, not for the second band.
    _Room(monkeypatch, {shm: 2 * a.nbytes + (1 << 20)})
    va.rg_filter(a, [(0.5, -0.2), (0.5, 0.2)], filter_length=9, fft_length=64)
    va.rg_filter(a, [(0.5, -0.2)], filter_length=9, fft_length=64)
    assert bases == [shm, tmp, shm]


def test_files_go_to_the_temporary_directory_without_a_memory_file_system(scratch, bases, monkeypatch, tmp_path):
    monkeypatch.setenv("VARNOLT_SHM_DIR", str(tmp_path / "none"))
    va.look(speckle(4, 4, 1))
    assert bases == [str(scratch[1])]


def test_no_room_anywhere_is_an_error_before_anything_is_written(scratch, bases, monkeypatch):
    shm, tmp = map(str, scratch)
    _Room(monkeypatch, {shm: 1 << 20, tmp: 1 << 20})
    with pytest.raises(OSError) as e:
        va.look(speckle(256, 256, 1))
    assert e.value.errno == errno.ENOSPC
    assert str(e.value) == ("[Errno 28] no room for the temporary files of the call: it needs %d bytes, %s has %d "
                            "and %s has %d" % (2 * 256 * 256 * 8 + (1 << 20), shm, 1 << 20, tmp, 1 << 20))
    assert bases == []


def test_the_example_in_the_docs_prints_what_it_says(capsys, monkeypatch):
    monkeypatch.setenv("MPLBACKEND", "Agg")  # when matplotlib is there, nothing is shown
    page = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")
    with open(page) as f:
        example = f.read().split("### Example", 1)[1]
    blocks = [b.split("```", 1)[0] for b in example.split("```python\n")[1:]]
    exec(compile("\n".join(blocks), page, "exec"), {})
    printed = [l for l in capsys.readouterr().out.splitlines() if l.split(" ")[0] in ("slc", "low", "high")]
    promised = [l[2:] for l in "\n".join(blocks).splitlines() if l.startswith("# ")]
    assert printed == promised == ["slc 1.0 1.0", "low 0.99 0.0", "high 0.0 1.0"]
