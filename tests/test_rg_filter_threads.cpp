// Range sub-band filtering on any number of threads: the outputs and texts
// of one thread on every thread count and CPU mask, and the same texts,
// status and lines after a failing read.
#include "test_rg_filter_common.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace rgtest;

namespace {

// Lines of 5000 samples travel in pieces of 6 lines: 401 lines give 67
// pieces, the last one partial, enough for every thread of twice the CPUs.
// Big-endian floats behind a header and with line trailers; one output
// shifted to zero frequency, one not.
Call wide_call(const std::string &dir)
{
    Call c;
    c.dir = dir;
    c.nrg = 5000;
    c.naz = 401;
    c.bands = {{0.3f, -0.2f}, {0.5f, 0.0f}};
    c.nfilter = 65;
    c.nfft = 512;
    c.rgpos_off = 3.5f;
    c.byteorder = 1;
    c.imageoffset = 16;
    c.lineoffset = 8 * 5000 + 8;
    return c;
}

// 300 samples a line (109 lines a piece); the file holds 1999 of the 2500
// lines asked for, so that the read of line 2000 fails in the middle of a
// piece, after the progress text of line 1000.
Call short_call(const std::string &dir)
{
    Call c;
    c.dir = dir;
    c.nrg = 300;
    c.naz = 2500;
    c.bands = {{0.4f, 0.1f}};
    return c;
}
constexpr int short_lines = 1999;

// A fresh process of this program under a thread count (0: as many as the
// CPU mask allows) and a mask of the first `cores` CPUs (0: all), in cwd.
vtest::ChildResult child(const std::string &call, const std::string &cwd, int threads, int cores = 0)
{
    vtest::ProgramRun how;
    how.cwd = cwd;
    how.threads = threads;
    how.cores = cores;
    return vtest::run_child_call(call, how);
}

std::vector<fcomplex> write_wide_input(const Call &c)
{
    auto in = random_lines(c.nrg, c.naz, 5);
    for (size_t j = 0; j < in.size(); j += 37)
        in[j] = {0.0f, 0.0f};
    std::string bytes(16, 'H');
    std::string be = vtest::big_endian_bytes(in);
    for (int l = 0; l < c.naz; ++l)
        bytes += be.substr(static_cast<size_t>(l) * 8 * c.nrg, 8 * static_cast<size_t>(c.nrg)) + "trailer!";
    vtest::write_file(c.dir + "/in", bytes);
    return in;
}

const auto *cache_env = ::testing::AddGlobalTestEnvironment(new PrivateCache);

struct Outcome {
    vtest::ChildResult r;
    std::vector<std::string> outputs;
};

Outcome run_wide(const std::string &dir, int threads, int cores, int nout)
{
    Outcome o{child("rg_filter_wide", dir, threads, cores), {}};
    for (int k = 0; k < nout; ++k)
        o.outputs.push_back(vtest::read_file(dir + "/out" + std::to_string(k)));
    return o;
}

} // namespace

// In a fresh process: wide_call with the outputs in the working directory
// and the input beside it.
VTEST_CHILD_CALL(rg_filter_wide)
{
    Call c = wide_call(".");
    c.input = "../in";
    c.invoke();
}

// In a fresh process: short_call in the working directory.
VTEST_CHILD_CALL(rg_filter_short) { short_call(".").invoke(); }

TEST(RgFilterThreads, EveryThreadCountAndCpuMaskGiveTheBytesAndTextsOfOneThread)
{
    TempDir d;
    const Call c = wide_call(d.path());
    auto in = write_wide_input(c);
    std::filesystem::create_directory(d / "one");
    const Outcome one = run_wide(d / "one", 1, 0, 2);
    ASSERT_EQ(one.r.status, 0) << one.r.err;
    EXPECT_EQ(one.r.out, echo(c.nrg, c.naz, "big endian", 16, c.lineoffset));
    EXPECT_EQ(one.r.err, last_progress(c.naz));
    for (size_t k = 0; k < 2; ++k) {
        auto got = vtest::read_raw<fcomplex>(d / ("one/out" + std::to_string(k)));
        ASSERT_EQ(got.size(), in.size());
        EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[k], c)), 2e-6) << k;
    }

    std::vector<std::pair<int, int>> runs; // threads, cores
    for (int n : vtest::thread_counts())
        runs.push_back({n, 0});
    runs.push_back({0, 2});
    for (const auto &[threads, cores] : runs) {
        const std::string dir = d / "many";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const Outcome many = run_wide(dir, threads, cores, 2);
        const std::string what = "threads " + std::to_string(threads) + ", cores " + std::to_string(cores);
        EXPECT_EQ(many.r.status, 0) << what << many.r.err;
        EXPECT_EQ(many.r.out, one.r.out) << what;
        EXPECT_EQ(many.r.err, one.r.err) << what;
        for (size_t k = 0; k < 2; ++k)
            EXPECT_TRUE(many.outputs[k] == one.outputs[k]) << what << ", output " << k;
    }
}

// The read of line 2000 fails: every thread count prints the progress of
// lines 1000 and 2000, then the read failure, and leaves the 1999 lines
// before it in the output.
TEST(RgFilterThreads, ReadFailureGivesTheSameTextsStatusAndLinesOnEveryThreadCount)
{
    TempDir d;
    const Call c = short_call(d.path());
    auto in = random_lines(c.nrg, short_lines, 8);
    vtest::write_raw(d / "in", in);
    const std::string err = "processing line:   1000 of   2500\rprocessing line:   2000 of   2500\r"
                            "Error: cannot read data\n";
    std::string first;
    for (int n : vtest::thread_counts()) {
        auto r = child("rg_filter_short", d.path(), n);
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.out, echo(c.nrg, c.naz, "little endian", 0, 8 * c.nrg)) << n;
        EXPECT_EQ(r.err, err) << n;
        const std::string out = vtest::read_file(d / "out0");
        if (first.empty()) {
            first = out;
            auto got = vtest::read_raw<fcomplex>(d / "out0");
            ASSERT_EQ(got.size(), in.size());
            EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[0], c)), 2e-6);
        }
        EXPECT_TRUE(out == first) << n;
    }
}
