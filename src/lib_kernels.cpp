// The vector loops of kernels.hpp, each built in the clone policy there.
#include "kernels.hpp"

namespace varnolt {

VARNOLT_CLONES void multiply(fcomplex *a, const fcomplex *b, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        a[i] = mul(a[i], b[i]);
}

VARNOLT_CLONES void multiply_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        d[i] = mul(a[i], b[i]);
}

VARNOLT_CLONES void multiply_scaled_into(fcomplex *d, const fcomplex *a, const fcomplex *b, int64_t n, float s1,
                                         float s2)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) {
        const fcomplex v = mul(a[i], b[i]);
        d[i] = fcomplex{(v.re * s1) * s2, (v.im * s1) * s2};
    }
}

VARNOLT_CLONES void multiply_by(fcomplex *x, fcomplex f, int64_t n)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        x[i] = mul(x[i], f);
}

VARNOLT_CLONES void divide_multiply(fcomplex *x, const fcomplex *b, int64_t n, float divisor)
{
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
        x[i] = mul(fcomplex{x[i].re / divisor, x[i].im / divisor}, b[i]);
}

} // namespace varnolt
