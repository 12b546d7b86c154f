"""The interferometric products of a coregistered pair, and quick-look
pictures, run through the command-line host varnolt as the processors are
(its checks, outputs and sidecars; see varnolt.processors).

Geometry comes from the images' sidecars (NAME.vrt, NAME.hdr, or a raw
VRT given as the image) unless width is given; a secondary without a
sidecar has the reference's width. The reference is a plain complex64
image; the secondary may be in an input form (big_endian, image_offset,
line_offset, by default from its sidecar).
"""

from . import _host
from .processors import _common, _fail, _input_form, _int, _length, _numbers, _option, _path, _type, _width


def _pair(cmd, reference, secondary, output, width, length, png, big_endian, image_offset, line_offset):
    output = _path("output", output)
    args = [cmd, _option("reference", _path("reference", reference)),
            _option("secondary", _path("secondary", secondary)), _option("output", output)]
    args += _width(width) + _length(length) + _input_form(big_endian, image_offset, line_offset)
    if png is not None:
        args.append(_option("png", _path("png", png)))
    return output, args


def interferogram(reference, secondary, output, width=None, length=None, range_looks=1, azimuth_looks=1, png=None,
                  *, big_endian=False, image_offset=None, line_offset=None, vrt=True, sidecar=None, quiet=False):
    """Interferogram: every sample of the reference times the conjugate of
    the secondary's, averaged over windows of azimuth_looks lines by
    range_looks samples (the mean of the window's non-zero products, as
    look makes it of the interferogram of one look). A product is zero,
    and so missing, where either image is zero.

    reference, secondary: complex images of one size (width samples,
    length lines, defaults from their sidecars); output: complex64 of
    length // azimuth_looks lines x width // range_looks samples. png: also
    a quick-look PNG of the phase. vrt, sidecar, quiet: as for the
    processors. Returns the output's name.
    """
    output, args = _pair("interferogram", reference, secondary, output, width, length, png, big_endian,
                         image_offset, line_offset)
    args += [_option("range-looks", _int("range_looks", range_looks)),
             _option("azimuth-looks", _int("azimuth_looks", azimuth_looks))]
    _host.run(args + _common(vrt, sidecar, quiet))
    return output


def coherence(reference, secondary, output, width=None, length=None, range_window=5, azimuth_window=5,
              decimate=False, png=None, *, big_endian=False, image_offset=None, line_offset=None, vrt=True,
              sidecar=None, quiet=False):
    """Coherence |sum r conj(s)| / sqrt(sum |r|^2 * sum |s|^2) over windows
    of azimuth_window lines by range_window samples, summed over the pairs
    of samples where both images are non-zero; 0 for a window without such
    a pair, NaN for one with a pair that is not finite.

    Sliding windows (odd sizes, the default) give a float32 output of the
    images' size, each window centred on its sample and clipped at the
    borders; decimate=True gives one output per window (length //
    azimuth_window lines x width // range_window samples). The sidecar
    records the window and its number of looks. png: also a quick-look PNG
    of the coherence. Returns the output's name.
    """
    output, args = _pair("coherence", reference, secondary, output, width, length, png, big_endian, image_offset,
                         line_offset)
    args += [_option("range-window", _int("range_window", range_window)),
             _option("azimuth-window", _int("azimuth_window", azimuth_window))]
    if decimate:
        args.append("--decimate")
    _host.run(args + _common(vrt, sidecar, quiet))
    return output


KINDS = ("amplitude", "phase", "coherence")


def _pixels(name, value):
    try:
        w, h = value
    except (TypeError, ValueError):
        _fail("%s must be (width, height) in pixels, got %r." % (name, value))
    return "%sx%s" % (_int(name, w), _int(name, h))


def quicklook(input, output, kind="amplitude", width=None, length=None, dtype=None, size=None, max_width=None,
              max_height=None, title=None, percentiles=None, *, big_endian=False, image_offset=None,
              line_offset=None, quiet=False):
    """A PNG picture of a raster with a title and a colour bar: kind
    'amplitude' (dB, grey, stretched between two percentiles), 'phase' (a
    cyclic colour map; complex rasters) or 'coherence' (0 .. 1). The raster
    is averaged in blocks to the picture's size, zero and non-finite samples
    left out.

    input: raster (width, length, dtype and input form from its sidecar by
    default). size: (width, height) of the PNG in pixels; or max_width and
    max_height (default 1024 each) bound it, the picture keeping the
    raster's aspect. title: default the input's name and what it shows.
    percentiles: (low, high) of the amplitude stretch, default (2, 98).
    Returns the PNG's name.
    """
    output = _path("output", output)
    args = ["quicklook", _option("input", _path("input", input)), _option("output", output),
            _option("kind", str(kind))] + _width(width) + _length(length) + _type(dtype)
    args += _input_form(big_endian, image_offset, line_offset)
    if size is not None:
        args.append(_option("size", _pixels("size", size)))
    for name, value in (("max-width", max_width), ("max-height", max_height)):
        if value is not None:
            args.append(_option(name, _int(name.replace("-", "_"), value)))
    if title is not None:
        args.append(_option("title", str(title)))
    if percentiles is not None:
        args.append(_option("percentiles", _numbers("percentiles", percentiles)))
    _host.run(args + _common(True, None, quiet))
    return output
