"""Running one step: the program in a child process, its texts kept in a
log, its failure turned into a StepError, its record written after its
outputs.

The child is started with fork and exec (subprocess), never with a bare
fork of the worker: a Dask worker runs threads, and neither they nor the
OpenMP runtime survive a fork without exec. It is started through
util-linux's setpriv with a parent-death signal: when the worker that
started it dies (killed, or its machine lost), the child gets SIGTERM,
and the host then removes what it had begun to write (its own library
call is a child of its own that dies with it). A Python preexec_fn could
set the same signal, but it runs Python code between fork and exec in a
threaded process, which may deadlock; setpriv is a small program that
sets it and execs. The signal follows the thread that started the child;
that thread waits for the child until it ends.
"""

import os
import shutil
import signal
import subprocess
import threading
import time

from .. import _host
from .._child import _PROGRESS, signal_name
from . import records

_SETPRIV = "setpriv"
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_REFUSED = 2
# The calls running in this process, which stop() asks to end.
_running = set()
_lock = threading.Lock()


class StepError(Exception):
    """A step that failed: key, the program's message (the library's own,
    or the host's reason for refusing the call) and its exit status
    (negative: the signal that ended it)."""

    def __init__(self, key, message, status):
        super().__init__(key, message, status)

    @property
    def key(self):
        return self.args[0]

    @property
    def message(self):
        return self.args[1]

    @property
    def status(self):
        return self.args[2]

    def __str__(self):
        return "%s: %s" % (self.key, self.message)


def setpriv():
    path = shutil.which(_SETPRIV) or "/usr/bin/setpriv"
    if not os.access(path, os.X_OK):
        raise RuntimeError("setpriv (util-linux) was not found: it starts every step with a parent-death signal")
    return path


def command(step, args):
    """The command line of a step: its program (the host by default) under
    setpriv with SIGTERM as the parent-death signal."""
    program = step.program or _host.host_path()
    return [setpriv(), "--pdeathsig", "TERM", "--", program] + list(args)


def start(cmd, threads, cwd=None):
    """Starts a command as a child that ends when its parent thread does,
    with OMP_NUM_THREADS set to its share of the cores."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    # The steps run by Python (varnolt.stack.compute) import this package.
    env["PYTHONPATH"] = os.pathsep.join([_PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                           if p and p != _PACKAGE_ROOT])
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=cwd)


def stop():
    """Asks every call running in this process to end (SIGTERM: the host
    removes what it had begun to write); returns how many were asked."""
    with _lock:
        procs = list(_running)
    for p in procs:
        try:
            p.send_signal(signal.SIGTERM)
        except OSError:
            pass
    return len(procs)


def _message(step, args, code, err):
    if code < 0:
        return "ended by %s" % signal_name(-code)
    if code == _REFUSED and step.program is None:
        return _host._reason(args[0], err)
    lines = [l.strip() for l in _PROGRESS.sub("", err).splitlines() if l.strip()]
    return " ".join(lines) if lines else "exit status %d" % code


def execute(step, threads=1, log=None, notify=None):
    """Runs a step; returns {"key", "seconds"} after its outputs and its
    record are in place. Raises StepError when the call fails. log: a file
    for the command line and everything the program printed. notify(event,
    fields) is told of the start and of the end (done or failed)."""
    try:
        args = step.resolve()
        cmd = command(step, args)
        for d in {os.path.dirname(p) for p in step.outputs}:
            os.makedirs(d, exist_ok=True)
        if notify:
            notify("start", {"key": step.key, "threads": threads})
        t0 = time.monotonic()
        proc = start(cmd, threads)
    except (OSError, ValueError, RuntimeError) as e:
        # No host, a program that cannot be started, arguments that cannot
        # be made: the step fails with the reason.
        if notify:
            notify("failed", {"key": step.key, "message": str(e), "seconds": 0.0})
        raise StepError(step.key, str(e), 70) from None
    with _lock:
        _running.add(proc)
    try:
        out, err = proc.communicate()
    except BaseException:
        # Asked to stop: the host removes its temporaries on SIGTERM.
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        raise
    finally:
        with _lock:
            _running.discard(proc)
    seconds = time.monotonic() - t0
    out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    if log:
        os.makedirs(os.path.dirname(log), exist_ok=True)
        with open(log, "w", encoding="utf-8") as f:
            f.write("$ %s\n%s%s" % (" ".join(cmd[4:]), out, err))
            f.write("exit status %d after %.3f s\n" % (proc.returncode, seconds))
    try:
        if proc.returncode != 0:
            raise StepError(step.key, _message(step, args, proc.returncode, err), proc.returncode)
        try:
            records.write(step, args, seconds)
        except FileNotFoundError as e:
            raise StepError(step.key, str(e), 0) from None
    except StepError as e:
        if notify:
            notify("failed", {"key": step.key, "message": e.message, "seconds": seconds})
        raise
    if notify:
        notify("done", {"key": step.key, "seconds": seconds})
    return {"key": step.key, "seconds": seconds}
