// The fitted polynomials feed resamp: a secondary warped by a cubic field,
// with point targets in speckle, resampled with the polynomials offsets
// fitted, puts every target where the reference has it, to 0.02 sample.
#include "offsets_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fftw3.h>
#include <string>
#include <vector>

using namespace offsets_test;
using scene::cf;
using vtest::TempDir;

namespace {

constexpr int n = 512;
constexpr double band_x = 0.8, band_y = 0.74;

double sinc(double t) { return t == 0.0 ? 1.0 : std::sin(scene::pi * t) / (scene::pi * t); }

// The targets' response at scene position (u, v): each a band-limited
// point (the same band as the speckle) of amplitude 30.
struct Target {
    double x, y;
};

double targets_at(const std::vector<Target> &ts, double u, double v)
{
    double s = 0.0;
    for (const Target &t : ts)
        s += 30.0 * sinc(band_x * (u - t.x)) * sinc(band_y * (v - t.y));
    return s;
}

// The position of the brightest point near (x0, y0): a patch of 16 x 16
// around it interpolated 16 times by zero-padding its spectrum, the largest
// magnitude, and parabolas through its neighbours.
void peak_position(const std::vector<fcomplex> &img, double x0, double y0, double &px, double &py)
{
    constexpr int p = 16, q = 16, m = p * q;
    const int cx = static_cast<int>(std::lround(x0)) - p / 2, cy = static_cast<int>(std::lround(y0)) - p / 2;
    std::vector<std::complex<float>> patch(p * p), fine(static_cast<size_t>(m) * m);
    for (int y = 0; y < p; ++y)
        for (int x = 0; x < p; ++x) {
            const fcomplex v = img[static_cast<size_t>(cy + y) * n + (cx + x)];
            patch[static_cast<size_t>(y) * p + x] = {v.re, v.im};
        }
    auto *a = reinterpret_cast<fftwf_complex *>(patch.data());
    fftwf_plan f = fftwf_plan_dft_2d(p, p, a, a, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(f);
    fftwf_destroy_plan(f);
    for (int ky = 0; ky < p; ++ky)
        for (int kx = 0; kx < p; ++kx) {
            const int fy = scene::freq(ky, p), fx = scene::freq(kx, p);
            fine[static_cast<size_t>((fy + m) % m) * m + (fx + m) % m] = patch[static_cast<size_t>(ky) * p + kx];
        }
    auto *b = reinterpret_cast<fftwf_complex *>(fine.data());
    fftwf_plan g = fftwf_plan_dft_2d(m, m, b, b, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(g);
    fftwf_destroy_plan(g);
    int bx = 0, by = 0;
    for (int y = q; y < m - q; ++y)
        for (int x = q; x < m - q; ++x)
            if (std::abs(fine[static_cast<size_t>(y) * m + x]) > std::abs(fine[static_cast<size_t>(by) * m + bx])) {
                bx = x;
                by = y;
            }
    auto mag = [&](int x, int y) { return static_cast<double>(std::abs(fine[static_cast<size_t>(y) * m + x])); };
    auto vertex = [](double l, double c, double r) { return 0.5 * (l - r) / (l - 2.0 * c + r); };
    px = cx + (bx + vertex(mag(bx - 1, by), mag(bx, by), mag(bx + 1, by))) / q;
    py = cy + (by + vertex(mag(bx, by - 1), mag(bx, by), mag(bx, by + 1))) / q;
}

TEST(OffsetsResamp, FittedPolynomialsPutTargetsOnTheReference)
{
    TempDir d;
    auto dx = [](double x, double y) {
        return -(4.6 + 3.0e-3 * x - 2.0e-3 * y + 3.0e-6 * x * y - 2.0e-6 * x * x + 4.0e-9 * x * x * x);
    };
    auto e = [](double y) { return 2.3 + 2.5e-3 * y - 3.0e-6 * y * y; };
    std::vector<Target> ts;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            ts.push_back(Target{100.0 + 100.0 * i + 0.37 * i + 0.11 * j, 100.0 + 100.0 * j + 0.23 * j + 0.07 * i});
    const scene::Spectrum a = scene::speckle(n, n, band_x, band_y, 81);
    std::vector<cf> ref = scene::image(a), sec = scene::range_warp(a, dx, e);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            ref[static_cast<size_t>(y) * n + x] += static_cast<float>(targets_at(ts, x, y));
            sec[static_cast<size_t>(y) * n + x] += static_cast<float>(targets_at(ts, x + dx(x, y), y + e(y)));
        }
    scene::add_noise(ref, 0.003, 82);
    scene::add_noise(sec, 0.003, 83);
    const std::vector<fcomplex> reference = scene::as_fcomplex(ref);
    vtest::write_raw(d / "ref", reference);
    vtest::write_raw(d / "sec", scene::as_fcomplex(sec));

    Call c = pair_of(n, n);
    c.wsrg = c.wsaz = 48;
    c.srg = c.saz = 5;
    c.nwrg = c.nwaz = 8;
    c.rg0[0] = 5.0f;
    c.az0[0] = -3.0f;
    c.azpos_off = 256.0f;
    c.nterms = 10;
    c.nsigma = 3.0f;
    c.coh_min = 0.3f;
    const Outcome o = run(d, c);
    ASSERT_EQ(o.child.status, 0) << o.child.err;
    ASSERT_GE(o.fit.nkept, 50);

    float rg[10], az[10];
    for (int k = 0; k < 10; ++k) {
        rg[k] = static_cast<float>(o.fit.rgcoef[k]);
        az[k] = static_cast<float>(o.fit.azcoef[k]);
    }
    const float dop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const vtest::ChildResult r = vtest::run_child(
        [&] { resamp("sec", "out", "fake", "fake", n, n, n, n, 1000.0f, dop, rg, az, c.azpos_off, 0, 0, 8 * n, 0); },
        d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<fcomplex> out = vtest::read_raw<fcomplex>(d / "out");
    ASSERT_EQ(out.size(), reference.size());
    for (const Target &t : ts) {
        SCOPED_TRACE("target at " + std::to_string(t.x) + ", " + std::to_string(t.y));
        double rx, ry, ox, oy;
        peak_position(reference, t.x, t.y, rx, ry);
        peak_position(out, t.x, t.y, ox, oy);
        EXPECT_NEAR(rx, t.x, 0.1); // the finder found the target (speckle moves it a little)
        EXPECT_NEAR(ry, t.y, 0.1);
        EXPECT_NEAR(ox, rx, 0.02);
        EXPECT_NEAR(oy, ry, 0.02);
    }
}

} // namespace
