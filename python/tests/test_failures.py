"""Failures surface as exceptions and the interpreter goes on; the
library's output is passed through while the call runs."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import varnolt
from varnolt import _child
from conftest import call_or_skip, speckle


def test_unsupported_type_through_the_raw_binding(tmp_path):
    src = varnolt.write_raster(tmp_path / "in.slc", speckle(4, 6, 1), vrt=False)
    out = tmp_path / "out"
    with pytest.raises(varnolt.ProcessorError) as e:
        varnolt.raw.look(src, out, 6, 1, 1, 6, 0, 1)
    assert e.value.message == "Error: file type not supported.\n\n"
    assert e.value.exit_status == 1
    assert str(e.value) == "Error: file type not supported."
    assert os.path.getsize(out) == 0  # created before the type was checked, left empty
    # The interpreter goes on: the next call works.
    varnolt.look(src, tmp_path / "ok", 6, range_looks=2)
    np.testing.assert_allclose(varnolt.open_raster(tmp_path / "ok", 3),
                               speckle(4, 6, 1).reshape(4, 3, 2).mean(axis=2), rtol=1e-6)


MBF = dict(prf=1700.0, bandwidth_fraction=0.9, burst_length=100.0, burst_gap=300.0, burst_start=10.0,
           fm_rate=(-1800, 0, 0, 0), doppler=(30, 0, 0, 0), doppler_other=(80, 0, 0, 0))


def test_mbf_with_a_burst_offset_too_large_leaves_the_earlier_output(tmp_path):
    src = varnolt.write_raster(tmp_path / "in.slc", speckle(300, 4, 2), vrt=False)
    out = tmp_path / "out.slc"
    with pytest.raises(varnolt.ProcessorError) as e:
        call_or_skip(varnolt.mbf, src, out, 4, burst_offset=80.0, **MBF)
    assert e.value.message == "burst synchronization is too small!\n\n"
    assert e.value.exit_status == 1
    assert "input parameters:" in e.value.stdout  # the echo came first
    assert "output file: %s\n" % out in e.value.stdout  # naming the user's file
    assert sorted(os.listdir(tmp_path)) == ["in.slc"]
    # After a good run, a failing one leaves its output and sidecar as they were.
    varnolt.mbf(src, out, 4, burst_offset=10.0, **MBF)
    before = {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)}
    with pytest.raises(varnolt.ProcessorError):
        varnolt.mbf(src, out, 4, burst_offset=80.0, **MBF)
    assert {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)} == before


class _Interrupting:
    """A stand-in for sys.stdout that interrupts at the first text."""

    def write(self, text):
        raise KeyboardInterrupt

    def flush(self):
        pass


def test_an_interrupted_call_leaves_its_output_whole_or_absent(tmp_path, monkeypatch):
    src = varnolt.write_raster(tmp_path / "in.slc", speckle(1000, 300, 3), vrt=False)
    out = tmp_path / "out.slc"
    monkeypatch.setattr(sys, "stdout", _Interrupting())
    with pytest.raises(KeyboardInterrupt):
        varnolt.mbf(src, out, 300, burst_offset=10.0, **MBF)
    monkeypatch.undo()
    left = sorted(os.listdir(tmp_path))
    # Almost always interrupted before the end; never a part of an output.
    assert left in (["in.slc"], ["in.slc", "out.slc", "out.slc.vrt"])
    if len(left) > 1:
        assert os.path.getsize(out) == os.path.getsize(src)


def test_the_host_is_found_or_named(tmp_path):
    env = dict(os.environ, VARNOLT_CLI=str(tmp_path / "nowhere"))
    code = "import varnolt\ntry:\n    varnolt.host_path()\nexcept varnolt.HostNotFoundError as e:\n    print(e)\n"
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout == ("VARNOLT_CLI is set to %r, which is not an executable file; point it at the varnolt host\n"
                        % str(tmp_path / "nowhere"))


def test_progress_shows_on_a_terminal_only_and_stays_out_of_the_message(tmp_path, capfd, monkeypatch):
    src = varnolt.write_raster(tmp_path / "in.f", np.ones((250, 3), np.float32), vrt=False)
    varnolt.look(src, tmp_path / "out.f", 3, dtype="float32")
    assert capfd.readouterr() == ("", "")
    monkeypatch.setattr(varnolt._host, "_terminal", lambda stream: True)
    varnolt.look(src, tmp_path / "out.f", 3, dtype="float32")
    err = capfd.readouterr().err
    assert err == "\rvarnolt look:  40%\rvarnolt look:  80%\rvarnolt look: 100%\n"
    varnolt.look(src, tmp_path / "out.f", 3, dtype="float32", quiet=True)
    assert capfd.readouterr() == ("", "")
    assert varnolt._host._HOST_PROGRESS.sub("", err + "Error: cannot write data\n") == "Error: cannot write data\n"
    assert _child._PROGRESS.sub("", "processing line:    100 of    250\rError: cannot write data\n") == \
        "Error: cannot write data\n"


class _Marker:
    """A stand-in for sys.stderr that records the moment text arrives."""

    def __init__(self, path):
        self.path = path
        self.text = ""

    def write(self, text):
        self.text += text
        with open(self.path, "w"):
            pass

    def flush(self):
        pass


def test_output_arrives_while_the_call_runs(tmp_path, monkeypatch):
    marker = tmp_path / "seen"
    monkeypatch.setattr(sys, "stderr", _Marker(marker))

    def call():
        os.write(2, b"first\n")
        for _ in range(500):  # waits until the parent has passed the text on
            if os.path.exists(marker):
                os.write(2, b"second\n")
                return
            time.sleep(0.01)
        raise RuntimeError("the parent did not pass the output on while the call ran")

    out, err = _child.run(call)
    assert err == "first\nsecond\n"
    assert sys.stderr.text == err


def test_a_signal_raises_processor_error():
    with pytest.raises(varnolt.ProcessorError) as e:
        _child.run(lambda: os.kill(os.getpid(), signal.SIGTERM))
    assert e.value.exit_status == -signal.SIGTERM
    assert e.value.message == "library call ended by SIGTERM\n"


def test_a_missing_library_is_a_clear_error(tmp_path):
    env = dict(os.environ, VARNOLT_LIBRARY=str(tmp_path / "nowhere.so"))
    code = "import varnolt\ntry:\n    varnolt.library()\nexcept varnolt.LibraryNotFoundError as e:\n    print(e)\n"
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert r.returncode == 0
    assert r.stdout == "VARNOLT_LIBRARY is set to %r, which is not a file; point it at libvarnolt.so\n" % str(
        tmp_path / "nowhere.so")
