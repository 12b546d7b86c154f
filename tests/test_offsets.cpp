// Offsets from the data: window offsets and the fitted polynomials against
// pairs whose misregistration is known (synthetic speckle warped exactly,
// the real reference shifted by a Fourier phase ramp), the spread of
// coherent estimates against the Cramer-Rao bound, destroyed windows, burst
// gaps, the real pair, the input form and the residual offset files.
#include "offsets_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fftw3.h>
#include <set>
#include <string>
#include <vector>

using namespace offsets_test;
using scene::cf;
using vtest::TempDir;

namespace {

void write_image(const std::string &path, const std::vector<cf> &v) { vtest::write_raw(path, scene::as_fcomplex(v)); }

// A cubic range offset field, as the warp's dx (the secondary at (x', y')
// shows the scene at x' + dx): resamp's offsets are about -dx.
double cubic_dx(double x, double y)
{
    return -(12.3 + 2.0e-3 * x - 1.5e-3 * y + 4.0e-6 * x * y - 3.0e-6 * x * x + 2.0e-6 * y * y + 1.0e-8 * x * y * y -
             1.2e-8 * x * x * y + 5.0e-9 * x * x * x - 4.0e-9 * y * y * y);
}
double cubic_e(double y) { return 7.6 + 1.0e-3 * y - 2.0e-6 * y * y + 3.0e-9 * y * y * y; }

TEST(Offsets, AmplitudeCorrelationAt20dBFitsTheTruth)
{
    // 20 dB: noise of power 0.01 in both images, independent. The second
    // case puts the azimuth band on a carrier of 0.3 cycles per line, so that
    // it wraps past half the line rate, as TOPS data does.
    for (double carrier : {0.0, 0.3}) {
        SCOPED_TRACE("azimuth carrier " + std::to_string(carrier));
        TempDir d;
        const int n = 512;
        const scene::Spectrum a = scene::speckle(n, n, 0.8, 0.72, 11, carrier);
        std::vector<cf> ref = scene::image(a);
        std::vector<cf> sec = scene::range_warp(a, cubic_dx, cubic_e);
        scene::add_noise(ref, 0.01, 12);
        scene::add_noise(sec, 0.01, 13);
        write_image(d / "ref", ref);
        write_image(d / "sec", sec);

        Call c = pair_of(n, n);
        c.coherent = 0;
        c.rg0[0] = 12.0f; // a whole-image shift as the initial offset
        c.az0[0] = -8.0f;
        c.nterms = 10;
        c.nsigma = 3.0f;
        c.azpos_off = 256.0f;
        c.verbose = 1;
        const Outcome o = run(d, c);
        ASSERT_EQ(o.child.status, 0) << o.child.err;
        EXPECT_EQ(o.child.out.rfind("\n\ninput parameters:\nslc1: ref\nslc2: sec\nrgoff_file: fake\n", 0), 0u);
        const std::string counts = "\nwindows: 36, measured " + std::to_string(36 - o.fit.noutside) + " (outside " +
                                   std::to_string(o.fit.noutside) + ", missing data 0, no peak 0)\n";
        EXPECT_NE(o.child.out.find(counts), std::string::npos) << o.child.out;
        EXPECT_LE(o.fit.noutside, 2);
        EXPECT_GE(o.fit.nkept, 32);
        const Rms e = fit_error(o, c.azpos_off, [](double x, double y, double &rg, double &az) {
            scene::inverse_offsets(
                cubic_dx, [](double, double yy) { return cubic_e(yy); }, x, y, rg, az);
        });
        EXPECT_EQ(e.n, o.fit.nkept);
        EXPECT_LT(e.rg, 0.01);
        EXPECT_LT(e.az, 0.01);
        EXPECT_LT(o.fit.rgrms, 0.01);
        EXPECT_LT(o.fit.azrms, 0.01);
    }
}

// The Cramer-Rao bound (scene::cramer_rao, Bamler and Eineder 2005) for
// windows of 64 x 64 samples of speckle occupying 1/alpha of the sampling
// rate in each direction: N = 4096/(alpha_x alpha_y) resolution cells. The
// windows do not overlap, so their estimates are independent; 196 of them
// give the spread to within about 5 %.
TEST(Offsets, CoherentSpreadIsTheCramerRaoBound)
{
    struct Case {
        double g, alpha_x, alpha_y;
    };
    for (const Case k : {Case{0.6, 1.2, 1.5}, Case{0.9, 1.6, 1.15}}) {
        SCOPED_TRACE("coherence " + std::to_string(k.g));
        TempDir d;
        const int n = 1024;
        const scene::Spectrum a = scene::speckle(n, n, 1.0 / k.alpha_x, 1.0 / k.alpha_y, 21);
        const scene::Spectrum b = scene::speckle(n, n, 1.0 / k.alpha_x, 1.0 / k.alpha_y, 22);
        const double dx = -2.37, dy = 1.81;
        write_image(d / "ref", scene::image(a));
        write_image(d / "sec", scene::range_warp(
                                   scene::mix(a, k.g, b, std::sqrt(1.0 - k.g * k.g)),
                                   [&](double, double) { return dx; }, [&](double) { return dy; }));
        Call c = pair_of(n, n);
        c.srg = c.saz = 4;
        c.rg0[0] = 2.0f;
        c.az0[0] = -2.0f;
        c.nwrg = c.nwaz = 14;
        const Outcome o = run(d, c);
        ASSERT_EQ(o.child.status, 0) << o.child.err;
        ASSERT_EQ(o.fit.nkept, 196);
        double m[2] = {}, v[2] = {};
        for (const offsets_window &w : o.windows) {
            const double e[2] = {w.rgoff + dx, w.azoff + dy};
            for (int j = 0; j < 2; ++j) {
                m[j] += e[j];
                v[j] += e[j] * e[j];
            }
        }
        const double crb[2] = {scene::cramer_rao(k.alpha_x, k.alpha_x, k.alpha_y, 64, 64, k.g),
                               scene::cramer_rao(k.alpha_y, k.alpha_x, k.alpha_y, 64, 64, k.g)};
        for (int j = 0; j < 2; ++j) {
            m[j] /= 196.0;
            const double sd = std::sqrt(v[j] / 196.0 - m[j] * m[j]);
            SCOPED_TRACE(j == 0 ? "range" : "azimuth");
            EXPECT_LT(sd, 1.5 * crb[j]) << "bound " << crb[j];
            EXPECT_GT(sd, 0.8 * crb[j]) << "bound " << crb[j];
            EXPECT_LT(std::fabs(m[j]), 3.0 * crb[j] / 14.0);
        }
    }
}

// A plane of offsets on a coherent pair; 20 of the 100 windows destroyed in
// the reference: 10 zeroed (missing data), 10 replaced by another scene.
TEST(Offsets, DestroyedWindowsAreTheRejectedOnes)
{
    TempDir d;
    const int n = 768;
    const scene::Spectrum a = scene::speckle(n, n, 0.8, 0.75, 31), b = scene::speckle(n, n, 0.8, 0.75, 32);
    auto dx = [](double x, double y) { return -(3.4 + 1.5e-3 * x - 2.0e-3 * y); };
    auto e = [](double y) { return -1.7 + 1.2e-3 * y; };
    std::vector<cf> ref = scene::image(a);
    write_image(d / "sec", scene::range_warp(scene::mix(a, 0.9, b, std::sqrt(1.0 - 0.81)), dx, e));
    write_image(d / "ref", ref);
    Call c = pair_of(n, n);
    c.wsrg = c.wsaz = 48;
    c.srg = c.saz = 5;
    c.nwrg = c.nwaz = 10;
    c.rg0[0] = 4.0f;
    c.az0[0] = 2.0f;
    c.nterms = 3;
    c.coh_min = 0.3f;
    c.nsigma = 4.0f;
    const Outcome good = run(d, c);
    ASSERT_EQ(good.child.status, 0) << good.child.err;
    ASSERT_EQ(good.fit.nkept, 100);

    const std::vector<cf> other = scene::image(scene::speckle(n, n, 0.8, 0.75, 33));
    std::set<int> zeroed, replaced;
    for (int k = 0; k < 20; ++k)
        (k % 2 == 0 ? zeroed : replaced).insert((37 * k + 11) % 100);
    for (int w = 0; w < 100; ++w) {
        if (!zeroed.count(w) && !replaced.count(w))
            continue;
        const int x0 = static_cast<int>(good.windows[w].x - 23.5), y0 = static_cast<int>(good.windows[w].y - 23.5);
        for (int y = y0; y < y0 + 48; ++y)
            for (int x = x0; x < x0 + 48; ++x) {
                const size_t i = static_cast<size_t>(y) * n + x;
                ref[i] = zeroed.count(w) ? cf(0.0f, 0.0f) : other[i];
            }
    }
    write_image(d / "ref", ref);
    const Outcome bad = run(d, c);
    ASSERT_EQ(bad.child.status, 0) << bad.child.err;
    for (int w = 0; w < 100; ++w) {
        SCOPED_TRACE("window " + std::to_string(w));
        const int flag = bad.windows[w].flag;
        if (zeroed.count(w))
            EXPECT_EQ(flag, OFFSETS_MISSING);
        else if (replaced.count(w))
            EXPECT_NE(flag, OFFSETS_KEPT);
        else
            EXPECT_EQ(flag, OFFSETS_KEPT);
    }
    EXPECT_EQ(bad.fit.nkept, 80);
    double worst = 0.0;
    for (const offsets_window &w : good.windows)
        for (int j = 0; j < 2; ++j) {
            const double *g = j == 0 ? good.fit.rgcoef : good.fit.azcoef, *h = j == 0 ? bad.fit.rgcoef : bad.fit.azcoef;
            worst = std::max(worst, std::fabs(poly10(g, w.x, w.y) - poly10(h, w.x, w.y)));
        }
    EXPECT_LT(worst, 0.01);
}

// Burst-mode images: bands of zero lines in both, at different lines. The
// azimuth offset varies across range and azimuth (the secondary shows the
// scene at (x' + d(x'), y' + dy(x', y'))).
TEST(Offsets, WindowsInBurstGapsAreLeftOut)
{
    TempDir d;
    const int nx = 512, ny = 768;
    auto dd = [](double x) { return 2.6 - 1.0e-3 * x + 1.5e-6 * x * x; };
    auto dy = [](double x, double y) { return -5.3 + 2.0e-3 * x + 1.0e-3 * y - 1.0e-6 * x * y + 2.0e-6 * y * y; };
    const scene::Spectrum a = scene::speckle(nx, ny, 0.8, 0.75, 41);
    std::vector<cf> ref = scene::image(a), sec = scene::azimuth_warp(a, dd, dy);
    scene::add_noise(ref, 0.01, 42);
    scene::add_noise(sec, 0.01, 43);
    const int ref_gaps[2][2] = {{200, 240}, {520, 560}}, sec_gap[2] = {330, 370};
    for (const auto &g : ref_gaps)
        std::fill(ref.begin() + static_cast<int64_t>(g[0]) * nx, ref.begin() + static_cast<int64_t>(g[1]) * nx,
                  cf(0.0f, 0.0f));
    std::fill(sec.begin() + static_cast<int64_t>(sec_gap[0]) * nx, sec.begin() + static_cast<int64_t>(sec_gap[1]) * nx,
              cf(0.0f, 0.0f));
    write_image(d / "ref", ref);
    write_image(d / "sec", sec);
    Call c = pair_of(nx, ny);
    c.coherent = 0;
    c.wsrg = c.wsaz = 48;
    c.srg = c.saz = 5;
    c.nwrg = 8;
    c.nwaz = 12;
    c.rg0[0] = -3.0f;
    c.az0[0] = 5.0f;
    c.nterms = 6;
    c.nsigma = 3.0f;
    const Outcome o = run(d, c);
    ASSERT_EQ(o.child.status, 0) << o.child.err;
    auto meets = [](double lo, double hi, int g0, int g1) { return hi >= g0 && lo < g1; };
    int in_gaps = 0;
    for (const offsets_window &w : o.windows) {
        SCOPED_TRACE("window at " + std::to_string(w.x) + ", " + std::to_string(w.y));
        bool window_in_gap = false;
        for (const auto &g : ref_gaps)
            window_in_gap = window_in_gap || meets(w.y - 23.5, w.y + 23.5, g[0], g[1]);
        if (window_in_gap) {
            EXPECT_EQ(w.flag, OFFSETS_MISSING);
            ++in_gaps;
        }
        if (w.flag != OFFSETS_KEPT)
            continue;
        // Neither chip (the reference window and the secondary's search
        // area, with margins of at least 8) reads a gap line; the search
        // area is centred 5 lines down (the initial offset).
        for (const auto &g : ref_gaps)
            EXPECT_FALSE(meets(w.y - 31.5, w.y + 31.5, g[0], g[1]));
        EXPECT_FALSE(meets(w.y - 31.5, w.y + 41.5, sec_gap[0], sec_gap[1]));
    }
    EXPECT_GE(in_gaps, 12);
    EXPECT_GE(o.fit.nkept, 40);
    const Rms e = fit_error(o, 0.0f, [&](double x, double y, double &rg, double &az) {
        scene::inverse_offsets([&](double xx, double) { return dd(xx); }, dy, x, y, rg, az);
    });
    EXPECT_LT(e.rg, 0.01);
    EXPECT_LT(e.az, 0.01);
}

// The real reference (84 x 338, TOPS, integer parts) against itself shifted
// by a Fourier phase ramp of (0.3, -0.2): frequencies taken in the interval
// centred on each spectrum's centroid (0.01 cycles per sample in range,
// about 0.3 cycles per line in azimuth, from the data's README). Real
// speckle, quantisation and the azimuth carrier; the windows that hold the
// reference's two zero samples are left out.
std::vector<cf> fourier_shift(const std::vector<cf> &v, int nx, int ny, double sx, double sy, double cy)
{
    std::vector<cf> f = v;
    auto *p = reinterpret_cast<fftwf_complex *>(f.data());
    fftwf_plan fw = fftwf_plan_dft_2d(ny, nx, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(fw);
    fftwf_destroy_plan(fw);
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nx; ++kx) {
            double fx = static_cast<double>(kx) / nx, fy = static_cast<double>(ky) / ny;
            fx -= std::floor(fx + 0.5);
            fy = fy - cy - std::floor(fy - cy + 0.5) + cy;
            const std::complex<double> r = std::polar(1.0 / (nx * ny), 2.0 * scene::pi * (fx * sx + fy * sy));
            f[static_cast<size_t>(ky) * nx + kx] *= cf(static_cast<float>(r.real()), static_cast<float>(r.imag()));
        }
    fftwf_plan bw = fftwf_plan_dft_2d(ny, nx, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(bw);
    fftwf_destroy_plan(bw);
    return f;
}

std::vector<cf> read_image(const std::string &path)
{
    const auto v = vtest::read_raw<fcomplex>(path);
    std::vector<cf> r(v.size());
    for (size_t k = 0; k < v.size(); ++k)
        r[k] = cf(v[k].re, v[k].im);
    return r;
}

// A call on the real pair's grid (338 x 84) with windows of wsrg x wsaz, a
// search range of 4 and nwrg x nwaz windows; the reference is slc1.
Call real_call(const std::string &real, int wsrg, int wsaz, int nwrg, int nwaz)
{
    Call c = pair_of(338, 84);
    c.slc1 = real + "/s1a_iw3_vv_20230331_ref.slc";
    c.wsrg = wsrg;
    c.wsaz = wsaz;
    c.srg = c.saz = 4;
    c.nwrg = nwrg;
    c.nwaz = nwaz;
    return c;
}

TEST(Offsets, RealReferenceShiftedByAKnownAmount)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real SLC pair is not there";
    TempDir d;
    const std::vector<cf> ref = read_image(real + "/s1a_iw3_vv_20230331_ref.slc");
    // The secondary shows the scene at (x + 0.3, y - 0.2): offsets -0.3, 0.2.
    write_image(d / "sec", fourier_shift(ref, 338, 84, 0.3, -0.2, 0.3));
    Call c = real_call(real, 32, 32, 9, 2);
    for (int coherent : {1, 0}) {
        SCOPED_TRACE(coherent ? "complex samples" : "amplitudes");
        c.coherent = coherent;
        const Outcome o = run(d, c);
        ASSERT_EQ(o.child.status, 0) << o.child.err;
        EXPECT_GE(count(o, OFFSETS_MISSING), 2);
        EXPECT_GE(o.fit.nkept, 12);
        const double tol = coherent ? 0.005 : 0.01;
        for (const offsets_window &w : o.windows)
            if (w.flag == OFFSETS_KEPT) {
                EXPECT_NEAR(w.rgoff, -0.3, tol) << w.x << ", " << w.y;
                EXPECT_NEAR(w.azoff, 0.2, tol) << w.x << ", " << w.y;
            }
    }
}

// The real pair (the secondary resampled onto the reference by another
// processor): its offsets are near zero. Windows of 64 x 48 samples hold
// about 1800 resolution cells (range sampled 1.14 times its bandwidth,
// azimuth 1.49 times), where the bound for coherence 0.8 is 0.008 samples
// and 0.010 lines; the pair's windows scatter three to four times that
// about a residual misregistration of a few hundredths (a real scene is not
// homogeneous speckle), so the test asks for a tenth.
TEST(Offsets, RealPairIsNearlyCoregistered)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real SLC pair is not there";
    TempDir d;
    Call c = real_call(real, 64, 48, 7, 1);
    c.slc2 = real + "/s1a_iw3_vv_20230319_sec_coreg.slc";
    for (int coherent : {1, 0}) {
        SCOPED_TRACE(coherent ? "complex samples" : "amplitudes");
        c.coherent = coherent;
        const Outcome o = run(d, c);
        ASSERT_EQ(o.child.status, 0) << o.child.err;
        EXPECT_EQ(o.fit.nmissing, 2);
        ASSERT_GE(o.fit.nkept, 5);
        EXPECT_LT(std::fabs(o.fit.rgcoef[0]), 0.1);
        EXPECT_LT(std::fabs(o.fit.azcoef[0]), 0.1);
        std::vector<double> coh;
        for (const offsets_window &w : o.windows)
            if (w.flag == OFFSETS_KEPT) {
                coh.push_back(w.coherence);
                EXPECT_LT(std::fabs(w.rgoff), 0.15);
                EXPECT_LT(std::fabs(w.azoff), 0.15);
            }
        std::sort(coh.begin(), coh.end());
        EXPECT_GT(coh[coh.size() / 2], 0.6);
        EXPECT_LT(coh[coh.size() / 2], 0.98);
    }
}

// The secondary in an input form: the real reference big-endian as
// shipped, and again behind a header of 100 bytes with 24-byte line
// trailers, gives the table of the plain reference against itself, bit for
// bit.
TEST(Offsets, InputFormGivesTheSameTable)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real SLC pair is not there";
    TempDir d;
    const int nx = 338, ny = 84;
    Call c = real_call(real, 32, 32, 9, 2);
    c.slc2 = c.slc1;
    c.coherent = 0;
    const Outcome plain = run(d, c);
    ASSERT_EQ(plain.child.status, 0) << plain.child.err;
    EXPECT_LT(plain.fit.rgrms, 0.002);
    EXPECT_LT(plain.fit.azrms, 0.002);

    const std::string be = vtest::read_file(real + "/s1a_iw3_vv_20230331_ref_bigendian.slc");
    std::string framed(100, 'h');
    for (int l = 0; l < ny; ++l)
        framed += be.substr(static_cast<size_t>(l) * 8 * nx, 8 * static_cast<size_t>(nx)) + std::string(24, 't');
    vtest::write_file(d / "framed", framed);
    struct Form {
        std::string file;
        int64_t image, line;
    };
    for (const Form &f :
         {Form{real + "/s1a_iw3_vv_20230331_ref_bigendian.slc", 0, 8 * nx}, Form{d / "framed", 100, 8 * nx + 24}}) {
        SCOPED_TRACE(f.file);
        Call b = c;
        b.slc2 = f.file;
        b.byteorder = 1;
        b.imageoffset = f.image;
        b.lineoffset = f.line;
        const Outcome o = run(d, b);
        ASSERT_EQ(o.child.status, 0) << o.child.err;
        ASSERT_EQ(o.windows.size(), plain.windows.size());
        EXPECT_EQ(std::memcmp(o.windows.data(), plain.windows.data(), sizeof(offsets_window) * o.windows.size()), 0);
    }
}

// A plane of range offsets fitted with one term: the residuals hold the
// plane's slope, and resamp's offset (the constant plus the residual file)
// follows the plane between and beyond the windows.
TEST(Offsets, ResidualFilesHoldTheOffsetsTheFitLeavesOut)
{
    TempDir d;
    const int n = 384;
    auto dx = [](double x, double y) { return -(1.2 + 2.0e-3 * x + 1.0e-3 * y); };
    auto e = [](double) { return 0.4; };
    const scene::Spectrum a = scene::speckle(n, n, 0.8, 0.75, 51);
    write_image(d / "ref", scene::image(a));
    write_image(d / "sec", scene::range_warp(a, dx, e));
    Call c = pair_of(n, n);
    c.wsrg = c.wsaz = 33; // odd: window centres fall on samples
    c.srg = c.saz = 4;
    c.nwrg = c.nwaz = 5;
    c.rg0[0] = 1.5f;
    c.rgoff = "rg.off";
    c.azoff = "az.off";
    const Outcome o = run(d, c);
    ASSERT_EQ(o.child.status, 0) << o.child.err;
    ASSERT_EQ(o.fit.nkept, 25);
    const std::vector<float> rg = vtest::read_raw<float>(d / "rg.off"), az = vtest::read_raw<float>(d / "az.off");
    ASSERT_EQ(rg.size(), static_cast<size_t>(n) * n);
    ASSERT_EQ(az.size(), rg.size());
    auto at = [&](const std::vector<float> &f, double x, double y) {
        return static_cast<double>(f[static_cast<size_t>(y) * n + static_cast<size_t>(x)]);
    };
    for (const offsets_window &w : o.windows) {
        EXPECT_EQ(at(rg, w.x, w.y), static_cast<double>(static_cast<float>(w.rgres)));
        EXPECT_EQ(at(az, w.x, w.y), static_cast<double>(static_cast<float>(w.azres)));
    }
    // Beyond the outermost centres the field holds the edge values.
    const offsets_window &first = o.windows.front(), &last = o.windows.back();
    EXPECT_EQ(at(rg, 0, 0), at(rg, first.x, first.y));
    EXPECT_EQ(at(rg, n - 1, n - 1), at(rg, last.x, last.y));
    EXPECT_EQ(at(rg, 0, n - 1), at(rg, first.x, last.y));
    // Inside them the constant plus the residual is the plane (its offsets
    // are linear, so bilinear interpolation holds them exactly but for the
    // windows' noise).
    double worst = 0.0;
    for (double y = first.y; y <= last.y; y += 7)
        for (double x = first.x; x <= last.x; x += 7) {
            double trg, taz;
            scene::inverse_offsets(
                dx, [&](double, double yy) { return e(yy); }, x, y, trg, taz);
            worst = std::max(worst, std::fabs(o.fit.rgcoef[0] + at(rg, x, y) - trg));
            worst = std::max(worst, std::fabs(o.fit.azcoef[0] + at(az, x, y) - taz));
        }
    EXPECT_LT(worst, 0.01);
}

} // namespace
