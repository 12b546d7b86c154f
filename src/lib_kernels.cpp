// The vector loops of kernels.hpp, each built in the clone policy there.
//
// The cloned loops are file-local and the names of kernels.hpp forward to
// them: g++ gives the resolver of a target_clones function of external
// linkage default visibility whatever the visibility preset says, so the
// library would export it.
#include "kernels.hpp"

namespace varnolt {

namespace {

VARNOLT_CLONES void multiply_loop(fcomplex *a, const fcomplex *b, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        a[i] = mul(a[i], b[i]);
}

VARNOLT_CLONES void multiply_into_loop(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        d[i] = mul(a[i], b[i]);
}

VARNOLT_CLONES void multiply_scaled_into_loop(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n, float s1,
                                              float s2)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) {
        const fcomplex v = mul(a[i], b[i]);
        d[i] = fcomplex{(v.re * s1) * s2, (v.im * s1) * s2};
    }
}

VARNOLT_CLONES void multiply_by_loop(fcomplex *x, fcomplex f, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        x[i] = mul(x[i], f);
}

VARNOLT_CLONES void divide_multiply_loop(fcomplex *x, const fcomplex *b, int64_t n, float divisor)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        x[i] = mul(fcomplex{x[i].re / divisor, x[i].im / divisor}, b[i]);
}

} // namespace

void multiply(fcomplex *a, const fcomplex *b, int64_t n) { multiply_loop(a, b, n); }

void multiply_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n) { multiply_into_loop(d, a, b, n); }

void multiply_scaled_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n, float s1, float s2)
{
    multiply_scaled_into_loop(d, a, b, n, s1, s2);
}

void multiply_by(fcomplex *x, fcomplex f, int64_t n) { multiply_by_loop(x, f, n); }

void divide_multiply(fcomplex *x, const fcomplex *b, int64_t n, float divisor)
{
    divide_multiply_loop(x, b, n, divisor);
}

} // namespace varnolt
