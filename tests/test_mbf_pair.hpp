// A burst-mode interferometric pair simulated column by column, with known
// truth: the same reflectivity seen by two acquisitions whose bursts are
// offset and whose Doppler centroids differ, and the coherence of the two
// images after each is filtered against the other.
//
// Azimuth physics of one range column (range-compressed, no range
// migration): a scatterer at line L contributes to raw line n the chirp
// exp(-i pi ka ((n - L) T)^2) while its Doppler frequency ka (L - n) T lies
// in dc +- B/2 and a burst is on; receiver noise is white during the
// bursts. The column is focused with the full-aperture matched filter of
// the same beam. Both steps are convolutions, evaluated here with a
// double-precision FFT on a grid that extends the image by more than two
// apertures, so that the image holds every echo of its lines.
#pragma once

#include "test_mbf_common.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace mbfpair {

using cplx = std::complex<double>;

// In-place radix-2 FFT, exp(-2 pi i j k / n) forward; n a power of two.
inline void fft(std::vector<cplx> &a, bool inverse)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = 2.0 * M_PI / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const cplx w = std::polar(1.0, ang * static_cast<double>(k));
                const cplx u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
    if (inverse)
        for (auto &x : a)
            x /= static_cast<double>(n);
}

inline double poly(const std::array<float, 4> &c, double x) { return c[0] + x * (c[1] + x * (c[2] + x * c[3])); }

// The timing and the Doppler of a pair. Acquisition 1's bursts start at
// bsl + k*cycle, acquisition 2's nboff lines earlier; ka, dc1 and dc2 are
// the polynomials in the range sample the library takes.
struct Pair {
    double prf = 1000.0, prf_frac = 0.8;
    double nb = 160.0, nbg = 352.0, nboff = 57.6, bsl = 100.0;
    std::array<float, 4> ka{-781.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc1{30.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc2{30.0f, 0.0f, 0.0f, 0.0f};
    double snr = 0.0; // 0: no noise; else signal over noise in the focused band
    int nrg = 4, naz = 4096;
    unsigned seed = 1;

    // The call of the library for image 1 (first) or image 2, filtered
    // against the other.
    mbftest::Call call(bool first) const
    {
        auto f = [](double v) { return static_cast<float>(v); };
        mbftest::Call c;
        c.nrg = nrg;
        c.naz = naz;
        c.prf = f(prf);
        c.prf_frac = f(prf_frac);
        c.nb = f(nb);
        c.nbg = f(nbg);
        c.nboff = f(first ? nboff : -nboff);
        c.bsl = f(first ? bsl : bsl - nboff);
        c.ka = ka;
        c.dc1 = first ? dc1 : dc2;
        c.dc2 = first ? dc2 : dc1;
        return c;
    }
};

// The two focused images, naz lines of nrg samples each.
struct Images {
    std::vector<fcomplex> one, two;
};

inline Images simulate(const Pair &p)
{
    const int pad = 1536, ext = p.naz + 2 * pad;
    size_t m = 1;
    while (m < static_cast<size_t>(ext))
        m *= 2;
    const double T = 1.0 / p.prf, B = p.prf * p.prf_frac, cycle = p.nb + p.nbg;
    std::mt19937 gen(p.seed);
    std::normal_distribution<double> normal(0.0, std::sqrt(0.5));
    // Complex Gaussian samples, the real part drawn first on every compiler.
    auto gauss = [&] {
        const double re = normal(gen);
        return cplx(re, normal(gen));
    };
    Images im;
    im.one.assign(static_cast<size_t>(p.nrg) * p.naz, fcomplex{0, 0});
    im.two = im.one;
    for (int i = 0; i < p.nrg; ++i) {
        const double ka = -poly(p.ka, i);
        std::vector<cplx> sigma(m);
        for (int e = 0; e < ext; ++e)
            sigma[e] = gauss();
        fft(sigma, false);
        for (int a = 0; a < 2; ++a) {
            const double dc = poly(a == 0 ? p.dc1 : p.dc2, i);
            const double bsl = a == 0 ? p.bsl : p.bsl - p.nboff;
            // The chirp inside the beam: a target at line L seen at line
            // L + d has the Doppler frequency -ka d T.
            std::vector<cplx> k(m);
            for (long d = -static_cast<long>(m) / 2; d < static_cast<long>(m) / 2; ++d)
                if (std::fabs(-ka * d * T - dc) <= B / 2)
                    k[(d + static_cast<long>(m)) % static_cast<long>(m)] =
                        std::polar(1.0, -M_PI * ka * (d * T) * (d * T));
            fft(k, false);
            std::vector<cplx> raw(m);
            for (size_t f = 0; f < m; ++f)
                raw[f] = sigma[f] * k[f];
            fft(raw, true);
            // Bursts and receiver noise; the noise is scaled to the signal's
            // power in the bursts, so that after focusing (which keeps B of
            // the prf) the ratio in the band is snr.
            double ps = 0.0;
            long on = 0;
            for (int e = 0; e < ext; ++e) {
                double u = std::fmod(e - pad - bsl, cycle);
                if (u < 0.0)
                    u += cycle;
                if (u < p.nb) {
                    ps += std::norm(raw[e]);
                    ++on;
                } else {
                    raw[e] = 0.0;
                }
            }
            for (size_t e = ext; e < m; ++e)
                raw[e] = 0.0;
            if (p.snr > 0.0) {
                const double sn = std::sqrt(ps / on * (p.prf / B) / p.snr);
                for (int e = 0; e < ext; ++e)
                    if (raw[e] != 0.0)
                        raw[e] += sn * gauss();
            }
            fft(raw, false);
            for (size_t f = 0; f < m; ++f)
                raw[f] *= std::conj(k[f]);
            fft(raw, true);
            auto &out = a == 0 ? im.one : im.two;
            const double scale = 1.0 / std::sqrt(ps / on * std::fabs(B / ka / T));
            for (int l = 0; l < p.naz; ++l) {
                const cplx v = raw[l + pad] * scale;
                out[static_cast<size_t>(l) * p.nrg + i] =
                    fcomplex{static_cast<float>(v.real()), static_cast<float>(v.imag())};
            }
        }
    }
    return im;
}

// |sum a conj(b)| / sqrt(sum |a|^2 sum |b|^2) over lines l0 .. naz - l0 - 1
// of every column.
inline double coherence(const std::vector<fcomplex> &a, const std::vector<fcomplex> &b, int nrg, int naz, int l0)
{
    cplx x = 0.0;
    double ea = 0.0, eb = 0.0;
    for (size_t j = static_cast<size_t>(l0) * nrg; j < static_cast<size_t>(naz - l0) * nrg; ++j) {
        const cplx u = mbftest::cd(a[j]), v = mbftest::cd(b[j]);
        x += u * std::conj(v);
        ea += std::norm(u);
        eb += std::norm(v);
    }
    return std::abs(x) / std::sqrt(ea * eb);
}

// Lines at each end of a column left out of the coherence: the filters
// see zeros beyond the image there.
constexpr int end_lines = 384;

// Filters both images of a pair, each against the other, and returns the
// coherence of the results (of the inputs when filter is false).
inline double filtered_coherence(const Pair &p, bool common_band, bool filter = true)
{
    const Images im = simulate(p);
    if (!filter)
        return coherence(im.one, im.two, p.nrg, p.naz, end_lines);
    vtest::TempDir d;
    vtest::write_raw(d / "one", im.one);
    vtest::write_raw(d / "two", im.two);
    for (bool first : {true, false}) {
        mbftest::Call c = p.call(first);
        c.common_band = common_band;
        const auto r = mbftest::run_mbf(c, d / (first ? "one" : "two"), d / (first ? "one.f" : "two.f"));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const auto f1 = vtest::read_raw<fcomplex>(d / "one.f"), f2 = vtest::read_raw<fcomplex>(d / "two.f");
    if (f1.size() != im.one.size() || f2.size() != im.two.size())
        return 0.0;
    return coherence(f1, f2, p.nrg, p.naz, end_lines);
}

} // namespace mbfpair
