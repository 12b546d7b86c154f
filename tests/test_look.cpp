// Multilooking: hand-worked windows for every sample type and option,
// missing samples, remainders, texts, refusals and a large random raster
// against a straightforward computation.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

// Indexed by the type code that look takes, so only 0 to 5 may be used here. Types 4 and 5 are
// pairs of float and double, hence 8 and 16 bytes.
const int sample_bytes[6] = {1, 4, 4, 8, 8, 16};
bool is_complex(int type) { return type >= 4; }

// Samples of a raster of the given type from (re, im) pairs (im ignored
// for the real types).
std::string encode(int type, const std::vector<std::pair<double, double>> &v)
{
    std::string b;
    // The type of the argument decides how many bytes are appended, so the casts below set the
    // file format. The bytes go out in the byte order of the host.
    auto put = [&](const auto &x) { b.append(reinterpret_cast<const char *>(&x), sizeof x); };
    for (auto [re, im] : v) {
        switch (type) {
        // The value must fit the type: converting a double outside the range of signed char is
        // undefined. Wrapping is tested through sums of samples that fit, not through the samples.
        case 0: put(static_cast<signed char>(re)); break;
        case 1: put(static_cast<int32_t>(re)); break;
        case 2: put(static_cast<float>(re)); break;
        case 3: put(re); break;
        case 4:
            put(static_cast<float>(re));
            put(static_cast<float>(im));
            break;
        case 5:
            put(re);
            put(im);
            break;
        }
    }
    return b;
}

// Output samples as (re, im) pairs in double.
std::vector<std::pair<double, double>> decode(int type, const std::string &b)
{
    std::vector<std::pair<double, double>> v;
    // A partial sample at the end is dropped: 9 bytes of type 2 give the samples at 0 and 4, and 8
    // + 4 > 9 ends the loop. Stray output bytes therefore don't show in the number of samples, and
    // an empty file gives an empty vector.
    for (size_t k = 0; k + sample_bytes[type] <= b.size(); k += sample_bytes[type]) {
        const char *p = b.data() + k;
        // The value passed as x only selects the type; memcpy overwrites it and puts no demand on
        // the alignment of p + at. Widening to double is exact for the types used here, so results
        // can be compared with ==.
        auto get = [&](auto x, int at) {
            std::memcpy(&x, p + at, sizeof x);
            return static_cast<double>(x);
        };
        switch (type) {
        case 0: v.push_back({get(static_cast<signed char>(0), 0), 0}); break;
        case 1: v.push_back({get(int32_t(0), 0), 0}); break;
        case 2: v.push_back({get(0.0f, 0), 0}); break;
        // Real types get 0 as their second part. The expected values do the same, so tests can
        // compare both parts without asking for the type.
        case 3: v.push_back({get(0.0, 0), 0}); break;
        case 4: v.push_back({get(0.0f, 0), get(0.0f, 4)}); break;
        case 5: v.push_back({get(0.0, 0), get(0.0, 8)}); break;
        }
    }
    return v;
}

// The output sample of a type for an exact accumulator value: integer types
// round halves away from zero (the int8 type keeps the low 8 bits), float
// types round to 32 bits.
double stored(int type, double s)
{
    switch (type) {
    // Rounding comes first, then the cut to 8 bits: a sum of 400 is 0x190, its low byte 0x90 is
    // 144, and as signed char that is -112.
    case 0: return static_cast<signed char>(static_cast<uint8_t>(std::lround(static_cast<float>(s)) & 0xff));
    // The step through float loses low bits above 2^24, and this line doesn't saturate. The sum
    // that saturates is therefore written out by hand in HandWorkedWindows and not computed here.
    case 1: return static_cast<double>(std::lround(static_cast<float>(s)));
    case 2:
    case 4: return static_cast<double>(static_cast<float>(s));
    default: return s;
    }
}

// Outcome of one call of look: exit status, error text and the decoded output. The output means
// something only if the status is 0, so tests assert the status first.
struct Run {
    int status;
    std::string err;
    std::vector<std::pair<double, double>> out;
};

// Writes the samples to a file, runs look on it through run_child and decodes what it wrote. The
// number of lines isn't passed: it follows from the file size and nrg. The type must be 0 to 5, as
// encode and decode know no others; refusals of other types are tested by calling look directly.
Run run_look(int type, const std::vector<std::pair<double, double>> &in, int64_t nrg, int rglooks, int azlooks,
             int squares, int mean)
{
    TempDir d;
    vtest::write_file(d / "in", encode(type, in));
    auto r =
        run_child([&] { look((d / "in").c_str(), (d / "out").c_str(), nrg, rglooks, azlooks, type, squares, mean); });
    return {r.status, r.err, decode(type, vtest::read_file(d / "out"))};
}

// One 2 x 2 window: real (3, -4, 0, 5), complex ((3,1), (0,0), (-4,0), (0,5)).
// Counted: 3 samples. Real: sum 4, sum of squares 50. Complex: sums (-1, 6),
// sums of squares (25, 26).
struct Option {
    // squares 0 adds the samples, 1 takes the root of the added squares, other values leave the
    // squares without a root. mean divides by the count of non-zero samples only if it is exactly
    // 1.
    int squares, mean;
    double real;     // exact result for the real window
    double cre, cim; // exact result for the complex window
};

TEST(Look, EveryTypeWithEverySquaresAndMeanOption)
{
    const std::vector<std::pair<double, double>> real_window = {{3, 0}, {-4, 0}, {0, 0}, {5, 0}};
    const std::vector<std::pair<double, double>> complex_window = {{3, 1}, {0, 0}, {-4, 0}, {0, 5}};
    const Option options[] = {
        {0, 1, 4.0 / 3, -1.0 / 3, 2.0},                                        // mean
        {0, 0, 4.0, -1.0, 6.0},                                                // sum
        {0, 7, 4.0, -1.0, 6.0},                                                // mean other than 1: sum
        {1, 1, std::sqrt(50.0 / 3), std::sqrt(25.0 / 3), std::sqrt(26.0 / 3)}, // root mean square
        {1, 0, std::sqrt(50.0), 5.0, std::sqrt(26.0)},                         // root of the sum of squares
        {2, 1, 50.0 / 3, 25.0 / 3, 26.0 / 3},                                  // mean power
        {-1, 1, 50.0 / 3, 25.0 / 3, 26.0 / 3},                                 // any other non-zero: power
        {2, 0, 50.0, 25.0, 26.0},                                              // sum of squares
    };
    for (int type = 0; type < 6; ++type) {
        for (const Option &o : options) {
            SCOPED_TRACE(testing::Message() << "type " << type << " squares " << o.squares << " mean " << o.mean);
            // Four samples at width 2 are two lines, so looks of 2 x 2 make them exactly one
            // window.
            auto r = run_look(type, is_complex(type) ? complex_window : real_window, 2, 2, 2, o.squares, o.mean);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.out.size(), 1u);
            if (is_complex(type)) {
                EXPECT_EQ(r.out[0].first, stored(type, o.cre));
                EXPECT_EQ(r.out[0].second, stored(type, o.cim));
            } else {
                // No tolerance: the output must be what stored makes of the exact result. For type
                // 1 the mean 4/3 becomes 1, the root mean square 4.08 becomes 4 and the mean power
                // 16.67 becomes 17.
                EXPECT_EQ(r.out[0].first, stored(type, o.real));
            }
        }
    }
}

// One window with its result as it stands in the output file. The result doesn't pass through
// stored, so rounding and wrapping are already worked into it, which also checks those rules
// independently of that helper.
struct HandCase {
    const char *what;
    int type;
    std::vector<std::pair<double, double>> window; // one line, one window
    int squares, mean;
    std::pair<double, double> result;
};

TEST(Look, HandWorkedWindows)
{
    const double nan = std::nan("");
    // Some of the numbers: the int root mean square is sqrt((9 + 16) / 2) = 3.54, stored as 4.
    // Four int8 samples of 100 have the sum 400, which wraps to 400 - 512 = -112; their squares
    // add up to 40000 = 156 * 256 + 64, stored as 64; the root of that is 200, stored as 200 - 256
    // = -56. In the complex mean, (4, 0) counts for both parts: (2 + 4) / 2 and (6 + 0) / 2.
    const HandCase cases[] = {
        {"zeros not counted", 2, {{0, 0}, {2, 0}, {4, 0}, {0, 0}}, 0, 1, {3, 0}},
        {"-0 is missing", 2, {{-0.0, 0}, {6, 0}}, 0, 1, {6, 0}},
        {"int root mean square", 1, {{3, 0}, {-4, 0}}, 1, 1, {4, 0}},
        {"complex mean", 4, {{0, 0}, {2, 6}, {4, 0}}, 0, 1, {3, 3}},
        {"(0, 5) is counted", 5, {{0, 5}, {2, 0}}, 0, 1, {1, 2.5}},
        {"rms per part, not of the magnitude", 4, {{3, 4}, {3, -4}}, 1, 1, {3, 4}},
        {"power without a root", 3, {{1, 0}, {-3, 0}}, 2, 1, {5, 0}},
        {"int8 sum wraps", 0, {{100, 0}, {100, 0}, {100, 0}, {100, 0}}, 0, 0, {-112, 0}},
        {"int8 sum of squares wraps", 0, {{100, 0}, {100, 0}, {100, 0}, {100, 0}}, 2, 0, {64, 0}},
        {"int8 root of the sum of squares wraps", 0, {{100, 0}, {-100, 0}, {100, 0}, {100, 0}}, 1, 0, {-56, 0}},
        {"int8 mean rounds half away", 0, {{-3, 0}, {-2, 0}}, 0, 1, {-3, 0}},
        {"int mean rounds half away", 1, {{3, 0}, {2, 0}}, 0, 1, {3, 0}},
        // Beyond 46340 the square is exact (a 32-bit product would overflow).
        {"int square beyond 46340", 1, {{50000, 0}, {0, 0}}, 1, 1, {50000, 0}},
        {"int sum saturates", 1, {{2147483647, 0}, {2147483647, 0}}, 0, 0, {2147483647, 0}},
        // (1 + 2^-12)^2 loses its 2^-24 term in 32 bits; three such losses
        // show in the float sum: 3 + 3 * 2^-11, not 3 + 3 * 2^-11 + 2^-22.
        {"float squares in 32 bits",
         2,
         {{1.0 + 1.0 / 4096, 0}, {1.0 + 1.0 / 4096, 0}, {1.0 + 1.0 / 4096, 0}},
         2,
         0,
         {3.0 + 3.0 / 2048, 0}},
        {"NaN is counted and poisons", 2, {{1, 0}, {nan, 0}}, 0, 1, {nan, 0}},
        {"complex NaN", 4, {{nan, 0}, {1, 1}}, 0, 1, {nan, 0.5}},
    };
    for (const HandCase &c : cases) {
        // The length of the window is both the width and the range looks, so each case is one line
        // and one window without a remainder.
        auto r = run_look(c.type, c.window, int64_t(c.window.size()), int(c.window.size()), 1, c.squares, c.mean);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        ASSERT_EQ(r.out.size(), 1u) << c.what;
        // NaN compares unequal to itself, so an expected NaN needs isnan. The second part is
        // finite in the NaN cases too and is compared as usual below.
        if (std::isnan(c.result.first))
            EXPECT_TRUE(std::isnan(r.out[0].first)) << c.what;
        else
            EXPECT_EQ(r.out[0].first, c.result.first) << c.what;
        EXPECT_EQ(r.out[0].second, c.result.second) << c.what;
    }
}

// A window without a counted sample must not be divided by its count, since 0 / 0 would give NaN
// for the float types.
TEST(Look, AllZeroWindowGivesZeroForEveryTypeAndOption)
{
    for (int type = 0; type < 6; ++type)
        for (int squares : {0, 1, 2})
            for (int mean : {0, 1}) {
                // Six samples at width 3 are two lines, and the 5 is the last sample of the
                // second. If the remainder leaked into the window, the output would not be zero.
                auto r = run_look(type, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {5, 0}}, 3, 2, 2, squares, mean);
                ASSERT_EQ(r.status, 0) << r.err;
                // Windows: samples {0, 1} x lines {0, 1} all zero; sample 2 ignored.
                ASSERT_EQ(r.out.size(), 1u);
                EXPECT_EQ(r.out[0].first, 0.0) << type << " " << squares << " " << mean;
                // -0.0 == 0.0 holds, so the comparison above can't tell them apart; the sign bit
                // does.
                EXPECT_FALSE(std::signbit(r.out[0].first));
                EXPECT_EQ(r.out[0].second, 0.0);
            }
}

TEST(Look, RemaindersBelongToNoWindow)
{
    // nrg 10, rglooks 3: samples 1..9 in three windows, sample 9 (1000) ignored.
    std::vector<std::pair<double, double>> line;
    for (int i = 1; i <= 9; ++i)
        line.push_back({double(i), 0});
    // Large enough to show in a mean if it were counted: taken into the third window it would move
    // the result far from 8.
    line.push_back({1000, 0});
    auto r = run_look(2, line, 10, 3, 1, 0, 1);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[0].first, 2);
    EXPECT_EQ(r.out[1].first, 5);
    EXPECT_EQ(r.out[2].first, 8);

    // 7 lines of 2 samples with azlooks 2: 3 output lines; line 6 and the
    // stray bytes behind it are never used.
    TempDir d;
    std::vector<std::pair<double, double>> img;
    // The first samples of the lines are 1 to 6 and then 1e6, the second ones are zero. With mean
    // 0 the windows give the sums 1 + 2, 3 + 4 and 5 + 6.
    for (int j = 0; j < 7; ++j)
        img.insert(img.end(), {{j == 6 ? 1e6 : j + 1.0, 0}, {0, 0}});
    vtest::write_file(d / "in", encode(3, img) + "xyz");
    auto c = run_child([&] { look((d / "in").c_str(), (d / "out").c_str(), 2, 2, 2, 3, 0, 0); });
    ASSERT_EQ(c.status, 0) << c.err;
    auto out = decode(3, vtest::read_file(d / "out"));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].first, 3);
    EXPECT_EQ(out[1].first, 7);
    EXPECT_EQ(out[2].first, 11);
    // Progress counts output lines, so it says 3 although the input has 7 lines.
    EXPECT_EQ(c.err, "processing line:      3 of      3\n");
}

TEST(Look, ProgressEveryHundredLines)
{
    std::vector<std::pair<double, double>> img(250, {1, 0});
    auto r = run_look(2, img, 1, 1, 1, 0, 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 250u);
    // Intermediate reports end in a carriage return and the closing one in a newline, so a
    // terminal shows them on one line.
    EXPECT_EQ(r.err, "processing line:    100 of    250\rprocessing line:    200 of    250\r"
                     "processing line:    250 of    250\n");
}

TEST(Look, FewerLinesThanAzimuthLooksGivesAnEmptyOutput)
{
    TempDir d;
    // Three lines of one sample and two stray bytes: with 4 azimuth looks, 3 / 4 gives no output
    // line.
    vtest::write_file(d / "in", encode(4, {{1, 1}, {2, 2}, {3, 3}}) + "ab");
    auto r = run_child([&] { look((d / "in").c_str(), (d / "out").c_str(), 1, 1, 4, 4, 0, 1); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Too few lines is a success with an empty file, unlike range looks above the width, which are
    // refused.
    EXPECT_EQ(r.err, "processing line:      0 of      0\n");
    EXPECT_EQ(vtest::file_size(d / "out"), 0);
}

struct Refusal {
    const char *what;
    int64_t nrg;
    int rglooks, azlooks, datatype;
    std::string err;
    // Tells at which stage the call ends: false if before the output is created, true if an empty
    // output stays behind.
    bool output_created;
};

TEST(Look, RefusalsAndFailures)
{
    TempDir d;
    vtest::write_raw<float>(d / "in", {1, 2, 3, 4});
    // Widths and looks are refused before the output is created, the type and a failed allocation
    // after it. In the last case INT64_MAX / 2 floats need almost 2^64 bytes, which can't be had;
    // the call fails although the 16-byte input doesn't hold a single line of that width.
    const Refusal cases[] = {
        {"zero width", 0, 1, 1, 2, "Error: samples per line must be at least 1\n", false},
        {"negative width", -4, 1, 1, 2, "Error: samples per line must be at least 1\n", false},
        {"zero range looks", 4, 0, 1, 2, "Error: looks must be at least 1\n", false},
        {"negative azimuth looks", 4, 1, -2, 2, "Error: looks must be at least 1\n", false},
        {"range looks above width", 4, 5, 1, 2, "Error: range looks larger than the samples per line\n", false},
        {"type 6", 2, 1, 1, 6, "Error: file type not supported.\n\n", true},
        {"type -1", 2, 1, 1, -1, "Error: file type not supported.\n\n", true},
        {"window row too large", INT64_MAX / 2, 1, 4, 2, "Error: cannot allocate 1-D float vector\n", true},
    };
    for (const Refusal &c : cases) {
        // A name of its own for each case, so that an output created by one case can't satisfy or
        // spoil the existence check of another.
        std::string out = d / (std::string("out-") + c.what);
        auto r =
            run_child([&] { look((d / "in").c_str(), out.c_str(), c.nrg, c.rglooks, c.azlooks, c.datatype, 0, 1); });
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(vtest::file_exists(out), c.output_created) << c.what;
        if (c.output_created) {
            EXPECT_EQ(vtest::file_size(out), 0) << c.what;
        }
    }
    // A missing input: the output is not created.
    auto r = run_child([&] { look((d / "nope").c_str(), (d / "out").c_str(), 2, 1, 1, 2, 0, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot open file: " + (d / "nope") + "\n");
    // The input is opened first, so a wrong input name leaves no output file behind.
    EXPECT_FALSE(vtest::file_exists(d / "out"));
    // An input that is a directory.
    r = run_child([&] { look(d.path().c_str(), (d / "out").c_str(), 2, 1, 1, 2, 0, 1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: cannot open file: " + d.path() + "\n");
    EXPECT_FALSE(vtest::file_exists(d / "out"));
}

// Straightforward multilook of a random raster, sample by sample, in double.
std::vector<std::pair<double, double>> reference(int type, const std::vector<std::pair<double, double>> &in,
                                                 int64_t nrg, int rglooks, int azlooks, int squares, int mean)
{
    // Integer division drops the samples and lines that fill no window, and the loops below then
    // never reach them.
    const int64_t naz = int64_t(in.size()) / nrg, nazout = naz / azlooks, nrgout = nrg / rglooks;
    std::vector<std::pair<double, double>> out;
    for (int64_t i = 0; i < nazout; ++i)
        for (int64_t j = 0; j < nrgout; ++j) {
            double s1 = 0, s2 = 0;
            int c = 0;
            for (int64_t y = i * azlooks; y < (i + 1) * azlooks; ++y)
                for (int64_t x = j * rglooks; x < (j + 1) * rglooks; ++x) {
                    auto [re, im] = in[y * nrg + x];
                    // -0 equals 0 and is skipped as well. A complex sample is skipped only if both
                    // parts are zero, so (0, 5) counts for both sums.
                    if (re == 0 && im == 0)
                        continue;
                    ++c;
                    if (squares == 0) {
                        s1 += re;
                        s2 += im;
                    } else if (type == 2 || type == 4) { // squares of 32-bit floats in 32 bits
                        // The product is rounded to 32 bits before it is widened, while the sum is
                        // kept in double. Squaring in double would keep low bits that look's
                        // result lacks, and the exact comparison would fail.
                        s1 += double(float(re) * float(re));
                        s2 += double(float(im) * float(im));
                    } else {
                        s1 += re * re;
                        s2 += im * im;
                    }
                }
            // Without c > 0 an empty window would turn into NaN; this way it stays at 0.
            if (c > 0 && mean == 1) {
                s1 /= c;
                s2 /= c;
            }
            // The root comes after the division, which gives the root mean square. The other order
            // would give sqrt(sum) / c.
            if (c > 0 && squares == 1) {
                s1 = std::sqrt(s1);
                s2 = std::sqrt(s2);
            }
            out.push_back({stored(type, s1), is_complex(type) ? stored(type, s2) : 0.0});
        }
    return out;
}

TEST(Look, LargeRandomRasterAgainstAStraightforwardComputation)
{
    // A fixed seed repeats the raster from run to run. The standard doesn't fix the algorithms of
    // the distributions, so another library may draw other values; that does no harm, as the
    // expected output is computed from the same raster.
    std::mt19937 rng(20240601);
    for (int type = 0; type < 6; ++type) {
        // 263 and 151 are primes, so looks above 1 always leave a remainder: type 2 with 3 x 4
        // looks leaves 2 samples per line and 3 lines over.
        const int64_t nrg = 263;
        const int naz = 151, rglooks = 1 + type, azlooks = 6 - type;
        // Each type gets a different mix of looks and options: type 4, for example, runs 5 x 2
        // looks with squares 1 and mean 0, the root of the sum of squares.
        const int squares = type % 3, mean = type % 2;
        // Type 0 adds windows of 1 x 6 samples, at most 66 in magnitude, so nothing wraps. Type 1
        // takes root mean squares of up to 10 samples: the sum of squares can reach 1.6e10, beyond
        // 32 bits, while the result stays within 40000.
        std::uniform_int_distribution<int> small(-11, 11), big(-40000, 40000);
        std::uniform_real_distribution<double> u(-1000.0, 1000.0);
        // The pairs start as (0, 0), so the continue below leaves a missing sample.
        std::vector<std::pair<double, double>> in(nrg * naz);
        for (auto &v : in) {
            if (rng() % 8 == 0)
                continue;          // missing
            if (rng() % 16 == 0) { // missing too: both parts -0 (only -0 for the real types)
                v = {-0.0, -0.0};
                continue;
            }
            switch (type) {
            case 0: v = {double(small(rng)), 0}; break;
            case 1: v = {double(big(rng)), 0}; break;
            // Rounded to float at once, so that reference works on the same value that encode
            // writes to the file.
            case 2: v = {double(float(u(rng))), 0}; break;
            case 3: v = {u(rng), 0}; break;
            // One in five of these samples has a zero imaginary part, and for type 5 a zero real
            // part. They must still be counted, which a test of one part alone would get wrong.
            case 4: v = {double(float(u(rng))), rng() % 5 == 0 ? 0.0 : double(float(u(rng)))}; break;
            case 5: v = {rng() % 5 == 0 ? 0.0 : u(rng), u(rng)}; break;
            }
        }
        SCOPED_TRACE(testing::Message() << "type " << type);
        auto r = run_look(type, in, nrg, rglooks, azlooks, squares, mean);
        ASSERT_EQ(r.status, 0) << r.err;
        auto e = reference(type, in, nrg, rglooks, azlooks, squares, mean);
        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // size of e.
        ASSERT_EQ(r.out.size(), e.size());
        for (size_t k = 0; k < e.size(); ++k) {
            // Same terms in the same order (lines, then samples): equal.
            ASSERT_EQ(r.out[k].first, e[k].first) << k;
            ASSERT_EQ(r.out[k].second, e[k].second) << k;
        }
    }
}

} // namespace
