"""The library's processors with their C parameters, each call run in a
child process (see varnolt.ProcessorError).

These take exactly the C arguments, in order (file names as str, bytes or
path objects; coefficient and per-file lists as sequences), and check only
that each number fits its C type. They return the texts the call wrote,
as CallOutput(stdout, stderr). Outputs are written as the library writes
them: created or truncated at the start, left as they are on a failure.
The functions of the varnolt package run the command-line host instead,
with its checks, defaults, whole-or-absent outputs and VRT sidecars.
"""

import collections
import ctypes
import math
import os

from ._child import run
from ._library import library

CallOutput = collections.namedtuple("CallOutput", "stdout stderr")


def _name(x):
    return os.fsencode(x)


def _int(bits, x):
    if isinstance(x, bool) or int(x) != x:
        raise ValueError("%r is not an integer." % (x,))
    x = int(x)
    if not -(2 ** (bits - 1)) <= x < 2 ** (bits - 1):
        raise ValueError("%d does not fit a %d-bit integer." % (x, bits))
    return x


def i32(x):
    return _int(32, x)


def i64(x):
    return _int(64, x)


def f32(x):
    x = float(x)
    if math.isfinite(x) and abs(x) > 3.4028234663852886e38:
        raise ValueError("%r does not fit a 32-bit float." % (x,))
    return x


def floats(seq, n=None):
    v = [f32(x) for x in seq]
    if n is not None and len(v) != n:
        raise ValueError("%d coefficients needed, got %d." % (n, len(v)))
    return (ctypes.c_float * max(len(v), 1))(*v)


def ints(seq):
    v = [i32(x) for x in seq]
    return (ctypes.c_int * max(len(v), 1))(*v)


def names(seq):
    v = [_name(x) for x in seq]
    return (ctypes.c_char_p * max(len(v), 1))(*v)


def _call(fn, *args):
    return CallOutput(*run(fn, *args))


def look(inputfile, outputfile, nrg, rglooks, azlooks, datatype, squares, mean):
    return _call(library().look, _name(inputfile), _name(outputfile), i64(nrg), i32(rglooks), i32(azlooks),
                 i32(datatype), i32(squares), i32(mean))


def _need(what, seq, n):
    if len(seq) < n:
        raise ValueError("%s needs %d entries, got %d." % (what, n, len(seq)))


def rg_filter(inputfile, nrg, naz, nout, outputfile, bw, fc, nfilter, nfft, beta, keep_fc, rgpos_off, byteorder,
              imageoffset, lineoffset):
    for what, seq in (("outputfile", outputfile), ("bw", bw), ("fc", fc)):
        _need(what, seq, i32(nout))
    return _call(library().rg_filter, _name(inputfile), i32(nrg), i32(naz), i32(nout), names(outputfile),
                 floats(bw), floats(fc), i32(nfilter), i32(nfft), f32(beta), i32(keep_fc), f32(rgpos_off),
                 i32(byteorder), i64(imageoffset), i64(lineoffset))


def resamp(slc2, rslc2, rgoff_file, azoff_file, nrg1, naz1, nrg2, naz2, prf, dopcoeff, rgcoef, azcoef, azpos_off,
           byteorder, imageoffset, lineoffset, verbose):
    return _call(library().resamp, _name(slc2), _name(rslc2), _name(rgoff_file), _name(azoff_file), i32(nrg1),
                 i32(naz1), i32(nrg2), i32(naz2), f32(prf), floats(dopcoeff, 4), floats(rgcoef, 10),
                 floats(azcoef, 10), f32(azpos_off), i32(byteorder), i64(imageoffset), i64(lineoffset),
                 i32(verbose))


def mbf(inputfile, outputfile, nrg, naz, prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1, dopcoeff2,
        byteorder, imageoffset, lineoffset):
    return _call(library().mbf, _name(inputfile), _name(outputfile), i32(nrg), i32(naz), f32(prf), f32(prf_frac),
                 f32(nb), f32(nbg), f32(nboff), f32(bsl), floats(kacoeff, 4), floats(dopcoeff1, 4),
                 floats(dopcoeff2, 4), i32(byteorder), i64(imageoffset), i64(lineoffset))


def mbf_common_band(inputfile, outputfile, nrg, naz, prf, prf_frac, nb, nbg, nboff, bsl, kacoeff, dopcoeff1,
                    dopcoeff2, byteorder, imageoffset, lineoffset):
    return _call(library().mbf_common_band, _name(inputfile), _name(outputfile), i32(nrg), i32(naz), f32(prf),
                 f32(prf_frac), f32(nb), f32(nbg), f32(nboff), f32(bsl), floats(kacoeff, 4), floats(dopcoeff1, 4),
                 floats(dopcoeff2, 4), i32(byteorder), i64(imageoffset), i64(lineoffset))


def extract_burst(inputfile, prefix, nrg, naz, prf, prf_frac, nb, nbg, bsl, kacoeff, dopcoeff1, az_ratio, offset,
                  byteorder, imageoffset, lineoffset):
    return _call(library().extract_burst, _name(inputfile), _name(prefix), i32(nrg), i32(naz), f32(prf),
                 f32(prf_frac), f32(nb), f32(nbg), f32(bsl), floats(kacoeff, 4), floats(dopcoeff1, 4),
                 f32(az_ratio), f32(offset), i32(byteorder), i64(imageoffset), i64(lineoffset))


def mosaicsubswath(outputfile, nrgout, nazout, nedge, no_ovfiles, nswath, inputfile, nrgin, nrgoff, nazoff, phc,
                   ovflag):
    n = i32(nswath)
    for what, seq, need in (("inputfile", inputfile, n), ("nrgin", nrgin, n), ("nrgoff", nrgoff, n),
                            ("nazoff", nazoff, n), ("phc", phc, n), ("ovflag", ovflag, n - 1)):
        _need(what, seq, need)
    return _call(library().mosaicsubswath, _name(outputfile), i32(nrgout), i32(nazout), i32(nedge),
                 i32(no_ovfiles), n, names(inputfile), ints(nrgin), ints(nrgoff), ints(nazoff), floats(phc),
                 ints(ovflag))
