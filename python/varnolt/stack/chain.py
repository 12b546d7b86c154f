"""The pair chain: the steps that take one secondary acquisition onto the
reference, as host calls (docs/stack.md has the relations and formulas).

For every subswath k of a pair, on each image's own line grid:

    mbf of the reference against the secondary    ref.mbf.slc
    mbf of the secondary against the reference    sec.mbf.slc
    resamp of the (filtered) secondary            rsec.slc, on the reference grid
    optionally rg-filter of both images into two range sub-bands, and
    resamp of the secondary's bands               ref.low.slc, ref.high.slc, rsec.low.slc, rsec.high.slc

then, with more than one subswath, the mosaics of the reference and of the
coregistered secondary. Without burst filtering ("off") the reference's
images are the scene's own, and what is made of them alone is shared by
every pair of the stack.

Places marked HOOK(...) are where the host commands of the interferometric
products, offset estimation and the common-band filter come in.
"""

import math
import os
from dataclasses import dataclass
from typing import Tuple

import numpy as np

from .description import ESTIMATE
from .steps import MEMORY_MARGIN, RunError, Step, number, numbers, option

# Range sub-bands of split-spectrum: each a third of the range bandwidth,
# centred a third of it below and above the carrier; the filter as the demo's.
SUB_BANDS = (("low", -1), ("high", 1))
SPLIT_FILTER = ("--filter-length=65", "--fft-length=512", "--beta=3.0")

# The filter modes of varnolt mbf: options per burst_filter.
# HOOK(band-common): ("--band=common",) once varnolt mbf has its common-band mode.
BAND_OPTIONS = {"bursts": (), "common": None}


@dataclass(frozen=True)
class Image:
    """A raster a step reads: its path, size and, for a scene's own raster,
    the options of its input form (header, line step, byte order)."""

    path: str
    width: int
    length: int
    form: Tuple[str, ...] = ()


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


def _plain(image):
    return not image.form[1:]  # only --length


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

def _mbf(key, image, out, sw, nboff, doppler_other, band, **labels):
    args = ("mbf", option("input", image.path), option("output", out), option("width", image.width)) + image.form + (
        option("prf", number(sw.line_rate_hz)), option("bandwidth-fraction", number(sw.bandwidth_fraction)),
        option("burst-length", number(sw.burst_length_lines)), option("burst-gap", number(sw.burst_gap_lines)),
        option("burst-offset", number(nboff)), option("burst-start", number(sw.burst_start_line)),
        option("fm-rate", numbers(sw.fm_rate.coefficients)), option("doppler", numbers(sw.doppler.coefficients)),
        option("doppler-other", numbers(doppler_other))) + band
    # The whole image in memory, and one column's transform vectors.
    return Step(key, args, (image.path,), (out,), 8 * image.width * image.length + MEMORY_MARGIN, **labels)


def _resamp(key, image, out, r, s, o, **labels):
    args = ("resamp", option("input", image.path), option("output", out), option("width", image.width)) + \
        image.form + (option("reference-width", r.width), option("reference-length", r.length),
                      option("prf", number(s.line_rate_hz)), option("doppler", numbers(s.doppler.coefficients)),
                      option("range-poly", numbers(o.range_poly)), option("azimuth-poly", numbers(o.azimuth_poly)),
                      option("azimuth-origin", number(o.azimuth_origin)))
    inputs = [image.path]
    for name, f in (("range-offset-file", o.range_offset_file), ("azimuth-offset-file", o.azimuth_offset_file)):
        if f:
            args += (option(name, f),)
            inputs.append(f)
    # HOOK(offsets): with offsets estimated from the data, the polynomials
    # and files come from the offsets step's result (varnolt resamp --offsets FILE).
    # The whole secondary in memory.
    return Step(key, args, tuple(inputs), (out,), 8 * image.width * image.length + MEMORY_MARGIN, **labels)


def _rg_filter(key, image, outs, sw, **labels):
    """The two range sub-bands of an image, each shifted to zero frequency."""
    bw = sw.range_bandwidth_hz / sw.range_sampling_rate_hz / 3.0
    args = ("rg-filter", option("input", image.path), option("width", image.width)) + image.form
    for out, (_, sign) in zip(outs, SUB_BANDS):
        args += (option("output", "%s:%s:%s" % (out, number(bw), number(sign * bw))),)
    return Step(key, args + SPLIT_FILTER, (image.path,), tuple(outs), MEMORY_MARGIN, **labels)


def _mosaic(key, images, out, swaths, merge, edge, **labels):
    """The mosaic of the subswaths' images, placed by the scene's mosaic
    offsets."""
    args = ["mosaic"]
    for im, sw in zip(images, swaths):
        # FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET:PHASE, the phase always given
        # so that the numbers are read from the right of any file name.
        args.append(option("subswath", "%s:%d:%d:%d:0" % (im.path, im.width, sw.mosaic_range_offset,
                                                          sw.mosaic_azimuth_offset)))
    args += [option("merge", m) for m in merge] + [option("edge", edge), option("output", out)]
    return Step(key, tuple(args), tuple(im.path for im in images), (out,), MEMORY_MARGIN, **labels)


def variants(options):
    """The burst filtering of each chain run for a pair."""
    v = [options.burst_filter]
    if options.compare_unfiltered and options.burst_filter != "off":
        v.append("off")
    return v


def _products_of_swath(pair, variant, sw, d, ref_image, rsec_image, options):
    """HOOK(interferogram, coherence): the interferogram of the reference
    and the coregistered secondary (varnolt interferogram, multilooked by
    options.range_looks x options.azimuth_looks), its coherence (varnolt
    coherence; role "coherence", meta {"width": ...} of the float raster,
    whose median the report gives), and with split-spectrum the two
    sub-band interferograms. The second step fills these in; today there
    is no such host command."""
    return []


def _products_of_pair(pair, variant, d, options):
    """HOOK(mosaic of interferograms, quicklook): the mosaics of the
    subswaths' complex interferograms and coherences (coherence per
    subswath, then mosaicked as the interferograms are), and quick-look
    PNGs of the pair's coherence (varnolt quicklook; product
    "quicklook")."""
    return []


def _swath_steps(pair, variant, k, reference, secondary, options, layout, band):
    """The steps of subswath k of a pair in one chain; also its reference
    image and its coregistered secondary."""
    r, s, o = reference.subswaths[k], secondary.scene.subswaths[k], secondary.offsets[k]
    # What is made of the reference alone belongs to the pair when it was
    # filtered against the pair's secondary, else to the whole stack.
    owner = pair if variant != "off" else None
    d, ref_dir = layout.dir(pair, variant, r.swath), layout.dir(owner, variant, r.swath)
    key, ref_key = layout.key(pair, variant, r.swath), layout.key(owner, variant, r.swath)
    labels = dict(pair=pair, variant=variant, swath=r.swath)
    ref_labels = dict(labels, pair=owner)
    ref_image, sec_image = scene_image(reference, k), scene_image(secondary.scene, k)
    steps = []
    if variant != "off":
        _check_bursts(r, s, pair)
        g = pair_geometry(r, s, o)
        ref_out, sec_out = os.path.join(d, "ref.mbf.slc"), os.path.join(d, "sec.mbf.slc")
        steps.append(_mbf(key + "mbf-reference", ref_image, ref_out, r, g.burst_offset, g.doppler_sec_on_ref, band,
                          role="mbf-reference", product="filtered reference",
                          meta={"burst_offset": g.burst_offset, "burst_offset_spread": g.spread}, **labels))
        steps.append(_mbf(key + "mbf-secondary", sec_image, sec_out, s, -g.burst_offset, g.doppler_ref_on_sec, band,
                          role="mbf-secondary", **labels))
        ref_image, sec_image = Image(ref_out, r.width, r.length), Image(sec_out, s.width, s.length)
    rsec = Image(os.path.join(d, "rsec.slc"), r.width, r.length)
    steps.append(_resamp(key + "resamp", sec_image, rsec.path, r, s, o, role="resamp",
                         product="coregistered secondary", **labels))
    if options.split_spectrum:
        ref_bands = [os.path.join(ref_dir, "ref.%s.slc" % b) for b, _ in SUB_BANDS]
        sec_bands = [os.path.join(d, "sec.%s.slc" % b) for b, _ in SUB_BANDS]
        steps.append(_rg_filter(ref_key + "rg-filter-reference", ref_image, ref_bands, r, role="rg-filter-reference",
                                product="reference sub-bands", **ref_labels))
        steps.append(_rg_filter(key + "rg-filter-secondary", sec_image, sec_bands, s, role="rg-filter-secondary",
                                **labels))
        for (b, _), band_in in zip(SUB_BANDS, sec_bands):
            steps.append(_resamp(key + "resamp-" + b, Image(band_in, s.width, s.length),
                                 os.path.join(d, "rsec.%s.slc" % b), r, s, o, role="resamp-" + b,
                                 product="coregistered secondary, %s band" % b, **labels))
    steps += _products_of_swath(pair, variant, r, d, ref_image, rsec, options)
    return steps, ref_image, rsec


def pair_chain(reference, secondary, options, layout):
    """The steps of one pair (with the shared steps of the reference it
    uses): a list of Steps, their deps filled in by the graph."""
    pair = secondary.name
    if secondary.offsets == ESTIMATE or isinstance(secondary.offsets, str):
        # HOOK(offsets): a step of varnolt offsets per subswath (its result
        # beside the products), and the burst offset and Doppler map of
        # pair_geometry read from it when the steps run (steps.LateArgs).
        raise RunError("secondary %s: offsets = %r needs offsets estimated from the data (varnolt offsets), which "
                       "this build lacks; give the offsets as [[secondary.offsets]] polynomials" %
                       (pair, secondary.offsets))
    steps = []
    for variant in variants(options):
        band = BAND_OPTIONS.get(variant, ())
        if band is None:
            raise RunError("burst_filter = \"%s\" needs varnolt mbf --band common, which this build lacks" % variant)
        refs, rsecs = [], []
        for k in range(len(reference.subswaths)):
            more, ref_image, rsec = _swath_steps(pair, variant, k, reference, secondary, options, layout, band)
            steps += more
            refs.append(ref_image)
            rsecs.append(rsec)
        if len(refs) > 1:
            owner = pair if variant != "off" else None
            mosaic = dict(swaths=reference.subswaths, merge=options.merge, edge=options.mosaic_edge, variant=variant)
            # The host's mosaic reads plain rasters: a scene's own raster
            # behind a header or in big-endian order is not mosaicked.
            if all(_plain(im) for im in refs):
                steps.append(_mosaic(layout.key(owner, variant) + "mosaic-reference", refs,
                                     os.path.join(layout.dir(owner, variant), "ref.mosaic.slc"), pair=owner,
                                     role="mosaic-reference", product="reference mosaic", **mosaic))
            steps.append(_mosaic(layout.key(pair, variant) + "mosaic-secondary", rsecs,
                                 os.path.join(layout.dir(pair, variant), "rsec.mosaic.slc"), pair=pair,
                                 role="mosaic-secondary", product="coregistered secondary mosaic", **mosaic))
        steps += _products_of_pair(pair, variant, layout.dir(pair, variant), options)
    return steps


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
