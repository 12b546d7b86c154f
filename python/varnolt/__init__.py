"""varnolt: the processors of libvarnolt from Python.

Batch processors for single-look complex SAR images (burst-mode aware):

    look, rg_filter, resamp, mbf, extract_burst, mosaic, offsets

and the products of a coregistered pair, with quick-look pictures:

    interferogram, coherence, quicklook

The offsets of a secondary image against a reference (coregistration):
offsets(reference, secondary, output, ...) returns the result as an
OffsetsResult (read_offsets reads a result file), and
resamp(..., offsets=...) takes it.

Each processor call runs the command-line host varnolt as a child process,
so the command line and Python check calls by one set of rules: a refused
call raises ValueError with the host's reason and creates nothing; outputs
appear whole when the call succeeded and not at all when it failed, which
raises ProcessorError (with the library's message and exit status) and the
interpreter goes on. The library's output (parameter echoes, progress) is
passed through as it comes.

Rasters as numpy arrays: open_raster, write_raster, write_vrt. Filter
design on arrays: bandpass_filter, sinc, kaiser, kaiser2, kernel_table,
bessi0, normalize_kernel, next_pow2 (through the library's C interface with
ctypes). The processors with their exact C parameters and the library's own
behaviour: varnolt.raw. The processors on numpy arrays, arrays in and
arrays out: varnolt.arrays. Scene files (one TOML file per acquisition):
load_scene, write_scene. Stacks of acquisitions: varnolt.stack.

The host is found through VARNOLT_CLI, next to this package, where 'make
install' put it, or on PATH; the library through VARNOLT_LIBRARY (the path
of libvarnolt.so), next to this package, or where 'make install' put it.
"""

from ._child import ProcessorError
from ._host import HostNotFoundError, host_path
from ._library import LibraryNotFoundError, library, library_path
from .core import bandpass_filter, bessi0, kaiser, kaiser2, kernel_table, next_pow2, normalize_kernel, sinc
from .offsets_result import OffsetsResult, read_offsets
from .processors import MERGE_MODES, extract_burst, look, mbf, mosaic, offsets, resamp, rg_filter
from .products import coherence, interferogram, quicklook
from .raster import SAMPLE_TYPES, open_raster, sample_type, write_raster, write_vrt
from .scene import Scene, SceneError, load_scene, write_scene
from . import arrays, raw

__version__ = "0.1.0"

__all__ = [
    "ProcessorError", "LibraryNotFoundError", "library", "library_path", "HostNotFoundError", "host_path",
    "look", "rg_filter", "resamp", "mbf", "extract_burst", "mosaic", "offsets", "OffsetsResult", "read_offsets",
    "MERGE_MODES", "interferogram", "coherence", "quicklook",
    "open_raster", "write_raster", "write_vrt", "sample_type", "SAMPLE_TYPES",
    "bandpass_filter", "sinc", "kaiser", "kaiser2", "kernel_table", "bessi0", "normalize_kernel", "next_pow2",
    "arrays", "raw",
    "Scene", "SceneError", "load_scene", "write_scene",
]
