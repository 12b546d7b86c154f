"""Filter-design routines on arrays, against the mathematics in double
precision (numpy's sinc and I0)."""

import numpy as np
import pytest

import varnolt
from conftest import call_or_skip


def kaiser_window(n, beta):
    """Kaiser window over indices -half..half of an n-point span, double precision."""
    half = (n - 1) // 2 if n % 2 else n // 2
    i = np.arange(-half, half + 1)
    return np.i0(beta * np.sqrt(np.clip(1 - (2.0 * i / n) ** 2, 0, None))) / np.i0(beta)


def test_sinc_small_table_and_index_convention():
    t = varnolt.sinc(1, 2)
    assert t.dtype == np.float32 and t.shape == (3,)
    np.testing.assert_allclose(t, [2 / np.pi, 1, 2 / np.pi], rtol=1e-6)


def test_sinc_kernel_table_matches_numpy():
    t = varnolt.sinc(9, 10000)
    assert t.shape == (90001,)
    i = np.arange(-45000, 45001)
    np.testing.assert_allclose(t, np.sinc(i / 10000.0), atol=2e-7)
    assert t[45000] == 1.0


def test_kaiser_tables_match_numpy():
    k = varnolt.kaiser(9, 10000, 2.5)
    i = np.arange(-45000, 45001)
    expect = np.i0(2.5 * np.sqrt(1 - (2.0 * i / 90000) ** 2)) / np.i0(2.5)
    np.testing.assert_allclose(k, expect, rtol=2e-6)
    np.testing.assert_allclose(k[[0, -1]], 1 / np.i0(2.5), rtol=2e-6)
    w5 = varnolt.kaiser2(3.0, 5)
    np.testing.assert_allclose(w5, np.i0(3.0 * np.sqrt(1 - (np.arange(-2, 3) / 2.0) ** 2)) / np.i0(3.0), rtol=2e-6)
    assert varnolt.kaiser2(3.0, 4).shape == (3,)
    np.testing.assert_allclose(varnolt.kernel_table(), varnolt.sinc(9, 10000) * varnolt.kaiser(9, 10000, 2.5))


def test_bessi0():
    assert varnolt.bessi0(0) == 1.0
    assert varnolt.bessi0(2.5) == pytest.approx(np.i0(2.5), rel=1e-6)
    assert varnolt.bessi0(-4.0) == varnolt.bessi0(4.0)


@pytest.mark.parametrize("bw, fc, nfilter, nfft, nshift, beta", [
    (0.5, 0.0, 5, 8, 2, 1.0),
    (0.5, 0.0, 5, 8, -2, 1.0),
    (0.3, 0.21, 33, 64, 16, 2.5),
    (0.12, -0.3, 257, 1024, 256, 1.0),
    (0.4, 0.1, 9, 16, 0, 0.5),
])
def test_bandpass_filter_matches_the_formula(bw, fc, nfilter, nfft, nshift, beta):
    f = varnolt.bandpass_filter(bw, fc, nfilter, nfft, nshift, beta)
    assert f.dtype == np.complex64 and f.shape == (nfft,)
    half = (nfilter - 1) // 2
    i = np.arange(-half, half + 1)
    w = np.i0(beta * np.sqrt(1 - (2.0 * i / (nfilter - 1)) ** 2)) / np.i0(beta)
    taps = bw * w * np.sinc(bw * i) * np.exp(2j * np.pi * fc * i)
    expect = np.zeros(nfft, complex)
    expect[(i + half - abs(nshift)) % nfft] = taps
    np.testing.assert_allclose(f, expect, atol=2e-6 * bw)


@pytest.mark.parametrize("call", [
    lambda: varnolt.bandpass_filter(0.5, 0, 9, 8, 2, 1.0),
    lambda: varnolt.bandpass_filter(0.5, 0, 5, 8, 9, 1.0),
    lambda: varnolt.bandpass_filter(0.5, 0, 5, 8, -9, 1.0),
    lambda: varnolt.bandpass_filter(0.5, 0, 1, 8, 0, 1.0),
    lambda: varnolt.sinc(0, 10),
    lambda: varnolt.sinc(100000, 100000),
    lambda: varnolt.kaiser(9, 0, 2.5),
    lambda: varnolt.kaiser2(2.5, 1),
])
def test_refused_designs_raise_value_error(call):
    with pytest.raises(ValueError):
        call()


def test_normalize_kernel():
    # Probed in a child first: a build without the resampling module ends
    # the process in this routine.
    call_or_skip(varnolt.raw._call, varnolt.library().normalize_kernel, None, 0, -1)
    np.testing.assert_array_equal(varnolt.normalize_kernel([1, 1, 2]), np.float32([0.25, 0.25, 0.5]))
    np.testing.assert_array_equal(varnolt.normalize_kernel([1, -1]), np.float32([1, -1]))


def test_next_pow2():
    assert [varnolt.next_pow2(n) for n in (0, 1, 2, 3, 1024, 1025)] == [2, 2, 2, 4, 1024, 2048]
