"""Every processor called from Python gives the same files as the
command-line host (the keyword arguments reach it as its options); the
refused calls are in test_admission."""

import os

import numpy as np
import pytest

import varnolt
from conftest import call_or_skip, run_cli, speckle

# Burst timing of a small burst-mode case (400-line cycle, 10-line offset).
BURSTS = dict(prf=1700.0, bandwidth_fraction=0.9, burst_length=100.0, burst_gap=300.0)
BURSTS_CLI = ["--prf", 1700, "--bandwidth-fraction", 0.9, "--burst-length", 100, "--burst-gap", 300]
# Extraction: 250-line bursts every 1250 lines.
EXTRACT = dict(prf=1700.0, bandwidth_fraction=0.85, burst_length=250.0, burst_gap=1000.0, burst_start=800.0,
               fm_rate=(-1800.0, 0.02, 0.0, 0.0), doppler=(50.0, 0.02, 0.0, 0.0))
EXTRACT_CLI = ["--prf", 1700, "--bandwidth-fraction", 0.85, "--burst-length", 250, "--burst-gap", 1000,
               "--burst-start", 800, "--fm-rate", "-1800,0.02,0,0", "--doppler", "50,0.02,0,0"]


def write_inputs(d, name):
    if name == "look":
        varnolt.write_raster(d / "in.slc", speckle(37, 23, 1, zeros=0.1), vrt=False)
        varnolt.write_raster(d / "in.f", np.abs(speckle(37, 23, 2, zeros=0.1)).astype(np.float32), vrt=False)
    elif name == "rg_filter":
        varnolt.write_raster(d / "in.slc", speckle(20, 300, 3, zeros=0.01), vrt=False)
    elif name == "resamp":
        varnolt.write_raster(d / "in.slc", speckle(40, 36, 4), vrt=False)
        varnolt.write_raster(d / "az.off", np.full((30, 32), 0.25, np.float32), vrt=False)
    elif name == "mbf":
        varnolt.write_raster(d / "in.slc", speckle(600, 6, 5), vrt=False)
    elif name == "extract_burst":
        varnolt.write_raster(d / "in.slc", speckle(3300, 5, 6), vrt=False)
    elif name == "mosaic":
        for k in range(3):
            varnolt.write_raster(d / ("sw%d.slc" % k), speckle(20 - k, 60, 7 + k), vrt=False)


# name: (Python call in the working directory, host arguments)
CASES = {
    "look": [
        (lambda: varnolt.look("in.slc", "out.slc", 23, range_looks=3, azimuth_looks=2),
         ["look", "-i", "in.slc", "-o", "out.slc", "--width", 23, "--range-looks", 3, "--azimuth-looks", 2]),
        (lambda: varnolt.look("in.f", "rms.f", 23, range_looks=2, azimuth_looks=3, dtype="float32", squares=True),
         ["look", "-i", "in.f", "-o", "rms.f", "--width", 23, "-r", 2, "-a", 3, "--type", "float", "--squares"]),
        (lambda: varnolt.look("in.slc", "sum.slc", 23, range_looks=4, power=True, sum=True),
         ["look", "-i", "in.slc", "-o", "sum.slc", "--width", 23, "-r", 4, "--power", "--sum"]),
    ],
    "rg_filter": [
        (lambda: varnolt.rg_filter("in.slc", [("lo.slc", 0.4, -0.25), ("hi.slc", 0.4, 0.25)], 300,
                                   filter_length=33, fft_length=128, beta=2.5),
         ["rg-filter", "-i", "in.slc", "--width", 300, "--output", "lo.slc:0.4:-0.25", "--output",
          "hi.slc:0.4:0.25", "--filter-length", 33, "--fft-length", 128, "--beta", 2.5]),
    ],
    "resamp": [
        (lambda: varnolt.resamp("in.slc", "out.slc", 36, prf=1700.0, reference_width=32, reference_length=30,
                                doppler=(60.0, 0.5, 0.0, 0.0), range_poly=(0.3, 0.01, 0, 0, 0, 0, 0, 0, 0, 0),
                                azimuth_poly=(-0.4, 0, 0.02, 0, 0, 0, 0, 0, 0, 0), azimuth_offset_file="az.off"),
         ["resamp", "-i", "in.slc", "-o", "out.slc", "--width", 36, "--reference-width", 32, "--reference-length",
          30, "--prf", 1700, "--doppler", "60,0.5,0,0", "--range-poly", "0.3,0.01,0,0,0,0,0,0,0,0",
          "--azimuth-poly", "-0.4,0,0.02,0,0,0,0,0,0,0", "--azimuth-offset-file", "az.off"]),
    ],
    "mbf": [
        (lambda: varnolt.mbf("in.slc", "out.slc", 6, burst_offset=10.0, burst_start=37.3,
                             fm_rate=(-1800.0, 0, 0, 0), doppler=(30.0, 0, 0, 0), doppler_other=(80.0, 0, 0, 0),
                             **BURSTS),
         ["mbf", "-i", "in.slc", "-o", "out.slc", "--width", 6] + BURSTS_CLI +
         ["--burst-offset", 10, "--burst-start", 37.3, "--fm-rate", "-1800,0,0,0", "--doppler", "30,0,0,0",
          "--doppler-other", "80,0,0,0"]),
        (lambda: varnolt.mbf("in.slc", "common.slc", 6, burst_offset=10.0, burst_start=37.3,
                             fm_rate=(-1800.0, 0, 0, 0), doppler=(30.0, 0, 0, 0), doppler_other=(80.0, 0, 0, 0),
                             band="common", **BURSTS),
         ["mbf", "-i", "in.slc", "-o", "common.slc", "--width", 6] + BURSTS_CLI +
         ["--burst-offset", 10, "--burst-start", 37.3, "--fm-rate", "-1800,0,0,0", "--doppler", "30,0,0,0",
          "--doppler-other", "80,0,0,0", "--band", "common"]),
    ],
    "extract_burst": [
        (lambda: varnolt.extract_burst("in.slc", "burst", 5, **EXTRACT),
         ["extract-burst", "-i", "in.slc", "--prefix", "burst", "--width", 5] + EXTRACT_CLI),
    ],
    "mosaic": [
        (lambda: varnolt.mosaic("out.slc", [("sw0.slc", 60, 0, 0), ("sw1.slc", 60, -50, -1, 0.3),
                                            ("sw2.slc", 60, -45, -2)], 155, 22,
                                merge=["nearest", "crossfade"], edge=2, overlap_files=True),
         ["mosaic", "-o", "out.slc", "--subswath", "sw0.slc:60:0:0", "--subswath", "sw1.slc:60:-50:-1:0.3",
          "--subswath", "sw2.slc:60:-45:-2", "--width", 155, "--length", 22, "--merge", "nearest", "--merge",
          "crossfade", "--edge", 2, "--overlap-files"]),
    ],
}


def files(d):
    return {p.name: p.read_bytes() for p in sorted(d.iterdir())}


@pytest.mark.parametrize("name", list(CASES))
def test_same_files_as_the_host(tmp_path, monkeypatch, cli, name):
    py, host = tmp_path / "python", tmp_path / "host"
    for d in (py, host):
        d.mkdir()
        write_inputs(d, name)
    inputs = set(files(py))
    monkeypatch.chdir(py)
    for call, args in CASES[name]:
        call_or_skip(call)
        run_cli(cli, args, host)
    got, want = files(py), files(host)
    assert set(got) - inputs, "the call wrote nothing"
    assert sorted(got) == sorted(want)
    # Byte for byte, rg_filter too: its measured plans come from the one
    # wisdom cache, so every process runs the same transforms.
    for f in want:
        assert got[f] == want[f], "%s differs from the host's" % f


def test_raw_common_band_binding_gives_the_hosts_bytes(tmp_path, monkeypatch, cli):
    write_inputs(tmp_path, "mbf")
    monkeypatch.chdir(tmp_path)
    call_or_skip(varnolt.raw.mbf_common_band, "in.slc", "raw.slc", 6, 600, 1700.0, 0.9, 100.0, 300.0, 10.0, 37.3,
                 (-1800.0, 0, 0, 0), (30.0, 0, 0, 0), (80.0, 0, 0, 0), 0, 0, 48)
    run_cli(cli, CASES["mbf"][1][1][:4] + ["host.slc"] + CASES["mbf"][1][1][5:], tmp_path)
    assert (tmp_path / "raw.slc").read_bytes() == (tmp_path / "host.slc").read_bytes()


def test_an_unknown_band_is_refused_by_the_host(tmp_path, monkeypatch):
    write_inputs(tmp_path, "mbf")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^--band: doppler not in \{bursts,common\}"):
        varnolt.mbf("in.slc", "out.slc", 6, burst_offset=10.0, burst_start=37.3, fm_rate=(-1800.0,),
                    doppler=(30.0,), doppler_other=(80.0,), band="doppler", **BURSTS)
    assert not (tmp_path / "out.slc").exists()


def test_extract_burst_returns_the_files_written(tmp_path, monkeypatch):
    write_inputs(tmp_path, "extract_burst")
    monkeypatch.chdir(tmp_path)
    written = call_or_skip(varnolt.extract_burst, "in.slc", "b", 5, **EXTRACT)
    assert written == ["b_01.slc", "b_02.slc"]
    assert all(os.path.exists(f + ".vrt") for f in written)
