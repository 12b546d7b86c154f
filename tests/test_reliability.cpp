// Reliability: no input destroyed by an output that is the same file, full
// disks reported as write failures, and processors on several host threads
// at once giving the results they give one after another.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

TEST(NoInputDestroyed, LookRefusesAnOutputThatIsTheInput)
{
    TempDir d;
    std::vector<float> img(64);
    for (size_t k = 0; k < img.size(); ++k)
        img[k] = float(k) - 7.5f;
    vtest::write_raw(d / "in", img);
    const std::string before = vtest::read_file(d / "in");
    ASSERT_EQ(link((d / "in").c_str(), (d / "hard").c_str()), 0);
    ASSERT_EQ(symlink((d / "in").c_str(), (d / "soft").c_str()), 0);
    ASSERT_EQ(symlink("in", (d / "relative").c_str()), 0);

    struct Case {
        std::string input, output;
    };
    for (const Case &c :
         {Case{d / "in", d / "in"}, Case{d / "in", d / "hard"}, Case{d / "in", d / "soft"},
          Case{d / "soft", d / "hard"}, Case{d / "in", d.path() + "/./in"}, Case{d / "in", d / "relative"}}) {
        auto r = run_child([&] { look(c.input.c_str(), c.output.c_str(), 8, 2, 2, 2, 0, 1); });
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: output file " + c.output + " is the input file " + c.input + "\n");
        EXPECT_EQ(vtest::read_file(d / "in"), before) << c.output;
    }
    // The same name seen from another working directory.
    auto r = run_child([&] { look("in", (d / "in").c_str(), 8, 2, 2, 2, 0, 1); }, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(vtest::read_file(d / "in"), before);
}

TEST(FullDisk, LookReportsAWriteFailure)
{
    TempDir d;
    // Small records: the two output lines stay in the stream's buffer, so the
    // failure shows only at the checked close, after the last progress line.
    vtest::write_raw(d / "small", std::vector<float>(4 * 4, 1.0f));
    auto r = run_child([&] { look((d / "small").c_str(), "/dev/full", 4, 2, 2, 2, 0, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "processing line:      2 of      2\nError: cannot write data\n");

    // Large records: the first write of one output line fails at once.
    vtest::write_raw(d / "large", std::vector<fcomplex>(200000 * 2, fcomplex{1, 2}));
    r = run_child([&] { look((d / "large").c_str(), "/dev/full", 200000, 1, 1, 4, 0, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: cannot write data\n");
}

// One processor call of the concurrency test: it writes its inputs into a
// directory, runs there, and names the outputs to compare.
struct Call {
    const char *name;
    std::function<void(const std::string &dir)> make_inputs;
    std::function<void(const std::string &dir)> run;
    std::vector<std::string> outputs;
};

std::vector<float> random_floats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (auto &x : v)
        x = rng() % 7 == 0 ? 0.0f : u(rng);
    return v;
}

// Every processor of the library gets an entry here.
std::vector<Call> calls()
{
    auto look_call = [](const char *name, int64_t nrg, int rglooks, int azlooks, int type, int squares, int mean,
                        size_t floats) {
        return Call{
            name,
            [=](const std::string &dir) { vtest::write_raw(dir + "/" + name + ".in", random_floats(floats, 7)); },
            [=](const std::string &dir) {
                look((dir + "/" + name + ".in").c_str(), (dir + "/" + name + ".out").c_str(), nrg, rglooks, azlooks,
                     type, squares, mean);
            },
            {std::string(name) + ".out"}};
    };
    // A complex image of nrg x naz random samples named NAME.in.
    auto image = [](const char *name, int nrg, int naz, unsigned seed) {
        return [=](const std::string &dir) {
            vtest::write_raw(dir + "/" + name + ".in", random_floats(2 * static_cast<size_t>(nrg) * naz, seed));
        };
    };
    auto in = [](const std::string &dir, const char *name) { return dir + "/" + name + ".in"; };
    auto out = [](const std::string &dir, const char *name, const char *suffix = ".out") {
        return dir + "/" + name + suffix;
    };
    static const float ka[4] = {-2000.0f, 0.01f, 0.0f, 0.0f};
    static const float dc1[4] = {10.0f, 0.0f, 0.0f, 0.0f};
    static const float dc2[4] = {-20.0f, 0.0f, 0.0f, 0.0f};
    // extract_burst is not in the table: it writes its log under a fixed name
    // into the working directory, which all threads of a process share.
    return {
        look_call("look_fcomplex", 501, 5, 2, 4, 0, 1, 2 * 501 * 300),
        look_call("look_float_rms", 777, 3, 4, 2, 1, 1, 777 * 200),
        look_call("look_double_power", 300, 2, 3, 3, 2, 0, 300 * 200),
        Call{"rg_filter",
             image("rg_filter", 700, 40, 11),
             [=](const std::string &dir) {
                 std::string a = out(dir, "rg_filter", ".lo"), b = out(dir, "rg_filter", ".hi");
                 const char *names[2] = {a.c_str(), b.c_str()};
                 const float bw[2] = {0.4f, 0.4f}, fc[2] = {-0.25f, 0.25f};
                 rg_filter(in(dir, "rg_filter").c_str(), 700, 40, 2, names, bw, fc, 33, 256, 1.0f, 0, 0.0f, 0, 0,
                           8 * 700);
             },
             {"rg_filter.lo", "rg_filter.hi"}},
        Call{"resamp",
             image("resamp", 120, 90, 12),
             [=](const std::string &dir) {
                 const float dop[4] = {300.0f, 0.5f, 0.0f, 0.0f};
                 const float rg[10] = {0.3f, 0.001f, 0.002f, 0, 0, 0, 0, 0, 0, 0};
                 const float az[10] = {-0.4f, 0.0f, 0.003f, 0, 0, 0, 0, 0, 0, 0};
                 resamp(in(dir, "resamp").c_str(), out(dir, "resamp").c_str(), "fake", "fake", 120, 90, 120, 90,
                        1700.0f, dop, rg, az, 0.0f, 0, 0, 8 * 120, 0);
             },
             {"resamp.out"}},
        Call{"mbf",
             image("mbf", 24, 600, 13),
             [=](const std::string &dir) {
                 mbf(in(dir, "mbf").c_str(), out(dir, "mbf").c_str(), 24, 600, 1700.0f, 0.8f, 80.0f, 120.0f, 10.0f,
                     30.0f, ka, dc1, dc2, 0, 0, 8 * 24);
             },
             {"mbf.out"}},
        Call{"mosaicsubswath",
             [=](const std::string &dir) {
                 image("mosaic_a", 300, 50, 14)(dir);
                 image("mosaic_b", 300, 50, 15)(dir);
             },
             [=](const std::string &dir) {
                 std::string a = in(dir, "mosaic_a"), b = in(dir, "mosaic_b");
                 const char *files[2] = {a.c_str(), b.c_str()};
                 const int nrgin[2] = {300, 300}, nrgoff[2] = {0, -250}, nazoff[2] = {0, -3}, ovflag[1] = {4};
                 const float phc[2] = {0.0f, 0.7f};
                 mosaicsubswath(out(dir, "mosaic").c_str(), 560, 60, 5, 1, 2, files, nrgin, nrgoff, nazoff, phc,
                                ovflag);
             },
             {"mosaic.out"}},
    };
}

TEST(ConcurrentHosts, ProcessorsOnSeveralThreadsGiveTheSequentialResults)
{
    // Everything in one child, so that a processor's failure cannot end the test program.
    auto r = run_child([] {
        TempDir root;
        const auto table = calls();
        // One after another.
        const std::string seq = root / "sequential";
        mkdir(seq.c_str(), 0755);
        std::vector<std::string> expected;
        for (const Call &c : table) {
            c.make_inputs(seq);
            c.run(seq);
            for (const auto &o : c.outputs)
                expected.push_back(vtest::read_file(seq + "/" + o));
        }
        // The same calls at once, each thread in its own directory.
        const int nthreads = 6;
        std::vector<std::string> dirs;
        for (int t = 0; t < nthreads; ++t) {
            dirs.push_back(root / ("thread" + std::to_string(t)));
            mkdir(dirs.back().c_str(), 0755);
            for (const Call &c : table)
                c.make_inputs(dirs.back());
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread starts at another call, so that different processors overlap.
                for (size_t k = 0; k < table.size(); ++k)
                    table[(k + t) % table.size()].run(dirs[t]);
            });
        for (auto &th : threads)
            th.join();
        for (int t = 0; t < nthreads; ++t) {
            size_t e = 0;
            for (const Call &c : table)
                for (const auto &o : c.outputs)
                    if (vtest::read_file(dirs[t] + "/" + o) != expected[e++])
                        std::fprintf(stderr, "thread %d: %s differs\n", t, o.c_str());
        }
    });
    EXPECT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find(" differs"), std::string::npos) << r.err;
}

} // namespace
