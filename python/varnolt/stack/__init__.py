"""Stacks of acquisitions: the pair chain of every secondary scene against
one reference, run as a Dask graph (docs/stack.md).

    varnolt-stack RUN.toml                       # a local cluster of worker processes
    varnolt-stack RUN.toml --scheduler HOST:8786 # an existing cluster sharing the file system
    python3 -m varnolt.stack RUN.toml --serial   # one step after another, without Dask

From Python:

    from varnolt.stack import load_run, run_stack
    outcome = run_stack(load_run("RUN.toml"))
    outcome.status                               # 0, or 1 when a step failed

Each step is one call of the host varnolt in a child process; a step whose
outputs and record are up to date is skipped, so an interrupted run
completes when started again.
"""

import sys
import time
from dataclasses import dataclass

from .chain import Layout, pair_chain, stack_steps
from .description import ChainOptions, Offsets, Run, Secondary, load_run
from .graph import Graph, GraphError
from .runner import (LocalCluster, Progress, Result, available_memory, connect, cores, local_layout, run_dask,
                     run_serial)
from .steps import LateArgs, RunError, Step
from .task import StepError
from . import report

__all__ = ["load_run", "run_stack", "run_steps", "pair_chain", "stack_steps", "Step", "LateArgs", "Graph",
           "GraphError", "RunError", "StepError", "Outcome", "Run", "Secondary", "Offsets", "ChainOptions", "Layout"]


@dataclass
class Outcome:
    """What a run did: results per step key, the counts, the report's
    table, and the exit status (0 all done, 1 a step failed, 130
    interrupted)."""

    results: dict
    counts: dict
    table: str
    status: int


def _counts(graph, results):
    c = {"total": len(graph), "ran": 0, "skipped": 0, "failed": 0, "not_run": 0, "interrupted": 0}
    names = {"done": "ran", "skipped": "skipped", "failed": "failed", "not run": "not_run",
             "interrupted": "interrupted"}
    for r in results.values():
        c[names[r.status]] += 1
    return c


def run_steps(steps, output_dir, pairs=None, run_path=None, reference=None, scheduler=None, client=None,
              workers=None, threads=None, memory=None, serial=False, force=False, stream=None):
    """Runs steps as a graph and writes the report into output_dir.

    scheduler: the address of an existing cluster; client: a Dask client
    to use as it is; else a local cluster of `workers` one-task workers
    with `threads` cores per task (both chosen from the cores and the
    graph when None) and `memory` bytes to share (default: the memory
    available). serial: one step after another in this process. force:
    run every step, up to date or not.
    """
    stream = stream if stream is not None else sys.stdout
    progress = Progress(stream)
    t0 = time.monotonic()
    graph = Graph(steps)
    todo, skipped = graph.plan(force)
    pairs = pairs if pairs is not None else list(dict.fromkeys(s.pair for s in graph.steps if s.pair))
    progress.line("%d tasks: %d up to date (skipped), %d to run" % (len(graph), len(skipped), len(todo)))
    results = {k: Result("skipped", rec.get("seconds")) for k, rec in skipped.items()}
    logs = Layout(output_dir).log
    interrupted = False
    try:
        if not todo:
            pass
        elif serial:
            run_serial(todo, logs, progress, results, threads)
        elif client is not None:
            run_dask(client, todo, logs, progress, results)
        elif scheduler:
            c = connect(scheduler, todo)
            try:
                progress.line("cluster %s: %d workers" % (scheduler, len(c.scheduler_info()["workers"])))
                run_dask(c, todo, logs, progress, results)
            finally:
                c.close()
        else:
            n, t, m = local_layout(todo, graph.width(todo), cores(), memory or available_memory(), workers, threads)
            progress.line("local cluster: %d workers, %d threads per task, %s of memory per worker" %
                          (n, t, "%.2f GiB" % (m / float(1 << 30))))
            with LocalCluster(n, t, m) as cluster:
                run_dask(cluster.client, todo, logs, progress, results)
    except KeyboardInterrupt:
        interrupted = True
        for s in todo:
            results.setdefault(s.key, Result("interrupted"))
    counts = _counts(graph, results)
    seconds = time.monotonic() - t0
    table = report.write(output_dir, run_path, graph, results, skipped, counts, seconds, pairs, reference)
    stream.write("\n" + table)
    progress.line("%d tasks: %d run, %d skipped (up to date), %d failed, %d not run%s, in %.2f s" %
                  (counts["total"], counts["ran"], counts["skipped"], counts["failed"], counts["not_run"],
                   ", %d interrupted" % counts["interrupted"] if counts["interrupted"] else "", seconds))
    status = 130 if interrupted else 1 if counts["failed"] or counts["not_run"] else 0
    return Outcome(results, counts, table, status)


def run_stack(run, **kw):
    """Runs a stack run description (load_run); keywords as run_steps."""
    steps = stack_steps(run, Layout(run.output_dir))
    return run_steps(steps, run.output_dir, pairs=[s.name for s in run.secondaries], run_path=run.path,
                     reference=run.reference.name, **kw)
