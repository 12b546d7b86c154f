#!/usr/bin/python3
"""The stack run's benchmark (make bench-stack): the pair chain of a
simulated stack run one pair after another with all-core processors
(varnolt-stack --serial) against the local Dask cluster on the same cores,
on all the cores of the affinity mask and on two (cores 0 and 1); then the
per-task overhead of the run's framework and of Dask against the library
calls' own time.

    tools/bench/stack.py BUILD_DIR [--pairs 8] [--size medium] [--repeat 2]

The stack is written into a scratch directory inside BUILD_DIR (removed at
the end); the tables go to standard output, as Markdown, with the load
average (/proc/loadavg) before and after each, and to BUILD_DIR/bench-stack.json.
Targets: the cluster at least 1.3 times faster than the serial run on all
cores (15 on the machine it was set for), and not slower on two.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# The chain: the common-band filter and the demo's looks.
CHAIN = 'burst_filter = "common"\nrange_looks = 4\nazimuth_looks = 16\n'
TARGET_ALL, TARGET_TWO = 1.3, 1.0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def affinity():
    return sorted(os.sched_getaffinity(0))


def env_for(build):
    env = dict(os.environ, VARNOLT_CLI=os.path.join(build, "cli", "varnolt"),
               VARNOLT_LIBRARY=os.path.join(build, "src", "libvarnolt.so"),
               PYTHONPATH=os.path.join(ROOT, "python"), PYTHONDONTWRITEBYTECODE="1")
    env.pop("OMP_NUM_THREADS", None)
    return env


def simulate_stack(build, scratch, pairs, size, env):
    """A simulated stack of a reference and `pairs` secondaries, the
    simulator's scene files; returns (reference scene, [(name, secondary
    scene, offsets tables)]) with each secondary's true offsets."""
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from varnolt.scene import load_scene, load_truth
    d = os.path.join(scratch, "sim")
    subprocess.run([env["VARNOLT_CLI"], "simulate", "-q", "-o", d, "--size", size, "--acquisitions",
                    str(pairs + 1)], check=True, env=env)
    secondaries = []
    for k in range(pairs):
        scene = os.path.join(d, "secondary%s.scene.toml" % ("" if k == 0 else k + 1))
        truth = load_truth(load_scene(scene))
        offsets = "".join("  [[secondary.offsets]]\n  range_poly = %r\n  azimuth_poly = %r\n  azimuth_origin = %r\n" %
                          (s["range_poly"], s["azimuth_poly"], s["azimuth_origin"]) for s in truth["subswath"])
        secondaries.append(("p%d" % (k + 1), scene, offsets))
    return os.path.join(d, "reference.scene.toml"), secondaries


def write_run(path, reference, secondaries, out):
    text = 'format_version = 1\nreference = "%s"\noutput_dir = "%s"\n[chain]\n%s' % (reference, out, CHAIN)
    for name, scene, offsets in secondaries:
        text += '\n[[secondary]]\nscene = "%s"\nname = "%s"\n%s' % (scene, name, offsets)
    with open(path, "w") as f:
        f.write(text)


def run_stack(run, cpus, serial, env):
    """Seconds of one run of varnolt-stack on the given cores, its report."""
    out = os.path.join(os.path.dirname(run), "out")
    shutil.rmtree(out, ignore_errors=True)
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), PYTHON, "-m", "varnolt.stack", run, "--force"]
    if serial:
        cmd.append("--serial")
    t0 = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    seconds = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit("bench-stack: %s failed (exit status %d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout[-3000:],
                                                                      r.stderr[-3000:]))
    with open(os.path.join(out, "stack_report.json")) as f:
        report = json.load(f)
    layout = next((l for l in r.stdout.splitlines() if "local cluster:" in l), "serial, every core per call")
    return seconds, report, layout.split("local cluster: ")[-1]


def call_seconds(report):
    steps = [s for p in report["secondaries"] for s in p["steps"]] + report.get("shared_steps", [])
    return [s["seconds"] for s in steps if s.get("seconds") is not None]


def digests(out):
    """The SHA-256 of every raster and picture of a run, by relative path."""
    found = {}
    for root, dirs, files in os.walk(out):
        dirs[:] = [x for x in dirs if x != "logs"]
        for f in files:
            if not f.startswith(".") and not f.startswith("stack_report") and not f.endswith((".vrt", ".hdr")):
                h = hashlib.sha256()
                with open(os.path.join(root, f), "rb") as g:
                    for block in iter(lambda: g.read(1 << 22), b""):
                        h.update(block)
                found[os.path.relpath(os.path.join(root, f), out)] = h.hexdigest()
    return found


def overhead(scratch, env, tasks=200):
    """Seconds per trivial call (look of 8 samples): bare, through the run's
    framework one after another, and on a local cluster of one worker."""
    code = r"""
import io, os, subprocess, sys, time
import numpy as np
from varnolt._host import host_path
from varnolt.stack import Step, run_steps
d, n = sys.argv[1], int(sys.argv[2])
np.zeros(8, np.complex64).tofile(os.path.join(d, "in"))
def steps(tag):
    return [Step("t%d" % k, ("look", "--input=" + os.path.join(d, "in"), "--output=" + os.path.join(d, tag, "o%d" % k),
                             "--width=8", "--range-looks=2", "-q"), (os.path.join(d, "in"),),
                 (os.path.join(d, tag, "o%d" % k),), pair="p") for k in range(n)]
host = host_path()
t = time.monotonic()
for k in range(n):
    subprocess.run([host, "look", "--input=" + os.path.join(d, "in"), "--output=" + os.path.join(d, "bare"),
                    "--width=8", "--range-looks=2", "-q"], check=True)
bare = (time.monotonic() - t) / n
t = time.monotonic()
run_steps(steps("serial"), os.path.join(d, "r1"), serial=True, threads=1, stream=io.StringIO())
framework = (time.monotonic() - t) / n
from varnolt.stack.runner import LocalCluster
with LocalCluster(1, 1, 1 << 30) as c:
    t = time.monotonic()
    run_steps(steps("dask"), os.path.join(d, "r2"), client=c.client, stream=io.StringIO())
    dask = (time.monotonic() - t) / n
print(bare, framework, dask)
"""
    d = tempfile.mkdtemp(dir=scratch)
    r = subprocess.run(["taskset", "-c", "0,1", PYTHON, "-c", code, d, str(tasks)], capture_output=True, text=True,
                       env=env)
    if r.returncode != 0:
        sys.exit("bench-stack: the overhead measurement failed:\n" + r.stderr[-3000:])
    return [float(x) for x in r.stdout.split()[-3:]]


def main():
    p = argparse.ArgumentParser(prog="tools/bench/stack.py", description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--pairs", type=int, default=8)
    p.add_argument("--size", default="medium", choices=("small", "medium", "large"))
    p.add_argument("--repeat", type=int, default=2, help="runs of each case; the fastest counts")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    env = env_for(build)
    if not os.access(env["VARNOLT_CLI"], os.X_OK):
        sys.exit("bench-stack: %s not found: build %s first (make bench-stack)" % (env["VARNOLT_CLI"], build))
    scratch = tempfile.mkdtemp(prefix="bench-stack.", dir=build)
    try:
        reference, secondaries = simulate_stack(build, scratch, a.pairs, a.size, env)
        run = os.path.join(scratch, "RUN.toml")
        write_run(run, reference, secondaries, os.path.join(scratch, "out"))
        cpus = affinity()
        cases = [("all", cpus, TARGET_ALL)] + ([("two", cpus[:2], TARGET_TWO)] if len(cpus) > 2 else [])
        rows, doc = [], {"pairs": a.pairs, "size": a.size, "chain": CHAIN, "cases": []}
        for case, use, target in cases:
            best = {}
            load = [loadavg()]
            kept = None
            # Serial and cluster runs alternate, so that a change in the
            # machine's load weighs on both alike.
            for _ in range(a.repeat):
                for serial in (True, False):
                    seconds, report, layout = run_stack(run, use, serial, env)
                    if serial not in best or seconds < best[serial][0]:
                        best[serial] = (seconds, report, layout)
                    # The cluster's products are the serial run's, byte for byte.
                    made = digests(os.path.join(scratch, "out"))
                    if kept is not None and made != kept:
                        sys.exit("bench-stack: the cluster's products differ from the serial run's (%s cores)" %
                                 len(use))
                    kept = made
            load.append(loadavg())
            (ts, rs, _), (tc, rc, layout) = best[True], best[False]
            calls = call_seconds(rc)
            speedup = ts / tc
            row = {"case": case, "cores": len(use), "tasks": rc["tasks"]["total"], "serial_s": round(ts, 2),
                   "cluster_s": round(tc, 2), "cluster": layout, "speedup": round(speedup, 3), "target": target,
                   "met": speedup >= target, "serial_calls_s": round(sum(call_seconds(rs)), 2),
                   "cluster_calls_s": round(sum(calls), 2), "load": load}
            rows.append(row)
            doc["cases"].append(row)
        bare, framework, dask = overhead(scratch, env)
        doc["overhead"] = {"bare_call_s": bare, "framework_s": framework, "dask_one_worker_s": dask,
                           "load": loadavg()}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("## Stack run: %d pairs of the simulated %s scene, %s" % (a.pairs, a.size, CHAIN.strip().replace("\n", ", ")))
    print()
    print("| cores | tasks | serial [s] | cluster [s] | cluster | speed-up | target | calls serial / cluster [s] "
          "| load before -> after |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %d | %d | %.2f | %.2f | %s | %.2fx | >= %.1fx %s | %.1f / %.1f | %s -> %s |" %
              (r["cores"], r["tasks"], r["serial_s"], r["cluster_s"], r["cluster"], r["speedup"], r["target"],
               "met" if r["met"] else "NOT MET", r["serial_calls_s"], r["cluster_calls_s"], r["load"][0],
               r["load"][1]))
    mean_call = rows[0]["cluster_calls_s"] / rows[0]["tasks"]
    print()
    print("Per task (a trivial call, look of 8 samples, %s; load %s):" % ("200 tasks", doc["overhead"]["load"]))
    print()
    print("| how | per task [ms] | over the bare call [ms] |")
    print("|---|---|---|")
    print("| bare call of the host | %.1f | |" % (1e3 * bare))
    print("| the run's framework, one after another | %.1f | %.1f |" % (1e3 * framework, 1e3 * (framework - bare)))
    print("| Dask, local cluster of one worker | %.1f | %.1f |" % (1e3 * dask, 1e3 * (dask - bare)))
    print()
    print("Dask's share: %.1f ms per task against %.0f ms, the mean library call of the stack run on the cluster "
          "(all cores): %.1f %%." % (1e3 * (dask - framework), 1e3 * mean_call,
                                      100 * (dask - framework) / mean_call))
    with open(os.path.join(build, "bench-stack.json"), "w") as f:
        json.dump(doc, f, indent=1)
    return 0 if all(r["met"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
