"""Scene files: one small TOML file per acquisition with its raster
geometry and timing (docs/scene-files.md describes the format).

    scene = load_scene("20230331.scene.toml")
    sw = scene.subswaths[0]
    sw.width, sw.line_rate_hz, sw.burst_start_line, sw.doppler
    write_scene(scene, "copy.scene.toml")

A file that is not TOML is refused with the line of the fault; a missing
field, a field of the wrong type or out of its range, and an unknown field
are named. Every check lives here, once; the cases of
tests/data/scene_cases/ hold what each reader must accept and refuse.
"""

import dataclasses
import math
import os
import tomllib
from dataclasses import dataclass, field
from typing import Optional, Tuple

from .raster import SAMPLE_TYPES, _replace

FORMAT_VERSION = 1
SPEED_OF_LIGHT = 299792458.0  # [m/s]
POLYNOMIAL_VARIABLES = ("range_sample",)
POLYNOMIAL_TERMS = 4
BYTE_ORDERS = ("little", "big")
SAMPLE_BYTES = {t.cli_name: t.dtype.itemsize for t in SAMPLE_TYPES}


class SceneError(ValueError):
    """A scene file that cannot be used; the text names the file, the
    subswath and the field (or the line of a TOML fault)."""

    def __init__(self, path, message):
        super().__init__("scene file %s: %s" % (path, message))
        self.path = path
        self.message = message


@dataclass(frozen=True)
class Polynomial:
    """A cubic in `variable` (the range sample index i of the swath's own
    lines, 0 at its first sample): c0 + c1*i + c2*i^2 + c3*i^3."""

    coefficients: Tuple[float, float, float, float]
    variable: str = "range_sample"

    def __call__(self, i):
        c0, c1, c2, c3 = self.coefficients
        return c0 + i * (c1 + i * (c2 + i * c3))


@dataclass(frozen=True)
class Swath:
    """One raster of an acquisition (the whole image, or one subswath)
    with its timing. Positions are samples and lines of this raster, line
    0 its first line; one line lasts 1 / line_rate_hz seconds."""

    file: str  # as written in the scene file: relative to its directory, or absolute
    width: int  # samples per line
    length: int  # lines
    line_rate_hz: float  # lines per second of the image (the azimuth sampling rate)
    range_sampling_rate_hz: float
    range_bandwidth_hz: float
    carrier_frequency_hz: float
    doppler: Polynomial  # Doppler centroid [Hz]
    swath: str = ""  # its name, e.g. "IW1"
    sample_type: str = "fcomplex"
    byte_order: str = "little"
    header_bytes: int = 0  # bytes before the first line
    line_bytes: Optional[int] = None  # bytes from one line to the next; None: width * sample size
    radar_prf_hz: Optional[float] = None  # the radar's pulse repetition frequency, not the line rate
    fm_rate: Optional[Polynomial] = None  # azimuth FM rate [Hz/s], negative
    bandwidth_fraction: Optional[float] = None  # processed azimuth bandwidth / line rate
    burst_length_lines: Optional[float] = None
    burst_gap_lines: Optional[float] = None
    burst_start_line: Optional[float] = None  # start line of any one burst
    mosaic_range_offset: int = 0  # sample 0 lies at sample -offset of the previous subswath
    mosaic_azimuth_offset: int = 0  # line 0 lies on mosaic line -offset

    @property
    def burst_mode(self):
        return self.burst_length_lines is not None

    @property
    def wavelength_m(self):
        return SPEED_OF_LIGHT / self.carrier_frequency_hz

    @property
    def line_time_s(self):
        return 1.0 / self.line_rate_hz

    def _seconds(self, lines):
        return None if lines is None else lines / self.line_rate_hz

    @property
    def burst_length_s(self):
        return self._seconds(self.burst_length_lines)

    @property
    def burst_gap_s(self):
        return self._seconds(self.burst_gap_lines)

    @property
    def burst_start_s(self):
        """Start of the burst at burst_start_line, in seconds after line 0."""
        return self._seconds(self.burst_start_line)

    @property
    def burst_cycle_lines(self):
        return None if not self.burst_mode else self.burst_length_lines + self.burst_gap_lines

    @property
    def sample_bytes(self):
        return SAMPLE_BYTES[self.sample_type]

    @property
    def line_step_bytes(self):
        return self.line_bytes if self.line_bytes is not None else self.width * self.sample_bytes


@dataclass(frozen=True)
class Scene:
    """One acquisition: its subswaths in range order (one for a single
    image), an optional name and the file of a simulation's truth."""

    subswaths: Tuple[Swath, ...]
    name: str = ""
    truth: Optional[str] = None  # a file of its own, relative to the scene file's directory
    directory: str = field(default="", compare=False)  # where relative names are resolved

    def path_of(self, name):
        """A name of the scene file (a raster, the truth) as a path."""
        return os.path.join(self.directory, name) if self.directory else name

    def raster(self, k=0):
        return self.path_of(self.subswaths[k].file)

    def truth_path(self):
        return None if self.truth is None else self.path_of(self.truth)


# ------------------------------------------------------------------ reading

_TOP_ONLY = ("format_version", "name", "truth", "subswath")
# Burst timing given in lines or in seconds (from line 0): exactly one of each pair.
_TIMES = (("burst_length_lines", "burst_length_s"), ("burst_gap_lines", "burst_gap_s"),
          ("burst_start_line", "burst_start_s"))
_SWATH_KEYS = ("swath", "file", "width", "length", "sample_type", "byte_order", "header_bytes", "line_bytes",
               "line_rate_hz", "radar_prf_hz", "carrier_frequency_hz", "wavelength_m", "range_sampling_rate_hz",
               "range_bandwidth_hz", "doppler", "fm_rate", "bandwidth_fraction") + tuple(
                   k for pair in _TIMES for k in pair) + ("mosaic_range_offset", "mosaic_azimuth_offset")
_POLY_KEYS = ("variable", "coefficients")


# TOML's kinds of value, in the words of the messages (bool before int: a
# bool is an int in Python).
_KINDS = ((bool, "a boolean"), (int, "an integer"), (float, "a float"), (str, "a string"), (list, "an array"),
          (dict, "a table"))


def _kind(v):
    return next((name for t, name in _KINDS if isinstance(v, t)), "a date or time")


def _shown(v):
    """A value in a message: strings as TOML writes them, numbers as C's
    %.15g does, so that every reader can word its messages alike."""
    if isinstance(v, str):
        return _toml_string(v)
    if isinstance(v, float):
        return "%.15g" % v
    return str(v)


def _unknown(keys, allowed):
    bad = sorted(k for k in keys if k not in allowed)
    if not bad:
        return None
    names = ", ".join("'%s'" % k for k in bad)
    return ("unknown field " if len(bad) == 1 else "unknown fields ") + names


class _Reader:
    """Checks the fields of one swath: its own table, then the top level."""

    def __init__(self, where, own, top):
        self.where = where
        self.own = own
        self.top = top

    def fail(self, text):
        raise _Refusal(self.where + text)

    def has(self, key):
        return key in self.own or key in self.top

    def raw(self, key):
        return self.own[key] if key in self.own else self.top[key]

    def _get(self, key, default, required):
        if not self.has(key):
            if required:
                self.fail("missing field '%s'%s" % (key, required if isinstance(required, str) else ""))
            return default, False
        return self.raw(key), True

    def integer(self, key, least, default=None, required=True, most=None):
        v, given = self._get(key, default, required)
        if not given:
            return v
        if isinstance(v, bool) or not isinstance(v, int):
            self.fail("%s must be an integer, got %s" % (key, _kind(v)))
        if least is not None and v < least:
            self.fail("%s must be at least %d, got %d" % (key, least, v))
        if most is not None and v > most:
            self.fail("%s must be at most %d, got %d" % (key, most, v))
        return v

    def number(self, key, rule, default=None, required=True):
        v, given = self._get(key, default, required)
        if not given:
            return v
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            self.fail("%s must be a number, got %s" % (key, _kind(v)))
        x = float(v)
        if not math.isfinite(x):
            self.fail("%s must be finite, got %s" % (key, _shown(x)))
        if rule == "positive" and not x > 0:
            self.fail("%s must be positive, got %s" % (key, _shown(x)))
        if rule == "nonnegative" and not x >= 0:
            self.fail("%s must be at least 0, got %s" % (key, _shown(x)))
        if rule == "fraction" and not 0 < x <= 1:
            self.fail("%s must lie in (0, 1], got %s" % (key, _shown(x)))
        return x

    def string(self, key, choices=None, default=None, required=True):
        v, given = self._get(key, default, required)
        if not given:
            return v
        if not isinstance(v, str):
            self.fail("%s must be a string, got %s" % (key, _kind(v)))
        if choices is not None and v not in choices:
            self.fail("%s must be one of %s, got %s" % (key, ", ".join(_toml_string(c) for c in choices), _shown(v)))
        return v

    def polynomial(self, key, required=True):
        v, given = self._get(key, None, required)
        if not given:
            return None
        if not isinstance(v, dict):
            self.fail("%s must be a table with variable and coefficients, got %s" % (key, _kind(v)))
        bad = _unknown(v, _POLY_KEYS)
        if bad:
            self.fail("%s: %s" % (key, bad))
        sub = _Reader(self.where + key + ": ", v, {})
        variable = sub.string("variable", POLYNOMIAL_VARIABLES)
        c = sub.raw("coefficients") if sub.has("coefficients") else sub.fail("missing field 'coefficients'")
        if not isinstance(c, list):
            sub.fail("coefficients must be an array of numbers, got %s" % _kind(c))
        if not 1 <= len(c) <= POLYNOMIAL_TERMS:
            sub.fail("coefficients must hold 1 to %d numbers (c0 first), got %d" % (POLYNOMIAL_TERMS, len(c)))
        out = []
        for n, x in enumerate(c):
            if isinstance(x, bool) or not isinstance(x, (int, float)):
                sub.fail("coefficient c%d must be a number, got %s" % (n, _kind(x)))
            if not math.isfinite(x):
                sub.fail("coefficient c%d must be finite, got %s" % (n, _shown(float(x))))
            out.append(float(x))
        return Polynomial(tuple(out + [0.0] * (POLYNOMIAL_TERMS - len(out))), variable)

    def one_of(self, a, b, rule, required=True):
        """A quantity given as a or as b (exactly one): (value, which).
        A subswath's own value, in either form, wins over the top level's."""
        for table in (self.own, self.top):
            if a in table and b in table:
                self.fail("give %s or %s, not both" % (a, b))
        if b in self.own or (b in self.top and a not in self.own):
            return self.number(b, rule), b
        if required or self.has(a):
            return self.number(a, rule, required=" (or %s)" % b if required else False), a
        return None, None


class _Refusal(Exception):
    pass


def _swath(where, own, top, index):
    r = _Reader(where, own, top)
    name = r.string("swath", default="sw%d" % (index + 1), required=False)
    file = r.string("file")
    if not file:
        r.fail("file must not be empty")
    width = r.integer("width", 1)
    length = r.integer("length", 1)
    sample_type = r.string("sample_type", tuple(SAMPLE_BYTES), default="fcomplex", required=False)
    byte_order = r.string("byte_order", BYTE_ORDERS, default="little", required=False)
    header_bytes = r.integer("header_bytes", 0, default=0, required=False)
    line_bytes = r.integer("line_bytes", 1, required=False)
    line_rate = r.number("line_rate_hz", "positive")
    radar_prf = r.number("radar_prf_hz", "positive", required=False)
    carrier, given = r.one_of("carrier_frequency_hz", "wavelength_m", "positive")
    if given == "wavelength_m":
        carrier = SPEED_OF_LIGHT / carrier
    fs = r.number("range_sampling_rate_hz", "positive")
    bw = r.number("range_bandwidth_hz", "positive")
    doppler = r.polynomial("doppler")
    fm_rate = r.polynomial("fm_rate", required=False)
    fraction = r.number("bandwidth_fraction", "fraction", required=False)
    times = []
    for (lines, seconds), rule in zip(_TIMES, ("positive", "nonnegative", None)):
        v, which = r.one_of(lines, seconds, rule, required=False)
        times.append((v * line_rate if which == seconds else v, which))
    mosaic_rg = r.integer("mosaic_range_offset", None, default=0, required=False, most=0)
    mosaic_az = r.integer("mosaic_azimuth_offset", None, default=0, required=False, most=0)

    given = [t for t in times if t[1] is not None]
    if given and len(given) < len(times):
        missing = next(pair[0] for pair, t in zip(_TIMES, times) if t[1] is None)
        r.fail("missing field '%s' (a burst-mode swath gives burst length, gap and start)" % missing)
    if given:
        if fraction is None:
            r.fail("missing field 'bandwidth_fraction' (a burst-mode swath needs it)")
        if fm_rate is None:
            r.fail("missing field 'fm_rate' (a burst-mode swath needs it)")
    if line_bytes is not None and line_bytes < width * SAMPLE_BYTES[sample_type]:
        r.fail("line_bytes %d is less than one line of %d %s samples (%d bytes)" %
               (line_bytes, width, sample_type, width * SAMPLE_BYTES[sample_type]))
    if bw > fs:
        r.fail("range_bandwidth_hz exceeds range_sampling_rate_hz (%s > %s)" % (_shown(bw), _shown(fs)))
    return Swath(file=file, width=width, length=length, line_rate_hz=line_rate, range_sampling_rate_hz=fs,
                 range_bandwidth_hz=bw, carrier_frequency_hz=carrier, doppler=doppler, swath=name,
                 sample_type=sample_type, byte_order=byte_order, header_bytes=header_bytes, line_bytes=line_bytes,
                 radar_prf_hz=radar_prf, fm_rate=fm_rate, bandwidth_fraction=fraction,
                 burst_length_lines=times[0][0], burst_gap_lines=times[1][0], burst_start_line=times[2][0],
                 mosaic_range_offset=mosaic_rg, mosaic_azimuth_offset=mosaic_az)


def _scene_from_dict(doc, directory=""):
    """A Scene from the parsed TOML document; raises _Refusal."""
    r = _Reader("", doc, {})
    if "format_version" not in doc:
        r.fail("missing field 'format_version' (this varnolt reads version %d)" % FORMAT_VERSION)
    version = doc["format_version"]
    if isinstance(version, bool) or not isinstance(version, int):
        r.fail("format_version must be an integer, got %s" % _kind(version))
    if version != FORMAT_VERSION:
        r.fail("format_version %d is not supported (this varnolt reads version %d)" % (version, FORMAT_VERSION))
    bad = _unknown(doc, _TOP_ONLY + _SWATH_KEYS)
    if bad:
        r.fail(bad)
    name = r.string("name", default="", required=False)
    truth = r.string("truth", required=False)
    if truth == "":
        r.fail("truth must not be empty")
    top = {k: v for k, v in doc.items() if k not in _TOP_ONLY}
    if "subswath" not in doc:
        swaths = [_swath("", top, {}, 0)]
    else:
        tables = doc["subswath"]
        if not isinstance(tables, list) or not tables or not all(isinstance(t, dict) for t in tables):
            r.fail("subswath must be an array of tables ([[subswath]]), one or more")
        swaths = []
        for k, t in enumerate(tables):
            where = "subswath %d: " % (k + 1)
            bad = _unknown(t, _SWATH_KEYS)
            if bad:
                raise _Refusal(where + bad)
            swaths.append(_swath(where, t, top, k))
        seen = set()
        for k, s in enumerate(swaths):
            if s.swath in seen:
                r.fail("subswath %d: swath name %s is used twice" % (k + 1, _toml_string(s.swath)))
            seen.add(s.swath)
    return Scene(subswaths=tuple(swaths), name=name, truth=truth, directory=directory)


def load_scene(path):
    """Reads and checks a scene file; raises SceneError naming the fault.
    Relative names in it are relative to the file's own directory."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SceneError(path, "cannot be read: %s" % (e.strerror or e)) from None
    try:
        doc = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise SceneError(path, "is not valid TOML: not UTF-8 text (at line %d)" % line) from None
    except tomllib.TOMLDecodeError as e:
        raise SceneError(path, "is not valid TOML: %s" % e) from None
    directory = os.path.dirname(os.path.abspath(path))
    try:
        scene = _scene_from_dict(doc, directory)
    except _Refusal as e:
        raise SceneError(path, str(e)) from None
    if not scene.name:
        base = os.path.basename(path)
        scene = dataclasses.replace(scene, name=base[:-len(".scene.toml")] if base.endswith(".scene.toml") else
                                    os.path.splitext(base)[0])
    return scene


def load_truth(scene):
    """The simulation's truth of a scene (its own TOML file) as a dict, or
    None when the scene has none."""
    p = scene.truth_path()
    if p is None:
        return None
    try:
        with open(p, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise SceneError(p, "cannot be read: %s" % (e.strerror or e)) from None
    except tomllib.TOMLDecodeError as e:
        raise SceneError(p, "is not valid TOML: %s" % e) from None


# ------------------------------------------------------------------ writing

_BARE = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")


def _toml_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or o == 0x7F:
            out.append("\\u%04X" % o)
        elif 0xD800 <= o <= 0xDFFF:
            raise ValueError("a string holds a lone surrogate, which TOML cannot write: %r" % s)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _toml_value(v):
    """One value of the scene schema as TOML: strings, integers, finite
    floats, arrays of them and inline tables; nothing else."""
    if isinstance(v, bool):
        raise ValueError("booleans have no place in a scene file")
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if not math.isfinite(v):
            raise ValueError("a scene file holds finite numbers only, got %r" % v)
        return repr(v)
    if isinstance(v, str):
        return _toml_string(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        for k in v:
            if not k or set(k) - _BARE:
                raise ValueError("not a bare key: %r" % k)
        return "{ " + ", ".join("%s = %s" % (k, _toml_value(x)) for k, x in v.items()) + " }"
    raise ValueError("no TOML form for %r" % (v,))


def _swath_fields(s):
    """The fields of a swath in the file's order, defaults written out,
    absent optional values left out."""
    out = {"swath": s.swath, "file": s.file, "width": s.width, "length": s.length, "sample_type": s.sample_type,
           "byte_order": s.byte_order, "header_bytes": s.header_bytes, "line_bytes": s.line_bytes,
           "line_rate_hz": s.line_rate_hz, "radar_prf_hz": s.radar_prf_hz,
           "carrier_frequency_hz": s.carrier_frequency_hz, "range_sampling_rate_hz": s.range_sampling_rate_hz,
           "range_bandwidth_hz": s.range_bandwidth_hz}
    for key in ("doppler", "fm_rate"):
        p = getattr(s, key)
        out[key] = None if p is None else {"variable": p.variable, "coefficients": list(p.coefficients)}
    out.update(bandwidth_fraction=s.bandwidth_fraction, burst_length_lines=s.burst_length_lines,
               burst_gap_lines=s.burst_gap_lines, burst_start_line=s.burst_start_line,
               mosaic_range_offset=s.mosaic_range_offset, mosaic_azimuth_offset=s.mosaic_azimuth_offset)
    return {k: v for k, v in out.items() if v is not None}


def scene_text(scene):
    """The TOML text of a scene. A field with the same value in every
    subswath is written once, at the top level, which every subswath
    inherits; a scene of one swath has no [[subswath]] array."""
    if not scene.subswaths:
        raise ValueError("a scene has at least one swath")
    lines = ["# varnolt scene file (docs/scene-files.md)", "format_version = %d" % FORMAT_VERSION]
    if scene.name:
        lines.append("name = " + _toml_string(scene.name))
    if scene.truth is not None:
        lines.append("truth = " + _toml_string(scene.truth))
    fields = [_swath_fields(s) for s in scene.subswaths]
    several = len(fields) > 1
    shared = {k: v for k, v in fields[0].items()
              if all(k in f and f[k] == v for f in fields) and not (several and k == "swath")}
    lines += ["%s = %s" % (k, _toml_value(v)) for k, v in shared.items()]
    if several:
        for f in fields:
            lines += ["", "[[subswath]]"] + ["%s = %s" % (k, _toml_value(v)) for k, v in f.items() if k not in shared]
    return "\n".join(lines) + "\n"


def write_scene(scene, path):
    """Writes a scene file (whole or not at all: through a temporary beside
    it and a rename)."""
    data = scene_text(scene).encode("utf-8")
    _replace(os.fspath(path), lambda f: f.write(data))
