"""The pair chain: the steps that take one secondary acquisition onto the
reference, as host calls (docs/stack.md has the relations and formulas).

For every subswath of a pair, on each image's own line grid (under
OUT/PAIR/VARIANT/SWATH/):

    offsets of the secondary, when estimated      OUT/PAIR/offsets/SWATH.json
    mbf of the reference against the secondary    ref.mbf.slc
    mbf of the secondary against the reference    sec.mbf.slc
    resamp of the (filtered) secondary            rsec.slc, on the reference grid
    interferogram, multilooked                    ifg.int
    coherence, one per interferogram sample       coh.cor
    optionally rg-filter of both images into two range sub-bands, resamp of
    the secondary's bands, the reference's carrier put back on them, and
    their interferograms                          ref.low.slc, ..., ifg.low.int, ifg.high.int

then, with more than one subswath, the mosaics (under OUT/PAIR/VARIANT/) of
the reference and of the coregistered secondary, of the interferograms and
of the coherence (merged as the interferograms are, through the complex
coherence of each subswath), and quick-look PNGs of each pair's coherence
and phase. Without burst filtering ("off") the reference's images are the
scene's own, and what is made of them alone is shared by every pair of the
stack.
"""

import math
import os
import sys
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from .fringe import read_fringe_shift
from .description import ESTIMATE, Offsets
from .steps import MEMORY_MARGIN, Late, LateArgs, RunError, Step, number, numbers, option

# Range sub-bands of split-spectrum: each a third of the range bandwidth,
# centred a third of it below and above the carrier; the filter as the demo's.
SUB_BANDS = (("low", -1), ("high", 1))
SPLIT_FILTER = ("--filter-length=65", "--fft-length=512", "--beta=3.0")

# The filter modes of varnolt mbf: options per burst_filter.
BAND_OPTIONS = {"bursts": (), "common": ("--band=common",)}

# The sliding window of the coherence of a full-resolution interferogram.
DEFAULT_COHERENCE_WINDOW = (5, 5)


@dataclass(frozen=True)
class Image:
    """A raster a step reads: its path, size and, for a scene's own raster,
    the options of its input form (header, line step, byte order)."""

    path: str
    width: int
    length: int
    form: Tuple[str, ...] = ()

    @property
    def plain(self):
        return not self.form[1:]  # only --length


class Layout:
    """Where a run's files go: OUT/PAIR/VARIANT/SWATH/NAME, products of the
    reference alone under OUT/reference/, logs under OUT/logs/."""

    def __init__(self, output_dir):
        self.root = output_dir

    def dir(self, pair, variant, swath=""):
        return os.path.join(self.root, pair or "reference", variant, swath)

    def key(self, pair, variant, swath=""):
        """The prefix of a step's key: PAIR/VARIANT/[SWATH/]."""
        return "/".join([pair or "reference", variant] + ([swath] if swath else [])) + "/"

    def log(self, step):
        return os.path.join(self.root, "logs", step.key + ".log")


def scene_image(scene, k):
    sw = scene.subswaths[k]
    if sw.sample_type != "fcomplex":
        raise RunError("scene %s, subswath %s: the pair chain needs fcomplex samples, the scene has %s" %
                       (scene.name, sw.swath, sw.sample_type))
    form = [option("length", sw.length)]
    if sw.header_bytes:
        form.append(option("image-offset", sw.header_bytes))
    if sw.line_bytes is not None and sw.line_bytes != sw.width * 8:
        form.append(option("line-offset", sw.line_bytes))
    if sw.byte_order == "big":
        form.append("--big-endian")
    return Image(scene.raster(k), sw.width, sw.length, tuple(form))


# ------------------------------------------------------------ pair geometry

def _offset_file_line(path, width, line):
    """One line of a float32 offset file on the reference grid."""
    a = np.memmap(path, dtype="<f4", mode="r")
    return np.asarray(a[line * width:(line + 1) * width], dtype=np.float64)


def compose(c, a, b):
    """The coefficients of p(a + b*x) for the cubic p of coefficients c."""
    out = [0.0] * 4
    for k, ck in enumerate(c):
        for j in range(k + 1):
            out[j] += ck * math.comb(k, j) * a ** (k - j) * b ** j
    return tuple(out)


@dataclass(frozen=True)
class PairGeometry:
    """One subswath of a pair: the burst offset on the reference's lines,
    its spread across range, and each image's Doppler centroid expressed
    in the other's range samples."""

    burst_offset: float  # nboff of the reference's mbf [reference lines]; the secondary's is -burst_offset
    spread: float  # max - min of the azimuth offset along the middle line [lines]
    doppler_sec_on_ref: Tuple[float, ...]
    doppler_ref_on_sec: Tuple[float, ...]


def pair_geometry(r, s, o):
    """From the offsets at mid-range on the middle line of the reference:
    the burst offset, with the reference's bursts at bsl_r + k*cycle and
    the secondary's at bsl_s + k*cycle on its own lines, which lie az lines
    after the reference's: nboff = bsl_r - (bsl_s - az), brought into
    [-cycle/2, cycle/2]; and the range map x_s = a + b*x (the offset and
    its slope there) that carries each Doppler polynomial over."""
    xm, ym = 0.5 * r.width, 0.5 * r.length
    xs = np.linspace(0.0, r.width - 1, min(r.width, 65))
    az = np.array([o.azimuth_at(x, ym) for x in xs])
    az_mid = o.azimuth_at(xm, ym)
    rg_mid = o.range_at(xm, ym)
    line = int(round(ym))
    if o.azimuth_offset_file:
        values = _offset_file_line(o.azimuth_offset_file, r.width, line)
        az = az + np.interp(xs, np.arange(r.width), values)
        az_mid += float(np.interp(xm, np.arange(r.width), values))
    if o.range_offset_file:
        rg_mid += float(np.interp(xm, np.arange(r.width), _offset_file_line(o.range_offset_file, r.width, line)))
    cycle = r.burst_cycle_lines
    nboff = r.burst_start_line - s.burst_start_line + az_mid
    nboff -= round(nboff / cycle) * cycle
    b = 1.0 + o.range_slope(xm, ym)
    a = xm + rg_mid - b * xm
    return PairGeometry(nboff, float(az.max() - az.min()), compose(s.doppler.coefficients, a, b),
                        compose(r.doppler.coefficients, -a / b, 1.0 / b))


def offsets_of_result(path):
    """The Offsets of a result file of varnolt offsets (its polynomials,
    azimuth origin and residual files), marked as coming from it."""
    from ..offsets_result import read_offsets
    try:
        res = read_offsets(path)
    except OSError as e:
        raise ValueError("offsets result %s cannot be read: %s" % (path, e.strerror or e)) from None
    files = res.residual_files or (None, None)
    return Offsets(tuple(res.rgcoef), tuple(res.azcoef), res.azpos_off, files[0], files[1], result=path)


def _check_bursts(r, s, pair):
    for sw, who in ((r, "reference"), (s, "secondary")):
        if not sw.burst_mode:
            raise RunError("pair %s, subswath %s: the %s scene gives no burst timing, which burst filtering needs "
                           "(burst_filter = \"off\" runs without it)" % (pair, sw.swath, who))
    if abs(r.line_rate_hz - s.line_rate_hz) > 1e-9 * r.line_rate_hz or \
            abs(r.burst_cycle_lines - s.burst_cycle_lines) > 1e-6 * r.burst_cycle_lines:
        raise RunError("pair %s, subswath %s: the images' line rates (%s, %s Hz) or burst cycles (%s, %s lines) "
                       "differ; varnolt mbf filters pairs of one line rate and burst cycle" %
                       (pair, r.swath, number(r.line_rate_hz), number(s.line_rate_hz), number(r.burst_cycle_lines),
                        number(s.burst_cycle_lines)))


# ------------------------------------------------------------ steps

def _mbf_args(image, out, sw, nboff, doppler_other, band):
    return ("mbf", option("input", image.path), option("output", out), option("width", image.width)) + image.form + (
        option("prf", number(sw.line_rate_hz)), option("bandwidth-fraction", number(sw.bandwidth_fraction)),
        option("burst-length", number(sw.burst_length_lines)), option("burst-gap", number(sw.burst_gap_lines)),
        option("burst-offset", number(nboff)), option("burst-start", number(sw.burst_start_line)),
        option("fm-rate", numbers(sw.fm_rate.coefficients)), option("doppler", numbers(sw.doppler.coefficients)),
        option("doppler-other", numbers(doppler_other))) + band


def late_mbf_args(offsets, fringe, r, s, who, image, out, band):
    """mbf's arguments when the step runs: the burst offset and the other
    image's Doppler from the offsets (an Offsets, or the result file of
    offsets estimated from the data), the burst offset moved by the shift
    of a result of fringe-rate (None: not moved)."""
    g = pair_geometry(r, s, offsets_of_result(offsets) if isinstance(offsets, str) else offsets)
    nboff = g.burst_offset + (read_fringe_shift(fringe) if fringe else 0.0)
    if who == "reference":
        return _mbf_args(image, out, r, nboff, g.doppler_sec_on_ref, band)
    return _mbf_args(image, out, s, -nboff, g.doppler_ref_on_sec, band)


def late_geometry(result, r, s):
    """The report's burst offset and spread once the offsets are estimated;
    None before."""
    if not os.path.isfile(result):
        return None
    g = pair_geometry(r, s, offsets_of_result(result))
    return {"burst_offset": g.burst_offset, "burst_offset_spread": g.spread}


def _image_memory(image):
    # The whole image in memory, and one column's transform vectors.
    return 8 * image.width * image.length + MEMORY_MARGIN


def _offsets_args(o, result):
    """resamp's (or the carrier step's) description of the offsets: the
    result file of varnolt offsets, or the polynomials and offset files."""
    if result is not None:
        return (option("offsets", result),), [result]
    args = (option("range-poly", numbers(o.range_poly)), option("azimuth-poly", numbers(o.azimuth_poly)),
            option("azimuth-origin", number(o.azimuth_origin)))
    files = []
    for name, f in (("range-offset-file", o.range_offset_file), ("azimuth-offset-file", o.azimuth_offset_file)):
        if f:
            args += (option(name, f),)
            files.append(f)
    return args, files


def _resamp(key, image, out, r, s, o, result, **labels):
    offsets, files = _offsets_args(o, result)
    args = ("resamp", option("input", image.path), option("output", out), option("width", image.width)) + \
        image.form + (option("reference-width", r.width), option("reference-length", r.length),
                      option("prf", number(s.line_rate_hz)), option("doppler", numbers(s.doppler.coefficients))) + \
        offsets
    # The whole secondary in memory.
    return Step(key, args, (image.path,) + tuple(files), (out,), _image_memory(image), **labels)


def _rg_filter(key, image, outs, sw, **labels):
    """The two range sub-bands of an image, each shifted to zero frequency."""
    bw = sw.range_bandwidth_hz / sw.range_sampling_rate_hz / 3.0
    args = ("rg-filter", option("input", image.path), option("width", image.width)) + image.form
    for out, (_, sign) in zip(outs, SUB_BANDS):
        args += (option("output", "%s:%s:%s" % (out, number(bw), number(sign * bw))),)
    return Step(key, args + SPLIT_FILTER, (image.path,), tuple(outs), MEMORY_MARGIN, **labels)


def _compute(key, args, inputs, outputs, **labels):
    """A step of varnolt.stack.compute, run by this Python."""
    return Step(key, ("-m", "varnolt.stack.compute") + tuple(args), tuple(inputs), tuple(outputs), MEMORY_MARGIN,
                program=sys.executable, **labels)


def _carrier(key, image, out, sw, sign, o, result, **labels):
    """A coregistered sub-band of the secondary, shifted at its own samples
    x + R, given the reference's shift at x: times exp(i 2 pi fc R)."""
    fc = sign * sw.range_bandwidth_hz / sw.range_sampling_rate_hz / 3.0
    args = ("carrier", option("input", image.path), option("output", out), option("width", image.width),
            option("frequency", number(fc)))
    if result is not None:
        args += (option("offsets", result),)
        inputs = [image.path, result]
    else:
        args += (option("range-poly", numbers(o.range_poly)), option("azimuth-origin", number(o.azimuth_origin)))
        inputs = [image.path]
        if o.range_offset_file:
            args += (option("range-offset-file", o.range_offset_file),)
            inputs.append(o.range_offset_file)
    return _compute(key, args, inputs, [out], **labels)


@dataclass(frozen=True)
class Looks:
    """The interferogram's windows and the coherence's: one coherence per
    interferogram sample (windows of the looks, decimated; sliding windows
    of a full-resolution interferogram)."""

    range: int
    azimuth: int
    coherence: Tuple[int, int]
    decimate: bool

    @staticmethod
    def of(options):
        rl, al = options.range_looks, options.azimuth_looks
        if rl * al > 1:
            if options.coherence_window is not None and tuple(options.coherence_window) != (rl, al):
                raise RunError("chain: coherence_window %s differs from the looks %d x %d: with looks the coherence "
                               "is estimated over their windows, one per interferogram sample (leave "
                               "coherence_window out)" % (list(options.coherence_window), rl, al))
            return Looks(rl, al, (rl, al), True)
        return Looks(1, 1, tuple(options.coherence_window or DEFAULT_COHERENCE_WINDOW), False)

    def size(self, image):
        return image.width // self.range, image.length // self.azimuth

    def on_grid(self, samples, lines=0):
        """Mosaic offsets (or an edge) in samples and lines of the
        multilooked grid: over the looks, rounded half away from zero."""
        return tuple(int(math.copysign(math.floor(abs(v) / n + 0.5), v))
                     for v, n in ((samples, self.range), (lines, self.azimuth)))


def _interferogram(key, ref, sec, out, looks, **labels):
    args = ("interferogram", option("reference", ref.path), option("secondary", sec.path), option("output", out),
            option("width", ref.width), option("length", ref.length), option("range-looks", looks.range),
            option("azimuth-looks", looks.azimuth))
    w, n = looks.size(ref)
    return Step(key, args, (ref.path, sec.path), (out,), MEMORY_MARGIN, **labels), Image(out, w, n)


def _coherence(key, ref, sec, out, looks, **labels):
    rg, az = looks.coherence
    args = ("coherence", option("reference", ref.path), option("secondary", sec.path), option("output", out),
            option("width", ref.width), option("length", ref.length), option("range-window", rg),
            option("azimuth-window", az)) + (("--decimate",) if looks.decimate else ())
    w, n = looks.size(ref)
    return Step(key, args, (ref.path, sec.path), (out,), MEMORY_MARGIN, meta={"width": w}, **labels), Image(out, w, n)


def _mosaic(key, images, out, swaths, merge, edge, looks=None, **labels):
    """The mosaic of the subswaths' images, placed by the scene's mosaic
    offsets (on a multilooked grid: the offsets over the looks, rounded)."""
    args = ["mosaic"]
    for im, sw in zip(images, swaths):
        rg, az = sw.mosaic_range_offset, sw.mosaic_azimuth_offset
        if looks is not None:
            rg, az = looks.on_grid(rg, az)
        # FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET:PHASE, the phase always given
        # so that the numbers are read from the right of any file name.
        args.append(option("subswath", "%s:%d:%d:%d:0" % (im.path, im.width, rg, az)))
    if looks is not None:
        edge = looks.on_grid(edge)[0]
    args += [option("merge", m) for m in merge] + [option("edge", edge), option("output", out)]
    return Step(key, tuple(args), tuple(im.path for im in images), (out,), MEMORY_MARGIN, **labels)


def _quicklook(key, image, out, kind, title, **labels):
    args = ("quicklook", option("input", image.path), option("output", out), option("width", image.width),
            option("kind", kind), option("title", title))
    return Step(key, args, (image.path,), (out,), MEMORY_MARGIN, product="quicklook", **labels)


def variants(options):
    """The burst filtering of each chain run for a pair."""
    v = [options.burst_filter]
    if options.compare_unfiltered and options.burst_filter != "off":
        v.append("off")
    return v


@dataclass
class SwathProducts:
    """What a subswath's chain made that the mosaics and quick-looks take."""

    ref: Image
    rsec: Image
    ifg: Image
    coh: Image
    cc: Optional[Image] = None
    bands: Tuple[Image, ...] = ()  # the sub-band interferograms, low and high


def _products_of_swath(key, d, labels, ref, rsec, looks, mosaicked):
    """The interferogram of the reference and the coregistered secondary,
    its coherence and, when the subswaths are mosaicked, the complex
    coherence that the mosaic of the coherence merges."""
    if not ref.plain:
        raise RunError("pair %s, subswath %s: the reference's raster %s is stored with a header, a line step or in "
                       "big-endian order; varnolt interferogram and coherence read a plain reference (filter the "
                       "bursts, which writes it plain, or convert it)" % (labels["pair"], labels["swath"], ref.path))
    steps = []
    s, ifg = _interferogram(key + "interferogram", ref, rsec, os.path.join(d, "ifg.int"), looks,
                            role="interferogram", product="interferogram", **labels)
    steps.append(s)
    s, coh = _coherence(key + "coherence", ref, rsec, os.path.join(d, "coh.cor"), looks, role="coherence",
                        product="coherence", **labels)
    steps.append(s)
    out = SwathProducts(ref, rsec, ifg, coh)
    if mosaicked:
        out.cc = Image(os.path.join(d, "coh.complex.int"), ifg.width, ifg.length)
        steps.append(_compute(key + "complex-coherence",
                              ("complex-coherence", option("interferogram", ifg.path), option("coherence", coh.path),
                               option("output", out.cc.path), option("width", ifg.width)),
                              [ifg.path, coh.path], [out.cc.path], role="complex-coherence", **labels))
    return steps, out


def _swath_steps(pair, variant, k, reference, secondary, options, layout, band, result):
    """The steps of subswath k of a pair in one chain, and what it made.
    result: the offsets result file the pair's offsets come from (estimated
    by a step, or given), else None."""
    r, s, o = reference.subswaths[k], secondary.scene.subswaths[k], secondary.offsets[k]
    # What is made of the reference alone belongs to the pair when it was
    # filtered against the pair's secondary, else to the whole stack.
    owner = pair if variant != "off" else None
    d, ref_dir = layout.dir(pair, variant, r.swath), layout.dir(owner, variant, r.swath)
    key, ref_key = layout.key(pair, variant, r.swath), layout.key(owner, variant, r.swath)
    labels = dict(pair=pair, variant=variant, swath=r.swath)
    ref_labels = dict(labels, pair=owner)
    ref_image, sec_image = scene_image(reference, k), scene_image(secondary.scene, k)
    looks = Looks.of(options)
    estimated = o == ESTIMATE
    steps = []
    if variant != "off":
        _check_bursts(r, s, pair)
        ref_out, sec_out = os.path.join(d, "ref.mbf.slc"), os.path.join(d, "sec.mbf.slc")
        fringe = None
        if options.fringe_shift:
            fringe_steps, fringe = _fringe_steps(pair, k, reference, secondary, layout, looks, result)
            steps += fringe_steps
        if estimated:
            late = dict(meta={"geometry": Late(late_geometry, result, r, s)})
        else:
            g = pair_geometry(r, s, o)
            late = dict(meta={"burst_offset": g.burst_offset, "burst_offset_spread": g.spread})
        inputs = (() if result is None else (result,)) + (() if fringe is None else (fringe,))
        if estimated or fringe is not None:
            source = result if estimated else o
            late["meta"]["fringe"] = fringe
            ref_args = LateArgs(late_mbf_args, source, fringe, r, s, "reference", ref_image, ref_out, band)
            sec_args = LateArgs(late_mbf_args, source, fringe, r, s, "secondary", sec_image, sec_out, band)
        else:
            ref_args = _mbf_args(ref_image, ref_out, r, g.burst_offset, g.doppler_sec_on_ref, band)
            sec_args = _mbf_args(sec_image, sec_out, s, -g.burst_offset, g.doppler_ref_on_sec, band)
        steps.append(Step(key + "mbf-reference", ref_args, (ref_image.path,) + inputs, (ref_out,),
                          _image_memory(ref_image), role="mbf-reference", product="filtered reference", **late,
                          **labels))
        steps.append(Step(key + "mbf-secondary", sec_args, (sec_image.path,) + inputs, (sec_out,),
                          _image_memory(sec_image), role="mbf-secondary", **labels))
        ref_image, sec_image = Image(ref_out, r.width, r.length), Image(sec_out, s.width, s.length)
    rsec = Image(os.path.join(d, "rsec.slc"), r.width, r.length)
    steps.append(_resamp(key + "resamp", sec_image, rsec.path, r, s, o, result, role="resamp",
                         product="coregistered secondary", **labels))
    more, out = _products_of_swath(key, d, labels, ref_image, rsec, looks, len(reference.subswaths) > 1)
    steps += more
    if options.split_spectrum:
        ref_bands = [os.path.join(ref_dir, "ref.%s.slc" % b) for b, _ in SUB_BANDS]
        sec_bands = [os.path.join(d, "sec.%s.slc" % b) for b, _ in SUB_BANDS]
        steps.append(_rg_filter(ref_key + "rg-filter-reference", ref_image, ref_bands, r, role="rg-filter-reference",
                                product="reference sub-bands", **ref_labels))
        steps.append(_rg_filter(key + "rg-filter-secondary", sec_image, sec_bands, s, role="rg-filter-secondary",
                                **labels))
        bands = []
        for (b, sign), band_in, ref_band in zip(SUB_BANDS, sec_bands, ref_bands):
            resampled = os.path.join(d, "rsec.%s.slc" % b)
            steps.append(_resamp(key + "resamp-" + b, Image(band_in, s.width, s.length), resampled, r, s, o, result,
                                 role="resamp-" + b, **labels))
            centred = Image(os.path.join(d, "rsec.%s.carrier.slc" % b), r.width, r.length)
            steps.append(_carrier(key + "carrier-" + b, Image(resampled, r.width, r.length), centred.path, r, sign,
                                  o, result, role="carrier-" + b, product="coregistered secondary, %s band" % b,
                                  **labels))
            st, ifg = _interferogram(key + "interferogram-" + b, Image(ref_band, r.width, r.length), centred,
                                     os.path.join(d, "ifg.%s.int" % b), looks, role="interferogram-" + b,
                                     product="interferogram, %s band" % b, **labels)
            steps.append(st)
            bands.append(ifg)
        out.bands = tuple(bands)
    return steps, out


def _fringe_steps(pair, k, reference, secondary, layout, looks, result):
    """The steps that measure how far the interferometric phase moves the
    secondary's bursts against the reference's: the chain without burst
    filtering as far as its interferogram (the same steps as that chain's),
    and fringe-rate of it. The phase belongs to the scatterers, so its
    gradient along azimuth shifts the secondary's azimuth spectrum, and
    with it what its bursts share with the reference's; both mbf calls
    take the burst offset moved by that shift. With a reference that
    varnolt interferogram cannot read (not plain) there is no such
    interferogram: no steps, and the offset is not moved (None)."""
    r, s, o = reference.subswaths[k], secondary.scene.subswaths[k], secondary.offsets[k]
    ref_image, sec_image = scene_image(reference, k), scene_image(secondary.scene, k)
    if not ref_image.plain:
        return [], None
    d, key = layout.dir(pair, "off", r.swath), layout.key(pair, "off", r.swath)
    labels = dict(pair=pair, variant="off", swath=r.swath)
    rsec = Image(os.path.join(d, "rsec.slc"), r.width, r.length)
    steps = [_resamp(key + "resamp", sec_image, rsec.path, r, s, o, result, role="resamp",
                     product="coregistered secondary", **labels)]
    st, ifg = _interferogram(key + "interferogram", ref_image, rsec, os.path.join(d, "ifg.int"), looks,
                             role="interferogram", product="interferogram", **labels)
    steps.append(st)
    out = os.path.join(d, "fringe.json")
    args = ("fringe-rate", option("interferogram", ifg.path), option("output", out), option("width", ifg.width),
            option("azimuth-looks", looks.azimuth), option("fm-rate", numbers(r.fm_rate.coefficients)),
            option("prf", number(r.line_rate_hz)), option("sample", number(0.5 * r.width)))
    steps.append(_compute(key + "fringe-rate", args, [ifg.path], [out], role="fringe-rate", **labels))
    return steps, out


def _estimate(pair, k, reference, secondary, layout):
    """varnolt offsets of subswath k of a pair: its result file (and the
    residual files), on the images as they were acquired, shared by the
    pair's chains."""
    r = reference.subswaths[k]
    ref, sec = scene_image(reference, k), scene_image(secondary.scene, k)
    if not ref.plain:
        raise RunError("pair %s, subswath %s: the reference's raster %s is stored with a header, a line step or in "
                       "big-endian order; varnolt offsets reads a plain reference" % (pair, r.swath, ref.path))
    d = layout.dir(pair, "offsets")
    outs = [os.path.join(d, "%s.json" % r.swath)]
    args = ("offsets", option("reference", ref.path), option("secondary", sec.path), option("output", outs[0]),
            option("reference-width", ref.width), option("reference-length", ref.length),
            option("secondary-width", sec.width), option("secondary-length", sec.length)) + sec.form[1:] + \
        secondary.estimate_options
    if secondary.residual_files:
        outs += [os.path.join(d, "%s.%s.off" % (r.swath, w)) for w in ("range", "azimuth")]
        args += ("--residual-files",) + tuple(outs[1:])
    # Both images, and the windows' transforms.
    memory = 8 * (ref.width * ref.length + sec.width * sec.length) + MEMORY_MARGIN
    return Step(layout.key(pair, "offsets") + r.swath, args, (ref.path, sec.path), tuple(outs), memory, pair=pair,
                role="offsets", swath=r.swath, product="offsets"), outs[0]


def pair_chain(reference, secondary, options, layout):
    """The steps of one pair (with the shared steps of the reference it
    uses): a list of Steps, their deps filled in by the graph."""
    pair = secondary.name
    n = len(reference.subswaths)
    steps, results = [], []
    for k in range(n):
        o = secondary.offsets[k]
        if o == ESTIMATE:
            step, out = _estimate(pair, k, reference, secondary, layout)
            steps.append(step)
            results.append(out)
        else:
            results.append(o.result)
    looks = Looks.of(options)
    for variant in variants(options):
        band = BAND_OPTIONS.get(variant, ())
        made = []
        for k in range(n):
            more, out = _swath_steps(pair, variant, k, reference, secondary, options, layout, band, results[k])
            steps += more
            made.append(out)
        steps += _products_of_pair(pair, variant, made, reference.subswaths, options, looks, layout)
    return steps


def _products_of_pair(pair, variant, made, swaths, options, looks, layout):
    """With more than one subswath the mosaics of the SLCs, of the
    interferograms and of the coherence (the complex coherence, merged as
    the interferograms are); the quick-looks of the pair's coherence and
    phase."""
    steps = []
    d, key = layout.dir(pair, variant), layout.key(pair, variant)
    labels = dict(pair=pair, variant=variant)
    if len(made) > 1:
        owner = pair if variant != "off" else None
        mosaic = dict(swaths=swaths, merge=options.merge, edge=options.mosaic_edge, variant=variant)
        steps.append(_mosaic(layout.key(owner, variant) + "mosaic-reference", [m.ref for m in made],
                             os.path.join(layout.dir(owner, variant), "ref.mosaic.slc"), pair=owner,
                             role="mosaic-reference", product="reference mosaic", **mosaic))
        steps.append(_mosaic(key + "mosaic-secondary", [m.rsec for m in made], os.path.join(d, "rsec.mosaic.slc"),
                             pair=pair, role="mosaic-secondary", product="coregistered secondary mosaic", **mosaic))
        ifg = Image(os.path.join(d, "ifg.mosaic.int"), 0, 0)
        coh = Image(os.path.join(d, "coh.mosaic.int"), 0, 0)
        steps.append(_mosaic(key + "mosaic-interferogram", [m.ifg for m in made], ifg.path, looks=looks, pair=pair,
                             role="mosaic-interferogram", product="interferogram mosaic", **mosaic))
        steps.append(_mosaic(key + "mosaic-coherence", [m.cc for m in made], coh.path, looks=looks, pair=pair,
                             role="mosaic-coherence", product="coherence mosaic (complex coherence)", **mosaic))
        if options.split_spectrum:
            for j, (b, _) in enumerate(SUB_BANDS):
                steps.append(_mosaic(key + "mosaic-interferogram-" + b, [m.bands[j] for m in made],
                                     os.path.join(d, "ifg.%s.mosaic.int" % b), looks=looks, pair=pair,
                                     role="mosaic-interferogram-" + b, product="interferogram mosaic, %s band" % b,
                                     **mosaic))
        width = mosaic_width(made, swaths, looks)
        ifg, coh = Image(ifg.path, width, 0), Image(coh.path, width, 0)
    else:
        ifg, coh = made[0].ifg, made[0].coh
    what = "burst-mode filtered (%s)" % variant if variant != "off" else "without burst-mode filtering"
    steps.append(_quicklook(key + "quicklook-coherence", coh, os.path.join(d, "coherence.png"), "coherence",
                            "%s coherence, %s" % (pair, what), role="quicklook-coherence", **labels))
    steps.append(_quicklook(key + "quicklook-phase", ifg, os.path.join(d, "phase.png"), "phase",
                            "%s interferometric phase, %s" % (pair, what), role="quicklook-phase", **labels))
    return steps


def mosaic_width(made, swaths, looks):
    """Samples per line of the mosaic of the multilooked subswaths: the
    last one's width less the sum of the range offsets (the host's rule)."""
    return made[-1].ifg.width - sum(looks.on_grid(sw.mosaic_range_offset)[0] for sw in swaths[1:])


def stack_steps(run, layout):
    """The steps of every pair of a run; a pair that the chain cannot make
    raises RunError naming the run file."""
    steps = []
    try:
        for sec in run.secondaries:
            steps += pair_chain(run.reference, sec, run.options, layout)
    except RunError as e:
        raise RunError("run file %s: %s" % (run.path, e)) from None
    return steps
