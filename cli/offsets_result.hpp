// The result file of varnolt offsets: a JSON document with the fitted
// polynomials, the azimuth origin, the fit's figures, the table of windows
// and the names of the residual offset files, written and read in this one
// place (resamp --offsets and offsets --initial read it; the Python package
// parses the same document).
//
// Format "varnolt offsets", version 1 (docs/offsets.md shows an example):
//   format, version          "varnolt offsets", 1
//   reference, secondary     {file, width, length}: the images measured
//   azpos_off                the azimuth origin: y = reference line - azpos_off
//   nterms                   terms fitted (1, 3, 6, 10)
//   rgcoef, azcoef           resamp's ten coefficients each, in double
//   residual_files           {range, azimuth} or null
//   fit                      the final fit: counts of every step, rms, sigma
//   parameters               the measurement's parameters and initial offsets
//   coarse                   the coarse amplitude pass before it, or null
//   windows                  the table, one array per field, row-major
// File names in the document are relative to its directory unless absolute.
// Numbers are written in their shortest form that reads back the same
// double; values a window lacks are null.
#pragma once

#include "varnolt.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli::offsets_result {

constexpr const char *format_name = "varnolt offsets";
constexpr int format_version = 1;

// The name of a window flag in the document: kept, outside, missing,
// no_peak, low_snr, low_coherence, residual.
const char *flag_name(int flag);

// One library call: its parameters and what it gave.
struct Pass {
    bool coherent = true;
    int window_rg = 0, window_az = 0, search_rg = 0, search_az = 0, grid_rg = 0, grid_az = 0;
    float snr_min = 0, coh_min = 0, nsigma = 0;
    int nterms = 0;
    std::array<float, 10> rgcoef0{}, azcoef0{}; // the initial offsets it was given
    std::string initial;                        // where they came from (an option, a file, the coarse pass)
    offsets_fit fit{};
    std::vector<offsets_window> windows; // grid_az rows of grid_rg
};

struct Image {
    std::string file; // as the user gave it
    int64_t width = 0, length = 0;
};

struct Result {
    Image reference, secondary;
    float azpos_off = 0;
    std::optional<Pass> coarse;
    Pass pass;                  // the measurement whose fit the document holds
    std::string rgfile, azfile; // the residual files as the user named them; "" for none
};

// A file name as the document at doc writes it: relative to doc's
// directory, unless it is absolute.
std::string relative_to(const std::string &file, const std::string &doc);

// The document's text, to be written at path (its file names are made
// relative to path's directory).
std::string text(const Result &r, const std::string &path);

// What a reader needs of a result file.
struct Offsets {
    int64_t reference_width = 0, reference_length = 0, secondary_width = 0, secondary_length = 0;
    double rgcoef[10] = {}, azcoef[10] = {};
    double azpos_off = 0;
    int nterms = 0;
    std::string rgfile, azfile; // resolved against the document's directory; "" for none
};

// Reads the result file at path; on failure returns false with why in
// error ("is not a JSON document", "lacks rgcoef (10 numbers)", ...), a
// phrase that follows the file's name.
bool read(const std::string &path, Offsets &out, std::string &error);

} // namespace cli::offsets_result
