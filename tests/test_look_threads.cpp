// look on any number of threads: the input read ahead on a second thread
// gives the same bytes as on one, under a two-CPU mask too, and a write
// that fails part-way gives the same texts and status whatever the team.
#include "thread_runs.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <omp.h>
#include <random>
#include <string>
#include <vector>

using vtest::TempDir;

namespace {

// Window rows of 2 lines of 3001 complex samples (48 KB): 21 window rows
// per read of about a megabyte, so 350 window rows are 16 full reads and a
// partial one, more than the read-ahead's four batches of storage.
constexpr int64_t nrg = 3001;
constexpr int rglooks = 3, azlooks = 2, nazout = 350;
constexpr int64_t out_row_bytes = 8 * (nrg / rglooks);

void write_input(const TempDir &d)
{
    std::mt19937 g(17);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * azlooks * nazout + 5); // 5 stray samples
    for (auto &s : v)
        s = g() % 7 == 0 ? fcomplex{0.0f, 0.0f} : fcomplex{u(g), u(g)};
    vtest::write_raw(d / "in.slc", v);
}

void call(const std::string &dir, const std::string &out)
{
    look((dir + "/in.slc").c_str(), (dir + "/" + out).c_str(), nrg, rglooks, azlooks, 4, 0, 1);
}

} // namespace

// In a fresh process: the call in the working directory; with
// VTEST_FSIZE_LINES set, the output may only grow to that many lines.
VTEST_CHILD_CALL(look_call)
{
    thread_runs::limit_file_size(out_row_bytes);
    call(".", "out.slc");
}

TEST(LookThreads, EveryThreadCountAndATwoCpuMaskGiveTheSameBytes)
{
    TempDir d;
    write_input(d);
    omp_set_num_threads(1);
    call(d.path(), "one.slc");
    const std::string one = vtest::read_file(d / "one.slc");
    ASSERT_EQ(static_cast<int64_t>(one.size()), out_row_bytes * nazout);

    for (int n : vtest::thread_counts()) {
        omp_set_num_threads(n);
        call(d.path(), "many.slc");
        EXPECT_TRUE(vtest::read_file(d / "many.slc") == one) << n << " threads";
    }
    for (int cores : {0, 2}) {
        auto r = thread_runs::child("look_call", d.path(), 0, cores);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vtest::read_file(d / "out.slc") == one) << "mask of " << cores << " CPUs (0: all)";
    }
}

// The output may hold 230 lines: with batches of 21 lines, the write of the
// 11th batch (lines 211 to 231) fails, after the progress lines before it,
// on one thread and on many (the read-ahead is then reading later lines).
TEST(LookThreads, AWriteFailureGivesTheSameTextsOnAnyTeam)
{
    TempDir d;
    write_input(d);
    const std::vector<std::string> env = {"VTEST_FSIZE_LINES=230"};
    thread_runs::expect_same_failure("look_call", d.path(), env,
                                     "processing line:    100 of    350\rprocessing line:    200 of    350\r"
                                     "Error: cannot write data\n");
}
