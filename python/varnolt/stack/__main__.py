"""varnolt-stack RUN.toml: the pair chain of every secondary of a stack."""

import argparse
import os
import re
import signal
import sys


def _size(text):
    m = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([kmgt]?)(?:i?b)?\s*", text.lower())
    if not m or not float(m.group(1)) > 0:
        raise argparse.ArgumentTypeError("not a positive size in bytes (for example 20G): %r" % text)
    return int(float(m.group(1)) * (1 << (10 * " kmgt".index(m.group(2) or " "))))


def _positive(text):
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("must be a positive integer: %r" % text)
    return n


def parser():
    p = argparse.ArgumentParser(
        prog="varnolt-stack",
        description="Run the pair chain of every secondary scene of a stack against its reference, as a Dask graph: "
        "on a local cluster of worker processes, or on an existing cluster whose workers share this file system. "
        "Steps whose outputs are recorded up to date are skipped, so an interrupted run completes when started "
        "again. Writes OUTPUT_DIR/stack_report.json and stack_report.txt.",
        epilog="Exit status: 0 every step done, 1 a step failed (the other pairs go on), 2 the run cannot start, 130 "
        "interrupted. See docs/stack.md.")
    p.add_argument("run", metavar="RUN.toml", help="the stack run's description")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="an existing Dask scheduler (tcp://HOST:8786) whose workers offer the MEMORY resource")
    p.add_argument("--workers", type=_positive, help="workers of the local cluster (default: as many tasks as can run "
                   "at once, at most one per core, few enough for the memory)")
    p.add_argument("--threads-per-task", type=_positive, dest="threads",
                   help="cores of each library call (OMP_NUM_THREADS; default: the cores over the workers)")
    p.add_argument("--memory", type=_size, help="memory the local cluster shares out, e.g. 20G (default: the "
                   "memory available now)")
    p.add_argument("--serial", action="store_true", help="run the steps one after another in this process, each "
                   "with every core, without Dask")
    p.add_argument("--force", action="store_true", help="run every step again, up to date or not")
    p.add_argument("--list", action="store_true", help="print the steps and their commands, run nothing")
    return p


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    args = parser().parse_args(argv)
    from . import Graph, Layout, RunError, load_run, run_stack, stack_steps
    from .graph import GraphError
    # SIGTERM stops a run as Ctrl-C does: the cluster is closed, its
    # workers' calls remove what they had begun, the report is written.
    signal.signal(signal.SIGTERM, _terminate)
    try:
        run = load_run(args.run)
        if args.list:
            graph = Graph(stack_steps(run, Layout(run.output_dir)))
            todo, _ = graph.plan(args.force)
            todo = {s.key for s in todo}
            for s in graph.steps:
                try:
                    args = " ".join(s.resolve())
                except (OSError, ValueError):
                    args = "... (its arguments come from the outputs of %s, when it runs)" % ", ".join(s.deps)
                print("%s%s\n    %s %s" % (s.key, "" if s.key in todo else "  (up to date)",
                                            os.path.basename(s.program) if s.program else "varnolt", args))
            return 0
        outcome = run_stack(run, scheduler=args.scheduler, workers=args.workers, threads=args.threads,
                            memory=args.memory, serial=args.serial, force=args.force)
    except (RunError, GraphError) as e:
        print("varnolt-stack: error: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("varnolt-stack: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (varnolt-stack --list | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0 if args.list else 1
    return outcome.status


if __name__ == "__main__":
    sys.exit(main())
