"""The graph of a stack run's steps: merged, linked, ordered, and split
into the steps to run and those whose recorded outputs are up to date."""

from . import records
from .steps import link


class GraphError(ValueError):
    """Steps that do not form a graph (a key used for two calls, an output
    written twice, a cycle)."""


class Graph:
    """Steps in an order in which every step comes after those it needs.
    Steps of several pairs that are the same call (a product of the
    reference that every pair uses) are merged by their key."""

    def __init__(self, steps):
        merged = {}
        for s in steps:
            old = merged.get(s.key)
            if old is None:
                merged[s.key] = s
            elif old != s:
                raise GraphError("two different steps are named %s" % s.key)
        writer = {}
        for s in merged.values():
            for o in s.outputs:
                if o in writer:
                    raise GraphError("%s is written by %s and by %s" % (o, writer[o], s.key))
                writer[o] = s.key
            both = set(s.inputs) & set(s.outputs)
            if both:
                raise GraphError("%s reads and writes %s" % (s.key, sorted(both)[0]))
        linked = link(list(merged.values()))
        self.by_key = {s.key: s for s in linked}
        for s in linked:
            for d in s.deps:
                if d not in self.by_key:
                    raise GraphError("%s needs %s, which is not a step of the run" % (s.key, d))
        self.steps = self._ordered(linked)

    def _ordered(self, steps):
        # Depth-first, in the given order, so that the order is stable.
        order, state = [], {}

        def visit(s, path):
            mark = state.get(s.key)
            if mark == "done":
                return
            if mark == "open":
                raise GraphError("the steps depend on each other in a cycle: " + " -> ".join(path + [s.key]))
            state[s.key] = "open"
            for d in s.deps:
                visit(self.by_key[d], path + [s.key])
            state[s.key] = "done"
            order.append(s)

        for s in steps:
            visit(s, [])
        return order

    def __len__(self):
        return len(self.steps)

    def plan(self, force=False):
        """(steps to run in order, {key: record} of the steps skipped): a
        step is skipped when its record is up to date and no step it needs
        runs again."""
        run, skipped, again = [], {}, set()
        for s in self.steps:
            if not force and not any(d in again for d in s.deps):
                ok, rec = records.up_to_date(s)
                if ok:
                    skipped[s.key] = rec
                    continue
            again.add(s.key)
            run.append(s)
        return run, skipped

    def width(self, steps):
        """The largest number of the given steps at one depth of the graph:
        how many of them can run at once, about."""
        keys = {s.key for s in steps}
        depth = {}
        for s in self.steps:
            if s.key in keys:
                depth[s.key] = 1 + max((depth[d] for d in s.deps if d in depth), default=0)
        count = {}
        for d in depth.values():
            count[d] = count.get(d, 0) + 1
        return max(count.values(), default=0)
