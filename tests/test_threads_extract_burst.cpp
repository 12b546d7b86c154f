// extract_burst on any number of threads: the same burst files and log as
// on one, under a two-CPU mask too, and a failure in the middle of the run
// gives the same texts, log and status whatever the team.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <omp.h>
#include <random>
#include <string>
#include <vector>

using vtest::TempDir;

namespace {

// 1000 range samples: tiles of 8 to 32 columns give every team, up to
// twice the CPUs, several tiles, the last one partial. The timing is the
// small case of the other tests (two bursts in 420 lines, blocks of about
// 300 lines), with an FM rate and a Doppler centroid that change along the
// line, so that every column has its own filter and extent.
struct Case {
    const char *what;
    float nbg, offset;
    float ka[4], dc[4];
};
const Case cases[] = {
    // whole-line cycle, output lines on block lines: deramp rows reused
    // by the second burst, reramps taken from them
    {"whole-line cycle", 80.0f, 0.0f, {-2048.0f, -0.4f, 0.0f, 0.0f}, {300.0f, 0.05f, 0.0f, 0.0f}},
    // fractional cycle and offset: every phasor made anew; one filter for
    // all columns
    {"fractional cycle", 80.3f, 0.25f, {-2048.0f, 0.0f, 0.0f, 0.0f}, {300.0f, 0.0f, 0.0f, 0.0f}},
};
constexpr int nrg = 1000, naz = 420;

void write_input(const TempDir &d, int lines)
{
    std::mt19937 g(9);
    std::normal_distribution<float> nd(0.0f, 100.0f);
    std::vector<fcomplex> v(static_cast<size_t>(nrg) * lines);
    for (auto &x : v)
        x = fcomplex{nd(g), nd(g)};
    vtest::write_raw(d / "in.slc", v);
}

void call(const Case &c)
{
    extract_burst("in.slc", "p", nrg, naz, 1024.0f, 0.119140625f, 20.0f, c.nbg, 10.0f, c.ka, c.dc, 1.0f, c.offset, 0, 0,
                  8 * nrg);
}

// The log and every burst file of the directory, in name order.
std::vector<std::pair<std::string, std::string>> outputs(const TempDir &d)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &e : std::filesystem::directory_iterator(d.path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("p_", 0) == 0 || n == "extract_burst.txt")
            files.emplace_back(n, e.is_regular_file() ? vtest::read_file(e.path().string()) : "(not a file)");
    }
    std::sort(files.begin(), files.end());
    return files;
}

void clear_outputs(const TempDir &d)
{
    for (const auto &f : outputs(d))
        std::filesystem::remove(d / f.first);
}

vtest::ChildResult child(const TempDir &d, int case_index, int threads, int cores)
{
    vtest::ProgramRun how;
    how.cwd = d.path();
    how.threads = threads;
    how.cores = cores;
    how.env = {"VTEST_CASE=" + std::to_string(case_index)};
    return vtest::run_child_call("extract_burst_call", how);
}

} // namespace

// In a fresh process, in the working directory: the case VTEST_CASE.
VTEST_CHILD_CALL(extract_burst_call) { call(cases[std::atoi(std::getenv("VTEST_CASE"))]); }

TEST(ExtractBurstThreads, EveryThreadCountAndATwoCpuMaskGiveTheSameFiles)
{
    for (int k = 0; k < 2; ++k) {
        const Case &c = cases[k];
        TempDir d;
        write_input(d, naz);
        const std::string cwd = std::filesystem::current_path().string();
        std::filesystem::current_path(d.path());
        omp_set_num_threads(1);
        call(c);
        const auto one = outputs(d);
        ASSERT_EQ(one.size(), 3u) << c.what << ": the log and two bursts";
        for (int n : vtest::thread_counts()) {
            clear_outputs(d);
            omp_set_num_threads(n);
            call(c);
            EXPECT_TRUE(outputs(d) == one) << c.what << ", " << n << " threads";
        }
        std::filesystem::current_path(cwd);

        clear_outputs(d);
        auto r = child(d, k, 0, 2);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(outputs(d) == one) << c.what << ", two-CPU mask";
    }
}

// A short input (the second block runs past its end) and a second burst
// file that cannot be created: the same message, status, log and files on
// one thread and on many.
TEST(ExtractBurstThreads, AFailureInTheMiddleGivesTheSameTextsOnAnyTeam)
{
    struct Failure {
        const char *what;
        int lines; // of the input
        bool blocked;
        std::string err;
    } failures[] = {
        {"short input", 400, false, "Error: cannot read data\n"},
        {"second burst file blocked", naz, true, "Error: cannot open file: p_02.slc\n"},
    };
    const int procs = omp_get_num_procs();
    for (const auto &f : failures) {
        TempDir d;
        write_input(d, f.lines);
        const struct {
            int threads, cores;
        } teams[] = {{1, 0}, {procs, 0}, {2 * procs, 0}, {0, 2}};
        std::vector<std::pair<std::string, std::string>> first;
        for (const auto &t : teams) {
            clear_outputs(d);
            if (f.blocked)
                std::filesystem::create_directory(d / "p_02.slc");
            auto r = child(d, 0, t.threads, t.cores);
            const std::string where =
                std::string(f.what) + ", threads " + std::to_string(t.threads) + ", cores " + std::to_string(t.cores);
            EXPECT_EQ(r.status, 1) << where;
            EXPECT_EQ(r.err, f.err) << where;
            EXPECT_EQ(r.out, "") << where;
            const auto files = outputs(d);
            if (first.empty())
                first = files;
            EXPECT_TRUE(files == first) << where;
            EXPECT_NE(vtest::read_file(d / "extract_burst.txt").find("extracting burst   2\n"), std::string::npos)
                << where;
        }
    }
}
