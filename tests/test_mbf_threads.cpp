// Burst-mode azimuth filtering run in this process on several threads
// gives the one-thread result bit for bit.
#include "test_mbf_common.hpp"

#include <gtest/gtest.h>
#include <omp.h>

using mbftest::Call;
using vtest::TempDir;

TEST(MbfThreads, FourThreadsEqualOneThreadBitForBit)
{
    // A burst cycle of 16000 lines gives transforms of 32768 points, long
    // enough for the element-wise block loops to be shared among threads.
    // FM rate 0.05 Hz/s: the band moves 0.78 Hz per cycle, 127 sub-bands.
    // The admissible band starts near 0 Hz, so block 0 lies near the image
    // and the deramping phases stay small enough for single precision to
    // match a double-precision evaluation closely.
    TempDir d;
    const Call c{.nrg = 3,
                 .naz = 300,
                 .prf = 1024.0f,
                 .prf_frac = 100.0f / 1024.0f,
                 .nb = 12000.0f,
                 .nbg = 4000.0f,
                 .nboff = 100.0f,
                 .bsl = 17.3f,
                 .ka = {-0.05f, -0.001f, 0.0f, 0.0f},
                 .dc1 = {49.5f, 0.1f, 0.0f, 0.0f},
                 .dc2 = {50.0f, 0.0f, 0.0f, 0.0f}};
    auto img = mbftest::random_image(c.nrg, c.naz, 21);
    vtest::write_raw(d / "in", img);

    omp_set_num_threads(1);
    c.run(d / "in", d / "one");
    omp_set_num_threads(4);
    ASSERT_EQ(omp_get_max_threads(), 4);
    c.run(d / "in", d / "four");

    auto one = vtest::read_raw<fcomplex>(d / "one");
    auto four = vtest::read_raw<fcomplex>(d / "four");
    ASSERT_EQ(one.size(), static_cast<size_t>(c.nrg * c.naz));
    EXPECT_TRUE(mbftest::same_bits(one, four));
    // And the shared loops compute the filter itself.
    for (int i = 0; i < c.nrg; ++i)
        EXPECT_LT(mbftest::relative_error(four, c.nrg, i, mbftest::reference_column(c, i, img)), 3e-5) << i;
}
