// The interpolation kernel table shared by the resampling processors:
// P[t] = S[t]*K[t] for t = -45000..45000, S the sinc table and K the Kaiser
// window (beta 2.5) of a 9-tap kernel sampled 10000 times per sample.
#pragma once

#include "varnolt.h"

#include <cstddef>
#include <vector>

namespace varnolt {

constexpr int kernel_taps = 9;
constexpr int kernel_half = kernel_taps / 2;                // 4
constexpr int kernel_div = 10000;                           // table points per sample
constexpr int kernel_extent = kernel_taps * kernel_div / 2; // 45000
constexpr float kernel_beta = 2.5f;

// The table P, made once and read by any number of threads.
class KernelTable {
  public:
    KernelTable() : p_(size)
    {
        std::vector<float> s(size), k(size);
        sinc(kernel_taps, kernel_div, s.data() + kernel_extent);
        kaiser(kernel_taps, kernel_div, k.data() + kernel_extent, kernel_beta);
        for (size_t t = 0; t < size; ++t)
            p_[t] = s[t] * k[t];
    }

    // P, indexed -45000..45000.
    const float *P() const { return p_.data() + kernel_extent; }

  private:
    static constexpr size_t size = 2 * kernel_extent + 1;
    std::vector<float> p_;
};

} // namespace varnolt
