"""Stack runs on a simulated stack: the Dask run against the same steps
one after another, a worker killed in the middle, an interrupted run
started again, a failing pair; the run description's refusals; the graph,
its records and the cluster's layout."""

import cmath
import filecmp
import io
import json
import math
import os
import re
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

from varnolt.scene import Polynomial, load_scene, load_truth
from varnolt.stack import Graph, GraphError, LateArgs, Layout, RunError, Step, load_run, run_stack, run_steps
from varnolt.stack import stack_steps
from varnolt.stack.chain import pair_geometry
from varnolt.stack.report import median_coherence
from varnolt.stack.runner import local_layout

# Dask on Debian 12 starts its event loops the way tornado deprecates.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, PYTHONPATH=os.path.dirname(HERE) + os.pathsep + os.environ.get("PYTHONPATH", ""))


@pytest.fixture(scope="module")
def host():
    path = os.environ.get("VARNOLT_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("VARNOLT_CLI does not name the varnolt host")
    return path


SECONDARIES = ("secondary", "secondary2")


@pytest.fixture(scope="module")
def sim(host, tmp_path_factory):
    """A simulated burst-mode stack of three acquisitions of two subswaths
    (1024 lines x 320 samples): the simulator's scene files, and the truth
    of the first secondary (its own file)."""
    d = tmp_path_factory.mktemp("sim")
    subprocess.run([host, "simulate", "-o", str(d), "--lines", "1024", "--samples", "320", "--acquisitions", "3",
                    "-q"], check=True)
    return d, truth_of(d, "secondary")


def truth_of(d, name):
    return load_truth(load_scene(d / ("%s.scene.toml" % name)))


def _truth_for(sim, scene):
    """The truth of one of the simulated secondaries; of any other scene
    (a changed copy) the first secondary's."""
    d, truth = sim
    name = os.path.basename(str(scene))
    if os.path.dirname(str(scene)) == str(d) and name[:-len(".scene.toml")] in SECONDARIES:
        return truth_of(d, name[:-len(".scene.toml")])
    return truth


def _offsets(truth):
    return "".join("  [[secondary.offsets]]\n  range_poly = %r\n  azimuth_poly = %r\n  azimuth_origin = %r\n" %
                   (s["range_poly"], s["azimuth_poly"], s["azimuth_origin"]) for s in truth["subswath"])


def write_run(path, sim, out, secondaries=None, chain=""):
    """A RUN.toml of the simulated reference and secondary scenes, given as
    (name, scene file) (default the simulated secondary as "sec"), each
    with the simulator's offsets."""
    d, truth = sim
    text = 'format_version = 1\nreference = "%s"\noutput_dir = "%s"\n[chain]\n%s\n' % (d / "reference.scene.toml",
                                                                                       out, chain)
    for name, scene in secondaries or [("sec", d / "secondary.scene.toml")]:
        text += '\n[[secondary]]\nscene = "%s"\nname = "%s"\n%s' % (scene, name, _offsets(_truth_for(sim, scene)))
    path.write_text(text)
    return path


def products(out):
    """The products under an output directory (not the records, logs and
    report), by relative path."""
    found = {}
    for root, dirs, files in os.walk(out):
        dirs[:] = [x for x in dirs if x != "logs"]
        for f in files:
            if not f.startswith(".") and not f.startswith("stack_report"):
                p = os.path.join(root, f)
                found[os.path.relpath(p, out)] = p
    return found


def same_products(a, b, subset=False):
    """Rasters equal byte for byte; sidecars too, once the runs' own
    directories (which they name as the files they were made from) are
    replaced by one placeholder. subset: a's products are some of b's."""
    pa, pb = products(a), products(b)
    if subset:
        assert pa and set(pa) <= set(pb), sorted(set(pa) - set(pb))
    else:
        assert sorted(pa) == sorted(pb)
    for rel in pa:
        if rel.endswith((".vrt", ".hdr")):
            ta, tb = (open(p[rel], encoding="utf-8").read() for p in (pa, pb))
            for run in (a, b):
                ta, tb = ta.replace(os.path.abspath(run), "RUN"), tb.replace(os.path.abspath(run), "RUN")
            assert ta == tb, rel
        else:
            assert filecmp.cmp(pa[rel], pb[rel], shallow=False), rel
    return len(pa)


def leftovers(out):
    """Temporaries or locks of an unfinished host call."""
    return [os.path.join(r, f) for r, _, fs in os.walk(out) for f in fs if ".varnolt-" in f or f.endswith(".lock")]


def stack_cli(args, env=None, **kw):
    return subprocess.run([PYTHON, "-m", "varnolt.stack"] + [str(a) for a in args], capture_output=True, text=True,
                          env=env or ENV, **kw)


# The stack: the reference and two secondaries. The chain: the common-band
# filter, and the same without burst filtering; the range sub-bands; the
# demo's 4 x 16 looks.
LOOKS = (4, 16)
CHAIN = ('burst_filter = "common"\ncompare_unfiltered = true\nsplit_spectrum = true\nrange_looks = %d\n'
         'azimuth_looks = %d\n' % LOOKS)
# A shorter chain whose products are some of CHAIN's (one secondary).
SHORT = 'burst_filter = "common"\nrange_looks = %d\nazimuth_looks = %d\n' % LOOKS


def stack(sim):
    d, _ = sim
    return [("s1", d / "secondary.scene.toml"), ("s2", d / "secondary2.scene.toml")]


# The simulated acquisition of each secondary of the stack.
PAIRS = {"s1": "secondary", "s2": "secondary2"}


@pytest.fixture(scope="module")
def serial(sim, tmp_path_factory):
    """The reference products: the chain of every pair run one step after
    another without Dask."""
    d = tmp_path_factory.mktemp("serial")
    run = write_run(d / "RUN.toml", sim, d / "out", secondaries=stack(sim), chain=CHAIN)
    r = stack_cli([run, "--serial", "--threads-per-task", "2"])
    assert r.returncode == 0, r.stdout + r.stderr
    return d / "out"


# A host that holds its first call of one subcommand: it writes its parent's
# pid (the worker's) and its own into a file named by the environment, then
# sleeps before it runs the real host. Later calls run at once.
HOLDING_HOST = r"""#!/usr/bin/python3
import os, sys, time
mark = os.environ.get("VARNOLT_TEST_HOLD_" + sys.argv[1].upper().replace("-", "_"))
first = False
if mark:
    try:
        os.close(os.open(mark + ".claimed", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        first = True
    except FileExistsError:
        pass
if first:
    time.sleep(0.2)  # the worker's start event goes out meanwhile
    with open(mark + ".tmp", "w") as f:
        f.write("%d %d\n" % (os.getppid(), os.getpid()))
    os.rename(mark + ".tmp", mark)
    time.sleep(float(os.environ.get("VARNOLT_TEST_HOLD_SECONDS", "30")))
os.execv(os.environ["VARNOLT_TEST_REAL_CLI"], [os.environ["VARNOLT_TEST_REAL_CLI"]] + sys.argv[1:])
"""


@pytest.fixture
def holding_host(host, tmp_path):
    p = tmp_path / "holding-varnolt"
    p.write_text(HOLDING_HOST)
    p.chmod(0o755)
    return {"VARNOLT_CLI": str(p), "VARNOLT_TEST_REAL_CLI": host}


def wait_for(path, seconds=30):
    t = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < t, "%s did not appear" % path
        time.sleep(0.02)


def gone(pid, seconds=5):
    t = time.monotonic() + seconds
    while time.monotonic() < t:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


# ------------------------------------------------------------------ runs

PNG = b"\x89PNG\r\n\x1a\n"


def test_dask_run_equals_the_steps_one_after_another(sim, serial, tmp_path):
    run = write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", secondaries=stack(sim), chain=CHAIN)
    r = stack_cli([run, "--workers", "2", "--threads-per-task", "1"])
    assert r.returncode == 0, r.stdout + r.stderr
    # Rasters per pair and subswath: 16 of the filtered chain (the filtered
    # images, the coregistered secondary, interferogram, coherence, complex
    # coherence, both images' sub-bands, the secondary's resampled and with
    # the reference's carrier, their interferograms), 12 of the unfiltered
    # (the reference's sub-bands are the stack's); per pair the mosaics, 6
    # and 5; the reference's sub-bands and mosaic shared by the stack (2 per
    # subswath, 1); each with its sidecar; 2 PNGs per pair and chain; and
    # the fringe rate of each pair's subswaths.
    rasters = 2 * (2 * (16 + 12) + 6 + 5) + 2 * 2 + 1
    assert same_products(tmp_path / "out", serial) == 2 * rasters + 2 * 2 * 2 + 2 * 2
    steps = Graph(stack_steps(load_run(run), Layout(str(tmp_path / "out")))).steps
    n = len(steps)
    for s in steps:
        assert all(os.path.isfile(o) for o in s.outputs) and os.path.isfile(s.record_path())
        assert re.search(r"^\S+  start    %s on worker [01], 1 thread$" % re.escape(s.key), r.stdout, re.M)
        assert re.search(r"^\S+  done     %s in \d+\.\d\d s$" % re.escape(s.key), r.stdout, re.M)
    assert "%d tasks: %d run, 0 skipped (up to date), 0 failed, 0 not run" % (n, n) in r.stdout
    rep = json.loads((tmp_path / "out" / "stack_report.json").read_text())
    assert rep["tasks"]["ran"] == n and [p["name"] for p in rep["secondaries"]] == ["s1", "s2"]
    for pair in rep["secondaries"]:
        assert pair["status"] == "ok" and pair["failure"] is None
        assert set(pair["times"]) == {
            "mbf-reference", "mbf-secondary", "resamp", "interferogram", "coherence", "complex-coherence",
            "rg-filter-reference", "rg-filter-secondary", "resamp-low", "resamp-high", "carrier-low", "carrier-high",
            "interferogram-low", "interferogram-high", "mosaic-reference", "mosaic-secondary", "mosaic-interferogram",
            "mosaic-coherence", "mosaic-interferogram-low", "mosaic-interferogram-high", "quicklook-coherence",
            "quicklook-phase", "fringe-rate"}
        d = tmp_path / "out" / pair["name"]
        assert pair["products"]["common"]["mosaic"]["interferogram mosaic"] == str(d / "common" / "ifg.mosaic.int")
        assert pair["products"]["off"]["sw2"]["coherence"] == str(d / "off" / "sw2" / "coh.cor")
        assert sorted(pair["quicklooks"]) == sorted(str(d / v / f) for v in ("common", "off")
                                                    for f in ("coherence.png", "phase.png"))
        for png in pair["quicklooks"]:
            assert open(png, "rb").read(8) == PNG
        # The burst offset of each subswath is the simulator's.
        truth = truth_of(sim[0], PAIRS[pair["name"]])
        assert [round(b["lines"], 9) for b in pair["burst_offsets"]] == \
            [round(s["burst_offset_lines"], 9) for s in truth["subswath"]]
        # Both mbf calls took it moved by the fringes' shift, measured on the
        # interferogram without burst filtering: the truth's to 0.3 lines.
        for b, s in zip(pair["burst_offsets"], truth["subswath"]):
            assert b["fringe_shift_lines"] == pytest.approx(s["fringe_burst_shift_lines"], abs=0.3), (b, s)
            rec = json.load(open(d / "common" / b["swath"] / ".ref.mbf.slc.task.json"))
            assert "--burst-offset=%r" % (b["lines"] + b["fringe_shift_lines"]) in rec["args"]
        assert set(pair["median_coherence"]) == {"common", "off"}
        assert pair["median_coherence"]["common"] > pair["median_coherence"]["off"]
    assert (tmp_path / "out" / "stack_report.txt").read_text() in r.stdout


def _truth_phase(truth, line, sample, f, f0):
    """The simulated interferometric phase at global line and sample and
    radio frequency f (the carrier f0), as the truth file describes it."""
    m = truth["phase_model"]
    hill = m["hill_amp"] * np.exp(-0.5 * (((line - m["hill_line"]) / m["hill_sigma_lines"]) ** 2 +
                                          ((sample - m["hill_sample"]) / m["hill_sigma_samples"]) ** 2))
    nd = m["nd0"] + m["nd_range"] * sample + m["nd_azimuth"] * line + hill
    d = (m["d0"] + m["d_range"] * sample + m["d_azimuth"] * line) if m["dispersive"] else 0.0
    return nd * f / f0 + d * f0 / f


def _phase_error(path, width, truth, az0, rg0, f, f0):
    """The circular mean and RMS of the phase of a multilooked
    interferogram less the truth at each window's centre."""
    z = np.fromfile(path, dtype=np.complex64).reshape(-1, width).astype(np.complex128)
    rl, al = LOOKS
    i, j = np.nonzero(z)
    r = np.angle(z[i, j] * np.exp(-1j * _truth_phase(truth, az0 + i * al + 0.5 * (al - 1),
                                                       rg0 + j * rl + 0.5 * (rl - 1), f, f0)))
    mean = np.angle(np.exp(1j * r).sum())
    return mean, float(np.sqrt(np.mean(np.angle(np.exp(1j * (r - mean))) ** 2)))


def _fringe_factor(truth):
    """The coherence that a window of the looks keeps of the phase's own
    gradient at the carrier (the linear terms of the phase model): the
    estimator averages exp(i phase) over it, |sum exp(i k g)| / n per axis."""
    m = truth["phase_model"]
    disp = 1.0 if m["dispersive"] else 0.0
    factor = 1.0
    for n, g in zip(LOOKS, (m["nd_range"] + disp * m["d_range"], m["nd_azimuth"] + disp * m["d_azimuth"])):
        factor *= abs(math.sin(n * g / 2) / (n * math.sin(g / 2))) if g else 1.0
    return factor


def _valid_median(path):
    a = np.fromfile(path, dtype=np.float32)
    return float(np.median(a[np.isfinite(a) & (a > 0)]))


def test_the_products_match_the_simulated_truth(sim, serial):
    """Coherence and phase of every pair against the simulation, within the
    demo's tolerances: without burst filtering the coherence of the common
    burst and Doppler overlap, with the common-band filter the SNR's, both
    times what the looks' window keeps of the fringes;
    the phase is the simulated one, in each subswath, in the mosaic, and in
    each range sub-band at its own frequency."""
    d = sim[0]
    ref = load_scene(d / "reference.scene.toml")
    rl, al = LOOKS
    dop = lambda c, x: c[0] + x * (c[1] + x * (c[2] + x * c[3]))
    for pair, name in PAIRS.items():
        truth = truth_of(d, name)
        sec = load_scene(d / ("%s.scene.toml" % name))
        snr = 10 ** (truth["snr_db"] / 10)
        g_snr = snr / (1 + snr) * _fringe_factor(truth)
        for k, s in enumerate(truth["subswath"]):
            r, o = ref.subswaths[k], sec.subswaths[k]
            sw = s["swath"]
            B = r.line_rate_hz * r.bandwidth_fraction
            f0, fs = r.carrier_frequency_hz, r.range_sampling_rate_hz
            sub = r.range_bandwidth_hz / fs / 3
            w = r.width // rl
            xc, rg = 0.5 * r.width, s["range_poly"]
            rg_centre = rg[0] + rg[1] * xc + rg[2] * 0.5 * r.length  # enough of the offset for the Doppler
            ddc = abs(dop(r.doppler.coefficients, xc) - dop(o.doppler.coefficients, xc + rg_centre))
            # The part of the bursts that correlates: the phase's gradient
            # along azimuth moves the secondary's bursts, in what the two
            # images share, by a / (2 pi ka T^2) lines (the truth's mean
            # over the subswath, worked out here from its phase model).
            nb, T = r.burst_length_lines, 1 / r.line_rate_hz
            gl, gx = np.mgrid[0:r.length:8, 0:r.width:8].astype(float)
            a = _truth_phase(truth, gl + s["az0"] + 0.5, gx + s["rg0"], f0, f0) - \
                _truth_phase(truth, gl + s["az0"] - 0.5, gx + s["rg0"], f0, f0)
            shift = float(np.mean(a / (2 * math.pi * -dop(r.fm_rate.coefficients, gx) * T * T)))
            assert shift == pytest.approx(s["fringe_burst_shift_lines"], abs=0.02), (pair, sw)
            e0 = (nb - abs(s["burst_offset_lines"] + shift)) / nb * (B - ddc) / B * g_snr
            g0 = _valid_median(serial / pair / "off" / sw / "coh.cor")
            g1 = _valid_median(serial / pair / "common" / sw / "coh.cor")
            # The overlaps' product is a first-order model: it leaves out
            # that the spectra are weighted.
            assert g0 == pytest.approx(e0, abs=0.03), (pair, sw, g0, e0)
            # With the burst offset moved by the fringes' shift, the filter
            # keeps what both images share, less about 0.02 through its
            # transition bands and the phase's variation across the subswath.
            assert g_snr - 0.035 < g1 < g_snr + 0.01, (pair, sw, g1, g_snr)
            m1, rms1 = _phase_error(serial / pair / "common" / sw / "ifg.int", w, truth, s["az0"], s["rg0"], f0, f0)
            m0, rms0 = _phase_error(serial / pair / "off" / sw / "ifg.int", w, truth, s["az0"], s["rg0"], f0, f0)
            assert abs(m1) < 0.05 and rms1 < 0.25 and rms1 < rms0, (pair, sw, m1, rms1, rms0)
            for b, sign in (("low", -1), ("high", 1)):
                m, rms = _phase_error(serial / pair / "common" / sw / ("ifg.%s.int" % b), w, truth, s["az0"],
                                      s["rg0"], f0 + sign * sub * fs, f0)
                assert abs(m) < 0.1 and rms < 0.5, (pair, sw, b, m, rms)
        # The mosaics lie on the simulation's global grid, multilooked.
        width = truth["global"]["width"] // rl
        m, rms = _phase_error(serial / pair / "common" / "ifg.mosaic.int", width, truth, 0, 0, f0, f0)
        assert abs(m) < 0.05 and rms < 0.25, (pair, m, rms)
        cc = np.fromfile(serial / pair / "common" / "coh.mosaic.int", dtype=np.complex64)
        assert g_snr - 0.035 < float(np.median(np.abs(cc[cc != 0]))) < g_snr + 0.01
        m, _ = _phase_error(serial / pair / "common" / "coh.mosaic.int", width, truth, 0, 0, f0, f0)
        assert abs(m) < 0.05


def test_a_worker_killed_in_the_middle(sim, serial, holding_host, tmp_path, monkeypatch):
    for k, v in holding_host.items():
        monkeypatch.setenv(k, v)
    mark = tmp_path / "resamp.held"
    monkeypatch.setenv("VARNOLT_TEST_HOLD_RESAMP", str(mark))
    run = load_run(write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", secondaries=stack(sim)[:1],
                             chain=SHORT))
    killed = {}

    def kill_the_worker():
        wait_for(mark)
        worker, child = map(int, mark.read_text().split())
        os.kill(worker, signal.SIGKILL)
        killed.update(worker=worker, child=child)

    t = threading.Thread(target=kill_the_worker, daemon=True)
    t.start()
    log = io.StringIO()
    outcome = run_stack(run, workers=2, threads=1, stream=log)
    t.join()
    assert outcome.status == 0, log.getvalue()
    n = len(Graph(stack_steps(run, Layout(str(tmp_path / "out")))))
    assert outcome.counts["ran"] == n and outcome.counts["failed"] == 0
    assert gone(killed["child"]), "the killed worker's call outlived it"
    assert re.search(r"^\S+  restart  \S+/resamp\S* on worker", log.getvalue(), re.M)
    same_products(tmp_path / "out", serial, subset=True)
    assert leftovers(tmp_path / "out") == []


def test_an_interrupted_run_redoes_only_what_is_missing(sim, serial, holding_host, tmp_path):
    run = write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", secondaries=stack(sim)[:1], chain=SHORT)
    mark = tmp_path / "mosaic.held"
    env = dict(ENV, VARNOLT_TEST_HOLD_MOSAIC=str(mark), **holding_host)
    p = subprocess.Popen([PYTHON, "-m", "varnolt.stack", str(run), "--workers", "2"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(mark)
        worker, child = map(int, mark.read_text().split())
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 130, out + err
    assert gone(child) and gone(worker)
    steps = Graph(stack_steps(load_run(run), Layout(str(tmp_path / "out")))).steps
    done = [s.key for s in steps if os.path.exists(s.record_path())]
    assert 0 < len(done) < len(steps)
    # The held mosaic, at least, was not done (others may have been).
    assert any("mosaic" in s.key for s in steps if s.key not in done)
    assert leftovers(tmp_path / "out") == []
    rep = json.loads((tmp_path / "out" / "stack_report.json").read_text())
    assert rep["secondaries"][0]["status"] == "incomplete" and rep["tasks"]["interrupted"] > 0

    r = stack_cli([run, "--workers", "2"], env=dict(ENV, **holding_host))
    assert r.returncode == 0, r.stdout + r.stderr
    n = len(steps)
    assert "%d tasks: %d up to date (skipped), %d to run" % (n, len(done), n - len(done)) in r.stdout
    assert "%d tasks: %d run, %d skipped (up to date), 0 failed" % (n, n - len(done), len(done)) in r.stdout
    for k in done:
        assert re.search(r"start    %s " % re.escape(k), r.stdout) is None
    same_products(tmp_path / "out", serial, subset=True)


def test_offsets_estimated_in_the_run_and_given_as_results(sim, serial, tmp_path):
    """offsets = "estimate": a varnolt offsets step per subswath, whose
    result gives resamp its polynomials and both mbf calls the burst offset
    and Doppler when they run (on the workers). A second run given those
    results makes the same products, the burst offsets then known when the
    chain is made."""
    d, truth = sim
    text = write_run(tmp_path / "RUN.toml", sim, tmp_path / "est", secondaries=stack(sim)[:1],
                     chain=SHORT).read_text()
    text = text[:text.index("  [[secondary.offsets]]")] + 'offsets = "estimate"\n'
    (tmp_path / "RUN.toml").write_text(text + '[estimate]\nwindow = 64\nsearch = [8, 8]\n')
    r = stack_cli([tmp_path / "RUN.toml", "--workers", "2", "--threads-per-task", "1"])
    assert r.returncode == 0, r.stdout + r.stderr
    pair = json.loads((tmp_path / "est" / "stack_report.json").read_text())["secondaries"][0]
    results = [str(tmp_path / "est" / "s1" / "offsets" / ("sw%d.json" % (k + 1))) for k in range(2)]
    assert pair["products"][""]["sw1"]["offsets"] == results[0]
    for b, s, res in zip(pair["burst_offsets"], truth["subswath"], results):
        # The offsets' azimuth error at mid-range is a few hundredths of a line.
        assert b["lines"] == pytest.approx(s["burst_offset_lines"], abs=0.03)
        rec = json.load(open(os.path.join(tmp_path / "est" / "s1" / "common" / b["swath"], ".ref.mbf.slc.task.json")))
        assert "--burst-offset=%r" % (b["lines"] + b["fringe_shift_lines"]) in rec["args"]
        assert {"path": res, **{k: v for k, v in records_identity(res).items() if k != "path"}} in rec["inputs"]
        g = _valid_median(tmp_path / "est" / "s1" / "common" / b["swath"] / "coh.cor")
        assert g == pytest.approx(_valid_median(serial / "s1" / "common" / b["swath"] / "coh.cor"), abs=0.005)

    given = text.replace('offsets = "estimate"\n', "".join("  [[secondary.offsets]]\n  result = \"%s\"\n" % p
                                                           for p in results))
    given = given.replace('output_dir = "%s"' % (tmp_path / "est"), 'output_dir = "%s"' % (tmp_path / "given"))
    (tmp_path / "GIVEN.toml").write_text(given)
    r = stack_cli([tmp_path / "GIVEN.toml", "--workers", "2", "--threads-per-task", "1"])
    assert r.returncode == 0, r.stdout + r.stderr
    # Every product but the two results.
    assert same_products(tmp_path / "given", tmp_path / "est", subset=True) == len(products(tmp_path / "est")) - 2
    rep = json.loads((tmp_path / "given" / "stack_report.json").read_text())
    assert rep["secondaries"][0]["burst_offsets"] == pair["burst_offsets"]


def records_identity(path):
    from varnolt.stack.records import identity
    return identity(path)


def test_a_step_that_always_loses_its_worker_fails_after_the_allowed_failures(host, tmp_path):
    from varnolt.stack.runner import ALLOWED_FAILURES, LocalCluster
    killer = Step("p/killer", ("-c", "kill -9 $PPID"), (), (str(tmp_path / "never"),), program="/bin/sh", pair="p")
    after = _look(str(tmp_path / "never"), str(tmp_path / "after"), key="p/after", pair="p")
    log = io.StringIO()
    with LocalCluster(2, 1, 1 << 30) as cluster:
        out = run_steps([killer, after], str(tmp_path / "out"), client=cluster.client, stream=log)
    assert out.status == 1
    assert out.results["p/killer"].status == "failed"
    assert "workers died while running it, as many as the scheduler allows" in out.results["p/killer"].message
    assert (out.results["p/after"].status, out.results["p/after"].cause) == ("not run", "p/killer")
    # Each attempt is logged when its worker's start event arrives; a worker
    # killed at once may die before its event is sent, so only the bounds
    # are sure.
    assert 1 <= len(re.findall(r"(?:start|restart)  +p/killer ", log.getvalue())) <= ALLOWED_FAILURES + 1


def test_a_failing_pair_is_reported_and_the_others_complete(sim, tmp_path):
    d, truth = sim
    # A secondary whose bursts lie half a cycle from the reference's: mbf
    # refuses its burst offset.
    text = (d / "secondary.scene.toml").read_text().replace('file = "', 'file = "%s/' % d)
    far = re.sub(r"burst_start_line = (\S+)", lambda m: "burst_start_line = %r" % (float(m.group(1)) + 150.0), text)
    (tmp_path / "far.scene.toml").write_text(far)
    run = write_run(tmp_path / "RUN.toml", sim, tmp_path / "out",
                    secondaries=[("far", tmp_path / "far.scene.toml"), ("good", d / "secondary.scene.toml")])
    r = stack_cli([run, "--workers", "2"])
    assert r.returncode == 1, r.stdout + r.stderr
    rep = json.loads((tmp_path / "out" / "stack_report.json").read_text())
    far, good = rep["secondaries"]
    assert good["status"] == "ok" and os.path.isfile(good["products"]["bursts"]["mosaic"]["reference mosaic"])
    assert good["median_coherence"]["bursts"] > 0.5 and len(good["quicklooks"]) == 2
    assert far["median_coherence"] == {} and far["quicklooks"] == []
    assert far["status"] == "failed"
    assert far["failure"]["message"] == "burst synchronization is too small!"
    status = {s["key"]: s["status"] for s in far["steps"]}
    assert status["far/bursts/sw1/mbf-reference"] == "failed" and status["far/bursts/sw1/resamp"] == "not run"
    assert "FAILED   far/bursts/sw1/mbf-reference: burst synchronization is too small!" in r.stdout
    assert "far failed at far/bursts/sw" in r.stdout
    assert not os.path.exists(tmp_path / "out" / "far" / "bursts" / "rsec.mosaic.slc")


# ------------------------------------------------------------------ descriptions

BAD_RUNS = [
    ('reference = "%(ref)s"\noutput_dir = "o"\n', "missing field 'format_version'"),
    ('format_version = 1\noutput_dir = "o"\n', "missing field 'reference'"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n', "missing [[secondary]] tables"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\nthreads = 2\n', "unknown field 'threads'"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[chain]\nburst_filter = "yes"\n',
     'chain: burst_filter must be one of "off", "bursts", "common", got "yes"'),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[chain]\nmerge = ["nearest", "mean"]\n',
     "chain: merge must be one of"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n',
     "secondary 1: missing field 'offsets'"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     '[[secondary.offsets]]\nrange_poly = [0.0]\nazimuth_poly = [0.0]\n',
     "secondary 1: offsets has 1 tables, one per subswath of the scene (2)"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     'name = "reference"\noffsets = "estimate"\n', "secondary 1: its name 'reference' cannot name a directory"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(dir)s/none.toml"\n'
     'offsets = "estimate"\n', "scene file %(dir)s/none.toml: cannot be read: No such file or directory"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     'offsets = "%(dir)s/one.json"\n', "secondary 1: offsets = '%(dir)s/one.json' names one result of varnolt "
     "offsets for a scene of 2 subswaths"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     '[[secondary.offsets]]\nresult = "a.json"\nazimuth_origin = 3.0\n[[secondary.offsets]]\nresult = "b.json"\n',
     "secondary 1: offsets 1: result (a result of varnolt offsets) holds the polynomials"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     '[[secondary.offsets]]\nresult = "%(dir)s/scene.json"\n[[secondary.offsets]]\nresult = "b.json"\n',
     'secondary 1: offsets 1: %(dir)s/scene.json is not a varnolt offsets result (it has no "format": "varnolt '
     'offsets")'),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     'initial_offset = [1.0, 2.0]\n%(offsets)s', "secondary 1: initial_offset is the start of offsets estimated"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     'offsets = "estimate"\ninitial_offset = [1.0]\n', "secondary 1: initial_offset must be [range, azimuth]"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[estimate]\nwindow = [64]\n',
     "estimate: window must be an integer of at least 1 or [range, azimuth] of two"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[estimate]\nnterms = 4\n',
     "estimate: nterms must be 1, 3, 6 or 10, got 4"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[estimate]\nwindows = 4\n',
     "estimate: unknown field 'windows'"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[chain]\ncoherence_window = [4, 5]\n',
     "chain: coherence_window must be [range, azimuth], two odd numbers"),
    # Refused when the chain is made.
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[chain]\nrange_looks = 4\n'
     'coherence_window = [5, 5]\n[[secondary]]\nscene = "%(sec)s"\n%(offsets)s',
     "chain: coherence_window [5, 5] differs from the looks 4 x 1"),
]


@pytest.mark.parametrize("text, message", BAD_RUNS)
def test_bad_run_descriptions(sim, tmp_path, text, message):
    d, truth = sim
    fields = {"ref": d / "reference.scene.toml", "sec": d / "secondary.scene.toml", "dir": d,
              "offsets": _offsets(truth)}
    run = tmp_path / "RUN.toml"
    run.write_text(text % fields)
    with pytest.raises(RunError) as e:
        stack_steps(load_run(run), Layout(str(tmp_path / "o")))
    assert str(e.value).startswith("run file %s: " % run) and message % fields in str(e.value)


def test_a_run_that_cannot_start_exits_2(tmp_path):
    (tmp_path / "RUN.toml").write_text("format_version = 1\nreference = 3\n")
    r = stack_cli([tmp_path / "RUN.toml"])
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "varnolt-stack: error: run file %s: reference must be a string, got an integer\n" % (
        tmp_path / "RUN.toml")


@pytest.mark.parametrize("shift", [True, False])
def test_the_fringe_shift_can_be_left_out(sim, tmp_path, shift):
    """fringe_shift = false: no fringe-rate step, nor the unfiltered chain
    made for it, and both mbf calls take the geometric burst offset."""
    d, truth = sim
    chain = 'burst_filter = "common"\n' + ("" if shift else "fringe_shift = false\n")
    run = load_run(write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", chain=chain))
    steps = stack_steps(run, Layout(str(tmp_path / "out")))
    roles = [s.role for s in steps]
    assert roles.count("fringe-rate") == (2 if shift else 0)
    assert ("sec/off/sw1/resamp" in [s.key for s in steps]) == shift
    if not shift:
        for s, t in zip([s for s in steps if s.role == "mbf-reference"], truth["subswath"]):
            offset = [float(a.split("=")[1]) for a in s.args if a.startswith("--burst-offset=")]
            assert offset == [pytest.approx(t["burst_offset_lines"], abs=1e-9)], s.args


@pytest.mark.parametrize("name", SECONDARIES)
def test_pair_geometry_against_the_offsets(sim, name):
    """The burst offset is the simulator's; each Doppler polynomial carried
    over through the range offset agrees with the other image's Doppler at
    the same ground position near mid-range."""
    d = sim[0]
    truth = truth_of(d, name)
    run_scenes = [load_scene(d / n) for n in ("reference.scene.toml", "%s.scene.toml" % name)]
    from varnolt.stack.description import Offsets
    for k, s in enumerate(truth["subswath"]):
        r, sec = run_scenes[0].subswaths[k], run_scenes[1].subswaths[k]
        o = Offsets(tuple(s["range_poly"]), tuple(s["azimuth_poly"]), s["azimuth_origin"])
        g = pair_geometry(r, sec, o)
        assert g.burst_offset == pytest.approx(s["burst_offset_lines"], abs=1e-9)
        ym = r.length / 2
        # Exact at mid-range, where the range map is taken; along the line
        # within its curvature (here under a millihertz).
        for x, tol in ((r.width / 2, 1e-9), (0.0, 1e-3), (r.width - 1.0, 1e-3)):
            xs = x + o.range_at(x, ym)
            assert Polynomial(g.doppler_sec_on_ref)(x) == pytest.approx(sec.doppler(xs), abs=tol)
            assert Polynomial(g.doppler_ref_on_sec)(xs) == pytest.approx(r.doppler(x), abs=tol)



# ------------------------------------------------------------------ graph, records, layout

def _look(src, dst, width=8, **kw):
    return Step(key=kw.pop("key", os.path.basename(dst)), args=("look", "--input=%s" % src, "--output=%s" % dst,
                                                                "--width=%d" % width, "--range-looks=2"),
                inputs=(src,), outputs=(dst,), **kw)


def test_graph_refuses_what_is_not_a_graph(tmp_path):
    a, b, c = (str(tmp_path / n) for n in "abc")
    for steps, text in [([_look(a, b, key="k"), _look(a, c, key="k")], "two different steps are named k"),
                        ([_look(a, b, key="x"), _look(c, b, key="y")], "is written by x and by y"),
                        ([_look(a, b, key="x"), _look(b, a, key="y")], "in a cycle"),
                        ([_look(a, a, key="x")], "x reads and writes")]:
        with pytest.raises(GraphError, match=re.escape(text)):
            Graph(steps)
    assert len(Graph([_look(a, b, key="k"), _look(a, b, key="k")])) == 1  # one call shared by two pairs


def _width_of(path, lines):
    return ("look", "--input=%s" % path, "--output=%s.2" % path, "--width=%d" % (os.path.getsize(path) // 8 // lines))


def test_late_arguments_and_records(host, tmp_path):
    """A step whose arguments come from an earlier step's output at run time;
    a second plan skips both; a changed input redoes what depends on it."""
    src = tmp_path / "in.slc"
    np.arange(16 * 4, dtype=np.complex64).tofile(src)
    first = _look(str(src), str(tmp_path / "a"), width=16, pair="p")
    late = Step("b", LateArgs(_width_of, str(tmp_path / "a"), 4), (str(tmp_path / "a"),), (str(tmp_path / "a.2"),),
                pair="p")
    out = run_steps([first, late], str(tmp_path / "out"), serial=True, stream=io.StringIO())
    assert out.status == 0 and out.counts["ran"] == 2
    # The width of a (8 samples) found when the step ran.
    assert json.load(open(late.record_path()))["args"][3] == "--width=8"
    assert np.fromfile(tmp_path / "a.2", dtype=np.complex64).size == 8 * 4
    again = run_steps([first, late], str(tmp_path / "out"), serial=True, stream=io.StringIO())
    assert (again.counts["ran"], again.counts["skipped"]) == (0, 2)
    os.utime(src, ns=(1, 1))  # same size, another time: not the input recorded
    third = run_steps([first, late], str(tmp_path / "out"), serial=True, stream=io.StringIO())
    assert third.counts["ran"] == 2


def test_a_refused_call_fails_its_step_with_the_hosts_reason(host, tmp_path):
    bad = _look(str(tmp_path / "missing.slc"), str(tmp_path / "a"), pair="p")
    log = io.StringIO()
    out = run_steps([bad], str(tmp_path / "out"), serial=True, stream=log)
    assert out.status == 1 and out.results["a"].status == "failed"
    assert out.results["a"].message == "input file %s: No such file or directory" % (tmp_path / "missing.slc")
    assert not os.path.exists(bad.record_path())


GIB = 1 << 30


@pytest.mark.parametrize("needs, width, cores, memory, workers, threads, want", [
    ([1 * GIB] * 8, 8, 16, 64 * GIB, None, None, (8, 2, 8 * GIB)),      # one worker per task that can run
    ([1 * GIB] * 40, 40, 15, 64 * GIB, None, None, (15, 1, 64 * GIB // 15)),
    ([1 * GIB] * 40, 40, 16, 64 * GIB, None, 4, (4, 4, 16 * GIB)),       # cores per task given
    ([20 * GIB] * 8, 8, 16, 64 * GIB, None, None, (3, 5, 64 * GIB // 3)),  # few enough for the memory
    ([1 * GIB] * 8, 8, 16, 64 * GIB, 2, None, (2, 8, 32 * GIB)),
])
def test_local_cluster_layout(needs, width, cores, memory, workers, threads, want):
    steps = [Step(str(k), (), (), ("o%d" % k,), memory=m) for k, m in enumerate(needs)]
    assert local_layout(steps, width, cores, memory, workers, threads) == want


def test_local_cluster_refuses_a_task_larger_than_the_memory():
    with pytest.raises(RunError, match="x needs 9.00 GiB of memory, more than the 8.00 GiB available"):
        local_layout([Step("x", (), (), ("o",), memory=9 * GIB)], 1, 4, 8 * GIB)


def test_median_coherence_leaves_out_missing_samples(tmp_path):
    v = np.array([[0.0, 0.2, 0.9, np.nan], [0.4, 0.0, 0.5, 0.7]], dtype=np.float32)
    v.tofile(tmp_path / "c")
    assert median_coherence(tmp_path / "c", 4) == pytest.approx(0.5)
    np.zeros(8, np.float32).tofile(tmp_path / "z")
    assert median_coherence(tmp_path / "z", 4) is None


# ------------------------------------------------------------------ sample-wise steps

def compute_cli(*args):
    return subprocess.run([PYTHON, "-m", "varnolt.stack.compute"] + [str(a) for a in args], capture_output=True,
                          text=True, env=ENV)


def test_the_carrier_of_a_sub_band(tmp_path):
    """Each non-zero sample times exp(i 2 pi fc R(x, i)), R the range
    polynomial in x and i - origin plus the offset file's value, against a
    direct evaluation of each term."""
    rng = np.random.default_rng(5)
    z = (rng.normal(size=(3, 5)) + 1j * rng.normal(size=(3, 5))).astype(np.complex64)
    z[1, 2] = 0
    z.tofile(tmp_path / "band.slc")
    extra = rng.normal(size=(3, 5)).astype(np.float32)
    extra.tofile(tmp_path / "rg.off")
    c = [0.5, 0.01, -0.02, 0.003, 1e-4, -2e-4, 1e-5, 2e-5, -3e-6, 4e-6]
    r = compute_cli("carrier", "--input", tmp_path / "band.slc", "--output", tmp_path / "out.slc", "--width", 5,
                    "--frequency=-0.3", "--range-poly", ",".join(map(repr, c)), "--azimuth-origin", 2,
                    "--range-offset-file", tmp_path / "rg.off")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    out = np.fromfile(tmp_path / "out.slc", dtype=np.complex64).reshape(3, 5)
    for i in range(3):
        for x in range(5):
            y = i - 2.0
            R = (c[0] + c[1] * x + c[2] * y + c[3] * x * y + c[4] * x ** 2 + c[5] * y ** 2 + c[6] * x * y ** 2 +
                 c[7] * x ** 2 * y + c[8] * x ** 3 + c[9] * y ** 3 + float(extra[i, x]))
            want = complex(z[i, x]) * cmath.exp(-2j * math.pi * 0.3 * R)
            assert out[i, x] == pytest.approx(want, rel=1e-6, abs=0) if z[i, x] else out[i, x] == 0
    assert "<VRTDataset rasterXSize=\"5\" rasterYSize=\"3\">" in (tmp_path / "out.slc.vrt").read_text()


def test_the_complex_coherence(tmp_path):
    """gamma exp(i arg z) where both are valid; 0 where z is 0 or gamma is
    0 (missing) or not a number."""
    z = np.array([[3 + 4j, 0, -1j, 2 - 2j]], dtype=np.complex64)
    g = np.array([[0.5, 0.7, 0.0, np.nan]], dtype=np.float32)
    z.tofile(tmp_path / "ifg")
    g.tofile(tmp_path / "coh")
    r = compute_cli("complex-coherence", "--interferogram", tmp_path / "ifg", "--coherence", tmp_path / "coh",
                    "--output", tmp_path / "cc", "--width", 4)
    assert r.returncode == 0, r.stderr
    out = np.fromfile(tmp_path / "cc", dtype=np.complex64)
    assert out[0] == pytest.approx(0.3 + 0.4j, abs=1e-7) and list(out[1:]) == [0, 0, 0]


def test_the_fringe_rate(tmp_path, monkeypatch):
    """The mean phase step between consecutive lines, of unit phasors (two
    halves of the columns at rates a1 and a2, the second 100 times as
    bright: the mean of their phasors has the phase of (a1 + a2) / 2), over
    the azimuth looks; as a shift of the bursts -a / (2 pi fm T^2) lines
    with fm the FM rate at the given sample. Gaps (0) pair with nothing,
    rounds of lines join without a seam, and a rate lost in noise is 0."""
    from varnolt.stack import compute
    al, a1, a2 = 16, 0.010, 0.016
    i, j = np.mgrid[0:40, 0:30]
    z = np.where(j < 15, np.exp(1j * (a1 * al * i + 0.3 * j)), 100 * np.exp(1j * (a2 * al * i - 0.2 * j)))
    z[7, 3] = z[20, 25] = 0
    z.astype(np.complex64).tofile(tmp_path / "ifg")
    args = ("--interferogram", tmp_path / "ifg", "--width", 30, "--azimuth-looks", al, "--fm-rate=-2300,0.2",
            "--prf", 1450, "--sample", 160)
    r = compute_cli("fringe-rate", *args, "--output", tmp_path / "f.json")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    got = json.loads((tmp_path / "f.json").read_text())
    rate = (a1 + a2) / 2
    assert got["azimuth_fringe_rate"] == pytest.approx(rate, rel=1e-9)
    assert got["burst_shift_lines"] == pytest.approx(rate / (2 * math.pi * 2268 / 1450 ** 2), rel=1e-9)
    assert got["line_pairs"] == 39 * 30 - 4 and got["used"]
    assert got["agreement"] == pytest.approx(math.cos(al * (a2 - a1) / 2), rel=1e-9)
    monkeypatch.setattr(compute, "_ROUND_SAMPLES", 60)  # rounds of two lines
    compute.fringe_rate(str(tmp_path / "ifg"), 30, al, [-2300, 0.2], 1450, 160, str(tmp_path / "g.json"))
    assert json.loads((tmp_path / "g.json").read_text()) == pytest.approx(got)
    rng = np.random.default_rng(3)
    np.exp(2j * math.pi * rng.random((40, 30))).astype(np.complex64).tofile(tmp_path / "noise")
    compute.fringe_rate(str(tmp_path / "noise"), 30, al, [-2300, 0.2], 1450, 160, str(tmp_path / "n.json"))
    got = json.loads((tmp_path / "n.json").read_text())
    assert (got["used"], got["azimuth_fringe_rate"], got["burst_shift_lines"]) == (False, 0.0, 0.0)


def _fringe_cases():
    with open(os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "data", "fringe_cases",
                           "cases.json")) as f:
        return json.load(f)["cases"]


@pytest.mark.parametrize("case", _fringe_cases(), ids=lambda c: c["name"])
def test_the_fringe_rate_of_the_shared_cases(case, tmp_path):
    """The table the demo's estimator runs too (tests/test_fringe_cases.cpp)."""
    from varnolt.stack import compute
    path = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "data", "fringe_cases", case["file"])
    compute.fringe_rate(path, case["width"], case["azimuth_looks"], case["fm_rate"], case["prf"], case["sample"],
                        str(tmp_path / "f.json"))
    got = json.loads((tmp_path / "f.json").read_text())
    assert (got["line_pairs"], got["used"]) == (case["line_pairs"], case["used"])
    assert got["agreement"] == pytest.approx(case["agreement"], abs=1e-6)
    assert got["azimuth_fringe_rate"] == pytest.approx(case["rate"], abs=1e-7)
    assert got["burst_shift_lines"] == pytest.approx(case["shift"], abs=1e-5)


@pytest.mark.parametrize("args, status, text", [
    (["fringe-rate", "--interferogram=IN", "--output=OUT", "--width=2", "--azimuth-looks=0", "--fm-rate=-2300",
      "--prf=1450", "--sample=0"], 2, "varnolt.stack.compute: error: --azimuth-looks and --prf must be positive\n"),
    (["carrier", "--input=IN", "--output=OUT", "--width=4", "--frequency=0.3"], 2,
     "varnolt.stack.compute: error: give --range-poly or --offsets\n"),
    (["carrier", "--input=IN", "--output=OUT", "--width=0", "--frequency=0.3", "--range-poly=1"], 2,
     "varnolt.stack.compute: error: --width must be positive, got 0\n"),
    (["carrier", "--input=DIR/none", "--output=OUT", "--width=4", "--frequency=0.3", "--range-poly=1"], 1,
     "DIR/none: No such file or directory\n"),
    (["complex-coherence", "--interferogram=IN", "--coherence=SHORT", "--output=OUT", "--width=2"], 1,
     "the coherence DIR/short has 1 lines, the interferogram DIR/in 2\n"),
])
def test_sample_wise_steps_refuse_and_fail_in_one_line(tmp_path, args, status, text):
    np.zeros(4, np.complex64).tofile(tmp_path / "in")
    np.zeros(2, np.float32).tofile(tmp_path / "short")
    names = {"IN": str(tmp_path / "in"), "SHORT": str(tmp_path / "short"), "OUT": str(tmp_path / "out"),
             "DIR": str(tmp_path)}
    r = compute_cli(*[re.sub("IN|SHORT|OUT|DIR", lambda m: names[m.group(0)], a) for a in args])
    assert (r.returncode, r.stderr) == (status, text.replace("DIR", str(tmp_path)))
    assert not os.path.exists(tmp_path / "out")


def test_mosaic_offsets_on_the_multilooked_grid():
    """Offsets over the looks, rounded half away from zero as C's lround:
    -2 samples at 4 looks is -0.5, so -1; 6 is 1.5, so 2."""
    from varnolt.stack.chain import Looks
    looks = Looks(4, 16, (4, 16), True)
    assert [looks.on_grid(rg, az) for rg, az in ((-104, -32), (-2, -8), (6, 24), (-1, -7), (0, 0))] == \
        [(-26, -2), (-1, -1), (2, 2), (0, 0), (0, 0)]
