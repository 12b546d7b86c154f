// varnolt demo as a process on the small default scene: exit status 0,
// every file it promises, and a report whose figures meet the physical
// expectations. Skipped while a processor of this build is a placeholder.
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace {

int run(const std::string &args, const std::string &log)
{
    std::string cmd = std::string(VARNOLT_CLI) + " " + args + " >" + log + " 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The processor that is still a placeholder in this build, or "".
std::string placeholder_processor()
{
    vtest::TempDir d;
    const std::string in = d / "missing.slc", out = d / "out.slc";
    const float c4[4] = {-2000, 0, 0, 0}, d4[4] = {0, 0, 0, 0}, c10[10] = {};
    const float bw[1] = {0.5f}, fc[1] = {0.0f};
    const int n1[1] = {8}, z1[1] = {0};
    const float ph[1] = {0};
    struct Probe {
        const char *name;
        std::function<void()> call;
    } probes[] = {
        {"rg_filter",
         [&] {
             const char *o[1] = {out.c_str()};
             rg_filter(in.c_str(), 8, 8, 1, o, bw, fc, 33, 128, 2.5f, 0, 0, 0, 0, 64);
         }},
        {"resamp",
         [&] { resamp(in.c_str(), out.c_str(), "fake", "fake", 8, 8, 8, 8, 1000, d4, c10, c10, 0, 0, 0, 64, 0); }},
        {"mbf", [&] { mbf(in.c_str(), out.c_str(), 8, 8, 1000, 0.8f, 20, 80, 0, 0, c4, d4, d4, 0, 0, 64); }},
        {"extract_burst", [&] { extract_burst(in.c_str(), "b", 8, 8, 1000, 0.8f, 20, 80, 0, c4, d4, 1, 0, 0, 0, 64); }},
        {"mosaicsubswath",
         [&] {
             const char *i[1] = {in.c_str()};
             mosaicsubswath(out.c_str(), 8, 8, 0, 1, 1, i, n1, z1, z1, ph, z1);
         }},
    };
    for (const Probe &p : probes) {
        vtest::ChildResult r = vtest::run_child(p.call, d.path());
        if (r.err.find("is not available in this build") != std::string::npos)
            return p.name;
    }
    return "";
}

} // namespace

TEST(Demo, RunsTheChainAndItsFiguresMeetThePhysicalExpectations)
{
    std::string stub = placeholder_processor();
    if (!stub.empty())
        GTEST_SKIP() << "the processor " << stub << " is only a placeholder in this build; the demo needs all of them";

    vtest::TempDir d;
    const std::string out = d / "demo-out", log = d / "log";
    ASSERT_EQ(run("demo --output-dir " + out, log), 0) << vtest::read_file(log);
    const std::string text = vtest::read_file(log);
    EXPECT_NE(text.find("Report"), std::string::npos);

    for (const char *f : {"scene.json",           "demo_report.json",      "demo_report.txt",    "ref_sw1.slc",
                          "sec_sw2.slc",          "ref_sw1_mbf.slc",       "sec_sw1_mbf.slc",    "rsec_sw1.slc",
                          "rsec_sw1_mbf.slc",     "ref_sw1_low.slc",       "rsec_sw2_high.slc",  "ifg_sw1.int",
                          "ifg_sw2_mbf.int",      "coh_sw1.cor",           "coh_sw2_mbf.cor",    "ref_sw1_burst_01.slc",
                          "ref_sw2_burst_01.slc", "extract_burst_sw1.txt", "mosaic_ref.slc",     "mosaic_cc.int",
                          "mosaic_cc_mbf.int",    "overlap_0-1_mbf.int",   "amplitude.png",      "phase.png",
                          "phase_mbf.png",        "coherence.png",         "coherence_mbf.png",  "quicklook.png",
                          "rsec_sw1.slc.vrt",     "ref_sw1_common.slc",    "sec_sw2_common.slc", "rsec_sw1_common.slc",
                          "coh_sw2_common.cor"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(vtest::file_exists(out + "/" + f));
        EXPECT_GT(vtest::file_size(out + "/" + f), 0);
    }
    EXPECT_EQ(vtest::read_file(out + "/amplitude.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The processors' fixed-name files were moved away from the working directory.
    EXPECT_FALSE(vtest::file_exists(out + "/extract_burst.txt"));
    EXPECT_FALSE(vtest::file_exists(out + "/0-1.int"));

    std::ifstream jf(out + "/demo_report.json");
    auto r = nlohmann::json::parse(jf);
    EXPECT_TRUE(r["all_stages_ok"].get<bool>());

    // Coherence: the common-band filtering raises it from the burst-overlap
    // value to the noise-limited one.
    for (auto &c : r["coherence"]) {
        SCOPED_TRACE(c["subswath"].get<std::string>());
        double g0 = c["without_mbf"], g1 = c["with_mbf"];
        EXPECT_GT(g1, g0 + 0.2);
        EXPECT_NEAR(g0, c["expected_without_mbf"].get<double>(), 0.03);
        // The fringes along azimuth (3 cycles less the ionosphere's 6 rad
        // over 2080 lines, 0.0062 rad per line; the hill's average is small)
        // move the secondary's bursts by a / (2 pi ka T^2) = 0.0062 / (2 pi
        // 2268 / 1450^2) = 0.91 lines (0.93 at sw2's FM rate), which the
        // demo measures on the interferogram without mbf.
        EXPECT_NEAR(c["expected_fringe_burst_shift_lines"].get<double>(), 0.92, 0.03);
        EXPECT_NEAR(c["fringe_burst_shift_lines"].get<double>(), c["expected_fringe_burst_shift_lines"].get<double>(),
                    0.1);
        // SNR / (1 + SNR), less a few per cent through the filters' transition bands.
        EXPECT_LT(g1, c["expected_with_mbf"].get<double>() + 0.01);
        EXPECT_GT(g1, c["expected_with_mbf"].get<double>() - 0.05);
        // The expectation itself: of 70 lines the 70 - 25.2 - 0.9 that
        // correlate, Doppler overlap (1160 - 55.x) / 1160 Hz, SNR 15 dB.
        EXPECT_NEAR(c["expected_without_mbf"].get<double>(), (70 - 25.2 - 0.92) / 70 * 0.952 * 0.9693, 0.005);
        // The centroids differ by about 55 Hz: the band common to both calls
        // keeps more of the shared spectrum than the band of the bursts.
        double g2 = c["with_mbf_common_band"];
        EXPECT_GT(c["doppler_difference_hz"].get<double>(), 50.0);
        EXPECT_GT(g2, g1 + 0.005);
        EXPECT_LT(g2, c["expected_with_mbf_common_band"].get<double>() + 0.01);
        EXPECT_GT(g2, c["expected_with_mbf_common_band"].get<double>() - 0.025);
    }

    // Coregistration to a fraction of a sample.
    auto &co = r["coregistration"];
    EXPECT_GE(co["count"].get<int>(), 8);
    EXPECT_LT(co["max_azimuth_error"].get<double>(), 0.1);
    EXPECT_LT(co["max_range_error"].get<double>(), 0.05);
    for (auto &t : co["targets"]) {
        EXPECT_LT(std::abs(t["reference_peak_error"][0].get<double>()), 0.1);
        EXPECT_LT(std::abs(t["reference_peak_error"][1].get<double>()), 0.05);
    }

    // Interferometric phase against the known phase.
    for (auto &p : r["phase_residual"]) {
        EXPECT_LT(std::abs(p["with_mbf"]["mean"].get<double>()), 0.05);
        EXPECT_LT(p["with_mbf"]["rms"].get<double>(), 0.25);
        EXPECT_LT(p["with_mbf"]["rms"].get<double>(), p["without_mbf"]["rms"].get<double>());
    }

    // Bursts: several per subswath, the targets where the truth puts them.
    for (auto &b : r["bursts"]) {
        EXPECT_GE(b["count"].get<int>(), 3);
        int found = 0;
        for (auto &burst : b["bursts"])
            for (auto &t : burst["targets"]) {
                if (!t.contains("measured_line"))
                    continue; // too close to the end of the burst file for the peak search
                EXPECT_NEAR(t["measured_line"].get<double>(), t["line"].get<double>(), 0.5);
                EXPECT_NEAR(t["measured_sample"].get<double>(), t["sample"].get<double>(), 0.1);
                ++found;
            }
        EXPECT_GE(found, 4);
    }

    // Sub-bands at their centre frequencies; the dispersive gradient recovered.
    for (auto &sb : r["sub_bands"]) {
        EXPECT_NEAR(sb["centre_low"].get<double>(), -56.5 / 64.345 / 3, 0.01);
        EXPECT_NEAR(sb["centre_high"].get<double>(), 56.5 / 64.345 / 3, 0.01);
        // The dispersive gradient, to within three standard errors of its fit.
        auto &dsp = sb["dispersive"];
        double tr = dsp["true_range_gradient"], ta = dsp["true_azimuth_gradient"];
        EXPECT_NEAR(dsp["range_gradient"].get<double>(), tr, 3 * dsp["range_gradient_standard_error"].get<double>());
        EXPECT_NEAR(dsp["azimuth_gradient"].get<double>(), ta,
                    3 * dsp["azimuth_gradient_standard_error"].get<double>());
    }
    EXPECT_LT(std::abs(r["mosaic"]["overlap_phase_difference"].get<double>()), 0.2);
}

TEST(Demo, RefusesADirectoryItDidNotWrite)
{
    vtest::TempDir d;
    const std::string out = d / "mine", log = d / "log";
    ASSERT_EQ(system(("mkdir -p " + out + " && echo keep >" + out + "/notes.txt").c_str()), 0);
    EXPECT_EQ(run("demo --output-dir " + out, log), 2);
    EXPECT_NE(vtest::read_file(log).find("was not written by varnolt demo"), std::string::npos)
        << vtest::read_file(log);
    EXPECT_EQ(vtest::read_file(out + "/notes.txt"), "keep\n");
}

// A stage that fails is reported with the processor's message and its log,
// the stages that need its output are skipped, the others still run, and
// the exit status is 1. Here a directory stands where mbf must write.
TEST(Demo, ReportsAFailedStageAndGoesOn)
{
    vtest::TempDir d;
    const std::string out = d / "demo-out", log = d / "log";
    ASSERT_EQ(system(("mkdir -p " + out + "/ref_sw1_mbf.slc && touch " + out + "/.varnolt-demo").c_str()), 0);
    EXPECT_EQ(run("demo --output-dir " + out, log), 1);
    const std::string text = vtest::read_file(log);
    auto line_of = [&](const std::string &stage) {
        size_t p = text.find("] " + stage + " ");
        return p == std::string::npos ? std::string() : text.substr(p, text.find('\n', p) - p);
    };
    EXPECT_NE(line_of("simulate").find(" ok "), std::string::npos) << text;
    EXPECT_NE(line_of("mbf sw1 reference").find("FAILED"), std::string::npos) << text;
    EXPECT_NE(text.find("[log: log_mbf_sw1_reference.txt]"), std::string::npos) << text;
    EXPECT_NE(line_of("interferogram 4x16 sw1 (mbf)").find("skipped (needs ref_sw1_mbf.slc)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Report"), std::string::npos);
    EXPECT_TRUE(vtest::file_exists(out + "/log_mbf_sw1_reference.txt"));
    std::ifstream jf(out + "/demo_report.json");
    auto r = nlohmann::json::parse(jf);
    EXPECT_FALSE(r["all_stages_ok"].get<bool>());
    bool found = false;
    for (auto &st : r["stages"])
        if (st["stage"] == "mbf sw1 reference") {
            EXPECT_EQ(st["status"], "failed");
            found = true;
        }
    EXPECT_TRUE(found);
}
