"""varnolt.offsets and varnolt.resamp(offsets=...): the host's call and
result file from Python, the result as arrays, and its reading."""

import json
import os
import re
import subprocess

import numpy as np
import pytest

import varnolt


@pytest.fixture
def pair(tmp_path, cli):
    """A simulated continuous-mode pair (one subswath, 512 x 256, 20 dB) in tmp_path."""
    subprocess.run([cli, "simulate", "-q", "-o", str(tmp_path), "--subswaths", "1", "--lines", "512", "--samples",
                    "256", "--nbg", "0", "--snr", "20"], check=True)
    return tmp_path


def test_offsets_is_the_hosts_call_and_returns_its_result(pair, cli, monkeypatch):
    monkeypatch.chdir(pair)
    common = ["--window", "64x32", "--search", "8x6", "--grid", "4x8", "--nterms", "6", "--snr-min", "3",
              "--coherence-min", "0.2", "--nsigma", "2.5", "--azimuth-origin", "100", "--initial-offset", "3,-5"]
    subprocess.run([cli, "offsets", "-q", "-i", "ref_sw1.slc", "-s", "sec_sw1.slc", "-o", "host.json",
                    "--residual-files", "hr.off", "ha.off", "--png", "host.png"] + common, check=True)
    r = varnolt.offsets("ref_sw1.slc", "sec_sw1.slc", "py.json", window=(64, 32), search=(8, 6), grid=(4, 8),
                        nterms=6, snr_min=3, coherence_min=0.2, nsigma=2.5, azimuth_origin=100, initial_offset=(3, -5),
                        residual_files=("pr.off", "pa.off"), png="py.png", quiet=True)
    host, py = (json.loads((pair / n).read_text()) for n in ("host.json", "py.json"))
    assert host.pop("residual_files") == {"range": "hr.off", "azimuth": "ha.off"}
    assert py.pop("residual_files") == {"range": "pr.off", "azimuth": "pa.off"}
    assert host == py
    for a, b in (("hr.off", "pr.off"), ("host.png", "py.png")):
        assert (pair / a).read_bytes() == (pair / b).read_bytes()

    assert isinstance(r, varnolt.OffsetsResult)
    assert r.path == "py.json" and r.residual_files == ("pr.off", "pa.off")
    assert r.nterms == 6 and r.azpos_off == 100.0 and len(r.rgcoef) == 10 and r.rgcoef[6:] == [0.0] * 4
    assert r.parameters["initial"]["from"] == "--initial-offset"
    w = r.windows
    assert set(w) == set(varnolt.offsets_result.COLUMNS) | {"flag", "step"}
    for name in w:
        assert w[name].shape == (8, 4)
    assert set(w["flag"].ravel()) <= set(varnolt.offsets_result.FLAGS)
    kept = w["flag"] == "kept"
    assert kept.sum() == r.fit["kept"] > 20
    assert np.all(np.diff(w["x"], axis=1) > 0) and np.all(np.diff(w["y"], axis=0) > 0)
    # The residuals are the offsets less the polynomials at the centres.
    rg, az = r.offsets_at(w["x"], w["y"])
    assert np.allclose(w["rgoff"][kept] - rg[kept], w["rgres"][kept], rtol=0, atol=1e-12)
    assert np.allclose(w["azoff"][kept] - az[kept], w["azres"][kept], rtol=0, atol=1e-12)


def test_resamp_takes_the_result_or_its_file(pair, cli, monkeypatch):
    monkeypatch.chdir(pair)
    r = varnolt.offsets("ref_sw1.slc", "sec_sw1.slc", "o.json", residual_files=("r.off", "a.off"), quiet=True)
    subprocess.run([cli, "resamp", "-q", "-i", "sec_sw1.slc", "-o", "host.slc", "--prf", "1450", "--doppler=-20,-0.025",
                    "--offsets", "o.json"], check=True)
    for name, offsets in (("a.slc", r), ("b.slc", "o.json")):
        varnolt.resamp("sec_sw1.slc", name, prf=1450, doppler=(-20, -0.025), offsets=offsets, quiet=True)
        assert (pair / name).read_bytes() == (pair / "host.slc").read_bytes()


def test_read_offsets_takes_only_a_result_of_this_version(tmp_path):
    (tmp_path / "a.json").write_text("[1, 2")
    (tmp_path / "b.json").write_text('{"format": "something"}')
    (tmp_path / "c.json").write_text('{"format": "varnolt offsets", "version": 2}')
    for name, why in (("a.json", "is not a JSON document"),
                      ("b.json", 'is not a varnolt offsets result (it has no "format": "varnolt offsets")'),
                      ("c.json", "has format version 2; this varnolt reads version 1")):
        with pytest.raises(ValueError) as e:
            varnolt.read_offsets(tmp_path / name)
        assert str(e.value) == "%s %s" % (tmp_path / name, why)


def test_the_python_example_in_the_docs_prints_what_it_says(tmp_path, cli, monkeypatch, capsys):
    page = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "offsets.md")
    with open(page) as f:
        text = f.read()
    shell = text.split("### A simulated pair", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    simulate = [l for l in shell.splitlines() if l.startswith("varnolt simulate ")][0].split()[1:]
    example = text.split("## From Python", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    subprocess.run([cli] + simulate, check=True)
    exec(compile(example, page, "exec"), {})
    promised = [l.split("# ", 1)[1] for l in example.splitlines() if l.startswith("print(")][0]
    printed = capsys.readouterr().out.splitlines()[-1]
    # The figures to the digits shown ("0.0031..." is 0.0031 and more digits).
    assert re.fullmatch(re.escape(promised).replace(re.escape("..."), r"\d*"), printed), (promised, printed)
    assert (tmp_path / "sim" / "sec_coreg.slc").stat().st_size == 1024 * 320 * 8
