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


def _distinct(output, inputs):
    """The output must not name any input: writing it would destroy that input."""
    if not os.path.exists(output):
        return
    for i in inputs:
        if os.path.exists(i) and os.path.samefile(output, i):
            _fail("output file %s is the input file %s." % (output, i))


def _int(name, value, low=None):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        _fail("%s must be an integer, got %r." % (name, value))
    value = int(value)
    if low is not None and value < low:
        _fail("%s must be at least %d, got %d." % (name, low, value))
    if value > 2**31 - 1:
        _fail("%s must fit a 32-bit integer, got %d." % (name, value))
    return value


def _number(name, value, positive=False, nonnegative=False):
    try:
        x = float(value)
    except (TypeError, ValueError):
        _fail("%s must be a number, got %r." % (name, value))
    if not math.isfinite(x):
        _fail("%s must be finite, got %r." % (name, value))
    if positive and not x > 0:
        _fail("%s must be positive, got %r." % (name, value))
    if nonnegative and x < 0:
        _fail("%s must not be negative, got %r." % (name, value))
    return x


def _coefficients(name, values, n):
    try:
        v = [float(x) for x in values]
    except (TypeError, ValueError):
        _fail("%s must be a sequence of %d numbers, got %r." % (name, n, values))
    if len(v) != n:
        _fail("%s needs %d coefficients, got %d." % (name, n, len(v)))
    if not all(math.isfinite(x) for x in v):
        _fail("%s must hold finite numbers, got %r." % (name, values))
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
    """None means no offset file; an existing file must hold length x width floats."""
    if value is None:
        return "fake"
    path = _input_file(value, what)
    need = 4 * width * length
    if os.path.getsize(path) < need:
        _fail("%s %s holds %d bytes, fewer than the %d of %d lines of %d floats."
              % (what, path, os.path.getsize(path), need, length, width))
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
    _distinct(output, [input])
    code_squares = 2 if power else (1 if squares else 0)
    raw.look(input, output, width, range_looks, azimuth_looks, t.code, code_squares, 0 if sum else 1)
    if vrt:
        write_vrt(output, width // range_looks, t)
    return output


def rg_filter(input, outputs, width, length=None, filter_length=65, fft_length=1024, beta=2.5, keep_fc=False,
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
    (more than 3 * (filter_length - 1) // 2; a power of two is fastest); beta: Kaiser window parameter of the design. keep_fc: leave
    each output at its band position (default: shifted back to zero centre
    frequency); range_offset: range position of sample 0 in that shift's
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
    if len(set(os.path.abspath(n) for n in names)) != len(names):
        _fail("outputs must be distinct files.")
    filter_length = _int("filter_length", filter_length, 3)
    if filter_length % 2 == 0:
        _fail("filter_length must be odd, got %d." % filter_length)
    fft_length = _int("fft_length", fft_length, 1)
    half = (filter_length - 1) // 2
    if fft_length - 3 * half < 1:
        _fail("fft_length %d is too short for filter_length %d: it must be at least %d."
              % (fft_length, filter_length, 3 * half + 1))
    if fft_length < filter_length:
        _fail("fft_length %d is shorter than filter_length %d." % (fft_length, filter_length))
    beta = _number("beta", beta, nonnegative=True)
    range_offset = _number("range_offset", range_offset)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    for n in names:
        _distinct(n, [input])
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
    prf: pulse repetition frequency of the secondary [Hz]. doppler: Doppler
    centroid (c0, c1, c2, c3) [Hz] at range sample r: c0 + c1 r + c2 r^2 +
    c3 r^3. range_poly, azimuth_poly: offsets [samples, lines] of the
    secondary at reference sample x and line y (y = line - azimuth_origin),
    ten coefficients each in the order c0 + c1 x + c2 y + c3 x y + c4 x^2 +
    c5 y^2 + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3 (default zero).
    range_offset_file, azimuth_offset_file: optional rasters of
    reference_length x reference_width float32 offsets added to the
    polynomials. big_endian, image_offset, line_offset: the input form.
    verbose: echo the parameters and Doppler centroids. vrt: write the GDAL
    sidecar. Returns the output's name.
    """
    input = _input_file(input)
    output = _path("output", output)
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    reference_width = width if reference_width is None else _int("reference_width", reference_width, 1)
    reference_length = length if reference_length is None else _int("reference_length", reference_length, 1)
    prf = _number("prf", prf, positive=True)
    doppler = _coefficients("doppler", doppler, 4)
    range_poly = _coefficients("range_poly", [0.0] * 10 if range_poly is None else range_poly, 10)
    azimuth_poly = _coefficients("azimuth_poly", [0.0] * 10 if azimuth_poly is None else azimuth_poly, 10)
    azimuth_origin = _number("azimuth_origin", azimuth_origin)
    rg_file = _offset_file(range_offset_file, "range offset file", reference_width, reference_length)
    az_file = _offset_file(azimuth_offset_file, "azimuth offset file", reference_width, reference_length)
    _distinct(output, [input] + [f for f in (rg_file, az_file) if f != "fake"])
    raw.resamp(input, output, rg_file, az_file, reference_width, reference_length, width, length, prf, doppler,
               range_poly, azimuth_poly, azimuth_origin, form.byteorder, form.image_offset, form.line_offset,
               1 if verbose else 0)
    if vrt:
        write_vrt(output, reference_width, "complex64")
    return output


def _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler, width):
    prf = _number("prf", prf, positive=True)
    bandwidth_fraction = _number("bandwidth_fraction", bandwidth_fraction, positive=True)
    if bandwidth_fraction > 1:
        _fail("bandwidth_fraction must be at most 1, got %r." % bandwidth_fraction)
    burst_length = _number("burst_length", burst_length, positive=True)
    burst_gap = _number("burst_gap", burst_gap, nonnegative=True)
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
    lines, default every whole line). prf: pulse repetition frequency [Hz];
    bandwidth_fraction: processed azimuth bandwidth as a fraction of prf;
    burst_length, burst_gap: lines of a burst and of the gap after it (the
    burst cycle is their sum) [lines]; burst_offset: the other acquisition's
    bursts start burst_offset lines earlier [lines]; burst_start: start line
    of any one burst [lines]. fm_rate: azimuth FM rate (c0..c3) [Hz/s],
    negative, cubic in the range sample; doppler, doppler_other: Doppler
    centroids (c0..c3) [Hz] of this and the other acquisition. big_endian,
    image_offset, line_offset: the input form. vrt: write the GDAL sidecar.
    Returns the output's name.
    """
    input = _input_file(input)
    output = _path("output", output)
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    prf, frac, nb, nbg, ka, dc1 = _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate,
                                                doppler, width)
    dc2 = _coefficients("doppler_other", doppler_other, 4)
    nboff = _number("burst_offset", burst_offset)
    bsl = _number("burst_start", burst_start)
    _distinct(output, [input])
    raw.mbf(input, output, width, length, prf, frac, nb, nbg, nboff, bsl, ka, dc1, dc2, form.byteorder,
            form.image_offset, form.line_offset)
    if vrt:
        write_vrt(output, width, "complex64")
    return output


_BURSTS = re.compile(r"total number of bursts extracted: *(\d+)")


def extract_burst(input, prefix, width, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_start,
                  fm_rate, doppler, output_spacing=1.0, grid_offset=0.0, length=None, big_endian=False,
                  image_offset=0, line_offset=None, vrt=True):
    """Extract the bursts of a full-aperture burst-mode complex image into
    PREFIX_01.slc, PREFIX_02.slc, ...; the log goes to extract_burst.txt in
    the current directory.

    input: complex image, `width` samples per line (`length` lines, default
    every whole line). prf [Hz], bandwidth_fraction, burst_length and
    burst_gap [lines], burst_start [lines], fm_rate (c0..c3, negative)
    [Hz/s] and doppler (c0..c3) [Hz]: the burst timing, as for mbf.
    output_spacing: output line spacing [input lines]; grid_offset: shift
    of the common output grid [input lines], at most 50 in magnitude.
    big_endian, image_offset, line_offset: the input form. vrt: write a
    GDAL sidecar per burst file. Returns the burst files written.
    """
    input = _input_file(input)
    prefix = _path("prefix", prefix)
    if not prefix:
        _fail("prefix must not be empty.")
    if len(os.fsencode(prefix)) + len("_00.slc") > 511:
        _fail("prefix is too long: burst file names are limited to 511 bytes.")
    width = _int("width", width, 1)
    form = _InputForm(width, big_endian, image_offset, line_offset)
    length = form.length(input, length)
    prf, frac, nb, nbg, ka, dc1 = _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate,
                                                doppler, width)
    bsl = _number("burst_start", burst_start)
    az_ratio = _number("output_spacing", output_spacing, positive=True)
    offset = _number("grid_offset", grid_offset)
    raw.extract_burst(input, prefix, width, length, prf, frac, nb, nbg, bsl, ka, dc1, az_ratio, offset,
                      form.byteorder, form.image_offset, form.line_offset)
    with open("extract_burst.txt", encoding="utf-8", errors="replace") as f:
        m = _BURSTS.search(f.read())
    files = ["%s_%02d.slc" % (prefix, n) for n in range(1, int(m.group(1)) + 1)] if m else []
    if vrt:
        for f in files:
            write_vrt(f, width, "complex64")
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


def mosaic(output, subswaths, width=None, length=None, *, merge="nearest", edge=0, overlap_files=False,
           vrt=True):
    """Mosaic adjacent subswaths, in range order, into one image.

    output: the mosaic, `width` samples x `length` lines (defaults: the
    extent of the subswaths and the lines they reach). subswaths: sequence
    of (file, width, range_offset, azimuth_offset) or (file, width,
    range_offset, azimuth_offset, phase) per subswath: its complex image of
    `width` samples per line; range_offset <= 0: the position of its sample
    0 in the previous subswath's line, as a negative number (so the two
    overlap in previous width + range_offset samples; ignored for the
    first) [samples]; azimuth_offset <= 0: its line 0 lies on mosaic line
    -azimuth_offset [lines]; phase: rotation applied to it [radians].
    merge: per overlap (one value for all, or a sequence): 'nearest' (each
    half from its own subswath), 'first', 'second', 'average', 'crossfade'
    (amplitude-matched linear fade), or 0..4. edge: samples at each end of
    an overlap taken unmerged from their own subswath. overlap_files: write
    K-(K+1).int per overlap in the current directory (the co-located
    samples of both subswaths). vrt: write the GDAL sidecar. Returns the
    output's name.
    """
    output = _path("output", output)
    try:
        subs = [tuple(s) for s in subswaths]
    except TypeError:
        _fail("subswaths must be a sequence of (file, width, range_offset, azimuth_offset[, phase]) tuples.")
    if not subs:
        _fail("subswaths must hold at least one subswath.")
    files, widths, rgoff, azoff, phase = [], [], [], [], []
    for k, s in enumerate(subs):
        if len(s) not in (4, 5):
            _fail("subswath %d must be (file, width, range_offset, azimuth_offset[, phase]), got %r." % (k, s))
        files.append(_input_file(s[0], "subswath file"))
        widths.append(_int("width of subswath %d" % k, s[1], 1))
        rgoff.append(_int("range_offset of subswath %d" % k, s[2]))
        azoff.append(_int("azimuth_offset of subswath %d" % k, s[3]))
        phase.append(_number("phase of subswath %d" % k, s[4]) if len(s) == 5 else 0.0)
    n = len(subs)
    if isinstance(merge, (str, int, np.integer)):
        modes = [_merge_mode(merge)] * (n - 1)
    else:
        modes = [_merge_mode(m) for m in merge]
        if len(modes) != n - 1:
            _fail("merge needs one mode per overlap (%d), got %d." % (n - 1, len(modes)))
    edge = _int("edge", edge, 0)
    extent = widths[-1] - sum(rgoff[1:])
    if width is None:
        width = extent
    width = _int("width", width, 1)
    if extent > width:
        _fail("the subswaths extend over %d samples, more than width %d." % (extent, width))
    if length is None:
        length = max(os.path.getsize(f) // (8 * w) - a for f, w, a in zip(files, widths, azoff))
    length = _int("length", length, 1)
    _distinct(output, files)
    raw.mosaicsubswath(output, width, length, edge, 0 if overlap_files else 1, n, files, widths, rgoff, azoff,
                       phase, modes if modes else [0])
    if vrt:
        write_vrt(output, width, "complex64")
    return output
