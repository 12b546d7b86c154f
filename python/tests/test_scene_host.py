"""Scene files of the host and of the package agree: the simulator's files
(the host's writer) read here and written back give the same text, and a
scene the package writes stands, on the host's --scene, for the options
written out."""

import os
import subprocess

import numpy as np

from varnolt.scene import load_scene, load_truth, scene_text, write_scene


def test_the_simulators_scene_files_are_the_packages_text(cli, tmp_path):
    subprocess.run([cli, "simulate", "-q", "-o", str(tmp_path), "--lines", "256", "--samples", "64",
                    "--acquisitions", "3", "--subswaths", "3"], check=True)
    names = sorted(f for f in os.listdir(tmp_path) if f.endswith(".scene.toml"))
    assert names == ["reference.scene.toml", "secondary.scene.toml", "secondary2.scene.toml"]
    for name in names:
        path = tmp_path / name
        scene = load_scene(path)
        assert scene_text(scene) == path.read_text(encoding="utf-8"), name
        assert [s.swath for s in scene.subswaths] == ["sw1", "sw2", "sw3"]
        for k, s in enumerate(scene.subswaths):
            assert os.path.getsize(scene.raster(k)) == s.width * s.length * 8
        truth = load_truth(scene)
        assert truth["acquisition"] == scene.name
        assert [t["swath"] for t in truth["subswath"]] == ["sw1", "sw2", "sw3"]


def test_a_written_scene_stands_for_the_options(cli, tmp_path):
    """A scene of the package's writer with a header, trailers and big-endian
    samples: look --scene reads the raster as the options say it."""
    width, lines, header, trailer = 5, 4, 16, 8
    rng = np.random.default_rng(3)
    v = (rng.standard_normal((lines, width)) + 1j * rng.standard_normal((lines, width))).astype(">c8")
    body = b"".join(row.tobytes() + b"\0" * trailer for row in v)
    (tmp_path / "img.dat").write_bytes(b"\1" * header + body)
    scene = load_scene(_written(tmp_path, width, lines, header, width * 8 + trailer))
    write_scene(scene, tmp_path / "img.scene.toml")
    for args, out in ((["--scene", "img.scene.toml"], "a"),
                      (["-i", "img.dat", "-w", width, "--big-endian", "--image-offset", header, "--line-offset",
                        width * 8 + trailer], "b")):
        subprocess.run([cli, "quicklook", "-q", "-o", out + ".png"] + [str(a) for a in args], cwd=tmp_path,
                       check=True)
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()


def _written(d, width, lines, header, step):
    text = ("format_version = 1\nfile = \"img.dat\"\nwidth = %d\nlength = %d\nbyte_order = \"big\"\n"
            "header_bytes = %d\nline_bytes = %d\nline_rate_hz = 1000\ncarrier_frequency_hz = 1.27e9\n"
            "range_sampling_rate_hz = 3.2e7\nrange_bandwidth_hz = 3.2e7\n"
            "doppler = { variable = \"range_sample\", coefficients = [0] }\n" % (width, lines, header, step))
    (d / "draft.toml").write_text(text)
    return d / "draft.toml"
