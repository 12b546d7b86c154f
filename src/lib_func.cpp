// Small numeric routines, windows, band-pass filter design and an in-place FFT.
#include "fatal.hpp"
#include "kernels.hpp"
#include "varnolt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" {

// Smallest power of two that is at least n, but never below 2: 0 and 1 give 2, 5 gives 8. The
// bound of 2^62 keeps the doubling inside int64_t.
int64_t next_pow2(int64_t n)
{
    if (n > (INT64_C(1) << 62))
        varnolt::failf("Error: next_pow2: no power of two >= %lld fits in 64 bits\n", static_cast<long long>(n));
    int64_t v = 2;
    while (v < n)
        v *= 2;
    return v;
}

void left_shift(fcomplex *a, int n)
{
    if (n < 1)
        varnolt::fail("Error: array size < 1\n\n");
    fcomplex first = a[0];
    for (int i = 0; i < n - 1; ++i)
        a[i] = a[i + 1];
    a[n - 1] = first;
}

void right_shift(fcomplex *a, int n)
{
    if (n < 1)
        varnolt::fail("Error: array size < 1\n\n");
    fcomplex last = a[n - 1];
    for (int i = n - 1; i > 0; --i)
        a[i] = a[i - 1];
    a[0] = last;
}

// A positive shift moves elements towards higher indices, a negative one towards lower. With n =
// 5, a shift of 7 leaves s = 2, and the last two elements come to the front.
void circ_shift(fcomplex *a, int n, int shift)
{
    // An empty array has no rotation; it is refused like the one-step
    // rotations refuse it.
    if (n == 0)
        varnolt::fail("Error: array size < 1\n\n");
    long long s = static_cast<long long>(shift) % static_cast<long long>(n);
    if (s == 0)
        return;
    if (n < 1)
        varnolt::fail("Error: array size < 1\n\n");
    // The net effect of |s| one-step rotations, done in one pass.
    if (s < 0)
        std::rotate(a, a + (-s), a + n);
    else
        std::rotate(a, a + (n - s), a + n);
}

int roundfi(float x)
{
    // Halves away from zero, the half added after widening. Results that do
    // not fit saturate and a NaN gives INT_MIN, so that callers' bounds
    // checks treat such a position as outside any image.
    double d = x;
    // Adding the half in float could round up: the float just below 0.5 would become 1, where the
    // double sum stays below 1 and truncates to 0.
    double r;
    if (x > 0.0f)
        r = d + 0.5;
    else if (x < 0.0f)
        r = d - 0.5;
    else if (x == 0.0f)
        return 0;
    else
        return INT_MIN;
    if (r >= 2147483648.0)
        return INT_MAX;
    // The cast truncates towards zero, so a sum such as -2147483648.5 still fits and gives
    // INT_MIN; only from -2147483649 on would the cast be undefined.
    if (r <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(r);
}

// coef points at the centre of the caller's table and is indexed -half..half, so half entries must
// exist on either side. At i = 0 the quotient would be 0/0, hence the separate 1.
void sinc(int ntap, int ndiv, float *coef)
{
    int half = (ntap * ndiv) / 2;
    for (int i = -half; i <= half; ++i) {
        if (i == 0) {
            coef[i] = 1.0f;
        } else {
            double x = (M_PI * i) / ndiv;
            coef[i] = static_cast<float>(std::sin(x) / x);
        }
    }
}

// Modified Bessel function of order 0 from two polynomial fits, one in (x/3.75)^2 and one in
// 3.75/|x| for larger arguments, where the exponential is factored out.
float bessi0(float x)
{
    double ax = std::fabs(static_cast<double>(x));
    double ans;
    if (ax < 3.75) {
        double y = static_cast<double>(x) / 3.75;
        y *= y;
        ans = 1.0 +
              y * (3.5156229 + y * (3.0899424 + y * (1.2067492 + y * (0.2659732 + y * (0.0360768 + y * 0.0045813)))));
    } else {
        double y = 3.75 / ax;
        ans = (std::exp(ax) / std::sqrt(ax)) *
              (0.39894228 +
               y * (0.01328592 +
                    y * (0.00225319 +
                         y * (-0.00157565 +
                              y * (0.00916281 +
                                   y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377))))))));
    }
    return static_cast<float>(ans);
}

void kaiser(int ntap, int ndiv, float *coef, float beta)
{
    int half = (ntap * ndiv) / 2;
    double L = static_cast<double>(ntap * ndiv);
    float i0beta = bessi0(beta);
    for (int i = -half; i <= half; ++i) {
        // 4.0 * i comes first so that the square is formed in double. For 9 taps and 10000 points,
        // i = 45000 gives 1 - 8.1e9/90000/90000 = 0, and the window ends at 1/I0(beta).
        float t = static_cast<float>(1.0 - ((4.0 * i) * i) / L / L);
        float a = static_cast<float>(std::sqrt(static_cast<double>(t)) * beta);
        coef[i] = bessi0(a) / i0beta;
    }
}

void kaiser2(float beta, int nfilter, float *coef)
{
    int half = static_cast<int>((static_cast<int64_t>(nfilter) - 1) / 2);
    // D would be 0 for one point and t would be 0/0, a NaN.
    if (nfilter == 1) {
        coef[0] = 1.0f; // a single-point window
        return;
    }
    double D = static_cast<double>(nfilter) - 1.0;
    float i0beta = bessi0(beta);
    for (int i = -half; i <= half; ++i) {
        float t = static_cast<float>(1.0 - ((4.0 * i) * i) / D / D);
        float a = static_cast<float>(std::sqrt(static_cast<double>(t)) * beta);
        coef[i] = bessi0(a) / i0beta;
    }
}

// Each tap is window * bw * sinc(bw*i) * phasor(2*pi*fc*i). The taps are laid out from index 0
// with the centre at half, the rest of the nfft values are zero, and the array is then rotated
// left by |nshift|. With nshift equal to half, the centre tap lands at index 0.
void bandpass_filter(float bw, float fc, int nfilter, int nfft, int nshift, float beta, fcomplex *filter)
{
    if (nfilter > nfft)
        varnolt::fail("Error: fft length too small!\n\n");
    long long ashift = std::llabs(static_cast<long long>(nshift));
    if (ashift > nfft)
        varnolt::fail("Error: fft length too small or shift too big!\n\n");
    // A filter of no tap has no window; its centre tap would land outside an
    // empty buffer.
    if (nfilter < 1)
        varnolt::fail("Error: filter length must be at least 1\n");
    int half = (nfilter - 1) / 2;

    for (int i = 0; i < nfft; ++i)
        filter[i] = fcomplex{0.0f, 0.0f};

    // The handle is already indexed -half..half, as kaiser2 expects of its coef; the release needs
    // the same lower bound to find the block again.
    float *w = vector_float(-half, half);
    kaiser2(beta, nfilter, w);
    for (int i = -half; i <= half; ++i) {
        double phase = ((static_cast<double>(fc) + static_cast<double>(fc)) * M_PI) * i;
        fcomplex rot = varnolt::unit_phasor(phase);
        float h = 1.0f;
        if (i != 0) {
            double u = static_cast<double>(bw) * M_PI * i;
            h = static_cast<float>(std::sin(u) / u);
        }
        fcomplex tap = cmul(rot, fcomplex{h, 0.0f});
        float g = w[i] * bw;
        tap.re *= g;
        tap.im *= g;
        filter[i + half] = tap;
    }
    circ_shift(filter, nfft, static_cast<int>(-ashift));
    free_vector_float(w, -half, half);
}

// In-place radix-2 transform of n complex values held in data[1..2n], real parts at odd indices;
// data[0] is not touched. sign sets the sign of the exponent. Nothing is scaled, so a transform
// followed by its inverse multiplies the values by n.
void four1(float *data, uint64_t n, int sign)
{
    if (n == 0 || (n & (n - 1)) != 0)
        varnolt::fail("Error: four1: the number of values must be a power of two\n");
    uint64_t n2 = n << 1;
    // Bit-reversal reordering: j follows i with its bits reversed, and j > i makes each pair swap
    // once. For n = 4, j runs 1, 5, 3, 7 and only data[3..4] and data[5..6] change places.
    uint64_t j = 1;
    for (uint64_t i = 1; i < n2; i += 2) {
        if (j > i) {
            std::swap(data[j], data[i]);
            std::swap(data[j + 1], data[i + 1]);
        }
        uint64_t m = n;
        while (m >= 2 && j > m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
    uint64_t mmax = 2;
    // Each pass joins transforms of mmax/2 values into transforms of mmax values, so the
    // reordering must be complete before the first.
    while (n2 > mmax) {
        uint64_t istep = mmax << 1;
        double theta = sign * (6.28318530717959 / static_cast<double>(mmax));
        double wtemp = std::sin(0.5 * theta);
        // This is cos(theta) - 1 by the half-angle formula, which keeps its digits when theta is
        // small.
        double wpr = -2.0 * wtemp * wtemp;
        double wpi = std::sin(theta);
        double wr = 1.0;
        double wi = 0.0;
        for (uint64_t m = 1; m < mmax; m += 2) {
            for (uint64_t i = m; i <= n2; i += istep) {
                uint64_t k = i + mmax;
                float tempr = static_cast<float>(wr * data[k] - wi * data[k + 1]);
                float tempi = static_cast<float>(wr * data[k + 1] + wi * data[k]);
                data[k] = data[i] - tempr;
                data[k + 1] = data[i + 1] - tempi;
                data[i] += tempr;
                data[i + 1] += tempi;
            }
            // The update of wi needs the old wr, which the next line overwrites.
            wtemp = wr;
            wr = wr * wpr - wi * wpi + wr;
            wi = wi * wpr + wtemp * wpi + wi;
        }
        mmax = istep;
    }
}

} // extern "C"
