// The element-wise kernels of the processors: the complex product and
// conjugate, the unit phasor, and the loops over whole vectors built on
// them. Every step is rounded to 32-bit float exactly as the exported cmul
// and cconj form it, so a processor that calls these gives the bits it
// would give with the loops written out.
#pragma once

#include "varnolt.h"

#include <cmath>
#include <cstdint>

// The vector loops are built for AVX2 as well as for the baseline
// instruction set, and the loader picks one for the machine. Both versions
// do the same single-precision operations (AVX2 does not bring fused
// multiply-adds, and the library is built without contraction), so they
// give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VARNOLT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VARNOLT_CLONES
#endif

namespace varnolt {

inline fcomplex mul(fcomplex a, fcomplex b)
{
    fcomplex c;
    c.re = a.re * b.re - a.im * b.im;
    c.im = a.im * b.re + a.re * b.im;
    return c;
}

// The imaginary part negated by flipping its sign bit (0 becomes -0).
inline fcomplex conj(fcomplex a)
{
    a.im = -a.im;
    return a;
}

// (cos phi, sin phi), each evaluated in double and rounded to float. The
// caller forms phi with its own arithmetic (a float phase widens exactly).
// A zero phase gives (1, phi) without the calls: the same bits, as cos(0)
// is 1 and sin(+-0) is +-0.
inline fcomplex unit_phasor(double phi)
{
    if (phi == 0.0)
        return fcomplex{1.0f, static_cast<float>(phi)};
    return fcomplex{static_cast<float>(std::cos(phi)), static_cast<float>(std::sin(phi))};
}

// a[i] = a[i]*b[i] for i < n.
void multiply(fcomplex *a, const fcomplex *b, int64_t n);

// d[i] = a[i]*b[i] for i < n. d may be a or b; no other overlap.
void multiply_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n);

// d[i] = a[i]*b[i] with both parts then multiplied by s1 and by s2, in
// that order. d may be a or b; no other overlap.
void multiply_scaled_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n, float s1, float s2);

// x[i] = x[i]*f for i < n: a rotation by one constant phasor.
void multiply_by(fcomplex *x, fcomplex f, int64_t n);

// x[i] = (x[i]/divisor)*b[i]: both parts divided, then the product.
void divide_multiply(fcomplex *x, const fcomplex *b, int64_t n, float divisor);

} // namespace varnolt
