// varnolt interferogram, coherence and quicklook as processes: the real
// pair to an interferogram, a coherence map and their PNGs with three
// commands and no width; outputs equal to the library's, sidecars with the
// window and looks, PNGs of the requested size that decode; texts and exit
// statuses byte for byte.
#include "png_decode.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using vtest::TempDir;

namespace {

vtest::ChildResult host(std::vector<std::string> args, const std::string &cwd)
{
    args.insert(args.begin(), VARNOLT_CLI);
    vtest::ProgramRun how;
    how.cwd = cwd;
    return vtest::run_program(args, how);
}

const std::string ref = "s1a_iw3_vv_20230331_ref.slc", sec = "s1a_iw3_vv_20230319_sec_coreg.slc",
                  ref_be = "s1a_iw3_vv_20230331_ref_bigendian.slc";
constexpr int nrg = 338, naz = 84;

// The real pair with its ENVI headers, the big-endian reference with its
// own, and the reference's samples without a sidecar.
bool real_pair(const TempDir &d)
{
    const std::string r = vtest::real_data_dir();
    if (r.empty())
        return false;
    namespace fs = std::filesystem;
    for (const std::string &f : {ref, sec, ref_be}) {
        fs::copy_file(r + "/" + f, d / f);
        fs::copy_file(r + "/" + f + ".hdr", d / (f + ".hdr"));
    }
    fs::copy_file(r + "/" + ref, d / "plain.slc");
    return true;
}

quicklook::Size png_size(const std::string &path)
{
    const quicklook::Rgb img = png_decode::decode(path);
    return {img.width, img.height};
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// The three commands of the documentation: no width anywhere, the echo of
// the library on standard output under the user's names, nothing on
// standard error (no terminal, so no progress), and with -q nothing at all.
TEST(ProductsCli, TheRealPairToAnInterferogramACoherenceMapAndPngs)
{
    TempDir d;
    if (!real_pair(d))
        GTEST_SKIP() << "no real data";
    auto r = host({"interferogram", "-i", ref, "-s", sec, "-o", "pair.int", "-r", "2", "-a", "2", "--png", "pair.png"},
                  d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "reference file: " + ref + "\nsecondary file: " + sec +
                         "\noutput file: pair.int\nfile width: 338, file length: 84\n"
                         "range looks: 2, azimuth looks: 2\ninput form of the secondary:\n"
                         "inputfile byte order: little endian\ninput file image offset [byte]: 0\n"
                         "input file line offset [byte]: 2704\n\n");
    r = host({"coherence", "-i", ref, "-s", sec, "-o", "pair.coh", "--png", "pair_coh.png", "-q"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    r = host({"quicklook", "-i", ref, "-o", "ref.png", "-q"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    // The outputs are the library's, called with the same parameters.
    auto lib = vtest::run_child([&] {
        interferogram((d / ref).c_str(), (d / sec).c_str(), (d / "lib.int").c_str(), nrg, naz, 2, 2, 0, 0, 8 * nrg);
        coherence((d / ref).c_str(), (d / sec).c_str(), (d / "lib.coh").c_str(), nrg, naz, 5, 5, 0, 0, 0, 8 * nrg);
    });
    ASSERT_EQ(lib.status, 0) << lib.err;
    EXPECT_EQ(vtest::file_size(d / "pair.int"), 8 * (nrg / 2) * (naz / 2));
    EXPECT_TRUE(vtest::read_file(d / "pair.int") == vtest::read_file(d / "lib.int"));
    EXPECT_EQ(vtest::file_size(d / "pair.coh"), 4 * nrg * naz);
    EXPECT_TRUE(vtest::read_file(d / "pair.coh") == vtest::read_file(d / "lib.coh"));

    // Sidecars: the coherence with NoData 0, its window and looks; the
    // complex interferogram without NoData. The PNGs have none.
    const std::string cv = vtest::read_file(d / "pair.coh.vrt"), iv = vtest::read_file(d / "pair.int.vrt");
    for (const char *item :
         {"<MDI key=\"PROCESSOR\">coherence</MDI>", "<MDI key=\"WINDOW\">sliding</MDI>",
          "<MDI key=\"WINDOW_LINES\">5</MDI>", "<MDI key=\"WINDOW_SAMPLES\">5</MDI>", "<MDI key=\"LOOKS\">25</MDI>",
          "<NoDataValue>0</NoDataValue>", "dataType=\"Float32\"", "rasterXSize=\"338\" rasterYSize=\"84\""})
        EXPECT_TRUE(contains(cv, item)) << item << "\n" << cv;
    for (const char *item :
         {"<MDI key=\"PROCESSOR\">interferogram</MDI>", "<MDI key=\"RANGE_LOOKS\">2</MDI>",
          "<MDI key=\"AZIMUTH_LOOKS\">2</MDI>", "dataType=\"CFloat32\"", "rasterXSize=\"169\" rasterYSize=\"42\""})
        EXPECT_TRUE(contains(iv, item)) << item << "\n" << iv;
    EXPECT_FALSE(contains(iv, "NoDataValue"));
    EXPECT_FALSE(vtest::file_exists(d / "pair.png.vrt"));

    // The pictures at one pixel per sample, with a title strip of 12 and a
    // colour bar strip of 24 pixels.
    const quicklook::Size a = png_size(d / "pair.png"), b = png_size(d / "pair_coh.png"), c = png_size(d / "ref.png");
    EXPECT_EQ(a.width, 169);
    EXPECT_EQ(a.height, 42 + 36);
    EXPECT_EQ(b.width, 338);
    EXPECT_EQ(b.height, 84 + 36);
    EXPECT_EQ(c.width, 338);
    EXPECT_EQ(c.height, 84 + 36);
}

// The secondary in its input form (big-endian, from its ENVI header) and a
// secondary without a sidecar (the reference's width) give the bytes of
// the plain one; one output per window of coherence as multilooking does.
TEST(ProductsCli, TheSecondaryInItsFormAndWithoutASidecar)
{
    TempDir d;
    if (!real_pair(d))
        GTEST_SKIP() << "no real data";
    for (const std::string &s : {ref, ref_be, std::string("plain.slc")}) {
        SCOPED_TRACE(s);
        auto r = host({"interferogram", "-q", "-i", ref, "-s", s, "-o", "i_" + s, "-r", "3"}, d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vtest::read_file(d / ("i_" + s)) == vtest::read_file(d / ("i_" + ref)));
        r = host({"coherence", "-q", "-i", ref, "-s", s, "-o", "c_" + s, "-r", "4", "-a", "2", "--decimate"}, d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vtest::read_file(d / ("c_" + s)) == vtest::read_file(d / ("c_" + ref)));
    }
    // A pair with itself: coherence 1 wherever the reference is not zero.
    const auto c = vtest::read_raw<float>(d / ("c_" + ref));
    ASSERT_EQ(c.size(), static_cast<size_t>(nrg / 4) * (naz / 2));
    for (float x : c)
        EXPECT_NEAR(x, 1.0f, 1e-6f);
    EXPECT_TRUE(contains(vtest::read_file(d / ("c_" + ref + ".vrt")), "<MDI key=\"WINDOW\">decimated</MDI>"));
}

// quicklook: --size is the PNG's size, --max-width bounds it keeping the
// raster's aspect; an input in its form gives the picture of the plain one.
TEST(ProductsCli, QuicklookTakesTheRequestedSize)
{
    TempDir d;
    if (!real_pair(d))
        GTEST_SKIP() << "no real data";
    const struct {
        std::vector<std::string> args;
        int width, height;
    } cases[] = {
        {{"--size", "400x200"}, 400, 200},
        {{"--size", "800x300"}, 800, 300},
        {{"--max-width", "100"}, 100, 25 + 36},
        {{"--max-height", "60"}, 96, 60},
        {{"-k", "phase", "--max-width", "64", "--max-height", "1000"}, 64, 16 + 36},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"quicklook", "-i", ref, "-o", "q.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = host(args, d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const quicklook::Size s = png_size(d / "q.png");
        EXPECT_EQ(s.width, c.width) << c.args[1];
        EXPECT_EQ(s.height, c.height) << c.args[1];
    }
    for (const std::string &f : {ref, ref_be}) {
        auto r = host({"quicklook", "-i", f, "-o", f + ".png", "--title", "same"}, d.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(vtest::read_file(d / (ref + ".png")) == vtest::read_file(d / (ref_be + ".png")));
}

// Every subcommand the host lists, read from its own help.
TEST(ProductsCli, HelpEndsWithAnExampleAndTheExitStatuses)
{
    auto top = host({"--help"}, "");
    ASSERT_EQ(top.status, 0);
    const size_t at = top.out.find("Subcommands:\n");
    ASSERT_NE(at, std::string::npos) << top.out;
    std::vector<std::string> subs;
    std::istringstream lines(top.out.substr(at));
    for (std::string l; std::getline(lines, l);)
        if (l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' ')
            subs.push_back(l.substr(2, l.find(' ', 2) - 2));
    ASSERT_GE(subs.size(), 12u) << top.out;
    for (const std::string &sub : subs) {
        auto r = host({sub, "--help"}, "");
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_TRUE(contains(r.out, "Example:\n  varnolt " + sub + " ")) << r.out;
        EXPECT_TRUE(contains(r.out, "Exit status:\n  0  success")) << r.out;
    }
}
