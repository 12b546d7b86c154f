// Multilooking: hand-worked windows, missing samples, texts and failures.
#include "vtest.hpp"

#include <gtest/gtest.h>

using vtest::run_child;
using vtest::TempDir;

TEST(Look, ComplexMeanSkipsMissingSamples)
{
    TempDir d;
    // One line of 3 samples, rglooks 3: ((0,0), (2,6), (4,0)) -> (3, 3).
    vtest::write_raw<fcomplex>(d / "in", {{0, 0}, {2, 6}, {4, 0}});
    auto r = run_child([&] { look((d / "in").c_str(), (d / "out").c_str(), 3, 3, 1, 4, 0, 1); });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "processing line:      1 of      1\n");
    auto out = vtest::read_raw<fcomplex>(d / "out");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].re, 3.0f);
    EXPECT_EQ(out[0].im, 3.0f);
}

TEST(Look, UnsupportedTypeLeavesEmptyOutput)
{
    TempDir d;
    vtest::write_raw<float>(d / "in", {1, 2, 3, 4});
    auto r = run_child([&] { look((d / "in").c_str(), (d / "out").c_str(), 2, 1, 1, 6, 0, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file type not supported.\n\n");
    EXPECT_EQ(vtest::file_size(d / "out"), 0);
}
