// interferogram: reference times the conjugate of the secondary, multilooked
// as look multilooks the one-look interferogram; the secondary in an input
// form; the same bytes on any team; the phase the simulator's truth
// predicts for a simulated pair.
#include "thread_runs.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <omp.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cd = std::complex<double>;
constexpr double pi = 3.14159265358979323846;

// Speckle of n samples with every `zero_every`-th sample (from `first`) zero.
std::vector<fcomplex> speckle(size_t n, unsigned seed, size_t zero_every = 0, size_t first = 0)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> u(0.0f, 100.0f);
    std::vector<fcomplex> v(n);
    for (auto &x : v)
        x = {u(g), u(g)};
    if (zero_every > 0)
        for (size_t k = first; k < n; k += zero_every)
            v[k] = {0.0f, 0.0f};
    return v;
}

// A line offset meaning lines without gaps.
constexpr int64_t plain = INT64_MIN;

void call(const std::string &ref, const std::string &sec, const std::string &out, int nrg, int naz, int rl, int al,
          int byteorder = 0, int64_t imageoffset = 0, int64_t lineoffset = plain)
{
    interferogram(ref.c_str(), sec.c_str(), out.c_str(), nrg, naz, rl, al, byteorder, imageoffset,
                  lineoffset == plain ? 8 * static_cast<int64_t>(nrg) : lineoffset);
}

bool same_bits(const fcomplex &a, const fcomplex &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

// By hand: (1 + 2i) conj(3 - i) = (1 + 2i)(3 + i) = 1 + 7i; a window of
// (1 + 7i), a zero reference sample and (2 - 4i) ((2i) conj(-2 + i) = 2i
// (-2 - i) = 2 - 4i) has the mean (1.5 + 1.5i) of its two products.
TEST(Interferogram, WindowsAverageTheirNonZeroProducts)
{
    vtest::TempDir d;
    vtest::write_raw(d / "r", std::vector<fcomplex>{{1, 2}, {0, 0}, {0, 2}, {5, 5}});
    vtest::write_raw(d / "s", std::vector<fcomplex>{{3, -1}, {7, 7}, {-2, 1}, {0, 0}});
    auto r = vtest::run_child([&] { call(d / "r", d / "s", d / "one", 4, 1, 1, 1); });
    ASSERT_EQ(r.status, 0) << r.err;
    auto one = vtest::read_raw<fcomplex>(d / "one");
    ASSERT_EQ(one.size(), 4u);
    EXPECT_TRUE(same_bits(one[0], {1, 7}) && same_bits(one[1], {0, 0}) && same_bits(one[2], {2, -4}) &&
                same_bits(one[3], {0, 0}));
    r = vtest::run_child([&] { call(d / "r", d / "s", d / "three", 4, 1, 3, 1); });
    ASSERT_EQ(r.status, 0) << r.err;
    auto three = vtest::read_raw<fcomplex>(d / "three");
    ASSERT_EQ(three.size(), 1u); // the fourth sample is in no window
    EXPECT_TRUE(same_bits(three[0], {1.5f, 1.5f}));
    EXPECT_EQ(r.err, "processing line:      1 of      1\n");
    EXPECT_EQ(r.out, "reference file: " + d / "r" + "\nsecondary file: " + d / "s" + "\noutput file: " + d / "three" +
                         "\nfile width: 4, file length: 1\nrange looks: 3, azimuth looks: 1\n"
                         "input form of the secondary:\ninputfile byte order: little endian\n"
                         "input file image offset [byte]: 0\ninput file line offset [byte]: 32\n\n");
}

// The one-look interferogram is cmul(r, cconj(s)) sample for sample (a
// zero product stored as +0), and the multilooked one is what look makes
// of it, bit for bit, with zeros of either image in the windows. A
// secondary in an input form (big-endian, header, line trailers) gives
// the bytes of the plain one.
TEST(Interferogram, IsLookOfTheOneLookProductAndReadsTheSecondaryInItsForm)
{
    vtest::TempDir d;
    const int nrg = 37, naz = 23, rl = 4, al = 3;
    const auto ref = speckle(static_cast<size_t>(nrg) * naz, 1, 13, 2);
    const auto sec = speckle(static_cast<size_t>(nrg) * naz, 2, 11, 5);
    vtest::write_raw(d / "ref", ref);
    vtest::write_raw(d / "sec", sec);
    // Big-endian, a header of 24 bytes, 40 bytes behind every line but the last.
    std::string form(24, 'h');
    const std::string be = vtest::big_endian_bytes(sec);
    for (int i = 0; i < naz; ++i)
        form += be.substr(static_cast<size_t>(8 * nrg * i), 8 * nrg) + (i + 1 < naz ? std::string(40, 't') : "");
    vtest::write_file(d / "sec.form", form);

    auto r = vtest::run_child([&] {
        call(d / "ref", d / "sec", d / "one", nrg, naz, 1, 1);
        call(d / "ref", d / "sec", d / "ml", nrg, naz, rl, al);
        call(d / "ref", d / "sec.form", d / "ml.form", nrg, naz, rl, al, 1, 24, 8 * nrg + 40);
        look((d / "one").c_str(), (d / "look").c_str(), nrg, rl, al, 4, 0, 1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    auto one = vtest::read_raw<fcomplex>(d / "one");
    ASSERT_EQ(one.size(), ref.size());
    for (size_t k = 0; k < one.size(); ++k) {
        fcomplex p = cmul(ref[k], cconj(sec[k]));
        if (p.re == 0.0f && p.im == 0.0f)
            p = {0.0f, 0.0f};
        ASSERT_TRUE(same_bits(one[k], p)) << k;
    }
    const std::string ml = vtest::read_file(d / "ml");
    EXPECT_EQ(ml.size(), static_cast<size_t>(8 * (nrg / rl) * (naz / al)));
    EXPECT_TRUE(ml == vtest::read_file(d / "look"));
    EXPECT_TRUE(ml == vtest::read_file(d / "ml.form"));
}

// In a fresh process: the call on the files of the working directory.
VTEST_CHILD_CALL(interferogram_call)
{
    thread_runs::limit_file_size(4000);
    call("ref", "sec", "out", 1000, 700, std::atoi(std::getenv("VTEST_RL")), std::atoi(std::getenv("VTEST_AL")));
}

// Rounds of lines on every team give the same bytes as one thread; an
// image that ends early and a write that fails end the run after the same
// lines and texts on every team.
TEST(Interferogram, EveryTeamGivesTheSameBytesAndTexts)
{
    vtest::TempDir d;
    const int nrg = 1000, naz = 700;
    const auto ref = speckle(static_cast<size_t>(nrg) * naz, 3, 17),
               sec = speckle(static_cast<size_t>(nrg) * naz, 4, 19);
    vtest::write_raw(d / "ref", ref);
    vtest::write_raw(d / "sec", sec);
    for (const auto &[rl, al] : {std::pair{1, 1}, std::pair{3, 5}}) {
        omp_set_num_threads(1);
        call(d / "ref", d / "sec", d / "one", nrg, naz, rl, al);
        const std::string one = vtest::read_file(d / "one");
        ASSERT_EQ(one.size(), static_cast<size_t>(8 * (nrg / rl) * (naz / al)));
        for (int n : vtest::thread_counts()) {
            omp_set_num_threads(n);
            call(d / "ref", d / "sec", d / "many", nrg, naz, rl, al);
            EXPECT_TRUE(vtest::read_file(d / "many") == one) << n << " threads, looks " << rl << " x " << al;
        }
        const std::vector<std::string> env = {"VTEST_RL=" + std::to_string(rl), "VTEST_AL=" + std::to_string(al)};
        auto r = thread_runs::child("interferogram_call", d.path(), 0, 2, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vtest::read_file(d / "out") == one) << "two-CPU mask";
    }

    // Either image ends inside line 533: with 5 azimuth looks output line
    // 105 is the last whole one.
    for (const bool short_reference : {false, true}) {
        vtest::TempDir e;
        const auto cut = [&](const std::vector<fcomplex> &v, bool is_short) {
            return is_short ? std::vector<fcomplex>(v.begin(), v.begin() + nrg * 533 + nrg / 2) : v;
        };
        vtest::write_raw(e / "ref", cut(ref, short_reference));
        vtest::write_raw(e / "sec", cut(sec, !short_reference));
        thread_runs::expect_same_failure("interferogram_call", e.path(), {"VTEST_RL=1", "VTEST_AL=5"},
                                         "processing line:    100 of    140\rError: cannot read data\n");
        EXPECT_EQ(vtest::file_size(e / "out"), 8 * nrg * 106) << (short_reference ? "reference" : "secondary");
    }
    // The output may grow to 444.5 lines.
    thread_runs::expect_same_failure("interferogram_call", d.path(),
                                     {"VTEST_RL=1", "VTEST_AL=1", "VTEST_FSIZE_LINES=889"},
                                     "processing line:    100 of    700\rprocessing line:    200 of    700\r"
                                     "processing line:    300 of    700\rprocessing line:    400 of    700\r"
                                     "Error: cannot write data\n");
}

TEST(Interferogram, RefusesSizesThatLeaveNoOutput)
{
    vtest::TempDir d;
    vtest::write_raw(d / "ref", speckle(24, 5));
    vtest::write_raw(d / "sec", speckle(24, 6));
    const struct {
        int nrg, naz, rl, al;
        int64_t lineoffset;
        const char *err;
    } cases[] = {
        {0, 4, 1, 1, 48, "Error: image sizes must be at least 1 (nrg 0, naz 4)\n"},
        {6, 4, 0, 1, 48, "Error: looks must be at least 1\n"},
        {6, 4, 7, 1, 48, "Error: range looks larger than the samples per line\n"},
        {6, 4, 1, 5, 48, "Error: azimuth looks larger than the lines of the image\n"},
        {6, 4, 1, 1, -8, "lineoffset offset must be >= 0\n"},
    };
    for (const auto &c : cases) {
        auto r = vtest::run_child(
            [&] { call(d / "ref", d / "sec", d / "out", c.nrg, c.naz, c.rl, c.al, 0, 0, c.lineoffset); });
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    auto r = vtest::run_child([&] { call(d / "ref", d / "sec", d / "sec", 6, 4, 1, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: output file " + d / "sec" + " is the input file " + d / "sec" + "\n");
}

// An image may have up to INT_MAX lines: a file that ends earlier ends the
// call after the output lines it holds, as any short file does, also where
// the last round of lines would reach past INT_MAX (it used to wrap and
// never end).
TEST(Interferogram, AShortFileEndsACallOfIntMaxLines)
{
    vtest::TempDir d;
    vtest::write_raw(d / "ref", speckle(12 * 4, 7, 5));
    vtest::write_raw(d / "sec", speckle(12 * 4, 8, 7));
    auto whole = vtest::run_child([&] { call(d / "ref", d / "sec", d / "whole", 12, 4, 12, 1); });
    ASSERT_EQ(whole.status, 0) << whole.err;
    auto r = vtest::run_child([&] {
        alarm(30);
        call(d / "ref", d / "sec", d / "long", 12, INT_MAX, 12, 1);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot read data\n");
    EXPECT_EQ(vtest::file_size(d / "long"), 8 * 4);
    EXPECT_TRUE(vtest::read_file(d / "long") == vtest::read_file(d / "whole"));
}

namespace {

int run_host(const std::string &args, const std::string &log)
{
    std::string cmd = std::string(VARNOLT_CLI) + " " + args + " >" + log + " 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string coefficients(const nlohmann::json &c)
{
    std::string s;
    for (const auto &x : c) {
        char b[64];
        std::snprintf(b, sizeof b, "%.9g", x.get<double>());
        s += (s.empty() ? "" : ",") + std::string(b);
    }
    return s;
}

// The phase of reference x conj(secondary) at the carrier, at a global
// reference position, by the phase model scene.json states.
double true_phase(const nlohmann::json &m, double line, double sample)
{
    auto v = [&](const char *k) { return m[k].get<double>(); };
    const double dy = line - v("hill_line"), dx = sample - v("hill_sample");
    double p = v("nd0") + v("nd_range") * sample + v("nd_azimuth") * line +
               v("hill_amp") * std::exp(-(dy * dy / (2 * v("hill_sigma_lines") * v("hill_sigma_lines")) +
                                          dx * dx / (2 * v("hill_sigma_samples") * v("hill_sigma_samples"))));
    if (m["dispersive"].get<bool>())
        p += v("d0") + v("d_range") * sample + v("d_azimuth") * line;
    return p;
}

double wrap(double p) { return p - 2 * pi * std::floor((p + pi) / (2 * pi)); }

} // namespace

// A simulated pair (varnolt simulate), the secondary resampled onto the
// reference grid (varnolt resamp with the scene's offset polynomials): the
// multilooked interferogram's phase is the phase model of the scene, to
// the precision its noise allows.
TEST(Interferogram, HasThePhaseOfTheSimulatedScene)
{
    vtest::TempDir d;
    const std::string log = d / "log";
    ASSERT_EQ(run_host("simulate -q --subswaths 1 -o " + d.path(), log), 0) << vtest::read_file(log);
    std::ifstream f(d / "scene.json");
    const auto scene = nlohmann::json::parse(f);
    const auto &sw = scene["subswaths"][0];
    const int nrg = sw["nrg"], naz = sw["naz"], rg0 = sw["rg0"], az0 = sw["az0"];
    const std::string resamp_args =
        "resamp -i " + d / sw["secondary"]["file"].get<std::string>() + " -o " + d / "rsec.slc" + " -w " +
        std::to_string(nrg) + " --prf " + std::to_string(scene["radar"]["prf_hz"].get<double>()) +
        " --doppler=" + coefficients(sw["secondary"]["dopcoeff"]) + " --range-poly=" + coefficients(sw["rgcoef"]) +
        " --azimuth-poly=" + coefficients(sw["azcoef"]);
    ASSERT_EQ(run_host(resamp_args, log), 0) << vtest::read_file(log);

    const int rl = 4, al = 16;
    const std::string ref = d / sw["reference"]["file"].get<std::string>();
    auto r = vtest::run_child([&] { call(ref, d / "rsec.slc", d / "ifg", nrg, naz, rl, al); });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto z = vtest::read_raw<std::complex<float>>(d / "ifg");
    const int w = nrg / rl;
    ASSERT_EQ(z.size(), static_cast<size_t>(w) * (naz / al));
    cd mean = 0;
    std::vector<double> res;
    for (size_t k = 0; k < z.size(); ++k) {
        if (z[k] == std::complex<float>(0, 0))
            continue;
        // The window's centre in global reference coordinates.
        const double line = az0 + static_cast<double>(k / w) * al + 0.5 * (al - 1);
        const double sample = rg0 + static_cast<double>(k % w) * rl + 0.5 * (rl - 1);
        res.push_back(wrap(std::arg(cd(z[k])) - true_phase(scene["phase_model"], line, sample)));
        mean += std::polar(1.0, res.back());
    }
    ASSERT_GT(res.size(), z.size() * 9 / 10);
    double ss = 0;
    for (double x : res)
        ss += std::pow(wrap(x - std::arg(mean)), 2);
    // The phase model spans several cycles over the image; what is left is
    // the noise of 64 looks of a pair whose bursts overlap in part.
    EXPECT_LT(std::abs(std::arg(mean)), 0.03);
    EXPECT_LT(std::sqrt(ss / res.size()), 0.35);
}
