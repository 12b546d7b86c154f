// Synthetic image pairs with a known misregistration for the offset tests.
//
// A scene is a periodic band-limited complex Gaussian field (speckle): its
// spectrum is white inside a band of width band_x x band_y cycles per
// sample (centred on zero in range and on centre_y in azimuth), zero
// outside, so the field is exactly the trigonometric polynomial of those
// coefficients and can be evaluated anywhere. An image is the field
// sampled on the grid; a secondary image is the field evaluated at warped
// positions, one direction at a time: a line (or column) of a band-limited
// field is itself band-limited, so each pass evaluates it exactly (its
// spectrum zero-padded 8 times, then 8-point Lagrange interpolation on that
// fine grid: errors below 1e-5 of the signal for bands up to 0.9 cycles
// per sample). Two constructions keep every pass exact:
//   range_warp:   g(x, y) = f(x + dx(x, y), y + e(y))
//   azimuth_warp: g(x, y) = f(x + d(x), y + dy(x, y))
// The offsets resamp needs (reference (x, y) matches secondary (x + rg,
// y + az)) are the inverse of the warp, found by fixed-point iteration.
#pragma once

#include "varnolt.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <fftw3.h>
#include <functional>
#include <random>
#include <vector>

namespace scene {

using cf = std::complex<float>;
using Fn2 = std::function<double(double, double)>;
using Fn1 = std::function<double(double)>;
constexpr double pi = 3.14159265358979323846;

// A spectrum in FFTW's order, f[ky * nx + kx], with the azimuth band's
// centre bin (the carrier) kept for the passes.
struct Spectrum {
    int nx = 0, ny = 0;
    int carrier_y = 0;
    std::vector<cf> f;
};

inline int freq(int k, int n) { return k <= n / 2 ? k : k - n; }

// Unit mean power in the band.
inline Spectrum speckle(int nx, int ny, double band_x, double band_y, unsigned seed, double centre_y = 0.0)
{
    Spectrum s;
    s.nx = nx;
    s.ny = ny;
    s.carrier_y = static_cast<int>(std::lround(centre_y * ny));
    s.f.assign(static_cast<size_t>(nx) * ny, cf(0.0f, 0.0f));
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<size_t> in;
    for (int ky = 0; ky < ny; ++ky) {
        double fy = static_cast<double>(ky) / ny - centre_y;
        fy -= std::floor(fy + 0.5);
        for (int kx = 0; kx < nx; ++kx) {
            const double fx = static_cast<double>(freq(kx, nx)) / nx;
            if (std::fabs(fx) < 0.5 * band_x && std::fabs(fy) < 0.5 * band_y)
                in.push_back(static_cast<size_t>(ky) * nx + kx);
        }
    }
    const double a = std::sqrt(0.5 / static_cast<double>(in.size()));
    for (size_t k : in)
        s.f[k] = cf(static_cast<float>(a * n(g)), static_cast<float>(a * n(g)));
    return s;
}

// a * ga + b * gb, bin by bin (the same band).
inline Spectrum mix(const Spectrum &a, double ga, const Spectrum &b, double gb)
{
    Spectrum s = a;
    for (size_t k = 0; k < s.f.size(); ++k)
        s.f[k] = static_cast<float>(ga) * a.f[k] + static_cast<float>(gb) * b.f[k];
    return s;
}

// Unnormalised inverse (sign +1) or forward (sign -1) transforms of `count`
// lines of n samples, `stride` apart, elements `step` apart.
inline void transform(cf *data, int n, int count, int stride, int step, int sign)
{
    auto *p = reinterpret_cast<fftwf_complex *>(data);
    int dims[1] = {n};
    fftwf_plan plan = fftwf_plan_many_dft(1, dims, count, p, nullptr, step, stride, p, nullptr, step, stride,
                                          sign > 0 ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
}

// The field on the grid.
inline std::vector<cf> image(const Spectrum &s)
{
    std::vector<cf> v = s.f;
    transform(v.data(), s.nx, s.ny, s.nx, 1, +1);
    transform(v.data(), s.ny, s.nx, 1, s.nx, +1);
    return v;
}

// Values at positions pos[j] (in samples, any real number: the line is
// periodic) of a band-limited line of n samples given by its spectrum
// spectrum (FFTW order, band centred on bin carrier).
inline void evaluate_line(const std::vector<cf> &spectrum, int carrier, const std::vector<double> &pos, cf *out,
                          int out_step)
{
    constexpr int q = 8, taps = 8;
    const int n = static_cast<int>(spectrum.size()), m = q * n;
    std::vector<cf> fine(static_cast<size_t>(m), cf(0.0f, 0.0f));
    for (int k = 0; k < n; ++k) {
        const int f = freq(((k - carrier) % n + n) % n, n); // frequency relative to the carrier
        fine[static_cast<size_t>((f % m + m) % m)] = spectrum[static_cast<size_t>(k)];
    }
    transform(fine.data(), m, 1, m, 1, +1);
    for (size_t j = 0; j < pos.size(); ++j) {
        const double p = pos[j] * q;
        const double base = std::floor(p);
        const double t = p - base;
        std::complex<double> acc = 0.0;
        for (int a = 0; a < taps; ++a) {
            const int xa = a - (taps / 2 - 1);
            double w = 1.0;
            for (int b = 0; b < taps; ++b)
                if (b != a) {
                    const int xb = b - (taps / 2 - 1);
                    w *= (t - xb) / (xa - xb);
                }
            const int64_t idx = ((static_cast<int64_t>(base) + xa) % m + m) % m;
            acc += w * std::complex<double>(fine[static_cast<size_t>(idx)]);
        }
        const double ph = 2.0 * pi * carrier * pos[j] / n;
        acc *= std::polar(1.0, ph);
        out[j * static_cast<size_t>(out_step)] = cf(static_cast<float>(acc.real()), static_cast<float>(acc.imag()));
    }
}

// g(x, y) = f(x + dx(x, y), y + e(y)).
inline std::vector<cf> range_warp(const Spectrum &s, const Fn2 &dx, const Fn1 &e)
{
    const int nx = s.nx, ny = s.ny;
    std::vector<cf> cols = s.f; // rows ky, then each column x holds its azimuth spectrum
    transform(cols.data(), nx, ny, nx, 1, +1);
    std::vector<cf> h(static_cast<size_t>(nx) * ny);
    std::vector<cf> spectrum(static_cast<size_t>(ny));
    std::vector<double> pos(static_cast<size_t>(ny));
    for (int y = 0; y < ny; ++y)
        pos[static_cast<size_t>(y)] = y + e(y);
    for (int x = 0; x < nx; ++x) {
        for (int ky = 0; ky < ny; ++ky)
            spectrum[static_cast<size_t>(ky)] = cols[static_cast<size_t>(ky) * nx + x];
        evaluate_line(spectrum, s.carrier_y, pos, h.data() + x, nx);
    }
    transform(h.data(), nx, ny, nx, 1, -1);
    for (cf &v : h)
        v /= static_cast<float>(nx);
    std::vector<cf> g(static_cast<size_t>(nx) * ny);
    std::vector<cf> line(static_cast<size_t>(nx));
    std::vector<double> px(static_cast<size_t>(nx));
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            line[static_cast<size_t>(x)] = h[static_cast<size_t>(y) * nx + x];
            px[static_cast<size_t>(x)] = x + dx(x, y);
        }
        evaluate_line(line, 0, px, g.data() + static_cast<size_t>(y) * nx, 1);
    }
    return g;
}

// g(x, y) = f(x + d(x), y + dy(x, y)).
inline std::vector<cf> azimuth_warp(const Spectrum &s, const Fn1 &d, const Fn2 &dy)
{
    const int nx = s.nx, ny = s.ny;
    std::vector<cf> rows = s.f; // each row ky: the range spectrum of that azimuth bin
    std::vector<double> px(static_cast<size_t>(nx));
    for (int x = 0; x < nx; ++x)
        px[static_cast<size_t>(x)] = x + d(x);
    std::vector<cf> h(static_cast<size_t>(nx) * ny);
    std::vector<cf> line(static_cast<size_t>(nx));
    for (int ky = 0; ky < ny; ++ky) {
        for (int kx = 0; kx < nx; ++kx)
            line[static_cast<size_t>(kx)] = rows[static_cast<size_t>(ky) * nx + kx];
        evaluate_line(line, 0, px, h.data() + static_cast<size_t>(ky) * nx, 1);
    }
    // h holds, per row ky, the range-warped values: columns x of
    // azimuth spectra.
    std::vector<cf> g(static_cast<size_t>(nx) * ny);
    std::vector<cf> spectrum(static_cast<size_t>(ny));
    std::vector<double> pos(static_cast<size_t>(ny));
    for (int x = 0; x < nx; ++x) {
        for (int ky = 0; ky < ny; ++ky)
            spectrum[static_cast<size_t>(ky)] = h[static_cast<size_t>(ky) * nx + x];
        for (int y = 0; y < ny; ++y)
            pos[static_cast<size_t>(y)] = y + dy(x, y);
        evaluate_line(spectrum, s.carrier_y, pos, g.data() + x, nx);
    }
    return g;
}

// The offsets at reference (x, y) of a secondary g(x', y') = f(x' + wx(x',
// y'), y' + wy(x', y')): the (x', y') with x' + wx = x, y' + wy = y, less
// (x, y).
inline void inverse_offsets(const Fn2 &wx, const Fn2 &wy, double x, double y, double &rg, double &az)
{
    double xs = x, ys = y;
    for (int it = 0; it < 100; ++it) {
        const double nx = x - wx(xs, ys), ny = y - wy(xs, ys);
        xs = nx;
        ys = ny;
    }
    rg = xs - x;
    az = ys - y;
}

// Complex white Gaussian noise of the given power added to every sample.
inline void add_noise(std::vector<cf> &v, double power, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<double> n(0.0, std::sqrt(0.5 * power));
    for (cf &s : v)
        s += cf(static_cast<float>(n(g)), static_cast<float>(n(g)));
}

inline std::vector<fcomplex> as_fcomplex(const std::vector<cf> &v)
{
    std::vector<fcomplex> r(v.size());
    for (size_t k = 0; k < v.size(); ++k)
        r[k] = fcomplex{v[k].real(), v[k].imag()};
    return r;
}

// The Cramer-Rao bound of a shift estimated by the coherent correlation of
// two circular Gaussian images of coherence g (Bamler and Eineder, IEEE
// GRSL 2(2), 2005, "Accuracy of differential shift estimation by
// correlation and split-bandwidth interferometry for wideband and delta-k
// SAR systems"): sqrt(3/(2N)) sqrt(1 - g^2)/(pi g) resolution cells for a
// window of N resolution cells. With a rectangular spectrum occupying
// 1/alpha of the sampling rate, a resolution cell is alpha samples, so a
// window of w_x x w_y samples holds N = w_x w_y/(alpha_x alpha_y) cells and
// the bound along x, in samples, is alpha_x times the figure above.
inline double cramer_rao(double alpha, double alpha_x, double alpha_y, int wx, int wy, double g)
{
    const double n = static_cast<double>(wx) * wy / (alpha_x * alpha_y);
    return alpha * std::sqrt(3.0 / (2.0 * n)) * std::sqrt(1.0 - g * g) / (pi * g);
}

} // namespace scene
