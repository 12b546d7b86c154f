// Windows, the band-pass filter design and the in-place FFT, against values
// worked out here from the mathematics in double precision and compared at
// float precision.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

using vtest::run_child;

namespace {

using cd = std::complex<double>;

// I0 from its power series sum ((x/2)^k / k!)^2.
double i0_series(double x)
{
    // q is (x/2)^2, and each term follows from the one before by the factor q / k^2. For x = 2, q
    // = 1 and the sum runs 1 + 1 + 0.25 + 0.0278 + ..., about 2.2796.
    double term = 1.0, sum = 1.0, q = x * x / 4.0;
    // The loop ends once a term is too small to change a double; 500 is merely an upper bound on
    // the work.
    for (int k = 1; k < 500 && term > 1e-18 * sum; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

// At 0 the quotient would be 0/0, so the limit 1 is returned directly.
double sinc_exact(double u) { return u == 0.0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); }

// Kaiser window of full width L at offset i from the centre.
double kaiser_exact(double i, double L, double beta)
{
    double r = 1.0 - (2.0 * i / L) * (2.0 * i / L);
    // At the edge i = L/2 the root is 0 and the value is 1 / I0(beta). Rounding could make r
    // slightly negative there, and max keeps the root from turning into NaN.
    return i0_series(beta * std::sqrt(std::max(r, 0.0))) / i0_series(beta);
}

// A centred table over -half..half, freed with its scope.
struct Table {
    int64_t half;
    // The pointer is offset so that c[0] is the centre and negative indices are valid. The release
    // has to name the same bounds as the allocation, which is why half is kept.
    float *c;
    explicit Table(int64_t h) : half(h), c(vector_float(-h, h)) {}
    ~Table() { free_vector_float(c, -half, half); }
    float &operator[](int64_t i) { return c[i]; }
};

TEST(Sinc, TablesSampleSinNdivTimesPerSample)
{
    Table t1(1);
    // Element i holds sinc(i / 2), and the table runs to 1 * 2 / 2 = 1 on either side. At i = 1
    // that is sin(pi/2) / (pi/2) = 2/pi.
    sinc(1, 2, t1.c);
    EXPECT_EQ(t1[0], 1.0f);
    EXPECT_FLOAT_EQ(t1[1], static_cast<float>(2.0 / M_PI));
    EXPECT_FLOAT_EQ(t1[-1], static_cast<float>(2.0 / M_PI));

    Table t(45000);
    sinc(9, 10000, t.c);
    EXPECT_EQ(t[0], 1.0f);
    // These indices are whole numbers of samples, 1, -1, 2 and -4, where the sinc crosses zero.
    // The sine of a rounded pi is not exactly 0, hence the tolerance.
    for (int i : {10000, -10000, 20000, -40000})
        EXPECT_NEAR(t[i], 0.0f, 1e-7f) << i;
    EXPECT_FLOAT_EQ(t[5000], static_cast<float>(2.0 / M_PI));
    EXPECT_FLOAT_EQ(t[-5000], static_cast<float>(2.0 / M_PI));
    for (int i = -45000; i <= 45000; i += 7)
        ASSERT_NEAR(t[i], sinc_exact(i / 10000.0), 1.2e-7) << i;
    // The step of 7 does not divide 90000, so the loop misses the last element, and the end is
    // checked separately.
    EXPECT_NEAR(t[45000], sinc_exact(4.5), 1.2e-7);
    EXPECT_NEAR(t[-45000], sinc_exact(-4.5), 1.2e-7);
}

TEST(Kaiser, FullWidthWindowEndsAtOneOverI0Beta)
{
    Table t(45000);
    kaiser(9, 10000, t.c, 2.5f);
    EXPECT_EQ(t[0], 1.0f);
    const double ends = 1.0 / i0_series(2.5);
    // This checks the reference series itself against a known value before the table is judged by
    // it.
    EXPECT_NEAR(ends, 0.30397, 1e-5);
    EXPECT_NEAR(t[45000], ends, 2e-6 * ends);
    EXPECT_NEAR(t[-45000], ends, 2e-6 * ends);
    for (int i = -45000; i <= 45000; i += 11) {
        double e = kaiser_exact(i, 90000.0, 2.5);
        ASSERT_NEAR(t[i], e, 2e-6 * e) << i;
        // Symmetry is demanded bit for bit, not just within the tolerance.
        ASSERT_EQ(t[i], t[-i]) << i;
    }
}

TEST(Kaiser2, OddAndEvenLengths)
{
    for (float beta : {0.0f, 1.0f, 2.5f, 6.0f}) {
        // Odd: c[-3..3], the ends at 1/I0(beta).
        Table odd(3);
        // Seven points from -3 to 3 span a width of 6, so i = 3 lies exactly on the edge. With
        // beta = 0 every value is 1, because I0(0) = 1.
        kaiser2(beta, 7, odd.c);
        EXPECT_EQ(odd[0], 1.0f);
        for (int i = -3; i <= 3; ++i) {
            double e = kaiser_exact(i, 6.0, beta);
            EXPECT_NEAR(odd[i], e, 2e-6 * e) << "beta " << beta << " i " << i;
        }
        EXPECT_NEAR(odd[3], 1.0 / i0_series(beta), 2e-6);

        // Even: length 4 writes only c[-1..1], the window of width 3.
        Table even(3);
        // The mark 99 is no possible window value, so an element written outside the expected
        // range shows.
        for (int i = -3; i <= 3; ++i)
            even[i] = 99.0f;
        kaiser2(beta, 4, even.c);
        for (int i : {-3, -2, 2, 3})
            EXPECT_EQ(even[i], 99.0f) << i;
        EXPECT_EQ(even[0], 1.0f);
        // The width is 3 but the points stop at 1, short of the edge at 1.5. The root is taken of
        // 1 - (2/3)^2 = 0.556, so the end value is larger than 1 / I0(beta).
        EXPECT_NEAR(even[1], kaiser_exact(1, 3.0, beta), 2e-6);
        EXPECT_EQ(even[1], even[-1]);
    }
    // A single point: a window of 1.
    Table one(1);
    one[-1] = one[1] = 99.0f;
    kaiser2(2.5f, 1, one.c);
    EXPECT_EQ(one[0], 1.0f);
    EXPECT_EQ(one[-1], 99.0f);
    EXPECT_EQ(one[1], 99.0f);
}

TEST(Bessi0, PolynomialApproximationsOnBothSidesOf375)
{
    EXPECT_EQ(bessi0(0.0f), 1.0f);
    EXPECT_NEAR(bessi0(2.5f), 3.28984, 1e-5);
    // The points lie close together around 3.75, where one approximation hands over to the other;
    // 3.7499998 and 3.7500002 are the floats next to it. A jump at the seam would show there.
    for (float x : {0.001f, 0.5f, 1.0f, 2.5f, 3.0f, 3.7f, 3.7499998f, 3.75f, 3.7500002f, 4.0f, 5.0f, 8.0f, 15.0f, 30.0f,
                    60.0f, 85.0f}) {
        double e = i0_series(x);
        // Both approximations are good to about 2e-7 relative.
        EXPECT_NEAR(bessi0(x), e, 5e-7 * e) << x;
        EXPECT_EQ(bessi0(-x), bessi0(x)) << x;
    }
    // I0(100) is about 1e42, beyond the largest float of about 3.4e38, so the result is infinity.
    // 85 in the list above still fits.
    EXPECT_TRUE(std::isinf(bessi0(100.0f)));
    EXPECT_TRUE(std::isnan(bessi0(std::nanf(""))));
}

// A buffer of n samples preset to NaN, so that untouched elements show.
std::vector<fcomplex> nan_buffer(int n) { return std::vector<fcomplex>(n, fcomplex{NAN, NAN}); }

TEST(BandpassFilter, ZeroPhaseLayoutOfTheWorkedExample)
{
    const float beta = 2.5f;
    auto f = nan_buffer(8);
    // The five taps -2 .. 2 are rotated so that the centre lands at index 0, and the negative ones
    // wrap to the end: taps -2 and -1 go to 6 and 7. Indices 3 to 5 are padding.
    bandpass_filter(0.5f, 0.0f, 5, 8, 2, beta, f.data());
    const double w1 = kaiser_exact(1, 4.0, beta), w2 = kaiser_exact(2, 4.0, beta);
    const double tap1 = 0.5 * w1 * sinc_exact(0.5), tap2 = 0.5 * w2 * sinc_exact(1.0);
    // At the centre both window and sinc are 1, which leaves the bandwidth fraction 0.5.
    EXPECT_FLOAT_EQ(f[0].re, 0.5f);
    for (int k : {1, 7})
        EXPECT_NEAR(f[k].re, tap1, 2e-7) << k;
    for (int k : {2, 6})
        EXPECT_NEAR(f[k].re, tap2, 1e-7) << k;
    // The buffer held NaN, which compares unequal to everything, so a zero here proves that the
    // padding was written.
    for (int k : {3, 4, 5})
        EXPECT_EQ(f[k].re, 0.0f) << k;
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(f[k].im, 0.0f) << k;

    // The sign of nshift is ignored.
    auto g = nan_buffer(8);
    bandpass_filter(0.5f, 0.0f, 5, 8, -2, beta, g.data());
    EXPECT_EQ(0, std::memcmp(f.data(), g.data(), 8 * sizeof(fcomplex)));

    // |nshift| = nfft passes and leaves the taps unrotated: centre tap at half.
    auto u = nan_buffer(8);
    bandpass_filter(0.5f, 0.0f, 5, 8, 8, beta, u.data());
    EXPECT_FLOAT_EQ(u[2].re, 0.5f);
    // u holds the same taps starting at index 0, so u[0] is tap -2, found at f[6], and u[2] is the
    // centre, found at f[0].
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(u[k].re, f[(k + 6) % 8].re) << k;
}

TEST(BandpassFilter, ModulatedTapsAreConjugateSymmetric)
{
    const int nfilter = 11, half = 5, nfft = 32;
    const float bw = 0.3f, fc = 0.17f, beta = 2.5f;
    auto f = nan_buffer(nfft);
    bandpass_filter(bw, fc, nfilter, nfft, half, beta, f.data());
    for (int i = -half; i <= half; ++i) {
        // Adding nfft before the remainder keeps the index non-negative: tap -5 is at 27.
        const fcomplex t = f[(i + nfft) % nfft];
        const fcomplex m = f[(-i + nfft) % nfft];
        EXPECT_FLOAT_EQ(t.re, m.re) << i;
        EXPECT_FLOAT_EQ(t.im, -m.im) << i;
        // The expected tap is bandwidth * window * sinc, turned by the phase 2 pi fc i. The float
        // parameters are widened to double, so the reference uses the same rounded values as the
        // filter.
        cd e = double(bw) * kaiser_exact(i, nfilter - 1.0, beta) * sinc_exact(double(bw) * i) *
               std::exp(cd(0, 2 * M_PI * double(fc) * i));
        EXPECT_NEAR(t.re, e.real(), 3e-7) << i;
        EXPECT_NEAR(t.im, e.imag(), 3e-7) << i;
    }
    for (int k = half + 1; k < nfft - half; ++k) {
        EXPECT_EQ(f[k].re, 0.0f) << k;
        EXPECT_EQ(f[k].im, 0.0f) << k;
    }
}

TEST(BandpassFilter, PassbandCentredOnPlusFcUnderTheForwardTransform)
{
    const int nfilter = 129, nfft = 512;
    const double bw = 0.25, fc = 0.2;
    auto f = nan_buffer(nfft);
    bandpass_filter(float(bw), float(fc), nfilter, nfft, nfilter / 2, 2.5f, f.data());
    int inside = 0, outside = 0;
    for (int k = 0; k < nfft; ++k) {
        // The upper half of the bins stands for negative frequencies; bin 384 of 512 is 0.75 and
        // becomes -0.25.
        double freq = double(k) / nfft;
        if (freq >= 0.5)
            freq -= 1.0;
        cd h = 0;
        // The transform is summed directly with the forward sign, so the test does not rely on
        // four1. With the opposite sign the passband would appear at -fc.
        for (int n = 0; n < nfft; ++n)
            h += cd(f[n].re, f[n].im) * std::exp(cd(0, -2 * M_PI * double(k) * n / nfft));
        double d = std::fabs(freq - fc);
        // Frequency is circular with period 1, so the shorter way round counts: from -0.45 to 0.2
        // is 0.65 one way and 0.35 the other.
        d = std::min(d, 1.0 - d);
        // Bins within 0.03 of a band edge belong to neither group, since a filter of finite length
        // needs room to fall off there.
        if (d <= bw / 2 - 0.03) {
            EXPECT_NEAR(std::abs(h), 1.0, 0.02) << "frequency " << freq;
            ++inside;
        } else if (d >= bw / 2 + 0.03) {
            EXPECT_LT(std::abs(h), 0.02) << "frequency " << freq;
            ++outside;
        }
    }
    // About 98 bins fall inside and 354 outside, so these limits make sure that both branches were
    // really exercised.
    EXPECT_GT(inside, 50);
    EXPECT_GT(outside, 300);
}

TEST(BandpassFilter, RefusalsComeBeforeTheBufferIsTouched)
{
    // The cases also fix the order of the checks. {9, 8, 20} breaks two rules and reports the
    // filter length, and {-5, -4, 0} reports the shift before the length below 1. A shift of
    // INT_MIN has no positive counterpart in an int, so its size cannot be taken by plain
    // negation.
    struct Case {
        int nfilter, nfft, nshift;
        std::string err;
    };
    // The buffer is a null pointer: touching it would end the child with a signal.
    for (const Case &c :
         {Case{9, 8, 0, "Error: fft length too small!\n\n"}, Case{9, 8, 20, "Error: fft length too small!\n\n"},
          Case{5, 8, 9, "Error: fft length too small or shift too big!\n\n"},
          Case{5, 8, -9, "Error: fft length too small or shift too big!\n\n"},
          Case{5, 8, INT_MIN, "Error: fft length too small or shift too big!\n\n"},
          Case{-5, -4, 0, "Error: fft length too small or shift too big!\n\n"},
          Case{0, 0, 0, "Error: filter length must be at least 1\n"},
          Case{INT_MIN, 4, 0, "Error: filter length must be at least 1\n"}}) {
        auto r = run_child([&] { bandpass_filter(0.5f, 0.1f, c.nfilter, c.nfft, c.nshift, 2.5f, nullptr); });
        EXPECT_FALSE(r.signaled) << c.nfilter << " " << c.nfft << " " << c.nshift;
        EXPECT_EQ(r.status, 1) << c.nfilter << " " << c.nfft << " " << c.nshift;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << c.nfilter << " " << c.nfft << " " << c.nshift;
    }
}

// Interleaved floats addressed from 1, data[0] a sentinel that is never touched.
std::vector<float> from_one(const std::vector<cd> &x)
{
    // Sample k occupies elements 2k + 1 and 2k + 2, so n samples need 2n + 1 floats, counting the
    // unused first one.
    std::vector<float> d(2 * x.size() + 1);
    d[0] = 12345.0f;
    for (size_t k = 0; k < x.size(); ++k) {
        d[2 * k + 1] = float(x[k].real());
        d[2 * k + 2] = float(x[k].imag());
    }
    return d;
}

cd value(const std::vector<float> &d, size_t k) { return cd(d[2 * k + 1], d[2 * k + 2]); }

TEST(Four1, SmallTransformsBothSigns)
{
    auto one = from_one({cd(3, -4)});
    four1(one.data(), 1, -1);
    // A transform of one value is the value itself. Comparing the whole vector covers the sentinel
    // too.
    EXPECT_EQ(one, from_one({cd(3, -4)}));

    for (int sign : {-1, 1}) {
        // A single 1 at position 0 has a flat transform, equal to 1 in every bin for both signs.
        auto d = from_one({1, 0, 0, 0});
        four1(d.data(), 4, sign);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(std::abs(value(d, k) - cd(1, 0)), 0.0, 1e-6) << sign << " " << k;
        d = from_one({0, 1, 0, 0});
        four1(d.data(), 4, sign);
        const cd i(0, 1);
        // With the 1 at position 1, bin k is exp(sign * 2 pi i k / 4). This tells the signs apart:
        // bin 1 is i for +1 and -i for -1.
        const std::vector<cd> expect = sign > 0 ? std::vector<cd>{1, i, -1.0, -i} : std::vector<cd>{1, -i, -1.0, i};
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(std::abs(value(d, k) - expect[k]), 0.0, 1e-6) << sign << " " << k;
        EXPECT_EQ(d[0], 12345.0f);
    }
}

TEST(Four1, AgreesWithADirectTransform)
{
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (uint64_t n : {2u, 8u, 256u}) {
        std::vector<cd> x(n);
        // The values are rounded to float before being stored as double, so the direct sum and
        // four1 start from identical numbers.
        for (auto &v : x)
            v = cd(float(u(rng)), float(u(rng)));
        for (int sign : {-1, 1}) {
            auto d = from_one(x);
            four1(d.data(), n, sign);
            EXPECT_EQ(d[0], 12345.0f);
            for (uint64_t k = 0; k < n; ++k) {
                cd e = 0;
                // Reducing m * k modulo n leaves the angle equivalent but small, which keeps the
                // reference accurate. For m = k = 255 and n = 256 the product 65025 becomes 1.
                for (uint64_t m = 0; m < n; ++m)
                    e += x[m] * std::exp(cd(0, sign * 2 * M_PI * double(m * k % n) / double(n)));
                // The size of the sums grows with the square root of n for random input, and the
                // tolerance grows with it.
                ASSERT_NEAR(std::abs(value(d, k) - e), 0.0, 2e-5 * std::sqrt(double(n)))
                    << n << " " << sign << " " << k;
            }
        }
        // Forward then inverse: n times the input.
        auto d = from_one(x);
        // Neither direction divides by n, so a caller who wants the original values back has to
        // scale them.
        four1(d.data(), n, -1);
        four1(d.data(), n, 1);
        for (uint64_t k = 0; k < n; ++k)
            ASSERT_NEAR(std::abs(value(d, k) / double(n) - x[k]), 0.0, 2e-6) << n << " " << k;
    }
}

TEST(Four1, RefusesLengthsThatAreNotPowersOfTwo)
{
    for (uint64_t n : {0u, 3u, 6u, 1000u}) {
        // The data pointer is null, so the length has to be refused before any element is read. A
        // length of 0 counts as invalid too and is not treated as an empty transform.
        auto r = run_child([&] { four1(nullptr, n, 1); });
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.err, "Error: four1: the number of values must be a power of two\n") << n;
    }
}

} // namespace
