"""A step of a stack run: one call of the host (or of another program)
with the files it reads and writes, the memory it needs and the steps
whose outputs it reads."""

import os
from dataclasses import dataclass, field
from typing import Callable, Optional, Tuple

MiB = 1 << 20
# Beside its images, a call needs its program, buffers, plans and tables.
MEMORY_MARGIN = 64 * MiB


class RunError(ValueError):
    """A run that cannot start: its description, its scenes or the cluster
    do not allow it (exit status 2)."""


class Late:
    """A value known only once earlier steps have run (for instance the
    burst offset of a pair from offsets estimated from the data):
    function(*arguments), computed when it is needed. The function must be
    importable by the workers (a module-level function)."""

    def __init__(self, function: Callable, *arguments):
        self.function = function
        self.arguments = arguments

    def __call__(self):
        return self.function(*self.arguments)

    def __eq__(self, other):
        return type(other) is type(self) and (self.function, self.arguments) == (other.function, other.arguments)

    def __repr__(self):
        return "%s(%s%s)" % (type(self).__name__, getattr(self.function, "__qualname__", self.function),
                             "".join(", %r" % (a,) for a in self.arguments))


class LateArgs(Late):
    """The arguments of a step computed when it runs: the function returns
    its argument list."""

    def __call__(self):
        return tuple(str(a) for a in self.function(*self.arguments))


@dataclass(frozen=True)
class Step:
    """One task of the graph.

    key: unique name, PAIR/VARIANT/SWATH/WHAT (the report and the progress
    lines use it). args: the program's arguments (for the host, the
    subcommand first), or LateArgs. inputs, outputs: absolute file names;
    a step's record of a finished run is kept beside its first output.
    memory: bytes the call needs at most. deps: keys of the steps that
    make its inputs (filled in by link()). program: None for the varnolt
    host, else the path of another executable.
    """

    key: str
    args: object
    inputs: Tuple[str, ...]
    outputs: Tuple[str, ...]
    memory: int = MEMORY_MARGIN
    deps: Tuple[str, ...] = ()
    pair: Optional[str] = None  # the secondary it is made for; None: shared by the stack
    role: str = ""  # what the step does, e.g. "mbf-reference"
    variant: str = ""  # the burst filtering of its chain: "bursts", "common" or "off"
    swath: str = ""  # the subswath, "" for a step over all of them
    product: str = ""  # what its outputs are, when they are products of the pair
    program: Optional[str] = None
    meta: dict = field(default_factory=dict)  # what the report needs to read a product (e.g. its width)

    def resolve(self):
        """The argument list of the call, as texts."""
        if isinstance(self.args, LateArgs):
            return self.args()
        return tuple(str(a) for a in self.args)

    def record_path(self):
        d, n = os.path.split(self.outputs[0])
        return os.path.join(d, "." + n + ".task.json")


def link(steps):
    """The steps with deps set to the steps that write their inputs (and
    those they named themselves), in the same order."""
    maker = {}
    for s in steps:
        for o in s.outputs:
            maker.setdefault(o, s.key)
    out = []
    for s in steps:
        deps = list(s.deps)
        for i in s.inputs:
            k = maker.get(i)
            if k is not None and k != s.key and k not in deps:
                deps.append(k)
        out.append(Step(**{**s.__dict__, "deps": tuple(deps)}))
    return out


def option(name, value):
    """--name=value: a value that starts with '-' is not read as an option."""
    return "--%s=%s" % (name, value)


def number(x):
    """A number as the host reads it: the shortest text of the double."""
    return repr(float(x))


def numbers(values):
    return ",".join(number(v) for v in values)
