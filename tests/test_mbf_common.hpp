// Shared pieces of the burst-mode azimuth filtering tests: one call's
// parameters, running it in a child process, and image helpers.
#pragma once

#include "vtest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mbftest {

struct Call {
    int nrg = 1, naz = 1;
    float prf = 1024.0f, prf_frac = 0.5f;
    float nb = 48.0f, nbg = 16.0f, nboff = 0.0f, bsl = 0.0f;
    std::array<float, 4> ka{-512.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc1{0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc2{0.0f, 0.0f, 0.0f, 0.0f};
    int byteorder = 0;
    int64_t imageoffset = 0;
    int64_t lineoffset = consecutive; // consecutive: 8 * nrg
    static constexpr int64_t consecutive = INT64_MIN;
    bool common_band = false; // mbf_common_band instead of mbf

    int64_t line_bytes() const { return lineoffset == consecutive ? 8 * static_cast<int64_t>(nrg) : lineoffset; }
    void run(const std::string &in, const std::string &out) const
    {
        auto entry = common_band ? mbf_common_band : mbf;
        entry(in.c_str(), out.c_str(), nrg, naz, prf, prf_frac, nb, nbg, nboff, bsl, ka.data(), dc1.data(), dc2.data(),
              byteorder, imageoffset, line_bytes());
    }
};

inline vtest::ChildResult run_mbf(const Call &c, const std::string &in, const std::string &out)
{
    return vtest::run_child([&] { c.run(in, out); });
}

// naz x nrg complex Gaussian samples, row by row.
inline std::vector<fcomplex> random_image(int nrg, int naz, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * naz);
    for (auto &x : v)
        x = fcomplex{g(gen), g(gen)};
    return v;
}

inline bool same_bits(const std::vector<fcomplex> &a, const std::vector<fcomplex> &b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(fcomplex)) == 0);
}

inline std::complex<double> cd(fcomplex v) { return {v.re, v.im}; }

using cplx = std::complex<double>;

inline double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

inline double round_half_away(double x) { return x < 0.0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5); }

// Column i of the filtered image, from the description of the filter:
// output line l of block q (l = Ls + q*ncyc + n) is
//   conj(c[n+128]) * sum over taps t of tap(t) * c[n+128-t] * x(l - t)
// with the deramping phasors c[j] = exp(-i*pi*ka*((bs + j - t0)*T)^2) and the
// taps of the sum of band-pass filters of the common bursts; lines outside
// the blocks q = -10000 .. 9999 are zero.
inline std::vector<cplx> reference_column(const Call &c, int i, const std::vector<fcomplex> &img)
{
    const double T = 1.0 / c.prf, B = static_cast<double>(c.prf) * c.prf_frac;
    const double cycle = static_cast<double>(c.nb) + c.nbg;
    const int ncyc = static_cast<int>(cycle + 0.5);
    double bsl = c.bsl;
    while (bsl < 0.0)
        bsl += cycle;
    while (bsl - cycle >= 0.0)
        bsl -= cycle;
    const double sbsl = c.nboff < 0 ? bsl - c.nboff : bsl;
    const double nbc = c.nb - std::fabs(static_cast<double>(c.nboff));
    const double t0 = sbsl + (nbc - 1.0) / 2.0;
    const double x = i;
    const double ka = -(c.ka[0] + c.ka[1] * x + c.ka[2] * x * x + c.ka[3] * x * x * x);
    const double dc1 = c.dc1[0] + c.dc1[1] * x + c.dc1[2] * x * x + c.dc1[3] * x * x * x;
    const double dc2 = c.dc2[0] + c.dc2[1] * x + c.dc2[2] * x * x + c.dc2[3] * x * x * x;
    const double w = (B - ka * nbc * T) / 2.0;
    double fcmin = dc1 - w, fcmax = dc1 + w;
    if (dc2 > dc1)
        fcmin += dc2 - dc1;
    else
        fcmax += dc2 - dc1;
    const double shift = ka * cycle * T;
    const int nsub = static_cast<int>(std::ceil((fcmax - fcmin) / shift));
    const double lmin = t0 + fcmin / (ka * T), lmax = t0 + fcmax / (ka * T);
    const double lref = dc1 > dc2 ? lmax : lmin;
    // The layout must not hinge on a rounding that single precision may take
    // the other way.
    EXPECT_GT(std::fabs(lref - std::floor(lref) - 0.5), 1e-3);
    const long Ls = dc1 > dc2 ? static_cast<long>(round_half_away(lmax)) + 1 : static_cast<long>(round_half_away(lmin));
    const long bs = Ls - 128;
    int nfft = 2;
    while (nfft < ncyc + 512)
        nfft *= 2;

    // Taps of the filter sum, t = -128 .. 128.
    const double bw = ka * nbc * T / c.prf;
    std::vector<cplx> tap(257);
    for (int k = (dc1 > dc2 ? 1 : 0); k <= (dc1 > dc2 ? nsub : nsub - 1); ++k) {
        const double fc = (dc1 > dc2 ? -k : k) * shift / c.prf;
        for (int t = -128; t <= 128; ++t) {
            const double win = bessel_i0(1.0 * std::sqrt(1.0 - (t / 128.0) * (t / 128.0))) / bessel_i0(1.0);
            const double h = t == 0 ? 1.0 : std::sin(M_PI * bw * t) / (M_PI * bw * t);
            tap[t + 128] += bw * win * h * std::polar(1.0, 2.0 * M_PI * fc * t);
        }
    }
    std::vector<cplx> ph(nfft);
    for (int j = 0; j < nfft; ++j) {
        const double tj = (bs + j - t0) * T;
        ph[j] = std::polar(1.0, -M_PI * ka * tj * tj);
    }
    auto in = [&](long l) { return l < 0 || l >= c.naz ? cplx(0.0, 0.0) : mbftest::cd(img[l * c.nrg + i]); };
    std::vector<cplx> out(c.naz);
    for (long l = 0; l < c.naz; ++l) {
        const long q = static_cast<long>(std::floor(static_cast<double>(l - Ls) / ncyc));
        if (q < -10000 || q > 9999)
            continue;
        const long n = l - (Ls + q * ncyc);
        cplx s = 0.0;
        for (int t = -128; t <= 128; ++t)
            s += tap[t + 128] * ph[n + 128 - t] * in(l - t);
        out[l] = std::conj(ph[n + 128]) * s;
    }
    return out;
}

// RMS difference of column i of a filtered image from a reference, relative
// to the reference's RMS.
inline double relative_error(const std::vector<fcomplex> &out, int nrg, int i, const std::vector<cplx> &ref)
{
    double e2 = 0.0, r2 = 0.0;
    for (size_t l = 0; l < ref.size(); ++l) {
        e2 += std::norm(cd(out[l * nrg + i]) - ref[l]);
        r2 += std::norm(ref[l]);
    }
    EXPECT_GT(r2, 0.0);
    return std::sqrt(e2 / r2);
}

} // namespace mbftest
