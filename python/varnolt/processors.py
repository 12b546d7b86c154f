"""The six processors with keyword arguments, the command-line host's
checks and defaults, and GDAL VRT sidecars for every raster written.

Every check runs before the call: a ValueError with one sentence, and no
file created. The call itself runs in a child process; a failure the
library reports raises varnolt.ProcessorError with its message and exit
status, and the interpreter goes on.
"""

import math
import os
import re

import numpy as np

from . import raw
from .raster import sample_type, write_vrt

# ------------------------------------------------------------------ checks


def _fail(text):
    raise ValueError(text)


def _path(name, value):
    try:
        return os.fspath(value)
    except TypeError:
        _fail("%s must be a file name, got %r." % (name, value))


def _input_file(value, what="input file"):
    path = _path(what, value)
    if not os.path.exists(path):
        _fail("%s %s does not exist." % (what, path))
    if not os.path.isfile(path):
        _fail("%s %s is not a regular file." % (what, path))
    if not os.access(path, os.R_OK):
        _fail("%s %s cannot be read." % (what, path))
    return path


def _distinct(output, inputs, vrt=False):
    """The output (and, with vrt, its sidecar OUTPUT.vrt) must not name any
    input: writing it would destroy that input."""
    for out in (output, output + ".vrt") if vrt else (output,):
        if not os.path.exists(out):
            continue
        for i in inputs:
            if os.path.exists(i) and os.path.samefile(out, i):
                _fail("output file %s is the input file %s." % (out, i))


def _same_target(a, b):
    """Whether two names designate the same file: the existing file's
    identity, else the absolute normalised path."""
    ea, eb = os.path.exists(a), os.path.exists(b)
    if ea and eb:
        return os.path.samefile(a, b)
    return ea == eb and os.path.realpath(a) == os.path.realpath(b)


def _int(name, value, low=None):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        _fail("%s must be an integer, got %r." % (name, value))
    value = int(value)
    if low is not None and value < low:
        _fail("%s must be at least %d, got %d." % (name, low, value))
    if value > 2**31 - 1:
        _fail("%s must fit a 32-bit integer, got %d." % (name, value))
    return value


def _number(name, value, positive=False):
    try:
        x = float(value)
    except (TypeError, ValueError):
        _fail("%s must be a number, got %r." % (name, value))
    if not math.isfinite(x):
        _fail("%s must be finite, got %r." % (name, value))
    if positive and not x > 0:
        _fail("%s must be positive, got %r." % (name, value))
    return x


def _float32(name, value, positive=False):
    """A finite number that stays finite as a 32-bit float."""
    x = _number(name, value, positive=positive)
    with np.errstate(over="ignore"):
        single = np.float32(x)
    if not np.isfinite(single):
        _fail("%s must fit a 32-bit float, got %r." % (name, value))
    return x


def _coefficients(name, values, n):
    try:
        v = [float(x) for x in values]
    except (TypeError, ValueError):
        _fail("%s must be a sequence of %d numbers, got %r." % (name, n, values))
    if len(v) != n:
        _fail("%s needs %d coefficients, got %d." % (name, n, len(v)))
    with np.errstate(over="ignore"):
        if not all(np.isfinite(np.float32(x)) for x in v):
            _fail("%s must hold finite 32-bit numbers, got %r." % (name, values))
    return v


class _InputForm:
    """Byte order, header bytes and line distance of an input-form image."""

    def __init__(self, width, big_endian, image_offset, line_offset):
        self.byteorder = 1 if big_endian else 0
        if isinstance(image_offset, bool) or not isinstance(image_offset, (int, np.integer)) or image_offset < 0:
            _fail("image_offset must be a non-negative integer number of bytes, got %r." % (image_offset,))
        self.image_offset = int(image_offset)
        if line_offset is None:
            line_offset = 8 * width
        if isinstance(line_offset, bool) or not isinstance(line_offset, (int, np.integer)) or line_offset < 0:
            _fail("line_offset must be a non-negative integer number of bytes, got %r." % (line_offset,))
        self.line_offset = int(line_offset)
        self.width = width

    def lines_in(self, path):
        """Whole lines of the file in this form."""
        size = os.path.getsize(path)
        row = 8 * self.width
        if size < self.image_offset + row:
            return 0
        if self.line_offset <= 0:
            return 1
        return (size - self.image_offset - row) // self.line_offset + 1

    def length(self, path, length):
        """The lines to process: all the file holds, or `length` when it holds as many."""
        have = self.lines_in(path)
        if length is None:
            if have < 1:
                _fail("input file %s holds no whole line of %d samples." % (path, self.width))
            return have
        length = _int("length", length, 1)
        if length > have:
            _fail("input file %s holds %d whole lines of %d samples, fewer than length %d."
                  % (path, have, self.width, length))
        return length


def _ka_positive(fm_rate, width):
    """The design needs a negative FM-rate polynomial (a positive rate ka)
    on every range sample of the line, evaluated as the library does (single
    precision, from the c3 term down, c0 last)."""
    c = [np.float32(x) for x in fm_rate]
    x = np.arange(width, dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        poly = c[3] * x * x * x + c[2] * x * x + c[1] * x + c[0]
    bad = np.nonzero(~(poly < 0))[0]
    if bad.size:
        _fail("fm_rate must be negative on every range sample, but is %g at sample %d."
              % (float(poly[bad[0]]), int(bad[0])))


def _offset_file(value, what, width, length):
    """None means no offset file; a file must hold exactly length x width floats."""
    if value is None:
        return "fake"
    path = _input_file(value, what)
    need = 4 * width * length
    if os.path.getsize(path) != need:
        _fail("%s %s holds %d bytes; a reference grid of %d lines x %d samples needs %d."
              % (what, path, os.path.getsize(path), length, width, need))
    # The library reads the name "fake" as "no file": a file of that name is
    # passed with its directory.
    return os.path.join(".", path) if path == "fake" else path


# -------------------------------------------------------------- processors

_LOOK_TYPES = "int8, int32, float32, float64, complex64, complex128 (or char, int, float, double, fcomplex, dcomplex)"


def look(input, output, width, range_looks=1, azimuth_looks=1, dtype="complex64", squares=False, power=False,
         sum=False, vrt=True):
    """Multilook a raster: average windows of azimuth_looks lines by
    range_looks samples into one sample. Exact zeros are missing samples,
    left out of the average.

    input, output: raster files (headerless lines of `width` samples; the
    output has width // range_looks samples per line and is created or
    truncated). width: samples per input line [samples]. range_looks:
    samples per window along a line [samples]; azimuth_looks: lines per
    window [lines]. dtype: sample type, one of int8, int32, float32,
    float64, complex64 (default), complex128 (or the command-line names).
    squares: average the squares and take the root (root mean square; per
    part for complex types); power: average the squares without the root;
    sum: sum instead of averaging. vrt: write the GDAL sidecar OUTPUT.vrt.
    Returns the output's name.
    """
    try:
        t = sample_type(dtype)
    except ValueError:
        _fail("unknown dtype %r; use one of %s." % (dtype, _LOOK_TYPES))
    input = _input_file(input)
    output = _path("output", output)
    width = _int("width", width, 1)
    range_looks = _int("range_looks", range_looks, 1)
    azimuth_looks = _int("azimuth_looks", azimuth_looks, 1)
    if range_looks > width:
        _fail("range_looks %d is larger than width %d." % (range_looks, width))
    if squares and power:
        _fail("squares and power exclude each other.")
    _distinct(output, [input], vrt)
    code_squares = 2 if power else (1 if squares else 0)
    raw.look(input, output, width, range_looks, azimuth_looks, t.code, code_squares, 0 if sum else 1)
    if vrt:
        write_vrt(output, width // range_looks, t)
    return output


def rg_filter(input, outputs, width, length=None, filter_length=65, fft_length=1024, beta=1.0, keep_fc=False,
              range_offset=0.0, big_endian=False, image_offset=0, line_offset=None, vrt=True):
    """Range sub-band filtering: split a complex image into band-pass
    filtered images, one per sub-band.

    input: complex image file (fcomplex samples, `width` per line).
    outputs: sequence of (name, bandwidth, centre) per sub-band: the output
    file, its bandwidth and its centre frequency, both fractions of the
    range sampling rate (0 < bandwidth <= 1, -0.5 <= centre <= 0.5).
    width: samples per line [samples]; length: lines to filter [lines],
    default every whole line of the input. filter_length: band-pass filter
    taps (odd, at least 3); fft_length: overlap-save block length
    (more than 3 * (filter_length - 1) // 2; a power of two is fastest);
    beta: Kaiser window parameter of the design (larger values lower the
    sidelobes and widen the transition band). keep_fc: leave each output at
    its band position (default: shifted back to zero centre frequency);
    range_offset: range position of sample 0 in that shift's
    phase [samples]. big_endian, image_offset [bytes], line_offset [bytes,
    default 8 * width]: the input form. vrt: write a GDAL sidecar per output.
    Returns the output names.
    """
    input = _input_file(input)
    width = _int("width", width, 1)
    try:
        bands = [(_path("output", o[0]), o[1], o[2]) for o in outputs]
    except (TypeError, IndexError):
        _fail("outputs must be a sequence of (name, bandwidth, centre) tuples, got %r." % (outputs,))
    if not bands:
        _fail("outputs must name at least one sub-band.")
    names, bws, fcs = [], [], []
    for name, bw, fc in bands:
        bw = _number("bandwidth of %s" % name, bw, positive=True)
        fc = _number("centre of %s" % name, fc)
        if bw > 1:
            _fail("bandwidth of %s must be at most 1 (the sampling rate), got %r." % (name, bw))
        if abs(fc) > 0.5:
            _fail("centre of %s must lie within -0.5..0.5 of the sampling rate, got %r." % (name, fc))
        names.append(name)
        bws.append(bw)
        fcs.append(fc)
    for k, n in enumerate(names):
        if any(_same_target(n, m) for m in names[:k]):
            _fail("output file %s is given twice." % n)
    filter_length = _int("filter_length", filter_length, 3)
    if filter_length % 2 == 0:
        _fail("filter_length must be odd, got %d." % filter_length)
    fft_length = _int("fft_length", fft_length, 1)
    half = (filter_length - 1) // 2
    if fft_length - 3 * half < 1:
        _fail("fft_length %d is too short for filter_length %d: it must be at least %d."
              % (fft_length, filter_length, 3 * half + 1))
    beta = _number("beta", beta)
    range_offset = _number("range_offset", range_offset)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    for n in names:
        _distinct(n, [input], vrt)
    raw.rg_filter(input, width, length, len(names), names, bws, fcs, filter_length, fft_length, beta,
                  1 if keep_fc else 0, range_offset, form.byteorder, form.image_offset, form.line_offset)
    if vrt:
        for n in names:
            write_vrt(n, width, "complex64")
    return names


def resamp(input, output, width, *, prf, length=None, reference_width=None, reference_length=None,
           doppler=(0.0, 0.0, 0.0, 0.0), range_poly=None, azimuth_poly=None, azimuth_origin=0.0,
           range_offset_file=None, azimuth_offset_file=None, big_endian=False, image_offset=0, line_offset=None,
           verbose=False, vrt=True):
    """Resample a secondary complex image onto the reference grid.

    input: the secondary image (fcomplex, `width` samples per line, `length`
    lines, default every whole line). output: the resampled image,
    reference_width x reference_length (default the secondary's size).
    prf: line rate of the secondary, pulse repetition frequency [Hz].
    doppler: Doppler centroid (c0, c1, c2, c3) [Hz] at range position r
    [samples of the secondary]: c0 + c1 r + c2 r^2 + c3 r^3.
    range_poly, azimuth_poly: offsets [samples, lines of the secondary] at
    output sample x and y = output line - azimuth_origin [lines], ten
    coefficients each in the order c0 + c1 x + c2 y + c3 x y + c4 x^2 +
    c5 y^2 + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3 (default all zero).
    range_offset_file, azimuth_offset_file: optional float32 rasters of
    reference_length lines of reference_width offsets, added to the
    polynomials. big_endian, image_offset [bytes], line_offset [bytes]: the
    input form. verbose: echo the parameters and Doppler centroids. vrt:
    write the GDAL sidecar. Returns the output's name.
    """
    doppler = _coefficients("doppler", doppler, 4)
    range_poly = _coefficients("range_poly", [0.0] * 10 if range_poly is None else range_poly, 10)
    azimuth_poly = _coefficients("azimuth_poly", [0.0] * 10 if azimuth_poly is None else azimuth_poly, 10)
    azimuth_origin = _float32("azimuth_origin", azimuth_origin)
    prf = _float32("prf", prf, positive=True)
    input = _input_file(input)
    output = _path("output", output)
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    reference_width = width if reference_width is None else _int("reference_width", reference_width, 1)
    reference_length = length if reference_length is None else _int("reference_length", reference_length, 1)
    rg_file = _offset_file(range_offset_file, "range offset file", reference_width, reference_length)
    az_file = _offset_file(azimuth_offset_file, "azimuth offset file", reference_width, reference_length)
    inputs = [input] + [_path("offset file", f) for f in (range_offset_file, azimuth_offset_file) if f is not None]
    _distinct(output, inputs, vrt)
    raw.resamp(input, output, rg_file, az_file, reference_width, reference_length, width, length, prf, doppler,
               range_poly, azimuth_poly, azimuth_origin, form.byteorder, form.image_offset, form.line_offset,
               1 if verbose else 0)
    if vrt:
        write_vrt(output, reference_width, "complex64")
    return output


def _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler, width):
    """The burst timing terms shared by mbf and extract_burst, checked."""
    prf = _float32("prf", prf, positive=True)
    bandwidth_fraction = _float32("bandwidth_fraction", bandwidth_fraction, positive=True)
    burst_length = _float32("burst_length", burst_length, positive=True)
    burst_gap = _float32("burst_gap", burst_gap)
    if not np.float32(burst_length) + np.float32(burst_gap) > 0:
        _fail("the burst cycle burst_length + burst_gap must be positive.")
    fm_rate = _coefficients("fm_rate", fm_rate, 4)
    doppler = _coefficients("doppler", doppler, 4)
    _ka_positive(fm_rate, width)
    return prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler


def mbf(input, output, width, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_offset, burst_start,
        fm_rate, doppler, doppler_other, length=None, big_endian=False, image_offset=0, line_offset=None,
        vrt=True):
    """Burst-mode azimuth filtering: keep in every range column only the
    azimuth band shared with a second acquisition.

    input, output: complex images of `width` samples per line (`length`
    lines, default every whole line; the output has the input's size).
    Burst timing on the input's line grid (line 0 its first line, one line
    lasting 1/prf): prf: pulse repetition frequency [Hz];
    bandwidth_fraction: processed azimuth bandwidth as a fraction of prf;
    burst_length: lines of a burst [lines]; burst_gap: lines between the
    end of one burst and the start of the next [lines] (the burst cycle,
    their sum, must be positive); burst_start: start line of any one burst
    [lines]; burst_offset: the other acquisition's bursts start burst_offset
    lines earlier [lines] (|burst_offset| below 0.8 burst_length).
    fm_rate: azimuth FM rate (c0, c1, c2, c3) [Hz/s], cubic in the range
    sample, negative over the whole line; doppler, doppler_other: Doppler
    centroids (c0, c1, c2, c3) [Hz] of this and the other acquisition.
    big_endian, image_offset [bytes], line_offset [bytes]: the input form.
    vrt: write the GDAL sidecar. Returns the output's name.
    """
    input = _input_file(input)
    output = _path("output", output)
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    nboff = _float32("burst_offset", burst_offset)
    bsl = _float32("burst_start", burst_start)
    prf, frac, nb, nbg, ka, dc1 = _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate,
                                                doppler, width)
    dc2 = _coefficients("doppler_other", doppler_other, 4)
    _distinct(output, [input], vrt)
    raw.mbf(input, output, width, length, prf, frac, nb, nbg, nboff, bsl, ka, dc1, dc2, form.byteorder,
            form.image_offset, form.line_offset)
    if vrt:
        write_vrt(output, width, "complex64")
    return output


_LOG = "extract_burst.txt"
_BURSTS = re.compile(r"total number of bursts extracted: *(\d+)")


def _first_burst_exists(bsl, cycle):
    """A burst starts at or after line 0 within the 200000 cycles the
    processor searches (k = -100000 .. 99999, single precision)."""
    k = np.arange(-100000, 100000, dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        return bool(np.any(k * np.float32(cycle) + np.float32(bsl) >= 0))


def extract_burst(input, prefix, width, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_start,
                  fm_rate, doppler=(0.0, 0.0, 0.0, 0.0), output_spacing=1.0, grid_offset=0.0, length=None,
                  big_endian=False, image_offset=0, line_offset=None, vrt=True):
    """Extract the bursts of a full-aperture burst-mode complex image into
    PREFIX_01.slc, PREFIX_02.slc, ... (fcomplex, `width` samples per line);
    the processor's log goes to extract_burst.txt in the current directory
    (replaced at every call).

    input: complex image, `width` samples per line (`length` lines, default
    every whole line). prf [Hz], bandwidth_fraction, burst_length and
    burst_gap [lines], burst_start [lines], fm_rate (c0..c3, negative over
    the line) [Hz/s], doppler (c0..c3, default 0) [Hz]: the burst timing, as
    for mbf. output_spacing: spacing of the output lines [input lines];
    grid_offset: shift of the output line grid common to all bursts [input
    lines], -50..50. big_endian, image_offset [bytes], line_offset [bytes]:
    the input form. vrt: write a GDAL sidecar per burst file. Returns the
    names of the burst files written.
    """
    input = _input_file(input)
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    prf, frac, nb, nbg, ka, dc1 = _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate,
                                                doppler, width)
    bsl = _float32("burst_start", burst_start)
    if not _first_burst_exists(bsl, np.float32(nb) + np.float32(nbg)):
        _fail("burst_start must be a line within 100000 burst cycles before the image.")
    az_ratio = _float32("output_spacing", output_spacing, positive=True)
    offset = _float32("grid_offset", grid_offset)
    if abs(offset) > 50:
        _fail("grid_offset must lie within -50 .. 50 lines, got %r." % grid_offset)
    prefix = _path("prefix", prefix)
    if not prefix:
        _fail("prefix must not be empty.")
    if len(os.fsencode(prefix)) + len("_99.slc") > 511:
        _fail("prefix is too long: burst file names are limited to 511 characters.")
    directory = os.path.dirname(prefix)
    if directory and not os.path.isdir(directory):
        _fail("the directory of prefix, %s, does not exist." % directory)
    _distinct(_LOG, [input])
    raw.extract_burst(input, prefix, width, length, prf, frac, nb, nbg, bsl, ka, dc1, az_ratio, offset,
                      form.byteorder, form.image_offset, form.line_offset)
    # The log's closing line counts the burst files, numbered from 01.
    with open(_LOG, encoding="utf-8", errors="replace") as f:
        counts = _BURSTS.findall(f.read())
    if not counts:
        raise RuntimeError("%s holds no burst count (was it replaced by another call?)." % _LOG)
    files = ["%s_%02d.slc" % (prefix, n) for n in range(1, int(counts[-1]) + 1)]
    for name in files:
        if not os.path.exists(name):
            raise RuntimeError("burst file %s is missing." % name)
        if vrt:
            write_vrt(name, width, "complex64")
    return files


MERGE_MODES = {"nearest": 0, "first": 1, "second": 2, "average": 3, "crossfade": 4}


def _merge_mode(value):
    if isinstance(value, str):
        if value not in MERGE_MODES:
            _fail("merge mode %r is not one of %s." % (value, ", ".join(MERGE_MODES)))
        return MERGE_MODES[value]
    mode = _int("merge mode", value, 0)
    if mode > 4:
        _fail("merge mode %d is not one of 0..4." % mode)
    return mode


def _overlap_name(k):
    return "%d-%d.int" % (k, k + 1)


def _write_overlap_vrt(name, n, lines, k):
    """Sidecar of an overlap file: its records alternate between the samples
    of subswath k and of subswath k + 1, two bands of one raster."""
    text = ['<VRTDataset rasterXSize="%d" rasterYSize="%d">' % (n, lines)]
    for b in range(2):
        text += [
            '  <VRTRasterBand dataType="CFloat32" band="%d" subClass="VRTRawRasterBand">' % (b + 1),
            "    <Description>subswath %d</Description>" % (k + b),
            '    <SourceFilename relativeToVRT="1">%s</SourceFilename>' % name,
            "    <ImageOffset>%d</ImageOffset>" % (8 * n * b),
            "    <PixelOffset>8</PixelOffset>",
            "    <LineOffset>%d</LineOffset>" % (16 * n),
            "    <ByteOrder>LSB</ByteOrder>",
            "  </VRTRasterBand>",
        ]
    text.append("</VRTDataset>")
    with open(name + ".vrt", "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(text) + "\n")


def mosaic(output, subswaths, width=None, length=None, *, merge="nearest", edge=0, overlap_files=False,
           vrt=True):
    """Mosaic adjacent subswaths, given in range order, into one image, line
    by line.

    output: the mosaic (fcomplex), `width` samples x `length` lines
    (defaults: the subswaths' extent, and the largest line count minus
    azimuth_offset). subswaths: sequence of (file, width, range_offset,
    azimuth_offset) or (file, width, range_offset, azimuth_offset, phase),
    one per subswath: its complex image of `width` samples per line;
    range_offset <= 0 [samples]: sample 0 of this subswath lies at sample
    -range_offset of the previous one, so the two overlap in previous width +
    range_offset samples (only checked for the first subswath);
    azimuth_offset <= 0 [lines]: its line 0 lies on mosaic line
    -azimuth_offset; phase [radians]: every sample is rotated by
    exp(i phase) before merging. merge: the merge mode of every overlap, or
    a sequence of one mode per overlap: 'nearest' (first half from subswath
    k, second half from k+1, each falling back to the other where its sample
    is invalid), 'first', 'second', 'average' ((A + B) / 2 where both are
    valid), 'crossfade' (B scaled to A's amplitude and faded linearly from
    A to it), or 0..4. edge: samples at each end of an overlap taken from
    one subswath without merging [samples]. overlap_files: write K-K+1.int
    into the current directory per pair of neighbours (per mosaic line the
    merged samples of subswath K, then those of K+1, where both are valid).
    vrt: write GDAL sidecars (two bands for an overlap file). Returns the
    output's name.
    """
    output = _path("output", output)
    try:
        subs = [tuple(s) for s in subswaths]
    except TypeError:
        _fail("subswaths must be a sequence of (file, width, range_offset, azimuth_offset[, phase]) tuples.")
    if not subs:
        _fail("subswaths must hold at least one subswath.")
    n = len(subs)
    files, widths, rgoff, azoff, phase, nazin = [], [], [], [], [], []
    for k, s in enumerate(subs):
        what = "subswath %d" % k
        if len(s) not in (4, 5):
            _fail("%s must be (file, width, range_offset, azimuth_offset[, phase]), got %r." % (what, s))
        files.append(_input_file(s[0], what))
        widths.append(_int("width of %s" % what, s[1], 1))
        rgoff.append(_int("range_offset of %s" % what, s[2], -2**31))
        azoff.append(_int("azimuth_offset of %s" % what, s[3], -2**31))
        phase.append(_float32("phase of %s" % what, s[4]) if len(s) == 5 else 0.0)
        if rgoff[k] > 0:
            _fail("range_offset %d of %s must be <= 0." % (rgoff[k], what))
        if azoff[k] > 0:
            _fail("azimuth_offset %d of %s must be <= 0." % (azoff[k], what))
        nazin.append(os.path.getsize(files[k]) // (8 * widths[k]))
    if isinstance(merge, (str, int, np.integer)):
        modes = [_merge_mode(merge)] * (n - 1)
    else:
        modes = [_merge_mode(m) for m in merge]
        if len(modes) == 1:
            modes = modes * (n - 1)
        elif len(modes) != n - 1:
            _fail("merge needs one mode for every overlap or one per overlap (%d), got %d." % (n - 1, len(modes)))
    edge = _int("edge", edge, 0)
    # Overlap k spans the last ovr samples of subswath k and the first ovr of
    # subswath k + 1; it must hold both edges and fit in both subswaths.
    extent = 0
    for k in range(n):
        ovl = widths[k - 1] + rgoff[k] if k > 0 else 0
        ovr = widths[k] + rgoff[k + 1] if k + 1 < n else 0
        if k + 1 < n:
            if ovr < 2 * edge:
                _fail("the overlap of subswaths %d and %d (%d samples) is narrower than 2 x edge (%d samples)."
                      % (k, k + 1, ovr, 2 * edge))
            if ovr > widths[k + 1]:
                _fail("the overlap of subswaths %d and %d (%d samples) is wider than subswath %d (%d samples)."
                      % (k, k + 1, ovr, k + 1, widths[k + 1]))
        if ovl + ovr > widths[k]:
            _fail("the overlaps of subswath %d (%d and %d samples) exceed its width." % (k, ovl, ovr))
        extent += widths[k] - ovl
    width = extent if width is None else _int("width", width, 1)
    if extent > width:
        _fail("the mosaic is %d samples wide, more than width %d." % (extent, width))
    needed = max(a - o for a, o in zip(nazin, azoff))
    length = needed if length is None else _int("length", length, 0)
    for k in range(n):
        if nazin[k] - azoff[k] > length:
            _fail("subswath %d ends on output line %d, beyond length %d." % (k, nazin[k] - azoff[k] - 1, length))
    _distinct(output, files, vrt)
    if overlap_files:
        for k in range(n - 1):
            if _overlap_name(k) == output:
                _fail("the output file %s is the overlap file %s." % (output, _overlap_name(k)))
            _distinct(_overlap_name(k), files + [output], vrt)
    raw.mosaicsubswath(output, width, length, edge, 0 if overlap_files else 1, n, files, widths, rgoff, azoff,
                       phase, modes if modes else [0])
    if vrt:
        write_vrt(output, width, "complex64")
        if overlap_files:
            for k in range(n - 1):
                nk = widths[k] + rgoff[k + 1] - 2 * edge
                if nk > 0 and length > 0:
                    _write_overlap_vrt(_overlap_name(k), nk, length, k)
    return output
