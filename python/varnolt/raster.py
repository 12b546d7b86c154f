"""Rasters as numpy arrays: the six sample types, memory maps of
headerless raster files and writing them with their GDAL VRT sidecar."""

import os
import tempfile
from xml.sax.saxutils import escape

import numpy as np


class SampleType:
    """One of the six sample types of the library's rasters."""

    def __init__(self, code, cli_name, dtype, gdal):
        self.code = code          # the library's datatype code
        self.cli_name = cli_name  # the command-line host's --type name
        self.dtype = np.dtype(dtype).newbyteorder("<")
        self.gdal = gdal          # GDAL data type of the VRT band

    def __repr__(self):
        return "SampleType(%d, %r, %s)" % (self.code, self.cli_name, self.dtype.name)


SAMPLE_TYPES = (
    SampleType(0, "char", "int8", "Byte"),  # SIGNEDBYTE in the VRT
    SampleType(1, "int", "int32", "Int32"),
    SampleType(2, "float", "float32", "Float32"),
    SampleType(3, "double", "float64", "Float64"),
    SampleType(4, "fcomplex", "complex64", "CFloat32"),
    SampleType(5, "dcomplex", "complex128", "CFloat64"),
)


def sample_type(dtype):
    """The SampleType of a numpy dtype (or its name) or a command-line type
    name ('char', 'int', 'float', 'double', 'fcomplex', 'dcomplex').
    Raises ValueError for any other type."""
    if isinstance(dtype, SampleType):
        return dtype
    if isinstance(dtype, str):
        for t in SAMPLE_TYPES:
            if dtype == t.cli_name:
                return t
    try:
        d = np.dtype(dtype)
    except TypeError:
        d = None
    if d is not None:
        for t in SAMPLE_TYPES:
            if d.kind == t.dtype.kind and d.itemsize == t.dtype.itemsize:
                return t
    names = ", ".join("%s (%s)" % (t.dtype.name, t.cli_name) for t in SAMPLE_TYPES)
    raise ValueError("sample type %r is not supported; use one of %s." % (dtype, names))


def _positive_int(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError("%s must be a positive integer, got %r." % (name, value))
    return int(value)


def _xml(text):
    return escape(str(text), {'"': "&quot;"})


def vrt_document(width, length, bands, metadata=()):
    """The text of a GDAL VRT of raw bands (the same XML as the command-line
    host writes). bands: a sequence of dicts with 'type' (a sample type),
    'source' (the data file, relative to the VRT) and optionally
    'image_offset', 'line_offset' [bytes; 0: width samples], 'big_endian'
    and 'description'. metadata: (key, value) pairs of the dataset.
    Real-valued bands get NoDataValue 0 (zero is the missing sample of
    every processor); complex bands none, since GDAL would mask a complex
    sample by its real part alone."""
    lines = ['<VRTDataset rasterXSize="%d" rasterYSize="%d">' % (width, length)]
    metadata = list(metadata)
    if metadata:
        lines.append("  <Metadata>")
        lines += ['    <MDI key="%s">%s</MDI>' % (_xml(k), _xml(v)) for k, v in metadata]
        lines.append("  </Metadata>")
    for n, band in enumerate(bands, 1):
        t = sample_type(band["type"])
        pixel = t.dtype.itemsize
        lines.append('  <VRTRasterBand dataType="%s" band="%d" subClass="VRTRawRasterBand">' % (t.gdal, n))
        if band.get("description"):
            lines.append("    <Description>%s</Description>" % _xml(band["description"]))
        if t.code == 0:
            lines += ['    <Metadata domain="IMAGE_STRUCTURE">', '      <MDI key="PIXELTYPE">SIGNEDBYTE</MDI>',
                      "    </Metadata>"]
        if t.dtype.kind != "c":
            lines.append("    <NoDataValue>0</NoDataValue>")
        lines += [
            '    <SourceFilename relativeToVRT="1">%s</SourceFilename>' % _xml(band["source"]),
            "    <ImageOffset>%d</ImageOffset>" % band.get("image_offset", 0),
            "    <PixelOffset>%d</PixelOffset>" % pixel,
            "    <LineOffset>%d</LineOffset>" % (band.get("line_offset") or pixel * width),
            "    <ByteOrder>%s</ByteOrder>" % ("MSB" if band.get("big_endian") else "LSB"),
            "  </VRTRasterBand>",
        ]
    lines.append("</VRTDataset>")
    return "\n".join(lines) + "\n"


def vrt_text(raster, width, dtype, length, metadata=()):
    """The GDAL VRT that describes a plain raster file of one band beside
    it (the same XML as the command-line host writes)."""
    return vrt_document(width, length, [{"type": dtype, "source": os.path.basename(raster)}], metadata)


def _umask():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    m = os.umask(0)
    os.umask(m)
    return m


def _replace(path, write):
    """Writes a file whole or not at all: write(f) fills a temporary beside
    it (.NAME.varnolt-...), which is renamed onto the name only when it is
    complete. A replaced file keeps its mode, a symbolic link is written
    through to its target, and a memory map of the earlier file stays
    valid (the rename replaces the name, not the pages)."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    directory, name = os.path.split(target)
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o666 & ~_umask()
    fd, temp = tempfile.mkstemp(prefix="." + name + ".varnolt-", dir=directory or ".")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_vrt(raster, width, dtype):
    """Writes RASTER.vrt next to a headerless raster of `width` samples per
    line (whole or not at all); its length is the whole lines the file
    holds. Returns the VRT's path."""
    width = _positive_int("width", width)
    pixel = sample_type(dtype).dtype.itemsize
    raster = os.fspath(raster)
    length = os.path.getsize(raster) // (pixel * width)
    path = raster + ".vrt"
    text = vrt_text(raster, width, dtype, length).encode("utf-8")
    _replace(path, lambda f: f.write(text))
    return path


def open_raster(path, width, dtype="complex64", mode="r", image_offset=0, line_offset=None, big_endian=False):
    """A headerless raster file as a numpy.memmap of shape (lines, width).

    path: the raster file; width: samples per line; dtype: one of the six
    sample types, as a numpy dtype (int8, int32, float32, float64, complex64,
    complex128) or a command-line name (char, int, float, double, fcomplex,
    dcomplex). lines is the number of whole lines in the file (bytes after
    the last whole line are ignored). mode: 'r' read-only, 'r+' read-write,
    'c' copy-on-write.

    The input form of the complex image file is understood too: a header of
    image_offset bytes, line_offset bytes from one line start to the next
    (default: width samples, no trailer) and big-endian samples; with a
    trailer the result is a strided view of the memory map.

    A file without a single whole line gives an empty array of shape
    (0, width) (a memory map cannot be empty).
    """
    width = _positive_int("width", width)
    t = sample_type(dtype)
    if isinstance(image_offset, bool) or int(image_offset) != image_offset or image_offset < 0:
        raise ValueError("image_offset must be a non-negative number of bytes, got %r." % (image_offset,))
    image_offset = int(image_offset)
    d = t.dtype.newbyteorder(">" if big_endian else "<")
    row = d.itemsize * width
    if line_offset is None:
        line_offset = row
    if isinstance(line_offset, bool) or int(line_offset) != line_offset or line_offset < row:
        raise ValueError("line_offset must be at least the %d bytes of one line, got %r." % (row, line_offset))
    line_offset = int(line_offset)
    size = os.path.getsize(path)
    lines = 0 if size < image_offset + row else (size - image_offset - row) // line_offset + 1
    if lines == 0:
        return np.zeros((0, width), dtype=d)
    if line_offset == row:
        return np.memmap(path, dtype=d, mode=mode, offset=image_offset, shape=(lines, width))
    raw = np.memmap(path, dtype=np.uint8, mode=mode, offset=image_offset,
                    shape=((lines - 1) * line_offset + row,))
    # Lines of `row` bytes, line_offset apart; each line is contiguous, so
    # the byte view can be read as samples.
    return np.lib.stride_tricks.as_strided(raw, shape=(lines, row), strides=(line_offset, 1)).view(d)


def write_raster(path, array, vrt=True):
    """Writes a 2-D array (lines x samples; a 1-D array is one line) as a
    plain raster file: no header, lines one after another, little-endian
    samples. The array must hold one of the six sample types. With vrt
    (default) the GDAL VRT sidecar PATH.vrt is written next to it. Each file
    is written whole through a temporary and a rename, so that the array
    may be a memory map of the file it replaces. Returns the path."""
    a = np.asarray(array)
    if a.ndim == 1:
        a = a.reshape(1, -1)
    if a.ndim != 2 or a.shape[1] < 1:
        raise ValueError("array must be 2-D (lines x samples) with at least one sample per line, got shape %r."
                         % (a.shape,))
    t = sample_type(a.dtype)
    path = os.fspath(path)
    _replace(path, lambda f: np.ascontiguousarray(a, dtype=t.dtype).tofile(f))
    if vrt:
        write_vrt(path, a.shape[1], t)
    return path
