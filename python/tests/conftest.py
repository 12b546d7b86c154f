"""Shared pieces of the package's tests: the command-line host to compare
with, and skipping processors this build does not have yet."""

import os
import subprocess

import numpy as np
import pytest

import varnolt

STUB_TEXT = "not available in this build"


@pytest.fixture
def cli():
    """The varnolt command-line host (VARNOLT_CLI), or skip."""
    path = os.environ.get("VARNOLT_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("VARNOLT_CLI does not name the varnolt host; the comparison needs it")
    return path


def run_cli(cli, args, cwd):
    r = subprocess.run([cli] + [str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0 and STUB_TEXT in (r.stderr + r.stdout):
        pytest.skip("varnolt %s is not available in this build" % args[0])
    assert r.returncode == 0, "varnolt %s failed (%d): %s" % (" ".join(map(str, args)), r.returncode, r.stderr)
    return r


def call_or_skip(fn, *args, **kwargs):
    """Calls a processor; skips the test while the processor is a stub."""
    try:
        return fn(*args, **kwargs)
    except varnolt.ProcessorError as e:
        if STUB_TEXT in e.message:
            pytest.skip(e.message.strip())
        raise


def speckle(lines, width, seed, zeros=0.0):
    """Complex64 noise, a fraction of the samples exactly zero."""
    rng = np.random.default_rng(seed)
    a = (rng.standard_normal((lines, width)) + 1j * rng.standard_normal((lines, width))).astype(np.complex64)
    if zeros:
        a[rng.random((lines, width)) < zeros] = 0
    return a
