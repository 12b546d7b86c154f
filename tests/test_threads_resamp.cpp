// resamp on any number of threads: the same bytes as on one, under a
// two-CPU mask too, and a failure in the middle of the run gives the same
// texts and status whatever the team.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <omp.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

using vtest::TempDir;

namespace {

// A reference grid of 16384 x 210 samples: rounds of four lines per thread,
// so that every team, up to twice the CPUs, gets lines in every round and
// the last round is a partial one. The secondary is narrower than the
// grid: only its first 2000 or so samples of each line are interpolated
// (the rest are outside and cost nothing), on every line.
constexpr int nrg1 = 16384, naz1 = 210, nrg2 = 2000, naz2 = 230;
const float dop[4] = {140.0f, -0.02f, 3.0e-6f, -1.0e-9f};
const float rgc[10] = {2.37f, 1.3e-4f, 2.1e-3f, 1.0e-7f, -2.0e-8f, 3.0e-7f, 0, 0, 0, 0};
const float azc[10] = {3.61f, 5.0e-5f, 1.2e-3f, -3.0e-8f, 1.0e-8f, -1.5e-6f, 0, 0, 0, 0};

template <class T> std::vector<T> random_values(size_t n, unsigned seed, float scale)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<T> v(n);
    auto *f = reinterpret_cast<float *>(v.data());
    for (size_t k = 0; k < n * sizeof(T) / sizeof(float); ++k)
        f[k] = u(g);
    return v;
}

// The secondary and both offset files (fractions of a sample) in dir; the
// azimuth offset file cut after `az_bytes` bytes when given.
void write_inputs(const TempDir &d, int64_t az_bytes = -1)
{
    vtest::write_raw(d / "sec.slc", random_values<fcomplex>(static_cast<size_t>(nrg2) * naz2, 5, 100.0f));
    vtest::write_raw(d / "rg.off", random_values<float>(static_cast<size_t>(nrg1) * naz1, 6, 0.5f));
    auto az = random_values<float>(static_cast<size_t>(nrg1) * naz1, 7, 0.5f);
    if (az_bytes >= 0)
        az.resize(static_cast<size_t>(az_bytes) / sizeof(float));
    vtest::write_raw(d / "az.off", az);
}

void call(const std::string &dir, const std::string &out, int verbose)
{
    resamp((dir + "/sec.slc").c_str(), (dir + "/" + out).c_str(), (dir + "/rg.off").c_str(), (dir + "/az.off").c_str(),
           nrg1, naz1, nrg2, naz2, 1700.0f, dop, rgc, azc, 12.5f, 0, 0, 8 * nrg2, verbose);
}

const int64_t line_bytes = 8 * static_cast<int64_t>(nrg1);

// The call below in a fresh process in dir: OMP_NUM_THREADS n (0: unset),
// a mask of `cores` CPUs when > 0.
vtest::ChildResult child(const TempDir &d, int threads, int cores, const std::vector<std::string> &env = {})
{
    vtest::ProgramRun how;
    how.cwd = d.path();
    how.threads = threads;
    how.cores = cores;
    how.env = env;
    return vtest::run_child_call("resamp_call", how);
}

} // namespace

// In a fresh process: the call in the working directory; with
// VTEST_FSIZE_LINES set, the output may only grow to that many lines (a
// write failure in the middle of the run).
VTEST_CHILD_CALL(resamp_call)
{
    if (const char *lines = std::getenv("VTEST_FSIZE_LINES")) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = static_cast<rlim_t>(std::atoi(lines) * line_bytes + 1000);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
    }
    call(".", "out.slc", 1);
}

TEST(ResampThreads, EveryThreadCountAndATwoCpuMaskGiveTheSameBytes)
{
    TempDir d;
    write_inputs(d);
    omp_set_num_threads(1);
    call(d.path(), "one.slc", 0);
    const std::string one = vtest::read_file(d / "one.slc");
    ASSERT_EQ(static_cast<int64_t>(one.size()), line_bytes * naz1);
    // The secondary lies inside the grid on every line: each line has
    // interpolated samples.
    auto v = vtest::read_raw<fcomplex>(d / "one.slc");
    for (int i = 0; i < naz1; ++i) {
        int nonzero = 0;
        for (int j = 0; j < nrg1; ++j)
            nonzero += v[static_cast<size_t>(i) * nrg1 + j].re != 0.0f;
        ASSERT_GT(nonzero, 1000) << "line " << i;
    }

    for (int n : vtest::thread_counts()) {
        omp_set_num_threads(n);
        call(d.path(), "many.slc", 0);
        EXPECT_TRUE(vtest::read_file(d / "many.slc") == one) << n << " threads";
    }
    auto r = child(d, 0, 2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vtest::read_file(d / "out.slc") == one) << "two-CPU mask";
}

// A truncated offset file and a write that fails part-way: both end the run
// at the line where a line-by-line run meets them, after the progress lines
// before it and before those after it (both lie inside a round of the
// larger teams), with the same texts and status on one thread and on many.
TEST(ResampThreads, AFailureInTheMiddleGivesTheSameTextsOnAnyTeam)
{
    struct Case {
        const char *what;
        int64_t az_bytes; // azimuth offset file cut here
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {"offset file of 105.5 lines",
         4 * int64_t{nrg1} * 105 + 4 * nrg1 / 2,
         {},
         "processing line:    100 of    210\rError: cannot read data\n"},
        {"output limited to 195 lines",
         -1,
         {"VTEST_FSIZE_LINES=195"},
         "processing line:    100 of    210\rError: cannot write data\n"},
    };
    const int procs = omp_get_num_procs();
    for (const auto &c : cases) {
        TempDir d;
        write_inputs(d, c.az_bytes);
        auto one = child(d, 1, 0, c.env);
        EXPECT_EQ(one.status, 1) << c.what;
        EXPECT_EQ(one.err, c.err) << c.what;
        EXPECT_NE(one.out.find("azpos_off: 12.500000"), std::string::npos) << c.what << ": the echo\n" << one.out;
        const struct {
            int threads, cores;
        } teams[] = {{procs, 0}, {2 * procs, 0}, {0, 2}};
        for (const auto &t : teams) {
            auto many = child(d, t.threads, t.cores, c.env);
            const std::string where =
                std::string(c.what) + ", threads " + std::to_string(t.threads) + ", cores " + std::to_string(t.cores);
            EXPECT_EQ(many.status, one.status) << where;
            EXPECT_EQ(many.err, one.err) << where;
            EXPECT_EQ(many.out, one.out) << where;
        }
    }
}
