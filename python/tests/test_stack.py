"""Stack runs on a simulated stack: the Dask run against the same steps
one after another, a worker killed in the middle, an interrupted run
started again, a failing pair; the run description's refusals; the graph,
its records and the cluster's layout."""

import filecmp
import io
import json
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
    (1024 lines x 128 samples): the simulator's scene files, and the truth
    of the first secondary (its own file)."""
    d = tmp_path_factory.mktemp("sim")
    subprocess.run([host, "simulate", "-o", str(d), "--size", "tiny", "--acquisitions", "3", "-q"], check=True)
    return d, truth_of(d, "secondary")


def truth_of(d, name):
    return load_truth(load_scene(d / ("%s.scene.toml" % name)))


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
        text += '\n[[secondary]]\nscene = "%s"\nname = "%s"\n%s' % (scene, name, _offsets(truth))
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


def same_products(a, b):
    """Rasters equal byte for byte; sidecars too, once each run's own
    directory (which they name as the input they were made from) is
    replaced by one placeholder."""
    pa, pb = products(a), products(b)
    assert sorted(pa) == sorted(pb)
    for rel in pa:
        if rel.endswith((".vrt", ".hdr")):
            ta = open(pa[rel], encoding="utf-8").read().replace(os.path.abspath(a), "RUN")
            tb = open(pb[rel], encoding="utf-8").read().replace(os.path.abspath(b), "RUN")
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


CHAIN = 'compare_unfiltered = true\nsplit_spectrum = true\n'


@pytest.fixture(scope="module")
def serial(sim, tmp_path_factory):
    """The reference products: the chain of one pair run one step after
    another without Dask."""
    d = tmp_path_factory.mktemp("serial")
    run = write_run(d / "RUN.toml", sim, d / "out", chain=CHAIN)
    r = stack_cli([run, "--serial"])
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

def test_dask_run_equals_the_steps_one_after_another(sim, serial, tmp_path):
    run = write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", chain=CHAIN)
    r = stack_cli([run, "--workers", "2", "--threads-per-task", "1"])
    assert r.returncode == 0, r.stdout + r.stderr
    # Per subswath 9 rasters of the filtered chain, 5 of the unfiltered, 2
    # shared; 4 mosaics; each with its sidecar.
    assert same_products(tmp_path / "out", serial) == 2 * (2 * (9 + 5 + 2) + 4)
    steps = Graph(stack_steps(load_run(run), Layout(str(tmp_path / "out")))).steps
    assert len(steps) == 28
    for s in steps:
        assert all(os.path.isfile(o) for o in s.outputs) and os.path.isfile(s.record_path())
        assert re.search(r"^\S+  start    %s on worker [01], 1 thread$" % re.escape(s.key), r.stdout, re.M)
        assert re.search(r"^\S+  done     %s in \d+\.\d\d s$" % re.escape(s.key), r.stdout, re.M)
    assert "28 tasks: 28 run, 0 skipped (up to date), 0 failed, 0 not run" in r.stdout
    rep = json.loads((tmp_path / "out" / "stack_report.json").read_text())
    pair = rep["secondaries"][0]
    assert rep["tasks"]["ran"] == 28 and pair["status"] == "ok" and pair["failure"] is None
    assert set(pair["times"]) == {"mbf-reference", "mbf-secondary", "resamp", "rg-filter-reference",
                                  "rg-filter-secondary", "resamp-low", "resamp-high", "mosaic-reference",
                                  "mosaic-secondary"}
    assert pair["products"]["bursts"]["mosaic"]["coregistered secondary mosaic"] == \
        str(tmp_path / "out" / "sec" / "bursts" / "rsec.mosaic.slc")
    # The burst offset of each subswath is the simulator's.
    assert [round(b["lines"], 9) for b in pair["burst_offsets"]] == [s["burst_offset_lines"] for s in sim[1]["subswath"]]
    assert (tmp_path / "out" / "stack_report.txt").read_text() in r.stdout


def test_a_worker_killed_in_the_middle(sim, serial, holding_host, tmp_path, monkeypatch):
    for k, v in holding_host.items():
        monkeypatch.setenv(k, v)
    mark = tmp_path / "resamp.held"
    monkeypatch.setenv("VARNOLT_TEST_HOLD_RESAMP", str(mark))
    run = load_run(write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", chain=CHAIN))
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
    assert outcome.counts["ran"] == 28 and outcome.counts["failed"] == 0
    assert gone(killed["child"]), "the killed worker's call outlived it"
    assert re.search(r"^\S+  restart  \S+/resamp\S* on worker", log.getvalue(), re.M)
    same_products(tmp_path / "out", serial)
    assert leftovers(tmp_path / "out") == []


def test_an_interrupted_run_redoes_only_what_is_missing(sim, serial, holding_host, tmp_path):
    run = write_run(tmp_path / "RUN.toml", sim, tmp_path / "out", chain=CHAIN)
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
    assert not any("mosaic" in k for k in done)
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
    same_products(tmp_path / "out", serial)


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
    # Refused when the chain is made: what the host does not offer yet.
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[[secondary]]\nscene = "%(sec)s"\n'
     'offsets = "estimate"\n', "secondary secondary: offsets = 'estimate' needs offsets estimated from the data"),
    ('format_version = 1\nreference = "%(ref)s"\noutput_dir = "o"\n[chain]\nburst_filter = "common"\n'
     '[[secondary]]\nscene = "%(sec)s"\n%(offsets)s', 'burst_filter = "common" needs varnolt mbf --band common'),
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
