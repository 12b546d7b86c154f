// Complex product and conjugate of fcomplex values, inline for the hot
// loops of the processors: each product and sum rounded to 32-bit float,
// exactly as the exported cmul and cconj form them.
#pragma once

#include "varnolt.h"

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
