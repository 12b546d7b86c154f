"""Running the command-line host varnolt, through which every processor of
the package is called.

The host checks each call, runs the library in a child process of its own,
writes the outputs through temporaries that it renames into place only when
the call succeeded, and writes their sidecars: one set of rules for the
command line and for Python. Its exit status 2 (a refused call) becomes a
ValueError with its one-sentence reason, any other failure a ProcessorError.
"""

import os
import re
import shutil
import signal
import subprocess
import sys

from ._child import ProcessorError, _PROGRESS, flush_streams, pump, signal_name

_NAME = "varnolt"
_REFUSED = 2
# The host's one-line progress ("varnolt CMD:  45%"), shown on a terminal.
_HOST_PROGRESS = re.compile(r"\r?varnolt [\w-]+: +\d+%\n?")


class HostNotFoundError(OSError):
    """The command-line host varnolt could not be found."""


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def host_path():
    """The path of the varnolt host that the processors run.

    ``VARNOLT_CLI`` (the path of the host) wins when set; otherwise the host
    next to this package (``make python`` puts it there), then where
    ``make install`` puts it (/usr/local/bin, /usr/bin), then PATH. Raises
    HostNotFoundError when there is none.
    """
    env = os.environ.get("VARNOLT_CLI")
    if env:
        if not _executable(env):
            raise HostNotFoundError("VARNOLT_CLI is set to %r, which is not an executable file; point it at the "
                                    "varnolt host" % env)
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    tried = [os.path.join(here, _NAME), os.path.join("/usr/local/bin", _NAME), os.path.join("/usr/bin", _NAME)]
    for p in tried:
        if _executable(p):
            return p
    found = shutil.which(_NAME)
    if found:
        return found
    raise HostNotFoundError("the varnolt host was not found: set VARNOLT_CLI to its path, run 'make python' (puts "
                            "it next to the package) or 'make install'; looked at " + ", ".join(tried) +
                            " and PATH")


class _HoldHostLines:
    """Passes text on to a stream, but holds back the host's own error line
    ("varnolt CMD: error: ...", always the last it writes) until the run has
    ended: a refusal is raised, not printed as well. Its progress lines
    pass."""

    _LEAD = "varnolt "

    def __init__(self, stream):
        self.stream = stream
        self.partial = ""
        self.held = ""

    def write(self, text):
        out = []
        for ch in text:
            if self.held:
                self.held += ch
                continue
            self.partial += ch
            p = self.partial
            if ch in "\n\r":
                if p.startswith(self._LEAD) and ": error: " in p:
                    self.held = p
                else:
                    out.append(p)
                self.partial = ""
            elif not (p.startswith(self._LEAD) or self._LEAD.startswith(p)):
                out.append(p)
                self.partial = ""
        self._pass("".join(out))

    def flush(self):
        pass

    def finish(self, refused):
        if not refused:
            self._pass(self.held + self.partial)
        self.held = self.partial = ""

    def _pass(self, text):
        if self.stream is None or not text:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            pass


def _reason(cmd, err):
    """The host's one-sentence reason of a refusal."""
    lines = [l for l in err.splitlines() if l.strip()]
    lead = "varnolt %s: error: " % cmd
    for line in reversed(lines):
        if line.startswith(lead):
            return line[len(lead):]
    return lines[0] if lines else "varnolt %s refused the call" % cmd


def _terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def run(args, forward_stdout=True):
    """Runs varnolt ARGS; returns (stdout, stderr) texts.

    What the host prints is passed on as it comes (standard output only
    with forward_stdout); its progress line when Python's standard error
    is a terminal. A refused call raises ValueError with the host's
    reason; any other failure ProcessorError. When the interpreter is
    interrupted meanwhile, the host is asked to stop (it removes what the
    call had written) and the interruption goes on.
    """
    # An option with an empty value comes as the pair ["--name", ""].
    args = [str(b) for a in args for b in (a if isinstance(a, list) else [a])]
    cmd = [host_path()] + args
    env = dict(os.environ)
    env.pop("VARNOLT_PROGRESS", None)
    if _terminal(sys.stderr):
        env["VARNOLT_PROGRESS"] = "1"
    flush_streams()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    err_stream = _HoldHostLines(sys.stderr)
    try:
        out, err = pump(proc.stdout.fileno(), proc.stderr.fileno(), sys.stdout if forward_stdout else None,
                        err_stream)
    except BaseException:
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        raise
    finally:
        proc.stdout.close()
        proc.stderr.close()
    code = proc.wait()
    err_stream.finish(code == _REFUSED)
    if code == 0:
        return out, err
    if code == _REFUSED:
        raise ValueError(_reason(args[0], err))
    if code < 0:
        raise ProcessorError("varnolt %s ended by %s\n" % (args[0], signal_name(-code)), code, out, err)
    raise ProcessorError(_HOST_PROGRESS.sub("", _PROGRESS.sub("", err)), code, out, err)
