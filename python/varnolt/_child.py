"""Running one library call in a child process.

The library ends the process on every failure. Each call therefore runs in
a forked child whose standard output and error go through pipes; the parent
forwards both as they come (progress stays visible) and keeps them, and
turns an unsuccessful exit into ProcessorError.
"""

import codecs
import ctypes
import faulthandler
import os
import re
import selectors
import signal
import sys

# Progress counters ("processing line: %6d of %6d" and "processing: ...")
# with the line ends that follow them; the rest of standard error is the
# library's message.
_PROGRESS = re.compile(r"processing(?: line)?: *-?\d+ of *-?\d+[\r\n]*")

_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
_IOLBF = 1


class ProcessorError(RuntimeError):
    """A library call failed.

    Attributes:
        message: the library's message on standard error, as written
            (progress counters left out), e.g. "Error: file type not supported.\\n\\n".
        exit_status: the child's exit status (1 for every failure the library
            reports); the negative signal number when a signal ended it.
        stdout, stderr: everything the call wrote on each stream.
    """

    def __init__(self, message, exit_status, stdout="", stderr=""):
        super().__init__(message.strip() or "library call ended with exit status %d" % exit_status)
        self.message = message
        self.exit_status = exit_status
        self.stdout = stdout
        self.stderr = stderr


def _forward(stream, text):
    if stream is None or not text:
        return
    try:
        stream.write(text)
        stream.flush()
    except (OSError, ValueError):
        pass


def _child(fn, args, out_w, err_w):
    # In the child: nothing of the parent's Python runs after this point
    # except the call itself; every path ends in os._exit.
    status = 70
    try:
        # Ctrl-C ends the call (the parent's Python handler would only set
        # a flag that this child never looks at).
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        # A crash inside the library is reported as the signal; a Python
        # traceback of the fork point would only mislead.
        faulthandler.disable()
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)
        stdout = ctypes.c_void_p.in_dll(_libc, "stdout")
        _libc.setvbuf(stdout, None, _IOLBF, 0)  # echo lines appear as they are written
        fn(*args)
        status = 0
    except BaseException as e:  # a Python-side fault before or after the call
        try:
            os.write(2, ("varnolt: %s: %s\n" % (type(e).__name__, e)).encode())
        except OSError:
            pass
    finally:
        _libc.fflush(None)
        os._exit(status)


def flush_streams():
    """Flushes Python's and C's buffered output, so that it comes before
    what a child prints."""
    for s in (sys.stdout, sys.stderr):
        try:
            s.flush()
        except (AttributeError, OSError, ValueError):
            pass
    _libc.fflush(None)


def pump(out_r, err_r, out_stream, err_stream):
    """Reads two pipes until both end, forwarding what arrives to the two
    streams (a stream may be None: kept only). Returns both texts."""
    kept = {out_r: [], err_r: []}
    decoders = {fd: codecs.getincrementaldecoder("utf-8")(errors="replace") for fd in kept}
    streams = {out_r: out_stream, err_r: err_stream}
    sel = selectors.DefaultSelector()
    for fd in kept:
        sel.register(fd, selectors.EVENT_READ)
    try:
        open_fds = set(kept)
        while open_fds:
            for key, _ in sel.select():
                fd = key.fd
                data = os.read(fd, 65536)
                if not data:
                    sel.unregister(fd)
                    open_fds.discard(fd)
                    text = decoders[fd].decode(b"", final=True)
                else:
                    text = decoders[fd].decode(data)
                kept[fd].append(text)
                _forward(streams[fd], text)
    finally:
        sel.close()
    return "".join(kept[out_r]), "".join(kept[err_r])


def signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return "signal %d" % sig


def run(fn, *args):
    """Runs fn(*args) in a forked child; returns (stdout, stderr) texts.

    Raises ProcessorError when the child does not end with exit status 0.
    """
    flush_streams()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    try:
        pid = os.fork()
    except OSError:
        for fd in (out_r, out_w, err_r, err_w):
            os.close(fd)
        raise
    if pid == 0:
        os.close(out_r)
        os.close(err_r)
        _child(fn, args, out_w, err_w)
    os.close(out_w)
    os.close(err_w)
    try:
        out, err = pump(out_r, err_r, sys.stdout, sys.stderr)
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        raise
    finally:
        os.close(out_r)
        os.close(err_r)
        _, wstatus = os.waitpid(pid, 0)
    if os.WIFSIGNALED(wstatus):
        sig = os.WTERMSIG(wstatus)
        raise ProcessorError("library call ended by %s\n" % signal_name(sig), -sig, out, err)
    code = os.WEXITSTATUS(wstatus)
    if code != 0:
        raise ProcessorError(_PROGRESS.sub("", err), code, out, err)
    return out, err
