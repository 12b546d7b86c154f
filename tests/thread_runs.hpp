// Runs of one library call in fresh processes of the test program under
// several teams, for the thread tests of the streaming processors.
#pragma once

#include "vtest.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <omp.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace thread_runs {

// The call `name` (a VTEST_CHILD_CALL) in a fresh process in dir:
// OMP_NUM_THREADS n (0: unset), a mask of `cores` CPUs when > 0.
inline vtest::ChildResult child(const std::string &name, const std::string &dir, int threads, int cores,
                                const std::vector<std::string> &env = {})
{
    vtest::ProgramRun how;
    how.cwd = dir;
    how.threads = threads;
    how.cores = cores;
    how.env = env;
    return vtest::run_child_call(name, how);
}

// In a child call: with VTEST_FSIZE_LINES set, no file of the process may
// grow beyond that many rows of row_bytes (a write failure part-way).
inline void limit_file_size(int64_t row_bytes)
{
    if (const char *lines = std::getenv("VTEST_FSIZE_LINES")) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = static_cast<rlim_t>(std::atoi(lines) * row_bytes);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
    }
}

// The call fails with err and status 1 on one thread, and with the same
// texts and status on two threads, on the CPUs, on twice as many and under
// a two-CPU mask.
inline void expect_same_failure(const std::string &name, const std::string &dir, const std::vector<std::string> &env,
                                const std::string &err)
{
    auto one = child(name, dir, 1, 0, env);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, err);
    const int procs = omp_get_num_procs();
    const struct {
        int threads, cores;
    } teams[] = {{2, 0}, {procs, 0}, {2 * procs, 0}, {0, 2}};
    for (const auto &t : teams) {
        auto many = child(name, dir, t.threads, t.cores, env);
        const std::string where = "threads " + std::to_string(t.threads) + ", cores " + std::to_string(t.cores);
        EXPECT_EQ(many.status, one.status) << where;
        EXPECT_EQ(many.err, one.err) << where;
        EXPECT_EQ(many.out, one.out) << where;
    }
}

} // namespace thread_runs
