"""One table of bad calls, run through the command-line host and through
Python: both refuse every one with the same one sentence, print nothing
else and leave every file as it was."""

import os
import subprocess

import numpy as np
import pytest

import varnolt
from conftest import speckle

# Extraction on 5 samples of 3300 lines: 250-line bursts every 1250 lines.
EXTRACT = dict(prf=1700.0, bandwidth_fraction=0.85, burst_length=250.0, burst_gap=1000.0, burst_start=800.0,
               fm_rate=(-1800.0, 0.02, 0.0, 0.0), doppler=(50.0, 0.02, 0.0, 0.0))
EXTRACT_CLI = ["--prf", "1700", "--bandwidth-fraction", "0.85", "--burst-length", "250", "--burst-gap", "1000",
               "--burst-start", "800", "--fm-rate", "-1800,0.02,0,0", "--doppler", "50,0.02,0,0"]
# Extraction on 2 samples of 420 lines: the first block covers lines 22 .. 317.
SMALL = dict(prf=1024.0, bandwidth_fraction=0.119140625, burst_length=20.0, burst_gap=80.0, burst_start=10.0,
             fm_rate=(-2048.0, 0.0, 0.0, 0.0), doppler=(300.0, 0.0, 0.0, 0.0))
SMALL_CLI = ["--prf", "1024", "--bandwidth-fraction", "0.119140625", "--burst-length", "20", "--burst-gap", "80",
             "--burst-start", "10", "--fm-rate", "-2048,0,0,0", "--doppler", "300,0,0,0"]
# mbf on 6 samples: a 400-line burst cycle.
MBF = dict(prf=1700.0, bandwidth_fraction=0.9, burst_length=100.0, burst_gap=300.0, burst_offset=10.0,
           burst_start=37.3, doppler=(30.0, 0.0, 0.0, 0.0), doppler_other=(80.0, 0.0, 0.0, 0.0))
MBF_CLI = ["--prf", "1700", "--bandwidth-fraction", "0.9", "--burst-length", "100", "--burst-gap", "300",
           "--burst-offset", "10", "--burst-start", "37.3", "--doppler", "30,0,0,0", "--doppler-other", "80,0,0,0"]


def scene(d):
    """in.slc: 10 lines of 6 samples, with a symbolic and a hard link to it;
    a raster named like a sidecar; a text file named like one; a directory;
    the burst images and links where their first burst's sidecar goes."""
    data = speckle(10, 6, 1)
    varnolt.write_raster(d / "in.slc", data, vrt=False)
    varnolt.write_raster(d / "o.vrt", data, vrt=False)
    varnolt.write_raster(d / "off.f", np.zeros((10, 6), np.float32), vrt=False)
    varnolt.write_raster(d / "burst.slc", speckle(3300, 5, 2), vrt=False)
    varnolt.write_raster(d / "small.slc", speckle(420, 2, 3), vrt=False)
    varnolt.write_raster(d / "q.log", speckle(420, 2, 3), vrt=False)
    (d / "notes.vrt").write_text("notes\n")
    (d / "dir").mkdir()
    os.symlink("in.slc", d / "link.slc")
    os.link(d / "in.slc", d / "hard.slc")
    os.symlink("burst.slc", d / "lnk_01.slc.vrt")
    os.link(d / "burst.slc", d / "hl_01.slc.vrt")
    os.symlink("in.slc", d / "m.slc.0-1.int")
    # Rasters that describe themselves: a VRT sidecar, ENVI headers (one
    # big-endian, one of 16-bit integers), a float32 raster; an empty file;
    # a header given as the raster; a VRT that is not a raw VRT; a raw VRT
    # whose source is missing.
    varnolt.write_raster(d / "v.slc", data)
    varnolt.write_raster(d / "f.dat", np.ones((10, 6), np.float32))
    varnolt.write_raster(d / "e.slc", data, vrt=False)
    (d / "e.slc.hdr").write_text(ENVI % (6, 10, 6, 0))
    varnolt.write_raster(d / "be.slc", data.astype(">c8"), vrt=False)
    (d / "be.hdr").write_text(ENVI % (6, 10, 6, 1))
    varnolt.write_raster(d / "i16.slc", data, vrt=False)
    (d / "i16.slc.hdr").write_text(ENVI % (12, 10, 2, 0))
    (d / "empty.slc").write_bytes(b"")
    (d / "sourced.vrt").write_text(SOURCED_VRT)
    (d / "lost.vrt").write_text(varnolt.raster.vrt_text("missing.slc", 6, "complex64", 10))
    # Results of varnolt offsets as resamp reads them: of the 6 x 10 images,
    # and of a format version to come.
    (d / "off.json").write_text(OFFSETS_RESULT % 1)
    (d / "v2.json").write_text(OFFSETS_RESULT % 2)


def snapshot(d):
    """Every entry under d, hidden ones included: link targets and bytes."""
    out = {}
    for root, dirs, files in os.walk(d):
        for n in dirs + files:
            p = os.path.join(root, n)
            key = os.path.relpath(p, d)
            if os.path.islink(p):
                out[key] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[key] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[key] = ("file", f.read())
    return out


V = varnolt

ENVI = ("ENVI\ndescription = {a test raster}\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\n"
        "file type = ENVI Standard\ndata type = %d\ninterleave = bsq\nbyte order = %d\n")
SOURCED_VRT = """<VRTDataset rasterXSize="6" rasterYSize="10">
  <VRTRasterBand dataType="CFloat32" band="1">
    <SimpleSource>
      <SourceFilename relativeToVRT="1">in.slc</SourceFilename>
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
"""

OFFSETS_RESULT = ('{"format": "varnolt offsets", "version": %d, "reference": {"width": 6, "length": 10}, '
                  '"secondary": {"width": 6, "length": 10}, "azpos_off": 0, "nterms": 1, '
                  '"rgcoef": [0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0], "azcoef": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], '
                  '"residual_files": null}\n')
OFFSETS_WITH = (" cannot be given with --offsets, whose file gives the polynomials, the azimuth origin and the "
                "offset files")


def replaced(args, option, value):
    """The arguments with the value of one option replaced."""
    i = args.index(option)
    return args[:i + 1] + [value] + args[i + 2:]

look_ok = ["look", "-i", "in.slc", "-w", "6"]


def pair_ok(cmd):
    """A pair product of in.slc with itself into out, 6 samples wide."""
    return [cmd, "-i", "in.slc", "-s", "in.slc", "-o", "out", "-w", "6"]

no_such = "No such file or directory"

# (name, host arguments, the same call from Python, the reason)
CASES = [
    # geometry of the inputs, the same rules for every processor
    ("width-needed", ["look", "-i", "in.slc", "-o", "out"], lambda: V.look("in.slc", "out"),
     "--width is needed: input file in.slc has no sidecar (in.slc.vrt or an ENVI .hdr)"),
    ("width-disagrees-with-vrt", ["look", "-i", "v.slc", "-o", "out", "-w", "5"], lambda: V.look("v.slc", "out", 5),
     "--width 5 disagrees with the sidecar v.slc.vrt of input file v.slc, which says 6 samples per line"),
    ("width-disagrees-with-envi", ["mbf", "-i", "e.slc", "-o", "out", "-w", "12", "--fm-rate", "-1800"] + MBF_CLI,
     lambda: V.mbf("e.slc", "out", 12, fm_rate=(-1800,), **MBF),
     "--width 12 disagrees with the sidecar e.slc.hdr of input file e.slc, which says 6 samples per line"),
    ("type-disagrees", ["look", "-i", "v.slc", "-o", "out", "-t", "float"], lambda: V.look("v.slc", "out", dtype="f4"),
     "--type float disagrees with the sidecar v.slc.vrt of input file v.slc, which says fcomplex"),
    ("big-endian-disagrees", ["resamp", "-i", "e.slc", "-o", "out", "--prf", "1", "--big-endian"],
     lambda: V.resamp("e.slc", "out", prf=1.0, big_endian=True),
     "--big-endian disagrees with the sidecar e.slc.hdr of input file e.slc, which says little-endian"),
    ("not-whole-lines", ["rg-filter", "-i", "in.slc", "-w", "7", "-o", "a:0.4:0.1"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1)], 7),
     "input file in.slc holds 480 bytes, not whole lines of 7 samples of complex float32 (56 bytes each): 32 bytes "
     "remain"),
    ("header-as-raster", ["look", "-i", "e.slc.hdr", "-o", "out"], lambda: V.look("e.slc.hdr", "out"),
     "input file e.slc.hdr is an ENVI header; give the raster it describes"),
    ("not-a-raw-vrt", ["extract-burst", "-i", "sourced.vrt", "-p", "b"] + EXTRACT_CLI,
     lambda: V.extract_burst("sourced.vrt", "b", **EXTRACT),
     "input file sourced.vrt (a VRT) is not a raw VRT (its band is not a VRTRawRasterBand)"),
    ("raw-vrt-source-missing", ["look", "-i", "lost.vrt", "-o", "out"], lambda: V.look("lost.vrt", "out"),
     "input file lost.vrt (a VRT) names the source file missing.slc: No such file or directory"),
    ("envi-type", ["look", "-i", "i16.slc", "-o", "out"], lambda: V.look("i16.slc", "out"),
     "the sidecar i16.slc.hdr of input file i16.slc has data type 2 (16-bit signed integer), none of the sample "
     "types (char, int, float, double, fcomplex, dcomplex)"),
    ("complex-only", ["rg-filter", "-i", "f.dat", "-o", "a:0.4:0.1"], lambda: V.rg_filter("f.dat", [("a", 0.4, 0.1)]),
     "input file f.dat holds float32 samples (its sidecar f.dat.vrt); rg-filter reads complex float32 (fcomplex)"),
    ("plain-only", ["look", "-i", "be.slc", "-o", "out"], lambda: V.look("be.slc", "out"),
     "look reads plain rasters (little-endian, no header, no line trailer): input file be.slc has big-endian "
     "samples (its sidecar be.hdr)"),
    ("length-beyond-sidecar", ["mbf", "-i", "v.slc", "-o", "out", "-l", "11", "--fm-rate", "-1800"] + MBF_CLI,
     lambda: V.mbf("v.slc", "out", length=11, fm_rate=(-1800,), **MBF),
     "--length 11 is more than the 10 lines of input file v.slc (its sidecar v.slc.vrt)"),
    ("azimuth-looks-beyond-lines", ["look", "-i", "v.slc", "-o", "out", "-a", "11"],
     lambda: V.look("v.slc", "out", azimuth_looks=11), "--azimuth-looks 11 is more than the 10 lines of input file v.slc"),
    ("reference-width-disagrees", ["resamp", "-i", "in.slc", "-w", "6", "-o", "out", "--prf", "1", "--reference",
                                   "v.slc", "--reference-width", "7"],
     lambda: V.resamp("in.slc", "out", 6, prf=1.0, reference="v.slc", reference_width=7),
     "--reference-width 7 disagrees with the sidecar v.slc.vrt of reference image v.slc, which says 6 samples per "
     "line"),
    ("envi-sidecar-of-char", ["look", "-i", "in.slc", "-o", "out", "-w", "48", "-t", "char", "--sidecar", "both"],
     lambda: V.look("in.slc", "out", 48, dtype="int8", sidecar="both"),
     "--sidecar both: ENVI has no signed 8-bit data type for char samples; use --sidecar vrt"),
    ("empty-look", ["look", "-i", "empty.slc", "-o", "out", "-w", "6"], lambda: V.look("empty.slc", "out", 6),
     "input file empty.slc is empty"),
    ("empty-rg-filter", ["rg-filter", "-i", "empty.slc", "-w", "6", "-o", "a:0.4:0.1"],
     lambda: V.rg_filter("empty.slc", [("a", 0.4, 0.1)], 6), "input file empty.slc is empty"),
    ("empty-resamp", ["resamp", "-i", "empty.slc", "-o", "out", "-w", "6", "--prf", "1"],
     lambda: V.resamp("empty.slc", "out", 6, prf=1.0), "input file empty.slc is empty"),
    ("empty-mbf", ["mbf", "-i", "empty.slc", "-o", "out", "-w", "6", "--fm-rate", "-1800"] + MBF_CLI,
     lambda: V.mbf("empty.slc", "out", 6, fm_rate=(-1800,), **MBF), "input file empty.slc is empty"),
    ("empty-extract-burst", ["extract-burst", "-i", "empty.slc", "-p", "b", "-w", "5"] + EXTRACT_CLI,
     lambda: V.extract_burst("empty.slc", "b", 5, **EXTRACT), "input file empty.slc is empty"),
    ("empty-mosaic", ["mosaic", "-o", "out", "-s", "empty.slc:6:0:0"], lambda: V.mosaic("out", [("empty.slc", 6, 0, 0)]),
     "subswath 0 empty.slc is empty"),
    # look
    ("look-missing-input", ["look", "-i", "missing", "-o", "out", "-w", "6"],
     lambda: V.look("missing", "out", 6), "input file missing: " + no_such),
    ("look-input-directory", ["look", "-i", "dir", "-o", "out", "-w", "6"],
     lambda: V.look("dir", "out", 6), "input file dir: Is a directory"),
    ("look-zero-width", ["look", "-i", "in.slc", "-o", "out", "-w", "0"],
     lambda: V.look("in.slc", "out", 0), "--width must be at least 1"),
    ("look-range-looks", look_ok + ["-o", "out", "-r", "7"],
     lambda: V.look("in.slc", "out", 6, range_looks=7),
     "--range-looks 7 is more than the 6 samples per line of input file in.slc"),
    ("look-azimuth-looks", look_ok + ["-o", "out", "-a", "0"],
     lambda: V.look("in.slc", "out", 6, azimuth_looks=0), "--range-looks and --azimuth-looks must be at least 1"),
    ("look-type", look_ok + ["-o", "out", "-t", "uint16"],
     lambda: V.look("in.slc", "out", 6, dtype=np.uint16),
     "unknown --type 'uint16' (char, int, float, double, fcomplex, dcomplex)"),
    ("look-squares-power", look_ok + ["-o", "out", "--squares", "--power"],
     lambda: V.look("in.slc", "out", 6, squares=True, power=True), "--squares and --power exclude each other"),
    ("output-is-input", look_ok + ["-o", "in.slc"],
     lambda: V.look("in.slc", "in.slc", 6), "output file in.slc is the input file in.slc"),
    ("output-symlink-to-input", look_ok + ["-o", "link.slc"],
     lambda: V.look("in.slc", "link.slc", 6), "output file link.slc is the input file in.slc"),
    ("output-hard-link-to-input", look_ok + ["-o", "hard.slc"],
     lambda: V.look("in.slc", "hard.slc", 6), "output file hard.slc is the input file in.slc"),
    ("sidecar-is-input", ["look", "-i", "o.vrt", "-o", "o", "-w", "6"],
     lambda: V.look("o.vrt", "o", 6), "output file o.vrt is the input file o.vrt"),
    ("sidecar-not-vrt", look_ok + ["-o", "notes"],
     lambda: V.look("in.slc", "notes", 6), "output file notes.vrt exists and is not a VRT sidecar"),
    ("output-directory-missing", look_ok + ["-o", "nodir/out"],
     lambda: V.look("in.slc", "nodir/out", 6), "output file nodir/out: " + no_such),
    ("output-is-directory", look_ok + ["-o", "dir"],
     lambda: V.look("in.slc", "dir", 6), "output file dir: Is a directory"),
    # rg_filter
    ("rg-filter-length", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "--filter-length", "8"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1)], 6, filter_length=8),
     "--filter-length must be odd and at least 3"),
    ("rg-filter-fft", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "--fft-length", "64"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1)], 6, fft_length=64),
     "--fft-length must be larger than 3 * (filter length - 1) / 2 = 96"),
    ("rg-filter-bandwidth", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.0:0.1"],
     lambda: V.rg_filter("in.slc", [("a", 0.0, 0.1)], 6),
     "--output a:0.0:0.1: bandwidth must be in (0, 1] (fraction of the sampling rate)"),
    ("rg-filter-twice", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "-o", "./a:0.4:-0.1"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1), ("./a", 0.4, -0.1)], 6), "output file ./a is given twice"),
    ("rg-filter-sidecar-of-another", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "-o", "a.vrt:0.4:0.2"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1), ("a.vrt", 0.4, 0.2)], 6), "output file a.vrt is given twice"),
    ("rg-filter-long", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "-l", "11"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1)], 6, length=11),
     "--length 11 is more than the 10 lines of input file in.slc"),
    ("rg-filter-header", ["rg-filter", "-i", "in.slc", "-w", "6", "-o", "a:0.4:0.1", "--image-offset", "480"],
     lambda: V.rg_filter("in.slc", [("a", 0.4, 0.1)], 6, image_offset=480),
     "input file in.slc holds 480 bytes, less than one line of 6 samples of complex float32 (48 bytes each, after a "
     "header of 480 bytes)"),
    # resamp
    ("resamp-prf", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "0"],
     lambda: V.resamp("in.slc", "out", 6, prf=0.0), "--prf must be a positive frequency [Hz]"),
    ("resamp-prf-single", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "1e39"],
     lambda: V.resamp("in.slc", "out", 6, prf=1e39), "--prf must be a positive frequency [Hz]"),
    ("resamp-doppler", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "1", "--doppler", "1,2,3,4,5"],
     lambda: V.resamp("in.slc", "out", 6, prf=1.0, doppler=(1, 2, 3, 4, 5)),
     "--doppler takes 1 to 4 comma-separated numbers, got 5"),
    ("resamp-poly-nan", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "1",
                         "--range-poly", "nan,0,0,0,0,0,0,0,0,0"],
     lambda: V.resamp("in.slc", "out", 6, prf=1.0, range_poly=(float("nan"),) + (0,) * 9),
     "--range-poly: every coefficient must be a finite number"),
    ("resamp-offset-file", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "1",
                            "--range-offset-file", "off.f", "--reference-width", "12"],
     lambda: V.resamp("in.slc", "out", 6, prf=1.0, range_offset_file="off.f", reference_width=12),
     "range offset file off.f holds 240 bytes; a reference grid of 10 lines x 12 samples needs 480 "
     "(one 32-bit float per sample)"),
    ("resamp-output-offset-file", ["resamp", "-i", "in.slc", "-o", "off.f", "-w", "6", "--prf", "1",
                                   "--range-offset-file", "off.f"],
     lambda: V.resamp("in.slc", "off.f", 6, prf=1.0, range_offset_file="off.f"),
     "output file off.f is the input file off.f"),
    ("resamp-long", ["resamp", "-i", "in.slc", "-o", "out", "-w", "6", "--prf", "1", "-l", "11"],
     lambda: V.resamp("in.slc", "out", 6, prf=1.0, length=11),
     "--length 11 is more than the 10 lines of input file in.slc"),
    ("resamp-offsets-and-poly", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "off.json",
                                 "--range-poly", "1"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="off.json", range_poly=(1,)), "--range-poly" + OFFSETS_WITH),
    ("resamp-offsets-and-origin", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "off.json",
                                   "--azimuth-origin", "0"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="off.json", azimuth_origin=0),
     "--azimuth-origin" + OFFSETS_WITH),
    ("resamp-offsets-and-file", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "off.json",
                                 "--range-offset-file", "off.f"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="off.json", range_offset_file="off.f"),
     "--range-offset-file" + OFFSETS_WITH),
    ("resamp-offsets-grid", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "off.json",
                             "--reference-width", "5"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="off.json", reference_width=5),
     "--offsets off.json was measured on a reference of 6 samples x 10 lines; the output grid is 5 samples x 10 "
     "lines"),
    ("resamp-offsets-secondary", ["resamp", "-i", "small.slc", "-w", "2", "-o", "out", "--prf", "1", "--offsets",
                                  "off.json"],
     lambda: V.resamp("small.slc", "out", 2, prf=1.0, offsets="off.json"),
     "--offsets off.json was measured on a secondary of 6 samples x 10 lines; input file small.slc has 2 samples x "
     "420 lines"),
    ("resamp-offsets-version", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "v2.json"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="v2.json"),
     "--offsets v2.json has format version 2; this varnolt reads version 1"),
    ("resamp-offsets-not-json", ["resamp", "-i", "v.slc", "-o", "out", "--prf", "1", "--offsets", "notes.vrt"],
     lambda: V.resamp("v.slc", "out", prf=1.0, offsets="notes.vrt"), "--offsets notes.vrt is not a JSON document"),
    # offsets
    ("offsets-window", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json"],
     lambda: V.offsets("v.slc", "v.slc", "o.json"),
     "--window 64x64 is more than the 6 samples per line of reference image v.slc"),
    ("offsets-span", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--window", "4", "--search", "2"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", window=4, search=2),
     "--window 4x4 with --search 2x2 spans 8 x 8 samples, more than the 6 samples per line of secondary image "
     "v.slc"),
    ("offsets-coarse-span", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--window", "4x6",
                             "--search", "1", "--mode", "complex"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", window=(4, 6), search=1, mode="complex"),
     "--window 4x6 with --coarse-search 4x4 spans 12 x 14 samples, more than the 6 samples per line of secondary "
     "image v.slc"),
    ("offsets-nterms", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--window", "4", "--search", "1",
                        "--grid", "3", "--nterms", "10"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", window=4, search=1, grid=3, nterms=10),
     "--nterms 10 needs a grid of at least 4 x 4 windows, got 3 x 3"),
    ("offsets-grid", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--window", "4", "--search", "1",
                      "--grid", "7x2"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", window=4, search=1, grid=(7, 2)),
     "--grid 7x2: 7 windows along a line, more than the 6 samples per line of reference image v.slc"),
    ("offsets-coarse-search-amplitude", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json",
                                         "--coarse-search", "4"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", coarse_search=4),
     "--coarse-search is for --mode complex (a coarse amplitude pass before it)"),
    ("offsets-initial-twice", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--initial-offset", "1,2",
                               "--initial", "off.json"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", initial_offset=(1, 2), initial="off.json"),
     "--initial-offset, --initial-range-poly/--initial-azimuth-poly and --initial exclude each other"),
    ("offsets-initial-version", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--initial", "v2.json"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", initial="v2.json"),
     "--initial v2.json has format version 2; this varnolt reads version 1"),
    ("offsets-coherence", ["offsets", "-i", "v.slc", "-s", "v.slc", "-o", "o.json", "--coherence-min", "2"],
     lambda: V.offsets("v.slc", "v.slc", "o.json", coherence_min=2), "--coherence-min must lie within 0 .. 1"),
    ("offsets-output-is-input", ["offsets", "-i", "v.slc", "-s", "in.slc", "--secondary-width", "6", "-o", "off.json",
                                 "--initial", "off.json", "--window", "4", "--search", "1"],
     lambda: V.offsets("v.slc", "in.slc", "off.json", secondary_width=6, initial="off.json", window=4, search=1),
     "output file off.json is the input file off.json"),
    ("offsets-secondary-width", ["offsets", "-i", "v.slc", "-s", "in.slc", "-o", "o.json"],
     lambda: V.offsets("v.slc", "in.slc", "o.json"),
     "--secondary-width is needed: secondary image in.slc has no sidecar (in.slc.vrt or an ENVI .hdr)"),
    # mbf
    ("mbf-fm-rate", ["mbf", "-i", "in.slc", "-o", "out", "-w", "6", "--fm-rate", "1800,0,0,0"] + MBF_CLI,
     lambda: V.mbf("in.slc", "out", 6, fm_rate=(1800, 0, 0, 0), **MBF),
     "the FM rate polynomial must be negative over the whole line; at range sample 0 it is 1800.000000 Hz/s"),
    ("mbf-fm-rate-infinite", ["mbf", "-i", "in.slc", "-o", "out", "-w", "6", "--fm-rate", "-1,0,0,-1e38"] + MBF_CLI,
     lambda: V.mbf("in.slc", "out", 6, fm_rate=(-1, 0, 0, -1e38), **MBF),
     "the FM rate polynomial must be negative over the whole line; at range sample 2 it is -inf Hz/s"),
    ("mbf-cycle", ["mbf", "-i", "in.slc", "-o", "out", "-w", "6", "--fm-rate", "-1800,0,0,0"] +
     replaced(MBF_CLI, "--burst-gap", "-100"),
     lambda: V.mbf("in.slc", "out", 6, fm_rate=(-1800, 0, 0, 0), **dict(MBF, burst_gap=-100.0)),
     "the burst cycle --burst-length + --burst-gap must be positive"),
    ("mbf-long", ["mbf", "-i", "in.slc", "-o", "out", "-w", "6", "--fm-rate", "-1800,0,0,0", "-l", "11"] + MBF_CLI,
     lambda: V.mbf("in.slc", "out", 6, fm_rate=(-1800, 0, 0, 0), length=11, **MBF),
     "--length 11 is more than the 10 lines of input file in.slc"),
    # extract_burst
    ("extract-prefix", ["extract-burst", "-i", "burst.slc", "-p", "", "-w", "5"] + EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "", 5, **EXTRACT), "--prefix must not be empty"),
    ("extract-prefix-directory", ["extract-burst", "-i", "burst.slc", "-p", "no/b", "-w", "5"] + EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "no/b", 5, **EXTRACT), "the directory of --prefix, no/, does not exist"),
    ("extract-grid-offset", ["extract-burst", "-i", "burst.slc", "-p", "b", "-w", "5", "--grid-offset", "50.5"] +
     EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "b", 5, grid_offset=50.5, **EXTRACT),
     "--grid-offset must lie within -50 .. 50 lines"),
    ("extract-fm-rate-infinite", ["extract-burst", "-i", "burst.slc", "-p", "b", "-w", "5"] +
     replaced(EXTRACT_CLI, "--fm-rate", "-1,0,0,-1e38"),
     lambda: V.extract_burst("burst.slc", "b", 5, **dict(EXTRACT, fm_rate=(-1, 0, 0, -1e38))),
     "the FM rate --fm-rate must be negative over the whole line (it is not at range sample 2)"),
    ("extract-sidecar-symlink-to-input", ["extract-burst", "-i", "burst.slc", "-p", "lnk", "-w", "5"] + EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "lnk", 5, **EXTRACT), "output file lnk_01.slc.vrt is the input file burst.slc"),
    ("extract-sidecar-hard-link-to-input", ["extract-burst", "-i", "burst.slc", "-p", "hl", "-w", "5"] + EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "hl", 5, **EXTRACT), "output file hl_01.slc.vrt is the input file burst.slc"),
    ("extract-log-is-input", ["extract-burst", "-i", "q.log", "-p", "q", "-w", "2"] + SMALL_CLI,
     lambda: V.extract_burst("q.log", "q", 2, **SMALL), "output file q.log is the input file q.log"),
    ("extract-long", ["extract-burst", "-i", "burst.slc", "-p", "b", "-w", "5", "-l", "3301"] + EXTRACT_CLI,
     lambda: V.extract_burst("burst.slc", "b", 5, length=3301, **EXTRACT),
     "--length 3301 is more than the 3300 lines of input file burst.slc"),
    ("extract-no-burst", ["extract-burst", "-i", "small.slc", "-p", "z", "-w", "2", "-l", "317"] + SMALL_CLI,
     lambda: V.extract_burst("small.slc", "z", 2, length=317, **SMALL),
     "no burst fits in the image: the data block of the first burst at or after line 0 covers lines 22 .. 317 "
     "(its extent of 40 lines and 128 lines of filter margin on each side), but the image has 317 lines"),
    # mosaic
    ("mosaic-width", ["mosaic", "-o", "out", "-s", "in.slc:6:0:0", "-s", "in.slc:6:-2:0", "-w", "7"],
     lambda: V.mosaic("out", [("in.slc", 6, 0, 0), ("in.slc", 6, -2, 0)], 7),
     "the mosaic is 8 samples wide, more than --width 7"),
    ("mosaic-merge", ["mosaic", "-o", "out", "-s", "in.slc:6:0:0", "-s", "in.slc:6:-2:0", "-m", "blend"],
     lambda: V.mosaic("out", [("in.slc", 6, 0, 0), ("in.slc", 6, -2, 0)], merge="blend"),
     "unknown --merge 'blend' (nearest, first, second, average, crossfade)"),
    ("mosaic-range-offset", ["mosaic", "-o", "out", "-s", "in.slc:6:3:0"],
     lambda: V.mosaic("out", [("in.slc", 6, 3, 0)]), "subswath 0: RANGE_OFFSET 3 must be <= 0"),
    ("mosaic-phase-nan", ["mosaic", "-o", "out", "-s", "in.slc:6:0:0:nan"],
     lambda: V.mosaic("out", [("in.slc", 6, 0, 0, float("nan"))]),
     "--subswath 'in.slc:6:0:0:nan' is not FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE] (integers, WIDTH may be "
     "empty, a finite phase in radians)"),
    ("mosaic-output-is-input", ["mosaic", "-o", "in.slc", "-s", "in.slc:6:0:0"],
     lambda: V.mosaic("in.slc", [("in.slc", 6, 0, 0)]), "output file in.slc is the input file in.slc"),
    ("mosaic-overlap-file-links-to-input",
     ["mosaic", "-o", "m.slc", "-s", "in.slc:6:0:0", "-s", "in.slc:6:-2:0", "--overlap-files"],
     lambda: V.mosaic("m.slc", [("in.slc", 6, 0, 0), ("in.slc", 6, -2, 0)], overlap_files=True),
     "output file m.slc.0-1.int is the input file in.slc"),
    # interferogram, coherence
    ("interferogram-looks", pair_ok("interferogram") + ["-r", "0"],
     lambda: V.interferogram("in.slc", "in.slc", "out", 6, range_looks=0),
     "--range-looks and --azimuth-looks must be at least 1"),
    ("interferogram-azimuth-looks", pair_ok("interferogram") + ["-a", "11"],
     lambda: V.interferogram("in.slc", "in.slc", "out", 6, azimuth_looks=11),
     "--azimuth-looks 11 is more than the 10 lines of reference image in.slc"),
    ("interferogram-sizes", ["interferogram", "-i", "in.slc", "-s", "burst.slc", "-o", "out", "-w", "6"],
     lambda: V.interferogram("in.slc", "burst.slc", "out", 6),
     "reference image in.slc (6 samples x 10 lines) and secondary image burst.slc (6 samples x 2750 lines) differ "
     "in size"),
    ("interferogram-png-is-output", pair_ok("interferogram") + ["--png", "out"],
     lambda: V.interferogram("in.slc", "in.slc", "out", 6, png="out"), "output file out is given twice"),
    ("interferogram-png-links-to-input", pair_ok("interferogram") + ["--png", "link.slc"],
     lambda: V.interferogram("in.slc", "in.slc", "out", 6, png="link.slc"),
     "output file link.slc is the input file in.slc"),
    ("coherence-even-window", pair_ok("coherence") + ["-r", "4"],
     lambda: V.coherence("in.slc", "in.slc", "out", 6, range_window=4),
     "a sliding window is centred on its sample: --azimuth-window 5 and --range-window 4 must both be odd (or give "
     "--decimate)"),
    ("coherence-window", pair_ok("coherence") + ["-r", "7", "--decimate"],
     lambda: V.coherence("in.slc", "in.slc", "out", 6, range_window=7, decimate=True),
     "--range-window 7 is more than the 6 samples per line of reference image in.slc"),
    ("coherence-output-is-secondary", ["coherence", "-i", "in.slc", "-s", "hard.slc", "-o", "hard.slc", "-w", "6"],
     lambda: V.coherence("in.slc", "hard.slc", "hard.slc", 6), "output file hard.slc is the input file in.slc"),
    # quicklook
    ("quicklook-kind", ["quicklook", "-i", "in.slc", "-o", "q.png", "-w", "6", "-k", "hue"],
     lambda: V.quicklook("in.slc", "q.png", "hue", 6), "unknown --kind 'hue' (amplitude, phase, coherence)"),
    ("quicklook-phase-of-real", ["quicklook", "-i", "off.f", "-o", "q.png", "-w", "6", "-t", "float", "-k", "phase"],
     lambda: V.quicklook("off.f", "q.png", "phase", 6, dtype=np.float32),
     "--kind phase needs complex samples: input file off.f holds float32 samples"),
    ("quicklook-type", ["quicklook", "-i", "in.slc", "-o", "q.png", "-w", "6", "-t", "uint16"],
     lambda: V.quicklook("in.slc", "q.png", width=6, dtype=np.uint16),
     "unknown --type 'uint16' (char, int, float, double, fcomplex, dcomplex)"),
    ("quicklook-size", ["quicklook", "-i", "in.slc", "-o", "q.png", "-w", "6", "--size", "10x30"],
     lambda: V.quicklook("in.slc", "q.png", width=6, size=(10, 30)),
     "--size 10x30 leaves no room for the picture: at 10 pixels wide the title and the colour bar take 36 pixels"),
    ("quicklook-size-and-bound", ["quicklook", "-i", "in.slc", "-o", "q.png", "-w", "6", "--size", "100x100",
                                  "--max-width", "50"],
     lambda: V.quicklook("in.slc", "q.png", width=6, size=(100, 100), max_width=50),
     "--size and --max-width or --max-height exclude each other"),
    ("quicklook-percentiles", ["quicklook", "-i", "in.slc", "-o", "q.png", "-w", "6", "--percentiles", "90,10"],
     lambda: V.quicklook("in.slc", "q.png", width=6, percentiles=(90, 10)),
     "--percentiles 90,10: LOW,HIGH with 0 <= LOW < HIGH <= 100"),
    ("quicklook-output-is-input", ["quicklook", "-i", "in.slc", "-o", "in.slc", "-w", "6"],
     lambda: V.quicklook("in.slc", "in.slc", width=6), "output file in.slc is the input file in.slc"),
]


@pytest.mark.parametrize("name, args, call, reason", CASES, ids=[c[0] for c in CASES])
def test_host_and_python_refuse_alike(tmp_path, monkeypatch, capfd, cli, name, args, call, reason):
    scene(tmp_path)
    before = snapshot(tmp_path)
    r = subprocess.run([cli] + args, cwd=tmp_path, capture_output=True, text=True)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "varnolt %s: error: %s\n" % (args[0], reason))
    assert snapshot(tmp_path) == before
    monkeypatch.chdir(tmp_path)
    capfd.readouterr()
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == reason
    assert capfd.readouterr() == ("", "")
    assert snapshot(tmp_path) == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_an_unreadable_input_names_the_reason(tmp_path, monkeypatch, cli):
    scene(tmp_path)
    os.chmod(tmp_path / "in.slc", 0)
    reason = "input file in.slc: Permission denied"
    r = subprocess.run([cli, "look", "-i", "in.slc", "-o", "out", "-w", "6"], cwd=tmp_path, capture_output=True,
                       text=True)
    assert (r.returncode, r.stderr) == (2, "varnolt look: error: %s\n" % reason)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^%s$" % reason):
        varnolt.look("in.slc", "out", 6)
