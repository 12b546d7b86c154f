// Complex arithmetic and the small numeric routines at their stated
// precision: signs of zeros, no overflow in magnitudes, rounding after
// widening, rotations.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using vtest::run_child;

namespace {

// A quiet NaN compares unequal to everything, itself included, so the tests below check NaN
// results with isnan and signbit instead of EXPECT_EQ.
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

TEST(ComplexArithmetic, WorkedValues)
{
    // (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i; all values are small integers, so exact
    // equality holds.
    fcomplex p = cmul({1, 2}, {3, 4});
    EXPECT_EQ(p.re, -5.0f);
    EXPECT_EQ(p.im, 10.0f);
    fcomplex s = cadd({1, 2}, {3, 4});
    EXPECT_EQ(s.re, 4.0f);
    EXPECT_EQ(s.im, 6.0f);
    // (1.5 - 0.5i)(-2 + 4i) = -3 + 6i + i + 2 = -1 + 7i
    p = cmul({1.5f, -0.5f}, {-2.0f, 4.0f});
    EXPECT_EQ(p.re, -1.0f);
    EXPECT_EQ(p.im, 7.0f);
}

TEST(ComplexArithmetic, ProductIsNotContracted)
{
    // a = 1 + 2^-13: a*a = 1 + 2^-12 + 2^-26 rounds to 1 + 2^-12 in 32 bits.
    // re = a*a - a*a is exactly 0 with every product rounded; a fused
    // multiply-add would keep the rounding error 2^-26 of one product.
    const float a = 1.0f + std::ldexp(1.0f, -13);
    fcomplex p = cmul({a, a}, {a, a});
    EXPECT_EQ(p.re, 0.0f);
    // EXPECT_EQ takes -0 and +0 as equal, so the sign needs its own check: equal values subtracted
    // give +0 in round-to-nearest.
    EXPECT_FALSE(std::signbit(p.re));
    // Doubling the rounded square is exact. A fused multiply-add would give the same float here,
    // as 2^-26 is far below the spacing of floats near 2, so only the real part reveals
    // contraction.
    EXPECT_EQ(p.im, 2.0f * (1.0f + std::ldexp(1.0f, -12)));
}

TEST(ComplexArithmetic, ConjugateFlipsTheSignBit)
{
    fcomplex c = cconj({1, 0});
    EXPECT_EQ(c.re, 1.0f);
    EXPECT_EQ(c.im, 0.0f);
    // Conjugating by 0 - im would give +0 here; only a flipped sign bit gives -0.
    EXPECT_TRUE(std::signbit(c.im));
    EXPECT_FALSE(std::signbit(cconj({1, -0.0f}).im));
    EXPECT_EQ(cconj({2, 3}).im, -3.0f);
    fcomplex n = cconj({0, nan_f});
    EXPECT_TRUE(std::isnan(n.im));
    EXPECT_TRUE(std::signbit(n.im) != std::signbit(nan_f));
}

TEST(ComplexArithmetic, MagnitudeWithoutOverflow)
{
    EXPECT_EQ(xcabs({3, 4}), 5.0f);
    EXPECT_EQ(xcabs({0, -2}), 2.0f);
    EXPECT_EQ(xcabs({-7, 0}), 7.0f);
    EXPECT_EQ(xcabs({0, 0}), 0.0f);
    // The square of 1e30 is 1e60, beyond the float maximum of about 3.4e38, so squaring in 32 bits
    // would give infinity.
    float big = xcabs({1e30f, 1e30f});
    EXPECT_TRUE(std::isfinite(big));
    EXPECT_NEAR(big / 1e30f, std::sqrt(2.0f), 1e-6f);
    // 2e38 * sqrt(2) is about 2.83e38 and still fits in a float; 3e38 * sqrt(2), about 4.24e38,
    // does not.
    EXPECT_TRUE(std::isfinite(xcabs({2e38f, -2e38f})));
    EXPECT_TRUE(std::isinf(xcabs({3e38f, -3e38f}))); // beyond the largest float
    EXPECT_TRUE(std::isnan(xcabs({nan_f, 1})));
    EXPECT_TRUE(std::isnan(xcabs({1, nan_f})));
    EXPECT_TRUE(std::isnan(xcabs({0, nan_f}) + xcabs({nan_f, 0})));

    // Against the magnitude in double precision, to about one float rounding.
    uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, wrapping modulo 2^32. The upper 24 bits
    // convert to float exactly and give a value in [-0.5, 0.5), which is then scaled by a power of
    // two from 2^-30 to 2^29, so the two parts of a sample can differ widely in size.
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * std::ldexp(1.0f, int(state % 60) - 30);
    };
    for (int k = 0; k < 2000; ++k) {
        fcomplex v{next(), next()};
        double exact = std::hypot(static_cast<double>(v.re), static_cast<double>(v.im));
        EXPECT_NEAR(xcabs(v), exact, exact * 2.5e-7) << v.re << " " << v.im;
    }
}

TEST(ComplexArithmetic, PhaseWithSignedZeros)
{
    struct Case {
        fcomplex a;
        float phase;
    };
    const float pi = static_cast<float>(M_PI);
    // On the negative real axis the sign of a zero imaginary part selects +pi or -pi. The origin
    // is a case of its own: for two negative zeros atan2 would return -pi, but +0 is expected.
    for (Case c : {Case{{0, 0}, 0.0f}, Case{{-0.0f, -0.0f}, 0.0f}, Case{{-1, 0}, pi}, Case{{-1, -0.0f}, -pi},
                   Case{{0, 1}, static_cast<float>(M_PI / 2)}, Case{{0, -3}, static_cast<float>(-M_PI / 2)},
                   Case{{1, 1}, static_cast<float>(M_PI / 4)}, Case{{-1, -1}, static_cast<float>(-3 * M_PI / 4)},
                   Case{{2, 0}, 0.0f}}) {
        float p = cphs(c.a);
        EXPECT_EQ(p, c.phase) << c.a.re << " " << c.a.im;
        EXPECT_EQ(std::signbit(p), std::signbit(c.phase)) << c.a.re << " " << c.a.im;
    }
    EXPECT_TRUE(std::isnan(cphs({nan_f, 1})));
}

TEST(NextPow2, SmallestPowerOfTwoNeverBelowTwo)
{
    struct Case {
        int64_t n, p;
    };
    // Exact powers map to themselves and anything below 2 gives 2. The last case, 2^62, is the
    // largest power of two an int64_t holds.
    for (Case c :
         {Case{INT64_MIN, 2}, Case{-5, 2}, Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{1024, 1024},
          Case{1025, 2048}, Case{(INT64_C(1) << 40) + 1, INT64_C(1) << 41}, Case{INT64_C(1) << 62, INT64_C(1) << 62}})
        EXPECT_EQ(next_pow2(c.n), c.p) << c.n;
    // The refusal ends the process with status 1, so the call runs in a child.
    auto r = run_child([] { next_pow2((INT64_C(1) << 62) + 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: next_pow2: no power of two >= 4611686018427387905 fits in 64 bits\n");
}

TEST(Roundfi, HalvesAwayFromZeroAfterWidening)
{
    struct Case {
        float x;
        int r;
    };
    // Adding 0.5 to this value in 32 bits is a tie that rounds up to 1.0, which would turn the
    // expected 0 into 1; in double the sum stays below 1.
    const float below_half = std::nextafter(0.5f, 0.0f); // 0.49999997
    // 8388609 is 2^23 + 1, where adding 0.5 in 32 bits would round to 8388610. 2147483520 is the
    // largest float below 2^31, the last one before saturation.
    for (Case c : {Case{2.5f, 3}, Case{-2.5f, -3}, Case{0.5f, 1}, Case{-0.5f, -1}, Case{below_half, 0},
                   Case{-below_half, 0}, Case{0.0f, 0}, Case{-0.0f, 0}, Case{1.4999999f, 1}, Case{-1.5f, -2},
                   Case{8388609.0f, 8388609}, Case{2147483520.0f, 2147483520}, Case{-2147483648.0f, INT_MIN},
                   // Saturation, and NaN outside every image.
                   Case{2147483648.0f, INT_MAX}, Case{3e9f, INT_MAX}, Case{inf_f, INT_MAX}, Case{-3e9f, INT_MIN},
                   Case{-inf_f, INT_MIN}, Case{nan_f, INT_MIN}, Case{-nan_f, INT_MIN}})
        EXPECT_EQ(roundfi(c.x), c.r) << c.x;
}

// Element i holds i - i*1i, so a real part names the element's original index and the imaginary
// part shows whether both halves moved together.
std::vector<fcomplex> ramp(int n)
{
    std::vector<fcomplex> a(n);
    for (int i = 0; i < n; ++i)
        a[i] = fcomplex{float(i), float(-i)};
    return a;
}

std::vector<float> parts(const std::vector<fcomplex> &a)
{
    std::vector<float> v;
    for (auto c : a)
        v.push_back(c.re);
    return v;
}

TEST(CircShift, FiveElementCases)
{
    struct Case {
        int shift;
        std::vector<float> result;
    };
    // Shifts count modulo 5: 7 acts as 2 and -7 as -2. INT_MIN leaves remainder -3, the same
    // rotation as 2, and INT_MAX leaves 2; INT_MIN also cannot be negated in an int.
    for (const Case &c :
         {Case{2, {3, 4, 0, 1, 2}}, Case{-2, {2, 3, 4, 0, 1}}, Case{7, {3, 4, 0, 1, 2}}, Case{-7, {2, 3, 4, 0, 1}},
          Case{-5, {0, 1, 2, 3, 4}}, Case{5, {0, 1, 2, 3, 4}}, Case{0, {0, 1, 2, 3, 4}}, Case{1, {4, 0, 1, 2, 3}},
          Case{-1, {1, 2, 3, 4, 0}}, Case{INT_MIN, {3, 4, 0, 1, 2}}, Case{INT_MAX, {3, 4, 0, 1, 2}}}) {
        auto a = ramp(5);
        circ_shift(a.data(), 5, c.shift);
        EXPECT_EQ(parts(a), c.result) << "shift " << c.shift;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(a[i].im, -a[i].re);
    }
}

TEST(CircShift, ElementIMovesToIPlusShiftModuloN)
{
    for (int n = 1; n <= 9; ++n) {
        for (int shift = -25; shift <= 25; ++shift) {
            auto a = ramp(n);
            circ_shift(a.data(), n, shift);
            for (int i = 0; i < n; ++i) {
                // The remainder in C++ takes the dividend's sign, so n is added before a second
                // one: for n = 5, i = 0, shift = -7 it goes -2, 3, 3.
                int to = ((i + shift) % n + n) % n;
                ASSERT_EQ(a[to].re, float(i)) << "n " << n << " shift " << shift;
            }
        }
    }
}

TEST(OneStepShifts, RotateByOneAndRefuseEmptyArrays)
{
    auto a = ramp(4);
    left_shift(a.data(), 4);
    EXPECT_EQ(parts(a), (std::vector<float>{1, 2, 3, 0}));
    // The first right shift undoes the left shift, and the second brings the last element, 3, to
    // the front.
    right_shift(a.data(), 4);
    right_shift(a.data(), 4);
    EXPECT_EQ(parts(a), (std::vector<float>{3, 0, 1, 2}));
    auto one = ramp(1);
    left_shift(one.data(), 1);
    right_shift(one.data(), 1);
    EXPECT_EQ(one[0].re, 0.0f);

    // With n < 0 the remainder is formed first: a zero remainder rotates nothing.
    auto b = ramp(3);
    // 6 % -3 is 0, so the call returns with the array untouched instead of refusing the negative
    // size.
    circ_shift(b.data(), -3, 6);
    EXPECT_EQ(parts(b), (std::vector<float>{0, 1, 2}));

    const std::string msg = "Error: array size < 1\n\n";
    std::vector<fcomplex> buf(4);
    // For n = -3 the shifts 4 and -1 leave remainders 1 and -1, so the size is refused. With n = 0
    // even a zero shift is refused, since no remainder can be formed.
    for (auto call : std::vector<std::function<void()>>{
             [&] { left_shift(buf.data(), 0); }, [&] { right_shift(buf.data(), 0); },
             [&] { left_shift(buf.data(), -2); }, [&] { circ_shift(buf.data(), 0, 3); },
             [&] { circ_shift(buf.data(), 0, 0); }, [&] { circ_shift(buf.data(), -3, 4); },
             [&] { circ_shift(buf.data(), -3, -1); }}) {
        auto r = run_child(call);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, msg);
    }
}

} // namespace
