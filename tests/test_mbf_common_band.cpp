// Burst-mode azimuth filtering in the common-band mode, on simulated pairs
// with known truth: the two images of a pair filtered each against the
// other agree to the noise limit whatever their Doppler centroids, the two
// calls of a pair keep the same frequencies, the intersection of the
// Doppler bands is cut from the spectrum, and with identical centroids the
// mode keeps at least the bandwidth of mbf.
#include "test_mbf_pair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

using mbfpair::Pair;
using mbftest::Call;
using vtest::TempDir;

namespace {

// prf 1000 Hz, processed band 800 Hz, bursts of 160 lines every 512, FM
// rate 781 Hz/s: consecutive common bursts lie 400 Hz apart.
Pair survey() { return Pair{}; }

// The same with bursts every 640 lines: the band shift of one cycle,
// 499.8 Hz, is nearly half the prf, where the comb of mbf wraps.
Pair wrapping()
{
    Pair p;
    p.nbg = 480.0;
    return p;
}

// The centroids: dc1 at 30 Hz plus d, dc2 at 30 Hz plus d2, both changing
// with the range sample by s1 and s2 Hz per sample.
void set_doppler(Pair &p, float d1, float s1, float d2, float s2)
{
    p.dc1 = {30.0f + d1, s1, 0.0f, 0.0f};
    p.dc2 = {30.0f + d2, s2, 0.0f, 0.0f};
}

struct PairCase {
    const char *name;
    Pair (*geometry)();
    double overlap;       // common burst over the burst
    float d2, s1, s2;     // dc2 - dc1 at sample 0 [Hz], slopes [Hz/sample]
    double mbf_coherence; // the coherence mbf is known to give, or 0
};

// The difference changes sign across the four samples: 40 Hz at sample 0,
// -20 Hz at sample 3.
const PairCase pair_cases[] = {
    {"equal centroids", survey, 0.64, 0.0f, 0.0f, 0.0f, 0.997},
    {"1 Hz apart", survey, 0.64, 1.0f, 0.0f, 0.0f, 0.950},
    {"1/20 of the band apart", survey, 0.64, 40.0f, 0.0f, 0.0f, 0.945},
    {"1/8 of the band apart", survey, 0.64, 100.0f, 0.0f, 0.0f, 0.940},
    {"1/8 of the band apart, half the burst common", survey, 0.5, 100.0f, 0.0f, 0.0f, 0},
    {"1/20 of the band apart, 0.9 of the burst common", survey, 0.9, 40.0f, 0.0f, 0.0f, 0},
    {"-1/8 of the band apart", survey, 0.64, -100.0f, 0.0f, 0.0f, 0},
    {"a difference that changes sign", survey, 0.75, 40.0f, 5.0f, -15.0f, 0},
    {"equal centroids, wrapping comb", wrapping, 0.64, 0.0f, 0.0f, 0.0f, 0},
    {"1 Hz apart, wrapping comb", wrapping, 0.9, 1.0f, 0.0f, 0.0f, 0},
    {"1/8 of the band apart, wrapping comb", wrapping, 0.64, 100.0f, 0.0f, 0.0f, 0.87},
    {"-1/20 of the band apart, wrapping comb", wrapping, 0.5, -40.0f, 0.0f, 0.0f, 0},
    {"a difference that changes sign, wrapping comb", wrapping, 0.64, 40.0f, 5.0f, -15.0f, 0},
};

Pair pair_of(const PairCase &k)
{
    Pair p = k.geometry();
    p.nboff = (1.0 - k.overlap) * p.nb;
    set_doppler(p, 0.0f, k.s1, k.d2, k.s2);
    return p;
}

} // namespace

// Noise-free, the filtered images agree but for the non-common burst
// edges the comb's transitions pass and the edge ripple of the focused
// spectrum; mbf falls short wherever the centroids differ at all (the
// figures it is known to give came from another simulation of the same
// geometry).
// One realisation of 4 columns varies by about 0.003 from another.
TEST(MbfCommonBand, FilteredPairsAreCoherentWhateverTheirCentroids)
{
    double sum = 0.0;
    for (const auto &k : pair_cases) {
        const Pair p = pair_of(k);
        const double common = mbfpair::filtered_coherence(p, true);
        EXPECT_GE(common, 0.985) << k.name;
        sum += common;
        if (k.mbf_coherence > 0.0) {
            EXPECT_NEAR(mbfpair::filtered_coherence(p, false), k.mbf_coherence, 0.015) << k.name;
        }
    }
    EXPECT_GE(sum / static_cast<double>(std::size(pair_cases)), 0.99);
}

// At 10 dB, the coherence of two images that keep the same signal is
// SNR/(1 + SNR) = 0.909.
TEST(MbfCommonBand, NoisyPairsReachTheNoiseLimit)
{
    const double snr = 10.0, limit = snr / (1.0 + snr);
    for (int i : {3, 7, 10}) {
        Pair p = pair_of(pair_cases[i]);
        p.snr = snr;
        p.seed = 5;
        EXPECT_NEAR(mbfpair::filtered_coherence(p, true), limit, 0.02) << pair_cases[i].name;
        if (i == 3) {
            EXPECT_LT(mbfpair::filtered_coherence(p, false), limit - 0.03) << pair_cases[i].name;
        }
    }
}

namespace {

// Both calls of a pair on one white-noise image.
struct PairRun {
    std::vector<fcomplex> in, one, two;
};

PairRun run_pair(const Pair &p, bool common_band)
{
    TempDir d;
    PairRun r;
    r.in = mbftest::random_image(p.nrg, p.naz, 9);
    vtest::write_raw(d / "in", r.in);
    for (bool first : {true, false}) {
        Call c = p.call(first);
        c.common_band = common_band;
        const auto res = mbftest::run_mbf(c, d / "in", d / (first ? "one" : "two"));
        EXPECT_EQ(res.status, 0) << res.err;
    }
    r.one = vtest::read_raw<fcomplex>(d / "one");
    r.two = vtest::read_raw<fcomplex>(d / "two");
    return r;
}

// Output over input power of the lines away from the ends.
double kept_power(const PairRun &r, const std::vector<fcomplex> &out, int nrg, int naz)
{
    double po = 0.0, pi = 0.0;
    for (size_t j = static_cast<size_t>(mbfpair::end_lines) * nrg;
         j < static_cast<size_t>(naz - mbfpair::end_lines) * nrg; ++j) {
        po += std::norm(mbftest::cd(out[j]));
        pi += std::norm(mbftest::cd(r.in[j]));
    }
    return po / pi;
}

} // namespace

// Exact timing values (bsl - nboff is exact in single precision) and a
// burst start that the second call normalises a whole cycle later. Also a
// cycle of a fractional number of lines, whose blocks are deramped off the
// whole cycle.
TEST(MbfCommonBand, BothCallsOfAPairKeepTheSameFrequencies)
{
    struct Case {
        const char *name;
        double nbg, bsl, nboff;
        float d2, s1, s2;
    } cases[] = {
        {"1/20 of the band apart", 352.0, 10.0, 57.5, 40.0f, 0.0f, 0.0f},
        {"a difference that changes sign", 352.0, 10.0, -36.0, 40.0f, 5.0f, -15.0f},
        {"a fractional cycle", 460.375, 300.25, 40.0, -100.0f, 0.0f, 0.0f},
    };
    for (const auto &k : cases) {
        Pair p;
        p.nbg = k.nbg;
        p.bsl = k.bsl;
        p.nboff = k.nboff;
        set_doppler(p, 0.0f, k.s1, k.d2, k.s2);
        const PairRun common = run_pair(p, true);
        ASSERT_EQ(common.one.size(), common.in.size()) << k.name;
        EXPECT_TRUE(mbftest::same_bits(common.one, common.two)) << k.name;
        EXPECT_GT(kept_power(common, common.one, p.nrg, p.naz), 0.1) << k.name;
        // mbf anchors the two calls at opposite ends of the band.
        const PairRun bursts = run_pair(p, false);
        EXPECT_FALSE(mbftest::same_bits(bursts.one, bursts.two)) << k.name;
    }
}

TEST(MbfCommonBand, KeepsAtLeastTheBandwidthOfMbfWithIdenticalCentroids)
{
    for (Pair p : {survey(), wrapping()})
        for (double overlap : {0.5, 0.9}) {
            p.nboff = (1.0 - overlap) * p.nb;
            set_doppler(p, 0.0f, 0.1f, 0.0f, 0.1f);
            const PairRun common = run_pair(p, true), bursts = run_pair(p, false);
            const double kc = kept_power(common, common.one, p.nrg, p.naz);
            const double kb = kept_power(bursts, bursts.one, p.nrg, p.naz);
            EXPECT_GE(kc, kb) << "cycle " << p.nb + p.nbg << ", overlap " << overlap;
            EXPECT_LT(kc, 0.5);
        }
}

namespace {

// Share of a column's power outside lo .. hi Hz: the periodogram of lines
// end_lines .. end_lines + 2047 summed over the columns.
double power_outside(const std::vector<fcomplex> &img, const Pair &p, double lo, double hi)
{
    double out = 0.0, all = 0.0;
    for (int i = 0; i < p.nrg; ++i) {
        std::vector<mbfpair::cplx> v(2048);
        for (int l = 0; l < 2048; ++l)
            v[l] = mbftest::cd(img[static_cast<size_t>(l + mbfpair::end_lines) * p.nrg + i]);
        mbfpair::fft(v, false);
        for (int k = 0; k < 2048; ++k) {
            double f = k * p.prf / 2048;
            if (f >= p.prf / 2)
                f -= p.prf;
            all += std::norm(v[k]);
            if (f < lo || f > hi)
                out += std::norm(v[k]);
        }
    }
    return out / all;
}

} // namespace

// Centroids 100 Hz apart: both Doppler bands of 800 Hz overlap from -270 to
// 430 Hz. Of white noise, the common-band mode keeps next to nothing
// outside that: two thousandths of the power, from the switch between one
// block's comb and the next, which spreads a little of what each block
// keeps over the whole spectrum. mbf keeps whole bursts beyond the upper
// edge.
TEST(MbfCommonBand, NothingOutsideTheIntersectionOfTheDopplerBandsRemains)
{
    Pair p;
    set_doppler(p, 0.0f, 0.0f, 100.0f, 0.0f);
    const PairRun common = run_pair(p, true), bursts = run_pair(p, false);
    EXPECT_LT(power_outside(common.one, p, -272.0, 432.0), 3e-3);
    EXPECT_GT(power_outside(bursts.one, p, -272.0, 432.0), 0.1);
}
