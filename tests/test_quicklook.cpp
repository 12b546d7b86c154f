// The quick-look pictures of the host: blocks averaged without zeros, the
// colour maps (lightness rising for coherence, constant and cyclic for
// phase), the figure's layout, and PNG files that decode to the image.
#include "quicklook.hpp"

#include "font.hpp"
#include "png_decode.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

using quicklook::Blocks;
using quicklook::Kind;
using quicklook::Size;

namespace {

// CIE lightness L* of an sRGB colour.
double lightness(const unsigned char *c)
{
    auto lin = [](unsigned char v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double Y = 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    return Y > 216.0 / 24389 ? 116 * std::cbrt(Y) - 16 : Y * 24389.0 / 27;
}

std::array<unsigned char, 3> pixel(const quicklook::Rgb &img, int x, int y)
{
    return {img.at(x, y)[0], img.at(x, y)[1], img.at(x, y)[2]};
}

std::array<unsigned char, 3> colour(Kind k, double t)
{
    std::array<unsigned char, 3> c{};
    quicklook::colour(k, t, c.data());
    return c;
}

} // namespace

TEST(Quicklook, EveryPrintableCharacterHasAGlyphOfItsOwn)
{
    std::set<std::vector<uint8_t>> seen;
    for (char c = ' '; c <= '~'; ++c) {
        const uint8_t *g = quicklook::glyph(c);
        std::vector<uint8_t> rows(g, g + quicklook::glyph_height);
        int on = 0;
        for (uint8_t r : rows) {
            EXPECT_EQ(r & ~0x1F, 0) << c;
            on += __builtin_popcount(r);
        }
        EXPECT_EQ(on == 0, c == ' ') << c;
        EXPECT_TRUE(seen.insert(rows).second) << "'" << c << "' looks like another character";
    }
    EXPECT_EQ(quicklook::glyph('\n'), quicklook::glyph('?'));
    EXPECT_EQ(quicklook::glyph(static_cast<char>(0xE9)), quicklook::glyph('?'));
}

// Coherence: lightness rises with the value over most of the range, so that
// the map reads the same in grey. Phase: one lightness all round and -pi
// meets +pi, so no phase looks like an edge. Amplitude: grey from black to
// white.
TEST(Quicklook, ColourMapsArePerceptualAndThePhaseMapCyclic)
{
    // The maps have 80 colours, at t = k / 79.
    double last = -1;
    for (int k = 0; k < 80; ++k) {
        const auto c = colour(Kind::coherence, k / 79.0);
        const double L = lightness(c.data());
        EXPECT_GT(L, last) << k;
        last = L;
    }
    EXPECT_LT(lightness(colour(Kind::coherence, 0).data()), 15);
    EXPECT_GT(lightness(colour(Kind::coherence, 1).data()), 90);

    const auto p0 = colour(Kind::phase, 0), p1 = colour(Kind::phase, 1);
    EXPECT_EQ(p0, p1);
    std::set<std::array<unsigned char, 3>> hues;
    for (int k = 0; k < 79; ++k) {
        const auto c = colour(Kind::phase, k / 79.0);
        EXPECT_NEAR(lightness(c.data()), 70, 1.0) << k;
        hues.insert(c);
    }
    EXPECT_EQ(hues.size(), 79u);

    EXPECT_EQ(colour(Kind::amplitude, 0), (std::array<unsigned char, 3>{0, 0, 0}));
    EXPECT_EQ(colour(Kind::amplitude, 1), (std::array<unsigned char, 3>{255, 255, 255}));
    for (int k = 1; k < 80; ++k)
        EXPECT_GT(colour(Kind::amplitude, k / 79.0)[0], colour(Kind::amplitude, (k - 1) / 79.0)[0]) << k;
}

// Blocks of 5 samples (floor(c * 2 / 5): samples 0..2 and 3..4) by 2 lines:
// the zero sample and the NaN are left out.
TEST(Quicklook, BlocksAverageTheirSamplesWithoutZeros)
{
    const double re[2][5] = {{3, 0, 1, 2, NAN}, {0, 4, 0, -2, 0}};
    const double im[2][5] = {{4, 0, 0, 0, 0}, {0, 3, 1, 0, 0}};
    auto blocks = [&](Kind k, bool complex) {
        quicklook::Reducer r(k, 5, 2, Size{2, 1});
        for (int i = 0; i < 2; ++i)
            r.add(i, re[i], complex ? im[i] : nullptr);
        return r.blocks();
    };
    // Block 0: (3, 4), (1, 0), (4, 3), (0, 1); block 1: (2, 0), (-2, 0).
    Blocks a = blocks(Kind::amplitude, true);
    ASSERT_EQ(a.width, 2);
    ASSERT_EQ(a.height, 1);
    EXPECT_NEAR(a.value[0], 10 * std::log10((25 + 1 + 25 + 1) / 4.0), 1e-12);
    EXPECT_NEAR(a.value[1], 10 * std::log10(4.0), 1e-12);
    Blocks p = blocks(Kind::phase, true);
    EXPECT_NEAR(p.value[0], std::atan2(4 + 0 + 3 + 1, 3 + 1 + 4 + 0), 1e-12);
    Blocks c = blocks(Kind::coherence, true);
    EXPECT_NEAR(c.value[0], (5 + 1 + 5 + 1) / 4.0, 1e-12);
    // Real samples: block 0 holds 3, 1, 4; block 1 holds 2, -2.
    Blocks r = blocks(Kind::coherence, false);
    EXPECT_NEAR(r.value[0], 8 / 3.0, 1e-12);
    EXPECT_NEAR(r.value[1], 0.0, 1e-12);
    // A block without a sample.
    const double zero[5] = {0, 0, 0, 0, 0};
    quicklook::Reducer e(Kind::amplitude, 5, 1, Size{5, 1});
    e.add(0, zero, nullptr);
    for (double v : e.blocks().value)
        EXPECT_TRUE(std::isnan(v));
}

TEST(Quicklook, PicturesFitTheRequestedSize)
{
    // The real pair's 338 x 84 samples fit as they are; the PNG adds a
    // title strip of 12 and a bar strip of 24 pixels.
    Size p = quicklook::fit_picture(338, 84, 1024, 1024);
    EXPECT_EQ(p.width, 338);
    EXPECT_EQ(p.height, 84);
    EXPECT_EQ(quicklook::png_of_picture(p).height, 84 + 36);
    // 4000 x 1000: 1024 wide (scale 2 from 640 pixels on), 256 high.
    p = quicklook::fit_picture(4000, 1000, 1024, 1024);
    EXPECT_EQ(p.width, 1024);
    EXPECT_EQ(p.height, 256);
    EXPECT_EQ(quicklook::png_of_picture(p).height, 256 + 72);
    // 1000 x 20000, tall: the height bounds it, 600 - 36 = 564 lines at the
    // most, so 28 samples wide (560 lines).
    p = quicklook::fit_picture(1000, 20000, 1024, 600);
    EXPECT_EQ(p.width, 28);
    EXPECT_EQ(p.height, 560);
    EXPECT_EQ(quicklook::picture_of_png(Size{300, 200}).height, 164);
    EXPECT_EQ(quicklook::picture_of_png(Size{800, 600}).height, 528);
}

// The figure: the title in black above, the picture (blocks repeated to
// its size, a missing block black in amplitude and white otherwise), the
// bar from the map's first to its last colour; the PNG decodes to it.
TEST(Quicklook, FiguresAndTheirPngFiles)
{
    vtest::TempDir d;
    // 3 x 2 blocks shown 90 x 40: coherence 0, 0.5, 1 on top, a missing
    // block and two more below.
    Blocks b{3, 2, {0.0, 0.5, 1.0, NAN, 0.25, 0.75}};
    const Size picture{90, 40};
    for (Kind k : {Kind::coherence, Kind::phase, Kind::amplitude}) {
        const quicklook::Rgb img = quicklook::figure(k, b, picture, {"T"});
        const Size png = quicklook::png_of_picture(picture);
        ASSERT_EQ(img.width, png.width);
        ASSERT_EQ(img.height, png.height);
        // 'T': its top row from x = 2 to 6 at y = 3.
        for (int x = 2; x < 7; ++x)
            EXPECT_EQ(img.at(x, 3)[0] + img.at(x, 3)[1] + img.at(x, 3)[2], 0) << x;
        const unsigned char *missing = img.at(10, 12 + 30);
        const int want = k == Kind::amplitude ? 0 : 255;
        EXPECT_TRUE(missing[0] == want && missing[1] == want && missing[2] == want);
        if (k == Kind::coherence) {
            EXPECT_EQ(pixel(img, 0, 12), colour(k, 0.0));
            EXPECT_EQ(pixel(img, 89, 12), colour(k, 1.0));
        }
        const int bar = 12 + 40 + 3;
        EXPECT_EQ(pixel(img, 2, bar), colour(k, 0.0));
        EXPECT_EQ(pixel(img, 87, bar), colour(k, 1.0));

        const std::string path = d / "f.png";
        ASSERT_EQ(quicklook::write_png(path, img), "");
        const quicklook::Rgb back = png_decode::decode(path);
        EXPECT_EQ(back.width, img.width);
        EXPECT_EQ(back.height, img.height);
        EXPECT_TRUE(back.px == img.px);
    }
    // More than 256 colours: written as RGB, decoded the same.
    quicklook::Rgb many(300, 2, 0);
    for (int x = 0; x < 300; ++x) {
        const unsigned char c[3] = {static_cast<unsigned char>(x), static_cast<unsigned char>(x / 2), 7};
        many.set(x, 1, c);
    }
    ASSERT_EQ(quicklook::write_png(d / "many.png", many), "");
    EXPECT_TRUE(png_decode::decode(d / "many.png").px == many.px);
    EXPECT_EQ(quicklook::write_png(d / "no/such/dir.png", many), "No such file or directory");
}

// The percentile stretch of amplitude pictures: of 100 blocks of 0 .. 99 dB,
// the 2nd percentile (2 dB) is black and the 98th (97 dB) white.
TEST(Quicklook, AmplitudeIsStretchedBetweenItsPercentiles)
{
    Blocks b{100, 1, {}};
    for (int k = 0; k < 100; ++k)
        b.value.push_back(k);
    const quicklook::Rgb img = quicklook::figure(Kind::amplitude, b, Size{100, 1}, {""});
    EXPECT_EQ(img.at(1, 12)[0], 0);
    EXPECT_EQ(img.at(2, 12)[0], 0);
    EXPECT_GT(img.at(3, 12)[0], 0);
    EXPECT_LT(img.at(96, 12)[0], 255);
    EXPECT_EQ(img.at(97, 12)[0], 255);
    EXPECT_EQ(img.at(99, 12)[0], 255);
    EXPECT_NEAR(img.at(50, 12)[0], 255 * 48.0 / 95, 1.5);
}
