// Complex arithmetic on fcomplex values, by value, in 32-bit float steps.
#include "kernels.hpp"
#include "varnolt.h"

#include <cmath>

extern "C" {

fcomplex cmul(fcomplex a, fcomplex b) { return varnolt::mul(a, b); }

fcomplex cconj(fcomplex a) { return varnolt::conj(a); }

fcomplex cadd(fcomplex a, fcomplex b)
{
    fcomplex c;
    c.re = a.re + b.re;
    c.im = a.im + b.im;
    return c;
}

// The larger part is taken out of the root, so only a ratio of at most 1 is squared and large
// parts do not overflow a float square. For 3+4i, r = 0.75, r2 = 0.5625 and 4*sqrt(1.5625) = 5.
float xcabs(fcomplex a)
{
    float x = std::fabs(a.re);
    float y = std::fabs(a.im);
    if (x == 0.0f)
        return y;
    if (y == 0.0f)
        return x;
    if (x > y) {
        float r = y / x;
        float r2 = r * r;
        return static_cast<float>(static_cast<double>(x) * std::sqrt(1.0 + static_cast<double>(r2)));
    }
    float r = x / y;
    float r2 = r * r;
    return static_cast<float>(static_cast<double>(y) * std::sqrt(1.0 + static_cast<double>(r2)));
}

float cphs(fcomplex a)
{
    // atan2 gives pi or -pi for a zero whose real part is -0; here zeros of either sign have phase
    // 0.
    if (a.re == 0.0f && a.im == 0.0f)
        return 0.0f;
    return static_cast<float>(std::atan2(static_cast<double>(a.im), static_cast<double>(a.re)));
}

} // extern "C"
