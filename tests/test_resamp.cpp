// Resampling: the arithmetic against a plain implementation of the formulas,
// interpolation accuracy on band-limited signals with and without a Doppler
// centroid, hand-worked offsets, texts and failures.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

using cdouble = std::complex<double>;
constexpr double pi = 3.14159265358979323846;

// One resamp call; file names are relative to the test directory.
struct Call {
    std::string slc2 = "in", rslc2 = "out", rgoff = "fake", azoff = "fake";
    int nrg1 = 0, naz1 = 0, nrg2 = 0, naz2 = 0;
    float prf = 1000.0f;
    std::array<float, 4> dop{};
    std::array<float, 10> rg{}, az{};
    float azpos_off = 0.0f;
    int byteorder = 0;
    int64_t imageoffset = 0;
    std::optional<int64_t> lineoffset; // default 8 * nrg2
    int verbose = 0;
};

// A call on an input of naz x nrg, output on the same grid.
Call grid(int nrg, int naz)
{
    Call c;
    c.nrg1 = c.nrg2 = nrg;
    c.naz1 = c.naz2 = naz;
    return c;
}

vtest::ChildResult run(const TempDir &d, const Call &c)
{
    return run_child(
        [&] {
            resamp(c.slc2.c_str(), c.rslc2.c_str(), c.rgoff.c_str(), c.azoff.c_str(), c.nrg1, c.naz1, c.nrg2, c.naz2,
                   c.prf, c.dop.data(), c.rg.data(), c.az.data(), c.azpos_off, c.byteorder, c.imageoffset,
                   c.lineoffset.value_or(8 * static_cast<int64_t>(c.nrg2)), c.verbose);
        },
        d.path());
}

// Runs a call that must succeed and returns the output image.
std::vector<fcomplex> resampled(const TempDir &d, const Call &c)
{
    auto r = run(d, c);
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / c.rslc2);
    EXPECT_EQ(out.size(), static_cast<size_t>(c.nrg1) * c.naz1);
    out.resize(static_cast<size_t>(c.nrg1) * c.naz1);
    return out;
}

std::vector<fcomplex> random_image(int nrg, int naz, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * naz);
    for (auto &s : v)
        s = fcomplex{u(g), u(g)};
    return v;
}

bool is_zero(fcomplex s) { return s.re == 0.0f && s.im == 0.0f; }

bool same_bits(fcomplex a, fcomplex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// The processor written out plainly from its formulas, one sample at a time,
// for bit-for-bit comparison. img is naz2 x nrg2; the offset images are
// naz1 x nrg1 or empty.
std::vector<fcomplex> plain_resamp(const std::vector<fcomplex> &img, const Call &c, const std::vector<float> &rgfile,
                                   const std::vector<float> &azfile)
{
    std::vector<float> S(90001), K(90001), P(90001);
    sinc(9, 10000, S.data() + 45000);
    kaiser(9, 10000, K.data() + 45000, 2.5f);
    for (int t = 0; t < 90001; ++t)
        P[t] = S[t] * K[t];

    auto poly = [](const std::array<float, 10> &a, float x, float y) {
        float sy = a[0] + ((a[9] * y + a[5]) * y + a[2]) * y;
        float sx = ((a[8] * x + a[4]) * x + a[1]) * x;
        float sxy = ((a[3] + a[6] * y) + a[7] * x) * (x * y);
        return (sy + sx) + sxy;
    };
    auto nearest = [](float x) -> int { // halves away from zero; finite, small x only
        double w = x;
        return x > 0 ? static_cast<int>(w + 0.5) : (x < 0 ? static_cast<int>(w - 0.5) : 0);
    };
    auto weights = [&](int shift, float *w) {
        for (int k = -4; k <= 4; ++k) {
            int t = 10000 * k - shift;
            t = t > 45000 ? 45000 : (t < -45000 ? -45000 : t);
            w[k + 4] = P[t + 45000];
        }
        double sum = 0;
        for (int k = 0; k < 9; ++k)
            sum += w[k];
        if (sum != 0)
            for (int k = 0; k < 9; ++k)
                w[k] = static_cast<float>(w[k] / sum);
    };

    std::vector<fcomplex> out(static_cast<size_t>(c.nrg1) * c.naz1, fcomplex{0, 0});
    for (int i = 0; i < c.naz1; ++i) {
        for (int j = 0; j < c.nrg1; ++j) {
            size_t o = static_cast<size_t>(i) * c.nrg1 + j;
            float x = static_cast<float>(j);
            float y = static_cast<float>(i) - c.azpos_off;
            float rgoff = poly(c.rg, x, y);
            if (!rgfile.empty())
                rgoff = rgfile[o] + rgoff;
            float azoff = poly(c.az, x, y);
            if (!azfile.empty())
                azoff = azfile[o] + azoff;
            float rgpos = static_cast<float>(j) + rgoff;
            float azpos = static_cast<float>(i) + azoff;
            int rgint = nearest(rgpos), azint = nearest(azpos);
            float rgfrac = rgpos - static_cast<float>(rgint);
            float azfrac = azpos - static_cast<float>(azint);
            float wr[9], wa[9];
            weights(nearest(10000.0f * rgfrac), wr);
            weights(nearest(10000.0f * azfrac), wa);
            if (azint < 4 || azint > c.naz2 - 5 || rgint < 4 || rgint > c.nrg2 - 5)
                continue;
            fcomplex v[9];
            for (int k = -4; k <= 4; ++k) {
                v[k + 4] = fcomplex{0, 0};
                for (int l = -4; l <= 4; ++l) {
                    fcomplex s = img[static_cast<size_t>(azint + k) * c.nrg2 + (rgint + l)];
                    v[k + 4].re = wr[l + 4] * s.re + v[k + 4].re;
                    v[k + 4].im = wr[l + 4] * s.im + v[k + 4].im;
                }
            }
            const auto &d = c.dop;
            float fdc = ((d[0] + d[1] * rgpos) + (d[2] * rgpos) * rgpos) + ((d[3] * rgpos) * rgpos) * rgpos;
            fcomplex acc{0, 0};
            bool any = false;
            for (int k = -4; k <= 4; ++k) {
                fcomplex a = v[k + 4];
                if (a.re == 0 && a.im == 0)
                    continue;
                any = true;
                float phi = static_cast<float>((k * (static_cast<double>(fdc) * 6.283185307179586)) / c.prf);
                float er = static_cast<float>(std::cos(static_cast<double>(phi)));
                float ei = -static_cast<float>(std::sin(static_cast<double>(phi))); // conjugate
                float ur = a.re * er - a.im * ei;
                float ui = a.im * er + a.re * ei;
                acc.re = wa[k + 4] * ur + acc.re;
                acc.im = wa[k + 4] * ui + acc.im;
            }
            if (any) {
                float phi = static_cast<float>((azfrac * (static_cast<double>(fdc) * 6.283185307179586)) / c.prf);
                float er = static_cast<float>(std::cos(static_cast<double>(phi)));
                float ei = static_cast<float>(std::sin(static_cast<double>(phi)));
                out[o] = fcomplex{acc.re * er - acc.im * ei, acc.im * er + acc.re * ei};
            }
        }
    }
    return out;
}

// The continuous kernel: sinc(u) times a Kaiser window (beta 2.5) over
// +-4.5 samples, in double.
double kernel(double u)
{
    double t = 1.0 - (u / 4.5) * (u / 4.5);
    double w = std::cyl_bessel_i(0.0, 2.5 * std::sqrt(t > 0 ? t : 0.0)) / std::cyl_bessel_i(0.0, 2.5);
    double s = u == 0 ? 1.0 : std::sin(pi * u) / (pi * u);
    return s * w;
}

// Normalised weights of the taps k = -4..4 for an interpolation point at
// fraction frac (tap k at distance k - frac).
std::array<double, 9> kernel_weights(double frac)
{
    std::array<double, 9> w{};
    double sum = 0;
    for (int k = -4; k <= 4; ++k)
        sum += (w[k + 4] = kernel(k - frac));
    for (auto &x : w)
        x /= sum;
    return w;
}

} // namespace

// ---------------------------------------------------------------------------
// The arithmetic, bit for bit.

TEST(Resamp, MatchesPlainFormulasBitForBit)
{
    struct Case {
        const char *name;
        int nrg1, naz1, nrg2, naz2;
        std::array<float, 4> dop;
        std::array<float, 10> rg, az;
        float azpos_off, prf;
        bool offset_files, big_endian, real_only;
    };
    const Case cases[] = {
        {"all polynomial terms, offset files, zero gaps",
         25,
         21,
         29,
         23,
         {310.0f, -2.5f, 0.03f, -1e-4f},
         {0.37f, 0.013f, -0.021f, 1e-4f, 2e-4f, -3e-4f, 1e-5f, -2e-5f, 3e-6f, -1e-6f},
         {-0.61f, 0.008f, 0.017f, -2e-4f, 1e-4f, 3e-4f, -1e-5f, 2e-5f, -3e-6f, 2e-6f},
         7.5f,
         1000.0f,
         true,
         false,
         false},
        {"big-endian input with header and trailers, negative Doppler",
         18,
         26,
         17,
         24,
         {-140.0f, 4.0f, -0.2f, 0.004f},
         {1.26f, -0.02f, 0.011f, 0.0f, 1e-3f, 0.0f, 0.0f, 0.0f, -2e-5f, 0.0f},
         {2.4f, 0.0f, -0.09f, 1e-3f, 0.0f, 2e-3f, 0.0f, 0.0f, 0.0f, 1e-5f},
         -3.25f,
         486.49f,
         false,
         true,
         false},
        {"real-valued image: line values with a zero imaginary part are no zero taps",
         20,
         20,
         20,
         20,
         {75.0f, 0.0f, 0.0f, 0.0f},
         {0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
         {-0.45f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
         0.0f,
         1000.0f,
         false,
         false,
         true},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        TempDir d;
        Call c;
        c.nrg1 = cs.nrg1, c.naz1 = cs.naz1, c.nrg2 = cs.nrg2, c.naz2 = cs.naz2;
        c.dop = cs.dop, c.rg = cs.rg, c.az = cs.az, c.azpos_off = cs.azpos_off, c.prf = cs.prf;
        auto img = random_image(c.nrg2, c.naz2, 11);
        if (cs.real_only)
            for (auto &s : img)
                s.im = 0.0f;
        // A burst gap (whole lines of zeros) and a zero patch inside a line.
        for (int m = 0; m < c.nrg2; ++m)
            for (int l = 9; l <= 11; ++l)
                img[static_cast<size_t>(l) * c.nrg2 + m] = fcomplex{0, 0};
        for (int l = 14; l <= 18; ++l)
            for (int m = 5; m <= 12; ++m)
                img[static_cast<size_t>(l) * c.nrg2 + m] = fcomplex{0, 0};
        std::vector<float> rgfile, azfile;
        if (cs.offset_files) {
            std::mt19937 g(5);
            std::uniform_real_distribution<float> u(-0.7f, 0.7f);
            for (int n = 0; n < c.nrg1 * c.naz1; ++n) {
                rgfile.push_back(u(g));
                azfile.push_back(u(g));
            }
            vtest::write_raw(d / "rg.off", rgfile);
            vtest::write_raw(d / "az.off", azfile);
            c.rgoff = "rg.off", c.azoff = "az.off";
        }
        if (cs.big_endian) {
            // 24-byte header, 16-byte trailer behind every line.
            std::string bytes(24, 'H');
            for (int l = 0; l < c.naz2; ++l) {
                std::vector<fcomplex> line(img.begin() + static_cast<long>(l) * c.nrg2,
                                           img.begin() + static_cast<long>(l + 1) * c.nrg2);
                bytes += vtest::big_endian_bytes(line) + std::string(16, 'T');
            }
            vtest::write_file(d / "in", bytes);
            c.byteorder = 1, c.imageoffset = 24, c.lineoffset = 8 * c.nrg2 + 16;
        } else {
            vtest::write_raw(d / "in", img);
        }

        auto out = resampled(d, c);
        auto want = plain_resamp(img, c, rgfile, azfile);
        int interpolated = 0, differing = 0;
        for (size_t n = 0; n < out.size(); ++n) {
            interpolated += !is_zero(want[n]);
            if (!same_bits(out[n], want[n]) && differing++ < 5)
                ADD_FAILURE() << "sample " << n << ": (" << out[n].re << ", " << out[n].im << ") instead of ("
                              << want[n].re << ", " << want[n].im << ")";
        }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(interpolated, static_cast<int>(out.size()) / 4); // the case is not mostly border
    }
}

TEST(Resamp, NormalizeKernel)
{
    float a[3] = {1, 1, 2};
    normalize_kernel(a + 1, -1, 1);
    EXPECT_EQ(a[0], 0.25f);
    EXPECT_EQ(a[1], 0.25f);
    EXPECT_EQ(a[2], 0.5f);
    float b[2] = {1, -1}; // sum 0: unchanged
    normalize_kernel(b, 0, 1);
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(b[1], -1.0f);
    // The quotient is formed in double and rounded once: 1/3 of (1, 1, 1).
    float c[3] = {1, 1, 1};
    normalize_kernel(c, 0, 2);
    EXPECT_EQ(c[1], static_cast<float>(1.0 / 3.0));
    // The sum is formed in double: in float the small values would vanish.
    float f[5] = {1, 4e-8f, 4e-8f, 4e-8f, 4e-8f};
    normalize_kernel(f, 0, 4);
    EXPECT_EQ(f[0], static_cast<float>(1.0 / (1.0 + 4 * static_cast<double>(4e-8f))));
    EXPECT_NE(f[0], 1.0f);
    float n[2] = {NAN, 1}; // a NaN sum is not zero
    normalize_kernel(n, 0, 1);
    EXPECT_TRUE(std::isnan(n[1]));
}

// ---------------------------------------------------------------------------
// Hand-worked offsets.

TEST(Resamp, IdentityKeepsInteriorAndZeroesBorder)
{
    TempDir d;
    Call c = grid(18, 16);
    c.dop = {250.0f, 1.0f, 0.0f, 0.0f}; // zero fraction: the phases cancel
    auto img = random_image(c.nrg2, c.naz2, 3);
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    for (int i = 0; i < c.naz1; ++i)
        for (int j = 0; j < c.nrg1; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j], s = img[static_cast<size_t>(i) * c.nrg2 + j];
            if (i < 4 || i > c.naz2 - 5 || j < 4 || j > c.nrg2 - 5) {
                EXPECT_TRUE(same_bits(o, fcomplex{0, 0})) << i << "," << j;
            } else {
                EXPECT_NEAR(o.re, s.re, 1e-6) << i << "," << j;
                EXPECT_NEAR(o.im, s.im, 1e-6) << i << "," << j;
            }
        }
}

TEST(Resamp, WholeLineAzimuthOffsetFromFile)
{
    TempDir d;
    Call c = grid(12, 14);
    auto img = random_image(c.nrg2, c.naz2, 4);
    vtest::write_raw(d / "in", img);
    vtest::write_raw(d / "az.off", std::vector<float>(static_cast<size_t>(c.nrg1) * c.naz1, 1.0f));
    c.azoff = "az.off";
    auto out = resampled(d, c);
    for (int i = 0; i < c.naz1; ++i)
        for (int j = 0; j < c.nrg1; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j];
            if (i <= 2 || i >= c.naz2 - 5 || j < 4 || j > c.nrg2 - 5) {
                EXPECT_TRUE(is_zero(o)) << i << "," << j;
            } else {
                fcomplex s = img[static_cast<size_t>(i + 1) * c.nrg2 + j];
                EXPECT_NEAR(o.re, s.re, 1e-6) << i << "," << j;
                EXPECT_NEAR(o.im, s.im, 1e-6) << i << "," << j;
            }
        }
}

TEST(Resamp, HalfSampleRangeOffsetRoundsAwayFromZeroWithEqualWeights)
{
    // rgpos = j + 0.5 rounds to j + 1 (fraction -0.5): sample j is
    // interpolated for 3 <= j <= nrg2 - 6, and an impulse at column m gets
    // the same weight from output samples m - 1 and m.
    TempDir d;
    Call c = grid(20, 10);
    c.rg[0] = 0.5f;
    const int m = 9, line = 5;
    std::vector<fcomplex> img(static_cast<size_t>(c.nrg2) * c.naz2, fcomplex{0, 0});
    img[static_cast<size_t>(line) * c.nrg2 + m] = fcomplex{1.0f, -2.0f};
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    const fcomplex *o = &out[static_cast<size_t>(line) * c.nrg1];
    EXPECT_TRUE(same_bits(o[m - 1], o[m]));
    auto w = kernel_weights(-0.5);
    EXPECT_NEAR(o[m].re, w[4], 1e-5);
    EXPECT_NEAR(o[m].im, -2 * w[4], 1e-5);
    EXPECT_NEAR(o[m + 1].re, w[2], 1e-5); // tap -2, at distance -1.5
    EXPECT_NEAR(o[m - 2].re, w[5], 1e-5); // tap 1, at distance 1.5

    // A constant image shows where the neighbourhood rule cuts.
    std::vector<fcomplex> flat(img.size(), fcomplex{3.0f, 1.0f});
    vtest::write_raw(d / "in", flat);
    out = resampled(d, c);
    o = &out[static_cast<size_t>(line) * c.nrg1];
    for (int j = 0; j < c.nrg1; ++j) {
        if (j >= 3 && j <= c.nrg2 - 6) {
            EXPECT_NEAR(o[j].re, 3.0f, 1e-5) << j;
            EXPECT_NEAR(o[j].im, 1.0f, 1e-5) << j;
        } else {
            EXPECT_TRUE(is_zero(o[j])) << j;
        }
    }
}

TEST(Resamp, AzimuthOriginShiftsThePolynomialVariable)
{
    // azoff = y = i - 10: output line i reads input line 2 i - 10; line 10
    // evaluates the polynomial at y = 0.
    TempDir d;
    Call c = grid(12, 40);
    c.az[2] = 1.0f;
    c.azpos_off = 10.0f;
    std::vector<fcomplex> img(static_cast<size_t>(c.nrg2) * c.naz2);
    for (int l = 0; l < c.naz2; ++l)
        for (int m = 0; m < c.nrg2; ++m)
            img[static_cast<size_t>(l) * c.nrg2 + m] = fcomplex{static_cast<float>(l + 1), -static_cast<float>(l)};
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    for (int i = 0; i < c.naz1; ++i) {
        fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + 6];
        int src = 2 * i - 10;
        if (src >= 4 && src <= c.naz2 - 5) {
            EXPECT_NEAR(o.re, src + 1, 1e-4) << i;
            EXPECT_NEAR(o.im, -src, 1e-4) << i;
        } else {
            EXPECT_TRUE(is_zero(o)) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// Interpolation accuracy on band-limited signals.

namespace {

struct Tone {
    double f_az, f_rg, amp, phase; // cycles per line, cycles per sample
};

// Worst error |H(f, d) - 1| of the normalised 9-tap kernel for a tone of
// frequency f over fractions |d| <= 0.5, where H(f, d) = sum_k w_k(d)
// e^(i 2 pi f (k - d)) is its response to the tone, plus the phase error of
// quantising d to 1/10000 sample.
double kernel_error(double f)
{
    double worst = 0;
    for (int b = -200; b <= 200; ++b) {
        double frac = 0.5 * b / 200;
        auto w = kernel_weights(frac);
        cdouble h = 0;
        for (int k = -4; k <= 4; ++k)
            h += w[k + 4] * std::polar(1.0, 2 * pi * f * (k - frac));
        worst = std::max(worst, std::abs(h - 1.0));
    }
    return 1.02 * worst + 2 * pi * std::abs(f) * 0.5e-4; // 2 % for the fractions between the grid's
}

struct ToneCase {
    std::vector<Tone> tones;
    double carrier; // cycles per line added to every tone
};

// The offsets of the accuracy tests [samples, lines] at output (i, j).
double rg_offset(int i, int j) { return 0.25 + 0.013 * j - 0.004 * i; }
double az_offset(int i, int j) { return -0.4 + 0.007 * j + 0.021 * i; }

cdouble tone_signal(const ToneCase &tc, double line, double sample)
{
    cdouble s = 0;
    for (const auto &t : tc.tones)
        s += t.amp * std::polar(1.0, 2 * pi * ((t.f_az + tc.carrier) * line + t.f_rg * sample) + t.phase);
    return s;
}

// Resamples the tone image with the accuracy-test offsets and the given
// Doppler centroid; returns the output and the largest error against the
// signal itself at the positions, over the interpolated samples.
std::vector<fcomplex> resample_tones(const ToneCase &tc, float fdc, double *max_error)
{
    TempDir d;
    Call c = grid(64, 64);
    c.prf = 1000.0f;
    c.dop[0] = fdc;
    c.rg[0] = 0.25f, c.rg[1] = 0.013f, c.rg[2] = -0.004f;
    c.az[0] = -0.4f, c.az[1] = 0.007f, c.az[2] = 0.021f;
    std::vector<fcomplex> img(static_cast<size_t>(c.nrg2) * c.naz2);
    for (int l = 0; l < c.naz2; ++l)
        for (int m = 0; m < c.nrg2; ++m) {
            cdouble s = tone_signal(tc, l, m);
            img[static_cast<size_t>(l) * c.nrg2 + m] =
                fcomplex{static_cast<float>(s.real()), static_cast<float>(s.imag())};
        }
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    double worst = 0;
    int counted = 0;
    for (int i = 0; i < c.naz1; ++i)
        for (int j = 0; j < c.nrg1; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j];
            double line = i + az_offset(i, j), sample = j + rg_offset(i, j);
            if (line < 4.6 || line > c.naz2 - 5.6 || sample < 4.6 || sample > c.nrg2 - 5.6)
                continue; // near the neighbourhood cut
            worst = std::max(worst, std::abs(cdouble(o.re, o.im) - tone_signal(tc, line, sample)));
            ++counted;
        }
    EXPECT_GT(counted, 2000);
    *max_error = worst;
    return out;
}

} // namespace

TEST(Resamp, BandLimitedSignalWithinKernelAccuracyWithAndWithoutDoppler)
{
    // Tones within 80 % of the band (|f| <= 0.4 cycles per sample or line).
    const std::vector<Tone> tones = {
        {0.05, -0.12, 1.0, 0.3}, {-0.31, 0.27, 0.7, 1.1}, {0.38, 0.36, 0.5, -2.0}, {-0.22, -0.39, 0.6, 0.7}};
    // Per tone the separable interpolation gives H_rg H_az, so its error is
    // at most (1 + B(f_rg)) (1 + B(f_az)) - 1; the tones add.
    double amp = 0, bound = 1e-4;
    for (const auto &t : tones) {
        amp += t.amp;
        bound += t.amp * ((1 + kernel_error(t.f_rg)) * (1 + kernel_error(t.f_az)) - 1);
    }
    double edge = 0; // over the whole 80 % band
    for (int a = 0; a <= 40; ++a)
        edge = std::max(edge, kernel_error(0.4 * a / 40));
    EXPECT_LT(edge, 0.065); // what a 9-tap sinc x Kaiser(2.5) kernel gives at 80 % of the band

    // Without carrier, Doppler 0.
    double err0 = 0;
    auto base = resample_tones({tones, 0.0}, 0.0f, &err0);
    EXPECT_LE(err0, bound);
    EXPECT_GT(err0, 1e-3); // the positions are fractional: there is an error to bound

    // The same tones on a carrier of 0.3 cycles per line (300 Hz at
    // 1000 Hz): interpolated as well, and up to rounding the unmodulated
    // result times the carrier at the interpolated position.
    const double carrier = 0.3;
    double err_mod = 0;
    auto mod = resample_tones({tones, carrier}, 300.0f, &err_mod);
    EXPECT_LE(err_mod, bound);
    EXPECT_LE(err_mod, err0 * 1.05 + 1e-4);
    double worst = 0;
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) {
            size_t n = static_cast<size_t>(i) * 64 + j;
            cdouble ramp = std::polar(1.0, 2 * pi * carrier * (i + az_offset(i, j)));
            worst = std::max(worst, std::abs(cdouble(mod[n].re, mod[n].im) - ramp * cdouble(base[n].re, base[n].im)));
        }
    EXPECT_LE(worst, 2e-4 * amp);

    // The same carrier interpolated without its Doppler centroid: tones
    // beyond half the line rate alias, far outside the kernel's accuracy.
    double err_nodop = 0;
    resample_tones({tones, carrier}, 0.0f, &err_nodop);
    EXPECT_GT(err_nodop, bound);
}

TEST(Resamp, ZeroTapsLeftOutWithoutRenormalising)
{
    // A constant image with a gap of zero lines, interpolated half a line
    // down with a Doppler centroid: each sample is the sum over the non-zero
    // taps of w_k e^(-i 2 pi fdc (k - frac) / prf), the weights normalised
    // over all nine taps; where all nine taps are zero the sample is 0.
    TempDir d;
    Call c = grid(14, 48);
    c.az[0] = 0.5f;
    c.dop[0] = 123.0f;
    c.prf = 1000.0f;
    const int gap0 = 20, gap1 = 31;
    const cdouble value(2.0, 1.0);
    std::vector<fcomplex> img(static_cast<size_t>(c.nrg2) * c.naz2, fcomplex{2.0f, 1.0f});
    for (int l = gap0; l <= gap1; ++l)
        for (int m = 0; m < c.nrg2; ++m)
            img[static_cast<size_t>(l) * c.nrg2 + m] = fcomplex{0, 0};
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    const double frac = -0.5; // azpos = i + 0.5 rounds to i + 1
    auto w = kernel_weights(frac);
    for (int i = 3; i <= c.naz2 - 6; ++i) {
        int azint = i + 1;
        cdouble want = 0;
        for (int k = -4; k <= 4; ++k)
            if (azint + k < gap0 || azint + k > gap1)
                want += w[k + 4] * value * std::polar(1.0, -2 * pi * 123.0 * (k - frac) / 1000.0);
        for (int j = 4; j <= c.nrg2 - 5; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j];
            if (want == 0.0) {
                EXPECT_TRUE(same_bits(o, fcomplex{0, 0})) << i << "," << j;
            } else {
                EXPECT_NEAR(o.re, want.real(), 1e-4) << i << "," << j;
                EXPECT_NEAR(o.im, want.imag(), 1e-4) << i << "," << j;
            }
        }
    }
}

TEST(Resamp, NanSampleSpreadsOverItsNeighbourhoodOnly)
{
    TempDir d;
    Call c = grid(24, 22);
    c.rg[0] = 0.3f, c.az[0] = 0.2f; // nearest sample and line are j and i
    c.dop[0] = 80.0f;
    auto img = random_image(c.nrg2, c.naz2, 8);
    const int l0 = 10, m0 = 12;
    img[static_cast<size_t>(l0) * c.nrg2 + m0] = fcomplex{NAN, 0.0f};
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    for (int i = 4; i <= c.naz2 - 5; ++i)
        for (int j = 4; j <= c.nrg2 - 5; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j];
            bool holds = std::abs(i - l0) <= 4 && std::abs(j - m0) <= 4;
            EXPECT_EQ(std::isnan(o.re) && std::isnan(o.im), holds) << i << "," << j;
            if (!holds) {
                EXPECT_TRUE(std::isfinite(o.re) && std::isfinite(o.im)) << i << "," << j;
            }
        }
}

TEST(Resamp, DegenerateGridsGiveZeros)
{
    struct Case {
        const char *name;
        int nrg1, naz1, nrg2, naz2;
        std::array<float, 4> dop;
        bool zero_input;
    };
    const Case cases[] = {
        {"all-zero input, Doppler", 16, 16, 16, 16, {200.0f, 0.3f, 0.0f, 0.0f}, true},
        {"all-zero input, NaN Doppler", 16, 16, 16, 16, {NAN, 0.0f, 0.0f, 0.0f}, true},
        {"8 lines", 20, 12, 20, 8, {50.0f, 0.0f, 0.0f, 0.0f}, false},
        {"8 samples", 8, 20, 8, 20, {50.0f, 0.0f, 0.0f, 0.0f}, false},
        {"1 x 1", 3, 3, 1, 1, {0.0f, 0.0f, 0.0f, 0.0f}, false},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        TempDir d;
        Call c;
        c.nrg1 = cs.nrg1, c.naz1 = cs.naz1, c.nrg2 = cs.nrg2, c.naz2 = cs.naz2, c.dop = cs.dop;
        c.rg[0] = 0.37f, c.az[0] = -0.21f, c.az[2] = 0.01f;
        auto img = cs.zero_input ? std::vector<fcomplex>(static_cast<size_t>(c.nrg2) * c.naz2, fcomplex{0, 0})
                                 : random_image(c.nrg2, c.naz2, 9);
        vtest::write_raw(d / "in", img);
        auto out = resampled(d, c);
        for (size_t n = 0; n < out.size(); ++n)
            ASSERT_TRUE(same_bits(out[n], fcomplex{0, 0})) << n;
    }
}

TEST(Resamp, OutputGridLargerThanInput)
{
    TempDir d;
    Call c;
    c.nrg2 = 10, c.naz2 = 12, c.nrg1 = 15, c.naz1 = 20;
    auto img = random_image(c.nrg2, c.naz2, 10);
    vtest::write_raw(d / "in", img);
    auto out = resampled(d, c);
    EXPECT_EQ(vtest::file_size(d / "out"), 8 * 15 * 20);
    for (int i = 0; i < c.naz1; ++i)
        for (int j = 0; j < c.nrg1; ++j) {
            fcomplex o = out[static_cast<size_t>(i) * c.nrg1 + j];
            if (i >= 4 && i <= 7 && j >= 4 && j <= 5) {
                EXPECT_NEAR(o.re, img[static_cast<size_t>(i) * c.nrg2 + j].re, 1e-6);
            } else {
                EXPECT_TRUE(is_zero(o)) << i << "," << j;
            }
        }
}

TEST(Resamp, NanAndHugeOffsetsGiveZeroSamples)
{
    // Offsets from a file: NaN, +-inf, beyond the 32-bit range, and large
    // negative; the samples are 0 and nothing is read outside the image.
    TempDir d;
    Call c = grid(12, 12);
    auto img = random_image(c.nrg2, c.naz2, 12);
    vtest::write_raw(d / "in", img);
    const float bad[] = {NAN, INFINITY, -INFINITY, 3e9f, -3e9f, 1e38f, -2147483648.0f, 2147483520.0f};
    std::vector<float> rgf(144, 0.0f), azf(144, 0.0f);
    int n = 0;
    for (float b : bad) {
        rgf[static_cast<size_t>(6) * 12 + 4 + n] = b; // line 6, samples 4..
        azf[static_cast<size_t>(5) * 12 + 4 + n] = b; // line 5
        ++n;
    }
    vtest::write_raw(d / "rg.off", rgf);
    vtest::write_raw(d / "az.off", azf);
    c.rgoff = "rg.off", c.azoff = "az.off";
    c.dop[0] = 100.0f;
    auto out = resampled(d, c);
    for (int k = 0; k < 8; ++k) { // samples 4..11 of lines 5 and 6
        EXPECT_TRUE(same_bits(out[static_cast<size_t>(6) * 12 + 4 + k], fcomplex{0, 0})) << k;
        EXPECT_TRUE(same_bits(out[static_cast<size_t>(5) * 12 + 4 + k], fcomplex{0, 0})) << k;
    }
    // A NaN azimuth origin makes every offset NaN.
    c.rgoff = c.azoff = "fake";
    c.azpos_off = NAN;
    out = resampled(d, c);
    for (auto s : out)
        ASSERT_TRUE(same_bits(s, fcomplex{0, 0}));
}

// ---------------------------------------------------------------------------
// Real Sentinel-1 data: a TOPS azimuth carrier that only the deramp handles.

TEST(Resamp, RealTopsDataRoundTripNeedsTheDopplerCentroid)
{
    std::string dir = vtest::real_data_dir();
    if (dir.empty())
        GTEST_SKIP() << "real data not available";
    const int nrg = 338, naz = 84;
    const float line_rate = 486.49f; // lines per second of the debursted image
    auto ref = vtest::read_raw<fcomplex>(dir + "/s1a_iw3_vv_20230331_ref.slc");
    ASSERT_EQ(ref.size(), static_cast<size_t>(nrg) * naz);

    // Azimuth carrier from the adjacent-line correlation [Hz].
    cdouble corr = 0;
    for (int l = 0; l + 1 < naz; ++l)
        for (int m = 0; m < nrg; ++m) {
            fcomplex a = ref[static_cast<size_t>(l) * nrg + m], b = ref[static_cast<size_t>(l + 1) * nrg + m];
            corr += cdouble(b.re, b.im) * std::conj(cdouble(a.re, a.im));
        }
    const float fdc = static_cast<float>(std::arg(corr) / (2 * pi) * line_rate);
    EXPECT_GT(fdc, 100.0f); // about 0.3 cycles per line

    // Half a line down and back; relative RMS error and power kept after
    // the first half-line shift, over the lines both steps interpolate.
    auto round_trip = [&](float doppler, double *power_ratio) {
        TempDir d;
        vtest::write_raw(d / "in", ref);
        Call c = grid(nrg, naz);
        c.prf = line_rate;
        c.dop[0] = doppler;
        c.az[0] = 0.5f;
        c.rslc2 = "half";
        auto half = resampled(d, c);
        c.slc2 = "half", c.rslc2 = "back", c.az[0] = -0.5f;
        auto back = resampled(d, c);
        double e = 0, p = 0, ph = 0;
        for (int l = 9; l < naz - 9; ++l)
            for (int m = 8; m < nrg - 8; ++m) {
                size_t n = static_cast<size_t>(l) * nrg + m;
                cdouble r(ref[n].re, ref[n].im);
                e += std::norm(cdouble(back[n].re, back[n].im) - r);
                p += std::norm(r);
                ph += std::norm(cdouble(half[n].re, half[n].im));
            }
        *power_ratio = ph / p;
        return std::sqrt(e / p);
    };
    double power_dop = 0, power_zero = 0;
    double err_dop = round_trip(fdc, &power_dop);
    double err_zero = round_trip(0.0f, &power_zero);
    EXPECT_LT(err_dop, 0.15);
    EXPECT_LT(err_dop, 0.5 * err_zero);
    EXPECT_NEAR(power_dop, 1.0, 0.05);
    EXPECT_LT(power_zero, 0.9); // the carrier's spectrum near half the line rate is lost
}

// ---------------------------------------------------------------------------
// Texts.

TEST(Resamp, TextsWithoutVerbose)
{
    TempDir d;
    Call c = grid(10, 250);
    vtest::write_raw(d / "in", random_image(c.nrg2, c.naz2, 1));
    auto r = run(d, c);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "range offset file not provided\nazimuth offset file not provided\n");
    EXPECT_EQ(r.err, "processing line:    100 of    250\rprocessing line:    200 of    250\r"
                     "processing line:    250 of    250\n");
}

TEST(Resamp, VerboseEchoDopplerPrintoutAndByteSwap)
{
    TempDir d;
    Call c = grid(1200, 10);
    c.dop = {100.0f, 0.5f, 0.0f, 0.0f};
    c.rg[0] = 0.25f;
    c.az[2] = -1.5e-3f;
    c.azpos_off = 2.5f;
    c.byteorder = 1;
    c.verbose = 1;
    auto img = random_image(c.nrg2, c.naz2, 2);
    vtest::write_file(d / "in", vtest::big_endian_bytes(img));
    auto r = run(d, c);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string zero9 = "0.000000e+00\n";
    std::string want = "range offset file not provided\n"
                       "azimuth offset file not provided\n"
                       "\n\ninput parameters:\n"
                       "slc2: in\nrslc2: out\nrgoff_file: fake\nazoff_file: fake\n\n"
                       "nrg1: 1200\nnaz1: 10\nnrg2: 1200\nnaz2: 10\n\n"
                       "prf: 1000.000000\n\n"
                       "dopcoeff[0]: 1.000000e+02\ndopcoeff[1]: 5.000000e-01\n"
                       "dopcoeff[2]: 0.000000e+00\ndopcoeff[3]: 0.000000e+00\n\n"
                       "rgcoef[0]: 2.500000e-01\n";
    for (int k = 1; k < 10; ++k)
        want += "rgcoef[" + std::to_string(k) + "]: " + zero9;
    want += "\nazcoef[0]: " + zero9 + "azcoef[1]: " + zero9 + "azcoef[2]: -1.500000e-03\n";
    for (int k = 3; k < 10; ++k)
        want += "azcoef[" + std::to_string(k) + "]: " + zero9;
    want += "\nazpos_off: 2.500000\n\n"
            "inputfile byte order: big endian\n"
            "input file image offset [byte]: 0\n"
            "input file line offset [byte]: 9600\n"
            "\n"
            "range sample:     0, doppler centroid frequency:   100.00 Hz\n"
            "range sample:   500, doppler centroid frequency:   350.00 Hz\n"
            "range sample:  1000, doppler centroid frequency:   600.00 Hz\n"
            "\n"
            "swapping bytes...\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "processing line:     10 of     10\n");

    // The swapped input gives what the same samples give in machine order.
    auto swapped = vtest::read_file(d / "out");
    vtest::write_raw(d / "in", img);
    c.byteorder = 0;
    c.verbose = 0;
    r = run(d, c);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "range offset file not provided\nazimuth offset file not provided\n");
    EXPECT_EQ(vtest::read_file(d / "out"), swapped);
}

// ---------------------------------------------------------------------------
// Failures: message, exit status 1, and what they leave behind.

TEST(Resamp, FailuresAndTheFilesTheyLeave)
{
    const std::string not_provided = "range offset file not provided\nazimuth offset file not provided\n";
    struct Case {
        const char *name;
        void (*change)(Call &);
        std::string out, err;
        int64_t output_size; // -1: not created
    };
    const Case cases[] = {
        {"missing input", [](Call &c) { c.slc2 = "nothing"; }, "", "Error: cannot open file: nothing\n", -1},
        {"input is a directory", [](Call &c) { c.slc2 = "."; }, "", "Error: cannot open file: .\n", -1},
        {"range offset name differs from the sentinel", [](Call &c) { c.rgoff = "Fake"; }, "",
         "Error: cannot open file: Fake\n", 0},
        {"azimuth offset name with an extension", [](Call &c) { c.azoff = "fake.off"; },
         "range offset file not provided\n", "Error: cannot open file: fake.off\n", 0},
        {"negative line offset", [](Call &c) { c.lineoffset = -8; }, not_provided, "lineoffset offset must be >= 0\n",
         0},
        {"both offsets negative: image first",
         [](Call &c) {
             c.imageoffset = -1;
             c.lineoffset = -1 - 8 * 10;
         },
         not_provided, "image offset must be >= 0\n", 0},
        {"zero output width", [](Call &c) { c.nrg1 = 0; }, not_provided,
         "Error: image sizes must be at least 1 (nrg1 0, naz1 12, nrg2 10, naz2 12)\n", 0},
        {"negative input length", [](Call &c) { c.naz2 = -3; }, not_provided,
         "Error: image sizes must be at least 1 (nrg1 10, naz1 12, nrg2 10, naz2 -3)\n", 0},
        {"prf 0", [](Call &c) { c.prf = 0.0f; }, not_provided,
         "Error: prf must be finite and non-zero (prf 0.000000)\n", 0},
        {"prf NaN", [](Call &c) { c.prf = NAN; }, not_provided, "Error: prf must be finite and non-zero (prf nan)\n",
         0},
        {"prf inf", [](Call &c) { c.prf = INFINITY; }, not_provided,
         "Error: prf must be finite and non-zero (prf inf)\n", 0},
        {"input shorter than naz2", [](Call &c) { c.naz2 = 13; }, not_provided, "Error: cannot read data\n", 0},
        {"image offset beyond the data", [](Call &c) { c.imageoffset = 8; }, not_provided, "Error: cannot read data\n",
         0},
        {"offset file shorter than the grid", [](Call &c) { c.rgoff = "short.off"; },
         "azimuth offset file not provided\n", "Error: cannot read data\n", 2 * 8 * 10},
        {"output is the input", [](Call &c) { c.rslc2 = "in"; }, "", "Error: output file in is the input file in\n",
         12 * 10 * 8},
        {"output is the range offset file", [](Call &c) { c.rgoff = "short.off", c.rslc2 = "short.off"; }, "",
         "Error: output file short.off is the input file short.off\n", 2 * 10 * 4},
        {"output is the azimuth offset file", [](Call &c) { c.azoff = "short.off", c.rslc2 = "./short.off"; }, "",
         "Error: output file ./short.off is the input file short.off\n", 2 * 10 * 4},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        TempDir d;
        Call c = grid(10, 12);
        auto img = random_image(c.nrg2, c.naz2, 6);
        vtest::write_raw(d / "in", img);
        vtest::write_raw(d / "short.off", std::vector<float>(2 * 10, 0.25f)); // 2 of 12 lines
        cs.change(c);
        auto r = run(d, c);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.out, cs.out);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(vtest::file_exists(d / c.rslc2) ? vtest::file_size(d / c.rslc2) : -1, cs.output_size);
        auto in = vtest::read_raw<fcomplex>(d / "in");
        ASSERT_EQ(in.size(), img.size()); // the input is never touched
        EXPECT_EQ(std::memcmp(in.data(), img.data(), 8 * img.size()), 0);
    }
}

TEST(Resamp, RejectedOffsetStillEchoesWhenVerbose)
{
    TempDir d;
    Call c = grid(10, 12);
    c.imageoffset = -1;
    c.verbose = 1;
    vtest::write_raw(d / "in", random_image(c.nrg2, c.naz2, 7));
    auto r = run(d, c);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "image offset must be >= 0\n");
    const std::string tail = "inputfile byte order: little endian\n"
                             "input file image offset [byte]: -1\n"
                             "input file line offset [byte]: 80\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(
        r.out.rfind("range offset file not provided\nazimuth offset file not provided\n\n\ninput parameters:\n", 0),
        0u);
    EXPECT_EQ(vtest::file_size(d / "out"), 0);
}
