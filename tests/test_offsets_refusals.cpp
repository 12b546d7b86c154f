// offsets refuses bad calls as processes: one line on standard error, exit
// status 1, nothing on standard output (no echo asked), and no offset file
// written: an earlier file of that name keeps its bytes.
#include "offsets_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace offsets_test;
using vtest::TempDir;

namespace {

struct Refusal {
    const char *what;
    std::function<void(Call &)> change;
    std::string err;
};

TEST(OffsetsRefusals, EachEndsWithItsLineAndWritesNothing)
{
    const int n = 128;
    const std::vector<Refusal> table = {
        {"negative image offset", [](Call &c) { c.imageoffset = -1; }, "image offset must be >= 0\n"},
        {"negative line offset", [](Call &c) { c.lineoffset = -1; }, "lineoffset offset must be >= 0\n"},
        {"empty reference", [](Call &c) { c.nrg1 = 0; },
         "Error: image sizes must be at least 1 (nrg1 0, naz1 128, nrg2 128, naz2 128)\n"},
        {"negative secondary length", [](Call &c) { c.naz2 = -5; },
         "Error: image sizes must be at least 1 (nrg1 128, naz1 128, nrg2 128, naz2 -5)\n"},
        {"window of 3 samples", [](Call &c) { c.wsrg = 3; },
         "Error: windows must be at least 4 x 4 samples (wsrg 3, wsaz 32)\n"},
        {"no search", [](Call &c) { c.saz = 0; },
         "Error: the search range must be at least 1 sample and 1 line (srg 4, saz 0)\n"},
        {"window and search beyond 4096", [](Call &c) { c.srg = 2033; },
         "Error: a window and its search range must span at most 4096 samples and lines (wsrg 32, srg 2033, wsaz 32, "
         "saz 4)\n"},
        {"no window", [](Call &c) { c.nwaz = 0; },
         "Error: the grid must have at least one window in each direction (nwrg 3, nwaz 0)\n"},
        {"four terms", [](Call &c) { c.nterms = 4; }, "Error: nterms must be 1, 3, 6 or 10 (nterms 4)\n"},
        {"3 x 3 windows for a cubic", [](Call &c) { c.nterms = 10; },
         "Error: 3 x 3 windows are too few for 10 terms (at least 4 x 4)\n"},
        {"one column for a plane",
         [](Call &c) {
             c.nterms = 3;
             c.nwrg = 1;
         },
         "Error: 1 x 3 windows are too few for 3 terms (at least 2 x 2)\n"},
        {"more windows than samples", [](Call &c) { c.nwrg = 129; },
         "Error: more windows than samples (nwrg 129 for nrg1 128, nwaz 3 for naz1 128)\n"},
        {"NaN initial offset", [](Call &c) { c.az0[7] = std::nanf(""); },
         "Error: the initial offset polynomials and azpos_off must be finite\n"},
        {"infinite azimuth origin", [](Call &c) { c.azpos_off = INFINITY; },
         "Error: the initial offset polynomials and azpos_off must be finite\n"},
        {"negative snr_min", [](Call &c) { c.snr_min = -1.0f; },
         "Error: snr_min and nsigma must be finite and >= 0, coh_min within 0..1 (snr_min -1.000000, coh_min "
         "0.000000, nsigma 3.000000)\n"},
        {"coherence above 1", [](Call &c) { c.coh_min = 1.5f; },
         "Error: snr_min and nsigma must be finite and >= 0, coh_min within 0..1 (snr_min 0.000000, coh_min "
         "1.500000, nsigma 3.000000)\n"},
        {"NaN nsigma", [](Call &c) { c.nsigma = std::nanf(""); },
         "Error: snr_min and nsigma must be finite and >= 0, coh_min within 0..1 (snr_min 0.000000, coh_min "
         "0.000000, nsigma nan)\n"},
        {"reference shorter than its lines", [](Call &c) { c.naz1 = 200; },
         "Error: file ref is too short: 131072 bytes, 204800 needed for 200 lines of 128 samples\n"},
        {"secondary shorter than its input form", [](Call &c) { c.lineoffset = 8 * 128 + 8; },
         "Error: file sec is too short: 131072 bytes, 132088 needed for 128 lines of 128 samples\n"},
        {"offset file is the secondary", [](Call &c) { c.azoff = "sec"; },
         "Error: output file sec is the input file sec\n"},
        {"both offset files in one", [](Call &c) { c.azoff = "rg.off"; },
         "Error: the range and azimuth offset files are the same file rg.off\n"},
        {"windows larger than the images", [](Call &c) { c.wsrg = 120; },
         "Error: windows of 120 x 32 with a search range of 4 x 4 read 144 x 48 reference and 144 x 60 secondary "
         "samples, more than the images hold (128 x 128 and 128 x 128)\n"},
        {"images that do not overlap", [](Call &c) { c.rg0[0] = 130.0f; },
         "Error: the images do not overlap: with the initial offsets no window's search area lies in the secondary "
         "image\n"},
    };
    std::vector<fcomplex> img(static_cast<size_t>(n) * n);
    const std::vector<scene::cf> field = scene::image(scene::speckle(n, n, 0.8, 0.8, 61));
    for (size_t k = 0; k < img.size(); ++k)
        img[k] = fcomplex{field[k].real(), field[k].imag()};
    for (const Refusal &r : table) {
        SCOPED_TRACE(r.what);
        TempDir d;
        vtest::write_raw(d / "ref", img);
        vtest::write_raw(d / "sec", img);
        vtest::write_file(d / "rg.off", "earlier");
        Call c = pair_of(n, n);
        c.wsrg = c.wsaz = 32;
        c.srg = c.saz = 4;
        c.nwrg = c.nwaz = 3;
        c.nsigma = 3.0f;
        c.rgoff = "rg.off";
        c.azoff = "az.off";
        r.change(c);
        const Outcome o = run(d, c);
        EXPECT_EQ(o.child.status, 1);
        EXPECT_EQ(o.child.err, r.err);
        EXPECT_EQ(o.child.out, "");
        EXPECT_EQ(vtest::read_file(d / "rg.off"), "earlier");
        EXPECT_FALSE(vtest::file_exists(d / "az.off"));
        EXPECT_EQ(vtest::read_raw<fcomplex>(d / "sec").size(), img.size());
    }
}

// A failure after the windows are measured (the fit cannot be made) is
// reported after the counts and the progress, and still writes no offset
// file: no window passes the quality test; a plane asked of windows that,
// their second row lying in a burst gap, stand in one row.
TEST(OffsetsRefusals, AFitThatCannotBeMadeWritesNothing)
{
    const int n = 128;
    const std::vector<scene::cf> field = scene::image(scene::speckle(n, n, 0.8, 0.8, 62));
    std::vector<fcomplex> img(field.size());
    for (size_t k = 0; k < img.size(); ++k)
        img[k] = fcomplex{field[k].real(), field[k].imag()};
    std::vector<fcomplex> gap = img;
    std::fill(gap.begin() + static_cast<int64_t>(n) * 70, gap.end(), fcomplex{0.0f, 0.0f});
    struct Late {
        const char *what;
        int snr_min, nterms;
        const std::vector<fcomplex> *ref;
        std::string first_out, err;
    };
    const Late table[] = {
        {"no window passes the quality test", 1000, 1, &img,
         "windows: 6, measured 6 (outside 0, missing data 0, no peak 0)\n",
         "Error: too few windows left for the fit: 0 for nterms 1\n"},
        {"the windows left stand in one row", 0, 3, &gap,
         "windows: 6, measured 3 (outside 0, missing data 3, no peak 0)\n",
         "Error: the windows left do not determine the fit: 3 windows on too few rows or columns for nterms 3\n"},
    };
    for (const Late &t : table) {
        SCOPED_TRACE(t.what);
        TempDir d;
        vtest::write_raw(d / "sec", img);
        vtest::write_raw(d / "ref", *t.ref);
        Call c = pair_of(n, n);
        c.wsrg = c.wsaz = 32;
        c.srg = c.saz = 4;
        c.nwrg = 3;
        c.nwaz = 2;
        c.snr_min = static_cast<float>(t.snr_min);
        c.nterms = t.nterms;
        c.rgoff = "rg.off";
        c.azoff = "az.off";
        const Outcome o = run(d, c);
        EXPECT_EQ(o.child.status, 1);
        EXPECT_EQ(o.child.err, "processing windows:      6 of      6\n" + t.err);
        EXPECT_EQ(o.child.out.rfind(t.first_out, 0), 0u) << o.child.out;
        EXPECT_FALSE(vtest::file_exists(d / "rg.off"));
        EXPECT_FALSE(vtest::file_exists(d / "az.off"));
    }
}

} // namespace
