// Scene simulator: a burst-mode (ScanSAR) interferometric pair with known
// truth, two or more adjacent subswaths, written as complex image files.
//
// Geometry. Every position is counted in samples (range) and lines
// (azimuth). The reference acquisition defines a global grid; subswath k
// covers global samples rg0 .. rg0 + nrg - 1 and lines az0 .. az0 + naz - 1.
// The secondary sees the same scatterers misregistered by two offset
// polynomials (reference global -> secondary global, the ten-term cubic
// used by resamp) and through its own Doppler centroid and burst timing.
//
// Azimuth physics, per range column (range-compressed data without range
// migration): a scatterer at line L contributes to raw line n the chirp
// exp(-i pi ka ((n - L) T)^2) while its Doppler frequency ka (L - n) T lies
// in the processed band dc +- B/2 (B = prf * prf_frac) and a burst is on;
// the column is then focused with the full-aperture matched filter.
#pragma once

#include "demo_json.hpp"

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2 + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3
struct Poly2 {
    double c[10] = {};
    double operator()(double x, double y) const;
    // The same surface in coordinates moved by (dx, dy): q(x, y) = p(x + dx, y + dy).
    Poly2 shifted(double dx, double dy) const;
};

// c0 + c1 x + c2 x^2 + c3 x^3
struct Poly1 {
    double c[4] = {};
    double operator()(double x) const;
    Poly1 shifted(double dx) const;
};

// Interferometric phase of reference x conj(secondary) [rad] at radio
// frequency f: nondispersive(.) * f / f0 + dispersive(.) * f0 / f.
struct PhaseModel {
    double nd0 = 0, nd_range = 0, nd_azimuth = 0; // rad, rad/sample, rad/line
    double hill_amp = 0, hill_line = 0, hill_sample = 0, hill_sigma_lines = 1, hill_sigma_samples = 1;
    bool has_dispersive = false;
    double d0 = 0, d_range = 0, d_azimuth = 0; // rad, rad/sample, rad/line

    double nondispersive(double line, double sample) const;
    double dispersive(double line, double sample) const;
    double at_carrier(double line, double sample) const
    {
        return nondispersive(line, sample) + dispersive(line, sample);
    }
    double at_frequency(double line, double sample, double f, double f0) const;
    // Range delay of the secondary after coregistration with the offset
    // polynomials [samples]: the slope of the phase over the range band.
    double group_delay(double line, double sample, double fs, double f0) const;
};

struct Acquisition {
    std::string file;
    Poly1 kacoeff;  // azimuth FM rate polynomial [Hz/s], negative
    Poly1 dopcoeff; // Doppler centroid [Hz]
    double bsl = 0; // start line of a burst [lines]
};

struct Subswath {
    int rg0 = 0, az0 = 0, nrg = 0, naz = 0;
    Acquisition ref, sec;
    double nboff = 0;   // burst offset as mbf of the reference expects it [lines]
    Poly2 rgoff, azoff; // resamp polynomials in this subswath's pixels
};

struct Target {
    double line = 0, sample = 0; // global reference position
    double amplitude_db = 0;     // focused peak over the clutter RMS
    double phase = 0;            // reflectivity phase [rad]
};

struct Scene {
    uint64_t seed = 1;
    std::string size = "small";
    double f0 = 0, fs = 0, range_bw = 0; // carrier [Hz], range sampling rate [Hz], range bandwidth [fraction of fs]
    double prf = 0, prf_frac = 0, nb = 0, nbg = 0;
    double snr_db = 0;
    bool clutter = true, noise = true;
    Poly2 rgoff_global, azoff_global; // reference global -> secondary global [samples], [lines]
    PhaseModel phase;
    std::vector<Subswath> swaths;
    std::vector<Target> targets;
    int global_width = 0, global_lines = 0;
    int secondary = 1; // which secondary of the stack

    double cycle() const { return nb + nbg; }
};

struct SceneOptions {
    uint64_t seed = 1;
    std::string size = "small";
    int lines = 0, samples = 0; // per subswath; 0: from the size
    double snr_db = 15.0;
    bool clutter = true, noise = true, dispersive = true;
    double nb = -1, nbg = -1; // < 0: the default timing
    int nswath = 2;
    int acquisitions = 2; // of a stack: the reference and acquisitions - 1 secondaries
};

// All parameters and the truth of the pair of the reference and secondary
// j (1 .. acquisitions - 1) of a stack, from the options (no I/O, cheap).
// Every pair has the same reference; secondary 1 is the pair of a stack
// of two, and each further one has its own misregistration, Doppler
// centroid, burst offset and interferometric phase, drawn from the seed.
Scene make_scene(const SceneOptions &o, int secondary = 1);
// The names of secondary j: its scene ("secondary", "secondary2", ...)
// and the prefix of its rasters ("sec", "sec2", ...).
std::string secondary_name(int secondary);
std::string secondary_prefix(int secondary);

// FM rate ka > 0 [Hz/s] and synthetic aperture [lines] at a sample of an acquisition.
double fm_rate(const Acquisition &a, double sample);
double aperture_lines(const Scene &s, const Acquisition &a, double sample);
// Burst on at (image) line n.
bool burst_on(const Scene &s, const Acquisition &a, double n);

// Global secondary position of a reference global position, with the group
// delay of the phase model in range.
void secondary_position(const Scene &s, double line, double sample, double *line2, double *sample2);

// The scene as JSON text (every parameter and the truth).
std::string scene_json(const Scene &s);
// What scene.json and the truth files share: the texts of the
// conventions and the parameters of the phase model.
json::Value convention_texts();
json::Value phase_model_json(const PhaseModel &p);

// Simulates every subswath of both acquisitions into dir: the SLC files
// and scene.json; with write_raw also the gated, unfocused raw columns as
// NAME.raw. vrt, when set, is called with every raster written and its
// width. Progress on standard output when verbose. Exits with status 1 and
// a message when a file cannot be written.
void simulate(const Scene &s, const std::string &dir, bool write_raw,
              const std::function<void(const std::string &, int)> &vrt, bool verbose);
// The same for the secondary's images only (reference false) or both.
void simulate_images(const Scene &s, const std::string &dir, bool reference, bool write_raw,
                     const std::function<void(const std::string &, int)> &vrt, bool verbose);
// Writes a file whole (exit status 1 with a message when it cannot).
void write_text(const std::string &path, const std::string &text);

// A stack of pairs (make_scene of secondaries 1, 2, ...): the images of the
// reference and of every secondary, scene.json of the first pair, and one
// scene file per acquisition with the truth in a file of its own
// (reference.scene.toml, reference.truth.toml, secondary.scene.toml, ...).
void simulate_stack(const std::vector<Scene> &pairs, const std::string &dir, bool write_raw,
                    const std::function<void(const std::string &, int)> &vrt, bool verbose);
// The scene file of an acquisition of the stack: the reference's, or the
// secondary's of a pair; and its truth.
std::string scene_file_text(const Scene &s, bool reference);
std::string truth_text(const std::vector<Scene> &pairs, int which); // 0: the reference, j: secondary j
// How far the interferometric phase moves the secondary's bursts against
// the reference's in what the two images share of the scene [reference
// lines], the mean over subswath k. The phase belongs to the scatterers:
// a gradient a [rad/line] along azimuth shifts the secondary's azimuth
// spectrum against the reference's by a prf / (2 pi) Hz, and a burst's
// band maps to its lines at ka T Hz per line, so the secondary's bursts
// correlate with the reference's as if they started
// shift = a / (2 pi ka T^2) lines later: the spectral burst offset is
// nboff + shift. Without it, what a filter keeps as the common burst is
// only nbc - |shift| lines common.
double fringe_burst_shift(const Scene &s, int k);

// The coherence expected of a subswath of a pair: the common burst
// (nb - |nboff|) / nb, the part of the burst that correlates
// (nb - |nboff + shift|) / nb, the Doppler overlap (B - |dDc|) / B at
// mid-range, SNR / (1 + SNR); without burst-mode filtering the product of
// the correlated burst, the Doppler overlap and the SNR's; with it, the
// SNR's when the filter is given the spectral burst offset nboff + shift,
// and (nbc - |shift|) / nbc times the SNR's when given nboff.
struct ExpectedCoherence {
    double common_burst = 0, fringe_shift = 0, correlated_burst = 0, doppler_overlap = 0, snr = 0, unfiltered = 0,
           filtered = 0, filtered_geometric = 0;
};
ExpectedCoherence expected_coherence(const Scene &s, int k);

} // namespace sim
