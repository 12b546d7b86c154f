"""Records of finished tasks, which make a stack run resumable.

After a step's outputs are in place, a small JSON record is written beside
its first output (.NAME.task.json): the program and its arguments, and the
identity of every input and output. A later run skips the step when its
record describes the same call on the same inputs and its outputs are
still the files it wrote.

A file's identity is its path, size and modification time in nanoseconds,
compared for equality, as make-like tools do (but stricter than "newer
than"). A content hash would also see a file rewritten with the same size
within the same nanosecond, or copied with its time kept, but it reads
every image in full at each start of a run: gigabytes per acquisition. The
host replaces an output by a rename, so a rewritten file always gets a new
time.
"""

import json
import os
import time

from ..raster import _replace

FORMAT = "varnolt-stack task"
VERSION = 1


def identity(path):
    """(path, size, mtime_ns) of an existing file, None when it is missing."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return {"path": path, "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def _program(step):
    return step.program or "varnolt"


def write(step, args, seconds):
    """Records a finished step; its outputs must exist."""
    rec = {"format": FORMAT, "version": VERSION, "key": step.key, "program": _program(step), "args": list(args),
           "inputs": [identity(p) for p in step.inputs], "outputs": [identity(p) for p in step.outputs],
           "seconds": round(seconds, 6), "finished": time.strftime("%Y-%m-%dT%H:%M:%S%z")}
    missing = [p for p, i in zip(step.outputs, rec["outputs"]) if i is None]
    if missing:
        raise FileNotFoundError("the call succeeded but did not write %s" % ", ".join(missing))
    data = (json.dumps(rec, indent=1) + "\n").encode("utf-8")
    _replace(step.record_path(), lambda f: f.write(data))


def read(step):
    """The step's record as a dict, or None when it has none (or an
    unreadable one, which counts as none)."""
    try:
        with open(step.record_path(), encoding="utf-8") as f:
            rec = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(rec, dict) or rec.get("format") != FORMAT or rec.get("version") != VERSION:
        return None
    return rec


def up_to_date(step):
    """(True, record) when the step's record describes this call on the
    present inputs and its outputs are the files it wrote; else (False,
    None)."""
    rec = read(step)
    if rec is None or rec.get("key") != step.key or rec.get("program") != _program(step):
        return False, None
    inputs = [identity(p) for p in step.inputs]
    if None in inputs or rec.get("inputs") != inputs:
        return False, None
    if rec.get("outputs") != [identity(p) for p in step.outputs]:
        return False, None
    try:
        args = list(step.resolve())
    except (OSError, ValueError):
        return False, None
    if rec.get("args") != args:
        return False, None
    return True, rec
