// Burst timing terms shared by the burst-mode processors: the bursts of an
// acquisition start at bsl + k*(nb + nbg) lines; FM rate and Doppler
// centroid are cubic polynomials in the range sample index. And the azimuth
// filter both burst-mode processors apply.
#pragma once

namespace varnolt {

namespace burst_filter {
constexpr int filter_length = 257;                   // taps of the azimuth band-pass filters
constexpr int filter_half = (filter_length - 1) / 2; // 128 lines of margin on each side
constexpr float kaiser_beta = 1.0f;                  // of the filters' Kaiser window
// Samples are divided by it before the transforms and multiplied by it
// after them.
constexpr float sample_scale = 10000.0f;
} // namespace burst_filter

// First burst start at or after line 0: for k = -100000 .. 99999 the first
// s = k*cycle + bsl (single precision) with s >= 0. Returns false when there
// is none (cycle <= 0, or bsl far before line 0).
inline bool first_burst_start(float bsl, float cycle, int *k_out, float *start_out)
{
    for (int k = -100000; k <= 99999; ++k) {
        float s = static_cast<float>(k) * cycle + bsl;
        if (s >= 0.0f) {
            *k_out = k;
            *start_out = s;
            return true;
        }
    }
    return false;
}

// c3*i^3 + c2*i^2 + c1*i + c0, summed from the c3 term down, c0 last
// (the FM-rate polynomial).
inline float poly_from_c3(const float *c, float x) { return c[3] * x * x * x + c[2] * x * x + c[1] * x + c[0]; }

// c0 + c1*i + c2*i^2 + c3*i^3, summed from c0 up (the Doppler polynomials).
inline float poly_from_c0(const float *c, float x) { return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x; }

} // namespace varnolt
