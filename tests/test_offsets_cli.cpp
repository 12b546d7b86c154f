// varnolt offsets and varnolt resamp --offsets: the coregistration of a
// simulated pair and of the real pair in two commands, the result file
// read back by resamp, refusals before anything is written, the texts.
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;
using Json = nlohmann::json;
constexpr double pi = 3.14159265358979323846;

// The binary goes in front, so callers list just the subcommand and its options; file names in
// them are relative to cwd.
vtest::ChildResult cli(const std::vector<std::string> &args, const std::string &cwd, int threads = -1,
                       const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv{VARNOLT_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return vtest::run_program(argv, {.cwd = cwd, .threads = threads, .env = env});
}

Json load_json(const std::string &path) { return Json::parse(vtest::read_file(path)); }

// resamp's polynomial, in double.
double poly10(const Json &c, double x, double y)
{
    // Coefficient k belongs to t[k], with x the sample and y the line. The order is irregular: the
    // cross term precedes the squares and x*y*y precedes x*x*y. For x = 2, y = 3 the terms are 1,
    // 2, 3, 6, 4, 9, 18, 12, 8, 27.
    const double t[10] = {1, x, y, x * y, x * x, y * y, x * y * y, x * x * y, x * x * x, y * y * y};
    double s = 0;
    for (int k = 0; k < 10; ++k)
        s += c[k].get<double>() * t[k];
    return s;
}

// The truth of a simulated pair (scene.json's conventions): the secondary
// sees reference (line, sample) at the offset polynomials evaluated at the
// sample moved by the phase model's range delay.
struct Truth {
    // Copies, so a Truth doesn't depend on the scene it was built from.
    Json g, pm;
    double fs, f0;
    explicit Truth(const Json &scene)
        : g(scene["global"]), pm(scene["phase_model"]), fs(scene["radar"]["range_sampling_rate_hz"]),
          f0(scene["radar"]["carrier_frequency_hz"])
    {
    }
    // The range delay in samples. The model gives phases in radians: dividing by 2 pi f0 makes a
    // time and multiplying by fs makes samples. A phase of 2 pi with fs = f0 / 100 is a delay of
    // 0.01 sample.
    double delay(double line, double sample) const
    {
        // The hill is a Gaussian in units of its own sigmas, added to the non-dispersive plane.
        const double dl = (line - pm["hill_line"].get<double>()) / pm["hill_sigma_lines"].get<double>();
        const double ds = (sample - pm["hill_sample"].get<double>()) / pm["hill_sigma_samples"].get<double>();
        const double nd = pm["nd0"].get<double>() + pm["nd_range"].get<double>() * sample +
                          pm["nd_azimuth"].get<double>() * line +
                          pm["hill_amp"].get<double>() * std::exp(-0.5 * (dl * dl + ds * ds));
        // The dispersive part is subtracted below because a dispersive medium delays the group
        // while it advances the phase. Its coefficients are read only when the scene switches it
        // on.
        const double d = pm["dispersive"].get<bool>() ? pm["d0"].get<double>() + pm["d_range"].get<double>() * sample +
                                                            pm["d_azimuth"].get<double>() * line
                                                      : 0.0;
        return (nd - d) * fs / (2 * pi * f0);
    }
    // Takes (line, sample) like delay, whereas poly10 wants the sample first. With a constant
    // delay of 0.02 and a constant range polynomial of 1.5, sample 100 gives rho = 100.02 and rg =
    // 100.02 + 1.5 - 100 = 1.52.
    void offsets(double line, double sample, double &rg, double &az) const
    {
        // The delay depends on the moved sample itself, so rho = sample + delay(line, rho) is
        // solved by repeated substitution. Each pass shrinks the error by about the slope of the
        // delay along range, which has to be well below 1 for eight passes to be enough.
        double rho = sample;
        for (int it = 0; it < 8; ++it)
            rho = sample + delay(line, rho);
        rg = rho + poly10(g["rgcoef"], rho, line) - sample;
        az = poly10(g["azcoef"], rho, line);
    }
};

// A headerless raster of complex floats, line after line. The caller supplies the width and the
// file size gives the length.
struct Image {
    int nrg = 0, naz = 0;
    std::vector<std::complex<float>> v;
    Image(const std::string &path, int width) : nrg(width), v(vtest::read_raw<std::complex<float>>(path))
    {
        // 327680 values at a width of 320 are 1024 lines; an incomplete last line isn't counted.
        naz = static_cast<int>(v.size() / static_cast<size_t>(nrg));
    }
    // Widened to double, so the sums over samples are accumulated in double. There is no bounds
    // check: callers stay inside the image.
    cd at(int line, int sample) const { return cd(v[static_cast<size_t>(line) * nrg + sample]); }
};

// A patch of n x n samples as a band-limited function: its DFT with the
// azimuth frequencies in [fc - 1/2, fc + 1/2) (fc the Doppler centroid in
// cycles per line) and the range frequencies in [-1/2, 1/2), evaluated at
// any position by the slow inverse sum.
class Patch {
  public:
    // The whole square from (l0, s0) to (l0 + n - 1, s0 + n - 1) must lie in the image. Two
    // one-dimensional passes cost 2 n^3 steps instead of n^4.
    Patch(const Image &im, int l0, int s0, int n, double fc) : l0_(l0), s0_(s0), n_(n), F_(n * n), fy_(n), fx_(n)
    {
        for (int k = 0; k < n; ++k) {
            const double f = static_cast<double>(k) / n;
            // Moves the frequency by whole cycles into the band around fc. With fc = 0.3, f = 0.9
            // becomes 0.9 - floor(1.1) = -0.1. On whole lines the aliases agree, but between lines
            // the wrong one would interpolate a different function and shift the peak.
            fy_[k] = f - std::floor(f - fc + 0.5);
            fx_[k] = f - std::floor(f + 0.5);
        }
        std::vector<cd> rows(n * n); // along range first
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                    rows[i * n + k] += im.at(l0 + i, s0 + j) * std::polar(1.0, -2 * pi * fx_[k] * j);
        // Then along azimuth: F_ holds azimuth frequency q by row and range frequency k by column.
        // The folded frequencies differ from k / n by integers, so at whole i these are still the
        // ordinary DFT values.
        for (int q = 0; q < n; ++q)
            for (int k = 0; k < n; ++k)
                for (int i = 0; i < n; ++i)
                    F_[q * n + k] += rows[i * n + k] * std::polar(1.0, -2 * pi * fy_[q] * i);
    }
    // The inverse sum leaves out the division by n * n, so the result is n^4 times the squared
    // magnitude of the image. That is harmless here because peak() just compares powers of one
    // patch.
    double power(double line, double sample) const
    {
        // The DFT counts from the patch's corner, so image coordinates are made relative to it.
        const double tl = line - l0_, ts = sample - s0_;
        std::vector<cd> ex(n_);
        for (int k = 0; k < n_; ++k)
            ex[k] = std::polar(1.0, 2 * pi * fx_[k] * ts);
        cd s = 0;
        for (int q = 0; q < n_; ++q) {
            cd r = 0;
            for (int k = 0; k < n_; ++k)
                r += F_[q * n_ + k] * ex[k];
            s += r * std::polar(1.0, 2 * pi * fy_[q] * tl);
        }
        return std::norm(s);
    }
    // The largest power near (line, sample): golden sections along each
    // axis in turn, from the brightest sample.
    void peak(double &line, double &sample) const
    {
        // Each step keeps this fraction of the bracket. Fifty steps take the width of 1.2 down to
        // about 4e-11, far below the tolerances of the tests.
        const double g = 0.6180339887498949;
        for (int round = 0; round < 8; ++round)
            for (int axis = 0; axis < 2; ++axis) {
                // A reference to the caller's variable, so the search along one axis starts from
                // the result of the other. Repeating the pair of searches handles a peak whose
                // axes are coupled.
                double &t = axis == 0 ? line : sample;
                // The brightest sample should be within about half a sample of the true peak, so
                // 0.6 brackets it with a margin. The search assumes a single maximum in that
                // bracket.
                double a = t - 0.6, b = t + 0.6;
                auto f = [&](double v) { return axis == 0 ? power(v, sample) : power(line, v); };
                for (int it = 0; it < 50; ++it) {
                    // If the power at c is larger, the maximum lies left of d and b moves to d;
                    // otherwise a moves to c. The first probes of a bracket from -0.6 to 0.6 are
                    // at about -0.142 and 0.142.
                    const double c = b - g * (b - a), d = a + g * (b - a);
                    (f(c) > f(d) ? b : a) = f(c) > f(d) ? d : c;
                }
                t = 0.5 * (a + b);
            }
    }

  private:
    // The patch's first line and first sample in the image, and its side.
    int l0_, s0_, n_;
    std::vector<cd> F_;
    // Frequencies in cycles per line and cycles per sample, indexed like the rows and columns of
    // F_.
    std::vector<double> fy_, fx_;
};

// Where the point target nearest (line, sample) peaks.
void target_peak(const Image &im, double line, double sample, double fc, double &pl, double &ps)
{
    // First the brightest of the 5 x 5 samples around the expected place, then the patch around
    // that. Such a patch reaches 16 samples before its centre and 15 after, so a target has to be
    // at least 18 samples from the image's edges.
    const int li = static_cast<int>(std::lround(line)), si = static_cast<int>(std::lround(sample));
    // Below any power, so pl and ps are set even where the image is all zeros.
    double best = -1;
    for (int i = li - 2; i <= li + 2; ++i)
        for (int j = si - 2; j <= si + 2; ++j)
            if (std::norm(im.at(i, j)) > best) {
                best = std::norm(im.at(i, j));
                pl = i;
                ps = j;
            }
    const Patch p(im, static_cast<int>(pl) - 16, static_cast<int>(ps) - 16, 32, fc);
    p.peak(pl, ps);
}

// The coefficients as a comma-separated option value, rounded to float first. Nine significant
// digits bring a float back exactly, which the byte comparison of two resamp runs relies on. [1.5,
// 0] becomes "1.5,0".
std::string floats_text(const Json &c)
{
    std::string t;
    char b[32];
    for (const auto &v : c) {
        std::snprintf(b, sizeof b, "%.9g", static_cast<double>(static_cast<float>(v.get<double>())));
        t += (t.empty() ? "" : ",") + std::string(b);
    }
    return t;
}

// A simulated continuous-mode pair (one subswath of 1024 lines x 320
// samples, 20 dB), made once for the tests that use it.
class OffsetsCliSimulated : public ::testing::Test {
  protected:
    // The tests share this directory and treat the simulated images as read-only; each test writes
    // its results under names of its own, so their order doesn't matter.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<vtest::TempDir>();
        const auto r = cli({"simulate", "-q", "-o", dir_->path(), "--subswaths", "1", "--lines", "1024", "--samples",
                            "320", "--nbg", "0", "--snr", "20"},
                           "");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static const vtest::TempDir &dir() { return *dir_; }
    static Json scene() { return load_json(*dir_ / "scene.json"); }
    // resamp's Doppler option for the simulated secondary.
    static std::string secondary_doppler()
    {
        // Joined with "=", so a list beginning with a minus sign remains part of this option.
        return "--doppler=" + floats_text(scene()["subswaths"][0]["secondary"]["dopcoeff"]);
    }

  private:
    // Null outside the suite's set-up and tear-down, so dir() and scene() may be used only between
    // them.
    static std::unique_ptr<vtest::TempDir> dir_;
};
std::unique_ptr<vtest::TempDir> OffsetsCliSimulated::dir_;

// Takes the first list by value, so a base command can be extended several times.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// The two commands of docs/offsets.md: the fitted polynomials match the
// truth at the window centres, and resamp with them puts the point targets
// of the secondary where the reference has them.
TEST_F(OffsetsCliSimulated, TwoCommandsCoregisterItWithinAFiftiethOfASample)
{
    const std::string d = dir().path();
    auto r = cli({"offsets", "-q", "-i", "ref_sw1.slc", "-s", "sec_sw1.slc", "-o", "offsets.json", "--residual-files",
                  "rg.off", "az.off"},
                 d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const Json res = load_json(dir() / "offsets.json");
    const Json s = scene();
    // Truth is evaluated in the scene's coordinates. With the subswath's origin at zero the window
    // centres can be passed to it unchanged.
    ASSERT_EQ(s["subswaths"][0]["rg0"], 0);
    ASSERT_EQ(s["subswaths"][0]["az0"], 0);
    EXPECT_EQ(res["nterms"], 10);
    const Truth truth(s);
    const Json &w = res["windows"];
    double srg = 0, saz = 0;
    const size_t n = w["x"].size();
    // Eighty windows from the default grid; the assertion also keeps the means below from dividing
    // by zero.
    ASSERT_EQ(n, 5u * 16u);
    for (size_t k = 0; k < n; ++k) {
        const double x = w["x"][k], y = w["y"][k];
        double rg, az;
        truth.offsets(y, x, rg, az);
        // Root mean square over the windows: a limit of 0.01 sample allows the 80 squared errors
        // to add up to 0.008.
        srg += std::pow(poly10(res["rgcoef"], x, y) - rg, 2);
        saz += std::pow(poly10(res["azcoef"], x, y) - az, 2);
    }
    EXPECT_LT(std::sqrt(srg / n), 0.01);
    EXPECT_LT(std::sqrt(saz / n), 0.01);

    const double prf = s["radar"]["prf_hz"];
    r = cli({"resamp", "-q", "-i", "sec_sw1.slc", "-o", "coreg.slc", "--reference", "ref_sw1.slc", "--prf",
             std::to_string(prf), secondary_doppler(), "--offsets", "offsets.json"},
            d);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image ref(dir() / "ref_sw1.slc", 320), coreg(dir() / "coreg.slc", 320);
    const Json &sw = s["subswaths"][0];
    ASSERT_GE(sw["targets"].size(), 4u);
    for (const auto &t : sw["targets"]) {
        const double line = t["line"], sample = t["sample"];
        SCOPED_TRACE("target at line " + std::to_string(line) + ", sample " + std::to_string(sample));
        const Json &dc = sw["reference"]["dopcoeff"];
        // The centroid in Hz at the target's sample, divided by the PRF, gives cycles per line:
        // 145 Hz at 1450 Hz would be 0.1. The reference's centroid serves both images.
        const double fc = (dc[0].get<double>() + dc[1].get<double>() * sample) / prf;
        double rl, rs, cl, cs;
        target_peak(ref, line, sample, fc, rl, rs);
        target_peak(coreg, line, sample, fc, cl, cs);
        EXPECT_NEAR(rl, line, 0.05);
        EXPECT_NEAR(rs, sample, 0.05);
        // The tight limit compares two measured peaks, not a peak with the scene's position, so a
        // measuring error common to both images cancels.
        EXPECT_NEAR(cl, rl, 0.02);
        EXPECT_NEAR(cs, rs, 0.02);
    }
}

// resamp --offsets is resamp with the file's polynomials rounded to float,
// its azimuth origin and its residual files; the sidecar says so.
TEST_F(OffsetsCliSimulated, TheResultFileReadsBackIntoResampAsItsFloats)
{
    // The result in a directory of its own: its file names are relative to it.
    const std::string d = dir().path();
    std::filesystem::create_directories(dir() / "rt");
    // A non-zero origin and six terms make the test sensitive: if resamp ignored the origin in the
    // file, its output would differ from the explicit call's.
    auto r = cli({"offsets", "-q", "-i", "ref_sw1.slc", "-s", "sec_sw1.slc", "-o", "rt/o.json", "--nterms", "6",
                  "--azimuth-origin", "512.5", "--grid", "4x6", "--residual-files", "rt/r.off", "rt/a.off"},
                 d);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json res = load_json(dir() / "rt/o.json");
    EXPECT_EQ(res["azpos_off"], 512.5);
    // Relative to the directory of o.json, not to the one the command ran in.
    EXPECT_EQ(res["reference"]["file"], "../ref_sw1.slc");
    EXPECT_EQ(res["residual_files"], Json({{"range", "r.off"}, {"azimuth", "a.off"}}));
    // Six terms reach y * y; the cubic ones are still written, as zeros, so the list keeps its ten
    // places.
    for (int k = 6; k < 10; ++k)
        EXPECT_EQ(res["rgcoef"][k], 0.0);
    // Everything the two runs have in common, so a difference in their output can come only from
    // how the offsets were given.
    const std::vector<std::string> base = {
        "resamp", "-i", "sec_sw1.slc", "--prf", "1450", "--reference-width", "320", "--reference-length", "1024", "-q"};
    r = cli(join(base, {"-o", "from_file.slc", "--offsets", "rt/o.json"}), d);
    ASSERT_EQ(r.status, 0) << r.err;
    r = cli(join(base, {"-o", "explicit.slc", "--range-poly", floats_text(res["rgcoef"]),
                        "--azimuth-poly=" + floats_text(res["azcoef"]), "--azimuth-origin", "512.5",
                        "--range-offset-file", "rt/r.off", "--azimuth-offset-file", "rt/a.off"}),
            d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vtest::read_file(dir() / "from_file.slc"), vtest::read_file(dir() / "explicit.slc"));
    // The residual files are float32 rasters of the reference grid, with sidecars.
    EXPECT_EQ(vtest::file_size(dir() / "rt/r.off"), 4 * 320 * 1024);
    EXPECT_NE(vtest::read_file(dir() / "rt/a.off.vrt").find("<VRTDataset rasterXSize=\"320\" rasterYSize=\"1024\">"),
              std::string::npos);
    const std::string vrt = vtest::read_file(dir() / "from_file.slc.vrt");
    EXPECT_NE(vrt.find("<MDI key=\"OFFSETS\">rt/o.json</MDI>"), std::string::npos) << vrt;
    EXPECT_NE(vrt.find("<MDI key=\"AZIMUTH_ORIGIN\">512.5</MDI>"), std::string::npos) << vrt;
    // The result file calls it r.off; resamp reports it with the directory of the result file in
    // front.
    EXPECT_NE(vrt.find("<MDI key=\"RANGE_OFFSET_FILE\">rt/r.off</MDI>"), std::string::npos) << vrt;
}

// Standard output carries the counts of every step (and nothing with
// --quiet); standard error only the progress line, on a terminal.
TEST_F(OffsetsCliSimulated, CountsOnStandardOutputProgressOnlyOnATerminal)
{
    const std::string d = dir().path();
    const std::vector<std::string> call = {"offsets", "-i",     "ref_sw1.slc", "-s", "sec_sw1.slc",
                                           "-o",      "t.json", "--grid",      "5x8"};
    auto r = cli(call, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 tests for a prefix. The text stops before the fit's figures, which
    // depend on the data.
    EXPECT_EQ(r.out.rfind("offsets: amplitudes, windows 64 x 64, search 8 x 8, grid 5 x 8, 10 terms\n"
                          "windows: 40, measured 40 (outside 0, missing data 0, no peak 0)\n"
                          "quality: 0 below snr 4.00, 0 below coherence 0.100, 40 left\n"
                          "fit 1: 40 windows, ",
                          0),
              0u)
        << r.out;
    const Json res = load_json(dir() / "t.json");
    // The number kept is taken from the result file, so the printed text and the file have to
    // agree.
    EXPECT_NE(r.out.find("kept " + std::to_string(res["fit"]["kept"].get<int>()) + " of 40 windows for 10 terms"),
              std::string::npos);
    r = cli(join(call, {"-q"}), d);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // Standard error is captured here, and the variable is expected to bring out the progress line
    // all the same.
    r = cli(call, d, -1, {"VARNOLT_PROGRESS=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("processing"), std::string::npos) << r.err;
    // The expected ending has 22 characters; with a shorter text the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(r.err.size(), 22u);
    EXPECT_EQ(r.err.substr(r.err.size() - 22), "varnolt offsets: 100%\n") << r.err;
}

// The result file and the residual files are the same bytes on any number
// of threads.
TEST_F(OffsetsCliSimulated, SameFilesOnAnyNumberOfThreads)
{
    const std::string d = dir().path();
    std::string first;
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const auto r = cli({"offsets", "-q", "-i", "ref_sw1.slc", "-s", "sec_sw1.slc", "-o", "th.json", "--grid", "5x8",
                            "--residual-files", "th_rg.off", "th_az.off"},
                           d, threads);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string all = vtest::read_file(dir() / "th.json") + vtest::read_file(dir() / "th_rg.off") +
                                vtest::read_file(dir() / "th_az.off");
        // The single-threaded run comes first and sets the bytes the others must reproduce.
        if (first.empty())
            first = all;
        // A plain comparison, because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(all == first);
    }
}

// The real coregistered pair: offsets of a few hundredths at most, and
// resamp with them keeps the pair's coherence.
TEST(OffsetsCli, RealPairInTwoCommands)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real pair is not there";
    vtest::TempDir d;
    const std::string ref = real + "/s1a_iw3_vv_20230331_ref.slc", sec = real + "/s1a_iw3_vv_20230319_sec_coreg.slc";
    for (const std::string mode : {"amplitude", "complex"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> call = {"offsets",   "-q",     "-i", ref,        "-s", sec,        "-o",
                                         "real.json", "--mode", mode, "--window", "32", "--search", "4"};
        // Only the complex mode asks for a coarse pass, which the checks on res["coarse"] below
        // depend on.
        if (mode == "complex")
            call = join(call, {"--coarse-search", "8"});
        auto r = cli(call, d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Json res = load_json(d / "real.json");
        EXPECT_EQ(res["reference"], Json({{"file", ref}, {"width", 338}, {"length", 84}}));
        EXPECT_GE(res["fit"]["kept"].get<int>(), 5);
        const Json &w = res["windows"];
        for (size_t k = 0; k < w["x"].size(); ++k) {
            const double x = w["x"][k], y = w["y"][k];
            // Checked at each listed window, since a polynomial may be small at its origin and
            // still grow across the image.
            EXPECT_LT(std::fabs(poly10(res["rgcoef"], x, y)), 0.12);
            EXPECT_LT(std::fabs(poly10(res["azcoef"], x, y)), 0.12);
        }
        if (mode == "complex") {
            // The coarse amplitude pass on half the grid seeds the complex one.
            const Json &c = res["coarse"];
            EXPECT_EQ(c["parameters"]["mode"], "amplitude");
            EXPECT_EQ(c["parameters"]["search"], Json({{"range", 8}, {"azimuth", 8}}));
            // Halving takes the range side from 10 to 5, while the azimuth side stays at 2.
            EXPECT_EQ(c["parameters"]["grid"], Json({{"range", 5}, {"azimuth", 2}}));
            EXPECT_EQ(res["parameters"]["grid"], Json({{"range", 10}, {"azimuth", 2}}));
            // Compared as floats: the seed has to match to float precision, not to the last digit
            // of the JSON doubles.
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(static_cast<float>(res["parameters"]["initial"]["rgcoef"][k].get<double>()),
                          static_cast<float>(c["rgcoef"][k].get<double>()));
            EXPECT_EQ(res["parameters"]["initial"]["from"], "coarse pass");
        }
        r = cli({"resamp", "-q", "-i", sec, "-o", "coreg.slc", "--reference", ref, "--prf", "486.486", "--doppler",
                 "165.2", "--offsets", "real.json"},
                d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Image a(ref, 338), b(sec, 338), c(d / "coreg.slc", 338);
        ASSERT_EQ(c.naz, 84);
        // Magnitude of the summed cross product over the root of the two powers: 1 for images
        // equal up to a constant factor. A border of 6 lines and samples (84 - 78, 338 - 332) is
        // left out, where resampling may lack neighbours.
        auto coherence = [&](const Image &s) {
            cd x = 0;
            double pa = 0, ps = 0;
            for (int i = 6; i < 78; ++i)
                for (int j = 6; j < 332; ++j) {
                    x += a.at(i, j) * std::conj(s.at(i, j));
                    pa += std::norm(a.at(i, j));
                    ps += std::norm(s.at(i, j));
                }
            return std::abs(x) / std::sqrt(pa * ps);
        };
        // Resampling may cost at most 0.01 of the coherence the pair had before.
        EXPECT_GT(coherence(c), coherence(b) - 0.01);
    }
}

namespace {

// The first block of shell commands after a heading of docs/offsets.md.
std::string docs_block(const std::string &heading)
{
    // Returns an empty string if the heading or either fence isn't found; the caller's assertions
    // on the content then fail.
    const std::string page = vtest::read_file(std::string(VARNOLT_SOURCE_DIR) + "/docs/offsets.md");
    const size_t h = page.find(heading + "\n");
    if (h == std::string::npos)
        return "";
    const size_t a = page.find("```sh\n", h);
    // The opening fence with its newline is 6 characters, so the block starts at a + 6. A failed
    // search is passed on as npos, because adding 6 to it would wrap around and search from the
    // start of the page.
    const size_t b = a == std::string::npos ? a : page.find("```\n", a + 6);
    return b == std::string::npos ? "" : page.substr(a + 6, b - a - 6);
}

} // namespace

// The two commands of each example in docs/offsets.md run as written, with
// this build's host, and write what they say.
TEST(OffsetsCli, TheDocsExamplesRun)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real pair is not there";
    const std::string sim = docs_block("### A simulated pair"), pair = docs_block("### The real pair");
    ASSERT_NE(sim.find("varnolt offsets"), std::string::npos);
    ASSERT_NE(pair.find("real=../shared/data/real"), std::string::npos);
    std::string script = sim + pair;
    // 24 is the length of the assignment being replaced, and the assertion above guarantees that
    // it is found. The quotes allow spaces in the path.
    script.replace(script.find("real=../shared/data/real"), 24, "real='" + real + "'");
    vtest::TempDir d;
    // The directory of the binary goes first in PATH, so the plain "varnolt" of the examples runs
    // this build.
    const std::string cli = VARNOLT_CLI, bin = cli.substr(0, cli.rfind('/'));
    // With -e the shell stops at the first command that fails; otherwise the status would be that
    // of the last one alone.
    const auto r = vtest::run_program({"/bin/bash", "-e", "-c", "PATH='" + bin + "':$PATH\n" + script},
                                      {.cwd = d.path(), .threads = -1, .cores = 0, .env = {}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f : {"sim/offsets.json", "sim/rg.off", "sim/az.off", "sim/offsets.png", "sim/sec_coreg.slc",
                          "real.json", "real.png", "real_coreg.slc"})
        EXPECT_TRUE(vtest::file_exists(d / f)) << f;
    const Json res = load_json(d / "real.json");
    // With a single term the polynomial is a constant, so coefficient 0 is the offset of the whole
    // image.
    EXPECT_EQ(res["nterms"], 1);
    EXPECT_LT(std::fabs(res["rgcoef"][0].get<double>()), 0.05);
    EXPECT_LT(std::fabs(res["azcoef"][0].get<double>()), 0.1);
}
