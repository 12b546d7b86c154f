"""The processors on numpy arrays: arrays in, arrays out.

    import numpy as np
    import varnolt.arrays as va

    slc = ...                                   # complex64, lines x samples
    ml = va.look(slc, range_looks=5, azimuth_looks=1)
    low, high = va.rg_filter(slc, [(0.3, -0.3), (0.3, 0.3)])

Each function writes its arrays as raster files (with their VRT sidecars)
into a private directory, runs the file function of the same name in
varnolt (so the host checks, refuses and reports exactly as it does for
files), reads the outputs back into new arrays and removes the directory
and everything in it, whether the call succeeded or not. A refused call
raises ValueError, a failed one ProcessorError, as the file functions do;
their texts name the temporary files.

The keywords are those of the file functions, less the ones an array
already answers: the input's width, length, sample type and input form
(big_endian, image_offset, line_offset) come from the array, and there
is no vrt (the outputs are arrays). Each function's documentation names
what else differs.

Sample types. Images of complex samples (rg_filter, resamp, mbf,
extract_burst, mosaic, interferogram, coherence) are processed as complex64, the library's type for
them: a complex array of another precision is converted to complex64 (the
processors compute in single precision anyway); an array of real or
integer samples is refused with ValueError. look keeps the array's type,
which must be one of the six sample types (int8, int32, float32, float64,
complex64, complex128). Arrays of either byte order, and views that are not
contiguous, are accepted; results are native (little-endian), contiguous
and the caller's own (copies, not maps of files).

Where the files go. In /dev/shm, a file system in memory, when it is there
and has room for the inputs and the expected outputs (checked with statvfs
before anything is written); else in the temporary directory (TMPDIR, see
tempfile.gettempdir). When neither has room, OSError (ENOSPC) is raised
before anything is written. VARNOLT_SHM_DIR names another directory to use
in place of /dev/shm.
"""

import contextlib
import errno
import os
import shutil
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

from . import processors, products
from ._child import ProcessorError
from .raster import SAMPLE_TYPES, sample_type, write_raster

# ------------------------------------------------------ the scratch directory

_SHM = "/dev/shm"
# Room kept free beyond the rasters themselves: their sidecars, the
# processors' logs and the host's lock files, each a block or two.
_SLACK = 1 << 20


def _room(directory):
    """Bytes that an unprivileged writer may still store in directory, or 0
    when it is not a writable directory."""
    try:
        if not (os.path.isdir(directory) and os.access(directory, os.W_OK | os.X_OK)):
            return 0
        st = os.statvfs(directory)
    except OSError:
        return 0
    return st.f_bavail * st.f_frsize


def _scratch_base(nbytes):
    """The directory in which a call that writes nbytes of rasters makes its
    private directory: /dev/shm (or VARNOLT_SHM_DIR) when it has the room,
    else the temporary directory. Raises OSError (ENOSPC) when neither has."""
    need = int(nbytes) + _SLACK
    tried = []
    for base in (os.environ.get("VARNOLT_SHM_DIR") or _SHM, tempfile.gettempdir()):
        room = _room(base)
        if room >= need:
            return base
        tried.append("%s has %d" % (base, room))
    raise OSError(errno.ENOSPC, "no room for the temporary files of the call: it needs %d bytes, %s"
                  % (need, " and ".join(tried)))


@contextlib.contextmanager
def _scratch(nbytes):
    """A private directory for one call, removed with all it holds when the
    call ends, however it ends."""
    directory = tempfile.mkdtemp(prefix="varnolt-", dir=_scratch_base(nbytes))
    try:
        yield directory
    finally:
        shutil.rmtree(directory)


# ------------------------------------------------------- arrays and files


def _image(a, name):
    """a as a 2-D array of one of the six sample types."""
    a = np.asarray(a)
    if a.ndim != 2:
        raise ValueError("%s must be a 2-D array (lines x samples), got shape %r." % (name, a.shape))
    sample_type(a.dtype)  # refuses the other types
    return a


def _slc(a, name):
    """a as a 2-D complex64 array (complex arrays of other precisions are
    converted)."""
    a = np.asarray(a)
    if a.dtype.kind != "c":
        raise ValueError("%s must be an array of complex samples (complex64), got %s." % (name, a.dtype))
    return _image(a.astype(np.complex64, copy=False), name)


def _floats(a, name):
    """a as a 2-D float32 array (arrays of other real types are converted)."""
    a = np.asarray(a)
    if a.dtype.kind not in "fiu":
        raise ValueError("%s must be an array of real numbers (float32), got %s." % (name, a.dtype))
    return _image(a.astype(np.float32, copy=False), name)


def _put(directory, name, a):
    """Writes a as DIRECTORY/NAME with its sidecar; returns the path."""
    return write_raster(os.path.join(directory, name), a)


_GDAL_TYPES = {t.gdal: t for t in SAMPLE_TYPES}


def _get(path):
    """The raster file at path as a new array, in the size and sample type
    that its sidecar PATH.vrt (written by the host) gives."""
    band = None
    try:
        root = ET.parse(path + ".vrt").getroot()
        band = root.find("VRTRasterBand")
        width, lines = int(root.get("rasterXSize")), int(root.get("rasterYSize"))
        t = _GDAL_TYPES[band.get("dataType")]
    except (OSError, ET.ParseError, AttributeError, TypeError, ValueError, KeyError) as e:
        raise ProcessorError("the sidecar of %s does not describe it: %s\n" % (path, e), 1)
    count = width * lines
    a = np.fromfile(path, dtype=t.dtype, count=count)
    if a.size != count:
        raise ProcessorError("%s holds %d samples, fewer than the %d x %d of its sidecar\n"
                             % (path, a.size, width, lines), 1)
    return a.reshape(lines, width)


def _count(value, default):
    """value as a positive count for a size estimate, else default (the
    file function judges value itself)."""
    try:
        n = int(value)
    except (TypeError, ValueError):
        return default
    return n if n > 0 else default


def _reach(lines, azimuth_offset):
    """The mosaic lines a subswath of lines lines reaches, for a size
    estimate (the file function judges azimuth_offset itself)."""
    try:
        return lines + max(0, -int(azimuth_offset))
    except (TypeError, ValueError):
        return lines


def _single(function, inputs, output_bytes, files=None, **keywords):
    """Runs function(*input files, output file, **file keywords, **keywords)
    on arrays and returns its output as an array. inputs: name -> array,
    given as positional files; files: keyword -> array, given as files
    under that keyword. Every processor with one output goes through here."""
    files = files or {}
    nbytes = sum(a.nbytes for a in list(inputs.values()) + list(files.values())) + output_bytes
    with _scratch(nbytes) as d:
        paths = [_put(d, name, a) for name, a in inputs.items()]
        named = {key: _put(d, key, a) for key, a in files.items()}
        out = os.path.join(d, "output")
        function(*paths, out, **named, **keywords)
        return _get(out)


# -------------------------------------------------------------- processors


def look(a, range_looks=1, azimuth_looks=1, squares=False, power=False, sum=False):
    """varnolt.look on an array: windows of azimuth_looks lines by
    range_looks samples averaged into one sample (exact zeros left out).
    a: 2-D array of one of the six sample types; the result has the same
    type, a.shape[0] // azimuth_looks lines and a.shape[1] // range_looks
    samples. squares, power, sum: as for varnolt.look."""
    a = _image(a, "a")
    return _single(processors.look, {"input": a}, a.nbytes, width=a.shape[1], dtype=a.dtype,
                   range_looks=range_looks, azimuth_looks=azimuth_looks, squares=squares, power=power, sum=sum)


def rg_filter(a, bands, filter_length=65, fft_length=1024, beta=1.0, keep_fc=False, range_offset=0.0):
    """varnolt.rg_filter on an array: the complex image a split into range
    sub-bands. bands: sequence of (bandwidth, centre) per sub-band, both
    fractions of the range sampling rate (for the file function, each
    (name, bandwidth, centre)). Returns a list of complex64 arrays of a's
    shape, one per band in the order given. The other keywords are
    varnolt.rg_filter's."""
    a = _slc(a, "a")
    try:
        bands = [tuple(b) for b in bands]
    except TypeError:
        raise ValueError("bands must be a sequence of (bandwidth, centre) pairs, got %r." % (bands,))
    if any(len(b) != 2 for b in bands):
        raise ValueError("bands must be a sequence of (bandwidth, centre) pairs, got %r." % (bands,))
    with _scratch((len(bands) + 1) * a.nbytes) as d:
        src = _put(d, "input", a)
        outputs = [(os.path.join(d, "band%d" % (k + 1)), bw, fc) for k, (bw, fc) in enumerate(bands)]
        processors.rg_filter(src, outputs, width=a.shape[1], filter_length=filter_length, fft_length=fft_length,
                             beta=beta, keep_fc=keep_fc, range_offset=range_offset)
        return [_get(name) for name, _, _ in outputs]


def resamp(a, *, prf, reference_width=None, reference_length=None, doppler=(0.0, 0.0, 0.0, 0.0), range_poly=None,
           azimuth_poly=None, azimuth_origin=0.0, range_offsets=None, azimuth_offsets=None, verbose=False):
    """varnolt.resamp on an array: the secondary complex image a resampled
    onto the reference grid of reference_length x reference_width (default
    a's shape). range_offsets, azimuth_offsets: optional arrays of offsets
    on that grid (in place of the file function's range_offset_file and
    azimuth_offset_file; real numbers, converted to float32), added to the
    polynomials. Returns a complex64 array of the reference grid. The other
    keywords are varnolt.resamp's."""
    a = _slc(a, "a")
    grid = (_count(reference_length, a.shape[0]), _count(reference_width, a.shape[1]))
    files = {}
    for key, name, value in (("range_offset_file", "range_offsets", range_offsets),
                             ("azimuth_offset_file", "azimuth_offsets", azimuth_offsets)):
        if value is None:
            continue
        files[key] = _floats(value, name)
        if files[key].shape != grid:
            raise ValueError("%s has shape %r; the reference grid is %r (lines x samples)."
                             % (name, files[key].shape, grid))
    return _single(processors.resamp, {"input": a}, grid[0] * grid[1] * np.dtype(np.complex64).itemsize, files,
                   width=a.shape[1], prf=prf, reference_width=reference_width, reference_length=reference_length,
                   doppler=doppler, range_poly=range_poly, azimuth_poly=azimuth_poly, azimuth_origin=azimuth_origin,
                   verbose=verbose)


def mbf(a, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_offset, burst_start, fm_rate, doppler,
        doppler_other, band="bursts"):
    """varnolt.mbf on an array: the burst-mode complex image a filtered in
    azimuth to the band it shares with the other acquisition. Returns a
    complex64 array of a's shape. The keywords are varnolt.mbf's."""
    a = _slc(a, "a")
    return _single(processors.mbf, {"input": a}, a.nbytes, width=a.shape[1], prf=prf,
                   bandwidth_fraction=bandwidth_fraction, burst_length=burst_length, burst_gap=burst_gap,
                   burst_offset=burst_offset, burst_start=burst_start, fm_rate=fm_rate, doppler=doppler,
                   doppler_other=doppler_other, band=band)


def extract_burst(a, *, prf, bandwidth_fraction, burst_length, burst_gap, burst_start, fm_rate,
                  doppler=(0.0, 0.0, 0.0, 0.0), output_spacing=1.0, grid_offset=0.0):
    """varnolt.extract_burst on an array: the bursts of the full-aperture
    burst-mode complex image a. Returns a list of complex64 arrays, one per
    burst in the order of the file function's burst files, each of a's
    width. A call in which no burst fits is refused (ValueError). The
    keywords are varnolt.extract_burst's."""
    a = _slc(a, "a")
    # The bursts' lines are not known before the call: room for twice the
    # input's lines at the output spacing, as bursts may overlap in lines.
    try:
        spacing = min(float(output_spacing), 1.0)
    except (TypeError, ValueError):
        spacing = 1.0
    output_bytes = 2 * a.nbytes / spacing if spacing > 0.01 else 200 * a.nbytes
    with _scratch(a.nbytes + output_bytes) as d:
        src = _put(d, "input", a)
        written = processors.extract_burst(src, os.path.join(d, "burst"), width=a.shape[1], prf=prf,
                                           bandwidth_fraction=bandwidth_fraction, burst_length=burst_length,
                                           burst_gap=burst_gap, burst_start=burst_start, fm_rate=fm_rate,
                                           doppler=doppler, output_spacing=output_spacing, grid_offset=grid_offset)
        return [_get(os.path.join(d, name)) for name in written]


def mosaic(subswaths, width=None, length=None, *, merge="nearest", edge=0):
    """varnolt.mosaic on arrays: adjacent subswaths, in range order, merged
    line by line into one complex64 array. subswaths: sequence of
    (array, range_offset, azimuth_offset) or (array, range_offset,
    azimuth_offset, phase), one per subswath (for the file function, each
    (file, width, ...); here the width is the array's). width, length, merge
    and edge are varnolt.mosaic's; the overlap files are not offered."""
    what = "(array, range_offset, azimuth_offset[, phase])"
    try:
        items = [tuple(s) for s in subswaths]
    except TypeError:
        raise ValueError("subswaths must be a sequence of %s tuples, got %r." % (what, subswaths))
    for k, s in enumerate(items):
        if len(s) not in (3, 4):
            raise ValueError("subswath %d must be %s, got a tuple of %d." % (k, what, len(s)))
    arrays = [_slc(s[0], "the array of subswath %d" % k) for k, s in enumerate(items)]
    # At most the subswaths' widths side by side, and the furthest line
    # any reaches (its line 0 lies on mosaic line -azimuth_offset).
    lines = _count(length, max((_reach(a.shape[0], s[2]) for a, s in zip(arrays, items)), default=0))
    samples = _count(width, sum(a.shape[1] for a in arrays))
    nbytes = sum(a.nbytes for a in arrays) + lines * samples * np.dtype(np.complex64).itemsize
    with _scratch(nbytes) as d:
        specs = []
        for k, (a, s) in enumerate(zip(arrays, items)):
            specs.append((_put(d, "subswath%d" % (k + 1), a), a.shape[1]) + s[1:])
        out = os.path.join(d, "output")
        processors.mosaic(out, specs, width, length, merge=merge, edge=edge)
        return _get(out)


def _pair(reference, secondary):
    """Two complex images of one shape, as complex64."""
    r, s = _slc(reference, "reference"), _slc(secondary, "secondary")
    if r.shape != s.shape:
        raise ValueError("reference and secondary must have one shape, got %r and %r." % (r.shape, s.shape))
    return r, s


def interferogram(reference, secondary, range_looks=1, azimuth_looks=1):
    """varnolt.interferogram on arrays: reference times the conjugate of
    secondary (complex images of one shape), the mean of the non-zero
    products over windows of azimuth_looks lines by range_looks samples.
    Returns a complex64 array of lines // azimuth_looks x samples //
    range_looks."""
    r, s = _pair(reference, secondary)
    return _single(products.interferogram, {"reference": r, "secondary": s}, r.nbytes, width=r.shape[1],
                   range_looks=range_looks, azimuth_looks=azimuth_looks)


def coherence(reference, secondary, range_window=5, azimuth_window=5, decimate=False):
    """varnolt.coherence on arrays: the coherence of two complex images of
    one shape over windows of azimuth_window lines by range_window samples,
    sliding (odd sizes; the result has their shape) or, with decimate, one
    per window. Returns a float32 array, 0 where a window has no pair of
    non-zero samples."""
    r, s = _pair(reference, secondary)
    return _single(products.coherence, {"reference": r, "secondary": s}, r.nbytes // 2, width=r.shape[1],
                   range_window=range_window, azimuth_window=azimuth_window, decimate=decimate)
