"""The description of a stack run (RUN.toml): the reference scene, the
secondary scenes with their offsets onto the reference, the options of
the pair chain and the output directory (docs/stack.md)."""

import math
import os
import re
import tomllib
from dataclasses import dataclass
from typing import Optional, Tuple

from ..scene import SceneError, _kind, _Reader, _Refusal, _unknown, load_scene
from .steps import RunError

FORMAT_VERSION = 1
BURST_FILTERS = ("off", "bursts", "common")
MERGE_MODES = ("nearest", "first", "second", "average", "crossfade")
OFFSET_TERMS = 10
ESTIMATE = "estimate"
# Names of pairs become directory names; these are the run's own.
RESERVED = ("reference", "logs")
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")


@dataclass(frozen=True)
class Offsets:
    """One subswath's offsets of the secondary onto the reference grid, as
    `varnolt resamp` takes them: the secondary's position of reference
    sample x, line i is x + range, i + azimuth, each a ten-term cubic in x
    and y = i - azimuth_origin, plus an offset file's value where one is
    given."""

    range_poly: Tuple[float, ...]
    azimuth_poly: Tuple[float, ...]
    azimuth_origin: float = 0.0
    range_offset_file: Optional[str] = None
    azimuth_offset_file: Optional[str] = None
    result: Optional[str] = None  # the result file of varnolt offsets these come from

    @staticmethod
    def _terms(x, y):
        return (1.0, x, y, x * y, x * x, y * y, x * y * y, x * x * y, x * x * x, y * y * y)

    @staticmethod
    def _d_dx(x, y):
        return (0.0, 1.0, 0.0, y, 2 * x, 0.0, y * y, 2 * x * y, 3 * x * x, 0.0)

    def _at(self, c, terms, line):
        return math.fsum(a * t for a, t in zip(c, terms(line[0], line[1] - self.azimuth_origin)))

    def range_at(self, x, i):
        """The range polynomial at sample x, line i [samples of the secondary]."""
        return self._at(self.range_poly, self._terms, (x, i))

    def range_slope(self, x, i):
        """d range / dx at sample x, line i."""
        return self._at(self.range_poly, self._d_dx, (x, i))

    def azimuth_at(self, x, i):
        """The azimuth polynomial at sample x, line i [lines of the secondary]."""
        return self._at(self.azimuth_poly, self._terms, (x, i))


@dataclass(frozen=True)
class Secondary:
    name: str
    scene_file: str
    scene: object
    offsets: tuple  # per subswath: Offsets, or ESTIMATE (by varnolt offsets, in the run)
    estimate_options: Tuple[str, ...] = ()  # the options of varnolt offsets when estimated
    residual_files: bool = False  # estimated: also the residual field as resamp's offset files


@dataclass(frozen=True)
class ChainOptions:
    burst_filter: str = "bursts"  # off, bursts (the filter of varnolt mbf), common (its common-band mode)
    compare_unfiltered: bool = False  # also the chain without burst filtering, for the report
    fringe_shift: bool = True  # burst filtering: the burst offset moved by the azimuth fringes
    split_spectrum: bool = False
    range_looks: int = 1
    azimuth_looks: int = 1
    coherence_window: Optional[Tuple[int, int]] = None  # sliding window at 1 x 1 looks (default 5 x 5)
    merge: Tuple[str, ...] = ("nearest",)  # one mode for every overlap, or one per overlap
    mosaic_edge: int = 0


@dataclass(frozen=True)
class Run:
    path: str
    reference_file: str
    reference: object
    secondaries: Tuple[Secondary, ...]
    options: ChainOptions
    output_dir: str


class _RunReader(_Reader):
    def boolean(self, key, default):
        if not self.has(key):
            return default
        v = self.raw(key)
        if not isinstance(v, bool):
            self.fail("%s must be true or false, got %s" % (key, _kind(v)))
        return v

    def table(self, key, required=False):
        if not self.has(key):
            if required:
                self.fail("missing table [%s]" % key)
            return {}
        v = self.raw(key)
        if not isinstance(v, dict):
            self.fail("%s must be a table, got %s" % (key, _kind(v)))
        return v

    def coefficients(self, key):
        v = self.raw(key) if self.has(key) else self.fail("missing field '%s'" % key)
        if not isinstance(v, list) or not 1 <= len(v) <= OFFSET_TERMS:
            self.fail("%s must be an array of 1 to %d numbers (the terms of varnolt resamp, c0 first)" %
                      (key, OFFSET_TERMS))
        out = []
        for n, x in enumerate(v):
            if isinstance(x, bool) or not isinstance(x, (int, float)) or not math.isfinite(x):
                self.fail("%s: coefficient c%d must be a finite number" % (key, n))
            out.append(float(x))
        return tuple(out + [0.0] * (OFFSET_TERMS - len(out)))


def _path(base, name):
    return os.path.normpath(os.path.join(base, os.path.expanduser(name)))


def _scene(path, what):
    try:
        scene = load_scene(path)
    except SceneError as e:
        raise _Refusal("%s: %s" % (what, e))
    for k, sw in enumerate(scene.subswaths):
        raster = scene.raster(k)
        try:
            with open(raster, "rb"):
                pass
        except OSError as e:
            raise _Refusal("%s: scene file %s: raster %s: %s" % (what, path, raster, e.strerror or e))
    return scene


def _result(path, where):
    """The Offsets of a given result file of varnolt offsets."""
    from .chain import offsets_of_result
    try:
        return offsets_of_result(path)
    except (ValueError, KeyError, TypeError) as e:
        raise _Refusal("%s%s" % (where, e if isinstance(e, ValueError) else
                                 "offsets result %s lacks %s" % (path, e)))


def _offsets(r, where, n, base):
    if not r.has("offsets"):
        r.fail("missing field 'offsets' (\"%s\", an offsets result file, or one [[secondary.offsets]] table per "
               "subswath)" % ESTIMATE)
    v = r.raw("offsets")
    if v == ESTIMATE:
        return (ESTIMATE,) * n
    if isinstance(v, str):
        if n != 1:
            r.fail("offsets = %r names one result of varnolt offsets for a scene of %d subswaths: give one "
                   "[[secondary.offsets]] table per subswath, each with its result = \"...\"" % (v, n))
        return (_result(_path(base, v), where),)
    if not isinstance(v, list) or not all(isinstance(t, dict) for t in v):
        r.fail("offsets must be \"%s\", an offsets result file or an array of tables ([[secondary.offsets]])" %
               ESTIMATE)
    if len(v) != n:
        r.fail("offsets has %d tables, one per subswath of the scene (%d)" % (len(v), n))
    out = []
    for k, t in enumerate(v):
        sub = _RunReader("%soffsets %d: " % (where, k + 1), t, {})
        bad = _unknown(t, ("range_poly", "azimuth_poly", "azimuth_origin", "range_offset_file",
                           "azimuth_offset_file", "result"))
        if bad:
            sub.fail(bad)
        if "result" in t:
            if len(t) > 1:
                sub.fail("result (a result of varnolt offsets) holds the polynomials, the azimuth origin and the "
                         "offset files: give it alone")
            out.append(ESTIMATE if t["result"] == ESTIMATE else
                       _result(_path(base, sub.string("result")), "%soffsets %d: " % (where, k + 1)))
            continue
        files = [sub.string(f, required=False) for f in ("range_offset_file", "azimuth_offset_file")]
        out.append(Offsets(sub.coefficients("range_poly"), sub.coefficients("azimuth_poly"),
                           sub.number("azimuth_origin", None, default=0.0, required=False),
                           *[None if f is None else _path(base, f) for f in files]))
    return tuple(out)


# The [estimate] table: options of varnolt offsets for the secondaries whose
# offsets are estimated. Sizes are N or [range, azimuth].
ESTIMATE_SIZES = ("window", "search", "coarse_search", "grid")
ESTIMATE_NUMBERS = ("snr_min", "coherence_min", "nsigma")
ESTIMATE_MODES = ("amplitude", "complex")


def _estimate_options(r):
    t = r.table("estimate")
    bad = _unknown(t, ("mode", "nterms", "residual_files") + ESTIMATE_SIZES + ESTIMATE_NUMBERS)
    if bad:
        r.fail("estimate: " + bad)
    e = _RunReader("estimate: ", t, {})
    args = []
    if e.has("mode"):
        args.append("--mode=" + e.string("mode", ESTIMATE_MODES))
    for key in ESTIMATE_SIZES:
        if not e.has(key):
            continue
        v = e.raw(key)
        v = [v, v] if isinstance(v, int) and not isinstance(v, bool) else v
        least = 0 if key == "coarse_search" else 1
        if not isinstance(v, list) or len(v) != 2 or \
                not all(isinstance(x, int) and not isinstance(x, bool) and x >= least for x in v):
            e.fail("%s must be an integer of at least %d or [range, azimuth] of two" % (key, least))
        args.append("--%s=%s" % (key.replace("_", "-"), v[0] if v[0] == v[1] else "%dx%d" % tuple(v)))
    if e.has("nterms"):
        n = e.integer("nterms", 1)
        if n not in (1, 3, 6, 10):
            e.fail("nterms must be 1, 3, 6 or 10, got %d" % n)
        args.append("--nterms=%d" % n)
    for key in ESTIMATE_NUMBERS:
        if e.has(key):
            args.append("--%s=%s" % (key.replace("_", "-"), repr(e.number(key, "nonnegative"))))
    return tuple(args), e.boolean("residual_files", False)


def _options(r):
    t = r.table("chain")
    bad = _unknown(t, [f for f in ChainOptions.__dataclass_fields__])
    if bad:
        r.fail("chain: " + bad)
    c = _RunReader("chain: ", t, {})
    merge = c.raw("merge") if c.has("merge") else "nearest"
    merge = [merge] if isinstance(merge, str) else merge
    if not isinstance(merge, list) or not merge or any(m not in MERGE_MODES for m in merge):
        c.fail("merge must be one of %s, or an array of them (one per overlap)" %
               ", ".join('"%s"' % m for m in MERGE_MODES))
    window = None
    if c.has("coherence_window"):
        window = c.raw("coherence_window")
        if not isinstance(window, list) or len(window) != 2 or \
                not all(isinstance(x, int) and not isinstance(x, bool) and x >= 1 and x % 2 for x in window):
            c.fail("coherence_window must be [range, azimuth], two odd numbers of samples and lines")
        window = tuple(window)
    return ChainOptions(burst_filter=c.string("burst_filter", BURST_FILTERS, default="bursts", required=False),
                        compare_unfiltered=c.boolean("compare_unfiltered", False),
                        fringe_shift=c.boolean("fringe_shift", True),
                        split_spectrum=c.boolean("split_spectrum", False),
                        range_looks=c.integer("range_looks", 1, default=1, required=False),
                        azimuth_looks=c.integer("azimuth_looks", 1, default=1, required=False), merge=tuple(merge),
                        mosaic_edge=c.integer("mosaic_edge", 0, default=0, required=False),
                        coherence_window=window)


def _check_pair(ref, sec, where):
    if len(sec.scene.subswaths) != len(ref.subswaths):
        raise _Refusal("%shas %d subswaths, the reference %d" % (where, len(sec.scene.subswaths), len(ref.subswaths)))
    for a, b in zip(ref.subswaths, sec.scene.subswaths):
        if a.swath != b.swath:
            raise _Refusal("%ssubswath %s is matched with the reference's %s: the scenes list their subswaths in "
                           "different orders or names" % (where, b.swath, a.swath))


def load_run(path):
    """Reads a run description, its scenes and their rasters' presence;
    raises RunError naming the fault."""
    path = os.path.abspath(os.fspath(path))
    base = os.path.dirname(path)
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except OSError as e:
        raise RunError("run file %s cannot be read: %s" % (path, e.strerror or e)) from None
    except tomllib.TOMLDecodeError as e:
        raise RunError("run file %s is not valid TOML: %s" % (path, e)) from None
    try:
        return _run(doc, path, base)
    except _Refusal as e:
        raise RunError("run file %s: %s" % (path, e)) from None


def _run(doc, path, base):
    r = _RunReader("", doc, {})
    if "format_version" not in doc:
        r.fail("missing field 'format_version' (this varnolt-stack reads version %d)" % FORMAT_VERSION)
    if doc["format_version"] != FORMAT_VERSION or isinstance(doc["format_version"], bool):
        r.fail("format_version %s is not supported (this varnolt-stack reads version %d)" %
               (doc["format_version"], FORMAT_VERSION))
    bad = _unknown(doc, ("format_version", "reference", "output_dir", "chain", "estimate", "secondary"))
    if bad:
        r.fail(bad)
    reference_file = _path(base, r.string("reference"))
    output_dir = _path(base, r.string("output_dir"))
    options = _options(r)
    estimate, residual_files = _estimate_options(r)
    reference = _scene(reference_file, "reference")
    tables = doc.get("secondary")
    if not isinstance(tables, list) or not tables or not all(isinstance(t, dict) for t in tables):
        r.fail("missing [[secondary]] tables: a stack run has one or more secondary scenes")
    secondaries, names = [], set()
    for k, t in enumerate(tables):
        where = "secondary %d: " % (k + 1)
        bad = _unknown(t, ("scene", "name", "offsets", "initial_offset"))
        if bad:
            raise _Refusal(where + bad)
        s = _RunReader(where, t, {})
        scene_file = _path(base, s.string("scene"))
        scene = _scene(scene_file, where.rstrip(": "))
        name = s.string("name", default=scene.name, required=False)
        if not _NAME.match(name) or name in RESERVED:
            s.fail("its name %r cannot name a directory of products: use letters, digits, '.', '_' and '-' (not "
                   "%s); set name = \"...\"" % (name, " or ".join(RESERVED)))
        if name in names:
            s.fail("the name %s is used by another secondary; set name = \"...\"" % name)
        names.add(name)
        offsets = _offsets(s, where, len(scene.subswaths), base)
        own = ()
        if s.has("initial_offset"):
            v = s.raw("initial_offset")
            if ESTIMATE not in offsets:
                s.fail("initial_offset is the start of offsets estimated from the data; this secondary's offsets "
                       "are given")
            if not isinstance(v, list) or len(v) != 2 or not all(
                    isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) for x in v):
                s.fail("initial_offset must be [range, azimuth], two finite numbers [samples, lines]")
            own = ("--initial-offset=%r,%r" % (float(v[0]), float(v[1])),)
        sec = Secondary(name, scene_file, scene, offsets, estimate + own, residual_files)
        _check_pair(reference, sec, "secondary %s " % name)
        secondaries.append(sec)
    return Run(path, reference_file, reference, tuple(secondaries), options, output_dir)
