"""Scene files: the table of good and bad files that every reader of them
runs, and exact round trips through the writer."""

import dataclasses
import math
import os
import re
import tomllib

import pytest

from varnolt.scene import Polynomial, Scene, SceneError, Swath, load_scene, scene_text, write_scene

CASES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "scene_cases")
with open(os.path.join(CASES, "cases.toml"), "rb") as f:
    TABLE = tomllib.load(f)


def _file_form(value):
    if isinstance(value, Polynomial):
        return {"variable": value.variable, "coefficients": list(value.coefficients)}
    return value


@pytest.mark.parametrize("case", TABLE["good"], ids=lambda c: c["file"])
def test_good_scene_files(case):
    scene = load_scene(os.path.join(CASES, case["file"]))
    assert scene.name == case["name"]
    assert scene.truth == case.get("truth")
    assert len(scene.subswaths) == len(case["subswath"])
    for swath, want in zip(scene.subswaths, case["subswath"]):
        # Every field, those the table leaves out being absent (None).
        got = {f.name: _file_form(getattr(swath, f.name)) for f in dataclasses.fields(Swath)}
        assert got == {name: want.get(name) for name in got}
    assert scene.raster(0) == os.path.join(os.path.abspath(os.path.join(CASES, "good")), case["subswath"][0]["file"])


@pytest.mark.parametrize("case", TABLE["bad"], ids=lambda c: c["file"])
def test_bad_scene_files(case):
    path = os.path.join(CASES, case["file"])
    with pytest.raises(SceneError) as e:
        load_scene(path)
    assert str(e.value) == "scene file %s: %s" % (path, e.value.message)
    if "toml_error_line" in case:
        assert e.value.message.startswith("is not valid TOML: ")
        assert re.search(r"\bline %d\b" % case["toml_error_line"], e.value.message)
    else:
        assert e.value.message == case["message"]


def test_every_bad_file_is_in_the_table():
    listed = {c["file"] for c in TABLE["bad"]} | {c["file"] for c in TABLE["good"]}
    present = {"%s/%s" % (d, n) for d in ("good", "bad") for n in os.listdir(os.path.join(CASES, d))}
    assert present == listed


def test_a_missing_file_names_the_reason(tmp_path):
    with pytest.raises(SceneError, match="cannot be read: No such file or directory"):
        load_scene(tmp_path / "none.toml")


def _swath(**kw):
    base = dict(file="a b/\u00e9\"q\\.slc", width=7, length=3, line_rate_hz=0.1, range_sampling_rate_hz=5e-324,
                range_bandwidth_hz=5e-324, carrier_frequency_hz=1.7976931348623157e308,
                doppler=Polynomial((-0.0, 1e-300, 2.5, -3.0)))
    base.update(kw)
    return Swath(**base)


ROUND_TRIPS = [
    Scene(subswaths=(_swath(),), name="x"),
    Scene(subswaths=(_swath(swath="IW1", line_bytes=99, header_bytes=1 << 40, byte_order="big",
                            sample_type="int", radar_prf_hz=1717.128974,
                            fm_rate=Polynomial((-2300.0, 0.2, 0.0, 1e-12)), bandwidth_fraction=1.0,
                            burst_length_lines=70.1, burst_gap_lines=0.0, burst_start_line=-1e9),
                     _swath(swath="IW2\ttab\nline\x01\x7f", width=9, mosaic_range_offset=-5,
                            mosaic_azimuth_offset=-2147483648, fm_rate=Polynomial((-1.0, 0.0, 0.0, 0.0)),
                            bandwidth_fraction=0.3, burst_length_lines=1.0, burst_gap_lines=2.0,
                            burst_start_line=0.5)),
          name="\u6e2c\u8a66 \U0001F6F0", truth="t.toml"),
]


@pytest.mark.parametrize("scene", ROUND_TRIPS)
def test_round_trip_is_exact(tmp_path, scene):
    path = tmp_path / "s.scene.toml"
    write_scene(scene, path)
    back = load_scene(path)
    assert back == scene
    for a, b in zip(back.subswaths, scene.subswaths):  # signs of zeros and every bit of the floats
        for f in dataclasses.fields(Swath):
            x, y = getattr(a, f.name), getattr(b, f.name)
            xs = x.coefficients if isinstance(x, Polynomial) else (x,)
            ys = y.coefficients if isinstance(y, Polynomial) else (y,)
            assert [math.copysign(1, v) if isinstance(v, float) else v for v in xs] == \
                [math.copysign(1, v) if isinstance(v, float) else v for v in ys]
    assert scene_text(back) == path.read_text(encoding="utf-8")
    assert sorted(os.listdir(tmp_path)) == ["s.scene.toml"]  # no temporary left


def test_shared_fields_are_written_once():
    text = scene_text(ROUND_TRIPS[1])
    assert text.count("line_rate_hz") == 1 and text.count("[[subswath]]") == 2
    assert "[[subswath]]" not in scene_text(ROUND_TRIPS[0])


def test_the_writer_refuses_what_toml_cannot_hold(tmp_path):
    for bad in (_swath(line_rate_hz=math.inf), _swath(file="\ud800")):
        with pytest.raises(ValueError):
            write_scene(Scene(subswaths=(bad,)), tmp_path / "s.toml")
    assert os.listdir(tmp_path) == []


def test_times_and_wavelength_of_a_swath():
    s = load_scene(os.path.join(CASES, "good", "subswaths.toml")).subswaths[0]
    assert s.burst_length_s == pytest.approx(0.25, rel=1e-15)
    assert s.burst_start_s == pytest.approx(-0.125, rel=1e-15)
    assert s.wavelength_m == pytest.approx(0.05546576, rel=1e-15)
    assert s.burst_cycle_lines == s.burst_length_lines + s.burst_gap_lines
    assert s.doppler(10) == pytest.approx(10.0 + 1e-6)


def test_the_documented_example_loads(tmp_path):
    with open(os.path.join(CASES, "..", "..", "..", "docs", "scene-files.md"), encoding="utf-8") as f:
        block = re.search(r"```toml\n(.*?)```", f.read(), re.S).group(1)
    (tmp_path / "20230319.scene.toml").write_text(block, encoding="utf-8")
    scene = load_scene(tmp_path / "20230319.scene.toml")
    assert [s.swath for s in scene.subswaths] == ["sw1", "sw2"]
    assert scene.subswaths[1].burst_cycle_lines == 300.0 and scene.subswaths[1].mosaic_range_offset == -256
