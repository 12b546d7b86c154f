// Burst-mode azimuth filtering on simulated acquisitions: one range column
// of a burst-mode scene (azimuth chirps of FM rate -ka, Doppler centroid dc,
// bursts of nb lines every nb + nbg lines) focused by a matched filter, for
// two acquisitions whose bursts are offset. After filtering, what remains
// of every burst lies inside the Doppler band both acquisitions share, and
// the two acquisitions agree far better than before.
#include "test_mbf_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

using mbftest::Call;
using vtest::TempDir;

namespace {

using cplx = std::complex<double>;

// prf 1000 Hz, FM rate 1000 Hz/s: a target's Doppler moves by 1 Hz per line.
constexpr double prf = 1000.0, T = 1.0 / prf, ka = 1000.0;
constexpr double B = 291.0;                          // azimuth bandwidth [Hz]
constexpr double nb = 60.0, nbg = 40.0, cycle = 100; // burst timing [lines]
constexpr double nboff = 15.0;                       // acquisition 2 starts 15 lines earlier
constexpr int N = 1200;                              // lines of the column

struct Acquisition {
    double bsl; // burst start [lines]
    double dc;  // Doppler centroid [Hz]
};
const Acquisition acq1{30.0, 0.0};
const Acquisition acq2{30.0 - nboff, 50.0};
// Common Doppler band [Hz]: both bands of width B.
const double common_lo = std::max(acq1.dc, acq2.dc) - B / 2, common_hi = std::min(acq1.dc, acq2.dc) + B / 2;

bool in_burst(int t, double bsl)
{
    double u = std::fmod(t - bsl, cycle);
    if (u < 0.0)
        u += cycle;
    return u < nb;
}

// Inside the antenna beam: a target at line L seen at line t has the
// Doppler frequency ka*(L - t)*T; the beam passes dc +- B/2.
bool in_beam(double L, double t, double dc) { return std::fabs(ka * (L - t) * T - dc) <= B / 2; }

cplx chirp(double d)
{
    return std::polar(1.0, -M_PI * ka * (d * T) * (d * T)); // FM rate -ka
}

// The focused column of targets sigma(L), recorded by acquisition a at the
// lines t its bursts cover and for which keep(t) holds: raw echoes
// sum_L sigma(L) chirp(t - L) inside the beam, then the matched filter with
// the beam of the acquisition.
template <class Keep> std::vector<cplx> focus(const std::vector<cplx> &sigma, const Acquisition &a, Keep keep)
{
    std::vector<cplx> s(N);
    for (int t = 0; t < N; ++t) {
        if (!in_burst(t, a.bsl) || !keep(t))
            continue;
        cplx raw = 0.0;
        for (int L = 0; L < N; ++L)
            if (sigma[L] != 0.0 && in_beam(L, t, a.dc))
                raw += sigma[L] * chirp(t - L);
        if (raw == 0.0)
            continue;
        for (int l = 0; l < N; ++l)
            if (in_beam(l, t, a.dc))
                s[l] += raw * std::conj(chirp(t - l));
    }
    return s;
}

Call call_for(const Acquisition &self, const Acquisition &other, double offset, int nrg)
{
    auto f = [](double v) { return static_cast<float>(v); };
    return Call{.nrg = nrg,
                .naz = N,
                .prf = f(prf),
                .prf_frac = f(B / prf),
                .nb = f(nb),
                .nbg = f(nbg),
                .nboff = f(offset),
                .bsl = f(self.bsl),
                .ka = {f(-ka), 0.0f, 0.0f, 0.0f},
                .dc1 = {f(self.dc), 0.0f, 0.0f, 0.0f},
                .dc2 = {f(other.dc), 0.0f, 0.0f, 0.0f}};
}

// Filters the given columns (each N lines) with one call.
std::vector<std::vector<cplx>> filtered(const Call &c, const std::vector<std::vector<cplx>> &cols)
{
    TempDir d;
    std::vector<fcomplex> img(static_cast<size_t>(N) * cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
        for (int l = 0; l < N; ++l)
            img[l * cols.size() + i] =
                fcomplex{static_cast<float>(cols[i][l].real()), static_cast<float>(cols[i][l].imag())};
    vtest::write_raw(d / "in", img);
    auto r = mbftest::run_mbf(c, d / "in", d / "out");
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "out");
    std::vector<std::vector<cplx>> res(cols.size(), std::vector<cplx>(N));
    if (out.size() != img.size())
        return res;
    for (size_t i = 0; i < cols.size(); ++i)
        for (int l = 0; l < N; ++l)
            res[i][l] = mbftest::cd(out[l * cols.size() + i]);
    return res;
}

double energy(const std::vector<cplx> &v)
{
    double e = 0.0;
    for (auto x : v)
        e += std::norm(x);
    return e;
}

// Share of the energy of a column whose Doppler frequency lies outside
// [lo, hi] Hz (discrete Fourier transform over the whole column).
double energy_outside(const std::vector<cplx> &v, double lo, double hi)
{
    const int nf = 2400;
    double out = 0.0, all = 0.0;
    for (int k = 0; k < nf; ++k) {
        double f = k * prf / nf;
        if (f >= prf / 2)
            f -= prf;
        const cplx w = std::polar(1.0, -2.0 * M_PI * k / nf);
        cplx s = 0.0, p = 1.0;
        for (int l = 0; l < N; ++l, p *= w)
            s += v[l] * p;
        all += std::norm(s);
        if (f < lo || f > hi)
            out += std::norm(s);
    }
    return out / all;
}

double coherence(const std::vector<cplx> &a, const std::vector<cplx> &b, int l0, int l1)
{
    cplx x = 0.0;
    double ea = 0.0, eb = 0.0;
    for (int l = l0; l < l1; ++l) {
        x += a[l] * std::conj(b[l]);
        ea += std::norm(a[l]);
        eb += std::norm(b[l]);
    }
    return std::abs(x) / std::sqrt(ea * eb);
}

} // namespace

TEST(MbfPhysics, WhatRemainsOfEveryBurstLiesInsideTheCommonBand)
{
    // A point target at line 600 seen by acquisition 1: its beam covers
    // lines 454.5 .. 745.5, that is parts of four bursts. Column b holds the
    // focused response of burst b alone.
    std::vector<cplx> sigma(N);
    sigma[600] = 1.0;
    const int first_burst = 4, bursts = 4; // bursts starting at lines 430 .. 730
    std::vector<std::vector<cplx>> cols;
    for (int b = first_burst; b < first_burst + bursts; ++b) {
        const int start = static_cast<int>(acq1.bsl + b * cycle);
        cols.push_back(focus(sigma, acq1, [&](int t) { return t >= start && t < start + nb; }));
    }
    auto out = filtered(call_for(acq1, acq2, nboff, bursts), cols);

    // Energy outside the common band [-95.5, 145.5] Hz, as a share of the
    // burst's energy before filtering; 5 Hz of margin for the transition of
    // the 257-tap filters.
    const double margin = 5.0;
    double kept = 0.0, before = 0.0;
    for (int b = 0; b < bursts; ++b) {
        const double eb = energy(cols[b]), ea = energy(out[b]);
        ASSERT_GT(eb, 0.0);
        before += eb;
        kept += ea;
        const double outside = energy_outside(out[b], common_lo - margin, common_hi + margin) * ea / eb;
        EXPECT_LT(outside, 0.01) << "burst " << b;
    }
    // Burst 7 (lines 730 ..) sees the target only at -130 .. -145.5 Hz,
    // outside the common band: little of it remains.
    EXPECT_GT(energy_outside(cols[3], common_lo, common_hi), 0.85);
    EXPECT_LT(energy(out[3]), 0.1 * energy(cols[3]));
    // Burst 6 (lines 630 .. 690, -30 .. -90 Hz) lies inside the common band;
    // its lines 630 .. 675, common with acquisition 2, remain.
    EXPECT_LT(energy_outside(cols[2], common_lo, common_hi), 0.05);
    EXPECT_GT(energy(out[2]), 0.5 * energy(cols[2]));
    EXPECT_LT(energy(out[2]), 0.9 * energy(cols[2]));
    EXPECT_GT(kept, 0.3 * before);
}

TEST(MbfPhysics, FilteredAcquisitionsAreFarMoreCoherent)
{
    // One scene of random reflectivity seen by both acquisitions.
    std::mt19937 gen(17);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<cplx> sigma(N);
    for (auto &s : sigma)
        s = cplx(g(gen), g(gen));
    auto all = [](int) { return true; };
    auto s1 = focus(sigma, acq1, all);
    auto s2 = focus(sigma, acq2, all);
    auto f1 = filtered(call_for(acq1, acq2, nboff, 1), {s1});
    auto f2 = filtered(call_for(acq2, acq1, -nboff, 1), {s2});

    // Lines well inside the column, away from the partial beams at its ends.
    const double before = coherence(s1, s2, 300, 900);
    const double after = coherence(f1[0], f2[0], 300, 900);
    // Before: only the echoes recorded by both (45 of 60 burst lines) inside
    // both bands (241 of 291 Hz) are shared, about 0.62 of each image.
    EXPECT_LT(before, 0.75);
    EXPECT_GT(after, 0.94);
    EXPECT_GT(after - before, 0.25);
}
