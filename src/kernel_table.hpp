// The interpolation kernel table shared by the resampling processors:
// P[t] = S[t]*K[t] for t = -45000..45000, S the sinc table and K the Kaiser
// window (beta 2.5) of a 9-tap kernel sampled 10000 times per sample.
#pragma once

#include "varnolt.h"

namespace varnolt {

constexpr int kernel_taps = 9;
constexpr int kernel_half = kernel_taps / 2;                // 4
constexpr int kernel_div = 10000;                           // table points per sample
constexpr int kernel_extent = kernel_taps * kernel_div / 2; // 45000
constexpr float kernel_beta = 2.5f;

// Fills S, K and P, three vector_float(-45000, 45000) tables.
inline void build_kernel_table(float *S, float *K, float *P)
{
    sinc(kernel_taps, kernel_div, S);
    kaiser(kernel_taps, kernel_div, K, kernel_beta);
    for (int t = -kernel_extent; t <= kernel_extent; ++t)
        P[t] = S[t] * K[t];
}

} // namespace varnolt
