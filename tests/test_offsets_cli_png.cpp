// The quick-look of varnolt offsets: four panels of one cell per window,
// coloured on scales of the kept windows (offsets about their median,
// residuals about 0), grey where a window has no measurement, a cross
// where it was rejected; and the diverging colour map it uses.
#include "offsets_png.hpp"

#include "png_decode.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {

using quicklook::Kind;

std::array<unsigned char, 3> colour(double t)
{
    std::array<unsigned char, 3> c{};
    quicklook::colour(Kind::diverging, t, c.data());
    return c;
}

std::array<unsigned char, 3> pixel(const quicklook::Rgb &img, int x, int y)
{
    return {img.at(x, y)[0], img.at(x, y)[1], img.at(x, y)[2]};
}

double lightness(const std::array<unsigned char, 3> &c)
{
    auto lin = [](unsigned char v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double Y = 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    return Y > 216.0 / 24389 ? 116 * std::cbrt(Y) - 16 : Y * 24389.0 / 27;
}

offsets_window window(int flag, double rg, double az, double rgres, double azres)
{
    offsets_window w{};
    w.flag = flag;
    w.rgoff = rg;
    w.azoff = az;
    w.rgres = rgres;
    w.azres = azres;
    return w;
}

} // namespace

// White at the centre, blue below and red above, the same lightness at
// the same distance on either side.
TEST(OffsetsPng, TheDivergingMapIsWhiteAtItsCentreAndSymmetricInLightness)
{
    EXPECT_GT(lightness(colour(0.5)), 95);
    for (int k = 0; k < 40; ++k) {
        const double t = k / 79.0;
        EXPECT_NEAR(lightness(colour(t)), lightness(colour(1 - t)), 1.0) << t;
        EXPECT_LT(lightness(colour(t)), lightness(colour(t + 1 / 79.0)) + 0.5) << t;
        EXPECT_GT(colour(t)[2], colour(t)[0]) << t;
        EXPECT_GT(colour(1 - t)[0], colour(1 - t)[2]) << t;
    }
    EXPECT_LT(lightness(colour(0)), 45);
}

TEST(OffsetsPng, OneCellPerWindowOnTheKeptWindowsScales)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cli::offsets_result::Pass p;
    p.grid_rg = 3;
    p.grid_az = 2;
    p.windows = {window(OFFSETS_KEPT, 1.0, -2.0, 0.01, 0.004), window(OFFSETS_KEPT, 1.1, -2.1, -0.01, -0.002),
                 window(OFFSETS_KEPT, 0.9, -1.9, 0.005, 0.0),  window(OFFSETS_MISSING, nan, nan, nan, nan),
                 window(OFFSETS_LOW_SNR, 5.0, -2.0, 4.0, 0.1), window(OFFSETS_KEPT, 1.05, -2.0, 0.0, -0.004)};
    // A reference of 300 x 200 samples: panels of 300 x 200 pixels, cells
    // of 100 x 100, below a title strip of 12 pixels; 8 pixels between.
    const quicklook::Rgb img = cli::offsets_png::figure(p, 300, 200);
    ASSERT_EQ(img.width, 4 * 300 + 3 * 8);
    ASSERT_EQ(img.height, 200 + quicklook::decoration_height(300));
    auto cell = [&](int panel, int k, int dx = 50, int dy = 50) {
        return pixel(img, panel * 308 + (k % 3) * 100 + dx, 12 + (k / 3) * 100 + dy);
    };
    // Range offsets: the kept windows' median 1.025, their largest
    // departure 0.125; the rejected 5.0 is beyond the scale.
    EXPECT_EQ(cell(0, 0), colour((1.0 - 0.9) / 0.25));
    EXPECT_EQ(cell(0, 1), colour((1.1 - 0.9) / 0.25));
    EXPECT_EQ(cell(0, 2), colour(0.0));
    EXPECT_EQ(cell(0, 5), colour((1.05 - 0.9) / 0.25));
    EXPECT_EQ(cell(0, 4, 5, 5), colour(1.0));
    // Azimuth residuals about 0, as wide as the largest kept one (0.004).
    EXPECT_EQ(cell(3, 0), colour(1.0));
    EXPECT_EQ(cell(3, 1), colour(0.25));
    EXPECT_EQ(cell(3, 2), colour(0.5));
    // Not measured: grey in every panel; rejected: a cross through its centre.
    for (int panel = 0; panel < 4; ++panel) {
        EXPECT_EQ(cell(panel, 3), (std::array<unsigned char, 3>{150, 150, 150})) << panel;
        EXPECT_EQ(cell(panel, 4), (std::array<unsigned char, 3>{0, 0, 0})) << panel;
        EXPECT_NE(cell(panel, 0), (std::array<unsigned char, 3>{0, 0, 0})) << panel;
    }
}

// varnolt offsets --png on the real pair: its cells are the result file's
// windows, grey where one was not measured, crossed where it was rejected.
TEST(OffsetsPng, ThePngOfTheRealPairShowsTheResultsWindows)
{
    const std::string real = vtest::real_data_dir();
    if (real.empty())
        GTEST_SKIP() << "the real pair is not there";
    vtest::TempDir d;
    const auto r = vtest::run_program({VARNOLT_CLI, "offsets", "-q", "-i", real + "/s1a_iw3_vv_20230331_ref.slc", "-s",
                                       real + "/s1a_iw3_vv_20230319_sec_coreg.slc", "-o", "r.json", "--mode", "complex",
                                       "--window", "32", "--search", "4", "--coarse-search", "8", "--png", "r.png"},
                                      {.cwd = d.path(), .threads = -1, .cores = 0, .env = {}});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json res = nlohmann::json::parse(vtest::read_file(d / "r.json"));
    const int nx = res["parameters"]["grid"]["range"], ny = res["parameters"]["grid"]["azimuth"];
    const quicklook::Rgb img = png_decode::decode(d / "r.png");
    // 338 x 84 samples: panels of 320 x 80 pixels, 32 x 40 per window.
    ASSERT_EQ(img.width, 4 * 320 + 3 * 8);
    ASSERT_EQ(img.height, 80 + quicklook::decoration_height(320));
    ASSERT_EQ(nx * ny, 20);
    int crossed = 0, grey = 0;
    for (int k = 0; k < nx * ny; ++k) {
        const std::string flag = res["windows"]["flag"][k];
        SCOPED_TRACE(std::to_string(k) + " " + flag);
        const auto c = pixel(img, (k % nx) * 32 + 16, 12 + (k / nx) * 40 + 20);
        const bool measured = flag != "outside" && flag != "missing" && flag != "no_peak";
        EXPECT_EQ(c == (std::array<unsigned char, 3>{150, 150, 150}), !measured);
        EXPECT_EQ(c == (std::array<unsigned char, 3>{0, 0, 0}), measured && flag != "kept");
        crossed += measured && flag != "kept";
        grey += !measured;
    }
    EXPECT_EQ(grey,
              res["fit"]["missing"].get<int>() + res["fit"]["outside"].get<int>() + res["fit"]["no_peak"].get<int>());
    EXPECT_EQ(crossed, res["fit"]["windows"].get<int>() - grey - res["fit"]["kept"].get<int>());
    EXPECT_GT(grey, 0);
    EXPECT_GT(crossed, 0);
}
