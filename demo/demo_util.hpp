// Pieces of varnolt demo: stages in child processes, rasters, the
// measurements made against the truth.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace demo {

using cfloat = std::complex<float>;
using cdouble = std::complex<double>;

// ---- stages: every library call runs in a forked child, because the
// library ends the process on failure.
struct StageResult {
    bool ok = false;
    int status = 0; // exit status, or the signal number when signaled
    bool signaled = false;
    double seconds = 0;
    std::string message; // last line the stage wrote on standard error
};

// Runs fn in a child with cwd as working directory and standard output and
// error appended to log; the child exits with status 0 when fn returns.
// The child's OpenMP team is at most max_threads (the processors' loops
// are fine-grained: on small images more threads only add waiting, and on
// a busy machine a full team can be slower by orders of magnitude).
StageResult run_stage(const std::function<void()> &fn, const std::string &cwd, const std::string &log, int max_threads);

// ---- rasters
struct Raster {
    int width = 0, lines = 0;
    std::vector<cfloat> v;
    cfloat at(int line, int sample) const { return v[static_cast<size_t>(line) * width + sample]; }
    cfloat &at(int line, int sample) { return v[static_cast<size_t>(line) * width + sample]; }
};

bool read_complex(const std::string &path, int width, Raster &r);
bool read_floats(const std::string &path, std::vector<float> &v);
bool write_bytes(const std::string &path, const void *data, size_t bytes);

// ---- measurements
// Peak of the point target nearest (line, sample): the largest sample
// within +-3 lines, +-2 samples, then band-limited cuts through it (the
// azimuth spectrum taken in fc_az +- 1/2 cycles per line, the range
// spectrum in +-1/2) searched for the maximum. ok is false near the edges.
struct Peak {
    bool ok = false;
    double line = 0, sample = 0, db = 0; // db: peak power over the median power of the raster
};
Peak measure_peak(const Raster &r, double line, double sample, double fc_az, double median_power);
double median_power(const Raster &r);

// Range spectral centroid of a raster [cycles per sample], from the phase
// of the lag-one correlation.
double range_centroid(const Raster &r);

double wrap(double phase);

// The mean azimuth fringe rate of an interferogram whose lines are
// azimuth_looks image lines apart [rad per image line]: the phase of the
// sum of z[i+1] conj z[i] / |..| over every pair of non-zero samples (unit
// phasors: bright targets weigh as much as any sample), over
// azimuth_looks; 0 (used false) unless the sum stands out of noise by
// 5 / sqrt(pairs). The phase belongs to the scatterers, so the rate a
// shifts the secondary's azimuth spectrum by a prf / (2 pi) Hz, which
// moves its bursts, in what the two images share, by -a / (2 pi fm T^2)
// lines (fm the FM rate, T = 1/prf): shift, to add to the reference's
// burst offset.
struct FringeRate {
    double rate = 0, shift = 0, agreement = 0;
    int64_t pairs = 0;
    bool used = false;
};
FringeRate fringe_rate(const Raster &z, int azimuth_looks, double fm_rate, double prf);

// Unwraps a grid of phases (NaN where there is no value) from its best
// pixel by flood fill, each pixel relative to an unwrapped neighbour.
std::vector<double> unwrap(const std::vector<double> &phase, const std::vector<double> &quality, int width, int lines);

} // namespace demo
