// Subswath mosaicking: placement in range and azimuth, merge modes, phase
// rotation, overlap files, progress, failures and the files they leave.
#include "test_mosaic_tags.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <limits>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

using mosaic_test::tag;
using mosaic_test::write_subswath;
using vtest::run_child;
using vtest::TempDir;

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();

bool same_bits(fcomplex a, fcomplex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string str(fcomplex a) { return "(" + std::to_string(a.re) + ", " + std::to_string(a.im) + ")"; }

// One library call, run in a child with the temporary directory as the
// working directory (overlap files are written there).
struct Call {
    std::string output = "mosaic.slc";
    int nrgout = 0, nazout = 0, nedge = 0, no_ovfiles = 1;
    std::vector<std::string> files;
    std::vector<int> nrgin, nrgoff, nazoff, ovflag;
    std::vector<float> phc;

    vtest::ChildResult run(const TempDir &d) const
    {
        return run_child(
            [&] {
                std::vector<const char *> names;
                for (const auto &f : files)
                    names.push_back(f.c_str());
                mosaicsubswath(output.c_str(), nrgout, nazout, nedge, no_ovfiles, static_cast<int>(files.size()),
                               names.data(), nrgin.data(), nrgoff.data(), nazoff.data(), phc.data(),
                               ovflag.empty() ? nullptr : ovflag.data());
            },
            d.path());
    }
};

// Every "%d-%d.int" name in a directory.
std::set<std::string> overlap_files(const TempDir &d)
{
    std::set<std::string> names;
    DIR *dir = opendir(d.path().c_str());
    while (dirent *e = readdir(dir)) {
        int a, b, n = 0;
        std::string s = e->d_name;
        if (std::sscanf(s.c_str(), "%d-%d.int%n", &a, &b, &n) == 2 && n == static_cast<int>(s.size()))
            names.insert(s);
    }
    closedir(dir);
    return names;
}

// Two subswaths s0.slc and s1.slc of nrg samples, the second at range
// offset nrgoff1, both starting on output line 0, without rotation.
Call two_subswaths(int nrg, int nrgoff1, int nrgout, int nazout, int nedge, int mode, int no_ovfiles)
{
    Call c;
    c.nrgout = nrgout;
    c.nazout = nazout;
    c.nedge = nedge;
    c.no_ovfiles = no_ovfiles;
    c.files = {"s0.slc", "s1.slc"};
    c.nrgin = {nrg, nrg};
    c.nrgoff = {0, nrgoff1};
    c.nazoff = {0, 0};
    c.phc = {0, 0};
    c.ovflag = {mode};
    return c;
}

// The two subswaths of 1000 samples, range offset -900, edge 10.
Call worked_example(const TempDir &d, int naz)
{
    write_subswath(d / "s0.slc", 0, 1000, naz);
    write_subswath(d / "s1.slc", 1, 1000, naz);
    return two_subswaths(1000, -900, 2000, naz, 10, 0, 0);
}

} // namespace

TEST(Mosaic, WorkedExampleGeometry)
{
    // Which subswath sample lands on output sample o of line l: subswath 0
    // up to the merged part (mid 0..899, edge 900..909), the merged part
    // 910..989 (subswath 1 sample o - 900), subswath 1's edge 990..999 and
    // its mid 1000..1899, then zeros.
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        TempDir d;
        const int naz = 3;
        Call c = worked_example(d, naz);
        c.ovflag = {mode};
        auto r = c.run(d);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "processing line:      3 of      3\n\n");
        auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
        ASSERT_EQ(out.size(), 2000u * naz);
        for (int l = 0; l < naz; ++l)
            for (int o = 0; o < 2000; ++o) {
                fcomplex want{0.0f, 0.0f};
                bool from_first = o < 910 || (o < 990 && (mode == 1 || (mode == 0 && o < 950)));
                if (from_first)
                    want = tag(0, l, o);
                else if (o < 1900)
                    want = tag(1, l, o - 900);
                ASSERT_TRUE(same_bits(out[2000 * l + o], want))
                    << "line " << l << " sample " << o << ": " << str(out[2000 * l + o]) << " want " << str(want);
            }

        // 0-1.int: per line the 80 merged samples of subswath 0 (910..989),
        // then the co-located 80 of subswath 1 (10..89).
        auto ov = vtest::read_raw<fcomplex>(d / "0-1.int");
        ASSERT_EQ(ov.size(), 160u * naz);
        for (int l = 0; l < naz; ++l)
            for (int i = 0; i < 80; ++i) {
                ASSERT_TRUE(same_bits(ov[160 * l + i], tag(0, l, 910 + i))) << l << " " << i;
                ASSERT_TRUE(same_bits(ov[160 * l + 80 + i], tag(1, l, 10 + i))) << l << " " << i;
            }
        EXPECT_EQ(overlap_files(d), std::set<std::string>{"0-1.int"});
    }
}

TEST(Mosaic, NoOverlapFilesWhenNotAsked)
{
    TempDir d;
    Call c = worked_example(d, 2);
    c.no_ovfiles = 7;
    auto r = c.run(d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(overlap_files(d).empty());
    EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 2 * 2000 * 8);
}

namespace {

// Samples 0..9 of two fully overlapping subswaths (range offset 0): with
// edge 1 the output is sample 0 of A, the merged samples 1..8 (s < 5 is the
// first half), sample 9 of B.
struct Pair {
    fcomplex a, b;
};
const std::vector<Pair> pair_table = {
    {{7, 7}, {8, 8}},     // 0: edge, A
    {{1, 2}, {3, 4}},     // 1: both valid
    {{0, 2}, {3, 4}},     // 2: A has one zero part (present, not valid)
    {{-0.0f, 5}, {0, 0}}, // 3: -0 is zero; B missing
    {{nan_f, 1}, {3, 4}}, // 4: a NaN part counts as non-zero
    {{1, 2}, {3, 4}},     // 5: both valid, second half
    {{1, 2}, {3, 0}},     // 6: B has one zero part
    {{0, 0}, {0, 0}},     // 7: both zero
    {{2, 2}, {4, 4}},     // 8: B = 2 A
    {{5, 5}, {6, 6}},     // 9: edge, B
};

// The cross-fade of sample n of N evaluated wholly in double precision:
// A weighted by (N - n + 0.5)/N, B scaled by |A|/|B| weighted by (n - 0.5)/N.
fcomplex crossfade_double(fcomplex a, fcomplex b, int n, int N)
{
    double g = std::sqrt((double(a.re) * a.re + double(a.im) * a.im) / (double(b.re) * b.re + double(b.im) * b.im));
    double wa = (N - n + 0.5) / N, wb = (n - 0.5) / N;
    return fcomplex{static_cast<float>(wa * a.re + wb * g * b.re), static_cast<float>(wa * a.im + wb * g * b.im)};
}

// Equal to within a few float roundings of operands of magnitude scale
// (default: that of the wanted value).
void expect_near(fcomplex got, fcomplex want, const std::string &what, double scale = 0)
{
    if (scale == 0)
        scale = std::hypot(want.re, want.im);
    EXPECT_NEAR(got.re, want.re, 1e-6 * scale) << what;
    EXPECT_NEAR(got.im, want.im, 1e-6 * scale) << what;
}

void expect_same(fcomplex got, fcomplex want, const std::string &what)
{
    bool ok = (std::isnan(want.re) ? std::isnan(got.re) : got.re == want.re) &&
              (std::isnan(want.im) ? std::isnan(got.im) : got.im == want.im);
    EXPECT_TRUE(ok) << what << ": " << str(got) << " want " << str(want);
}

} // namespace

TEST(Mosaic, MergeModesOnSamplePairs)
{
    const fcomplex z{0, 0};
    const fcomplex A = {1, 2}, B = {3, 4};
    // Expected merged samples 1..8 per mode; crossfade samples (marked by a
    // NaN tag below) are checked against the double-precision formula.
    const fcomplex X{-1e30f, -1e30f};
    struct Mode {
        int flag;
        std::vector<fcomplex> want; // samples 1..8
    };
    const std::vector<Mode> modes = {
        // A sample with one zero part is data: chosen (mode 0), averaged
        // (mode 3) and cross-faded (other modes) like any other.
        {0, {A, {0, 2}, {-0.0f, 5}, {nan_f, 1}, B, {3, 0}, z, {4, 4}}},
        {1, {A, {0, 2}, {-0.0f, 5}, {nan_f, 1}, A, A, z, {2, 2}}},
        {2, {B, B, z, B, B, {3, 0}, z, {4, 4}}},
        {3, {{2, 3}, {1.5f, 3}, {0, 5}, {nan_f, 2.5f}, {2, 3}, {2, 1}, z, {3, 3}}},
        {4, {X, X, {0, 5}, {nan_f, nan_f}, X, X, z, X}},
        {7, {X, X, {0, 5}, {nan_f, nan_f}, X, X, z, X}},
        {-1, {X, X, {0, 5}, {nan_f, nan_f}, X, X, z, X}},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE("ovflag " + std::to_string(m.flag));
        TempDir d;
        std::vector<fcomplex> s0, s1;
        for (const auto &p : pair_table) {
            s0.push_back(p.a);
            s1.push_back(p.b);
        }
        vtest::write_raw(d / "s0.slc", s0);
        vtest::write_raw(d / "s1.slc", s1);
        Call c = two_subswaths(10, 0, 12, 1, 1, m.flag, 0);
        auto r = c.run(d);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
        ASSERT_EQ(out.size(), 12u);
        expect_same(out[0], pair_table[0].a, "edge sample 0");
        expect_same(out[9], pair_table[9].b, "edge sample 9");
        expect_same(out[10], z, "beyond the extent");
        expect_same(out[11], z, "beyond the extent");
        for (int s = 1; s <= 8; ++s) {
            fcomplex want = m.want[s - 1];
            const fcomplex a = pair_table[s].a;
            if (same_bits(want, X))
                expect_near(out[s], crossfade_double(a, pair_table[s].b, s, 8),
                            "cross-fade sample " + std::to_string(s), std::hypot(a.re, a.im));
            else
                expect_same(out[s], want, "sample " + std::to_string(s));
        }
        // Overlap file: both halves hold the pair where all four parts are
        // non-zero (samples 1, 4, 5, 8), 0 + 0i elsewhere.
        auto ov = vtest::read_raw<fcomplex>(d / "0-1.int");
        ASSERT_EQ(ov.size(), 16u);
        for (int s = 1; s <= 8; ++s) {
            bool kept = s == 1 || s == 4 || s == 5 || s == 8;
            expect_same(ov[s - 1], kept ? pair_table[s].a : z, "overlap record 1, sample " + std::to_string(s));
            expect_same(ov[8 + s - 1], kept ? pair_table[s].b : z, "overlap record 2, sample " + std::to_string(s));
        }
    }
}

TEST(Mosaic, CrossfadeWeightsAndAmplitudeMatch)
{
    // One merged part of N = 50 samples between two fully overlapping
    // subswaths of 52 samples (edge 1): B of its own amplitude and phase in
    // the first line, B = A times a positive factor in the second.
    const int nrg = 52, N = 50;
    TempDir d;
    std::vector<fcomplex> s0, s1;
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < nrg; ++i) {
            fcomplex a{std::cos(0.3f * i) * (1 + 0.1f * i), std::sin(0.3f * i) * (1 + 0.1f * i) + 0.01f};
            fcomplex b = l == 0 ? fcomplex{3.0f - 0.05f * i, -1.5f + 0.07f * i} : fcomplex{a.re * 2.75f, a.im * 2.75f};
            s0.push_back(a);
            s1.push_back(b);
        }
    vtest::write_raw(d / "s0.slc", s0);
    vtest::write_raw(d / "s1.slc", s1);
    Call c = two_subswaths(nrg, 0, nrg, 2, 1, 4, 1);
    auto r = c.run(d);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    ASSERT_EQ(out.size(), 2u * nrg);
    for (int s = 1; s <= N; ++s) {
        fcomplex a = s0[s], b = s1[s];
        expect_near(out[s], crossfade_double(a, b, s, N), "line 0 sample " + std::to_string(s), std::hypot(a.re, a.im));
        // The same samples give A back whatever the position: g*B = A.
        expect_near(out[nrg + s], s0[nrg + s], "line 1 sample " + std::to_string(s));
    }
}

TEST(Mosaic, AzimuthPlacementOfALateSubswath)
{
    // nazin = (100, 100), nazoff = (0, -5): subswath 1 ends on output line
    // 104, so 104 output lines are too few and 105 are enough.
    TempDir d;
    write_subswath(d / "s0.slc", 0, 40, 100);
    write_subswath(d / "s1.slc", 1, 40, 100);
    // Overlap of 20 samples: edges 20..21 and 38..39, merged 22..37, halves at 30.
    Call c = two_subswaths(40, -20, 60, 104, 2, 0, 1);
    c.nazoff = {0, -5};
    auto r = c.run(d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: ouput length < nazin[1] - nazoff[1], 104, 105\n\n");
    EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 0);

    c.nazout = 105;
    r = c.run(d);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    ASSERT_EQ(out.size(), 105u * 60);
    const fcomplex z{0, 0};
    for (int l = 0; l < 105; ++l)
        for (int o = 0; o < 60; ++o) {
            bool has0 = l < 100, has1 = l >= 5;
            fcomplex a = has0 && o < 40 ? tag(0, l, o) : z;
            fcomplex b = has1 && o >= 20 ? tag(1, l - 5, o - 20) : z;
            fcomplex want;
            if (o < 22)
                want = a; // mid and first edge: subswath 0
            else if (o < 38)
                want = (o - 20 < 10) ? (has0 ? a : b) : (has1 ? b : a); // nearest with fallback
            else
                want = b; // second edge and mid: subswath 1
            ASSERT_TRUE(same_bits(out[60 * l + o], want))
                << "line " << l << " sample " << o << ": " << str(out[60 * l + o]) << " want " << str(want);
        }
}

TEST(Mosaic, PhaseRotation)
{
    // phc = pi/2 turns (x, y) into (-y, x) before placement and merging; the
    // overlap file holds the rotated samples.
    TempDir d;
    write_subswath(d / "s0.slc", 0, 30, 2);
    write_subswath(d / "s1.slc", 1, 30, 2);
    Call c = two_subswaths(30, -20, 50, 2, 0, 2, 0); // overlap 20..29 taken from subswath 1
    c.phc = {0, static_cast<float>(M_PI / 2)};
    auto r = c.run(d);
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    auto ov = vtest::read_raw<fcomplex>(d / "0-1.int");
    ASSERT_EQ(out.size(), 100u);
    ASSERT_EQ(ov.size(), 2u * 2 * 10);
    auto rotated = [](fcomplex v) { return fcomplex{-v.im, v.re}; };
    for (int l = 0; l < 2; ++l) {
        for (int o = 0; o < 20; ++o)
            EXPECT_TRUE(same_bits(out[50 * l + o], tag(0, l, o))) << o;
        for (int o = 20; o < 50; ++o)
            expect_near(out[50 * l + o], rotated(tag(1, l, o - 20)), "sample " + std::to_string(o));
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(same_bits(ov[20 * l + i], tag(0, l, 20 + i)));
            expect_near(ov[20 * l + 10 + i], rotated(tag(1, l, i)), "overlap sample " + std::to_string(i));
        }
    }
}

TEST(Mosaic, PhaseRotationAppliesToZeroLines)
{
    // A subswath that starts on output line 1 contributes a zero line on
    // line 0, rotated like its data: by pi (cos -1, sin of the float pi
    // negative) 0 + 0i becomes (+0, -0); by NaN it becomes NaN. A rotation
    // by -0 is none.
    struct Case {
        float phc;
        bool nan, im_negative;
    };
    for (Case cs : {Case{static_cast<float>(M_PI), false, true}, Case{nan_f, true, false}, Case{-0.0f, false, false}}) {
        SCOPED_TRACE("phc " + std::to_string(cs.phc));
        TempDir d;
        write_subswath(d / "s0.slc", 0, 4, 1);
        Call c;
        c.nrgout = 6;
        c.nazout = 2;
        c.files = {"s0.slc"};
        c.nrgin = {4};
        c.nrgoff = {0};
        c.nazoff = {-1};
        c.phc = {cs.phc};
        auto r = c.run(d);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
        ASSERT_EQ(out.size(), 12u);
        for (int o = 0; o < 4; ++o) {
            fcomplex v = out[o];
            if (cs.nan) {
                EXPECT_TRUE(std::isnan(v.re) && std::isnan(v.im)) << o;
            } else {
                EXPECT_EQ(v.re, 0.0f);
                EXPECT_EQ(v.im, 0.0f);
                EXPECT_FALSE(std::signbit(v.re)) << o;
                EXPECT_EQ(std::signbit(v.im), cs.im_negative) << o;
            }
        }
        // Beyond the extent the line stays 0 + 0i whatever the rotation.
        for (int o : {4, 5, 10, 11})
            EXPECT_TRUE(same_bits(out[o], fcomplex{0, 0})) << o;
    }
}

TEST(Mosaic, SingleSubswathIsCopiedIntoPlace)
{
    TempDir d;
    write_subswath(d / "s0.slc", 0, 5, 3);
    Call c;
    c.nrgout = 7;
    c.nazout = 4;
    c.nedge = 3; // no overlap to take edges from
    c.no_ovfiles = 0;
    c.files = {"s0.slc"};
    c.nrgin = {5};
    c.nrgoff = {0};
    c.nazoff = {-1};
    c.phc = {0};
    auto r = c.run(d); // no merge modes needed
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    ASSERT_EQ(out.size(), 28u);
    for (int l = 0; l < 4; ++l)
        for (int o = 0; o < 7; ++o) {
            fcomplex want = l >= 1 && o < 5 ? tag(0, l - 1, o) : fcomplex{0, 0};
            EXPECT_TRUE(same_bits(out[7 * l + o], want)) << l << " " << o;
        }
    EXPECT_TRUE(overlap_files(d).empty());
}

TEST(Mosaic, OverlapOfExactlyTwoEdgesGivesEmptyRecords)
{
    TempDir d;
    write_subswath(d / "s0.slc", 0, 30, 2);
    write_subswath(d / "s1.slc", 1, 30, 2);
    Call c = two_subswaths(30, -10, 40, 2, 10, 3, 0); // overlap of 20 = 2 edges, nothing merged
    auto r = c.run(d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vtest::file_size(d / "0-1.int"), 0);
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    ASSERT_EQ(out.size(), 80u);
    for (int o = 0; o < 40; ++o)
        EXPECT_TRUE(same_bits(out[40 + o], o < 20 ? tag(0, 1, o) : tag(1, 1, o - 10))) << o;
}

TEST(Mosaic, OverlapFileNamesBeyond257Subswaths)
{
    // 300 subswaths of 2 samples overlapping by 1: 299 overlap files.
    const int n = 300;
    TempDir d;
    Call c;
    for (int k = 0; k < n; ++k) {
        std::string f = "s" + std::to_string(k);
        vtest::write_raw<fcomplex>(d / f, {{float(2 * k + 1), 1}, {float(2 * k + 2), 1}});
        c.files.push_back(f);
        c.nrgin.push_back(2);
        c.nrgoff.push_back(k == 0 ? 0 : -1);
        c.nazoff.push_back(0);
        c.phc.push_back(0);
        if (k > 0)
            c.ovflag.push_back(1);
    }
    c.nrgout = n + 1;
    c.nazout = 1;
    c.no_ovfiles = 0;
    auto r = run_child([&] {
        rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
        setrlimit(RLIMIT_NOFILE, &rl);
        auto inner = c.run(d);
        std::fputs(inner.err.c_str(), stderr);
        std::exit(inner.status);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(overlap_files(d).size(), static_cast<size_t>(n - 1));
    auto last = vtest::read_raw<fcomplex>(d / "298-299.int");
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].re, 2 * 298 + 2);
    EXPECT_EQ(last[1].re, 2 * 299 + 1);
    auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
    ASSERT_EQ(out.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(out[0].re, 1);
    EXPECT_EQ(out[150].re, 2 * 149 + 2); // overlap 149: subswath 149's second sample (mode 1)
    EXPECT_EQ(out[n].re, 2 * (n - 1) + 2);
}

TEST(Mosaic, ProgressCountsBeforeTheLineIsBuilt)
{
    TempDir d;
    vtest::write_raw(d / "s0.slc", std::vector<fcomplex>(2000, fcomplex{1, 1}));
    Call c;
    c.nrgout = 1;
    c.nazout = 2000;
    c.files = {"s0.slc"};
    c.nrgin = {1};
    c.nrgoff = {0};
    c.nazoff = {0};
    c.phc = {0};
    auto r = c.run(d);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "processing line:   1000 of   2000\rprocessing line:   2000 of   2000\r"
                     "processing line:   2000 of   2000\n\n");

    // A one-line mosaic prints its closing line, then fails while building it.
    TempDir e;
    Call w = worked_example(e, 1);
    w.nrgoff = {0, -990};
    r = w.run(e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "processing line:      1 of      1\n\n"
                     "Error: not enough overlap area between subswath: 0 and 1\n\n");
}

TEST(Mosaic, SetUpFailuresInTheirOrder)
{
    // Each case: what is changed in a valid two-subswath call, the message,
    // and whether the mosaic was created (it is, empty, before the subswath
    // files are opened).
    struct Case {
        const char *what;
        std::function<void(Call &, const TempDir &)> change;
        std::string err;
        bool mosaic_created;
    };
    const std::vector<Case> cases = {
        {"mosaic cannot be created, before any subswath is opened",
         [](Call &c, const TempDir &) {
             c.output = "no/such/dir/m.slc";
             c.files[0] = "missing.slc";
         },
         "Error: cannot open file: no/such/dir/m.slc\n", false},
        {"subswath 1 cannot be opened", [](Call &c, const TempDir &) { c.files[1] = "missing.slc"; },
         "Error: cannot open file: missing.slc\n", true},
        {"positive range offset of subswath 0, before subswath 1 is opened",
         [](Call &c, const TempDir &) {
             c.nrgoff[0] = 3;
             c.nazoff[0] = 4;
             c.files[1] = "missing.slc";
         },
         "Error: positive range offset: 3\n\n", true},
        {"positive azimuth offset before the length",
         [](Call &c, const TempDir &d) {
             write_subswath(d / "s1.slc", 1, 1000, 6); // 6 - 2 lines > 3 as well
             c.nazoff[1] = 2;
         },
         "Error: positive azimuth offset: 2\n\n", true},
        {"length of subswath 0 before the offsets of subswath 1",
         [](Call &c, const TempDir &) {
             c.nazoff[0] = -1;
             c.nrgoff[1] = 5;
         },
         "Error: ouput length < nazin[0] - nazoff[0], 3, 4\n\n", true},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        TempDir d;
        Call c = worked_example(d, 3);
        cs.change(c, d);
        auto r = c.run(d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cs.err);
        if (cs.mosaic_created)
            EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 0);
        else
            EXPECT_FALSE(vtest::file_exists(d / "mosaic.slc"));
        EXPECT_TRUE(overlap_files(d).empty());
    }
}

TEST(Mosaic, NarrowOverlapFailsWhileTheFirstLineIsBuilt)
{
    // Pair 0 overlaps by 60 samples, pair 1 by 15 < 2 * 10: pair 0's overlap
    // file has its two records of line 0 (merged samples 50..89 of subswath 0
    // and 10..49 of subswath 1), pair 1's is empty, the mosaic is empty.
    TempDir d;
    for (int k = 0; k < 3; ++k)
        write_subswath(d / ("s" + std::to_string(k)), k, 100, 3);
    Call c;
    c.nrgout = 400;
    c.nazout = 3;
    c.nedge = 10;
    c.no_ovfiles = 0;
    c.files = {"s0", "s1", "s2"};
    c.nrgin = {100, 100, 100};
    c.nrgoff = {0, -40, -85};
    c.nazoff = {0, 0, 0};
    c.phc = {0, 0, 0};
    c.ovflag = {0, 0};
    auto r = c.run(d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: not enough overlap area between subswath: 1 and 2\n\n");
    EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 0);
    EXPECT_EQ(vtest::file_size(d / "1-2.int"), 0);
    auto ov = vtest::read_raw<fcomplex>(d / "0-1.int");
    ASSERT_EQ(ov.size(), 80u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(same_bits(ov[i], tag(0, 0, 50 + i))) << i;
        EXPECT_TRUE(same_bits(ov[40 + i], tag(1, 0, 10 + i))) << i;
    }

    // An overlap file that cannot be created: the earlier ones exist, empty.
    TempDir e;
    for (int k = 0; k < 3; ++k)
        write_subswath(e / ("s" + std::to_string(k)), k, 100, 3);
    c.nrgoff = {0, -40, -70};
    mkdir((e / "1-2.int").c_str(), 0755);
    r = c.run(e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot open file: 1-2.int\n");
    EXPECT_EQ(vtest::file_size(e / "mosaic.slc"), 0);
    EXPECT_EQ(vtest::file_size(e / "0-1.int"), 0);
}

TEST(Mosaic, ParametersRefusedBeforeAnyFileIsCreated)
{
    struct Case {
        const char *what;
        std::function<void(Call &)> change;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no subswath", [](Call &c) { c.files.clear(); }, "Error: number of subswaths must be at least 1: 0\n"},
        {"zero output width", [](Call &c) { c.nrgout = 0; }, "Error: samples per output line must be at least 1: 0\n"},
        {"negative length", [](Call &c) { c.nazout = -1; }, "Error: number of output lines must not be negative: -1\n"},
        {"negative edge", [](Call &c) { c.nedge = -1; }, "Error: number of edge samples must not be negative: -1\n"},
        {"zero subswath width", [](Call &c) { c.nrgin[1] = 0; },
         "Error: samples per line of subswath 1 must be at least 1: 0\n"},
        {"no merge modes", [](Call &c) { c.ovflag.clear(); }, "Error: missing subswath parameter array\n"},
        {"output is a subswath file", [](Call &c) { c.output = "./s1.slc"; },
         "Error: output file ./s1.slc is the input file s1.slc\n"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        TempDir d;
        Call c = worked_example(d, 2);
        cs.change(c);
        std::string before = vtest::read_file(d / "s1.slc");
        auto r = c.run(d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_FALSE(vtest::file_exists(d / "mosaic.slc"));
        EXPECT_EQ(vtest::read_file(d / "s1.slc"), before);
        EXPECT_TRUE(overlap_files(d).empty());
    }

    // Null arrays and names.
    auto r = run_child([] {
        const char *names[] = {"a"};
        int n[] = {1};
        mosaicsubswath("m", 1, 1, 0, 1, 1, names, n, n, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: missing subswath parameter array\n");
    r = run_child([] { mosaicsubswath(nullptr, 1, 1, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no output file name\n");
}

TEST(Mosaic, GeometryOutsideTheLineRefusedBeforeTheFirstLine)
{
    // Set-up has run (the mosaic exists, empty); nothing else is written.
    struct Case {
        const char *what;
        std::vector<int> nrgin, nrgoff;
        int nrgout, nedge;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"extent wider than the output line",
         {1000, 1000},
         {0, -900},
         1899,
         10,
         "Error: subswath 1 ends at output sample 1899, beyond the output line of 1899 samples\n"},
        {"overlap wider than the next subswath",
         {1000, 50},
         {0, -900},
         2000,
         10,
         "Error: overlap between subswath: 0 and 1 (100 samples) wider than subswath 1 (50 samples)\n"},
        {"overlaps on both sides wider than the subswath",
         {100, 100, 100},
         {0, -30, -40},
         400,
         10,
         "Error: overlaps of subswath 1 with its neighbours (70 and 60 samples) exceed its 100 samples\n"},
        // A narrow pair is reported while the first line is built; the later
        // pairs are not looked at before it.
        {"narrow pair before a bad one",
         {100, 100, 30},
         {0, -95, -40},
         50,
         10,
         "Error: not enough overlap area between subswath: 0 and 1\n\n"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        TempDir d;
        Call c;
        for (size_t k = 0; k < cs.nrgin.size(); ++k) {
            std::string f = "s" + std::to_string(k);
            write_subswath(d / f, static_cast<int>(k), cs.nrgin[k], 2);
            c.files.push_back(f);
            c.nazoff.push_back(0);
            c.phc.push_back(0);
            if (k > 0)
                c.ovflag.push_back(4);
        }
        c.nrgin = cs.nrgin;
        c.nrgoff = cs.nrgoff;
        c.nrgout = cs.nrgout;
        c.nedge = cs.nedge;
        c.nazout = 2;
        c.no_ovfiles = 0;
        auto r = c.run(d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 0);
        for (const auto &f : overlap_files(d))
            EXPECT_EQ(vtest::file_size(d / f), 0) << f;
    }
}

TEST(Mosaic, OverlapFileThatIsAnInputOrTheMosaicIsRefused)
{
    // Subswath 1 is named 0-1.int: creating the overlap file would truncate it.
    TempDir d;
    Call c = worked_example(d, 2);
    std::rename((d / "s1.slc").c_str(), (d / "0-1.int").c_str());
    c.files[1] = "0-1.int";
    std::string before = vtest::read_file(d / "0-1.int");
    auto r = c.run(d);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: output file 0-1.int is the input file 0-1.int\n");
    EXPECT_EQ(vtest::read_file(d / "0-1.int"), before);
    EXPECT_EQ(vtest::file_size(d / "mosaic.slc"), 0);

    // The mosaic itself named 0-1.int: two streams would write one file.
    TempDir e;
    c = worked_example(e, 2);
    c.output = "0-1.int";
    r = c.run(e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: overlap file 0-1.int is the output file 0-1.int\n");
    EXPECT_EQ(vtest::file_size(e / "0-1.int"), 0);
}

TEST(Mosaic, RealImageCutIntoOverlappingSubswathsIsRebuilt)
{
    // The real reference SLC (integer parts: many samples have exactly one
    // zero part) cut into samples 0..199 and 150..337, which overlap in 50
    // samples that hold the same data in both. Mosaicked with any merge mode
    // the image comes back: exactly for modes 0 to 3 (a choice, or the mean
    // of two equal values), to rounding for the cross-fade of equal samples.
    const std::string dir = vtest::real_data_dir();
    if (dir.empty())
        GTEST_SKIP() << "real data not found";
    const int nrg = 338, naz = 84, cut0 = 200, start1 = 150;
    auto image = vtest::read_raw<fcomplex>(dir + "/s1a_iw3_vv_20230331_ref.slc");
    ASSERT_EQ(image.size(), static_cast<size_t>(nrg) * naz);
    std::vector<fcomplex> s0, s1;
    int one_zero_part = 0;
    for (int l = 0; l < naz; ++l)
        for (int o = 0; o < nrg; ++o) {
            fcomplex v = image[static_cast<size_t>(l) * nrg + o];
            if (o < cut0)
                s0.push_back(v);
            if (o >= start1)
                s1.push_back(v);
            if (o >= start1 && o < cut0 && (v.re == 0.0f) != (v.im == 0.0f))
                ++one_zero_part;
        }
    ASSERT_GT(one_zero_part, 20) << "the overlap should hold samples with one zero part";
    for (int mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE("ovflag " + std::to_string(mode));
        TempDir d;
        vtest::write_raw(d / "s0.slc", s0);
        vtest::write_raw(d / "s1.slc", s1);
        Call c = two_subswaths(cut0, -start1, nrg, naz, 5, mode, 1);
        c.nrgin = {cut0, nrg - start1};
        auto r = c.run(d);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
        ASSERT_EQ(out.size(), image.size());
        for (size_t k = 0; k < image.size(); ++k) {
            if (mode == 4)
                expect_near(out[k], image[k], "sample " + std::to_string(k));
            else
                expect_same(out[k], image[k], "sample " + std::to_string(k));
        }
    }
}
