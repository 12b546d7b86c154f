// Burst-mode azimuth filtering: set-up figures, the checks and their texts,
// the column filter against a slow double-precision evaluation, block
// tiling and the input form.
#include "test_mbf_common.hpp"

#include "../src/mbf_design.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using mbftest::Call;
using mbftest::run_mbf;
using vtest::TempDir;
namespace md = varnolt::mbf_design;

namespace {

md::BurstSetup setup_of(float prf, float prf_frac, float nb, float nbg, float nboff, float bsl)
{
    md::BurstSetup s{};
    EXPECT_EQ(md::burst_setup(prf, prf_frac, nb, nbg, nboff, bsl, &s), md::SetupStatus::ok);
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up figures

TEST(MbfSetup, BurstStartMovesToTheFirstStartAtOrAfterLineZero)
{
    struct Case {
        float bsl, nb, nbg, start;
    } cases[] = {
        {30.0f, 60.0f, 40.0f, 30.0f},                                // already in [0, cycle)
        {250.0f, 60.0f, 40.0f, 50.0f},                               // 2.5 cycles: back to 0.5 cycle
        {-250.0f, 60.0f, 40.0f, 50.0f},                              // negative: forward by whole cycles
        {-100.0f, 60.0f, 40.0f, 0.0f},                               // a start exactly at line 0
        {0.0f, 60.0f, 40.0f, 0.0f},     {-0.25f, 0.5f, 0.5f, 0.75f}, // fractional cycle
    };
    for (const auto &c : cases) {
        md::BurstSetup s = setup_of(1000.0f, 0.5f, c.nb, c.nbg, 0.0f, c.bsl);
        EXPECT_EQ(s.bsl, c.start) << "bsl " << c.bsl;
    }
}

TEST(MbfSetup, CommonBurstStartLengthAndCentre)
{
    struct Case {
        float nboff, sbsl, nbc, t0;
    } cases[] = {
        {0.0f, 30.0f, 60.0f, 59.5f},  // t0 = sbsl + (nbc - 1)/2
        {-3.0f, 33.0f, 57.0f, 61.0f}, // the other acquisition starts 3 lines later
        {3.0f, 30.0f, 57.0f, 58.0f},  // it starts 3 lines earlier
    };
    for (const auto &c : cases) {
        md::BurstSetup s = setup_of(1000.0f, 0.5f, 60.0f, 40.0f, c.nboff, 230.0f);
        EXPECT_EQ(s.bsl, 30.0f);
        EXPECT_EQ(s.sbsl, c.sbsl) << "nboff " << c.nboff;
        EXPECT_EQ(s.nbc, c.nbc) << "nboff " << c.nboff;
        EXPECT_EQ(s.t0, c.t0) << "nboff " << c.nboff;
    }
}

TEST(MbfSetup, CycleRoundsToWholeLinesAndSizesTheTransform)
{
    struct Case {
        float nb, nbg;
        int ncyc, nfft;
    } cases[] = {
        {60.4f, 40.0f, 100, 1024},   // n + 0.4 rounds down
        {60.25f, 40.25f, 101, 1024}, // exactly n + 0.5 rounds up
        {400.0f, 112.0f, 512, 1024}, // 512 + 512 fits 1024 exactly
        {400.0f, 113.0f, 513, 2048}, // one line more doubles it
        {0.5f, 0.5f, 1, 1024},
    };
    for (const auto &c : cases) {
        md::BurstSetup s = setup_of(1000.0f, 0.5f, c.nb, c.nbg, 0.0f, 0.0f);
        EXPECT_EQ(s.ncyc, c.ncyc) << c.nb << " + " << c.nbg;
        EXPECT_EQ(s.nfft, c.nfft) << c.nb << " + " << c.nbg;
        EXPECT_EQ(s.nfft & (s.nfft - 1), 0);
        EXPECT_GE(s.nfft, s.ncyc + 512);
    }
}

TEST(MbfSetup, BandExactlyOneShiftWideIsAcceptedWithOneSubband)
{
    // T = 1/1024 s and ka = 1024 Hz/s: one line is 1 Hz. The burst cycle of
    // 100 lines shifts the band by 100 Hz; the common burst of 80 lines is
    // 80 Hz wide; B = 180 Hz leaves an admissible band of exactly 100 Hz.
    md::BurstSetup s = setup_of(1024.0f, 180.0f / 1024.0f, 80.0f, 20.0f, 0.0f, 0.0f);
    md::SampleBand b{};
    const float ka[4] = {-1024.0f, 0.0f, 0.0f, 0.0f};
    const float dc[4] = {7.0f, 0.0f, 0.0f, 0.0f};
    md::sample_rates(ka, dc, dc, 0, &b);
    EXPECT_EQ(b.ka, 1024.0f);
    md::admissible_band(s, &b);
    // Equal centroids: the band is symmetric about them.
    EXPECT_EQ(b.fcmin, 7.0f - 50.0f);
    EXPECT_EQ(b.fcmax, 7.0f + 50.0f);
    EXPECT_FALSE(md::doppler_too_different(s, b));
    EXPECT_EQ(md::band_cycles(s, b), 1.0);

    // Half a hertz of Doppler difference makes it too narrow.
    const float dc2[4] = {7.5f, 0.0f, 0.0f, 0.0f};
    md::sample_rates(ka, dc, dc2, 0, &b);
    md::admissible_band(s, &b);
    EXPECT_EQ(b.fcmin, 7.0f - 50.0f + 0.5f);
    EXPECT_EQ(b.fcmax, 57.0f);
    EXPECT_TRUE(md::doppler_too_different(s, b));
}

TEST(MbfSetup, RefusedTimings)
{
    md::BurstSetup s{};
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 10.0f, -10.0f, 0.0f, 0.0f, &s), md::SetupStatus::cycle_not_positive);
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 10.0f, -20.0f, 0.0f, 0.0f, &s), md::SetupStatus::cycle_not_positive);
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 0.3f, 0.1f, 0.0f, 0.0f, &s), md::SetupStatus::cycle_under_half_a_line);
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 0.3f, 0.2f, 0.0f, 0.0f, &s), md::SetupStatus::ok);
    EXPECT_EQ(s.ncyc, 1);
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 1.0e9f, 1.0e9f, 0.0f, 0.0f, &s), md::SetupStatus::cycle_too_long);
    // 100000 cycles of 1 line do not reach line 0 from -1e6.
    EXPECT_EQ(md::burst_setup(1000.0f, 0.5f, 0.5f, 0.5f, 0.0f, -1.0e6f, &s), md::SetupStatus::no_burst_start);
}

TEST(MbfSetup, TapsEqualTheBandpassFilterDesign)
{
    // The filter sum's taps are formed band by band without the buffer of
    // bandpass_filter; they must be its taps bit for bit.
    float w[md::filter_length], h[md::filter_length], g[md::filter_length];
    kaiser2(md::kaiser_beta, md::filter_length, w + md::filter_half);
    const int nfft = 1024;
    std::vector<fcomplex> ref(nfft);
    for (float bw : {0.0390625f, 0.3f, 1.0e-4f}) {
        md::lowpass_prototype(bw, w, h, g);
        for (float fc : {0.0f, -0.1234f, 0.49f, 3.7f}) {
            bandpass_filter(bw, fc, md::filter_length, nfft, 256, md::kaiser_beta, ref.data());
            std::vector<fcomplex> mine(nfft, fcomplex{0.0f, 0.0f});
            for (int i = -md::filter_half; i <= md::filter_half; ++i)
                mine[md::tap_index(i, nfft)] = md::band_tap(fc, i, h[i + md::filter_half], g[i + md::filter_half]);
            EXPECT_TRUE(mbftest::same_bits(mine, ref)) << "bw " << bw << " fc " << fc;
        }
    }
}

// ---------------------------------------------------------------------------
// Texts and failures

namespace {

// A valid call on 3 columns: T = 1/1024 s, FM rate 512 .. 528 Hz/s, burst
// cycle 64 lines, common burst 41 lines, Doppler centroids crossing at
// column 1.5 so that both band layouts occur.
Call three_columns(int naz)
{
    return Call{.nrg = 3,
                .naz = naz,
                .prf = 1024.0f,
                .prf_frac = 0.1171875f, // 120 Hz
                .nb = 48.0f,
                .nbg = 16.0f,
                .nboff = 7.0f,
                .bsl = -99.3f,
                .ka = {-512.0f, -8.0f, 0.0f, 0.0f},
                .dc1 = {10.0f, 10.0f, 0.0f, 0.0f},
                .dc2 = {25.0f, 0.0f, 0.0f, 0.0f}};
}

} // namespace

namespace {

void expect_echo_stages_and_progress(bool common)
{
    TempDir d;
    Call c = three_columns(20);
    c.common_band = common;
    c.nrg = 250;
    c.ka = {-512.0f, -0.5f, 0.0f, 0.0f};
    c.dc1 = {10.0f, 0.0f, 0.0f, 0.0f};
    c.byteorder = 1;
    auto img = mbftest::random_image(c.nrg, c.naz, 5);
    vtest::write_file(d / "in", vtest::big_endian_bytes(img));
    auto r = run_mbf(c, d / "in", d / "out");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = "\n\ninput parameters:\n"
                                 "input file: " +
                                 (d / "in") + "\noutput file: " + (d / "out") +
                                 "\n"
                                 "nrg: 250\n"
                                 "prf: 1024.000000\n"
                                 "prf_frac: 0.117188\n"
                                 "nb: 48.000000\n"
                                 "nbg: 16.000000\n"
                                 "nboff: 7.000000\n"
                                 "bsl: -99.300003\n"
                                 "kacoeff: -512.000000, -0.500000, 0.000000, 0.000000\n"
                                 "dopcoeff1: 10.000000, 0.000000, 0.000000, 0.000000\n"
                                 "dopcoeff2: 25.000000, 0.000000, 0.000000, 0.000000\n"
                                 "inputfile byte order: big endian\n"
                                 "input file image offset [byte]: 0\n"
                                 "input file line offset [byte]: 2000\n" +
                                 std::string(common ? "band: common to both Doppler bands\n" : "") +
                                 "file width: 250, file length: 20\n\n"
                                 "reading data...\n"
                                 "swapping bytes...\n"
                                 "filtering image...\n"
                                 "writing filtering result...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "processing:    100 of    250\rprocessing:    200 of    250\r"
                     "processing:    250 of    250\r\n");
    EXPECT_EQ(vtest::file_size(d / "out"), 8 * 250 * 20);
}

} // namespace

// The common-band mode prints one line more, after the echo.
TEST(MbfText, EchoStagesAndProgressByteForByte)
{
    for (bool common : {false, true}) {
        SCOPED_TRACE(common ? "common band" : "bursts");
        expect_echo_stages_and_progress(common);
    }
}

TEST(MbfText, ProgressOfALineOfFewerThan100Columns)
{
    TempDir d;
    Call c = three_columns(10);
    vtest::write_raw(d / "in", mbftest::random_image(c.nrg, c.naz, 1));
    auto r = run_mbf(c, d / "in", d / "out");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "processing:      3 of      3\r\n");
    EXPECT_NE(r.out.find("inputfile byte order: little endian\n"), std::string::npos);
    EXPECT_EQ(r.out.find("swapping bytes..."), std::string::npos);
}

namespace {

// A change to the valid three-column call and the message it must end with.
struct FailCase {
    const char *name;
    void (*change)(Call &);
    const char *err;
};

vtest::ChildResult run_changed(const FailCase &k, const TempDir &d, bool common = false)
{
    Call c = three_columns(10);
    c.common_band = common;
    vtest::write_raw(d / "in", mbftest::random_image(3, 10, 2));
    k.change(c);
    return run_mbf(c, d / "in", d / "out");
}

} // namespace

TEST(MbfFailure, ChecksEndWithTheirMessageAndAnEmptyOutput)
{
    const FailCase cases[] = {
        {"burst offset of exactly 0.8 bursts", [](Call &c) { c.nb = 50.0f, c.nbg = 14.0f, c.nboff = -40.0f; },
         "burst synchronization is too small!\n\n"},
        {"burst offset beyond the burst", [](Call &c) { c.nboff = 60.0f; }, "burst synchronization is too small!\n\n"},
        {"centroids 200 Hz apart",
         [](Call &c) {
             c.dc2 = {210.0f, 0.0f, 0.0f, 0.0f};
         },
         "Doppler centroid frequency difference too large!\n\n"},
        // Columns 0 and 1 pass; at column 2 the centroids are 75 Hz apart.
        {"centroids drifting apart along the line",
         [](Call &c) {
             c.dc2 = {25.0f, 40.0f, 0.0f, 0.0f};
         },
         "Doppler centroid frequency difference too large!\n\n"},
        {"bandwidth fraction too small", [](Call &c) { c.prf_frac = 0.05f; },
         "Doppler centroid frequency difference too large!\n\n"},
        {"FM rate positive at column 2",
         [](Call &c) {
             c.ka = {-512.0f, 300.0f, 0.0f, 0.0f};
         },
         "Error: the azimuth FM rate polynomial must be negative over the whole line (range sample 2)\n"},
        {"FM rate zero at column 0",
         [](Call &c) {
             c.ka = {0.0f, -8.0f, 0.0f, 0.0f};
         },
         "Error: the azimuth FM rate polynomial must be negative over the whole line (range sample 0)\n"},
        {"burst cycle of zero", [](Call &c) { c.nbg = -48.0f; },
         "Error: burst cycle (burst length + burst gap) must be positive\n"},
        {"burst cycle of 0.4 lines", [](Call &c) { c.nb = 0.3f, c.nbg = 0.1f, c.nboff = 0.0f; },
         "Error: burst cycle (burst length + burst gap) must be at least half a line\n"},
        {"burst cycle of two billion lines", [](Call &c) { c.nbg = 2.0e9f; }, "Error: burst cycle too long\n"},
        {"no burst start within 100000 cycles", [](Call &c) { c.bsl = -1.0e8f; },
         "Error: no burst start at or after line 0 within 100000 burst cycles of the burst start line\n"},
        {"centroids far outside any image line",
         [](Call &c) {
             c.dc1 = c.dc2 = {1.0e9f, 0.0f, 0.0f, 0.0f};
         },
         "Error: Doppler centroids give no usable filter band at range sample 0\n"},
        {"negative image offset", [](Call &c) { c.imageoffset = -1; }, "image offset must be >= 0\n"},
        {"negative line offset", [](Call &c) { c.lineoffset = -8; }, "lineoffset offset must be >= 0\n"},
        {"more lines than the file holds", [](Call &c) { c.naz = 11; }, "Error: cannot read data\n"},
    };
    // Both modes refuse alike.
    for (bool common : {false, true})
        for (const auto &k : cases) {
            TempDir d;
            auto r = run_changed(k, d, common);
            EXPECT_EQ(r.status, 1) << k.name << (common ? ", common band" : "");
            EXPECT_EQ(r.err, k.err) << k.name << (common ? ", common band" : "");
            EXPECT_EQ(vtest::file_size(d / "out"), 0) << k.name << (common ? ", common band" : "");
        }
}

// FM rate 20 Hz/s: the band shift of a cycle is 1.25 Hz, and mbf accepts
// centroids 110 Hz apart. Their intersection of 10 Hz is narrower than the
// two transitions of the common-band mode's cut.
TEST(MbfFailure, CommonBandRefusesAnIntersectionNarrowerThanItsCut)
{
    TempDir d;
    Call c = three_columns(10);
    c.ka = {-20.0f, 0.0f, 0.0f, 0.0f};
    c.dc2 = {120.0f, 0.0f, 0.0f, 0.0f};
    vtest::write_raw(d / "in", mbftest::random_image(3, 10, 2));
    EXPECT_EQ(run_mbf(c, d / "in", d / "out").status, 0);
    c.common_band = true;
    const auto r = run_mbf(c, d / "in", d / "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Doppler centroids give no usable filter band at range sample 0\n");
    EXPECT_EQ(vtest::file_size(d / "out"), 0);
}

TEST(MbfFailure, SynchronisationIsCheckedBeforeAnyDopplerCheck)
{
    TempDir d;
    // Too little overlap, far too different centroids and a positive FM rate
    // at column 2.
    auto r = run_changed({"",
                          [](Call &c) {
                              c.nboff = 40.0f;
                              c.dc2 = {500.0f, 0.0f, 0.0f, 0.0f};
                              c.ka = {-512.0f, 300.0f, 0.0f, 0.0f};
                          },
                          ""},
                         d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "burst synchronization is too small!\n\n");
    // The echo and the sizes come first; nothing is read.
    EXPECT_NE(r.out.find("file width: 3, file length: 10\n\n"), std::string::npos);
    EXPECT_EQ(r.out.find("reading data..."), std::string::npos);
}

TEST(MbfFailure, ParametersWithoutMeaningAreRefusedBeforeAnyFileIsTouched)
{
    const FailCase cases[] = {
        {"NaN prf", [](Call &c) { c.prf = NAN; },
         "Error: burst timing parameters and polynomial coefficients must be finite numbers\n"},
        {"infinite burst offset", [](Call &c) { c.nboff = INFINITY; },
         "Error: burst timing parameters and polynomial coefficients must be finite numbers\n"},
        {"NaN Doppler coefficient", [](Call &c) { c.dc2[3] = NAN; },
         "Error: burst timing parameters and polynomial coefficients must be finite numbers\n"},
        {"zero prf", [](Call &c) { c.prf = 0.0f; }, "Error: prf must be positive\n"},
        {"no lines", [](Call &c) { c.naz = 0; }, "Error: samples per line and number of lines must be at least 1\n"},
        {"negative width", [](Call &c) { c.nrg = -3; },
         "Error: samples per line and number of lines must be at least 1\n"},
    };
    for (const auto &k : cases) {
        TempDir d;
        auto r = run_changed(k, d);
        EXPECT_EQ(r.status, 1) << k.name;
        EXPECT_EQ(r.err, k.err) << k.name;
        EXPECT_EQ(r.out, "") << k.name;
        EXPECT_FALSE(vtest::file_exists(d / "out")) << k.name;
    }
}

TEST(MbfFailure, DirectoriesAndEmptyFilesAreFailuresNotCrashes)
{
    TempDir d;
    const Call c = three_columns(10);
    vtest::write_file(d / "empty", "");
    struct Case {
        std::string in, out, err;
        bool output_empty;
    } cases[] = {
        {d.path(), d / "out1", "Error: cannot open file: " + d.path() + "\n", false},
        {d / "empty", d / "out2", "Error: cannot read data\n", true},
        {d / "empty", d.path(), "Error: cannot open file: " + d.path() + "\n", false},
    };
    for (const auto &k : cases) {
        auto r = run_mbf(c, k.in, k.out);
        EXPECT_EQ(r.status, 1) << k.in << " -> " << k.out;
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.err, k.err) << k.in << " -> " << k.out;
        if (k.output_empty) {
            EXPECT_EQ(vtest::file_size(k.out), 0);
        } else if (k.out != d.path()) {
            EXPECT_FALSE(vtest::file_exists(k.out));
        }
    }
}

TEST(MbfFailure, OutputThatIsTheInputIsRefusedBeforeItIsOpened)
{
    TempDir d;
    Call c = three_columns(10);
    auto img = mbftest::random_image(3, 10, 2);
    vtest::write_raw(d / "in", img);
    std::string before = vtest::read_file(d / "in");
    auto r = run_mbf(c, d / "in", d / "." + std::string("/in"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: output file " + (d / "./in") + " is the input file " + (d / "in") + "\n");
    EXPECT_EQ(vtest::read_file(d / "in"), before);
}

// ---------------------------------------------------------------------------
// The filter against a slow evaluation in double precision

TEST(MbfFilter, MatchesTheSlowEvaluationInEveryColumn)
{
    // naz 400: several blocks and both image ends; naz 5: an image shorter
    // than one block window; 19 columns: columns gathered several at a time.
    Call wide = three_columns(400);
    wide.nrg = 19;
    wide.ka = {-512.0f, -0.8f, 0.0f, 0.0f};
    wide.dc1 = {10.0f, 1.5f, 0.0f, 0.0f};
    for (const Call &c : {three_columns(400), three_columns(5), wide}) {
        const int naz = c.naz;
        TempDir d;
        auto img = mbftest::random_image(c.nrg, naz, 11);
        vtest::write_raw(d / "in", img);
        auto r = run_mbf(c, d / "in", d / "out");
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = vtest::read_raw<fcomplex>(d / "out");
        ASSERT_EQ(out.size(), img.size());
        for (int i = 0; i < c.nrg; ++i) {
            auto ref = mbftest::reference_column(c, i, img);
            EXPECT_LT(mbftest::relative_error(out, c.nrg, i, ref), 3e-5) << "naz " << naz << " column " << i;
        }
    }
}

TEST(MbfFilter, EqualColumnsWithEqualPolynomialValuesGiveEqualOutput)
{
    // Columns 0 and 2 hold the same samples, and the polynomials take the
    // same values there (c1*i + c2*i^2 vanishes at i = 2); column 1 differs.
    TempDir d;
    Call c = three_columns(300);
    c.ka = {-512.0f, 1.0f, -0.5f, 0.0f};
    c.dc1 = {10.0f, -2.0f, 1.0f, 0.0f};
    auto img = mbftest::random_image(3, 300, 3);
    for (int l = 0; l < 300; ++l)
        img[l * 3 + 2] = img[l * 3 + 0];
    vtest::write_raw(d / "in", img);
    auto r = run_mbf(c, d / "in", d / "out");
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "out");
    bool col1_differs = false;
    for (int l = 0; l < 300; ++l) {
        EXPECT_EQ(std::memcmp(&out[l * 3 + 0], &out[l * 3 + 2], sizeof(fcomplex)), 0) << "line " << l;
        col1_differs = col1_differs || std::memcmp(&out[l * 3 + 0], &out[l * 3 + 1], sizeof(fcomplex)) != 0;
    }
    EXPECT_TRUE(col1_differs);
}

TEST(MbfFilter, LinesOutsideTheTenThousandBlocksStayZero)
{
    // T = 1/1024 s, FM rate 1024 Hz/s: a line is 1 Hz. A cycle of one line
    // (ncyc 1) and a Doppler centroid 10101 Hz away put block 0 of every
    // column at line 10100 (from lmin) or -9900 (from lmax + 1), so the
    // blocks -10000 .. 9999 end inside an image of 300 lines: at line 100.
    struct Case {
        const char *name;
        float dc1, dc2, prf_frac;
        int first, last; // lines written
    } cases[] = {
        {"block 0 from lmin", 10101.0f, 10101.0f, 2.5f / 1024.0f, 100, 299},
        {"block 0 from lmax + 1", -9901.25f, -9902.25f, 3.5f / 1024.0f, 0, 99},
    };
    for (const auto &k : cases) {
        TempDir d;
        Call c;
        c.nrg = 2;
        c.naz = 300;
        c.prf = 1024.0f;
        c.prf_frac = k.prf_frac;
        c.nb = 0.5f;
        c.nbg = 0.5f;
        c.ka = {-1024.0f, 0.0f, 0.0f, 0.0f};
        c.dc1 = {k.dc1, 0.0f, 0.0f, 0.0f};
        c.dc2 = {k.dc2, 0.0f, 0.0f, 0.0f};
        vtest::write_raw(d / "in", mbftest::random_image(2, 300, 4));
        auto r = run_mbf(c, d / "in", d / "out");
        ASSERT_EQ(r.status, 0) << k.name << ": " << r.err;
        auto out = vtest::read_raw<fcomplex>(d / "out");
        ASSERT_EQ(out.size(), 600u);
        for (int l = 0; l < 300; ++l) {
            for (int i = 0; i < 2; ++i) {
                const fcomplex v = out[l * 2 + i];
                const bool zero = v.re == 0.0f && v.im == 0.0f && !std::signbit(v.re) && !std::signbit(v.im);
                if (l < k.first || l > k.last)
                    EXPECT_TRUE(zero) << k.name << ": line " << l;
                else
                    EXPECT_FALSE(v.re == 0.0f && v.im == 0.0f) << k.name << ": line " << l;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Input form

TEST(MbfInput, BigEndianHeaderAndTrailersGiveThePlainFileResult)
{
    TempDir d;
    Call plain = three_columns(200);
    auto img = mbftest::random_image(3, 200, 9);
    vtest::write_raw(d / "plain", img);
    auto r = run_mbf(plain, d / "plain", d / "out_plain");
    ASSERT_EQ(r.status, 0) << r.err;

    // A 100-byte header and 24 bytes behind every line, floats big-endian;
    // header and trailers hold values that must never be read.
    std::string bytes(100, '\x7f');
    for (int l = 0; l < 200; ++l) {
        std::vector<fcomplex> line(img.begin() + l * 3, img.begin() + (l + 1) * 3);
        bytes += vtest::big_endian_bytes(line) + std::string(24, '\x7f');
    }
    vtest::write_file(d / "form", bytes);
    Call form = plain;
    form.byteorder = 1;
    form.imageoffset = 100;
    form.lineoffset = 8 * 3 + 24;
    r = run_mbf(form, d / "form", d / "out_form");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("input file image offset [byte]: 100\ninput file line offset [byte]: 48\n"),
              std::string::npos);
    EXPECT_EQ(vtest::read_file(d / "out_form"), vtest::read_file(d / "out_plain"));
}
