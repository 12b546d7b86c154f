// Shared pieces of the range sub-band filtering tests: one call's
// parameters, random lines, and the outputs worked out directly.
#pragma once

#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace rgtest {

using vtest::run_child;
using vtest::TempDir;
using cd = std::complex<double>;

constexpr int64_t kPlainLines = INT64_MIN; // line offset 8 * nrg

struct Band {
    float bw, fc;
};

// One call's parameters; the outputs are named out0, out1, ... in dir.
struct Call {
    std::string dir;
    std::string input = "in";
    int nrg = 0, naz = 0;
    std::vector<Band> bands;
    int nfilter = 9, nfft = 32;
    float beta = 1.0f;
    int keep_fc = 0;
    float rgpos_off = 0.0f;
    int byteorder = 0;
    int64_t imageoffset = 0, lineoffset = kPlainLines;
    std::vector<std::string> names; // overrides out0, out1, ...

    // Output k's path; an absolute name stands as it is.
    std::string out(size_t k) const
    {
        std::string name = k < names.size() ? names[k] : "out" + std::to_string(k);
        return name[0] == '/' ? name : dir + "/" + name;
    }

    // The call in this process. Outputs named beyond the bands get the
    // band (0.5, 0).
    void invoke() const
    {
        size_t n = std::max(bands.size(), names.size());
        std::vector<std::string> files;
        std::vector<const char *> outs;
        std::vector<float> bw(std::max<size_t>(n, 1), 0.5f), fc(std::max<size_t>(n, 1), 0.0f);
        for (size_t k = 0; k < n; ++k)
            files.push_back(out(k));
        for (auto &f : files)
            outs.push_back(f.c_str());
        outs.push_back(nullptr);
        for (size_t k = 0; k < bands.size(); ++k) {
            bw[k] = bands[k].bw;
            fc[k] = bands[k].fc;
        }
        rg_filter((dir + "/" + input).c_str(), nrg, naz, static_cast<int>(n), outs.data(), bw.data(), fc.data(),
                  nfilter, nfft, beta, keep_fc, rgpos_off, byteorder, imageoffset,
                  lineoffset == kPlainLines ? 8 * static_cast<int64_t>(nrg) : lineoffset);
    }

    vtest::ChildResult run() const
    {
        return run_child([this] { invoke(); });
    }
};

inline std::vector<fcomplex> random_lines(int nrg, int naz, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 100.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * naz);
    for (auto &x : v)
        x = {d(g), d(g)};
    return v;
}

// The filter's taps -half..half, as the library designs them (zero-phase
// layout: tap i at index i modulo the buffer length).
inline std::vector<cd> taps(const Band &b, int nfilter, float beta)
{
    int half = (nfilter - 1) / 2;
    std::vector<fcomplex> buf(nfilter);
    bandpass_filter(b.bw, b.fc, nfilter, nfilter, half, beta, buf.data());
    std::vector<cd> t(nfilter);
    for (int i = -half; i <= half; ++i) {
        fcomplex v = buf[(i + nfilter) % nfilter];
        t[i + half] = cd(v.re, v.im);
    }
    return t;
}

// The unit phasor of the shift to zero centre frequency at sample j, with
// the precision of each step as the processor defines it: position in
// single precision, angle in double rounded to single, cosine and sine
// rounded to single.
inline cd shift_phasor(int j, float fc, float rgpos_off)
{
    float p = static_cast<float>(j) + rgpos_off;
    float angle = static_cast<float>(static_cast<double>(p) * (-static_cast<double>(fc) * (2.0 * M_PI)));
    return cd(static_cast<float>(std::cos(static_cast<double>(angle))),
              static_cast<float>(std::sin(static_cast<double>(angle))));
}

// Output k of one call worked out directly: linear convolution of each
// line, continued by zeros, with the taps, in double precision; then the
// shift; zero wherever the input is zero.
inline std::vector<cd> reference(const std::vector<fcomplex> &in, int nrg, const Band &b, const Call &c)
{
    int half = (c.nfilter - 1) / 2;
    auto t = taps(b, c.nfilter, c.beta);
    std::vector<cd> y(in.size());
    for (size_t l = 0; l < in.size() / nrg; ++l) {
        const fcomplex *x = &in[l * nrg];
        for (int j = 0; j < nrg; ++j) {
            cd s = 0;
            for (int i = -half; i <= half; ++i)
                if (j - i >= 0 && j - i < nrg)
                    s += t[i + half] * cd(x[j - i].re, x[j - i].im);
            if (c.keep_fc == 0 && b.fc != 0.0f)
                s *= shift_phasor(j, b.fc, c.rgpos_off);
            if (x[j].re == 0.0f && x[j].im == 0.0f)
                s = 0;
            y[l * nrg + j] = s;
        }
    }
    return y;
}

// Largest deviation relative to the largest reference magnitude.
inline double relative_error(const std::vector<fcomplex> &got, const std::vector<cd> &want)
{
    double err = 0, top = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::abs(cd(got[i].re, got[i].im) - want[i]));
        top = std::max(top, std::abs(want[i]));
    }
    return err / top;
}

inline std::string echo(int nrg, int naz, const char *order, int64_t imageoffset, int64_t lineoffset)
{
    return "file width: " + std::to_string(nrg) + ", file length: " + std::to_string(naz) +
           "\n\ninputfile byte order: " + order + "\ninput file image offset [byte]: " + std::to_string(imageoffset) +
           "\ninput file line offset [byte]: " + std::to_string(lineoffset) + "\n";
}

inline std::string last_progress(int naz)
{
    char b[64];
    std::snprintf(b, sizeof b, "processing line: %6d of %6d\r\n\n", naz, naz);
    return b;
}

// A private cache of measured plans for the test program and the programs
// it starts, so that the tests never touch the user's: register it once per
// program with ::testing::AddGlobalTestEnvironment(new PrivateCache).
class PrivateCache : public ::testing::Environment {
  public:
    void SetUp() override { setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1); }

  private:
    vtest::TempDir dir_;
};

} // namespace rgtest
