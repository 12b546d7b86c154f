"""The two steps of the pair chain that are sample-wise arithmetic rather
than a processor of the library, run as programs of their own like the
host's calls (python3 -m varnolt.stack.compute ...):

    carrier             a range sub-band of the coregistered secondary times
                        exp(i 2 pi fc R(x, y)): the shift to zero frequency
                        that rg-filter applied at the secondary's own samples
                        x + R, brought to the reference's samples x
    complex-coherence   the coherence with the interferogram's phase,
                        gamma exp(i arg z): what the mosaic of the subswaths'
                        coherence merges, as it merges their interferograms
    fringe-rate         the mean azimuth fringe rate of an interferogram
                        without burst filtering, and how far it moves the
                        secondary's bursts against the reference's in what
                        the two images share (JSON)

They read and write in rounds of lines, so memory stays small whatever the
image; the output appears whole under its name (with its VRT sidecar) or
not at all. Exit status 0 done, 1 failed (one line on standard error), 2 the
call was refused.
"""

import argparse
import math
import os
import sys

import numpy as np

from ..raster import _replace, open_raster, write_vrt
from .fringe import write_fringe

# Lines per round: about 8 MiB of complex samples at 4096 samples per line.
_ROUND_SAMPLES = 1 << 20


def poly10(c, x, y):
    """resamp's ten-term cubic c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2 +
    c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3, in double precision."""
    return (c[0] + c[1] * x + c[2] * y + c[3] * x * y + c[4] * x * x + c[5] * y * y + c[6] * x * y * y +
            c[7] * x * x * y + c[8] * x * x * x + c[9] * y * y * y)


def _rounds(lines, width):
    step = max(1, _ROUND_SAMPLES // width)
    for i in range(0, lines, step):
        yield i, min(lines, i + step)


def _lines(path, width, dtype):
    a = open_raster(path, width, dtype)
    if a.shape[0] == 0:
        raise ValueError("%s holds no whole line of %d samples" % (path, width))
    return a


def carrier(input, output, width, frequency, range_poly, azimuth_origin=0.0, range_offset_file=None):
    """output = input * exp(i 2 pi frequency R(x, i)) where input is not 0,
    R the range offset of the reference's sample x, line i (the polynomial in
    x and y = i - azimuth_origin, plus the offset file's value)."""
    a = _lines(input, width, "complex64")
    extra = None if range_offset_file is None else _lines(range_offset_file, width, "float32")
    if extra is not None and extra.shape[0] < a.shape[0]:
        raise ValueError("the range offset file %s has %d lines, the image %d" %
                         (range_offset_file, extra.shape[0], a.shape[0]))
    c = [float(v) for v in range_poly] + [0.0] * (10 - len(range_poly))
    x = np.arange(width, dtype=np.float64)

    def write(f):
        for i0, i1 in _rounds(a.shape[0], width):
            y = (np.arange(i0, i1, dtype=np.float64) - azimuth_origin)[:, None]
            r = poly10(c, x[None, :], y)
            if extra is not None:
                r = r + extra[i0:i1].astype(np.float64)
            z = a[i0:i1].astype(np.complex128) * np.exp(1j * (2.0 * math.pi * frequency) * r)
            z = np.where(a[i0:i1] != 0, z, 0).astype("<c8")
            f.write(z.tobytes())

    _replace(output, write)
    write_vrt(output, width, "complex64")


def complex_coherence(interferogram, coherence, output, width):
    """output = gamma exp(i arg z) where z is not 0 and gamma > 0, else 0."""
    z = _lines(interferogram, width, "complex64")
    g = _lines(coherence, width, "float32")
    if g.shape[0] != z.shape[0]:
        raise ValueError("the coherence %s has %d lines, the interferogram %s %d" %
                         (coherence, g.shape[0], interferogram, z.shape[0]))

    def write(f):
        for i0, i1 in _rounds(z.shape[0], width):
            zz, gg = z[i0:i1].astype(np.complex128), g[i0:i1].astype(np.float64)
            ok = (zz != 0) & (gg > 0)
            phase = np.angle(np.where(ok, zz, 1))
            out = np.where(ok, gg * np.cos(phase) + 1j * (gg * np.sin(phase)), 0)
            f.write(out.astype("<c8").tobytes())

    _replace(output, write)
    write_vrt(output, width, "complex64")


# A fringe rate is used when the mean phasor of its line pairs stands out of
# what noise alone gives (about 1/sqrt(n) of n pairs) by this factor.
FRINGE_SIGNIFICANCE = 5.0


def fringe_rate(interferogram, width, azimuth_looks, fm_rate, prf, sample, output):
    """The azimuth fringe rate a [rad per line] of an interferogram made of
    lines azimuth_looks apart: the phase of the sum of z[i+1] conj z[i] / |..|
    over every pair of non-zero samples, over azimuth_looks (unit phasors,
    so bright targets weigh as much as any sample); 0 unless it is
    significant. The phase belongs to the scatterers, so a shifts the
    secondary's azimuth spectrum against the reference's by a prf / (2 pi)
    Hz, which moves its bursts, in what the two images share, by
    -a / (2 pi fm T^2) lines (fm the FM rate at the sample, T = 1/prf):
    burst_shift_lines, to add to the reference's burst offset."""
    z = _lines(interferogram, width, "complex64")
    total, n, last = 0j, 0, None
    for i0, i1 in _rounds(z.shape[0], width):
        block = z[i0:i1].astype(np.complex128)
        if last is not None:
            block = np.concatenate([last, block])
        p = block[1:] * np.conj(block[:-1])
        p = p[(block[1:] != 0) & (block[:-1] != 0) & (p != 0)]
        total += (p / np.abs(p)).sum()
        n += p.size
        last = block[-1:]
    agreement = abs(total) / n if n else 0.0
    used = n > 0 and agreement * math.sqrt(n) >= FRINGE_SIGNIFICANCE
    rate = math.atan2(total.imag, total.real) / azimuth_looks if used else 0.0
    fm = sum(c * sample ** j for j, c in enumerate(fm_rate))
    if fm == 0:
        raise ValueError("the FM rate is 0 at sample %s" % sample)
    shift = -rate / (2.0 * math.pi * fm / (prf * prf))
    write_fringe(output, rate, shift, agreement, n, used)


def _numbers(text):
    try:
        v = [float(t) for t in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("not a list of numbers: %r" % text) from None
    if not 1 <= len(v) <= 10 or not all(math.isfinite(t) for t in v):
        raise argparse.ArgumentTypeError("1 to 10 finite numbers, c0 first: %r" % text)
    return v


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("%s: error: %s\n" % (self.prog, message))
        sys.exit(2)


def parser():
    p = _Parser(prog="varnolt.stack.compute")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    c = sub.add_parser("carrier", help="a sub-band of the coregistered secondary with the reference's carrier")
    c.add_argument("--input", required=True)
    c.add_argument("--output", required=True)
    c.add_argument("--width", type=int, required=True)
    c.add_argument("--frequency", type=float, required=True, help="the band's centre [cycles per sample]")
    c.add_argument("--range-poly", type=_numbers, help="resamp's range polynomial")
    c.add_argument("--azimuth-origin", type=float, default=0.0)
    c.add_argument("--range-offset-file")
    c.add_argument("--offsets", help="a result of varnolt offsets, in place of the polynomial and file")
    k = sub.add_parser("complex-coherence", help="the coherence with the interferogram's phase")
    k.add_argument("--interferogram", required=True)
    k.add_argument("--coherence", required=True)
    k.add_argument("--output", required=True)
    k.add_argument("--width", type=int, required=True)
    f = sub.add_parser("fringe-rate", help="the azimuth fringe rate of an interferogram without burst filtering")
    f.add_argument("--interferogram", required=True)
    f.add_argument("--output", required=True)
    f.add_argument("--width", type=int, required=True)
    f.add_argument("--azimuth-looks", type=int, required=True, help="lines of the image per interferogram line")
    f.add_argument("--fm-rate", type=_numbers, required=True, help="the reference's FM rate polynomial [Hz/s]")
    f.add_argument("--prf", type=float, required=True, help="the line rate [Hz]")
    f.add_argument("--sample", type=float, required=True, help="the reference's sample of the FM rate")
    return p


def main(argv=None):
    p = parser()
    a = p.parse_args(argv)
    if a.width < 1:
        p.error("--width must be positive, got %d" % a.width)
    try:
        if a.command == "carrier":
            if (a.range_poly is None) == (a.offsets is None):
                p.error("give --range-poly or --offsets")
            if a.offsets is not None:
                from ..offsets_result import read_offsets
                o = read_offsets(a.offsets)
                poly, origin = o.rgcoef, o.azpos_off
                extra = o.residual_files[0] if o.residual_files else None
            else:
                poly, origin, extra = a.range_poly, a.azimuth_origin, a.range_offset_file
            carrier(a.input, a.output, a.width, a.frequency, poly, origin, extra)
        elif a.command == "fringe-rate":
            if a.azimuth_looks < 1 or not a.prf > 0:
                p.error("--azimuth-looks and --prf must be positive")
            fringe_rate(a.interferogram, a.width, a.azimuth_looks, a.fm_rate, a.prf, a.sample, a.output)
        else:
            complex_coherence(a.interferogram, a.coherence, a.output, a.width)
    except (OSError, ValueError) as e:
        sys.stderr.write("%s\n" % (e if not isinstance(e, OSError) or not e.filename else
                                   "%s: %s" % (e.filename, e.strerror)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
