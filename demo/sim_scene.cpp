// Scene simulator: parameters, truth, and the per-column azimuth physics.
#include "sim_scene.hpp"

#include "demo_json.hpp"
#include "outputs.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

namespace {

// Builds a synthetic pair or stack of burst-mode SAR images together with the truth needed to
// check a processor against them. make_scene turns the options into a Scene holding geometry,
// offsets, phase and targets. simulate_image then makes one image by laying down scatterers,
// spreading them with an azimuth chirp, cutting bursts, adding noise and focusing. Reference and
// secondary read the same random field through gauss, which is what makes them coherent. simulate
// writes the images first, then scene.json, whose positions come from the same secondary_position
// that places the targets.
constexpr double pi = 3.14159265358979323846;

// Exponents (range, azimuth) of the ten terms, in resamp's order.
constexpr int term_x[10] = {0, 1, 0, 1, 2, 0, 1, 2, 3, 0};
constexpr int term_y[10] = {0, 0, 1, 1, 0, 2, 2, 1, 0, 3};

// After step i the running product equals the binomial of n - k + i over i, a whole number, so the
// divisions leave no rounding error. For n = 3, k = 2 it goes 1, 2, 3.
double binom(int n, int k)
{
    double r = 1;
    for (int i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

// ---- deterministic random numbers: a counter-based generator, so that a
// sample's value depends only on (seed, stream, line, sample), whatever
// the subswath, the block or the thread computing it.
inline uint64_t mix64(uint64_t z)
{
    // Each step can be undone (an odd multiplier, a shift-xor), so different inputs give different
    // outputs. Changing a constant changes every simulated sample and every drawn parameter.
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Circular complex Gaussian with E|z|^2 = 1.
inline std::complex<double> gauss(uint64_t seed, uint64_t stream, int64_t a, int64_t b)
{
    // The arguments are mixed one inside the other rather than summed, so swapping a and b, or
    // moving a difference from stream to line, gives an unrelated value. Negative coordinates,
    // which occur in the margins, wrap to large unsigned numbers in a defined way.
    uint64_t h =
        mix64(seed ^ mix64(stream ^ mix64(static_cast<uint64_t>(a) ^ mix64(static_cast<uint64_t>(b) + 0x51ed2701ULL))));
    uint64_t h2 = mix64(h ^ 0xa0761d6478bd642fULL);
    // The added half keeps u1 above zero, so the logarithm stays finite.
    double u1 = (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53;
    double u2 = static_cast<double>(h2 >> 11) * 0x1.0p-53;
    // The usual factor 2 under the root is left out: -log(u1) has mean 1, so the power is 1, half
    // of it in the real and half in the imaginary part. The amplitude scaling in simulate_image
    // depends on this.
    double r = std::sqrt(-std::log(u1));
    return {r * std::cos(2 * pi * u2), r * std::sin(2 * pi * u2)};
}

double bessel_i0(double x)
{
    double sum = 1, term = 1, q = x * x / 4;
    for (int k = 1; k < 60; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

double sinc(double x) { return std::abs(x) < 1e-12 ? 1.0 : std::sin(pi * x) / (pi * x); }

// Kernels of half length 17 samples, tabulated 1024 times per sample and
// read with linear interpolation.
constexpr int kernel_half = 17;
// These 34 taps take in every integer closer than 17 to x. For x = 5.25 they run from -11 to 22,
// at distances 16.25 and 16.75. When x is whole the last tap lies exactly 17 away and has zero
// weight.
constexpr int kernel_taps_lo = -16; // taps floor(x) - 16 .. floor(x) + 17
constexpr int kernel_taps_hi = 17;

// Kaiser-windowed sinc, stored for x >= 0 and mirrored through the absolute value. The gain is
// close to 1 in the passband, so the squared taps add up to about bw: white input of power 1
// leaves with power of about bw. The scale factors in simulate_image count on that.
class Kernel {
  public:
    // bw: bandwidth as a fraction of the sampling rate (1: interpolator).
    Kernel(double bw, double beta)
    {
        int n = kernel_half * per + 1;
        v_.resize(n);
        double norm = bessel_i0(beta);
        for (int i = 0; i < n; ++i) {
            double x = static_cast<double>(i) / per;
            double u = x / kernel_half;
            double w = u < 1 ? bessel_i0(beta * std::sqrt(1 - u * u)) / norm : 0.0;
            v_[i] = bw * sinc(bw * x) * w;
        }
    }
    double operator()(double x) const
    {
        double a = std::abs(x) * per;
        int i = static_cast<int>(a);
        // Stops before the last entry, because the interpolation also reads v_[i + 1]. The table
        // ends on the window's zero, so the response reaches 0 without a jump. A distance times
        // 1024 has to fit an int.
        if (i >= static_cast<int>(v_.size()) - 1)
            return 0.0;
        double f = a - i;
        return v_[i] * (1 - f) + v_[i + 1] * f;
    }

  private:
    static constexpr int per = 1024;
    std::vector<double> v_;
};

// Gives the smallest power of two that is at least n, and never less than 2: 4329 gives 8192.
int64_t next_pow2_64(int64_t n)
{
    int64_t p = 2;
    while (p < n)
        p *= 2;
    return p;
}

// Ends the whole process with status 1, so callers need no error path of their own.
[[noreturn]] void write_failed(const std::string &path)
{
    std::fprintf(stderr, "varnolt simulate: error: cannot write %s\n", path.c_str());
    std::exit(1);
}

// An empty buffer still creates an empty file. The flush is tested before the close because
// buffered data may meet a full disk only then, after fwrite has already reported success.
void write_bytes(const std::string &path, const void *data, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        write_failed(path);
    if (bytes > 0 && std::fwrite(data, 1, bytes, f) != bytes) {
        std::fclose(f);
        write_failed(path);
    }
    if (std::fflush(f) != 0 || std::fclose(f) != 0)
        write_failed(path);
}

// fmod keeps the sign of x, so a negative remainder is lifted by one cycle: -10 in a cycle of 300
// gives 290. Burst tests need this for lines before the first burst start.
double wrap_cycle(double x, double cycle)
{
    double r = std::fmod(x, cycle);
    return r < 0 ? r + cycle : r;
}

} // namespace

// ---------------------------------------------------------------- polynomials

double Poly2::operator()(double x, double y) const
{
    // The order of the terms has to agree with term_x and term_y, which shifted and make_scene use
    // to find the same coefficients. Note that c[6] belongs to x y^2 and c[7] to x^2 y.
    return c[0] + c[1] * x + c[2] * y + c[3] * x * y + c[4] * x * x + c[5] * y * y + c[6] * x * y * y +
           c[7] * x * x * y + c[8] * x * x * x + c[9] * y * y * y;
}

// Returns the polynomial q with q(x, y) = p(x + dx, y + dy), which turns global coefficients into
// those of a subswath starting at (dx, dy). Each power is expanded binomially: x^2 shifted by 5
// becomes 25 + 10 x + x^2. A shift never raises the total degree, so the ten terms hold the result
// completely.
Poly2 Poly2::shifted(double dx, double dy) const
{
    double a[4][4] = {}; // a[p][q]: coefficient of x^p y^q
    for (int t = 0; t < 10; ++t)
        a[term_x[t]][term_y[t]] = c[t];
    double b[4][4] = {};
    for (int p = 0; p < 4; ++p)
        for (int q = 0; p + q < 4; ++q)
            for (int pp = p; pp < 4; ++pp)
                for (int qq = q; pp + qq < 4; ++qq)
                    b[p][q] += a[pp][qq] * binom(pp, p) * binom(qq, q) * std::pow(dx, pp - p) * std::pow(dy, qq - q);
    Poly2 r;
    for (int t = 0; t < 10; ++t)
        r.c[t] = b[term_x[t]][term_y[t]];
    return r;
}

double Poly1::operator()(double x) const { return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x; }

// The one-variable form of the same expansion. The FM rate -2300 + 0.2 x shifted by 256 samples
// becomes -2248.8 + 0.2 x.
Poly1 Poly1::shifted(double dx) const
{
    Poly1 r;
    for (int p = 0; p < 4; ++p)
        for (int pp = p; pp < 4; ++pp)
            r.c[p] += c[pp] * binom(pp, p) * std::pow(dx, pp - p);
    return r;
}

// ---------------------------------------------------------------- phase model

double PhaseModel::nondispersive(double line, double sample) const
{
    // Both hill widths divide here and so must not be zero; make_scene derives them from the scene
    // size.
    double dl = (line - hill_line) / hill_sigma_lines, ds = (sample - hill_sample) / hill_sigma_samples;
    return nd0 + nd_range * sample + nd_azimuth * line + hill_amp * std::exp(-0.5 * (dl * dl + ds * ds));
}

double PhaseModel::dispersive(double line, double sample) const
{
    return has_dispersive ? d0 + d_range * sample + d_azimuth * line : 0.0;
}

// The two parts scale in opposite ways with frequency, which is what lets a split-spectrum method
// separate them. At 1.01 f0, 10 rad of nondispersive phase become 10.1 while 5 rad of dispersive
// phase become about 4.95.
double PhaseModel::at_frequency(double line, double sample, double f, double f0) const
{
    return nondispersive(line, sample) * f / f0 + dispersive(line, sample) * f0 / f;
}

// The slope of at_frequency at f0 is (nondispersive - dispersive) / f0, hence the minus sign.
// Dividing by 2 pi gives seconds and multiplying by fs gives samples. With the scene's fs and f0,
// a difference of 40 rad is a delay of about 0.076 samples.
double PhaseModel::group_delay(double line, double sample, double fs, double f0) const
{
    // d(phase)/d(f) over the band, as a delay in samples (1/f expanded to first order).
    return (nondispersive(line, sample) - dispersive(line, sample)) * fs / (2 * pi * f0);
}

// ---------------------------------------------------------------- scene

double fm_rate(const Acquisition &a, double sample) { return -a.kacoeff(sample); }

// The time the Doppler takes to sweep the processed band, counted in lines. At 2300 Hz/s, a PRF of
// 1450 Hz and a fraction of 0.8 it is 1160 * 1450 / 2300, about 731 lines.
double aperture_lines(const Scene &s, const Acquisition &a, double sample)
{
    double T = 1.0 / s.prf;
    return s.prf * s.prf_frac / (fm_rate(a, sample) * T);
}

bool burst_on(const Scene &s, const Acquisition &a, double n) { return wrap_cycle(n - a.bsl, s.cycle()) < s.nb; }

double fringe_burst_shift(const Scene &s, int k)
{
    const Subswath &w = s.swaths[k];
    const double T = 1.0 / s.prf;
    // The mean over a grid of every 4th line and sample; the gradient as
    // the phase's difference across one line.
    double sum = 0;
    int64_t n = 0;
    for (int l = 0; l < w.naz; l += 4)
        for (int x = 0; x < w.nrg; x += 4) {
            // The phase model takes global coordinates, while the subswath's FM polynomial has
            // already been shifted and takes the local sample x. Mixing the two up would evaluate
            // the rate at the wrong range.
            const double gl = l + w.az0, gx = x + w.rg0;
            const double a = s.phase.at_carrier(gl + 0.5, gx) - s.phase.at_carrier(gl - 0.5, gx);
            sum += a / (2 * pi * fm_rate(w.ref, x) * T * T);
            ++n;
        }
    return sum / static_cast<double>(n);
}

// Solves rho = sample + delay(rho) by repeated substitution, then adds the offset polynomials at
// rho. The delay changes by far less than one sample per sample, so each round shrinks the error
// strongly. Mind the argument order: the phase functions take (line, sample), the offset
// polynomials (sample, line). The distributed scene in simulate_image inverts this same mapping,
// so a change here needs its counterpart there.
void secondary_position(const Scene &s, double line, double sample, double *line2, double *sample2)
{
    double rho = sample;
    for (int it = 0; it < 6; ++it)
        rho = sample + s.phase.group_delay(line, rho, s.fs, s.f0);
    *line2 = line + s.azoff_global(rho, line);
    *sample2 = rho + s.rgoff_global(rho, line);
}

namespace {

// What sets one secondary of a stack apart: its misregistration (the
// constants of the offset polynomials and a factor on their variation),
// its Doppler centroid, its burst offset and its interferometric phase (a
// baseline factor on the topographic part, its own ionosphere). Secondary
// 1 is the pair's; the others are drawn from the seed and their number.
struct Variation {
    double rg_c0 = 3.27, az_c0 = -5.62, rg_shape = 1, az_shape = 1; // [samples], [lines], factors
    // The shift is added to the reference's constant centroid, whereas the slope takes the place
    // of the reference's slope.
    double doppler_shift = -55.0, doppler_slope = -0.025;           // [Hz], [Hz/sample]
    double burst_offset = 0.36;                                     // [burst lengths]
    // The two ionosphere gradients are radians across the full width and length, since make_scene
    // divides them by W and L.
    double baseline = 1.0, iono_range = 6.0, iono_azimuth = -6.0, iono0 = 1.0;
};

Variation variation(uint64_t seed, int secondary)
{
    Variation v;
    if (secondary <= 1)
        return v;
    // The counter gives each draw its own hash input, so the order of the statements below fixes
    // the values, and a draw inserted in the middle changes all that follow. Secondaries lie 64
    // counts apart, far more than are drawn for one, so their sequences do not overlap.
    int draw = 0;
    auto u = [&](double lo, double hi) {
        const uint64_t h = mix64(seed * 0x9E3779B97F4A7C15ULL ^ mix64(0x5ec0dULL + 64 * secondary + draw++));
        return lo + (hi - lo) * (static_cast<double>(h >> 11) * 0x1.0p-53);
    };
    auto sign = [&]() { return u(0, 1) < 0.5 ? -1.0 : 1.0; };
    v.rg_c0 = u(-6, 6);
    v.az_c0 = u(-9, 9);
    v.rg_shape = sign() * u(0.5, 1.5);
    v.az_shape = sign() * u(0.5, 1.5);
    v.doppler_shift = u(-90, 90);
    v.doppler_slope = u(-0.035, -0.02);
    v.burst_offset = u(-0.45, 0.45);
    v.baseline = sign() * u(0.4, 1.6);
    v.iono_range = u(-9, 9);
    v.iono_azimuth = u(-9, 9);
    v.iono0 = u(-pi, pi);
    return v;
}

} // namespace

// The first secondary has no number, the next are secondary2, secondary3 and so on.
// secondary_prefix follows the same rule for file names, as in sec2_sw1.slc.
std::string secondary_name(int secondary)
{
    return secondary <= 1 ? "secondary" : "secondary" + std::to_string(secondary);
}

std::string secondary_prefix(int secondary) { return secondary <= 1 ? "sec" : "sec" + std::to_string(secondary); }

Scene make_scene(const SceneOptions &o, int secondary)
{
    Scene s;
    s.seed = o.seed;
    s.size = o.size;
    s.secondary = secondary;
    const Variation var = variation(o.seed, secondary);
    // These sizes stay in force for any size name not tested below. Explicit sample and line
    // counts override either.
    int nrg = 320, naz = 2048;
    if (o.size == "tiny") {
        nrg = 128;
        naz = 1024;
    } else if (o.size == "medium") {
        nrg = 1024;
        naz = 4096;
    } else if (o.size == "large") {
        nrg = 2560;
        naz = 10240;
    }
    if (o.samples > 0)
        nrg = o.samples;
    if (o.lines > 0)
        naz = o.lines;

    // C-band ScanSAR with a wide range band (split-spectrum needs it).
    s.f0 = 5.405e9;
    s.fs = 64.345e6;
    s.range_bw = 56.5e6 / s.fs;
    s.prf = 1450.0;
    s.prf_frac = 0.8;
    s.nb = o.nb > 0 ? o.nb : 70.0;
    // Zero is accepted for the gap but not for the burst length. Without a gap the cycle equals
    // the burst, so burst_on holds for every line and the data are continuous.
    s.nbg = o.nbg >= 0 ? o.nbg : 230.0;
    s.snr_db = o.snr_db;
    s.clutter = o.clutter;
    s.noise = o.noise;

    // A fifth of the width, rounded down to a multiple of 8 and at least 16: 320 samples overlap
    // by 64 and 128 samples by 24. Subswaths of 320 samples therefore start at 0, 256, 512.
    int overlap = std::max(16, (nrg / 5) / 8 * 8);
    int nsw = std::max(1, o.nswath);
    s.swaths.resize(nsw);
    for (int k = 0; k < nsw; ++k) {
        Subswath &w = s.swaths[k];
        w.nrg = nrg;
        w.naz = naz;
        w.rg0 = k * (nrg - overlap);
        w.az0 = k * 32;
    }
    // Range and azimuth starts both grow with k, so the last subswath sets the extent. Three of
    // 320 x 2048 give 832 samples by 2112 lines.
    s.global_width = s.swaths.back().rg0 + nrg;
    s.global_lines = s.swaths.back().az0 + naz;
    const double W = s.global_width, L = s.global_lines;

    // Misregistration, reference global -> secondary global, in normalised
    // coordinates u = x / W, v = y / L: a few samples and lines with
    // fractional parts, slowly varying.
    auto set_poly = [&](Poly2 &p, const double(&n)[10]) {
        // Dividing by the powers of W and L lets the polynomial take plain samples and lines. A
        // normalised 0.18 in x becomes 0.18 / W per sample and still adds 0.18 at the far edge,
        // whatever the scene size.
        for (int t = 0; t < 10; ++t)
            p.c[t] = n[t] / (std::pow(W, term_x[t]) * std::pow(L, term_y[t]));
    };
    const double f = var.rg_shape, g = var.az_shape;
    set_poly(s.rgoff_global, {var.rg_c0, 0.18 * f, -0.25 * f, 0.02 * f, 0.03 * f, 0.04 * f, 0, 0, 0, 0});
    set_poly(s.azoff_global, {var.az_c0, 0.10 * g, 0.18 * g, 0, 0, 0.03 * g, 0, 0, 0, 0});

    // Interferometric phase: fringes of a ramp plus a hill (nondispersive,
    // about 40 rad across the scene) and an ionosphere-like gradient.
    PhaseModel &ph = s.phase;
    ph.nd_range = var.baseline * 2 * pi * 6 / W;
    ph.nd_azimuth = var.baseline * 2 * pi * 3 / L;
    // Centres the ramp, so that it is zero in the middle of the scene and runs equally far to both
    // sides.
    ph.nd0 = -0.5 * (ph.nd_range * W + ph.nd_azimuth * L);
    ph.hill_amp = var.baseline * 9.0;
    ph.hill_sample = 0.6 * W;
    ph.hill_line = 0.4 * L;
    ph.hill_sigma_samples = 0.15 * W;
    ph.hill_sigma_lines = 0.12 * L;
    ph.has_dispersive = o.dispersive;
    ph.d_range = var.iono_range / W;
    ph.d_azimuth = var.iono_azimuth / L;
    ph.d0 = var.iono0;

    // FM rate falls with slant range: ka = 2300 - 0.2 x Hz/s (global x).
    Poly1 ka_global;
    ka_global.c[0] = -2300.0;
    ka_global.c[1] = 0.2;
    const double cycle = s.cycle();
    const double nboff = var.burst_offset * s.nb;
    for (int k = 0; k < nsw; ++k) {
        Subswath &w = s.swaths[k];
        double xc = w.rg0 + 0.5 * w.nrg, yc = w.az0 + 0.5 * w.naz;
        w.rgoff = s.rgoff_global.shifted(w.rg0, w.az0);
        w.azoff = s.azoff_global.shifted(w.rg0, w.az0);
        // The offset at the subswath centre stands for the whole subswath where only a constant
        // can be used, in the secondary's FM rate and burst start below.
        double rg_c = s.rgoff_global(xc, yc), az_c = s.azoff_global(xc, yc);
        w.ref.file = "ref_sw" + std::to_string(k + 1) + ".slc";
        w.sec.file = secondary_prefix(secondary) + "_sw" + std::to_string(k + 1) + ".slc";
        w.ref.kacoeff = ka_global.shifted(w.rg0);
        // Secondary sample x shows what the reference has near x - rg_c, so the polynomial is
        // shifted back by the offset. This gives the same ground nearly the same FM rate in both
        // images.
        w.sec.kacoeff = ka_global.shifted(w.rg0 - rg_c);
        w.ref.dopcoeff.c[0] = 35.0 - 25.0 * k;
        w.ref.dopcoeff.c[1] = -0.03;
        w.sec.dopcoeff.c[0] = w.ref.dopcoeff.c[0] + var.doppler_shift;
        w.sec.dopcoeff.c[1] = var.doppler_slope;
        // The bursts of subswath k follow those of subswath k - 1.
        double global_start = 113.4 + k * (s.nb + 6.5);
        // Burst starts are laid out on the global grid, then moved to the subswath's lines and
        // into one cycle. With the default burst, subswath 1 starts at 113.4 + 76.5 = 189.9
        // globally, which is 157.9 after its az0 of 32.
        w.ref.bsl = wrap_cycle(global_start - w.az0, cycle);
        w.nboff = nboff;
        // Adding az_c converts the start to secondary lines, so nboff is the burst offset that
        // remains after coregistration. For one default subswath, 113.4 - 25.2 - 5.4725 gives
        // 82.7275.
        w.sec.bsl = wrap_cycle(w.ref.bsl - nboff + az_c, cycle);
    }

    // Point targets: two by two in every subswath, one in each overlap,
    // at fractional positions drawn from the seed.
    auto jitter = [&](int i, int j) {
        // Uses the seed but not the number of the secondary, so every image of a stack has the
        // same targets. The second index must stay below 1000, or it would run into the next
        // target's values.
        uint64_t h = mix64(o.seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(i) * 1000 + j);
        return static_cast<double>(h >> 11) * 0x1.0p-53;
    };
    int idx = 0;
    for (int k = 0; k < nsw; ++k) {
        const Subswath &w = s.swaths[k];
        const double fl[2] = {0.33, 0.64}, fr[2] = {0.3, 0.62};
        for (int a = 0; a < 2; ++a)
            for (int r = 0; r < 2; ++r) {
                Target t;
                // The floor places the target on a whole line, and the last term then adds a
                // fraction from 0 up to 1. Fractional positions are what test the interpolation of
                // a processor.
                t.line = w.az0 + std::floor(fl[a] * w.naz + 20 * (jitter(idx, 0) - 0.5)) + jitter(idx, 1);
                t.sample = w.rg0 + std::floor(fr[r] * w.nrg + 10 * (jitter(idx, 2) - 0.5)) + jitter(idx, 3);
                t.amplitude_db = 34.0 + 6.0 * jitter(idx, 4);
                t.phase = 2 * pi * jitter(idx, 5);
                s.targets.push_back(t);
                ++idx;
            }
        if (k + 1 < nsw) {
            const Subswath &v = s.swaths[k + 1];
            Target t;
            // Takes the middle of the range shared with the next subswath, so the target appears
            // in both and can show how well they join. With 64 shared samples it lies 32 samples,
            // plus a fraction, into the next one.
            t.line = v.az0 + std::floor(0.5 * v.naz) + jitter(idx, 1);
            t.sample = v.rg0 + std::floor(0.5 * (w.rg0 + w.nrg - v.rg0)) + jitter(idx, 3);
            t.amplitude_db = 36.0;
            t.phase = 2 * pi * jitter(idx, 5);
            s.targets.push_back(t);
            ++idx;
        }
    }
    return s;
}

// ---------------------------------------------------------------- JSON

namespace {

json::Value poly_json(const double *c, int n) { return json::numbers(c, n); }

} // namespace

// Anyone reading scene.json depends on these texts. They restate formulas carried out elsewhere
// here, such as the term order of Poly2 and the burst test, so a change to one of those has to be
// made here too.
json::Value convention_texts()
{
    return {
        {"positions", "samples (range) and lines (azimuth), counted from 0; global = reference grid of the mosaic"},
        {"subswath_pixel", "global line = line + az0, global sample = sample + rg0 (both acquisitions)"},
        {"offset_polynomial", "c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2 + c6 x y^2 + c7 x^2 y + c8 x^3 + c9 y^3, "
                              "x = reference sample, y = reference line; secondary position = reference + offset"},
        {"kacoeff", "azimuth FM rate polynomial [Hz/s], negative: ka = -(c0 + c1 x + c2 x^2 + c3 x^3) > 0"},
        {"dopcoeff", "Doppler centroid [Hz] = c0 + c1 x + c2 x^2 + c3 x^3, x = sample of that image"},
        {"azimuth_signal", "raw line n of a scatterer at line L: exp(-i pi ka ((n - L)/prf)^2) while ka (L - n)/prf is "
                           "within dopcoeff +- prf*prf_frac/2 and a burst is on; focused with the full-aperture "
                           "matched filter"},
        {"bursts", "line n is in a burst when (n - bsl) mod (nb + nbg) < nb"},
        {"interferogram", "reference x conj(resampled secondary)"},
        {"phase_model",
         "phase(f) = nondispersive * f/f0 + dispersive * f0/f at radio frequency f; nondispersive = nd0 + "
         "nd_range x + nd_azimuth y + hill_amp exp(-((y-hill_line)^2/(2 hill_sigma_lines^2) + "
         "(x-hill_sample)^2/(2 hill_sigma_samples^2))); dispersive = d0 + d_range x + d_azimuth y "
         "(x, y global reference)"},
        {"group_delay", "the secondary, coregistered with the offset polynomials, is delayed in range by "
                        "(nondispersive - dispersive) * fs / (2 pi f0) samples"},
        {"amplitude", "clutter RMS about 100 in every SLC; target amplitude_db = focused peak over clutter RMS"}};
}

json::Value phase_model_json(const PhaseModel &p)
{
    return {{"nd0", p.nd0},
            {"nd_range", p.nd_range},
            {"nd_azimuth", p.nd_azimuth},
            {"hill_amp", p.hill_amp},
            {"hill_line", p.hill_line},
            {"hill_sample", p.hill_sample},
            {"hill_sigma_lines", p.hill_sigma_lines},
            {"hill_sigma_samples", p.hill_sigma_samples},
            {"dispersive", p.has_dispersive},
            {"d0", p.d0},
            {"d_range", p.d_range},
            {"d_azimuth", p.d_azimuth}};
}

std::string scene_json(const Scene &s)
{
    using J = json::Value;
    J j;
    j["generator"] = "varnolt simulate";
    j["seed"] = s.seed;
    j["size"] = s.size;
    j["conventions"] = convention_texts();
    j["radar"] = {{"carrier_frequency_hz", s.f0},
                  {"range_sampling_rate_hz", s.fs},
                  {"range_bandwidth_fraction", s.range_bw},
                  {"prf_hz", s.prf},
                  {"prf_frac", s.prf_frac},
                  {"nb", s.nb},
                  {"nbg", s.nbg},
                  {"burst_cycle", s.cycle()}};
    j["snr_db"] = s.snr_db;
    j["clutter"] = s.clutter;
    j["noise"] = s.noise;
    j["global"] = {{"width", s.global_width},
                   {"lines", s.global_lines},
                   {"rgcoef", poly_json(s.rgoff_global.c, 10)},
                   {"azcoef", poly_json(s.azoff_global.c, 10)}};
    const PhaseModel &p = s.phase;
    j["phase_model"] = phase_model_json(p);
    auto acq = [&](const Acquisition &a) {
        return J{{"file", a.file},
                 {"kacoeff", poly_json(a.kacoeff.c, 4)},
                 {"dopcoeff", poly_json(a.dopcoeff.c, 4)},
                 {"bsl", a.bsl}};
    };
    J sws = J::array();
    for (size_t k = 0; k < s.swaths.size(); ++k) {
        const Subswath &w = s.swaths[k];
        J e;
        e["index"] = k;
        e["nrg"] = w.nrg;
        e["naz"] = w.naz;
        e["rg0"] = w.rg0;
        e["az0"] = w.az0;
        // The range offset is relative to the previous subswath, while the azimuth offset below is
        // relative to the global grid. For the third subswath of 320 samples they are 256 - 512 =
        // -256 and -64.
        e["mosaic_nrgoff"] = k == 0 ? 0 : s.swaths[k - 1].rg0 - w.rg0;
        e["mosaic_nazoff"] = -w.az0;
        e["reference"] = acq(w.ref);
        e["secondary"] = acq(w.sec);
        e["nboff"] = w.nboff;
        e["rgcoef"] = poly_json(w.rgoff.c, 10);
        e["azcoef"] = poly_json(w.azoff.c, 10);
        e["azpos_off"] = 0;
        J ts = J::array();
        for (size_t t = 0; t < s.targets.size(); ++t) {
            const Target &g = s.targets[t];
            // The upper bounds are exclusive. A target in an overlap passes for both neighbours
            // and is listed under each, with its index in the global list tying the entries
            // together.
            if (g.sample < w.rg0 || g.sample >= w.rg0 + w.nrg || g.line < w.az0 || g.line >= w.az0 + w.naz)
                continue;
            double l2, r2;
            secondary_position(s, g.line, g.sample, &l2, &r2);
            // Secondary positions also lose the reference grid's az0 and rg0, because both
            // acquisitions of a subswath share one origin.
            ts.push_back(J{{"target", t},
                           {"line", g.line - w.az0},
                           {"sample", g.sample - w.rg0},
                           {"secondary_line", l2 - w.az0},
                           {"secondary_sample", r2 - w.rg0}});
        }
        e["targets"] = ts;
        sws.push_back(e);
    }
    j["subswaths"] = sws;
    J ts = J::array();
    for (const Target &g : s.targets) {
        double l2, r2;
        secondary_position(s, g.line, g.sample, &l2, &r2);
        ts.push_back(J{{"line", g.line},
                       {"sample", g.sample},
                       {"amplitude_db", g.amplitude_db},
                       {"phase", g.phase},
                       {"secondary_line", l2},
                       {"secondary_sample", r2},
                       {"interferometric_phase", p.at_carrier(g.line, g.sample)}});
    }
    j["targets"] = ts;
    return json::text(j);
}

// ---------------------------------------------------------------- simulation

namespace {

// The position is relative to the subswath being simulated and may lie outside it, when only the
// target's sidelobes reach the image. amp carries the phase as well as the strength.
struct PointSource {
    double line, sample;      // image position
    std::complex<double> amp; // raw amplitude
};

// Owns a forward and a backward plan, so an object of this type must not be copied: each copy
// would destroy the same plans. FFTW transforms are unnormalised, and a forward and a backward
// pass together multiply by n, which the callers divide out.
class Fft {
  public:
    explicit Fft(int n) : n_(n)
    {
        // The array serves only for planning. Later calls pass other arrays to fftwf_execute_dft,
        // which requires them to be aligned like this one; Buffer provides that.
        auto *a = fftwf_alloc_complex(n);
        fwd_ = fftwf_plan_dft_1d(n, a, a, FFTW_FORWARD, FFTW_ESTIMATE);
        bwd_ = fftwf_plan_dft_1d(n, a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftwf_free(a);
        if (fwd_ == nullptr || bwd_ == nullptr) {
            std::fprintf(stderr, "varnolt simulate: error: cannot create FFT plans of length %d\n", n);
            std::exit(1);
        }
    }
    ~Fft()
    {
        fftwf_destroy_plan(fwd_);
        fftwf_destroy_plan(bwd_);
    }
    // In place on an fftwf_alloc'ed buffer (plans made for aligned arrays).
    void forward(fftwf_complex *x) const { fftwf_execute_dft(fwd_, x, x); }
    void backward(fftwf_complex *x) const { fftwf_execute_dft(bwd_, x, x); }
    int size() const { return n_; }

  private:
    int n_;
    fftwf_plan fwd_, bwd_;
};

// Owns one aligned FFTW array and releases it, which is why copying is disabled. The elements
// start out undefined. The cast in the index operator relies on std::complex<float> having the
// layout of two floats.
struct Buffer {
    explicit Buffer(int n) : p(fftwf_alloc_complex(n)), n(n) {}
    ~Buffer() { fftwf_free(p); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    std::complex<float> &operator[](int i) { return reinterpret_cast<std::complex<float> *>(p)[i]; }
    fftwf_complex *p;
    int n;
};

// One SLC (and optionally its gated raw data) of subswath k.
void simulate_image(const Scene &s, int k, bool secondary, std::vector<std::complex<float>> &out,
                    std::vector<std::complex<float>> *raw_out)
{
    const Subswath &w = s.swaths[k];
    const Acquisition &a = secondary ? w.sec : w.ref;
    const int nrg = w.nrg, naz = w.naz;
    const double T = 1.0 / s.prf, B = s.prf * s.prf_frac;
    const double duty = std::min(1.0, s.nb / s.cycle());
    const double snr = std::pow(10.0, s.snr_db / 10.0);
    const uint64_t seed = s.seed;
    // Streams 1000 + 2k (reference) and 1000 + 2k + 1 + 16 (j - 1) (secondary j) of subswath k < 8.
    const uint64_t noise_stream =
        1000 + 2 * static_cast<uint64_t>(k) + (secondary ? 1 + 16 * static_cast<uint64_t>(s.secondary - 1) : 0);

    // Per column: FM rate, Doppler centroid, aperture length in lines, and the first and last line
    // of the aperture relative to the scatterer. A later line has a lower frequency, so the upper
    // band edge gives mlo. At 2300 Hz/s and a centroid of 35 Hz, the aperture runs from -387.7 to
    // 343.6 lines.
    std::vector<double> ka(nrg), dc(nrg), na(nrg), mlo(nrg), mhi(nrg);
    double na_max = 0;
    for (int c = 0; c < nrg; ++c) {
        ka[c] = fm_rate(a, c);
        // Written as a negated test so that a rate that is not a number is refused too. Everything
        // below divides by ka.
        if (!(ka[c] > 0)) {
            std::fprintf(stderr, "varnolt simulate: error: FM rate not positive at sample %d\n", c);
            std::exit(1);
        }
        dc[c] = a.dopcoeff(c);
        na[c] = B / (ka[c] * T);
        mlo[c] = -(dc[c] + B / 2) / (ka[c] * T);
        mhi[c] = -(dc[c] - B / 2) / (ka[c] * T);
        na_max = std::max({na_max, na[c], std::abs(mlo[c]), std::abs(mhi[c])});
    }
    // Margin in lines before and after the image. Focusing an image line reads raw lines up to one
    // aperture end away, and these must exist. Index p in the padded arrays is image line p - E.
    const int E = static_cast<int>(std::ceil(na_max)) + 2;
    const int Lext = naz + 2 * E;
    const int N = static_cast<int>(next_pow2_64(static_cast<int64_t>(Lext) + E + 16));
    Fft fft(N);

    const Kernel hr(s.range_bw, 6.0); // range impulse response
    const Kernel hi(1.0, 6.0);        // azimuth interpolator
    double hr_int[2 * kernel_half + 1];
    for (int m = -kernel_half; m <= kernel_half; ++m)
        hr_int[m + kernel_half] = hr(m);

    // Point targets in this image.
    std::vector<PointSource> points;
    for (const Target &t : s.targets) {
        double line = t.line, sample = t.sample;
        std::complex<double> ph = std::polar(1.0, t.phase);
        if (secondary) {
            // Repeats the iteration inside secondary_position because the phase is needed at the
            // delayed sample rho, which that function does not return.
            double rho = t.sample;
            for (int it = 0; it < 6; ++it)
                rho = t.sample + s.phase.group_delay(t.line, rho, s.fs, s.f0);
            secondary_position(s, t.line, t.sample, &line, &sample);
            // The phase is negative because the interferogram is the reference times the conjugate
            // of the secondary, which turns it positive again.
            ph *= std::polar(1.0, -s.phase.at_carrier(t.line, rho));
        }
        line -= w.az0;
        sample -= w.rg0;
        // Beyond kernel_half samples the range response is zero, so such a target reaches no
        // column. Targets of a neighbouring subswath that lie closer are kept.
        if (sample < -kernel_half || sample > nrg + kernel_half)
            continue;
        // Undoes the gain that focusing and the final scale give a point relative to clutter, so
        // the focused peak is 100 times 10^(dB/20). With a range band of 0.878, an azimuth
        // fraction of 0.8 and a duty of 0.233, the root is 0.405, and a 40 dB target starts at
        // 247.
        double amp = std::pow(10.0, t.amplitude_db / 20.0) / std::sqrt(s.range_bw * s.prf_frac * duty);
        points.push_back({line, sample, amp * ph});
    }

    out.assign(static_cast<size_t>(nrg) * naz, {0.0f, 0.0f});
    if (raw_out)
        raw_out->assign(static_cast<size_t>(nrg) * naz, {0.0f, 0.0f});

    // Working on 64 columns at a time limits the memory for the double-precision fields. The
    // result does not depend on the block size, because gauss is addressed by position and not by
    // the order of calls.
    const int block = 64;
    std::vector<std::complex<double>> S, Nz;
    for (int c0 = 0; c0 < nrg; c0 += block) {
        const int c1 = std::min(nrg, c0 + block), bw = c1 - c0;
        S.assign(static_cast<size_t>(Lext) * bw, {0.0, 0.0});
        Nz.assign(static_cast<size_t>(Lext) * bw, {0.0, 0.0});

        // Noise and, for the reference, the scene: white fields filtered by
        // the range impulse response.
        const bool need_noise = s.noise;
#pragma omp parallel
        {
            std::vector<std::complex<double>> row(bw + 2 * kernel_half);
#pragma omp for schedule(static)
            for (int p = 0; p < Lext; ++p) {
                const int n = p - E;
                for (int pass = 0; pass < 2; ++pass) {
                    bool scene = pass == 0;
                    // The secondary's scene is not made here but further down, by resampling the
                    // reference's field.
                    if (scene && (secondary || !s.clutter))
                        continue;
                    if (!scene && !need_noise)
                        continue;
                    // The scene is drawn at global coordinates from stream 0, so overlapping
                    // subswaths see the same ground. Noise uses the local line and a stream of its
                    // own for each image and subswath, so it is independent between them.
                    int64_t lg = scene ? n + w.az0 : n;
                    int64_t base = scene ? static_cast<int64_t>(c0) + w.rg0 - kernel_half : c0 - kernel_half;
                    for (int i = 0; i < bw + 2 * kernel_half; ++i)
                        row[i] = gauss(seed, scene ? 0 : noise_stream, lg, base + i);
                    auto *dst = scene ? &S[static_cast<size_t>(p) * bw] : &Nz[static_cast<size_t>(p) * bw];
                    for (int c = 0; c < bw; ++c) {
                        std::complex<double> acc = 0;
                        for (int m = -kernel_half; m <= kernel_half; ++m)
                            acc += hr_int[m + kernel_half] * row[c + kernel_half - m];
                        dst[c] = acc;
                    }
                }
            }
        }

        // Secondary scene: the reference scene at the misregistered
        // positions, in two passes (range at every reference line, then
        // azimuth along every secondary column), with the phase model.
        if (secondary && s.clutter) {
            // Finds the spread of the azimuth offset from every 16th line at the block's two edge
            // columns. The 24 extra lines below cover the interpolation taps and what the offset
            // does between these points. This holds for slowly varying offsets; steeper ones need
            // a denser search, or the second pass would read outside TA.
            double azmin = 1e300, azmax = -1e300;
            for (int p = 0; p <= Lext; p += 16)
                for (int c : {c0, c1 - 1}) {
                    double v = s.azoff_global(c + w.rg0, p - E + w.az0);
                    azmin = std::min(azmin, v);
                    azmax = std::max(azmax, v);
                }
            const int64_t lg_lo = static_cast<int64_t>(std::floor(-E + w.az0 - azmax)) - 24;
            const int64_t lg_hi = static_cast<int64_t>(std::ceil(naz + E + w.az0 - azmin)) + 24;
            const int nA = static_cast<int>(lg_hi - lg_lo + 1);
            std::vector<std::complex<double>> TA(static_cast<size_t>(nA) * bw);
#pragma omp parallel
            {
                std::vector<double> x(bw);
                std::vector<std::complex<double>> row;
#pragma omp for schedule(static)
                for (int q = 0; q < nA; ++q) {
                    const int64_t lg = lg_lo + q;
                    double xmin = 1e300, xmax = -1e300;
                    for (int c = 0; c < bw; ++c) {
                        // Goes from the secondary column back to the scatterer. The loop solves R
                        // + offset(R) = r2g, and subtracting the group delay at R then gives the
                        // sample of the reference field that shows up there, the inverse of
                        // secondary_position.
                        double r2g = c0 + c + w.rg0, R = r2g;
                        for (int it = 0; it < 5; ++it)
                            R = r2g - s.rgoff_global(R, static_cast<double>(lg));
                        x[c] = R - s.phase.group_delay(static_cast<double>(lg), R, s.fs, s.f0);
                        xmin = std::min(xmin, x[c]);
                        xmax = std::max(xmax, x[c]);
                    }
                    int64_t mlo_row = static_cast<int64_t>(std::floor(xmin)) + kernel_taps_lo;
                    int64_t mhi_row = static_cast<int64_t>(std::floor(xmax)) + kernel_taps_hi;
                    row.resize(static_cast<size_t>(mhi_row - mlo_row + 1));
                    // Same stream and global coordinates as the reference's scene, hence the same
                    // scatterers. The row covers the taps of every column in the block, so each
                    // value is drawn once per line.
                    for (int64_t m = mlo_row; m <= mhi_row; ++m)
                        row[m - mlo_row] = gauss(seed, 0, lg, m);
                    for (int c = 0; c < bw; ++c) {
                        int64_t fl = static_cast<int64_t>(std::floor(x[c]));
                        std::complex<double> acc = 0;
                        for (int64_t m = fl + kernel_taps_lo; m <= fl + kernel_taps_hi; ++m)
                            acc += hr(x[c] - m) * row[m - mlo_row];
                        TA[static_cast<size_t>(q) * bw + c] = acc;
                    }
                }
#pragma omp for schedule(static)
                // This pass reads lines of TA computed by other threads. It relies on the implicit
                // barrier ending the loop above, so that loop must not be given a nowait.
                for (int c = 0; c < bw; ++c) {
                    const double r2g = c0 + c + w.rg0;
                    // The interpolator loses accuracy near the edges of its band. Centring it on
                    // the Doppler centroid keeps the part used later, 0.4 cycles per line to
                    // either side, within the flat region.
                    const double fd = dc[c0 + c] * T; // cycles per line
                    const std::complex<double> step = std::polar(1.0, -2 * pi * fd);
                    for (int p = 0; p < Lext; ++p) {
                        const double l2g = p - E + w.az0;
                        // Line and sample offsets depend on both coordinates, so the two are
                        // solved together, each round using the newest value of the other.
                        double Lr = l2g, R = r2g;
                        for (int it = 0; it < 5; ++it) {
                            Lr = l2g - s.azoff_global(R, Lr);
                            R = r2g - s.rgoff_global(R, Lr);
                        }
                        int64_t fl = static_cast<int64_t>(std::floor(Lr));
                        std::complex<double> acc = 0;
                        // Kernel modulated to the Doppler centroid: the phase
                        // 2 pi fd (Lr - l) steps by -2 pi fd from tap to tap.
                        std::complex<double> rot = std::polar(1.0, 2 * pi * fd * (Lr - (fl + kernel_taps_lo)));
                        for (int64_t l = fl + kernel_taps_lo; l <= fl + kernel_taps_hi; ++l) {
                            acc += hi(Lr - l) * rot * TA[static_cast<size_t>(l - lg_lo) * bw + c];
                            rot *= step;
                        }
                        // Applies the phase at the reference position, with the same negative sign
                        // as for the point targets.
                        S[static_cast<size_t>(p) * bw + c] = acc * std::polar(1.0, -s.phase.at_carrier(Lr, R));
                    }
                }
            }
        }

        // Azimuth physics, column by column.
#pragma omp parallel
        {
            // Each thread has its own work arrays, while the plans in fft are shared: FFTW allows
            // concurrent execution, but plans are made outside the parallel region.
            Buffer buf(N), G(N);
#pragma omp for schedule(static)
            for (int c = 0; c < bw; ++c) {
                const int col = c0 + c;
                const double kac = ka[col];
                // Chirp of a scatterer at line 0, over its aperture.
                for (int i = 0; i < N; ++i)
                    G[i] = 0;
                for (int m = static_cast<int>(std::ceil(mlo[col])); m <= static_cast<int>(std::floor(mhi[col])); ++m) {
                    double t = m * T;
                    // Lags before the scatterer go to the end of the circular array. C++ keeps the
                    // sign in %, hence the second step: lag -387 with N 8192 lands at 7805.
                    G[(m % N + N) % N] = std::complex<float>(std::polar(1.0, -pi * kac * t * t));
                }
                // G now holds the chirp's spectrum and is used twice, as it is to spread the scene
                // and conjugated to focus it.
                fft.forward(G.p);
                // Raw data of the distributed scene: convolution with the chirp.
                for (int i = 0; i < N; ++i)
                    buf[i] = i < Lext ? std::complex<float>(S[static_cast<size_t>(i) * bw + c]) : 0.0f;
                fft.forward(buf.p);
                for (int i = 0; i < N; ++i)
                    buf[i] *= G[i] / static_cast<float>(N);
                fft.backward(buf.p);
                std::vector<std::complex<double>> raw(Lext);
                for (int i = 0; i < Lext; ++i)
                    raw[i] = std::complex<double>(buf[i]);
                // Point targets, exactly at their fractional positions.
                for (const PointSource &pt : points) {
                    double hrv = hr(col - pt.sample);
                    if (hrv == 0.0)
                        continue;
                    std::complex<double> amp = pt.amp * hrv;
                    int nlo = static_cast<int>(std::ceil(pt.line + mlo[col])),
                        nhi = static_cast<int>(std::floor(pt.line + mhi[col]));
                    // Limits the aperture to the padded lines, so n + E stays between 0 and Lext -
                    // 1. It also drops targets too far away in azimuth, which the selection by
                    // range let through.
                    for (int n = std::max(nlo, -E); n <= std::min(nhi, naz + E - 1); ++n) {
                        double t = (n - pt.line) * T;
                        raw[n + E] += amp * std::polar(1.0, -pi * kac * t * t);
                    }
                }
                // Bursts and thermal noise.
                const double sigma_n = s.noise ? std::sqrt(na[col] / (s.prf_frac * snr)) : 0.0;
                for (int p = 0; p < Lext; ++p) {
                    // The gate comes after all signals have been added and before focusing, as in
                    // a receiver that is off between bursts. Gap lines become exactly zero, noise
                    // included.
                    if (!burst_on(s, a, p - E))
                        raw[p] = 0;
                    else if (s.noise)
                        raw[p] += sigma_n * Nz[static_cast<size_t>(p) * bw + c];
                }
                // Saves the gated lines before the matched filter, without the margins and without
                // the final scale.
                if (raw_out)
                    for (int n = 0; n < naz; ++n)
                        (*raw_out)[static_cast<size_t>(n) * nrg + col] = std::complex<float>(raw[n + E]);
                // Full-aperture matched filter (correlation with the chirp).
                for (int i = 0; i < N; ++i)
                    buf[i] = i < Lext ? std::complex<float>(raw[i]) : 0.0f;
                fft.forward(buf.p);
                for (int i = 0; i < N; ++i)
                    buf[i] *= std::conj(G[i]) / static_cast<float>(N);
                fft.backward(buf.p);
                // The expected clutter RMS after focusing, inverted and multiplied by 100. The
                // terms are the power left by the range filter, the gain of passing the chirp
                // twice, and the share of lines that are on. Noise is not counted, so it comes on
                // top. For 731 lines and the default bursts the factor is about 0.27.
                const double scale = 100.0 / std::sqrt(s.range_bw * na[col] * na[col] / s.prf_frac * duty);
                for (int n = 0; n < naz; ++n)
                    out[static_cast<size_t>(n) * nrg + col] =
                        std::complex<float>(std::complex<double>(buf[n + E]) * scale);
            }
        }
    }
}

} // namespace

void simulate_images(const Scene &s, const std::string &dir, bool reference, bool write_raw,
                     const std::function<void(const std::string &, int)> &vrt, bool verbose)
{
    std::vector<std::complex<float>> img, raw;
    for (size_t k = 0; k < s.swaths.size(); ++k)
        for (int which = reference ? 0 : 1; which < 2; ++which) {
            const Subswath &w = s.swaths[k];
            const Acquisition &a = which ? w.sec : w.ref;
            if (verbose) {
                std::printf("  simulating %s (%d lines x %d samples)\n", a.file.c_str(), w.naz, w.nrg);
                std::fflush(stdout);
            }
            // Images are made one after another and the threads work inside this call. Both
            // vectors are reused, as simulate_image resizes and clears them itself.
            simulate_image(s, static_cast<int>(k), which == 1, img, write_raw ? &raw : nullptr);
            std::string path = dir + "/" + a.file;
            write_bytes(path, img.data(), img.size() * sizeof(img[0]));
            // An empty callback is allowed. It runs once the data file is complete and gets the
            // path and the width in samples.
            if (vrt)
                vrt(path, w.nrg);
            if (write_raw) {
                // Cuts the last four characters, so the file name has to end in a three-letter
                // extension: ref_sw1.slc becomes ref_sw1.raw.
                std::string rp = path.substr(0, path.size() - 4) + ".raw";
                write_bytes(rp, raw.data(), raw.size() * sizeof(raw[0]));
                if (vrt)
                    vrt(rp, w.nrg);
            }
        }
}

// Goes through the atomic writer, unlike the image data, so a reader does not find half a text.
void write_text(const std::string &path, const std::string &text)
{
    if (!cli::write_file_atomically(path, text))
        write_failed(path);
}

void simulate(const Scene &s, const std::string &dir, bool write_raw,
              const std::function<void(const std::string &, int)> &vrt, bool verbose)
{
    // The images come first because a failed write ends the process. scene.json is therefore
    // written only after all of them have been.
    simulate_images(s, dir, true, write_raw, vrt, verbose);
    write_text(dir + "/scene.json", scene_json(s));
}

} // namespace sim
