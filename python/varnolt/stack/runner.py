"""Running the steps of a graph: on a Dask cluster (a local cluster of
worker processes by default, or an existing one), or one after another in
this process; with a line on the terminal as each task starts and ends.

Cores and memory. Each worker runs one task at a time (one thread) and
gives its call OMP_NUM_THREADS = its share of the cores (the worker's
resource CORES). Each task asks for the memory its call needs as the
resource MEMORY, which every worker offers in its share of the machine's
memory: the call runs in a child of the worker, whose memory the worker's
own limit does not see.

Failures. A call that fails is final for its step: the steps that need it
are not run, the other pairs go on, and nothing is retried. A worker that
dies takes its running call with it (the call's parent-death signal); the
scheduler gives the task to another worker, up to its allowed failures
(distributed's scheduler.allowed-failures), after which the step fails.
"""

import os
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Optional

from . import records
from .steps import RunError
from .task import StepError, execute, stop

TOPIC = "varnolt-stack"
ALLOWED_FAILURES = 3
# Dask resources: each worker's memory share [bytes] and the cores its one task may use.
MEMORY = "MEMORY"
CORES = "CORES"


@dataclass
class Result:
    """What became of one step: done, skipped (its record was up to date),
    failed, not run (a step it needs failed) or interrupted."""

    status: str
    seconds: Optional[float] = None
    message: str = ""
    worker: str = ""
    cause: str = ""  # for "not run": the failed step it needed


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def available_memory():
    """Bytes of memory available for new work (MemAvailable)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def _gib(n):
    return "%.2f GiB" % (n / float(1 << 30))


def local_layout(steps, width, ncores, memory, workers=None, threads=None):
    """(workers, threads per task, memory per worker) of a local cluster:
    as many one-task workers as tasks can run at once (width), at most one
    per core or per `threads` cores, and few enough that the largest task
    fits in a worker's share of the memory."""
    need = max((s.memory for s in steps), default=0)
    if need > memory:
        big = max(steps, key=lambda s: s.memory)
        raise RunError("%s needs %s of memory, more than the %s available; name the memory to use with --memory" %
                       (big.key, _gib(need), _gib(memory)))
    if workers is None:
        workers = max(1, min(width, ncores // threads if threads else ncores))
        if need:
            workers = max(1, min(workers, memory // need))
    if threads is None:
        threads = max(1, ncores // workers)
    return workers, threads, memory // workers


class Progress:
    """One line per task start and end, with the time of day. Each end is
    told once: by the worker's event as it ends, or by the outcome of its
    future when no event came (a lost worker, a step that needed a failed
    one)."""

    def __init__(self, stream=None):
        self.stream = stream if stream is not None else sys.stdout
        self.lock = threading.Lock()
        self.started, self.ended = set(), set()
        self.worker = {}  # the worker that last started each key

    def line(self, text):
        with self.lock:
            try:
                self.stream.write("%s  %s\n" % (time.strftime("%H:%M:%S"), text))
                self.stream.flush()
            except (OSError, ValueError):
                pass

    def start(self, key, worker="", threads=1):
        if key in self.ended:
            return  # an event that came after the end of its task
        where = " on worker %s" % worker if worker != "" else ""
        again = key in self.started  # its worker was lost: run again
        self.started.add(key)
        self.worker[key] = worker
        self.line("%s %s%s, %d thread%s" % ("restart " if again else "start   ", key, where, threads,
                                             "" if threads == 1 else "s"))

    def end(self, key, r):
        with self.lock:
            if key in self.ended:
                return
            self.ended.add(key)
        if r.status == "done":
            self.line("done     %s%s" % (key, "" if r.seconds is None else " in %.2f s" % r.seconds))
        elif r.status == "failed":
            self.line("FAILED   %s: %s" % (key, r.message))
        elif r.status == "not run":
            self.line("not run  %s: it needs %s, which failed" % (key, r.cause))

    def event(self, msg):
        """An event of a worker: {"event": start, done or failed, "key", ...}."""
        e = msg.get("event")
        if e == "start":
            self.start(msg["key"], msg.get("name", ""), msg.get("threads", 1))
        elif e == "done":
            self.end(msg["key"], Result("done", msg["seconds"]))
        elif e == "failed":
            self.end(msg["key"], Result("failed", message=msg["message"]))


def _failure(key, exc):
    """The Result of a step whose future ended in an exception."""
    from distributed.scheduler import KilledWorker
    if isinstance(exc, StepError):
        if exc.key == key:
            return Result("failed", message=exc.message)
        return Result("not run", cause=exc.key)
    if isinstance(exc, KilledWorker):
        lost = getattr(exc, "task", key)
        lost = lost.split(":", 1)[1] if isinstance(lost, str) and ":" in lost else lost
        if lost == key:
            return Result("failed", message="%d workers died while running it, as many as the scheduler allows "
                          "(scheduler.allowed-failures)" % getattr(exc, "allowed_failures", ALLOWED_FAILURES))
        return Result("not run", cause=lost)
    return Result("failed", message="%s: %s" % (type(exc).__name__, exc))


def _worker_threads(worker):
    res = worker.state.total_resources
    return max(1, int(res.get(CORES, 1)))


def _dask_task(step, log, *needed):
    """A step on a Dask worker. The results of the steps it needs only
    order it; its own result is None, so that nothing is ever fetched from
    a worker. When the scheduler runs it again (its worker died after it
    ended, or before it could say so), a record up to date ends it at once."""
    from distributed import get_worker
    w = get_worker()
    if records.up_to_date(step)[0]:
        return None

    def notify(event, fields):
        w.log_event(TOPIC, dict(fields, event=event, name=str(w.name)))

    execute(step, _worker_threads(w), log, notify)
    return None


def run_dask(client, steps, logs, progress, results):
    """Runs the steps (in graph order) on a cluster, filling results {key:
    Result} as they end (also when interrupted: then the calls still
    running are asked to stop, and the steps not ended are "interrupted")."""
    from distributed import as_completed
    token = "varnolt-stack-%s:" % uuid.uuid4().hex[:12]

    def on_event(event):
        if isinstance(event[1], dict):
            progress.event(event[1])

    client.subscribe_topic(TOPIC, on_event)
    futures, key_of = {}, {}
    by_key = {s.key: s for s in steps}
    try:
        for s in steps:
            needed = [futures[d] for d in s.deps if d in futures]
            f = client.submit(_dask_task, s, logs(s), *needed, key=token + s.key, pure=False,
                              resources={MEMORY: s.memory})
            futures[s.key] = f
            key_of[f.key] = s.key
        ended = as_completed(list(futures.values()))
        for f in ended:
            key = key_of[f.key]
            if f.status == "finished":
                rec = records.read(by_key[key]) or {}
                results[key] = Result("done", rec.get("seconds"), worker=progress.worker.get(key, ""))
            elif f.status == "error":
                results[key] = _failure(key, f.exception())
            elif f.status == "cancelled":
                results[key] = Result("interrupted")
            else:
                ended.add(f)  # its worker died after it ended: the scheduler runs it again
                continue
            progress.end(key, results[key])
    except BaseException:
        for s in steps:
            results.setdefault(s.key, Result("interrupted"))
        try:
            client.cancel(list(futures.values()))
            client.run(stop)
        except Exception:
            pass
        raise
    finally:
        try:
            client.unsubscribe_topic(TOPIC)
        except Exception:
            pass


def run_serial(steps, logs, progress, results, threads=None):
    """Runs the steps one after another in this process, each call with all
    the cores, filling results {key: Result}."""
    threads = threads or cores()
    try:
        for s in steps:
            failed = next((d for d in s.deps if d in results and results[d].status in ("failed", "not run")), None)
            if failed is not None:
                results[s.key] = Result("not run", cause=results[failed].cause or failed)
            else:
                try:
                    r = execute(s, threads, logs(s), lambda e, f: progress.event(dict(f, event=e)))
                    results[s.key] = Result("done", r["seconds"])
                except StepError as e:
                    results[s.key] = Result("failed", message=e.message)
            progress.end(s.key, results[s.key])
    except BaseException:
        for s in steps:
            results.setdefault(s.key, Result("interrupted"))
        raise


class LocalCluster:
    """A local Dask cluster of one-task worker processes, and its client;
    closed with its workers (whose running calls end with them)."""

    def __init__(self, workers, threads, memory_per_worker):
        import logging

        import dask
        from distributed import Client
        from distributed import LocalCluster as DaskLocalCluster
        with dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}):
            self.cluster = DaskLocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                            dashboard_address=None, silence_logs=logging.CRITICAL,
                                            memory_limit=0, resources={MEMORY: memory_per_worker, CORES: threads})
            self.client = Client(self.cluster)

    def close(self):
        try:
            self.client.close()
        finally:
            self.cluster.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(address, steps, timeout=60):
    """A client of an existing cluster whose workers share this file
    system; its workers must offer the MEMORY the largest step needs."""
    from distributed import Client
    client = Client(address, timeout=timeout)
    try:
        client.wait_for_workers(1, timeout=timeout)
        workers = client.scheduler_info()["workers"].values()
        offered = [w.get("resources", {}).get(MEMORY) for w in workers]
        offered = [m for m in offered if m is not None]
        if not offered:
            raise RunError("the workers of %s offer no %s resource: start each with dask worker %s --nthreads 1 "
                           "--resources \"%s=BYTES,%s=THREADS\"" % (address, MEMORY, address, MEMORY, CORES))
        big = max(steps, key=lambda s: s.memory, default=None)
        if big is not None and big.memory > max(offered):
            raise RunError("%s needs %s of memory; the largest worker of %s offers %s" %
                           (big.key, _gib(big.memory), address, _gib(max(offered))))
    except BaseException:
        client.close()
        raise
    return client
