// Range sub-band filtering: outputs against a direct convolution in double
// precision, zeros, tones through the sub-bands, the input form, texts and
// failures.
#include "test_rg_filter_common.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace rgtest;
using vtest::run_child;
using vtest::TempDir;

namespace {
// The variable only serves to run the registration during static initialisation, before main
// starts the tests. GoogleTest takes ownership of the environment and calls its SetUp ahead of the
// first test, so the children started later inherit the private XDG_CACHE_HOME.
const auto *cache_env = ::testing::AddGlobalTestEnvironment(new PrivateCache);
} // namespace

// nfilter 9 (half 4) and nfft 32: a block takes 28 samples, the step is 20.
struct Geometry {
    // Printed as the parameter's value and in failure messages; the test's name comes from nrg
    // instead.
    const char *what;
    // Samples per line, which decides how many blocks a line needs: one up to 28, then one more
    // for every 20 samples begun. For example, 68 = 28 + 20 + 20 fills three blocks exactly, and
    // 100 needs a fifth block that starts at sample 80 and finds only 20 samples.
    int nrg;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Geometry. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Geometry &g, std::ostream *os) { *os << g.what; }

class RgFilterGeometry : public ::testing::TestWithParam<Geometry> {};

// Runs the filter in a child process and compares each output file with reference(), which
// convolves sample by sample and knows nothing of blocks. A mistake at a block seam or at a line's
// end therefore shows up as a deviation.
TEST_P(RgFilterGeometry, MatchesDirectConvolution)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = GetParam().nrg;
    c.naz = 3;
    // Any offset other than zero makes the phase of the shift depend on it: sample 0 of the band
    // at fc 0.2 is turned by -2 pi * 0.2 * 3.5. The band with fc 0 gets no shift, so there the
    // offset must have no effect.
    c.rgpos_off = 3.5f;
    // Unshifted (fc 0), and two sub-bands either side shifted to zero.
    c.bands = {{0.5f, 0.0f}, {0.3f, 0.2f}, {0.25f, -0.3f}};
    // The seed follows the width, so each geometry gets its own repeatable data.
    auto in = random_lines(c.nrg, c.naz, 7u + c.nrg);
    // This is the middle of the second line, for example index 9 for nrg 6. The convolution there
    // is generally not zero because of the neighbours, so the output is zero only if the filter
    // masks it.
    in[c.nrg + c.nrg / 2] = {0.0f, 0.0f}; // one zero sample inside the data
    vtest::write_raw(d / "in", in);

    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t k = 0; k < c.bands.size(); ++k) {
        auto got = vtest::read_raw<fcomplex>(c.out(k));
        // The sizes must agree before relative_error runs, since it indexes got by the length of
        // the reference. ASSERT leaves the test here instead of reading past the end.
        ASSERT_EQ(got.size(), in.size());
        // The bound is relative to the largest reference magnitude of the whole file, not to each
        // sample. It is about 17 times the single precision epsilon of 1.2e-7, which leaves room
        // for the rounding of the transforms.
        EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[k], c)), 2e-6)
            << GetParam().what << ", output " << k;
    }
}

// The last argument builds each test's name from nrg, so a new geometry needs a width not used
// yet: GoogleTest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Blocks, RgFilterGeometry,
                         ::testing::Values(Geometry{"line shorter than twice the half length", 6},
                                           Geometry{"one block, line of nin samples", 28},
                                           Geometry{"two blocks, last one shortest", 29},
                                           Geometry{"three blocks, last one full", 68},
                                           Geometry{"five blocks, last one short", 100}),
                         [](const auto &info) { return "nrg" + std::to_string(info.param.nrg); });

// Checks the masking on two scales: single zero samples between data, and a whole line of zeros.
TEST(RgFilter, ZerosStayZeroAndAllZeroLineGivesZeros)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 50;
    c.naz = 2;
    c.bands = {{0.4f, 0.1f}};
    auto in = random_lines(c.nrg, 1, 3);
    in[20] = {0.0f, 0.0f};
    in[21] = {-0.0f, 0.0f}; // a negative zero is a zero sample too
    // Appends a second line made up of zeros to the random one, giving 100 samples in all.
    in.resize(2 * c.nrg, fcomplex{0.0f, 0.0f});
    vtest::write_raw(d / "in", in);

    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = vtest::read_raw<fcomplex>(c.out(0));
    ASSERT_EQ(got.size(), in.size());
    for (int j : {20, 21}) {
        // The sign is tested separately because -0.0f == 0.0f holds, so the comparison below would
        // accept a negative zero.
        EXPECT_EQ(std::signbit(got[j].re), false);
        EXPECT_EQ(got[j].re, 0.0f);
        EXPECT_EQ(got[j].im, 0.0f);
    }
    // The neighbours are filtered with the zeros as input.
    EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[0], c)), 2e-6);
    // The error above is measured against the first line's magnitudes and would let small residues
    // through here. The zero line has to be exactly zero.
    for (int j = c.nrg; j < 2 * c.nrg; ++j) {
        EXPECT_EQ(got[j].re, 0.0f);
        EXPECT_EQ(got[j].im, 0.0f);
    }
}

// A tone exp(i 2 pi f j) of amplitude 2 through the sub-band [0.1, 0.4]
// (fc 0.25, bw 0.3) and through its mirror [-0.4, -0.1].
TEST(RgFilter, ToneInsideSubBandPassesShiftedByFcToneOutsideIsSuppressed)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    // With nfilter 65 (half 32) and nfft 256 a block takes 224 samples and the step is 160, so
    // this line needs three blocks and the tone runs across their seams.
    c.nrg = 400;
    c.naz = 1;
    c.nfilter = 65;
    c.nfft = 256;
    c.rgpos_off = 10.0f;
    c.bands = {{0.3f, 0.25f}, {0.3f, -0.25f}};
    const double f = 0.3, a = 2.0;
    std::vector<fcomplex> in(c.nrg);
    for (int j = 0; j < c.nrg; ++j)
        in[j] = {static_cast<float>(a * std::cos(2 * M_PI * f * j)),
                 static_cast<float>(a * std::sin(2 * M_PI * f * j))};
    vtest::write_raw(d / "in", in);

    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    auto pass = vtest::read_raw<fcomplex>(c.out(0));
    auto stop = vtest::read_raw<fcomplex>(c.out(1));
    // Away from the line's ends (a filter length), where the tone is whole.
    for (int j = 65; j < c.nrg - 65; ++j) {
        // y1 is the following sample, and the angle of y1 / y is the phase advance per sample. The
        // loop's upper bound keeps j + 1 inside the line.
        cd y(pass[j].re, pass[j].im), y1(pass[j + 1].re, pass[j + 1].im);
        EXPECT_NEAR(std::abs(y), a, 0.02 * a) << j;
        // After the shift the tone lies at f - fc = 0.05 cycles per sample,
        // with the phase of position j + rgpos_off.
        EXPECT_NEAR(std::arg(y1 / y), 2 * M_PI * (f - 0.25), 1e-3) << j;
        // The tone's own phase less that of the shift, which counts from j + rgpos_off. At j = 65
        // this is 0.3 * 65 - 0.25 * 75 = 0.75 cycles.
        double phase = 2 * M_PI * (f * j - 0.25 * (j + 10.0));
        // Compares unit phasors instead of angles, because phase grows with j over many turns
        // while std::arg returns values within one turn.
        EXPECT_NEAR(std::abs(y / std::abs(y) - std::polar(1.0, phase)), 0.0, 2e-3) << j;
        // The second band covers -0.4 to -0.1, so the tone at 0.3 lies in its stop band. Less than
        // 0.02 of the amplitude 2 may remain.
        EXPECT_LT(std::abs(cd(stop[j].re, stop[j].im)), 0.01 * a) << j;
    }
}

// With keep_fc set, reference() leaves out the shift. Both centre frequencies and the range offset
// are nonzero here, so a shift applied by mistake would give a large error.
TEST(RgFilter, KeepFcLeavesEveryOutputAtItsBand)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 70;
    c.naz = 2;
    c.keep_fc = 1;
    c.rgpos_off = 5.0f;
    c.bands = {{0.3f, 0.2f}, {0.3f, -0.2f}};
    auto in = random_lines(c.nrg, c.naz, 11);
    vtest::write_raw(d / "in", in);
    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t k = 0; k < 2; ++k)
        EXPECT_LT(relative_error(vtest::read_raw<fcomplex>(c.out(k)), reference(in, c.nrg, c.bands[k], c)), 2e-6);
}

// The files are compared byte for byte, without a tolerance, so anything carried over from
// computing the first output into the second would show.
TEST(RgFilter, IdenticalBandsGiveIdenticalFiles)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 90;
    c.naz = 4;
    c.bands = {{0.3f, 0.1f}, {0.3f, 0.1f}};
    vtest::write_raw(d / "in", random_lines(c.nrg, c.naz, 5));
    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // Eight bytes per complex sample, 90 samples, 4 lines: 2880 bytes.
    EXPECT_EQ(vtest::file_size(c.out(0)), 8 * 90 * 4);
    EXPECT_EQ(vtest::read_file(c.out(0)), vtest::read_file(c.out(1)));
}

// Big-endian floats behind a header, with a trailer behind every line, give
// byte for byte the outputs of the plain file (and only the echo differs).
// Both calls run in one process: FFTW_MEASURE may choose another, equally
// exact, transform algorithm in another process, and with it other
// roundings.
TEST(RgFilter, InputFormGivesTheOutputsOfThePlainFile)
{
    TempDir d;
    // These give a distance of 8 * 45 + 24 = 384 bytes from one line start to the next, and a file
    // of 100 + 3 * 384 = 1252 bytes.
    const int nrg = 45, naz = 3, header = 100, trailer = 24;
    auto in = random_lines(nrg, naz, 9);
    vtest::write_raw(d / "plain", in);
    // Header and trailers are filled with letters, not zeros, so a misplaced read brings in wrong
    // nonzero samples and changes the output.
    std::string form(header, 'H');
    for (int l = 0; l < naz; ++l)
        form += vtest::big_endian_bytes({in.begin() + l * nrg, in.begin() + (l + 1) * nrg}) + std::string(trailer, 'T');
    vtest::write_file(d / "form", form);

    Call plain;
    plain.dir = d.path();
    plain.nrg = nrg;
    plain.naz = naz;
    plain.bands = {{0.4f, 0.15f}};
    plain.input = "plain";
    plain.names = {"a"};
    // Copied after the bands and sizes are set, so the two calls differ only in the input's form
    // and the output's name.
    Call big = plain;
    big.input = "form";
    big.names = {"b"};
    big.byteorder = 1;
    big.imageoffset = header;
    big.lineoffset = 8 * nrg + trailer;
    auto r = run_child([&] {
        plain.invoke();
        big.invoke();
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              echo(nrg, naz, "little endian", 0, 8 * nrg) + echo(nrg, naz, "big endian", header, 8 * nrg + trailer));
    // The output is plain whatever the input looked like: 8 * 45 * 3 = 1080 bytes, with neither
    // header nor trailers.
    EXPECT_EQ(vtest::file_size(d / "b"), 8 * nrg * naz);
    EXPECT_EQ(vtest::read_file(d / "a"), vtest::read_file(d / "b"));
    // Equal files could still be equally wrong, so one of them is also held against the direct
    // convolution.
    EXPECT_LT(relative_error(vtest::read_raw<fcomplex>(d / "b"), reference(in, nrg, plain.bands[0], plain)), 2e-6);
}

TEST(RgFilter, EchoAndProgressTexts)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 4;
    // Passes two multiples of 1000 and ends on neither, so both periodic messages and the separate
    // final one appear. Four samples per line keep the input at about 64 kB.
    c.naz = 2001;
    c.bands = {{0.5f, 0.0f}};
    vtest::write_raw(d / "in", random_lines(c.nrg, c.naz, 1));
    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, echo(4, 2001, "little endian", 0, 32));
    EXPECT_EQ(r.err, "processing line:   1000 of   2001\rprocessing line:   2000 of   2001\r" + last_progress(2001));
}

// A length of zero is valid, unlike a negative one: the echo is printed, no progress text follows,
// not even the final line, and the output is created with no bytes.
TEST(RgFilter, NoLinesGivesEmptyOutputs)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 10;
    c.naz = 0;
    c.bands = {{0.5f, 0.1f}};
    vtest::write_file(d / "in", "");
    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, echo(10, 0, "little endian", 0, 80));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(vtest::file_size(c.out(0)), 0);
}

// Each refusal: its message, exit status 1, the echo printed before it, and
// which outputs exist afterwards (created and empty from the point the
// outputs are opened).
struct Failure {
    const char *what;
    // Alters a call that is otherwise valid. It is a plain function pointer, so the lambdas in the
    // table cannot capture anything.
    void (*change)(Call &);
    // The whole of stderr, compared exactly. The placeholder is needed because the directory
    // exists only once the test runs.
    std::string err;     // "{d}" stands for the directory
    int echo_lines;      // 0: nothing, 1: the size line, 2: and the input form
    int outputs_created; // outputs that exist (empty) afterwards
};

// Output k names the input or an earlier output.
bool aliases_earlier(const Call &c, size_t k)
{
    // Compares the files behind the paths, not the names, so out0 and ./out0 count as the same. If
    // either path cannot be examined, for instance because nothing exists there, the answer is no.
    auto same = [](const std::string &a, const std::string &b) {
        struct stat sa, sb;
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino;
    };
    bool alias = same(c.out(k), c.dir + "/" + c.input);
    // Looks only at outputs before k, so the first of two equal names is not an alias and its
    // existence is still checked.
    for (size_t m = 0; m < k; ++m)
        alias = alias || same(c.out(k), c.out(m));
    return alias;
}

void PrintTo(const Failure &f, std::ostream *os) { *os << f.what; }

class RgFilterFailure : public ::testing::TestWithParam<Failure> {};

// Starts from a valid call, lets the case spoil it, and then checks everything the refusal leaves
// behind: status, both streams, the outputs and the input.
TEST_P(RgFilterFailure, MessageStatusAndOutputsLeft)
{
    const Failure &f = GetParam();
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 20;
    c.naz = 2;
    c.bands = {{0.3f, 0.1f}, {0.3f, -0.1f}};
    // Written before the case changes the call, so the file always holds 20 x 2 samples even where
    // the case sets another width or length.
    vtest::write_raw(d / "in", random_lines(c.nrg, c.naz, 2));
    f.change(c);
    auto r = c.run();

    std::string err = f.err;
    // Replaces every placeholder. Each search starts again at the front, so the loop ends only
    // because the directory's path does not itself contain the placeholder.
    for (size_t p; (p = err.find("{d}")) != std::string::npos;)
        err.replace(p, 3, d.path());
    EXPECT_EQ(r.status, 1) << f.what;
    EXPECT_EQ(r.err, err) << f.what;
    std::string want_out;
    if (f.echo_lines >= 1)
        want_out = "file width: " + std::to_string(c.nrg) + ", file length: " + std::to_string(c.naz) + "\n\n";
    // echo() begins with the size line, so its text replaces the shorter one instead of being
    // appended to it.
    if (f.echo_lines >= 2)
        want_out = echo(c.nrg, c.naz, c.byteorder ? "big endian" : "little endian", c.imageoffset,
                        c.lineoffset == kPlainLines ? 8 * c.nrg : c.lineoffset);
    EXPECT_EQ(r.out, want_out) << f.what;
    // The same count as in Call::invoke, where names may go beyond the bands. It is 0 for the case
    // without outputs, and the loop below is then skipped.
    size_t n = std::max(c.bands.size(), c.names.size());
    for (size_t k = 0; k < n; ++k) {
        // Outputs are opened in order, so those created are the first ones. Later ones must not
        // exist, except where the name leads to the input or to an earlier output, which exist for
        // their own reasons.
        if (static_cast<int>(k) < f.outputs_created) {
            EXPECT_EQ(vtest::file_size(c.out(k)), 0) << f.what << ": " << c.out(k);
        } else if (!aliases_earlier(c, k)) {
            EXPECT_FALSE(vtest::file_exists(c.out(k))) << f.what << ": " << c.out(k);
        }
    }
    EXPECT_EQ(vtest::file_size(d / "in"), 8 * 20 * 2) << f.what << ": the input is untouched";
}

// The base call has nfilter 9 (half 4), so the fft length must exceed 12, and both bands have a
// nonzero fc, which is what makes a NaN range offset matter. The echo count and the created
// outputs record how far the call got before refusing. Tests are named by index, so a case
// inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    SetUpSteps, RgFilterFailure,
    ::testing::Values(
        Failure{"input missing", [](Call &c) { c.input = "nothing"; }, "Error: cannot open file: {d}/nothing\n", 0, 0},
        Failure{"no output", [](Call &c) { c.bands.clear(); }, "there should be at least one output file!\n", 1, 0},
        Failure{"second output in a missing directory",
                [](Call &c) {
                    // The first name is valid, so out0 is already created and empty when opening
                    // the second one fails.
                    c.names = {"out0", "no/such"};
                },
                "Error: cannot open file: {d}/no/such\n", 1, 1},
        Failure{"filter length 2", [](Call &c) { c.nfilter = 2; }, "filter length: 2 too small!\n", 1, 2},
        Failure{"filter length -5", [](Call &c) { c.nfilter = -5; }, "filter length: -5 too small!\n", 1, 2},
        Failure{"filter length even", [](Call &c) { c.nfilter = 10; }, "filter length must be odd!\n", 1, 2},
        Failure{"negative image offset", [](Call &c) { c.imageoffset = -1; }, "image offset must be >= 0\n", 2, 2},
        Failure{"negative line offset",
                [](Call &c) {
                    // The echo comes before the offset check, so stdout must show the big-endian
                    // order and the offset of -8 as given.
                    c.byteorder = 1;
                    c.lineoffset = -8;
                },
                "lineoffset offset must be >= 0\n", 2, 2},
        Failure{"both offsets negative: the image offset is reported",
                [](Call &c) {
                    c.imageoffset = -1;
                    // An ordinary negative value reaches the filter unchanged; only kPlainLines is
                    // replaced by 8 * nrg.
                    c.lineoffset = -1000;
                },
                "image offset must be >= 0\n", 2, 2},
        Failure{"fft length at most half the filter length", [](Call &c) { c.nfft = 4; },
                "fft length too small compared with filter length!\n", 2, 2},
        Failure{"block step 0 (fft length 3*half)", [](Call &c) { c.nfft = 12; },
                "fft length 12 too small for filter length 9: it must be larger than 12!\n", 2, 2},
        Failure{"block step below 0 with fft length >= filter length", [](Call &c) { c.nfft = 10; },
                "fft length 10 too small for filter length 9: it must be larger than 12!\n", 2, 2},
        Failure{"block step below 0 with fft length < filter length", [](Call &c) { c.nfft = 6; },
                "fft length 6 too small for filter length 9: it must be larger than 12!\n", 2, 2},
        Failure{"width 0", [](Call &c) { c.nrg = 0; }, "Error: file width 0 must be at least 1\n", 1, 0},
        Failure{"negative length", [](Call &c) { c.naz = -1; }, "Error: file length -1 must not be negative\n", 1, 0},
        Failure{"NaN bandwidth", [](Call &c) { c.bands[1].bw = NAN; },
                "Error: bandwidth and centre frequency of output 1 must be finite numbers\n", 1, 0},
        Failure{"infinite centre frequency", [](Call &c) { c.bands[0].fc = INFINITY; },
                "Error: bandwidth and centre frequency of output 0 must be finite numbers\n", 1, 0},
        Failure{"NaN Kaiser parameter", [](Call &c) { c.beta = NAN; },
                "Error: the Kaiser window parameter must be a finite number\n", 1, 0},
        Failure{"NaN range offset for a shift", [](Call &c) { c.rgpos_off = NAN; },
                "Error: the range position offset must be a finite number\n", 1, 0},
        Failure{"zero bandwidth", [](Call &c) { c.bands[1].bw = 0.0f; },
                "Error: the filter of output 1 is not finite (bandwidth 0, Kaiser parameter 1)\n", 2, 2},
        Failure{"Kaiser parameter beyond the window's range", [](Call &c) { c.beta = 200.0f; },
                "Error: the filter of output 0 is not finite (bandwidth 0.3, Kaiser parameter 200)\n", 2, 2},
        Failure{"range offset beyond the phase's range",
                [](Call &c) {
                    // The angle 2 pi * fc * offset must fit in single precision, whose largest
                    // value is about 3.4e38. With the base fc of 0.1 it would be about 1.9e38 and
                    // fit; with 0.4 it is about 7.5e38 and does not.
                    c.rgpos_off = 3e38f;
                    c.bands[0].fc = 0.4f;
                },
                "Error: the range position offset 3e+38 is too large for the phase of the shift\n", 2, 2},
        Failure{"output is the input", [](Call &c) { c.names = {"out0", "in"}; },
                "Error: output file {d}/in is the input file {d}/in\n", 1, 1},
        Failure{"output named twice", [](Call &c) { c.names = {"out0", "./out0"}; },
                "Error: output file {d}/./out0 is also output file {d}/out0\n", 1, 1}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// Only regular files are refused as repeated outputs: /dev/null may take
// every output.
TEST(RgFilter, DevNullMayTakeSeveralOutputs)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 20;
    c.naz = 2;
    c.bands = {{0.3f, 0.1f}, {0.3f, -0.1f}};
    // Absolute names are used by Call::out as they stand, without the directory in front.
    c.names = {"/dev/null", "/dev/null"};
    vtest::write_raw(d / "in", random_lines(c.nrg, c.naz, 2));
    auto r = c.run();
    EXPECT_EQ(r.status, 0) << r.err;
}

// A failing read leaves the lines processed before it in every output.
TEST(RgFilter, ShortInputLeavesTheLinesBeforeIt)
{
    TempDir d;
    Call c;
    c.dir = d.path();
    c.nrg = 20;
    c.naz = 3;
    c.bands = {{0.3f, 0.1f}, {0.2f, -0.2f}};
    // Two lines are written while the call announces three, so the read of the third one fails.
    auto in = random_lines(c.nrg, 2, 4);
    vtest::write_raw(d / "in", in);
    auto r = c.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, last_progress(3) + "Error: cannot read data\n");
    for (size_t k = 0; k < 2; ++k) {
        auto got = vtest::read_raw<fcomplex>(c.out(k));
        // Exactly the two complete lines, 40 samples, with nothing written for the third.
        ASSERT_EQ(got.size(), in.size());
        EXPECT_LT(relative_error(got, reference(in, c.nrg, c.bands[k], c)), 2e-6);
    }
}

// ---------------------------------------------------------------------
// varnolt rg-filter

namespace {

// Runs the command line program in a child process and returns its status and streams. The
// directory is handed to run_child because the tests pass file names relative to it.
vtest::ChildResult varnolt_cli(const std::string &dir, std::vector<std::string> args)
{
    // The program's path becomes argv[0] and the subcommand argv[1]. args is taken by value, so
    // the caller's list stays as it was.
    args.insert(args.begin(), {VARNOLT_CLI, "rg-filter"});
    return run_child(
        [&] {
            // The pointers refer to the strings in args, which must not change between here and
            // execv. The list has to end with a null pointer.
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(VARNOLT_CLI, argv.data());
            // Reached only if execv fails, since it does not return otherwise. _exit ends the
            // child without running the exit handlers or flushing the buffers copied from the test
            // program, and 127 is the shell's usual status for a command that cannot be run.
            _exit(127);
        },
        dir);
}

} // namespace

// Two sub-bands from a big-endian input with a header and line trailers;
// the length comes from the file's size; a VRT sidecar for every output.
TEST(RgFilterCli, SplitSpectrumFromInputForm)
{
    TempDir d;
    // The line offset passed below, 488, is 8 * 60 + 8 and has to follow these numbers.
    const int nrg = 60, naz = 5, header = 16, trailer = 8;
    auto in = random_lines(nrg, naz, 21);
    std::string form(header, '\0');
    for (int l = 0; l < naz; ++l)
        form += vtest::big_endian_bytes({in.begin() + l * nrg, in.begin() + (l + 1) * nrg}) + std::string(trailer, 'T');
    // The file is 16 + 5 * 488 - 8 = 2448 bytes long, and five lines must still be derived from
    // it.
    vtest::write_file(d / "in.slc", form.substr(0, form.size() - trailer)); // the last line may lack its trailer
    auto r = varnolt_cli(d.path(), {"-i", "in.slc", "--output", "lo.slc:0.4:-0.25", "--output", "hi.slc:0.4:0.25", "-w",
                                    "60", "--filter-length", "9", "--fft-length", "32", "--range-offset", "2",
                                    "--big-endian", "--image-offset", "16", "--line-offset", "488"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, echo(nrg, naz, "big endian", header, 8 * nrg + trailer));
    // Serves only to carry parameters to reference(). No --beta is given above, so the comparison
    // also requires the program's default to equal Call's 1.0; nfilter 9 matches the option.
    Call c;
    c.nrg = nrg;
    c.rgpos_off = 2.0f;
    const std::vector<std::pair<std::string, Band>> outs = {{"lo.slc", {0.4f, -0.25f}}, {"hi.slc", {0.4f, 0.25f}}};
    for (const auto &[name, band] : outs) {
        auto got = vtest::read_raw<fcomplex>(d / name);
        ASSERT_EQ(got.size(), in.size()) << name;
        EXPECT_LT(relative_error(got, reference(in, nrg, band, c)), 2e-6) << name;
        std::string vrt = vtest::read_file(d / (name + ".vrt"));
        EXPECT_NE(vrt.find("rasterXSize=\"60\" rasterYSize=\"5\""), std::string::npos) << vrt;
        EXPECT_NE(vrt.find("dataType=\"CFloat32\""), std::string::npos) << vrt;
        // The source is named relative to the sidecar, so the two files can be moved together.
        EXPECT_NE(vrt.find("<SourceFilename relativeToVRT=\"1\">" + name + "</SourceFilename>"), std::string::npos);
    }
}

// The input holds six lines but -l asks for four, so only the first four may be filtered.
TEST(RgFilterCli, KeepFcLengthAndNoVrt)
{
    TempDir d;
    auto in = random_lines(40, 6, 22);
    vtest::write_raw(d / "in.slc", in);
    auto r = varnolt_cli(d.path(), {"-i", "in.slc", "-o", "band.slc:0.5:0.2", "-w", "40", "-l", "4", "--filter-length",
                                    "7", "--fft-length", "16", "--beta", "2.5", "--keep-fc", "--no-vrt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fft length stays at Call's 32 although the program uses 16: reference() does not depend
    // on it.
    Call c;
    c.nfilter = 7;
    c.beta = 2.5f;
    c.keep_fc = 1;
    // Drops the last two lines so that the reference covers the same 160 samples as the output.
    in.resize(40 * 4);
    auto got = vtest::read_raw<fcomplex>(d / "band.slc");
    ASSERT_EQ(got.size(), in.size());
    EXPECT_LT(relative_error(got, reference(in, 40, {0.5f, 0.2f}, c)), 2e-6);
    EXPECT_FALSE(vtest::file_exists(d / "band.slc.vrt"));
}

// The host's own checks: one line, exit status 2, no file created.
struct CliRefusal {
    std::vector<std::string> args; // -i in.slc and -w 10 unless given
    // The message without the program's prefix and the final newline, which the test adds.
    std::string err;
};

void PrintTo(const CliRefusal &c, std::ostream *os)
{
    for (const auto &a : c.args)
        *os << a << ' ';
}

class RgFilterCliRefusal : public ::testing::TestWithParam<CliRefusal> {};

TEST_P(RgFilterCliRefusal, OneLineStatusTwoNothingCreated)
{
    TempDir d;
    // Three lines of 10 samples, 240 bytes, the figure on which the messages in the table below
    // are based.
    vtest::write_raw(d / "in.slc", random_lines(10, 3, 23));
    std::vector<std::string> args = GetParam().args;
    // Puts each missing option and its value in front of the case's own arguments. Only the short
    // spelling is looked for, so a case that sets the input or the width has to use -i or -w.
    for (const std::string opt : {"-i", "-w"})
        if (std::find(args.begin(), args.end(), opt) == args.end())
            args.insert(args.begin(), {opt, opt == "-i" ? "in.slc" : "10"});
    auto r = varnolt_cli(d.path(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnolt rg-filter: error: " + GetParam().err + "\n");
    // Empty because the refusal comes before the filter prints its echo.
    EXPECT_EQ(r.out, "");
    // The names the cases use for outputs, with their sidecars; a case with a new output name
    // needs it added here.
    for (const char *f : {"a", "a.vrt", "b", "b.vrt"})
        EXPECT_FALSE(vtest::file_exists(d / f)) << f;
    // Matters most for the case that names the input as an output: it must be refused before the
    // file is opened for writing and emptied.
    EXPECT_EQ(vtest::file_size(d / "in.slc"), 240);
}

// The remainders follow from 240 bytes: 240 - 2 * 88 = 64 for width 11, and 240 - (80 + 90) = 70
// for a line offset of 90, as the last line needs no trailer. A header of 200 leaves 40 bytes,
// less than a line of 80. The fft length 96 equals 3 * 64 / 2 and must be larger. In the last case
// a.vrt is also the sidecar of output a, so the two would collide.
INSTANTIATE_TEST_SUITE_P(
    HostChecks, RgFilterCliRefusal,
    ::testing::Values(
        CliRefusal{{"-i", "none.slc", "-o", "a:0.5:0"}, "input file none.slc: No such file or directory"},
        CliRefusal{{"-w", "0", "-o", "a:0.5:0"}, "--width must be at least 1"},
        CliRefusal{{"-w", "11", "-o", "a:0.5:0"},
                   "input file in.slc holds 240 bytes, not whole lines of 11 samples of complex float32 (88 bytes "
                   "each): 64 bytes remain"},
        CliRefusal{{"-o", "a:0.5:0", "--line-offset", "79"},
                   "--line-offset 79 is less than one line of 10 samples (80 bytes)"},
        CliRefusal{{"-o", "a:0.5:0", "--line-offset", "90"},
                   "input file in.slc holds 240 bytes, not whole lines of 10 samples of complex float32 (80 bytes "
                   "each, 90 bytes from one line start to the next): 70 bytes remain"},
        CliRefusal{{"-o", "a:0.5:0", "-l", "0"}, "--length must be at least 1"},
        CliRefusal{{"-o", "a:0.5:0", "--filter-length", "8"}, "--filter-length must be odd and at least 3"},
        CliRefusal{{"-o", "a:0.5:0", "--filter-length", "1"}, "--filter-length must be odd and at least 3"},
        CliRefusal{{"-o", "a:0.5:0", "--filter-length", "65", "--fft-length", "96"},
                   "--fft-length must be larger than 3 * (filter length - 1) / 2 = 96"},
        CliRefusal{{"-o", "a:0.5:0", "-o", "b:0:0"},
                   "--output b:0:0: bandwidth must be in (0, 1] (fraction of the sampling rate)"},
        CliRefusal{{"-o", "a:1.5:0"}, "--output a:1.5:0: bandwidth must be in (0, 1] (fraction of the sampling rate)"},
        CliRefusal{{"-o", "a:nan:0"}, "--output a:nan:0: bandwidth 'nan' is not a number"},
        CliRefusal{{"-o", "a:0.5:-0.6"},
                   "--output a:0.5:-0.6: centre frequency must be in [-0.5, 0.5] (fraction of the sampling rate)"},
        CliRefusal{{"-o", "a:0.5"}, "--output a:0.5: expected NAME:BW:FC"},
        CliRefusal{{"-o", "in.slc:0.5:0"}, "output file in.slc is the input file in.slc"},
        CliRefusal{{"-o", "a:0.5:0", "-o", "./a:0.3:0.1"}, "output file ./a is given twice"},
        CliRefusal{{"-o", "a:0.5:0", "-l", "4"}, "--length 4 is more than the 3 lines of input file in.slc"},
        CliRefusal{{"-o", "a:0.5:0", "--image-offset", "200"},
                   "input file in.slc holds 240 bytes, less than one line of 10 samples of complex float32 (80 bytes "
                   "each, after a header of 200 bytes)"},
        CliRefusal{{"-o", "a:0.5:0", "-o", "a.vrt:0.5:0.1"}, "output file a.vrt is given twice"}));
