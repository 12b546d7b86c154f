"""The result of fringe-rate (python3 -m varnolt.stack.compute fringe-rate):
how far the interferometric phase moves the secondary's bursts against the
reference's, as a small JSON file that both mbf calls of a subswath read."""

import json

from ..raster import _replace


def write_fringe(path, rate, shift, agreement, line_pairs, used):
    text = json.dumps({"azimuth_fringe_rate": float(rate), "burst_shift_lines": float(shift),
                       "agreement": float(agreement), "line_pairs": int(line_pairs), "used": bool(used)},
                      indent=1) + "\n"
    _replace(path, lambda f: f.write(text.encode("utf-8")))


def read_fringe_shift(path):
    """burst_shift_lines of a result of fringe-rate [lines]."""
    with open(path, encoding="utf-8") as f:
        return float(json.load(f)["burst_shift_lines"])
