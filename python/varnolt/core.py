"""The library's filter-design routines on numpy arrays.

These run in the interpreter's own process: their arguments are checked
first, so that the library never has a reason to end the process.
"""

import ctypes

import numpy as np

from ._library import library

_INT32_MAX = 2**31 - 1


def _int(name, value, low, high=_INT32_MAX):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError("%s must be an integer, got %r." % (name, value))
    value = int(value)
    if not low <= value <= high:
        raise ValueError("%s must be between %d and %d, got %d." % (name, low, high, value))
    return value


def _float(name, value):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, got %r." % (name, value)) from None


def _centred(half, fill):
    """A float32 array of 2*half + 1 values; fill(p) gets the C pointer to
    its middle element, so that the routine's index -half..half is array
    index 0..2*half."""
    a = np.empty(2 * half + 1, dtype=np.float32)
    middle = a.ctypes.data + half * a.itemsize
    fill(ctypes.cast(middle, ctypes.POINTER(ctypes.c_float)))
    return a


def _table_half(ntap, ndiv):
    ntap = _int("ntap", ntap, 1)
    ndiv = _int("ndiv", ndiv, 1)
    if ntap * ndiv > _INT32_MAX:
        raise ValueError("ntap * ndiv must fit a 32-bit integer, got %d." % (ntap * ndiv))
    return ntap, ndiv, (ntap * ndiv) // 2


def sinc(ntap, ndiv):
    """The sinc table of an interpolation kernel: sinc(i/ndiv) for
    i = -half..half, half = ntap*ndiv//2 (ntap samples, ndiv points per
    sample), as float32. Element half + i of the result is table index i
    (the centre, value 1, is element half)."""
    ntap, ndiv, half = _table_half(ntap, ndiv)
    return _centred(half, lambda p: library().sinc(ntap, ndiv, p))


def kaiser(ntap, ndiv, beta):
    """The Kaiser window over the same table: I0(beta*sqrt(1 - (2i/L)^2))/I0(beta),
    L = ntap*ndiv, i = -half..half, as float32; element half + i is index i."""
    ntap, ndiv, half = _table_half(ntap, ndiv)
    beta = _float("beta", beta)
    return _centred(half, lambda p: library().kaiser(ntap, ndiv, p, beta))


def kaiser2(beta, nfilter):
    """The Kaiser window of nfilter points (indices -half..half,
    half = (nfilter-1)//2) as float32; element half + i is index i."""
    beta = _float("beta", beta)
    nfilter = _int("nfilter", nfilter, 2)
    half = (nfilter - 1) // 2
    return _centred(half, lambda p: library().kaiser2(beta, nfilter, p))


def kernel_table(ntap=9, ndiv=10000, beta=2.5):
    """The interpolation kernel table of the resampling and burst
    extraction: sinc table times Kaiser table (float32 products); element
    half + i is the weight of a sample i/ndiv samples from the point."""
    return sinc(ntap, ndiv) * kaiser(ntap, ndiv, beta)


def bessi0(x):
    """I0(x), the modified Bessel function of order zero (single precision)."""
    return float(library().bessi0(_float("x", x)))


def bandpass_filter(bw, fc, nfilter, nfft, nshift, beta):
    """A complex band-pass FIR filter laid out in an FFT buffer.

    bw: bandwidth and fc: centre frequency, both fractions of the sampling
    rate (cycles per sample); nfilter: taps; nfft: buffer length; nshift:
    the buffer is rotated |nshift| places towards lower indices (nshift =
    (nfilter-1)//2 puts the centre tap at index 0, the zero-phase layout);
    beta: Kaiser window parameter. Returns a complex64 array of nfft values:
    tap i, bw*w(i)*sinc(bw*i)*exp(2j*pi*fc*i) for i = -half..half, at index
    (i + half - |nshift|) mod nfft, zeros elsewhere.
    """
    bw = _float("bw", bw)
    fc = _float("fc", fc)
    nfilter = _int("nfilter", nfilter, 2)
    nfft = _int("nfft", nfft, 1)
    nshift = _int("nshift", nshift, -_INT32_MAX)
    beta = _float("beta", beta)
    if nfilter > nfft:
        raise ValueError("nfilter %d is larger than nfft %d." % (nfilter, nfft))
    if abs(nshift) > nfft:
        raise ValueError("|nshift| %d is larger than nfft %d." % (abs(nshift), nfft))
    out = np.empty(nfft, dtype=np.complex64)
    library().bandpass_filter(bw, fc, nfilter, nfft, nshift, beta, out.ctypes.data)
    return out


def normalize_kernel(kernel):
    """The kernel divided by its sum (double-precision sum, float32
    quotients); unchanged when the sum is 0. Returns a new float32 array."""
    k = np.array(kernel, dtype=np.float32, copy=True).ravel()
    if k.size:
        p = ctypes.cast(k.ctypes.data, ctypes.POINTER(ctypes.c_float))
        library().normalize_kernel(p, 0, k.size - 1)
    return k


def next_pow2(n):
    """The smallest power of two >= n, never less than 2."""
    return int(library().next_pow2(_int("n", n, -2**63, 2**62)))

