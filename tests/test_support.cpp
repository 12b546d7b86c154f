// The test support's program runner: the thread count and the CPU mask it
// is asked for reach the program, which the thread tests rely on.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <omp.h>
#include <string>

TEST(Support, ProgramRunsUnderTheMaskAndThreadCountAskedFor)
{
    const std::string procs = std::to_string(omp_get_num_procs());
    const std::string two = std::to_string(std::min(2, omp_get_num_procs()));
    struct Case {
        int threads, cores;
        std::string out; // nproc (CPUs allowed), OMP_NUM_THREADS, X
    } cases[] = {
        {0, 2, two + " unset 1\n"},
        {5, 2, two + " 5 1\n"},
        {3, 0, procs + " 3 1\n"},
    };
    for (const auto &c : cases) {
        vtest::ProgramRun how;
        how.threads = c.threads;
        how.cores = c.cores;
        how.env = {"X=1"};
        auto r = vtest::run_program(
            {"/bin/sh", "-c", "echo $(env -u OMP_NUM_THREADS nproc) ${OMP_NUM_THREADS-unset} $X"}, how);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.threads << " " << c.cores;
    }
}

TEST(Support, ThreadCountsCoverOneToTwiceTheCpus)
{
    const int procs = omp_get_num_procs();
    auto n = vtest::thread_counts();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.front(), 1);
    EXPECT_EQ(n.back(), 2 * procs);
    for (int k : {1, 2, 3, procs, 2 * procs})
        EXPECT_NE(std::find(n.begin(), n.end(), k), n.end()) << k;
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
}
