// Shared pieces of the burst-mode azimuth filtering tests: one call's
// parameters, running it in a child process, and image helpers.
#pragma once

#include "vtest.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mbftest {

struct Call {
    int nrg = 1, naz = 1;
    float prf = 1024.0f, prf_frac = 0.5f;
    float nb = 48.0f, nbg = 16.0f, nboff = 0.0f, bsl = 0.0f;
    std::array<float, 4> ka{-512.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc1{0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> dc2{0.0f, 0.0f, 0.0f, 0.0f};
    int byteorder = 0;
    int64_t imageoffset = 0;
    int64_t lineoffset = consecutive; // consecutive: 8 * nrg
    static constexpr int64_t consecutive = INT64_MIN;

    int64_t line_bytes() const { return lineoffset == consecutive ? 8 * static_cast<int64_t>(nrg) : lineoffset; }
    void run(const std::string &in, const std::string &out) const
    {
        mbf(in.c_str(), out.c_str(), nrg, naz, prf, prf_frac, nb, nbg, nboff, bsl, ka.data(), dc1.data(), dc2.data(),
            byteorder, imageoffset, line_bytes());
    }
};

inline vtest::ChildResult run_mbf(const Call &c, const std::string &in, const std::string &out)
{
    return vtest::run_child([&] { c.run(in, out); });
}

// naz x nrg complex Gaussian samples, row by row.
inline std::vector<fcomplex> random_image(int nrg, int naz, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * naz);
    for (auto &x : v)
        x = fcomplex{g(gen), g(gen)};
    return v;
}

inline bool same_bits(const std::vector<fcomplex> &a, const std::vector<fcomplex> &b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(fcomplex)) == 0);
}

inline std::complex<double> cd(fcomplex v)
{
    return {v.re, v.im};
}

} // namespace mbftest
