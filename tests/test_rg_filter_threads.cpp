// Range sub-band filtering on several OpenMP threads in this process gives
// the outputs of one thread bit for bit. Both calls run in one process, so
// that FFTW reuses the transform algorithm it measured for the first.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <omp.h>
#include <random>
#include <string>
#include <vector>

TEST(RgFilterThreads, SeveralThreadsGiveTheOutputsOfOne)
{
    vtest::TempDir d;
    // 1001 samples split unevenly over the threads, in 50 blocks per line.
    const int nrg = 1001, naz = 6;
    std::mt19937 g(31);
    std::normal_distribution<float> n(0.0f, 50.0f);
    std::vector<fcomplex> in(static_cast<size_t>(nrg) * naz);
    for (auto &x : in)
        x = {n(g), n(g)};
    for (size_t j = 0; j < in.size(); j += 97)
        in[j] = {0.0f, 0.0f};
    vtest::write_raw(d / "in", in);

    const float bw[3] = {0.3f, 0.3f, 0.8f}, fc[3] = {-0.2f, 0.2f, 0.0f};
    auto filter = [&](int threads, const std::string &tag) {
        omp_set_num_threads(threads);
        std::vector<std::string> names = {d / (tag + "0"), d / (tag + "1"), d / (tag + "2")};
        const char *outs[3] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
        rg_filter((d / "in").c_str(), nrg, naz, 3, outs, bw, fc, 9, 32, 1.0f, 0, 7.25f, 0, 0, 8 * nrg);
    };
    filter(1, "one");
    filter(4, "four");
    for (int k = 0; k < 3; ++k) {
        std::string one = vtest::read_file(d / ("one" + std::to_string(k)));
        EXPECT_EQ(one.size(), in.size() * 8);
        EXPECT_TRUE(one == vtest::read_file(d / ("four" + std::to_string(k)))) << "output " << k;
    }
}
