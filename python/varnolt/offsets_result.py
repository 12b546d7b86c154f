"""The result file of varnolt offsets (format "varnolt offsets", version 1),
as the command-line host writes it: resamp's two fitted polynomials, the
azimuth origin, the fit's figures, the parameters, the coarse pass and the
table of windows (docs/offsets.md describes every member).

read_offsets(path) gives it as an OffsetsResult: the polynomials as lists
of ten floats, the table as numpy arrays of the grid's shape (rows along
azimuth, columns along range), values a window lacks as NaN. varnolt.offsets
returns one; varnolt.resamp(..., offsets=...) takes one or the file's name.
"""

import json
import os
from dataclasses import dataclass

import numpy as np

FORMAT = "varnolt offsets"
VERSION = 1
# What became of a window, in the order of the library's flags.
FLAGS = ("kept", "outside", "missing", "no_peak", "low_snr", "low_coherence", "residual")
# The table's numeric columns: centre (reference sample x, line y), measured
# offsets, snr, coherence, residuals against the fit.
COLUMNS = ("x", "y", "rgoff", "azoff", "snr", "coherence", "rgres", "azres")


def _poly(c, x, y):
    """resamp's ten-term polynomial at (x, y), in double."""
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    return (c[0] + c[1] * x + c[2] * y + c[3] * x * y + c[4] * x * x + c[5] * y * y + c[6] * x * y * y +
            c[7] * x * x * y + c[8] * x ** 3 + c[9] * y ** 3)


@dataclass
class OffsetsResult:
    """A result of varnolt offsets.

    path: the file. rgcoef, azcoef: resamp's ten coefficients (floats;
    resamp takes them rounded to single precision) in x = reference sample
    and y = reference line - azpos_off. nterms: the terms fitted.
    reference, secondary: {'file', 'width', 'length'} of the images
    measured. fit: the final fit's counts ('windows', 'kept', 'outside',
    'missing', 'no_peak', 'low_snr', 'low_coherence', 'residual'), 'fits'
    (each fit's windows and rejections), 'rms' and 'sigma' ({'range',
    'azimuth'}). parameters: mode, window, search, grid, thresholds, initial
    offsets. coarse: the coarse pass of mode 'complex', or None.
    residual_files: (range, azimuth) offset files, resolved against the
    result file's directory, or None. windows: 'x', 'y', 'rgoff', 'azoff',
    'snr', 'coherence', 'rgres', 'azres' (float arrays, NaN where a window
    lacks the value), 'flag' (names, see FLAGS) and 'step' (the fit that
    rejected a window by its residual, else 0), each of shape (rows,
    columns) of the grid.
    """

    path: str
    rgcoef: list
    azcoef: list
    azpos_off: float
    nterms: int
    reference: dict
    secondary: dict
    fit: dict
    parameters: dict
    coarse: object
    residual_files: object
    windows: dict

    def offsets_at(self, x, y):
        """The fitted (range, azimuth) offsets at reference sample x and
        reference line y (azpos_off is subtracted here), in double."""
        y = np.asarray(y, dtype=float) - self.azpos_off
        return _poly(self.rgcoef, x, y), _poly(self.azcoef, x, y)


def _resolved(name, path):
    return name if os.path.isabs(name) else os.path.join(os.path.dirname(path), name)


def read_offsets(path):
    """Reads a result file of varnolt offsets; ValueError when it is not one
    of the version this package reads."""
    path = os.fsdecode(os.fspath(path))
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise ValueError("%s is not a JSON document" % path) from None
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise ValueError('%s is not a varnolt offsets result (it has no "format": "%s")' % (path, FORMAT))
    if doc.get("version") != VERSION:
        raise ValueError("%s has format version %s; this varnolt reads version %d" % (path, doc.get("version"),
                                                                                    VERSION))
    grid = doc["parameters"]["grid"]
    shape = (grid["azimuth"], grid["range"])
    table = doc["windows"]
    windows = {name: np.array([np.nan if v is None else v for v in table[name]], dtype=float).reshape(shape)
               for name in COLUMNS}
    windows["flag"] = np.array(table["flag"], dtype=str).reshape(shape)
    windows["step"] = np.array(table["step"], dtype=int).reshape(shape)
    files = doc["residual_files"]
    return OffsetsResult(path=path, rgcoef=[float(c) for c in doc["rgcoef"]], azcoef=[float(c) for c in doc["azcoef"]],
                   azpos_off=float(doc["azpos_off"]), nterms=int(doc["nterms"]), reference=doc["reference"],
                   secondary=doc["secondary"], fit=doc["fit"], parameters=doc["parameters"], coarse=doc["coarse"],
                   residual_files=None if files is None else (_resolved(files["range"], path),
                                                              _resolved(files["azimuth"], path)),
                   windows=windows)
