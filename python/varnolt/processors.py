"""The processors with keyword arguments, run through the command-line
host varnolt: its checks, defaults, outputs and sidecars.

Every check runs before the call, the same for the command line and for
Python: a refused call raises ValueError with the host's one sentence (it
names the command-line options: range_looks is --range-looks), and no file
is created. The outputs appear whole when the call succeeded and not at all
when it failed; an earlier output of the same name is left as it was. A
failure the library reports raises varnolt.ProcessorError with its message
and exit status, and the interpreter goes on.

Geometry: width, length, sample type, byte order, header and line offset
come from an input's sidecar when it has one (NAME.vrt as this package
writes it, a GDAL raw VRT given as the input, or an ENVI header NAME.hdr);
width=None and the input-form keywords left at None take them from there.
A value given that disagrees with the sidecar is refused (ValueError with
both values). Polynomials may be given with fewer coefficients, the rest
zero.

Keywords of every processor: vrt=False writes no sidecar (the same as
sidecar='none'); sidecar: 'vrt' (OUTPUT.vrt, the default), 'envi' (an ENVI
header OUTPUT.hdr), 'both' or 'none'; quiet=True prints nothing but
errors (no echo, no progress). Progress is shown when standard error is a
terminal.
"""

import math
import os
from fractions import Fraction

import numpy as np

from . import _host
from .offsets_result import OffsetsResult, read_offsets
from .raster import sample_type

# -------------------------------------------------- arguments as host options


def _fail(text):
    raise ValueError(text)


def _path(name, value):
    try:
        return os.fsdecode(os.fspath(value))
    except TypeError:
        _fail("%s must be a file name, got %r." % (name, value))


def _int(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        _fail("%s must be an integer, got %r." % (name, value))
    return str(int(value))


def _number(name, value):
    """A number as text that the host reads back to the 32-bit float the
    library gets (its parameters are single precision): the number as
    written when that is certain, else the float itself in full."""
    if isinstance(value, bool):
        _fail("%s must be a number, got %r." % (name, value))
    try:
        x = float(value)
    except (TypeError, ValueError):
        _fail("%s must be a number, got %r." % (name, value))
    text = repr(x)
    if not math.isfinite(x):
        return text
    with np.errstate(over="ignore"):
        single = np.float32(x)
    if not np.isfinite(single):
        return text  # too large for single precision: as given, for the host to refuse
    # The text reads as `single` when it lies clearly nearer to it than to
    # either neighbouring float (whatever rounding the reader does first).
    s, t = Fraction(float(single)), Fraction(text)
    with np.errstate(over="ignore"):
        below, above = (np.nextafter(single, np.float32(d)) for d in (-np.inf, np.inf))
    # Beyond the largest float, a step as large as the one inside.
    below = Fraction(float(below)) if np.isfinite(below) else 2 * s - Fraction(float(above))
    above = Fraction(float(above)) if np.isfinite(above) else 2 * s - below
    margin = Fraction(499, 1000)
    if t - s < margin * (above - s) and s - t < margin * (s - below):
        return text
    return repr(float(single))


def _numbers(name, values):
    try:
        items = list(values)
    except TypeError:
        _fail("%s must be a sequence of numbers, got %r." % (name, values))
    return ",".join(_number(name, v) for v in items)


def _option(name, text):
    # --name=value, so that a value starting with '-' is not read as an option.
    return "--%s=%s" % (name, text) if text else ["--" + name, ""]


def _input_form(big_endian, image_offset, line_offset):
    args = []
    if image_offset is not None:
        args.append(_option("image-offset", _int("image_offset", image_offset)))
    if line_offset is not None:
        args.append(_option("line-offset", _int("line_offset", line_offset)))
    if big_endian:
        args.append("--big-endian")
    return args


def _common(vrt=True, sidecar=None, quiet=False):
    """The options every subcommand has: the outputs' sidecars (vrt=False
    is sidecar='none') and quiet."""
    args = [] if vrt else ["--no-vrt"]
    if sidecar is not None:
        args.append(_option("sidecar", str(sidecar)))
    return args + (["--quiet"] if quiet else [])


def _width(width, option="width"):
    return [] if width is None else [_option(option, _int(option, width))]


def _length(length):
    return [] if length is None else [_option("length", _int("length", length))]


def _type(dtype):
    """--type of a sample type given as a numpy dtype or a command-line
    name; what is neither goes to the host as written, for it to refuse."""
    if dtype is None:
        return []
    try:
        type_name = sample_type(dtype).cli_name
    except ValueError:
        try:
            type_name = np.dtype(dtype).name
        except TypeError:
            type_name = str(dtype)
    return [_option("type", type_name)]


# -------------------------------------------------------------- processors

def look(input, output, width=None, range_looks=1, azimuth_looks=1, dtype=None, squares=False, power=False,
         sum=False, vrt=True, *, sidecar=None, quiet=False):
    """Multilook a raster: average windows of azimuth_looks lines by
    range_looks samples into one sample. Exact zeros are missing samples,
    left out of the average.

    input, output: raster files (headerless lines of `width` samples, or a
    raw VRT of one; the output has width // range_looks samples per line).
    width: samples per input line [samples], default from the input's
    sidecar (NAME.vrt, NAME.hdr). range_looks: samples per window along a
    line [samples]; azimuth_looks: lines per window [lines]. dtype: sample
    type, one of int8, int32, float32, float64, complex64, complex128 (or
    the command-line names char, int, float, double, fcomplex, dcomplex);
    default from the input's sidecar, else complex64. squares: average
    the squares and take the root (root mean square; per part for complex
    types); power: average the squares without the root; sum: sum instead
    of averaging. vrt, sidecar, quiet: see the module. Returns the
    output's name.
    """
    type_args = _type(dtype)
    output = _path("output", output)
    args = ["look", _option("input", _path("input", input)), _option("output", output)] + _width(width)
    args += [_option("range-looks", _int("range_looks", range_looks)),
             _option("azimuth-looks", _int("azimuth_looks", azimuth_looks))] + type_args
    args += [flag for flag, on in (("--squares", squares), ("--power", power), ("--sum", sum)) if on]
    _host.run(args + _common(vrt, sidecar, quiet))
    return output


def _sub_band(band):
    try:
        name, bw, fc = band
    except (TypeError, ValueError):
        _fail("outputs must be a sequence of (name, bandwidth, centre) tuples, got %r." % (band,))
    name = _path("output", name)
    return name, "%s:%s:%s" % (name, _number("bandwidth of %s" % name, bw), _number("centre of %s" % name, fc))


def rg_filter(input, outputs, width=None, length=None, filter_length=65, fft_length=1024, beta=1.0, keep_fc=False,
              range_offset=0.0, big_endian=False, image_offset=None, line_offset=None, vrt=True, *, sidecar=None,
              quiet=False):
    """Range sub-band filtering: split a complex image into band-pass
    filtered images, one per sub-band.

    input: complex image file (fcomplex samples, `width` per line), or a
    raw VRT of one.
    outputs: sequence of (name, bandwidth, centre) per sub-band: the output
    file, its bandwidth and its centre frequency, both fractions of the
    range sampling rate (0 < bandwidth <= 1, -0.5 <= centre <= 0.5).
    width: samples per line [samples], default from the input's sidecar;
    length: lines to filter [lines], default every line of the input.
    filter_length: band-pass filter
    taps (odd, at least 3); fft_length: overlap-save block length
    (more than 3 * (filter_length - 1) // 2; a power of two is fastest);
    beta: Kaiser window parameter of the design (larger values lower the
    sidelobes and widen the transition band). keep_fc: leave each output at
    its band position (default: shifted back to zero centre frequency);
    range_offset: range position of sample 0 in that shift's
    phase [samples]. big_endian, image_offset [bytes], line_offset [bytes]:
    the input form, default from the input's sidecar, else plain. vrt,
    sidecar, quiet: see the module. Returns the output names.
    """
    try:
        bands = [_sub_band(b) for b in outputs]
    except TypeError:
        _fail("outputs must be a sequence of (name, bandwidth, centre) tuples, got %r." % (outputs,))
    args = ["rg-filter", _option("input", _path("input", input))] + _width(width)
    args += [_option("output", text) for _, text in bands] + _length(length)
    args += [_option("filter-length", _int("filter_length", filter_length)),
             _option("fft-length", _int("fft_length", fft_length)), _option("beta", _number("beta", beta)),
             _option("range-offset", _number("range_offset", range_offset))]
    if keep_fc:
        args.append("--keep-fc")
    _host.run(args + _input_form(big_endian, image_offset, line_offset) + _common(vrt, sidecar, quiet))
    return [name for name, _ in bands]


def resamp(input, output, width=None, *, prf, length=None, reference=None, reference_width=None,
           reference_length=None, doppler=(0.0,), range_poly=None, azimuth_poly=None, azimuth_origin=None,
           range_offset_file=None, azimuth_offset_file=None, offsets=None, big_endian=False, image_offset=None,
           line_offset=None, verbose=False, vrt=True, sidecar=None, quiet=False):
    """Resample a secondary complex image onto the reference grid.

    input: the secondary image (fcomplex, `width` samples per line, `length`
    lines; default from its sidecar, else every whole line; or a raw VRT).
    output: the resampled image on the reference grid: the grid of the
    image `reference` (from its sidecar; the image is not read), else
    reference_width x reference_length (default the secondary's size).
    prf: line rate of the secondary, pulse repetition frequency [Hz].
    doppler: Doppler centroid (c0, c1, c2, c3) [Hz] at range position r
    [samples of the secondary]: c0 + c1 r + c2 r^2 + c3 r^3.
    range_poly, azimuth_poly: offsets [samples, lines of the secondary] at
    output sample x and y = output line - azimuth_origin [lines], up to ten
    coefficients each in the order c0 + c1 x + c2 y + c3 x y + c4 x^2 +
    c5 y^2 + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3 (default all zero).
    Every polynomial may be given with fewer coefficients, the rest zero.
    azimuth_origin default 0.
    range_offset_file, azimuth_offset_file: optional float32 rasters of
    reference_length lines of reference_width offsets, added to the
    polynomials. offsets: a result of varnolt.offsets (an OffsetsResult, or
    its file's name) in place of the polynomials, the azimuth origin and the
    offset files (which cannot be given with it; the polynomials are
    rounded to single precision); its reference grid is the default grid,
    and its reference and secondary must have the call's sizes.
    big_endian, image_offset [bytes], line_offset [bytes]: the input form
    (default from the sidecar). verbose: echo the parameters and
    Doppler centroids. vrt, sidecar, quiet: see the module. Returns the
    output's name.
    """
    output = _path("output", output)
    args = ["resamp", _option("input", _path("input", input)), _option("output", output)] + _width(width)
    if reference is not None:
        args.append(_option("reference", _path("reference", reference)))
    args += [_option("prf", _number("prf", prf)), _option("doppler", _numbers("doppler", doppler))] + _length(length)
    if azimuth_origin is not None:
        args.append(_option("azimuth-origin", _number("azimuth_origin", azimuth_origin)))
    if offsets is not None:
        path = offsets.path if isinstance(offsets, OffsetsResult) else _path("offsets", offsets)
        args.append(_option("offsets", path))
    for name, value in (("reference-width", reference_width), ("reference-length", reference_length)):
        if value is not None:
            args.append(_option(name, _int(name.replace("-", "_"), value)))
    for name, value in (("range-poly", range_poly), ("azimuth-poly", azimuth_poly)):
        if value is not None:
            args.append(_option(name, _numbers(name.replace("-", "_"), value)))
    for name, value in (("range-offset-file", range_offset_file), ("azimuth-offset-file", azimuth_offset_file)):
        if value is not None:
            args.append(_option(name, _path(name.replace("-", "_"), value)))
    if verbose:
        args.append("--verbose")
    _host.run(args + _input_form(big_endian, image_offset, line_offset) + _common(vrt, sidecar, quiet))
    return output


def _pair(name, value):
    """N or (range, azimuth) as the host's N or RGxAZ."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return _int(name, value)
    try:
        rg, az = value
    except (TypeError, ValueError):
        _fail("%s must be an integer or a (range, azimuth) pair of integers, got %r." % (name, value))
    return "%sx%s" % (_int(name, rg), _int(name, az))


def offsets(reference, secondary, output, *, reference_width=None, reference_length=None, secondary_width=None,
            secondary_length=None, mode="amplitude", window=64, search=8, coarse_search=None, grid=None,
            nterms=None, snr_min=4.0, coherence_min=None, nsigma=3.0, initial_offset=None, initial_range_poly=None,
            initial_azimuth_poly=None, initial=None, azimuth_origin=None, residual_files=None, png=None,
            big_endian=False, image_offset=None, line_offset=None, verbose=False, vrt=True, sidecar=None,
            quiet=False):
    """Measure the offsets of a secondary complex image against a reference
    on a grid of windows and fit resamp's polynomials to them; returns the
    result (an OffsetsResult, see varnolt.read_offsets), written to output
    (JSON).

    reference: complex image (fcomplex, plain; reference_width samples x
    reference_length lines, default from its sidecar). secondary: complex
    image (secondary_width x secondary_length, default from its sidecar; in
    the input form big_endian, image_offset [bytes], line_offset [bytes]).
    mode: 'amplitude' (correlate the detected amplitudes; robust) or
    'complex' (the complex samples after a coarse amplitude pass over
    coarse_search, default 4 * search, 0 for none; for coherent pairs whose
    fringes are slow across a window). window (at least 4), search (at
    least 1), grid: an integer or a (range, azimuth) pair [samples, lines;
    windows]; grid default: the image's size over the window's, at most 64,
    per direction. nterms: 1, 3, 6 or 10 terms of resamp's polynomials,
    default the most the grid holds (degree + 1 windows per direction).
    snr_min, coherence_min (default 0.3 complex, 0.1 amplitudes), nsigma:
    the rejections (0: none). Initial offsets, one of: initial_offset (rg,
    az) [samples, lines], initial_range_poly / initial_azimuth_poly (up to
    ten coefficients), initial (an earlier result or its file).
    azimuth_origin: reference line of y = 0 [lines], default that of
    initial, else 0. residual_files: (range, azimuth) file names for what
    the polynomials leave out, as resamp's offset files. png: also a
    quick-look PNG of the windows' offsets and residuals. verbose: echo the
    library's parameters. vrt, sidecar (of the residual files), quiet: see
    the module.
    """
    output = _path("output", output)
    args = ["offsets", _option("reference", _path("reference", reference)),
            _option("secondary", _path("secondary", secondary)), _option("output", output),
            _option("mode", str(mode)), _option("window", _pair("window", window)),
            _option("search", _pair("search", search)), _option("snr-min", _number("snr_min", snr_min)),
            _option("nsigma", _number("nsigma", nsigma))]
    for name, value in (("reference-width", reference_width), ("reference-length", reference_length),
                        ("secondary-width", secondary_width), ("secondary-length", secondary_length),
                        ("nterms", nterms)):
        if value is not None:
            args.append(_option(name, _int(name.replace("-", "_"), value)))
    for name, value in (("coarse-search", coarse_search), ("grid", grid)):
        if value is not None:
            args.append(_option(name, _pair(name.replace("-", "_"), value)))
    for name, value in (("coherence-min", coherence_min), ("azimuth-origin", azimuth_origin)):
        if value is not None:
            args.append(_option(name, _number(name.replace("-", "_"), value)))
    for name, value in (("initial-offset", initial_offset), ("initial-range-poly", initial_range_poly),
                        ("initial-azimuth-poly", initial_azimuth_poly)):
        if value is not None:
            args.append(_option(name, _numbers(name.replace("-", "_"), value)))
    if initial is not None:
        path = initial.path if isinstance(initial, OffsetsResult) else _path("initial", initial)
        args.append(_option("initial", path))
    if residual_files is not None:
        try:
            rg, az = residual_files
        except (TypeError, ValueError):
            _fail("residual_files must be a (range, azimuth) pair of file names, got %r." % (residual_files,))
        # Two values after the option: a name that starts with '-' is given
        # as ./NAME, so that it is not read as an option.
        args += ["--residual-files"] + [("./" + n if n.startswith("-") else n)
                                        for n in (_path("residual_files", rg), _path("residual_files", az))]
    if png is not None:
        args.append(_option("png", _path("png", png)))
    if verbose:
        args.append("--verbose")
    _host.run(args + _input_form(big_endian, image_offset, line_offset) + _common(vrt, sidecar, quiet))
    return read_offsets(output)


def _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler):
    return [_option("prf", _number("prf", prf)),
            _option("bandwidth-fraction", _number("bandwidth_fraction", bandwidth_fraction)),
            _option("burst-length", _number("burst_length", burst_length)),
            _option("burst-gap", _number("burst_gap", burst_gap)), _option("fm-rate", _numbers("fm_rate", fm_rate)),
            _option("doppler", _numbers("doppler", doppler))]


def mbf(input, output, width=None, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_offset, burst_start,
        fm_rate, doppler, doppler_other, band="bursts", length=None, big_endian=False, image_offset=None,
        line_offset=None, vrt=True, sidecar=None, quiet=False):
    """Burst-mode azimuth filtering: keep in every range column only the
    azimuth band shared with a second acquisition.

    input, output: complex images of `width` samples per line (`length`
    lines; default from the input's sidecar, else every whole line; the
    output has the input's size).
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
    centroids (c0, c1, c2, c3) [Hz] of this and the other acquisition;
    trailing coefficients may be left out (zero).
    band: which band each image of a pair keeps. "bursts" (the default):
    the common-burst bands that fit whole in both Doppler bands, anchored
    at one end of that band, which end depending on which centroid is
    lower; use it only when both Doppler polynomials are identical, since
    with any difference the two images keep different edge bursts.
    "common": the same frequencies in both images (the common-burst bands
    of every burst that reaches the intersection of the two Doppler
    bands, that intersection cut in the azimuth spectrum); use it whenever
    the polynomials differ. docs/mbf-common-band.md has the measured
    coherences of both.
    big_endian, image_offset [bytes], line_offset [bytes]: the input form
    (default from the sidecar). vrt, sidecar, quiet: see the module.
    Returns the output's name.
    """
    output = _path("output", output)
    args = ["mbf", _option("input", _path("input", input)), _option("output", output)] + _width(width)
    args += _length(length)
    args += _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler)
    args += [_option("burst-offset", _number("burst_offset", burst_offset)),
             _option("burst-start", _number("burst_start", burst_start)),
             _option("doppler-other", _numbers("doppler_other", doppler_other)), _option("band", str(band))]
    _host.run(args + _input_form(big_endian, image_offset, line_offset) + _common(vrt, sidecar, quiet))
    return output


def extract_burst(input, prefix, width=None, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_start,
                  fm_rate, doppler=(0.0,), output_spacing=1.0, grid_offset=0.0, length=None, big_endian=False,
                  image_offset=None, line_offset=None, vrt=True, sidecar=None, quiet=False):
    """Extract the bursts of a full-aperture burst-mode complex image into
    PREFIX_01.slc, PREFIX_02.slc, ... (fcomplex, `width` samples per line),
    with the processor's log kept beside them as PREFIX.log. A call in
    which no burst fits in the image is refused (ValueError).

    input: complex image, `width` samples per line (`length` lines;
    default from its sidecar, else every whole line). prf [Hz], bandwidth_fraction, burst_length and
    burst_gap [lines], burst_start [lines], fm_rate (c0..c3, negative over
    the line) [Hz/s], doppler (c0..c3, default 0) [Hz]: the burst timing, as
    for mbf. output_spacing: spacing of the output lines [input lines];
    grid_offset: shift of the output line grid common to all bursts [input
    lines], -50..50. big_endian, image_offset [bytes], line_offset [bytes]:
    the input form (default from the sidecar). vrt, sidecar, quiet: see the
    module. Returns the names of the burst files written; burst files of an earlier call with
    the same prefix that this one does not write again are removed.
    """
    args = ["extract-burst", _option("input", _path("input", input)), _option("prefix", _path("prefix", prefix))]
    args += _width(width) + _length(length)
    args += _burst_timing(prf, bandwidth_fraction, burst_length, burst_gap, fm_rate, doppler)
    args += [_option("burst-start", _number("burst_start", burst_start)),
             _option("output-spacing", _number("output_spacing", output_spacing)),
             _option("grid-offset", _number("grid_offset", grid_offset))]
    out, _ = _host.run(args + _input_form(big_endian, image_offset, line_offset) + _common(vrt, sidecar, quiet),
                       forward_stdout=False)
    return out.splitlines()


MERGE_MODES = {"nearest": 0, "first": 1, "second": 2, "average": 3, "crossfade": 4}
_MERGE_NAMES = {v: k for k, v in MERGE_MODES.items()}


def _merge_name(value):
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return _MERGE_NAMES.get(int(value), str(int(value)))
    return str(value)


def _subswath(k, s):
    what = "subswath %d" % k
    try:
        s = tuple(s)
    except TypeError:
        _fail("%s must be (file, width, range_offset, azimuth_offset[, phase]), got %r." % (what, s))
    if len(s) not in (4, 5):
        _fail("%s must be (file, width, range_offset, azimuth_offset[, phase]), got %r." % (what, s))
    fields = [_path(what, s[0]), "" if s[1] is None else _int("width of " + what, s[1]),
            _int("range_offset of " + what, s[2]),
            _int("azimuth_offset of " + what, s[3])]
    if len(s) == 5:
        fields.append(_number("phase of " + what, s[4]))
    return ":".join(fields)


def mosaic(output, subswaths, width=None, length=None, *, merge="nearest", edge=0, overlap_files=False,
           vrt=True, sidecar=None, quiet=False):
    """Mosaic adjacent subswaths, given in range order, into one image, line
    by line.

    output: the mosaic (fcomplex), `width` samples x `length` lines
    (defaults: the subswaths' extent, and the largest line count minus
    azimuth_offset). subswaths: sequence of (file, width, range_offset,
    azimuth_offset) or (file, width, range_offset, azimuth_offset, phase),
    one per subswath: its complex image of `width` samples per line (None:
    from its sidecar);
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
    one subswath without merging [samples]. overlap_files: write
    OUTPUT.K-K+1.int beside the mosaic per pair of neighbours (per mosaic
    line the merged samples of subswath K, then those of K+1, where both are
    valid), listed in OUTPUT.log; without, the overlap files an earlier call
    listed there are removed. vrt, sidecar, quiet: see the module (an
    overlap file has a VRT of two bands and no ENVI header). Returns the
    output's name.
    """
    output = _path("output", output)
    try:
        specs = [_subswath(k, s) for k, s in enumerate(subswaths)]
    except TypeError:
        _fail("subswaths must be a sequence of (file, width, range_offset, azimuth_offset[, phase]) tuples.")
    if isinstance(merge, (str, int, np.integer)):
        merge = [merge]
    args = ["mosaic", _option("output", output)] + [_option("subswath", s) for s in specs]
    args += [_option("merge", _merge_name(m)) for m in merge] + [_option("edge", _int("edge", edge))]
    if width is not None:
        args.append(_option("width", _int("width", width)))
    if length is not None:
        args.append(_option("length", _int("length", length)))
    if overlap_files:
        args.append("--overlap-files")
    _host.run(args + _common(vrt, sidecar, quiet))
    return output
