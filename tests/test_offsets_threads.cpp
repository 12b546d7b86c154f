// offsets on any number of threads gives the same bytes: the window table,
// the fit, the residual offset files, standard output and standard error,
// with OMP_NUM_THREADS 1, 2, 3, the CPUs and twice that, and under a mask of
// two CPUs, each call in a fresh process of this program.
#include "offsets_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace offsets_test;
using vtest::TempDir;

namespace {

constexpr int nx = 384, ny = 320;

// 143 windows (13 x 11): tasks of 16, 12, ..., 1 windows as the thread
// count grows, rows that end in a partial task.
Call probe_call(int coherent)
{
    Call c = pair_of(nx, ny);
    c.slc1 = "../ref";
    c.slc2 = "../sec";
    c.wsrg = c.wsaz = 24;
    c.srg = c.saz = 3;
    c.nwrg = 13;
    c.nwaz = 11;
    c.rg0[0] = 1.0f;
    c.coherent = coherent;
    c.nterms = 6;
    c.nsigma = 2.5f;
    c.coh_min = 0.5f;
    const std::string mode = coherent ? "complex" : "amplitude";
    c.rgoff = mode + ".rg";
    c.azoff = mode + ".az";
    c.verbose = 1;
    return c;
}

// The call of the mode in OFFSETS_MODE, in the working directory: its
// table and fit into files there; "unreadable" makes every read fail.
VTEST_CHILD_CALL(offsets_probe)
{
    const std::string mode = std::getenv("OFFSETS_MODE");
    Call c = probe_call(mode == "amplitude" ? 0 : 1);
    if (mode == "unreadable")
        c.slc2 = "/dev/null"; // not a regular file, so its length is not known: every read ends early
    std::vector<offsets_window> w(static_cast<size_t>(c.nwrg) * static_cast<size_t>(c.nwaz));
    offsets_fit f{};
    call_offsets(c, w.data(), &f);
    vtest::write_raw(mode + ".table", w);
    vtest::write_raw(mode + ".fit", std::vector<offsets_fit>{f});
}

vtest::ChildResult probe(const std::string &dir, int threads, int cores, const std::string &mode)
{
    vtest::ProgramRun how;
    how.cwd = dir;
    how.threads = threads;
    how.cores = cores;
    how.env = {"OFFSETS_MODE=" + mode};
    return vtest::run_child_call("offsets_probe", how);
}

void write_inputs(const TempDir &d)
{
    auto dx = [](double x, double y) { return -(1.3 + 1.0e-3 * x - 5.0e-4 * y); };
    auto e = [](double y) { return 0.6 - 1.0e-3 * y; };
    const scene::Spectrum a = scene::speckle(nx, ny, 0.8, 0.75, 71), b = scene::speckle(nx, ny, 0.8, 0.75, 72);
    std::vector<scene::cf> ref = scene::image(a), sec = scene::range_warp(scene::mix(a, 0.8, b, 0.6), dx, e);
    std::fill(ref.begin() + 150 * nx, ref.begin() + 170 * nx, scene::cf(0.0f, 0.0f)); // a gap
    vtest::write_raw(d / "ref", scene::as_fcomplex(ref));
    vtest::write_raw(d / "sec", scene::as_fcomplex(sec));
}

TEST(OffsetsThreads, SameBytesOnAnyNumberOfThreads)
{
    TempDir d;
    write_inputs(d);
    struct Run {
        std::string name;
        int threads, cores;
    };
    std::vector<Run> runs;
    for (int t : vtest::thread_counts())
        runs.push_back(Run{"threads" + std::to_string(t), t, 0});
    runs.push_back(Run{"cores2", 0, 2});
    for (const char *mode : {"amplitude", "complex"}) {
        SCOPED_TRACE(mode);
        std::vector<vtest::ChildResult> texts;
        for (const Run &r : runs) {
            mkdir((d / r.name).c_str(), 0755);
            texts.push_back(probe(d / r.name, r.threads, r.cores, mode));
            ASSERT_EQ(texts.back().status, 0) << r.name << ": " << texts.back().err;
        }
        for (const std::string f : {".table", ".fit", ".rg", ".az"}) {
            const std::string one = vtest::read_file(d / (runs[0].name + "/" + mode + f));
            EXPECT_GT(one.size(), 0u);
            for (size_t k = 1; k < runs.size(); ++k)
                EXPECT_TRUE(vtest::read_file(d / (runs[k].name + "/" + mode + f)) == one)
                    << mode << f << " differs with " << runs[k].name;
        }
        for (size_t k = 1; k < runs.size(); ++k) {
            EXPECT_EQ(texts[k].out, texts[0].out) << runs[k].name;
            EXPECT_EQ(texts[k].err, texts[0].err) << runs[k].name;
        }
        // Every thread count had windows to measure, some missing and kept.
        const auto table = vtest::read_raw<offsets_window>(d / (runs[0].name + "/" + mode + ".table"));
        int kept = 0, missing = 0;
        for (const offsets_window &w : table) {
            kept += w.flag == OFFSETS_KEPT;
            missing += w.flag == OFFSETS_MISSING;
        }
        EXPECT_GT(kept, 90);
        EXPECT_GT(missing, 5);
    }
}

TEST(OffsetsThreads, AReadFailureEndsTheSameWayOnAnyNumberOfThreads)
{
    TempDir d;
    write_inputs(d);
    mkdir((d / "run").c_str(), 0755);
    const vtest::ChildResult one = probe(d / "run", 1, 0, "unreadable");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "Error: cannot read data\n");
    for (int t : vtest::thread_counts()) {
        const vtest::ChildResult many = probe(d / "run", t, 0, "unreadable");
        EXPECT_EQ(many.status, 1);
        EXPECT_EQ(many.out, one.out) << t << " threads";
        EXPECT_EQ(many.err, one.err) << t << " threads";
    }
    EXPECT_FALSE(vtest::file_exists(d / "run/complex.rg"));
}

} // namespace
