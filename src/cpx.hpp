// Complex product and conjugate of fcomplex values, inline for the hot
// loops of the processors: each product and sum rounded to 32-bit float,
// exactly as the exported cmul and cconj form them.
#pragma once

#include "varnolt.h"

// The per-sample loops of the processors are built for AVX2 as well as for
// the baseline instruction set and the loader picks one for the machine;
// both do the same single-precision operations (no fused multiply-add), so
// the results are the same bits. Only with g++ on x86-64: clang gives the
// resolvers of the clones default visibility, so the library would export
// them.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VARNOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VARNOLT_VECTOR_CLONES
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

} // namespace varnolt
