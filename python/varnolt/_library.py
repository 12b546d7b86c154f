"""Finding and loading libvarnolt, and the C prototypes of its exports."""

import ctypes
import os
import sysconfig

_lib = None

#: Names tried, in order, in each directory.
_NAMES = ("libvarnolt.so.0", "libvarnolt.so")


class LibraryNotFoundError(OSError):
    """libvarnolt could not be found or loaded."""


def _candidates():
    """Directories to look in, in order: next to the package, then where
    ``make install`` puts the library (CMake's default prefix /usr/local and
    the system prefix, plain and multiarch library directories)."""
    here = os.path.dirname(os.path.abspath(__file__))
    dirs = [here]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in ("/usr/local", "/usr"):
        for sub in ("lib", "lib64", os.path.join("lib", multiarch) if multiarch else None):
            if sub:
                dirs.append(os.path.join(prefix, sub))
    return [os.path.join(d, n) for d in dirs for n in _NAMES]


def library_path():
    """The path of the libvarnolt that would be loaded.

    ``VARNOLT_LIBRARY`` (the path of the shared library) wins when set;
    otherwise the library next to this package, then the installed one.
    Raises LibraryNotFoundError when there is none.
    """
    env = os.environ.get("VARNOLT_LIBRARY")
    if env:
        if not os.path.isfile(env):
            raise LibraryNotFoundError(
                "VARNOLT_LIBRARY is set to %r, which is not a file; point it at libvarnolt.so" % env)
        return env
    tried = _candidates()
    for p in tried:
        if os.path.isfile(p):
            return p
    raise LibraryNotFoundError(
        "libvarnolt not found: set VARNOLT_LIBRARY to the path of libvarnolt.so, "
        "run 'make python' (puts the library next to the package) or 'make install'; looked for "
        + ", ".join(tried))


def _prototypes(lib):
    c_int, c_float, c_i64, c_char_p = ctypes.c_int, ctypes.c_float, ctypes.c_int64, ctypes.c_char_p
    P = ctypes.POINTER
    f_p, i_p, cp_p = P(c_float), P(c_int), P(c_char_p)
    protos = {
        # processors
        "look": (c_int, [c_char_p, c_char_p, c_i64, c_int, c_int, c_int, c_int, c_int]),
        "rg_filter": (c_int, [c_char_p, c_int, c_int, c_int, cp_p, f_p, f_p, c_int, c_int, c_float, c_int,
                              c_float, c_int, c_i64, c_i64]),
        "resamp": (c_int, [c_char_p, c_char_p, c_char_p, c_char_p, c_int, c_int, c_int, c_int, c_float, f_p, f_p,
                           f_p, c_float, c_int, c_i64, c_i64, c_int]),
        "mbf": (c_int, [c_char_p, c_char_p, c_int, c_int, c_float, c_float, c_float, c_float, c_float, c_float,
                        f_p, f_p, f_p, c_int, c_i64, c_i64]),
        "mbf_common_band": (c_int, [c_char_p, c_char_p, c_int, c_int, c_float, c_float, c_float, c_float, c_float,
                                    c_float, f_p, f_p, f_p, c_int, c_i64, c_i64]),
        "extract_burst": (None, [c_char_p, c_char_p, c_int, c_int, c_float, c_float, c_float, c_float, c_float,
                                 f_p, f_p, c_float, c_float, c_int, c_i64, c_i64]),
        "mosaicsubswath": (c_int, [c_char_p, c_int, c_int, c_int, c_int, c_int, cp_p, i_p, i_p, i_p, f_p, i_p]),
        # core routines
        "sinc": (None, [c_int, c_int, f_p]),
        "kaiser": (None, [c_int, c_int, f_p, c_float]),
        "kaiser2": (None, [c_float, c_int, f_p]),
        "bessi0": (c_float, [c_float]),
        "bandpass_filter": (None, [c_float, c_float, c_int, c_int, c_int, c_float, ctypes.c_void_p]),
        "normalize_kernel": (None, [f_p, c_i64, c_i64]),
        "next_pow2": (c_i64, [c_i64]),
        "roundfi": (c_int, [c_float]),
    }
    for name, (res, args) in protos.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args


def library():
    """The loaded libvarnolt (a ctypes.CDLL with prototypes set).

    Calling a processor through it directly ends the interpreter on any
    failure; use the functions of this package, or varnolt.raw, instead.
    """
    global _lib
    if _lib is None:
        try:
            path = library_path()
        except LibraryNotFoundError as missing:
            # Last, the dynamic loader's own search (LD_LIBRARY_PATH, ld.so.cache).
            try:
                lib = ctypes.CDLL(_NAMES[0])
            except OSError:
                raise missing from None
        else:
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                raise LibraryNotFoundError("cannot load %s: %s" % (path, e)) from None
        _prototypes(lib)
        _lib = lib
    return _lib
