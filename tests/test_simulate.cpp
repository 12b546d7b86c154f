// varnolt simulate: point targets focus where they are put, with the
// azimuth resolution of the band they are seen with; the bursts lie where
// the parameters put them; the same seed gives the same files.
#include "scene.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using cd = std::complex<double>;
constexpr double pi = 3.14159265358979323846;

int run(const std::string &args, const std::string &log = "/dev/null", const std::string &env = "")
{
    std::string cmd = env + std::string(VARNOLT_CLI) + " " + args + " >" + log + " 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Image {
    int nrg = 0, naz = 0;
    std::vector<std::complex<float>> v;
    cd at(int line, int sample) const { return cd(v[static_cast<size_t>(line) * nrg + sample]); }
};

Image load(const std::string &path, int nrg)
{
    Image im;
    im.nrg = nrg;
    im.v = vtest::read_raw<std::complex<float>>(path);
    im.naz = static_cast<int>(im.v.size() / nrg);
    return im;
}

nlohmann::json scene(const vtest::TempDir &d)
{
    std::ifstream f(d / "scene.json");
    return nlohmann::json::parse(f);
}

// A TOML file (a truth, a scene) as JSON.
nlohmann::json toml_file(const std::string &path)
{
    std::ostringstream o;
    o << toml::json_formatter{toml::parse_file(path)};
    return nlohmann::json::parse(o.str());
}

double poly10(const nlohmann::json &c, double x, double y)
{
    const double t[10] = {1, x, y, x * y, x * x, y * y, x * y * y, x * x * y, x * x * x, y * y * y};
    double s = 0;
    for (int i = 0; i < 10; ++i)
        s += c[i].get<double>() * t[i];
    return s;
}

// Band-limited value of a 1-D cut at a fractional position, by a slow DFT
// over the cut with the spectrum taken in [fc - 1/2, fc + 1/2).
struct Cut {
    std::vector<cd> spectrum_;
    std::vector<double> freq;
    int first = 0;
    Cut(const std::vector<cd> &x, int first_index, double fc) : first(first_index)
    {
        int n = static_cast<int>(x.size());
        spectrum_.assign(n, 0);
        freq.resize(n);
        for (int k = 0; k < n; ++k) {
            double f = static_cast<double>(k) / n;
            f = f - std::floor(f - fc + 0.5); // into [fc - 1/2, fc + 1/2)
            freq[k] = f;
            for (int i = 0; i < n; ++i)
                spectrum_[k] += x[i] * std::polar(1.0, -2 * pi * f * i);
        }
    }
    double power(double pos) const
    {
        cd s = 0;
        double t = pos - first;
        for (size_t k = 0; k < spectrum_.size(); ++k)
            s += spectrum_[k] * std::polar(1.0, 2 * pi * freq[k] * t);
        return std::norm(s / static_cast<double>(spectrum_.size()));
    }
    // Position of the largest power in [lo, hi]: a scan in steps of 1/20,
    // then a golden-section search around the best step.
    double peak(double lo, double hi) const
    {
        double best = lo, bp = -1;
        for (double t = lo; t <= hi; t += 0.05)
            if (power(t) > bp) {
                bp = power(t);
                best = t;
            }
        const double g = 0.6180339887498949;
        double a = best - 0.05, b = best + 0.05;
        for (int it = 0; it < 60; ++it) {
            double c = b - g * (b - a), d = a + g * (b - a);
            if (power(c) > power(d))
                b = d;
            else
                a = c;
        }
        return 0.5 * (a + b);
    }
    // Width of the main lobe at half the peak power.
    double width3db(double p) const
    {
        double half = power(p) / 2;
        auto edge = [&](double dir) {
            double a = p, b = p + dir * 0.01;
            while (power(b) > half)
                b += dir * 0.01;
            for (int it = 0; it < 40; ++it) {
                double m = 0.5 * (a + b);
                (power(m) > half ? a : b) = m;
            }
            return 0.5 * (a + b);
        };
        return edge(1) - edge(-1);
    }
};

std::vector<cd> column_cut(const Image &im, int line, int sample, int half)
{
    std::vector<cd> x;
    for (int i = line - half; i < line + half; ++i)
        x.push_back(im.at(i, sample));
    return x;
}

std::vector<cd> line_cut(const Image &im, int line, int sample, int half)
{
    std::vector<cd> x;
    for (int j = sample - half; j < sample + half; ++j)
        x.push_back(im.at(line, j));
    return x;
}

double ka_at(const nlohmann::json &acq, double x)
{
    auto &c = acq["kacoeff"];
    return -(c[0].get<double>() + c[1].get<double>() * x + c[2].get<double>() * x * x + c[3].get<double>() * x * x * x);
}

double dop_at(const nlohmann::json &acq, double x)
{
    auto &c = acq["dopcoeff"];
    return c[0].get<double>() + c[1].get<double>() * x + c[2].get<double>() * x * x + c[3].get<double>() * x * x * x;
}

struct Measured {
    double line, sample, az_width;
};

// Peak position and azimuth 3 dB width of the target nearest a position.
Measured measure(const Image &im, double line, double sample, double fdc_cycles)
{
    int i0 = static_cast<int>(std::lround(line)), j0 = static_cast<int>(std::lround(sample));
    double best = -1;
    int bi = i0, bj = j0;
    for (int i = i0 - 3; i <= i0 + 3; ++i)
        for (int j = j0 - 2; j <= j0 + 2; ++j)
            if (std::norm(im.at(i, j)) > best) {
                best = std::norm(im.at(i, j));
                bi = i;
                bj = j;
            }
    Cut az(column_cut(im, bi, bj, 48), bi - 48, fdc_cycles);
    Cut rg(line_cut(im, bi, bj, 24), bj - 24, 0.0);
    double pa = az.peak(bi - 1.5, bi + 1.5), pr = rg.peak(bj - 1.0, bj + 1.0);
    return {pa, pr, az.width3db(pa)};
}

} // namespace

// Continuous mode (no gaps): every target is seen with the whole processed
// band prf*prf_frac, so its azimuth main lobe is 0.886 * prf / B lines wide.
// The secondary shows it at the position the offset polynomials (plus the
// phase model's range delay) put it.
TEST(Simulate, PointTargetsFocusAtTheirPositionsWithTheFullBandResolution)
{
    vtest::TempDir d;
    ASSERT_EQ(
        run("simulate -q -o " + d.path() + " --lines 1024 --samples 128 --subswaths 1 --nbg 0 --no-clutter --no-noise"),
        0);
    auto s = scene(d);
    auto &sw = s["subswaths"][0];
    Image ref = load(d / "ref_sw1.slc", 128), sec = load(d / "sec_sw1.slc", 128);
    ASSERT_EQ(ref.naz, 1024);
    const double prf = s["radar"]["prf_hz"], frac = s["radar"]["prf_frac"];
    const double fs = s["radar"]["range_sampling_rate_hz"], f0 = s["radar"]["carrier_frequency_hz"];
    auto &pm = s["phase_model"];
    ASSERT_GE(sw["targets"].size(), 4u);
    for (auto &t : sw["targets"]) {
        double L = t["line"], R = t["sample"];
        SCOPED_TRACE("target at line " + std::to_string(L) + ", sample " + std::to_string(R));
        Measured m = measure(ref, L, R, dop_at(sw["reference"], R) / prf);
        EXPECT_NEAR(m.line, L, 0.01);
        EXPECT_NEAR(m.sample, R, 0.01);
        EXPECT_NEAR(m.az_width, 0.886 / frac, 0.03 * 0.886 / frac);

        // Secondary: the ten-term offset polynomials at the reference
        // position, and the range delay (nondispersive - dispersive) * fs / (2 pi f0).
        double Lg = L + sw["az0"].get<double>(), Rg = R + sw["rg0"].get<double>();
        double nd =
            pm["nd0"].get<double>() + pm["nd_range"].get<double>() * Rg + pm["nd_azimuth"].get<double>() * Lg +
            pm["hill_amp"].get<double>() *
                std::exp(
                    -0.5 *
                    (std::pow((Lg - pm["hill_line"].get<double>()) / pm["hill_sigma_lines"].get<double>(), 2) +
                     std::pow((Rg - pm["hill_sample"].get<double>()) / pm["hill_sigma_samples"].get<double>(), 2)));
        double di = pm["d0"].get<double>() + pm["d_range"].get<double>() * Rg + pm["d_azimuth"].get<double>() * Lg;
        double delay = (nd - di) * fs / (2 * pi * f0);
        double L2 = L + poly10(sw["azcoef"], R, L), R2 = R + delay + poly10(sw["rgcoef"], R, L);
        Measured m2 = measure(sec, L2, R2, dop_at(sw["secondary"], R2) / prf);
        EXPECT_NEAR(m2.line, L2, 0.02);
        EXPECT_NEAR(m2.sample, R2, 0.02);
    }
}

// Bursts far apart: a target whose aperture holds one whole burst is seen
// with that burst's band ka * nb / prf only, 0.886 * prf^2 / (ka * nb)
// lines wide; it still focuses at its position.
TEST(Simulate, APointTargetSeenByOneBurstHasTheBurstResolution)
{
    vtest::TempDir d;
    ASSERT_EQ(run("simulate -q -o " + d.path() +
                  " --lines 1024 --samples 128 --subswaths 1 --nb 100 --nbg 2000 --no-clutter --no-noise"),
              0);
    auto s = scene(d);
    auto &sw = s["subswaths"][0];
    Image ref = load(d / "ref_sw1.slc", 128);
    const double prf = s["radar"]["prf_hz"], frac = s["radar"]["prf_frac"], nb = s["radar"]["nb"];
    const double bsl = sw["reference"]["bsl"];
    int checked = 0;
    for (auto &t : sw["targets"]) {
        double L = t["line"], R = t["sample"];
        double ka = ka_at(sw["reference"], R), dc = dop_at(sw["reference"], R);
        // Lines of the aperture: the Doppler ka (L - n) / prf within dc +- B/2.
        double B = prf * frac, first = L - (dc + B / 2) * prf / ka, last = L - (dc - B / 2) * prf / ka;
        if (!(bsl > first + 1 && bsl + nb < last - 1))
            continue;
        SCOPED_TRACE("target at line " + std::to_string(L));
        Measured m = measure(ref, L, R, ka * (L - (bsl + (nb - 1) / 2)) / (prf * prf));
        EXPECT_NEAR(m.line, L, 0.02);
        EXPECT_NEAR(m.sample, R, 0.01);
        double expected = 0.886 * prf * prf / (ka * nb);
        EXPECT_NEAR(m.az_width, expected, 0.03 * expected);
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

// The raw data is exactly zero in the gaps and non-zero in the bursts
// (line n is in a burst when (n - bsl) mod (nb + nbg) < nb); in the
// focused SLC, deramped about a burst centre, the energy of the bursts
// lies at multiples of ka * cycle / prf and the gaps between them are empty.
TEST(Simulate, BurstsLieWhereTheParametersPutThem)
{
    vtest::TempDir d;
    ASSERT_EQ(run("simulate -q -o " + d.path() + " --lines 1500 --samples 64 --subswaths 1 --write-raw --no-noise"), 0);
    auto s = scene(d);
    auto &sw = s["subswaths"][0];
    const double prf = s["radar"]["prf_hz"], nb = s["radar"]["nb"], nbg = s["radar"]["nbg"];
    const double cycle = nb + nbg;
    for (const char *which : {"reference", "secondary"}) {
        SCOPED_TRACE(which);
        const double bsl = sw[which]["bsl"];
        std::string name = sw[which]["file"];
        Image raw = load(d / (name.substr(0, name.size() - 4) + ".raw"), 64);
        ASSERT_EQ(raw.naz, 1500);
        for (int n = 0; n < raw.naz; ++n) {
            double ph = std::fmod(n - bsl, cycle);
            if (ph < 0)
                ph += cycle;
            bool on = ph < nb;
            double e = 0;
            for (int j = 0; j < 64; ++j)
                e += std::norm(raw.at(n, j));
            if (on)
                EXPECT_GT(e, 0.0) << "line " << n;
            else
                EXPECT_EQ(e, 0.0) << "line " << n;
        }
    }

    // Focused reference, deramped about the centre of the burst nearest
    // the middle of the image, spectrum over 128 lines.
    Image ref = load(d / "ref_sw1.slc", 64);
    const double bsl = sw["reference"]["bsl"];
    double mid = bsl + (nb - 1) / 2 + std::round((750 - bsl) / cycle) * cycle;
    const int n = 128, l0 = static_cast<int>(mid) - n / 2;
    double e_burst = 0, e_gap = 0;
    for (int j = 8; j < 56; ++j) {
        double ka = ka_at(sw["reference"], j);
        double T = 1 / prf;
        std::vector<cd> x(n);
        for (int i = 0; i < n; ++i) {
            double t = (l0 + i - mid) * T;
            x[i] =
                ref.at(l0 + i, j) * std::polar(1.0, -pi * ka * t * t) * (0.5 - 0.5 * std::cos(2 * pi * (i + 0.5) / n));
        }
        auto power_at = [&](double f_hz) {
            cd acc = 0;
            for (int i = 0; i < n; ++i)
                acc += x[i] * std::polar(1.0, -2 * pi * f_hz * i / prf);
            return std::norm(acc);
        };
        double shift = ka * cycle * T; // between consecutive bursts [Hz]
        e_burst += power_at(0) + power_at(-shift) + power_at(shift);
        e_gap += power_at(shift / 2) + power_at(-shift / 2);
    }
    EXPECT_GT(10 * std::log10(e_burst / e_gap), 15.0);
}

// Also with another number of threads, and for a stack.
TEST(Simulate, TheSameSeedGivesTheSameFiles)
{
    vtest::TempDir a, b, c;
    const std::string opts = " --lines 256 --samples 64 -q --acquisitions 3";
    ASSERT_EQ(run("simulate -o " + a.path() + opts + " --seed 7", "/dev/null", "OMP_NUM_THREADS=3 "), 0);
    ASSERT_EQ(run("simulate -o " + b.path() + opts + " --seed 7", "/dev/null", "OMP_NUM_THREADS=1 "), 0);
    ASSERT_EQ(run("simulate -o " + c.path() + opts + " --seed 8"), 0);
    for (const char *f : {"ref_sw1.slc", "sec_sw1.slc", "ref_sw2.slc", "sec_sw2.slc", "sec2_sw1.slc", "sec2_sw2.slc",
                          "scene.json", "ref_sw1.slc.vrt", "reference.scene.toml", "secondary2.scene.toml",
                          "reference.truth.toml", "secondary2.truth.toml"}) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(vtest::file_exists(a / f));
        EXPECT_TRUE(vtest::read_file(a / f) == vtest::read_file(b / f));
    }
    EXPECT_EQ(vtest::file_size(a / "ref_sw1.slc"), 256 * 64 * 8);
    EXPECT_FALSE(vtest::read_file(a / "ref_sw1.slc") == vtest::read_file(c / "ref_sw1.slc"));
}

// The two subswaths see the same ground in their overlap: there the
// reference SLCs, deramped of their different Doppler centroids, hold the
// same scatterers (their amplitudes correlate).
TEST(Simulate, AdjacentSubswathsOverlapInRange)
{
    vtest::TempDir d;
    ASSERT_EQ(run("simulate -q -o " + d.path() + " --lines 640 --samples 128 --nbg 0 --no-noise"), 0);
    auto s = scene(d);
    auto &s0 = s["subswaths"][0], &s1 = s["subswaths"][1];
    const int rg1 = s1["rg0"].get<int>() - s0["rg0"].get<int>(), az1 = s1["az0"].get<int>() - s0["az0"].get<int>();
    const int overlap = 128 - rg1;
    ASSERT_GT(overlap, 16);
    EXPECT_EQ(s1["mosaic_nrgoff"].get<int>(), -rg1);
    Image a = load(d / "ref_sw1.slc", 128), b = load(d / "ref_sw2.slc", 128);
    double sab = 0, saa = 0, sbb = 0, ma = 0, mb = 0;
    int cnt = 0;
    for (int i = 150; i < 450; ++i)
        for (int j = 4; j < overlap - 4; ++j) {
            double pa = std::abs(a.at(i + az1, rg1 + j)), pb = std::abs(b.at(i, j));
            ma += pa;
            mb += pb;
            sab += pa * pb;
            saa += pa * pa;
            sbb += pb * pb;
            ++cnt;
        }
    ma /= cnt;
    mb /= cnt;
    double corr = (sab / cnt - ma * mb) / std::sqrt((saa / cnt - ma * ma) * (sbb / cnt - mb * mb));
    EXPECT_GT(corr, 0.5);
}

TEST(Simulate, RefusesBadOptionsBeforeWritingAnything)
{
    vtest::TempDir d;
    const std::string out = d / "out";
    struct Case {
        const char *args;
        const char *message;
    } cases[] = {
        {"--size huge", "unknown --size 'huge'"},
        {"--lines 10", "--lines must be at least 64"},
        {"--subswaths 0", "--subswaths must be 1 to 8"},
        {"--nb 0.5", "--nb must be 2 to 10000 lines"},
        {"--acquisitions 1", "--acquisitions must be 2 to 64"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        std::string log = d / "log";
        EXPECT_EQ(run("simulate -o " + out + " " + c.args, log), 2);
        EXPECT_NE(vtest::read_file(log).find(c.message), std::string::npos) << vtest::read_file(log);
        EXPECT_FALSE(vtest::file_exists(out));
    }
}

// A stack: the first pair is the pair's, byte for byte; the scene files
// describe every raster; each further secondary has offsets, a Doppler
// centroid, a burst offset and a phase of its own.
TEST(Simulate, AStackHoldsThePairAndSecondariesOfTheirOwn)
{
    vtest::TempDir pair, stack;
    const std::string opts = " --lines 256 --samples 64 -q";
    ASSERT_EQ(run("simulate -o " + pair.path() + opts), 0);
    ASSERT_EQ(run("simulate -o " + stack.path() + opts + " --acquisitions 4"), 0);
    for (const char *f : {"ref_sw1.slc", "sec_sw1.slc", "ref_sw2.slc", "sec_sw2.slc", "scene.json"})
        EXPECT_TRUE(vtest::read_file(pair / f) == vtest::read_file(stack / f)) << f;
    std::vector<nlohmann::json> truths;
    for (const char *name : {"reference", "secondary", "secondary2", "secondary3"}) {
        SCOPED_TRACE(name);
        cli::scene::Scene sc;
        std::string error;
        ASSERT_TRUE(cli::scene::read(stack / (std::string(name) + ".scene.toml"), sc, error)) << error;
        EXPECT_EQ(sc.name, name);
        ASSERT_EQ(sc.subswaths.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const auto &sw = sc.subswaths[k];
            EXPECT_EQ(vtest::file_size(sc.raster(k)), sw.width * sw.length * 8);
            EXPECT_TRUE(sw.burst_mode());
        }
        EXPECT_EQ(sc.subswaths[1].mosaic_azimuth_offset, -32);
        truths.push_back(toml_file(sc.path_of(*sc.truth)));
    }
    EXPECT_EQ(truths[0]["role"], "reference");
    EXPECT_EQ(truths[0]["secondaries"].size(), 3u);
    for (size_t j = 1; j < 4; ++j)
        for (size_t i = 1; i < j; ++i) {
            const auto &a = truths[i]["subswath"][0], &b = truths[j]["subswath"][0];
            EXPECT_NE(a["range_poly"][0], b["range_poly"][0]);
            EXPECT_NE(a["azimuth_poly"][0], b["azimuth_poly"][0]);
            EXPECT_NE(a["burst_offset_lines"], b["burst_offset_lines"]);
            EXPECT_NE(a["doppler_overlap_fraction"], b["doppler_overlap_fraction"]);
            EXPECT_NE(truths[i]["phase_model"]["nd_range"], truths[j]["phase_model"]["nd_range"]);
        }
}

// A further secondary of a stack is what its scene file and its truth say:
// its point targets focus where its offset polynomials and phase model put
// them, with the azimuth resolution of the band about its own Doppler
// centroid; and its burst start lies the truth's burst offset and the
// azimuth offset at the centre from the reference's.
TEST(Simulate, EachSecondaryIsWhereItsTruthPutsIt)
{
    vtest::TempDir d;
    ASSERT_EQ(run("simulate -q -o " + d.path() +
                  " --lines 1024 --samples 128 --subswaths 1 --nbg 0 --no-clutter --no-noise --acquisitions 3"),
              0);
    const nlohmann::json sc = toml_file(d / "secondary2.scene.toml"), ref = toml_file(d / "reference.scene.toml");
    const nlohmann::json truth = toml_file(d / "secondary2.truth.toml");
    const auto &sw = truth["subswath"][0];
    const auto &pm = truth["phase_model"];
    const double prf = sc["line_rate_hz"], frac = sc["bandwidth_fraction"];
    const double fs = sc["range_sampling_rate_hz"], f0 = sc["carrier_frequency_hz"];
    auto cubic = [](const nlohmann::json &c, double x) {
        return c[0].get<double>() + x * (c[1].get<double>() + x * (c[2].get<double>() + x * c[3].get<double>()));
    };
    Image sec = load(d / "sec2_sw1.slc", 128);
    ASSERT_EQ(sec.naz, 1024);
    ASSERT_GE(sw["target"].size(), 4u);
    for (auto &t : sw["target"]) {
        double L = t["line"], R = t["sample"];
        SCOPED_TRACE("target at line " + std::to_string(L) + ", sample " + std::to_string(R));
        double nd =
            pm["nd0"].get<double>() + pm["nd_range"].get<double>() * R + pm["nd_azimuth"].get<double>() * L +
            pm["hill_amp"].get<double>() *
                std::exp(-0.5 *
                         (std::pow((L - pm["hill_line"].get<double>()) / pm["hill_sigma_lines"].get<double>(), 2) +
                          std::pow((R - pm["hill_sample"].get<double>()) / pm["hill_sigma_samples"].get<double>(), 2)));
        double di = pm["d0"].get<double>() + pm["d_range"].get<double>() * R + pm["d_azimuth"].get<double>() * L;
        double L2 = L + poly10(sw["azimuth_poly"], R, L);
        double R2 = R + (nd - di) * fs / (2 * pi * f0) + poly10(sw["range_poly"], R, L);
        EXPECT_NEAR(t["secondary_line"].get<double>(), L2, 0.01);
        EXPECT_NEAR(t["secondary_sample"].get<double>(), R2, 0.01);
        Measured m = measure(sec, L2, R2, cubic(sc["doppler"]["coefficients"], R2) / prf);
        EXPECT_NEAR(m.line, L2, 0.02);
        EXPECT_NEAR(m.sample, R2, 0.02);
        EXPECT_NEAR(m.az_width, 0.886 / frac, 0.03 * 0.886 / frac);
    }
    // Bursts: the reference's start, less the burst offset, plus the
    // azimuth offset at the centre, on the secondary's lines.
    const double cycle = sc["burst_length_lines"].get<double>() + sc["burst_gap_lines"].get<double>();
    const double at_centre = poly10(sw["azimuth_poly"], 64, 512);
    double gap = ref["burst_start_line"].get<double>() - sw["burst_offset_lines"].get<double>() + at_centre -
                 sc["burst_start_line"].get<double>();
    EXPECT_NEAR(gap - std::round(gap / cycle) * cycle, 0.0, 1e-9);
}
