// coherence: for pairs of known true coherence, the mean estimate is the
// expected value of the sample coherence with its bias at the window's
// number of looks; zeros of either image stay out of the sums; sliding and
// decimated windows match a direct computation; the same bytes on any team.
#include "thread_runs.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <omp.h>
#include <random>
#include <unistd.h>

namespace {

using cd = std::complex<double>;

struct Pair {
    int nrg = 0, naz = 0;
    std::vector<fcomplex> r, s;
};

// s = g r + sqrt(1 - g^2) n with r and n independent circular Gaussian
// samples of unit power: a pair of true coherence g, sample by sample
// independent.
Pair correlated_pair(int nrg, int naz, double g, unsigned seed)
{
    std::mt19937_64 e(seed);
    std::normal_distribution<double> u(0.0, std::sqrt(0.5));
    Pair p{nrg, naz, {}, {}};
    const size_t n = static_cast<size_t>(nrg) * naz;
    p.r.resize(n);
    p.s.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const cd r(u(e), u(e)), w(u(e), u(e));
        const cd s = g * r + std::sqrt(1 - g * g) * w;
        p.r[k] = {static_cast<float>(r.real()), static_cast<float>(r.imag())};
        p.s[k] = {static_cast<float>(s.real()), static_cast<float>(s.imag())};
    }
    return p;
}

// E|d| of the sample coherence magnitude d of N independent looks of a
// pair of coherence g (Touzi, Lopes, Bruniquel and Vachon, IEEE TGRS 37,
// 1999):
//   E|d| = Gamma(N) Gamma(3/2) / Gamma(N + 1/2)
//          * 3F2(3/2, N, N; N + 1/2, 1; g^2) * (1 - g^2)^N,
// the hypergeometric series summed until its terms no longer count.
double expected_coherence(double g, int N)
{
    const double z = g * g;
    double sum = 0.0, term = 1.0;
    for (int k = 0; k < 100000; ++k) {
        sum += term;
        if (k > 10 && term < 1e-17 * sum)
            break;
        term *= (1.5 + k) * (N + k) * (N + k) / ((N + 0.5 + k) * (1.0 + k)) * z / (k + 1.0);
    }
    return std::exp(std::lgamma(N) + std::lgamma(1.5) - std::lgamma(N + 0.5)) * sum * std::pow(1 - z, N);
}

// The coherence of one window by its definition, in double precision:
// pairs with a zero sample (both parts zero) left out, NaN when a counted
// pair is not finite, 0 without a counted pair.
float direct_window(const Pair &p, int l0, int l1, int c0, int c1)
{
    cd z = 0;
    double p1 = 0, p2 = 0;
    int n = 0;
    bool bad = false;
    for (int i = l0; i < l1; ++i)
        for (int j = c0; j < c1; ++j) {
            const fcomplex a = p.r[static_cast<size_t>(i) * p.nrg + j], b = p.s[static_cast<size_t>(i) * p.nrg + j];
            if ((a.re == 0 && a.im == 0) || (b.re == 0 && b.im == 0))
                continue;
            const cd x(a.re, a.im), y(b.re, b.im);
            if (!std::isfinite(std::norm(x)) || !std::isfinite(std::norm(y)))
                bad = true;
            z += x * std::conj(y);
            p1 += std::norm(x);
            p2 += std::norm(y);
            ++n;
        }
    if (bad)
        return NAN;
    if (n == 0)
        return 0.0f;
    return static_cast<float>(std::min(1.0, std::abs(z) / std::sqrt(p1 * p2)));
}

// Sliding windows (odd sizes) centred on every sample, clipped at the borders.
std::vector<float> direct_sliding(const Pair &p, int azwin, int rgwin)
{
    std::vector<float> out;
    for (int i = 0; i < p.naz; ++i)
        for (int j = 0; j < p.nrg; ++j)
            out.push_back(direct_window(p, std::max(0, i - azwin / 2), std::min(p.naz, i + azwin / 2 + 1),
                                        std::max(0, j - rgwin / 2), std::min(p.nrg, j + rgwin / 2 + 1)));
    return out;
}

std::vector<float> direct_decimated(const Pair &p, int azwin, int rgwin)
{
    std::vector<float> out;
    for (int i = 0; i + azwin <= p.naz; i += azwin)
        for (int j = 0; j + rgwin <= p.nrg; j += rgwin)
            out.push_back(direct_window(p, i, i + azwin, j, j + rgwin));
    return out;
}

void write_pair(const vtest::TempDir &d, const Pair &p)
{
    vtest::write_raw(d / "ref", p.r);
    vtest::write_raw(d / "sec", p.s);
}

void call(const std::string &dir, const std::string &out, const Pair &p, int azwin, int rgwin, int decimate)
{
    coherence((dir + "/ref").c_str(), (dir + "/sec").c_str(), (dir + "/" + out).c_str(), p.nrg, p.naz, rgwin, azwin,
              decimate, 0, 0, 8 * static_cast<int64_t>(p.nrg));
}

// The coherence the library computes for the pair in d.
std::vector<float> computed(const vtest::TempDir &d, const Pair &p, int azwin, int rgwin, int decimate)
{
    auto r = vtest::run_child([&] { call(d.path(), "coh", p, azwin, rgwin, decimate); });
    EXPECT_EQ(r.status, 0) << r.err;
    return vtest::read_raw<float>(d / "coh");
}

} // namespace

// Pairs of true coherence 0.3, 0.6 and 0.9: the mean estimate over many
// windows of N looks is E|d| at N looks, within four standard errors, and
// at low coherence clearly above the true value (the estimator's bias).
// Sliding windows away from the borders have the same expectation;
// neighbouring windows share samples, so their mean has the standard error
// of about one in azwin x rgwin of them.
TEST(Coherence, MatchesTheExpectationOfTheEstimatorAtItsLooks)
{
    const int nrg = 300, naz = 300;
    for (double g : {0.3, 0.6, 0.9}) {
        vtest::TempDir d;
        const Pair p = correlated_pair(nrg, naz, g, static_cast<unsigned>(1000 * g));
        write_pair(d, p);
        const struct {
            int azwin, rgwin, decimate;
        } windows[] = {{5, 5, 1}, {3, 3, 1}, {3, 5, 0}};
        for (const auto &w : windows) {
            const int N = w.azwin * w.rgwin;
            SCOPED_TRACE("coherence " + std::to_string(g) + ", window " + std::to_string(w.azwin) + " x " +
                         std::to_string(w.rgwin) + (w.decimate ? " decimated" : " sliding"));
            const auto c = computed(d, p, w.azwin, w.rgwin, w.decimate);
            std::vector<double> v;
            if (w.decimate) {
                ASSERT_EQ(c.size(), static_cast<size_t>(nrg / w.rgwin) * (naz / w.azwin));
                v.assign(c.begin(), c.end());
            } else {
                ASSERT_EQ(c.size(), static_cast<size_t>(nrg) * naz);
                for (int i = w.azwin / 2; i < naz - w.azwin / 2; ++i)
                    for (int j = w.rgwin / 2; j < nrg - w.rgwin / 2; ++j)
                        v.push_back(c[static_cast<size_t>(i) * nrg + j]);
            }
            double mean = 0, ss = 0;
            for (double x : v)
                mean += x;
            mean /= v.size();
            for (double x : v)
                ss += (x - mean) * (x - mean);
            const double independent = w.decimate ? v.size() : v.size() / static_cast<double>(N);
            const double se = std::sqrt(ss / (v.size() - 1) / independent);
            const double expected = expected_coherence(g, N);
            EXPECT_NEAR(mean, expected, 4 * se) << "standard error " << se;
            if (g < 0.5) {
                EXPECT_GT(mean - g, 8 * se) << "the bias at " << N << " looks";
            }
        }
    }
}

// The expectation itself where it is known in closed form: without
// coherence Gamma(N) Gamma(3/2) / Gamma(N + 1/2) (0.2995 at 9 looks), and
// 1 at one look, whatever the coherence.
TEST(Coherence, ExpectationOfTheEstimator)
{
    EXPECT_NEAR(expected_coherence(0.0, 9), std::tgamma(9.0) * std::tgamma(1.5) / std::tgamma(9.5), 1e-12);
    EXPECT_NEAR(expected_coherence(0.0, 9), 0.29954, 1e-5);
    EXPECT_NEAR(expected_coherence(0.5, 1), 1.0, 1e-9);
    EXPECT_NEAR(expected_coherence(0.9, 1), 1.0, 1e-9);
}

// Sliding windows of 5 lines x 7 samples (clipped at the borders) and
// decimated windows of 4 x 3 against the definition: samples that are zero
// in either image count for nothing, a region without counted pairs gives 0.
TEST(Coherence, LeavesZerosOfEitherImageOutOfTheSums)
{
    vtest::TempDir d;
    Pair p = correlated_pair(37, 41, 0.7, 7);
    for (size_t k = 3; k < p.r.size(); k += 7)
        p.r[k] = {0.0f, 0.0f};
    for (size_t k = 5; k < p.s.size(); k += 11)
        p.s[k] = {0.0f, -0.0f};
    // Lines 10..19, samples 10..19 of the reference are zero; the
    // secondary's values there change nothing.
    for (int i = 10; i < 20; ++i)
        for (int j = 10; j < 20; ++j) {
            p.r[static_cast<size_t>(i) * p.nrg + j] = {0.0f, 0.0f};
            p.s[static_cast<size_t>(i) * p.nrg + j] = {1e30f, -1e30f};
        }
    write_pair(d, p);
    const auto sliding = computed(d, p, 5, 7, 0), want = direct_sliding(p, 5, 7);
    ASSERT_EQ(sliding.size(), want.size());
    int empty = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(sliding[k], want[k], 2e-6) << "line " << k / p.nrg << ", sample " << k % p.nrg;
        if (want[k] == 0.0f) {
            EXPECT_EQ(sliding[k], 0.0f);
            ++empty;
        }
    }
    EXPECT_EQ(empty, 6 * 4); // windows entirely inside the zero region: lines 12..17, samples 13..16
    const auto dec = computed(d, p, 4, 3, 1), want_dec = direct_decimated(p, 4, 3);
    ASSERT_EQ(dec.size(), want_dec.size());
    for (size_t k = 0; k < want_dec.size(); ++k)
        EXPECT_NEAR(dec[k], want_dec[k], 2e-7) << k;
}

// A NaN sample makes the windows that count it NaN and no other: the
// running sums do not carry it on. A NaN facing a zero is not counted.
TEST(Coherence, ANonFinitePairMakesOnlyItsWindowsNaN)
{
    vtest::TempDir d;
    Pair p = correlated_pair(50, 60, 0.5, 9);
    p.r[static_cast<size_t>(20) * 50 + 30] = {NAN, 1.0f};
    p.r[static_cast<size_t>(40) * 50 + 10] = {NAN, NAN};
    p.s[static_cast<size_t>(40) * 50 + 10] = {0.0f, 0.0f};
    write_pair(d, p);
    const auto c = computed(d, p, 3, 5, 0), want = direct_sliding(p, 3, 5);
    for (int i = 0; i < p.naz; ++i)
        for (int j = 0; j < p.nrg; ++j) {
            const float x = c[static_cast<size_t>(i) * p.nrg + j];
            const bool in = std::abs(i - 20) <= 1 && std::abs(j - 30) <= 2;
            EXPECT_EQ(std::isnan(x), in) << "line " << i << ", sample " << j;
            if (!in) {
                EXPECT_NEAR(x, want[static_cast<size_t>(i) * p.nrg + j], 2e-6);
            }
        }
}

namespace {

const int big_nrg = 1000, big_naz = 700;

} // namespace

// In a fresh process: the call on the files of the working directory.
VTEST_CHILD_CALL(coherence_call)
{
    Pair p{big_nrg, big_naz, {}, {}};
    call(".", "out", p, std::atoi(std::getenv("VTEST_AZWIN")), std::atoi(std::getenv("VTEST_RGWIN")),
         std::atoi(std::getenv("VTEST_DECIMATE")));
}

// Blocks of lines and rounds on every team give the bytes of one thread;
// an image that ends early ends the run after the same lines and texts.
TEST(Coherence, EveryTeamGivesTheSameBytesAndTexts)
{
    vtest::TempDir d;
    const Pair p = correlated_pair(big_nrg, big_naz, 0.6, 11);
    write_pair(d, p);
    const struct {
        int azwin, rgwin, decimate;
    } windows[] = {{7, 5, 0}, {41, 3, 0}, {4, 6, 1}};
    for (const auto &w : windows) {
        const std::string what =
            std::to_string(w.azwin) + " x " + std::to_string(w.rgwin) + (w.decimate ? " decimated" : " sliding");
        omp_set_num_threads(1);
        call(d.path(), "one", p, w.azwin, w.rgwin, w.decimate);
        const std::string one = vtest::read_file(d / "one");
        for (int n : vtest::thread_counts()) {
            omp_set_num_threads(n);
            call(d.path(), "many", p, w.azwin, w.rgwin, w.decimate);
            EXPECT_TRUE(vtest::read_file(d / "many") == one) << n << " threads, " << what;
        }
        auto r = thread_runs::child("coherence_call", d.path(), 0, 2,
                                    {"VTEST_AZWIN=" + std::to_string(w.azwin), "VTEST_RGWIN=" + std::to_string(w.rgwin),
                                     "VTEST_DECIMATE=" + std::to_string(w.decimate)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vtest::read_file(d / "out") == one) << "two-CPU mask, " << what;
    }

    // Either image ends inside line 533: with windows of 7 lines, output
    // line 529 is the last whose window is read whole.
    for (const bool short_reference : {false, true}) {
        vtest::TempDir e;
        const auto cut = [&](const std::vector<fcomplex> &v, bool is_short) {
            return is_short ? std::vector<fcomplex>(v.begin(), v.begin() + big_nrg * 533 + big_nrg / 2) : v;
        };
        vtest::write_raw(e / "ref", cut(p.r, short_reference));
        vtest::write_raw(e / "sec", cut(p.s, !short_reference));
        thread_runs::expect_same_failure("coherence_call", e.path(),
                                         {"VTEST_AZWIN=7", "VTEST_RGWIN=5", "VTEST_DECIMATE=0"},
                                         "processing line:    100 of    700\rprocessing line:    200 of    700\r"
                                         "processing line:    300 of    700\rprocessing line:    400 of    700\r"
                                         "processing line:    500 of    700\rError: cannot read data\n");
        EXPECT_EQ(vtest::file_size(e / "out"), int64_t{4} * big_nrg * 530)
            << (short_reference ? "reference" : "secondary");
    }
}

TEST(Coherence, RefusesWindowsThatDoNotFit)
{
    vtest::TempDir d;
    const Pair p = correlated_pair(6, 4, 0.5, 1);
    write_pair(d, p);
    const struct {
        int azwin, rgwin, decimate;
        const char *err;
    } cases[] = {
        {0, 3, 1, "Error: the window must be at least 1 line x 1 sample\n"},
        {5, 3, 1, "Error: the window of 5 lines x 3 samples is larger than the image of 4 lines x 6 samples\n"},
        {3, 7, 0, "Error: the window of 3 lines x 7 samples is larger than the image of 4 lines x 6 samples\n"},
        {3, 4, 0, "Error: a sliding window is centred on its sample: its 3 lines x 4 samples must both be odd\n"},
    };
    for (const auto &c : cases) {
        auto r = vtest::run_child([&] { call(d.path(), "out", p, c.azwin, c.rgwin, c.decimate); });
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    auto r = vtest::run_child([&] { call(d.path(), "out", p, 3, 4, 1); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("window:")), "window: 3 lines x 4 samples, one output per window\n"
                                                   "input form of the secondary:\ninputfile byte order: little endian\n"
                                                   "input file image offset [byte]: 0\n"
                                                   "input file line offset [byte]: 48\n\n");
}

// An image may have up to INT_MAX lines: a file that ends earlier ends the
// call after the output lines it holds, as any short file does, also where
// the last round of lines would reach past INT_MAX (it used to wrap and
// never end).
TEST(Coherence, AShortFileEndsACallOfIntMaxLines)
{
    vtest::TempDir d;
    const Pair p = correlated_pair(6, 11, 0.5, 3);
    write_pair(d, p);
    Pair whole_lines = p;
    whole_lines.naz = INT_MAX;
    const struct {
        int azwin, rgwin, decimate;
        size_t lines; // the output lines that the 11 lines of the file hold
    } cases[] = {{3, 5, 0, 10}, {1, 2, 1, 11}};
    for (const auto &c : cases) {
        auto r = vtest::run_child([&] {
            alarm(30);
            call(d.path(), "long", whole_lines, c.azwin, c.rgwin, c.decimate);
        });
        EXPECT_EQ(r.status, 1) << c.azwin << " x " << c.rgwin;
        EXPECT_EQ(r.err, "Error: cannot read data\n");
        const auto got = vtest::read_raw<float>(d / "long");
        auto want = c.decimate ? direct_decimated(p, c.azwin, c.rgwin) : direct_sliding(p, c.azwin, c.rgwin);
        want.resize(c.lines * static_cast<size_t>(c.decimate ? p.nrg / c.rgwin : p.nrg));
        ASSERT_EQ(got.size(), want.size()) << c.azwin << " x " << c.rgwin;
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_NEAR(got[k], want[k], 2e-6) << k;
    }
}
