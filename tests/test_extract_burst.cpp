// Burst extraction: set-up figures and the log, the burst loop and its
// files, the output grid, refusals, and a simulated burst-mode point target.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <fftw3.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

using cd = std::complex<double>;

// The call's parameters; the defaults are the small case worked out by hand
// below: T = 1/1024 s, ka = 2048 Hz/s (2 Hz per line), na = 61 lines, the
// Doppler centroid 300 Hz puts the extent 150 lines after the burst centre.
struct Params {
    std::string input = "in.slc", prefix = "p";
    int nrg = 2, naz = 420;
    float prf = 1024.0f, prf_frac = 0.119140625f, nb = 20.0f, nbg = 80.0f, bsl = 10.0f;
    std::array<float, 4> ka{-2048.0f, 0.0f, 0.0f, 0.0f}, dc{300.0f, 0.0f, 0.0f, 0.0f};
    float az_ratio = 1.0f, offset = 0.0f;
    int byteorder = 0;
    int64_t imageoffset = 0, lineoffset = -1; // -1: 8*nrg
};

// Runs extract_burst in a child with the directory as working directory
// (the log is written there; relative names resolve there).
vtest::ChildResult run(const TempDir &d, const Params &p)
{
    return run_child(
        [&] {
            extract_burst(p.input.c_str(), p.prefix.c_str(), p.nrg, p.naz, p.prf, p.prf_frac, p.nb, p.nbg, p.bsl,
                          p.ka.data(), p.dc.data(), p.az_ratio, p.offset, p.byteorder, p.imageoffset,
                          p.lineoffset < 0 ? 8 * static_cast<int64_t>(p.nrg) : p.lineoffset);
        },
        d.path());
}

std::vector<fcomplex> noise(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 100.0f);
    std::vector<fcomplex> v(n);
    for (auto &x : v)
        x = fcomplex{nd(g), nd(g)};
    return v;
}

std::string log_of(const TempDir &d) { return vtest::read_file(d / "extract_burst.txt"); }

// The burst files prefix_* in the directory, sorted by name.
std::vector<std::string> burst_files(const TempDir &d, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(d.path())) {
        std::string n = e.path().filename().string();
        if (n.rfind(prefix + "_", 0) == 0)
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string echo_of(const Params &p)
{
    char b[2048];
    std::snprintf(b, sizeof b,
                  "\n\ninput parameters:\ninput file: %s\nprefix of output files: %s\nnrg: %d\nprf: %f\n"
                  "prf_frac: %f\nnb: %f\nnbg: %f\nbsl: %f\nkacoeff: %f, %f, %f, %f\ndopcoeff1: %f, %f, %f, %f\n"
                  "az_ratio: %f\noffset: %f\n\n",
                  p.input.c_str(), p.prefix.c_str(), p.nrg, p.prf, p.prf_frac, p.nb, p.nbg, p.bsl, p.ka[0], p.ka[1],
                  p.ka[2], p.ka[3], p.dc[0], p.dc[1], p.dc[2], p.dc[3], p.az_ratio, p.offset);
    return b;
}

// A log line "TEXT: value" read back as a number.
double log_value(const std::string &log, const std::string &text)
{
    auto at = log.find(text);
    if (at == std::string::npos)
        return NAN;
    return std::strtod(log.c_str() + at + text.size(), nullptr);
}

double frac_distance_to_half(double x)
{
    double f = x - std::floor(x);
    return std::fabs(f - 0.5);
}

// Extents of the first burst per range sample, from the definitions in
// double precision: centre mid + dc/ka/T, half length (na - nb - 1)/2.
struct Extents {
    std::vector<double> ka, bstart, bend;
    double bstartmin = 0, bendmax = 0;
};

Extents extents(const Params &p, double bsl0)
{
    Extents e;
    double T = 1.0 / p.prf, mid = bsl0 + (p.nb - 1.0) / 2.0;
    for (int i = 0; i < p.nrg; ++i) {
        double x = i;
        double ka = -(p.ka[0] + p.ka[1] * x + p.ka[2] * x * x + p.ka[3] * x * x * x);
        double dc = p.dc[0] + p.dc[1] * x + p.dc[2] * x * x + p.dc[3] * x * x * x;
        double na = p.prf * static_cast<double>(p.prf_frac) / ka / T;
        double c = dc / ka / T, h = (na - p.nb - 1.0) / 2.0;
        e.ka.push_back(ka);
        e.bstart.push_back(mid + c - h);
        e.bend.push_back(mid + c + h);
    }
    e.bstartmin = *std::min_element(e.bstart.begin(), e.bstart.end());
    e.bendmax = *std::max_element(e.bend.begin(), e.bend.end());
    return e;
}

// ------------------------------------------------------------------
// Set-up figures and the log

TEST(ExtractBurstLog, SmallCaseByteForByte)
{
    // Worked by hand: mid = 10 + 9.5; the extent 149.5 .. 189.5 (40 lines);
    // nblock = 296, nazout = 40, nfft = next_pow2(552) = 1024; oversampling
    // 1024 Hz over ka*nb*T = 40 Hz. Burst 0 reads lines 22..317, burst 1
    // lines 122..417 (naz 420); burst 2 would need line 517. Burst 1's
    // extent starts at 249.5: 99.5 output lines after 150, so 100.
    TempDir d;
    Params p;
    vtest::write_raw(d / p.input, noise(2 * 420, 1));
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log_of(d), echo_of(p) +
                             "file width: 2, file length: 420\n\n"
                             "azimuth oversampling ratio of output burst, minimum:  25.60, maximum:  25.60\n\n"
                             "for all the output bursts:\n"
                             "input data block length: 296\n"
                             "output burst length: 40\n"
                             "fft length: 1024\n\n"
                             "calculating filter...\n\n"
                             "line number of first line of original SLC is 0.\n"
                             "line number of first line of first output burst in original SLC (1.0/prf): 150.000000\n"
                             "bsl of first output burst: 10.000000\n\n"
                             "extracting burst   1\n"
                             "offset from first burst:     0, offset from last burst:     0 (az_ratio/prf)\n\n"
                             "extracting burst   2\n"
                             "offset from first burst:   100, offset from last burst:   100 (az_ratio/prf)\n\n"
                             "total number of bursts extracted:   2\n\n");
    EXPECT_EQ(burst_files(d, "p"), (std::vector<std::string>{"p_01.slc", "p_02.slc"}));
    EXPECT_EQ(vtest::file_size(d / "p_01.slc"), 40 * 2 * 8);
    EXPECT_EQ(vtest::file_size(d / "p_02.slc"), 40 * 2 * 8);
}

TEST(ExtractBurstLog, FirstBurstAtOrAfterLineZero)
{
    // Cycle 100 lines. The extent starts 139.5 lines after the burst start,
    // so the first burst at or after line 0 is the first one extracted.
    struct Case {
        float bsl, bsl0;
    };
    for (Case c : {Case{-5.0f, 95.0f}, Case{250.0f, 50.0f}, Case{0.0f, 0.0f}}) {
        SCOPED_TRACE(c.bsl);
        TempDir d;
        Params p;
        p.bsl = c.bsl;
        vtest::write_raw(d / p.input, noise(2 * 420, 2));
        auto r = run(d, p);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string log = log_of(d);
        EXPECT_EQ(log_value(log, "bsl of first output burst: "), c.bsl0);
        EXPECT_EQ(log_value(log, "first output burst in original SLC (1.0/prf): "), std::round(c.bsl0 + 139.5));
    }
}

TEST(ExtractBurstLoop, AnyBurstsStartLineGivesTheSameBursts)
{
    // bsl may name any burst of the image, also one cycles after line 0
    // (a negative index k0 of the first burst at or after line 0). Each
    // case must give the bursts of the call with bsl = bsl0 itself: the same
    // files, numbered from 01, and the same log after the echo (which prints
    // the caller's bsl). With cycle 100 and bsl0 = 50 the blocks start at
    // lines 62, 162 and 262 of 600: three bursts. With the fractional cycle
    // 100.3 the start is the single-precision k*cycle + bsl of the search.
    struct Case {
        float nbg, bsl0;
        std::vector<float> bsl;
    };
    auto search = [](float cycle, float bsl) {
        for (int k = -100000; k <= 99999; ++k) {
            float s = static_cast<float>(k) * cycle + bsl;
            if (s >= 0.0f)
                return s;
        }
        return NAN;
    };
    const float far = 50.0f + 3000.0f * 100.3f;
    for (const Case &c : {Case{80.0f, 50.0f, {250.0f, 123450.0f, -50.0f}}, Case{80.3f, search(100.3f, far), {far}}}) {
        Params p;
        p.naz = 600;
        p.nbg = c.nbg;
        p.bsl = c.bsl0;
        auto image = noise(2 * 600, 3);
        TempDir ref;
        vtest::write_raw(ref / p.input, image);
        auto r = run(ref, p);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> files = burst_files(ref, "p");
        ASSERT_EQ(files, (std::vector<std::string>{"p_01.slc", "p_02.slc", "p_03.slc"}));
        const std::string tail = log_of(ref).substr(echo_of(p).size());
        for (float bsl : c.bsl) {
            SCOPED_TRACE("bsl " + std::to_string(bsl));
            TempDir d;
            vtest::write_raw(d / p.input, image);
            Params q = p;
            q.bsl = bsl;
            auto rq = run(d, q);
            ASSERT_EQ(rq.status, 0) << rq.err;
            const std::string log = log_of(d);
            ASSERT_EQ(log.substr(0, echo_of(q).size()), echo_of(q));
            EXPECT_EQ(log.substr(echo_of(q).size()), tail);
            ASSERT_EQ(burst_files(d, "p"), files);
            for (const auto &f : files)
                EXPECT_EQ(vtest::read_file(d / f), vtest::read_file(ref / f)) << f;
        }
    }
}

TEST(ExtractBurstLog, FftLengthFollowsBlockLength)
{
    // prf 1024 Hz, ka 512 Hz/s: na = 2048*prf_frac lines; with nb = 31 the
    // extent is na - 32 lines and the block 256 lines longer.
    struct Case {
        float prf_frac;
        int nblock, nazout, nfft;
    };
    for (Case c : {Case{1568.0f / 2048, 1792, 1536, 2048}, Case{1569.0f / 2048, 1793, 1537, 4096}}) {
        SCOPED_TRACE(c.nblock);
        TempDir d;
        Params p;
        p.nrg = 1;
        p.naz = 1;
        p.ka = {-512.0f, 0, 0, 0};
        p.dc = {0, 0, 0, 0};
        p.nb = 31.0f;
        p.prf_frac = c.prf_frac;
        vtest::write_raw(d / p.input, noise(1, 3));
        auto r = run(d, p);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string log = log_of(d);
        char want[200];
        std::snprintf(want, sizeof want, "input data block length: %d\noutput burst length: %d\nfft length: %d\n\n",
                      c.nblock, c.nazout, c.nfft);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_NE(log.find("total number of bursts extracted:   0\n\n"), std::string::npos);
    }
}

TEST(ExtractBurstLog, OffsetLimit)
{
    struct Case {
        float offset;
        int status;
    };
    for (Case c : {Case{50.0f, 0}, Case{-50.0f, 0}, Case{50.01f, 1}, Case{-50.01f, 1}, Case{NAN, 1}}) {
        SCOPED_TRACE(c.offset);
        TempDir d;
        Params p;
        p.offset = c.offset;
        vtest::write_raw(d / p.input, noise(2 * 420, 4));
        auto r = run(d, p);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.status != 0) {
            EXPECT_EQ(r.err, "offset too big!\n");
            EXPECT_EQ(log_of(d), echo_of(p));
            EXPECT_TRUE(burst_files(d, "p").empty());
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ExtractBurstLog, MissingInputLeavesEmptyLog)
{
    TempDir d;
    Params p;
    p.input = "missing.slc";
    auto r = run(d, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: cannot open file: missing.slc\n");
    EXPECT_TRUE(vtest::file_exists(d / "extract_burst.txt"));
    EXPECT_EQ(vtest::file_size(d / "extract_burst.txt"), 0);
}

TEST(ExtractBurstLog, ReplacedAtEveryCall)
{
    TempDir d;
    Params p;
    vtest::write_raw(d / p.input, noise(2 * 420, 5));
    ASSERT_EQ(run(d, p).status, 0);
    p.prefix = "second";
    p.naz = 300; // no block fits
    ASSERT_EQ(run(d, p).status, 0);
    std::string log = log_of(d);
    EXPECT_EQ(log.rfind(echo_of(p), 0), 0u);
    EXPECT_EQ(log.find("input parameters:", 10), std::string::npos);
    EXPECT_NE(log.find("total number of bursts extracted:   0\n\n"), std::string::npos);
}

// ------------------------------------------------------------------
// The burst loop and its files

TEST(ExtractBurstLoop, SkipsBurstsBeforeLineZeroAndStopsAtFirstBlockThatDoesNotFit)
{
    // Without Doppler the extent starts 10.5 lines before the burst start:
    // bursts 0 (line -129) and 1 (line -28) are skipped; bursts 2, 3, 4 read
    // lines 72, 172, 272 onwards, 296 lines each.
    struct Case {
        int naz, files;
    };
    for (Case c : {Case{567, 2}, Case{568, 3}, Case{367, 0}}) {
        SCOPED_TRACE(c.naz);
        TempDir d;
        Params p;
        p.dc = {0, 0, 0, 0};
        p.naz = c.naz;
        vtest::write_raw(d / p.input, noise(2 * static_cast<size_t>(c.naz), 6));
        auto r = run(d, p);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string log = log_of(d);
        std::vector<std::string> want;
        for (int n = 1; n <= c.files; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "p_%02d.slc", n);
            want.push_back(name);
        }
        EXPECT_EQ(burst_files(d, "p"), want);
        char total[64];
        std::snprintf(total, sizeof total, "total number of bursts extracted: %3d\n\n", c.files);
        EXPECT_EQ(log.size() - log.rfind(total), std::strlen(total));
        if (c.files > 0) {
            EXPECT_EQ(log_value(log, "bsl of first output burst: "), 210.0);
            EXPECT_EQ(log_value(log, "first output burst in original SLC (1.0/prf): "), 200.0);
            EXPECT_NE(log.find("extracting burst   1\noffset from first burst:     0, offset from last burst:     0"),
                      std::string::npos);
        } else {
            EXPECT_EQ(log.find("extracting"), std::string::npos);
        }
    }
}

TEST(ExtractBurstLoop, HundredthBurstNameHasThreeDigits)
{
    // Cycle 10 lines, extent 5 lines, block 261 lines starting at line
    // 21 + 10k: a 1272-line image holds exactly 100 blocks.
    TempDir d;
    Params p;
    p.nrg = 1;
    p.naz = 1272;
    p.nb = 4.0f;
    p.nbg = 6.0f;
    p.bsl = 0.0f;
    p.prf_frac = 10.0f / 512;
    vtest::write_raw(d / p.input, noise(1272, 7));
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;
    auto files = burst_files(d, "p");
    ASSERT_EQ(files.size(), 100u);
    EXPECT_EQ(files.front(), "p_01.slc");
    EXPECT_TRUE(vtest::file_exists(d / "p_99.slc"));
    EXPECT_TRUE(vtest::file_exists(d / "p_100.slc"));
    std::string log = log_of(d);
    EXPECT_NE(log.find("extracting burst 100\noffset from first burst:   990, offset from last burst:    10"),
              std::string::npos);
    EXPECT_NE(log.find("total number of bursts extracted: 100\n\n"), std::string::npos);

    // A prefix whose three-digit names no longer fit 511 characters is
    // refused before any burst file is written, although the two-digit
    // names would fit.
    std::string dir = std::string(250, 'a') + "/" + std::string(250, 'b') + "/";
    std::filesystem::create_directories(d / dir);
    p.prefix = dir + "cc"; // 504 characters: "_99.slc" fits, "_100.slc" does not
    r = run(d, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: prefix too long: burst file names are limited to 511 characters\n");
    EXPECT_TRUE(std::filesystem::is_empty(d / dir));
}

TEST(ExtractBurstLoop, NameOfExactly511CharactersIsAccepted)
{
    TempDir d;
    Params p;
    vtest::write_raw(d / p.input, noise(2 * 420, 8));
    std::string dir = std::string(250, 'a') + "/" + std::string(250, 'b') + "/";
    std::filesystem::create_directories(d / dir);
    p.prefix = dir + "cc"; // 504 + "_01.slc" = 511
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vtest::file_exists(d / (p.prefix + "_02.slc")));
    p.prefix = dir + "ccc";
    r = run(d, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: prefix too long: burst file names are limited to 511 characters\n");
    EXPECT_FALSE(vtest::file_exists(d / (p.prefix + "_01.slc")));
}

// Range-varying Doppler centroid and FM rate: the extent moves about 0.75
// lines per range sample, so each sample computes its own run of output
// lines.
Params varying_extents()
{
    Params p;
    p.nrg = 16;
    p.naz = 700;
    p.dc = {300.0f, 1.5f, 0.0f, 0.0f};
    p.ka = {-2048.0f, 0.5f, 0.0f, 0.0f};
    p.az_ratio = 0.8f;
    p.offset = 0.35f;
    return p;
}

TEST(ExtractBurstLoop, OutputLinesOutsideComputedRunAreZero)
{
    TempDir d;
    Params p = varying_extents();
    vtest::write_raw(d / p.input, noise(static_cast<size_t>(p.nrg) * p.naz, 9));
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;

    Extents e = extents(p, 10.0);
    double lines = (e.bendmax - e.bstartmin) / p.az_ratio;
    ASSERT_GT(frac_distance_to_half(lines), 0.01);
    int nazout = static_cast<int>(std::lround(lines));
    ASSERT_EQ(log_value(log_of(d), "output burst length: "), nazout);
    std::vector<int> jfirst(p.nrg), jlast(p.nrg);
    for (int i = 0; i < p.nrg; ++i) {
        double f = (e.bstart[i] - e.bstartmin) / p.az_ratio, l = (e.bend[i] - e.bendmax) / p.az_ratio;
        ASSERT_GT(frac_distance_to_half(f), 0.01) << i;
        ASSERT_GT(frac_distance_to_half(l), 0.01) << i;
        jfirst[i] = static_cast<int>(std::lround(f));
        jlast[i] = static_cast<int>(std::lround(l)) + nazout - 1;
    }
    // The runs reach both ends of the output burst.
    EXPECT_EQ(*std::min_element(jfirst.begin(), jfirst.end()), 0);
    EXPECT_EQ(*std::max_element(jlast.begin(), jlast.end()), nazout - 1);
    EXPECT_GT(jfirst[p.nrg - 1], 5);
    EXPECT_LT(jlast[0], nazout - 6);

    auto files = burst_files(d, "p");
    ASSERT_GE(files.size(), 3u);
    for (const auto &f : files) {
        SCOPED_TRACE(f);
        auto out = vtest::read_raw<fcomplex>(d / f);
        ASSERT_EQ(out.size(), static_cast<size_t>(nazout) * p.nrg);
        for (int i = 0; i < p.nrg; ++i)
            for (int j = 0; j < nazout; ++j) {
                fcomplex v = out[static_cast<size_t>(j) * p.nrg + i];
                bool inside = j >= jfirst[i] && j <= jlast[i];
                if (inside)
                    EXPECT_TRUE(v.re != 0.0f || v.im != 0.0f) << i << " " << j;
                else
                    EXPECT_TRUE(v.re == 0.0f && v.im == 0.0f && !std::signbit(v.re) && !std::signbit(v.im))
                        << i << " " << j;
            }
    }
}

TEST(ExtractBurstLoop, BigEndianInputWithHeaderAndTrailerGivesSameFiles)
{
    TempDir d;
    Params p = varying_extents();
    auto img = noise(static_cast<size_t>(p.nrg) * p.naz, 10);
    vtest::write_raw(d / p.input, img);
    ASSERT_EQ(run(d, p).status, 0);

    // 100-byte header, 24-byte trailer behind every line, big-endian floats.
    std::string be = vtest::big_endian_bytes(img);
    std::string bytes(100, '\x7f');
    for (int j = 0; j < p.naz; ++j) {
        bytes += be.substr(static_cast<size_t>(j) * 8 * p.nrg, 8 * static_cast<size_t>(p.nrg));
        bytes += std::string(24, '\x55');
    }
    vtest::write_file(d / "be.slc", bytes);
    Params q = p;
    q.input = "be.slc";
    q.prefix = "q";
    q.byteorder = 1;
    q.imageoffset = 100;
    q.lineoffset = 8 * p.nrg + 24;
    auto r = run(d, q);
    ASSERT_EQ(r.status, 0) << r.err;
    auto pf = burst_files(d, "p"), qf = burst_files(d, "q");
    ASSERT_EQ(pf.size(), qf.size());
    ASSERT_GE(pf.size(), 3u);
    for (size_t k = 0; k < pf.size(); ++k)
        EXPECT_TRUE(vtest::read_file(d / pf[k]) == vtest::read_file(d / qf[k])) << pf[k];
}

// ------------------------------------------------------------------
// The output grid at unit spacing: output line j of the first burst is
// input line roundfi(start) + j, deramped, low-pass filtered and reramped.

// Taps of the zero-phase low-pass filter of bandwidth bw (cycles per line):
// 257 taps bw*sinc(bw*d) under a Kaiser window of parameter 1.
std::vector<double> lowpass_taps(double bw)
{
    std::vector<double> h(257);
    for (int d = -128; d <= 128; ++d) {
        double u = d / 128.0;
        double w = std::cyl_bessel_i(0.0, std::sqrt(1.0 - u * u)) / std::cyl_bessel_i(0.0, 1.0);
        double s = d == 0 ? 1.0 : std::sin(M_PI * bw * d) / (M_PI * bw * d);
        h[d + 128] = bw * w * s;
    }
    return h;
}

TEST(ExtractBurstGrid, UnitSpacingPutsOutputLinesOnInputLines)
{
    // ka = 2048 - i Hz/s: each range sample has its own filter. The first
    // burst's extent starts at 149.5 (sample 0), so output line j lies on
    // input line 150 + j; the block starts at line 22.
    TempDir d;
    Params p;
    p.nrg = 3;
    p.ka = {-2048.0f, 1.0f, 0.0f, 0.0f};
    auto img = noise(static_cast<size_t>(p.nrg) * p.naz, 11);
    vtest::write_raw(d / p.input, img);
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = log_of(d);
    ASSERT_EQ(log_value(log, "first output burst in original SLC (1.0/prf): "), 150.0);
    ASSERT_EQ(log_value(log, "output burst length: "), 40.0);
    auto out = vtest::read_raw<fcomplex>(d / "p_01.slc");
    ASSERT_EQ(out.size(), 40u * 3);

    const double T = 1.0 / 1024, mid = 19.5;
    for (int i = 0; i < p.nrg; ++i) {
        double ka = 2048.0 - i;
        auto h = lowpass_taps(ka * 20 * T / 1024);
        auto phase = [&](int line) {
            double t = (line - mid) * T;
            return M_PI * ka * t * t;
        };
        double peak = 0, err = 0;
        for (int j = 0; j < 40; ++j) {
            int L = 150 + j;
            cd acc = 0;
            for (int dd = -128; dd <= 128; ++dd) {
                int l = L - dd;
                const fcomplex &x = img[static_cast<size_t>(l) * p.nrg + i];
                acc += h[dd + 128] * cd(x.re, x.im) * std::polar(1.0, -phase(l));
            }
            cd want = acc * std::polar(1.0, phase(L));
            const fcomplex &g = out[static_cast<size_t>(j) * p.nrg + i];
            peak = std::max(peak, std::abs(want));
            err = std::max(err, std::abs(cd(g.re, g.im) - want));
        }
        EXPECT_LT(err, 2e-5 * peak) << "range sample " << i;
    }
}

// ------------------------------------------------------------------
// Physics: a burst-mode point target

// A burst-mode acquisition on one line grid: bursts of nb lines every
// cycle lines, the first at bsl; FM rate ka and Doppler centroid dc
// constant over the range; processed bandwidth B = prf*prf_frac.
struct Scene {
    double prf = 1500, prf_frac = 0.8, ka = 2000, dc = 100, nb = 150, nbg = 450, bsl = 50;
    int N = 16384; // frequency grid prf/N [Hz]
    double T() const { return 1.0 / prf; }
    double cycle() const { return nb + nbg; }

    // Burst index whose raw lines (bsl_b - 0.5 .. bsl_b + nb - 0.5) hold
    // raw line L, or INT_MIN in a gap.
    int burst_of(double L) const
    {
        double u = L - (bsl - 0.5);
        double b = std::floor(u / cycle());
        return u - b * cycle() < nb ? static_cast<int>(b) : INT_MIN;
    }

    // Frequency bins m (f = m*prf/N) of a target at line L0 that lie in the
    // processed band and were recorded in burst b (any burst for INT_MAX).
    // A target at L0 has Doppler frequency f at raw line L0 - f/(ka*T).
    std::vector<int> bins(double L0, int b) const
    {
        std::vector<int> m;
        double df = prf / N, B = prf * prf_frac;
        for (int k = static_cast<int>(std::ceil((dc - B / 2) / df)); k * df < dc + B / 2; ++k) {
            int bk = burst_of(L0 - k * df / (ka * T()));
            if (bk != INT_MIN && (b == INT_MAX || bk == b))
                m.push_back(k);
        }
        return m;
    }

    // Bins of one whole burst: the response of a burst has peak 1.
    double burst_bins() const { return ka * nb * T() / (prf / N); }

    // The focused response, at position x [lines], of a target at L0 made
    // of the frequency bins m (from bins()).
    cd response(const std::vector<int> &m, double L0, double x) const
    {
        const double theta = 2 * M_PI * (x - L0) / N;
        const cd step = std::polar(1.0, theta);
        cd s = 0, z = 0;
        for (size_t k = 0; k < m.size(); ++k) {
            z = k > 0 && m[k] == m[k - 1] + 1 ? z * step : std::polar(1.0, theta * m[k]);
            s += z;
        }
        return s / burst_bins();
    }

    // The focused full-aperture image column of a target at L0, lines
    // 0 .. naz - 1, by an inverse transform of its spectrum.
    std::vector<fcomplex> column(double L0, int naz) const
    {
        std::vector<fcomplex> column_bins(N, fcomplex{0, 0});
        for (int m : bins(L0, INT_MAX)) {
            cd a = std::polar(1.0, -2 * M_PI * m * L0 / N) / burst_bins();
            fcomplex &s = column_bins[((m % N) + N) % N];
            s.re += static_cast<float>(a.real());
            s.im += static_cast<float>(a.imag());
        }
        auto *buf = reinterpret_cast<fftwf_complex *>(column_bins.data());
        fftwf_plan plan = fftwf_plan_dft_1d(N, buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        column_bins.resize(naz);
        return column_bins;
    }
};

TEST(ExtractBurstPhysics, EachBurstFileHoldsThatBurstsResponseOfAPointTarget)
{
    Scene sc;
    // Extent of burst k: na - nb - 1 = 749 lines from 425 + 600(k - 1)
    // (na = 900 lines, centre 75 lines after the burst centre); burst 0's
    // block starts before line 0. Blocks of 1005 lines at 297, 897, 1497.
    const int nrg = 4, naz = 2600;
    const double L0[nrg] = {700.0, 1100.37, 1700.8, 2000.1};
    std::vector<fcomplex> img(static_cast<size_t>(nrg) * naz);
    for (int i = 0; i < nrg; ++i) {
        auto col = sc.column(L0[i], naz);
        for (int l = 0; l < naz; ++l)
            img[static_cast<size_t>(l) * nrg + i] = col[l];
    }
    TempDir d;
    Params p;
    p.nrg = nrg;
    p.naz = naz;
    p.prf = static_cast<float>(sc.prf);
    p.prf_frac = static_cast<float>(sc.prf_frac);
    p.nb = static_cast<float>(sc.nb);
    p.nbg = static_cast<float>(sc.nbg);
    p.bsl = static_cast<float>(sc.bsl);
    p.ka = {static_cast<float>(-sc.ka), 0, 0, 0};
    p.dc = {static_cast<float>(sc.dc), 0, 0, 0};
    p.az_ratio = 1.4f;
    p.offset = 0.3f;
    vtest::write_raw(d / p.input, img);
    auto r = run(d, p);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(burst_files(d, "p"), (std::vector<std::string>{"p_01.slc", "p_02.slc", "p_03.slc"}));

    // The output grid: burst 1 starts at roundfi(425) + 0.3; burst k at the
    // grid line nearest to its extent start plus the offset.
    const double az = p.az_ratio, out_first = 425.3;
    const int nazout = 535; // 749 / 1.4
    // Expected burst resolution: bandwidth ka*nb*T = 200 Hz, -3 dB width
    // 0.886/200 s = 6.6 lines (the full aperture would give 1.1 lines).
    const double width = 0.886 / (sc.ka * sc.nb * sc.T()) / sc.T();
    // Which bursts see each target whole (its position within their extent).
    const std::vector<std::vector<int>> seen = {{1}, {1, 2}, {2, 3}, {3}};

    for (int k = 1; k <= 3; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "p_%02d.slc", k);
        auto out = vtest::read_raw<fcomplex>(d / name);
        ASSERT_EQ(out.size(), static_cast<size_t>(nazout) * nrg);
        double u = 425 + 600.0 * (k - 1) + p.offset;
        double out_k = out_first + std::round((u - out_first) / az) * az;
        for (int i = 0; i < nrg; ++i) {
            SCOPED_TRACE(std::string(name) + " target " + std::to_string(i));
            std::vector<double> mag(nazout);
            cd dot = 0;
            double e_out = 0, e_want = 0;
            const auto own = sc.bins(L0[i], k);
            for (int j = 0; j < nazout; ++j) {
                const fcomplex &v = out[static_cast<size_t>(j) * nrg + i];
                cd g(v.re, v.im);
                mag[j] = std::abs(g);
                if (std::find(seen[i].begin(), seen[i].end(), k) != seen[i].end()) {
                    cd want = sc.response(own, L0[i], out_k + j * az);
                    dot += g * std::conj(want);
                    e_out += std::norm(g);
                    e_want += std::norm(want);
                }
            }
            int jm = static_cast<int>(std::max_element(mag.begin(), mag.end()) - mag.begin());
            if (std::find(seen[i].begin(), seen[i].end(), k) == seen[i].end()) {
                // Not seen whole by this burst: lies off its output grid.
                EXPECT_LT(mag[jm], 0.02);
                continue;
            }
            // The burst's own response, phase included, and none of the
            // other burst that saw the target (half of each would give
            // 0.71). Deramping and filtering to the burst band lose the
            // Fresnel fringes at the band edges (time-bandwidth product
            // ka*(nb*T)^2 = 20): some 5 % of the peak, 6 % of resolution.
            EXPECT_GT(std::abs(dot) / std::sqrt(e_out * e_want), 0.96);
            // Peak near 1, at the position the output grid predicts.
            EXPECT_GT(mag[jm], 0.92);
            EXPECT_LT(mag[jm], 1.0);
            ASSERT_GT(jm, 0);
            ASSERT_LT(jm, nazout - 1);
            double a = mag[jm - 1], b = mag[jm], c = mag[jm + 1];
            double at = jm + 0.5 * (a - c) / (a - 2 * b + c);
            EXPECT_NEAR(at, (L0[i] - out_k) / az, 0.15);
            // -3 dB width of the burst's resolution.
            double half = b * b / 2;
            auto cross = [&](int step) {
                int j = jm;
                while (mag[j + step] * mag[j + step] > half)
                    j += step;
                double y0 = mag[j] * mag[j], y1 = mag[j + step] * mag[j + step];
                return j + step * (y0 - half) / (y0 - y1);
            };
            EXPECT_NEAR((cross(1) - cross(-1)) * az, width, 0.1 * width);
        }
    }
}

// ------------------------------------------------------------------
// Refusals

TEST(ExtractBurstRefusal, ParametersWithoutMeaningAreRefusedBeforeAnyBurstFile)
{
    const std::string no_burst = "Error: no burst starts at or after line 0 (the burst cycle nb + nbg must be positive "
                                 "and bsl finite and within 100000 cycles before the image)\n";
    struct Case {
        const char *what;
        void (*set)(Params &);
        std::string err;
    };
    const Case cases[] = {
        {"nrg 0", [](Params &p) { p.nrg = 0; }, "Error: nrg (samples per line) must be at least 1\n"},
        {"naz -1", [](Params &p) { p.naz = -1; }, "Error: naz (lines of the input image) must be at least 1\n"},
        {"prf 0", [](Params &p) { p.prf = 0; }, "Error: prf must be a positive number\n"},
        {"prf NaN", [](Params &p) { p.prf = NAN; }, "Error: prf must be a positive number\n"},
        {"prf subnormal", [](Params &p) { p.prf = 1e-45f; }, "Error: prf must be a positive number\n"},
        {"prf_frac 0", [](Params &p) { p.prf_frac = 0; }, "Error: prf_frac must be a positive number\n"},
        {"prf_frac inf", [](Params &p) { p.prf_frac = INFINITY; }, "Error: prf_frac must be a positive number\n"},
        {"nb 0", [](Params &p) { p.nb = 0; }, "Error: nb (burst length) must be a positive number\n"},
        {"az_ratio 0", [](Params &p) { p.az_ratio = 0; }, "Error: az_ratio must be a positive number\n"},
        {"az_ratio NaN", [](Params &p) { p.az_ratio = NAN; }, "Error: az_ratio must be a positive number\n"},
        {"kacoeff positive at sample 1",
         [](Params &p) {
             p.ka = {-1.0f, 1.0f, 0, 0};
         },
         "Error: the FM rate polynomial kacoeff must be negative over the whole line (it is not at range sample "
         "1)\n"},
        {"kacoeff NaN",
         [](Params &p) {
             p.ka = {NAN, 0, 0, 0};
         },
         "Error: the FM rate polynomial kacoeff must be negative over the whole line (it is not at range sample "
         "0)\n"},
        {"cycle 0", [](Params &p) { p.nbg = -20; }, no_burst},
        {"cycle negative", [](Params &p) { p.nbg = -30; }, no_burst},
        {"nbg NaN", [](Params &p) { p.nbg = NAN; }, no_burst},
        {"bsl NaN", [](Params &p) { p.bsl = NAN; }, no_burst},
        {"bsl inf", [](Params &p) { p.bsl = INFINITY; }, no_burst},
        {"bsl far before the image", [](Params &p) { p.bsl = -1e9f; }, no_burst},
        {"dopcoeff1 NaN",
         [](Params &p) {
             p.dc = {NAN, 0, 0, 0};
         },
         "Error: the extent of the first burst is not finite at range sample 0 (check prf_frac, kacoeff and "
         "dopcoeff1)\n"},
        {"extent too long", [](Params &p) { p.prf_frac = 1e7f; },
         "Error: the burst extent is too long: an fft length of 4294967296 does not fit\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        Params p;
        vtest::write_raw(d / p.input, noise(2 * 420, 12));
        c.set(p);
        auto r = run(d, p);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(log_of(d).rfind(echo_of(p), 0), 0u);
        EXPECT_TRUE(burst_files(d, "p").empty());
    }
}

TEST(ExtractBurstRefusal, BurstsFarBeyondTheImageGiveNoFile)
{
    // A burst start far beyond the image: the first block starts at a line
    // no integer holds, so no block fits.
    for (float bsl : {1e12f, 1e30f}) {
        SCOPED_TRACE(bsl);
        TempDir d;
        Params p;
        p.bsl = bsl;
        vtest::write_raw(d / p.input, noise(2 * 420, 14));
        auto r = run(d, p);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(log_of(d).find("calculating filter...\n\ntotal number of bursts extracted:   0\n\n"),
                  std::string::npos);
        EXPECT_TRUE(burst_files(d, "p").empty());
    }
}

TEST(ExtractBurstRefusal, InputIsNeverOverwritten)
{
    struct Case {
        const char *what, *input, *link, *err, *absent;
    };
    const Case cases[] = {
        {"the log's fixed name is the input: refused before the log opens", "extract_burst.txt", nullptr,
         "Error: output file extract_burst.txt is the input file extract_burst.txt\n", "p_01.slc"},
        {"the second burst file is the input: refused before the first one", "p_02.slc", nullptr,
         "Error: output file p_02.slc is the input file p_02.slc\n", "p_01.slc"},
        {"a burst file name leads to the input through a link", "in.slc", "p_01.slc",
         "Error: output file p_01.slc is the input file in.slc\n", "p_02.slc"},
    };
    const std::string content(2 * 420 * 8, '\x11');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        Params p;
        p.input = c.input;
        vtest::write_file(d / p.input, content);
        if (c.link != nullptr) {
            ASSERT_EQ(symlink(c.input, (d / c.link).c_str()), 0);
        }
        auto r = run(d, p);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(vtest::read_file(d / p.input), content);
        EXPECT_FALSE(vtest::file_exists(d / c.absent));
    }
}

TEST(ExtractBurstRefusal, ShortInputEndsWithReadMessage)
{
    // naz promises 420 lines, the file holds 400: the second block runs
    // past its end. The first burst file stays complete.
    TempDir d;
    Params p;
    vtest::write_raw(d / p.input, noise(2 * 400, 13));
    auto r = run(d, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot read data\n");
    EXPECT_EQ(vtest::file_size(d / "p_01.slc"), 40 * 2 * 8);
    EXPECT_FALSE(vtest::file_exists(d / "p_02.slc"));
    EXPECT_NE(log_of(d).find("extracting burst   2\n"), std::string::npos);
}

} // namespace
