"""The report of a stack run: stack_report.json and a short text table
(stack_report.txt, also printed): per secondary its status, the time of
each step, the median coherence of each chain and the paths of its
products."""

import json
import os
import time

import numpy as np

from ..raster import _replace
from .fringe import read_fringe_shift

FORMAT = "varnolt-stack report"
VERSION = 1


def median_coherence(path, width):
    """The median of a coherence raster (float32) over its valid samples
    (finite and not exactly 0, the missing value); None when it has none."""
    a = np.fromfile(path, dtype="<f4")
    a = a[: a.size - a.size % width]
    a = a[np.isfinite(a) & (a != 0)]
    return float(np.median(a)) if a.size else None


def _status(results, steps):
    """ok, failed, or incomplete (interrupted), and the first failure."""
    failure = None
    for s in steps:
        r = results.get(s.key)
        if r is None or r.status == "interrupted":
            return "incomplete", failure
        if r.status in ("failed", "not run") and failure is None:
            cause = s.key if r.status == "failed" else r.cause
            failure = {"step": cause, "message": r.message if r.status == "failed" else results[cause].message}
    return ("failed" if failure else "ok"), failure


def _step_entry(s, r, skipped):
    e = {"key": s.key, "role": s.role, "variant": s.variant, "swath": s.swath, "status": r.status}
    if r.status == "skipped":
        e["seconds"] = skipped.get(s.key, {}).get("seconds")
    elif r.seconds is not None:
        e["seconds"] = round(r.seconds, 3)
    if r.worker:
        e["worker"] = r.worker
    if r.message:
        e["message"] = r.message
    if r.cause:
        e["needs"] = r.cause
    return e


def _geometry(step):
    """The burst offset of an mbf step and its spread: known when the chain
    was made, or from offsets estimated in the run (None until they are)."""
    if "burst_offset" in step.meta:
        return step.meta
    late = step.meta.get("geometry")
    if late is None:
        return None
    try:
        return late()
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _fringe(step):
    """How far an mbf step moved the burst offset for the fringes [lines]:
    None when it did not, or before the fringe rate is measured."""
    path = step.meta.get("fringe")
    if not path:
        return None
    try:
        return read_fringe_shift(path)
    except (OSError, ValueError, KeyError, TypeError):
        return None


def pair_entry(name, graph, results, skipped):
    own = [s for s in graph.steps if s.pair == name]
    # The shared steps that the pair's steps need count for its status.
    needed, todo = set(), [d for s in own for d in s.deps]
    while todo:
        k = todo.pop()
        if k not in needed:
            needed.add(k)
            todo += graph.by_key[k].deps
    shared = [s for s in graph.steps if s.key in needed and s.pair != name]
    status, failure = _status(results, shared + own)
    times, products, coherence, offsets, quicklooks = {}, {}, {}, [], []
    for s in own:
        r = results.get(s.key)
        if r is None:
            continue
        e = _step_entry(s, r, skipped)
        if e.get("seconds") is not None:
            times[s.role] = round(times.get(s.role, 0.0) + e["seconds"], 3)
        g = _geometry(s)
        if g is not None:
            offsets.append({"variant": s.variant, "swath": s.swath, "lines": g["burst_offset"],
                            "spread_across_range": g["burst_offset_spread"], "fringe_shift_lines": _fringe(s)})
    for s in shared + own:
        r = results.get(s.key)
        if r is None or r.status not in ("done", "skipped"):
            continue
        if s.product == "quicklook":
            quicklooks += list(s.outputs)
        elif s.product:
            where = products.setdefault(s.variant, {}).setdefault(s.swath or "mosaic", {})
            where[s.product] = list(s.outputs) if len(s.outputs) > 1 else s.outputs[0]
        if s.role == "coherence":
            coherence.setdefault(s.variant, []).append((s.outputs[0], s.meta["width"]))
    medians = {}
    for variant, files in coherence.items():
        values = [median_coherence(p, w) for p, w in files]
        values = [v for v in values if v is not None]
        medians[variant] = float(np.median(values)) if values else None
    return {"name": name, "status": status, "failure": failure, "times": times, "median_coherence": medians,
            "burst_offsets": offsets, "products": products, "quicklooks": quicklooks,
            "steps": [_step_entry(s, results[s.key], skipped) for s in own if s.key in results]}


# The columns of the table's times, by the start of the steps' roles.
GROUPS = ("offsets", "mbf", "resamp", "rg-filter", "carrier", "interferogram", "coherence", "mosaic", "quicklook")


def _group(role):
    """The column of a step in the table: mbf, resamp, rg-filter, mosaic..."""
    if role == "complex-coherence":
        return "coherence"
    return next((g for g in GROUPS if role.startswith(g)), role)


def text_table(pairs):
    """The short table: one line per secondary, the seconds of its steps
    summed by kind, the median coherence of each chain."""
    times = []
    for p in pairs:
        t = {}
        for role, sec in p["times"].items():
            t[_group(role)] = t.get(_group(role), 0.0) + sec
        times.append(t)
    groups = list(dict.fromkeys(g for t in times for g in t))
    variants = list(dict.fromkeys(v for p in pairs for v in p["median_coherence"]))
    head = ["secondary", "status"] + ["%s [s]" % g for g in groups] + ["coherence %s" % v for v in variants]
    rows = []
    for p, t in zip(pairs, times):
        row = [p["name"], p["status"]] + ["%.2f" % t[g] if g in t else "-" for g in groups]
        row += ["%.3f" % p["median_coherence"][v] if p["median_coherence"].get(v) is not None else "-"
                for v in variants]
        rows.append(row)
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [head] + rows]
    for p in pairs:
        if p["failure"]:
            lines.append("%s failed at %s: %s" % (p["name"], p["failure"]["step"], p["failure"]["message"]))
    return "\n".join(lines) + "\n"


def write(output_dir, run_path, graph, results, skipped, counts, seconds, pairs_names, reference=None):
    """Writes stack_report.json and stack_report.txt (each whole or not at
    all); returns the text table."""
    pairs = [pair_entry(n, graph, results, skipped) for n in pairs_names]
    doc = {"format": FORMAT, "version": VERSION, "run": run_path, "output_dir": output_dir, "reference": reference,
           "finished": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "seconds": round(seconds, 3), "tasks": counts,
           "secondaries": pairs}
    shared = [s for s in graph.steps if s.pair is None]
    if shared:
        doc["shared_steps"] = [_step_entry(s, results[s.key], skipped) for s in shared if s.key in results]
    text = text_table(pairs)
    os.makedirs(output_dir, exist_ok=True)
    data = (json.dumps(doc, indent=1, allow_nan=False) + "\n").encode("utf-8")
    _replace(os.path.join(output_dir, "stack_report.json"), lambda f: f.write(data))
    _replace(os.path.join(output_dir, "stack_report.txt"), lambda f: f.write(text.encode("utf-8")))
    return text

