// Burst-mode azimuth filtering on any number of threads: the output and
// texts of one thread on every thread count and CPU mask, the same texts
// and status after a failing read, and plans that do not depend on what
// the host planned before.
#include "test_mbf_common.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fftw3.h>
#include <filesystem>
#include <string>
#include <utility>

using mbftest::Call;
using vtest::TempDir;

namespace {

// 1003 columns: strips of 64 columns on one thread, of 8 on 30 threads,
// the last one partial either way. The FM rate changes by one unit
// in the last place about every 60 columns and the centroids not at all,
// so that runs of columns share a design across strips. T = 1/1024 s,
// burst cycle 64 lines (1024-point transforms), 300 lines.
Call wide_call(int naz)
{
    return Call{.nrg = 1003,
                .naz = naz,
                .prf = 1024.0f,
                .prf_frac = 0.1171875f,
                .nb = 48.0f,
                .nbg = 16.0f,
                .nboff = 7.0f,
                .bsl = -99.3f,
                .ka = {-512.0f, -1.0e-6f, 0.0f, 0.0f},
                .dc1 = {10.0f, 0.0f, 0.0f, 0.0f},
                .dc2 = {25.0f, 0.0f, 0.0f, 0.0f}};
}
constexpr int wide_lines = 300;

// The same in the common-band mode, with a cycle of 64.5 lines (blocks
// deramped off the whole cycle) and centroids that meet at column 480
// (no cut there) and cross.
Call common_wide_call(int naz)
{
    Call c = wide_call(naz);
    c.common_band = true;
    c.nbg = 16.5f;
    c.dc2 = {25.0f, -0.03125f, 0.0f, 0.0f};
    return c;
}

// A fresh process of this program in cwd under a thread count (0: as many
// as the CPU mask allows) and a mask of the first `cores` CPUs (0: all).
vtest::ChildResult child(const std::string &cwd, int threads, int cores = 0, bool common = false)
{
    vtest::ProgramRun how;
    how.cwd = cwd;
    how.threads = threads;
    how.cores = cores;
    return vtest::run_child_call(common ? "mbf_common_wide" : "mbf_wide", how);
}

} // namespace

// In a fresh process: wide_call (common_wide_call) from in to out in the
// working directory.
VTEST_CHILD_CALL(mbf_wide) { wide_call(wide_lines).run("in", "out"); }
VTEST_CHILD_CALL(mbf_common_wide) { common_wide_call(wide_lines).run("in", "out"); }

namespace {

void expect_same_on_every_thread_count(const TempDir &d, const vtest::ChildResult &one, const std::string &bytes,
                                       bool common)
{
    std::vector<std::pair<int, int>> runs; // threads, cores
    for (int n : vtest::thread_counts())
        runs.push_back({n, 0});
    runs.push_back({0, 2});
    for (const auto &[threads, cores] : runs) {
        std::filesystem::remove(d / "out");
        const auto many = child(d.path(), threads, cores, common);
        const std::string what = "threads " + std::to_string(threads) + ", cores " + std::to_string(cores);
        EXPECT_EQ(many.status, 0) << what << many.err;
        EXPECT_EQ(many.out, one.out) << what;
        EXPECT_EQ(many.err, one.err) << what;
        EXPECT_TRUE(vtest::read_file(d / "out") == bytes) << what;
    }
}

} // namespace

TEST(MbfThreads, EveryThreadCountAndCpuMaskGiveTheBytesAndTextsOfOneThread)
{
    for (bool common : {false, true}) {
        SCOPED_TRACE(common ? "common band" : "bursts");
        TempDir d;
        const Call c = wide_call(wide_lines);
        auto img = mbftest::random_image(c.nrg, c.naz, 21);
        vtest::write_raw(d / "in", img);
        const auto one = child(d.path(), 1, 0, common);
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string bytes = vtest::read_file(d / "out");
        auto out = vtest::read_raw<fcomplex>(d / "out");
        ASSERT_EQ(out.size(), img.size());
        if (!common) {
            for (int i : {0, 7, 8, 63, 64, 500, 1002})
                EXPECT_LT(mbftest::relative_error(out, c.nrg, i, mbftest::reference_column(c, i, img)), 3e-5) << i;
        }
        expect_same_on_every_thread_count(d, one, bytes, common);
    }
}

// The input holds 250 of the 300 lines: the same texts, status and empty
// output on every thread count.
TEST(MbfThreads, ReadFailureGivesTheSameTextsAndStatusOnEveryThreadCount)
{
    TempDir d;
    const Call c = wide_call(wide_lines);
    vtest::write_raw(d / "in", mbftest::random_image(c.nrg, 250, 22));
    std::string first_out;
    for (int n : vtest::thread_counts()) {
        const auto r = child(d.path(), n);
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.err, "Error: cannot read data\n") << n;
        if (first_out.empty())
            first_out = r.out;
        EXPECT_EQ(r.out, first_out) << n;
        EXPECT_EQ(vtest::file_size(d / "out"), 0) << n;
    }
    EXPECT_NE(first_out.find("reading data...\n"), std::string::npos);
}

// A host that measured a plan of the filter's own length in its process
// does not change the filter's plans, nor the output.
TEST(MbfThreads, PlansDoNotDependOnTheHostsWisdom)
{
    TempDir d;
    const Call c = wide_call(wide_lines);
    Call narrow = c;
    narrow.nrg = 20;
    vtest::write_raw(d / "in", mbftest::random_image(narrow.nrg, narrow.naz, 23));
    auto r = vtest::run_child([&] {
        narrow.run(d / "in", d / "fresh");
        fftwf_complex *buf = fftwf_alloc_complex(1024);
        fftwf_destroy_plan(fftwf_plan_dft_1d(1024, buf, buf, FFTW_FORWARD, FFTW_MEASURE));
        fftwf_destroy_plan(fftwf_plan_dft_1d(1024, buf, buf, FFTW_BACKWARD, FFTW_MEASURE));
        fftwf_free(buf);
        narrow.run(d / "in", d / "after");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vtest::read_file(d / "fresh") == vtest::read_file(d / "after"));
}
