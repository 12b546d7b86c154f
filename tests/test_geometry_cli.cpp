// The host's inputs describe themselves: width, length, type and input
// form from ENVI headers (the real pair), from the host's own VRTs and
// from a raw VRT written by hand; the sidecars the host writes (NoData,
// metadata, ENVI headers); and -q, which leaves errors alone. Processes,
// texts and exit statuses byte for byte.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using vtest::TempDir;

namespace {

vtest::ChildResult host(std::vector<std::string> args, const std::string &cwd, std::vector<std::string> env = {})
{
    args.insert(args.begin(), VARNOLT_CLI);
    vtest::ProgramRun how;
    how.cwd = cwd;
    how.env = std::move(env);
    return vtest::run_program(args, how);
}

std::vector<fcomplex> speckle(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    std::vector<fcomplex> v(n);
    for (auto &c : v)
        c = {d(g), d(g)};
    return v;
}

// Equal up to the rounding of transforms planned afresh in each run.
bool close(const std::vector<fcomplex> &a, const std::vector<fcomplex> &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    double peak = 0, diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        peak = std::max({peak, std::fabs(double(a[i].re)), std::fabs(double(a[i].im))});
        diff = std::max({diff, std::fabs(double(a[i].re) - b[i].re), std::fabs(double(a[i].im) - b[i].im)});
    }
    return diff <= 1e-5 * peak;
}

void copy(const std::string &from, const std::string &to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The real pair's reference with its ENVI header, its big-endian copy with
// its own, and the same samples without any sidecar.
bool real_pair(const TempDir &d)
{
    const std::string r = vtest::real_data_dir();
    if (r.empty())
        return false;
    for (const char *f : {"s1a_iw3_vv_20230331_ref.slc", "s1a_iw3_vv_20230331_ref_bigendian.slc"}) {
        copy(r + "/" + f, d / f);
        copy(r + "/" + f + ".hdr", d / (std::string(f) + ".hdr"));
    }
    copy(r + "/s1a_iw3_vv_20230331_ref.slc", d / "plain.slc");
    return true;
}

const std::string ref = "s1a_iw3_vv_20230331_ref.slc";
const std::string ref_be = "s1a_iw3_vv_20230331_ref_bigendian.slc";

} // namespace

TEST(GeometryCli, TheRealPairNeedsNoWidth)
{
    TempDir d;
    if (!real_pair(d))
        GTEST_SKIP() << "no real pair";
    // The width from the ENVI header: the same output as with -w on the
    // same samples without one.
    auto a = host({"look", "-i", ref, "-o", "a.ml", "-r", "2", "-a", "2"}, d.path());
    ASSERT_EQ(a.status, 0) << a.err;
    auto b = host({"look", "-i", "plain.slc", "-o", "b.ml", "-r", "2", "-a", "2", "-w", "338"}, d.path());
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(vtest::file_size(d / "a.ml"), 169 * 42 * 8);
    EXPECT_EQ(vtest::read_file(d / "a.ml"), vtest::read_file(d / "b.ml"));
    EXPECT_NE(vtest::read_file(d / "a.ml.vrt").find("rasterXSize=\"169\" rasterYSize=\"42\""), std::string::npos);

    // A width that disagrees is refused with both values; so is one that
    // is not whole lines without a sidecar.
    for (const char *w : {"337", "339", "676"}) {
        auto r = host({"rg-filter", "-i", ref, "-o", "x:0.5:0", "-w", w}, d.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "varnolt rg-filter: error: --width " + std::string(w) + " disagrees with the sidecar " + ref +
                             ".hdr of input file " + ref + ", which says 338 samples per line\n");
    }
    auto r = host({"resamp", "-i", "plain.slc", "-o", "x", "--prf", "1717", "-w", "337"}, d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnolt resamp: error: input file plain.slc holds 227136 bytes, not whole lines of 337 samples "
                     "of complex float32 (2696 bytes each): 672 bytes remain\n");

    // The byte order from the header: the big-endian copy resamples to the
    // same bytes as the reference.
    auto le = host({"resamp", "-i", ref, "-o", "le", "--prf", "1717", "--range-poly", "0.3", "-v"}, d.path());
    auto be = host({"resamp", "-i", ref_be, "-o", "be", "--prf", "1717", "--range-poly", "0.3", "-v"}, d.path());
    ASSERT_EQ(le.status, 0) << le.err;
    ASSERT_EQ(be.status, 0) << be.err;
    EXPECT_TRUE(vtest::read_file(d / "le") == vtest::read_file(d / "be"));
    EXPECT_EQ(vtest::file_size(d / "be"), 338 * 84 * 8);

    // The reference grid from the reference image's header.
    auto g = host({"resamp", "-i", "a.ml", "-o", "g", "--prf", "1717", "--reference", ref}, d.path());
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(vtest::file_size(d / "g"), 338 * 84 * 8);
    EXPECT_NE(vtest::read_file(d / "g.vrt").find("<MDI key=\"REFERENCE\">" + ref + "</MDI>"), std::string::npos);

    // An output's own sidecar gives its geometry to the next step: the VRT
    // (a.ml.vrt), an ENVI header alone (c.ml.hdr), or a.ml.vrt given as the
    // input itself.
    auto c = host({"look", "-i", "a.ml", "-o", "c.ml", "-a", "3", "--sidecar", "envi"}, d.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_FALSE(vtest::file_exists(d / "c.ml.vrt"));
    EXPECT_EQ(vtest::read_file(d / "c.ml.hdr"),
              "ENVI\ndescription = {varnolt look}\nsamples = 169\nlines = 14\nbands = 1\nheader offset = 0\n"
              "file type = ENVI Standard\ndata type = 6\ninterleave = bsq\nbyte order = 0\nprocessor = look\n"
              "input = a.ml\nrange looks = 1\nazimuth looks = 3\nstatistic = mean\nsum = no\n");
    auto e = host({"look", "-i", "c.ml", "-o", "e.ml", "-r", "169", "-a", "14", "--sidecar", "both"}, d.path());
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(vtest::file_size(d / "e.ml"), 8);
    auto v = host({"look", "-i", "a.ml.vrt", "-o", "v.ml", "-a", "3"}, d.path());
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(vtest::read_file(d / "v.ml"), vtest::read_file(d / "c.ml"));
    // More looks than the image has lines.
    auto w = host({"look", "-i", "c.ml", "-o", "w.ml", "-a", "15"}, d.path());
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.err, "varnolt look: error: --azimuth-looks 15 is more than the 14 lines of input file c.ml\n");
    EXPECT_FALSE(vtest::file_exists(d / "w.ml"));
}

TEST(GeometryCli, ARawVrtStandsForItsSourceInItsLayout)
{
    // Big-endian samples behind a 16-byte header with 8-byte trailers, in
    // a directory of their own, described by a raw VRT as a GDAL user
    // writes it (relative source, MSB); the same samples plain.
    TempDir d;
    const int w = 24, l = 30;
    const auto img = speckle(w * l, 5);
    std::string form(16, 'H');
    for (int k = 0; k < l; ++k)
        form += vtest::big_endian_bytes({img.begin() + k * w, img.begin() + (k + 1) * w}) + std::string(8, 'T');
    std::filesystem::create_directory(d / "data");
    vtest::write_file(d / "data/form.bin", form);
    vtest::write_raw(d / "plain.slc", img);
    vtest::write_file(d / "form.vrt",
                      "<VRTDataset rasterXSize=\"24\" rasterYSize=\"30\">\n"
                      "  <VRTRasterBand dataType=\"CFloat32\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
                      "    <SourceFilename relativeToVRT=\"1\">data/form.bin</SourceFilename>\n"
                      "    <ImageOffset>16</ImageOffset>\n"
                      "    <PixelOffset>8</PixelOffset>\n"
                      "    <LineOffset>200</LineOffset>\n"
                      "    <ByteOrder>MSB</ByteOrder>\n"
                      "  </VRTRasterBand>\n"
                      "</VRTDataset>\n");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"rg-filter", "-o", "OUT:0.5:0.1"},
             {"resamp", "-o", "OUT", "--prf", "1000", "--range-poly", "0.5", "--azimuth-poly", "0.25"}}) {
        SCOPED_TRACE(args[0]);
        auto run = [&](const std::string &in, const std::string &out, std::vector<std::string> more) {
            std::vector<std::string> a = args;
            for (auto &s : a)
                if (s.rfind("OUT", 0) == 0)
                    s = out + s.substr(3);
            a.insert(a.end(), {"-i", in});
            a.insert(a.end(), more.begin(), more.end());
            return host(a, d.path());
        };
        auto x = run("form.vrt", "x", {});
        ASSERT_EQ(x.status, 0) << x.err;
        auto y = run("plain.slc", "y", {"-w", "24"});
        ASSERT_EQ(y.status, 0) << y.err;
        EXPECT_TRUE(close(vtest::read_raw<fcomplex>(d / "x"), vtest::read_raw<fcomplex>(d / "y")));
        EXPECT_EQ(vtest::file_size(d / "x"), w * l * 8);
        // The layout stated again agrees; stated otherwise it is refused.
        auto same = run("form.vrt", "z", {"-w", "24", "--big-endian", "--image-offset", "16", "--line-offset", "200"});
        EXPECT_EQ(same.status, 0) << same.err;
        auto other = run("form.vrt", "z", {"--image-offset", "0"});
        EXPECT_EQ(other.status, 2);
        EXPECT_EQ(other.err, "varnolt " + args[0] +
                                 ": error: --image-offset 0 disagrees with input file form.vrt (a VRT), which says a "
                                 "header of 16 bytes\n");
    }
    // look reads plain rasters only; the source too short for the VRT.
    auto l1 = host({"look", "-i", "form.vrt", "-o", "q"}, d.path());
    EXPECT_EQ(l1.status, 2);
    EXPECT_EQ(l1.err, "varnolt look: error: look reads plain rasters (little-endian, no header, no line trailer): "
                      "input file form.vrt has big-endian samples (the VRT)\n");
    vtest::write_file(d / "data/form.bin", form.substr(0, form.size() - 209));
    auto s = host({"rg-filter", "-i", "form.vrt", "-o", "q:0.5:0"}, d.path());
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.err, "varnolt rg-filter: error: the source file data/form.bin of input file form.vrt holds 5807 "
                     "bytes, fewer than the 6008 of the 30 lines of 24 samples the VRT describes\n");
    EXPECT_FALSE(vtest::file_exists(d / "q"));
}

TEST(GeometryCli, SidecarsCarryNoDataAndHowTheFileWasMade)
{
    TempDir d;
    std::vector<float> amp(12 * 6, 2.0f);
    vtest::write_raw(d / "amp.f", amp);
    vtest::write_raw(d / "in.slc", speckle(12 * 6, 9));
    auto f = host({"look", "-i", "amp.f", "-w", "12", "-t", "float", "-o", "amp.ml", "-r", "3", "--power"}, d.path());
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(vtest::read_file(d / "amp.ml.vrt"), "<VRTDataset rasterXSize=\"4\" rasterYSize=\"6\">\n"
                                                  "  <Metadata>\n"
                                                  "    <MDI key=\"PROCESSOR\">look</MDI>\n"
                                                  "    <MDI key=\"INPUT\">amp.f</MDI>\n"
                                                  "    <MDI key=\"RANGE_LOOKS\">3</MDI>\n"
                                                  "    <MDI key=\"AZIMUTH_LOOKS\">1</MDI>\n"
                                                  "    <MDI key=\"STATISTIC\">mean power</MDI>\n"
                                                  "    <MDI key=\"SUM\">no</MDI>\n"
                                                  "  </Metadata>\n"
                                                  "  <VRTRasterBand dataType=\"Float32\" band=\"1\" "
                                                  "subClass=\"VRTRawRasterBand\">\n"
                                                  "    <NoDataValue>0</NoDataValue>\n"
                                                  "    <SourceFilename relativeToVRT=\"1\">amp.ml</SourceFilename>\n"
                                                  "    <ImageOffset>0</ImageOffset>\n"
                                                  "    <PixelOffset>4</PixelOffset>\n"
                                                  "    <LineOffset>16</LineOffset>\n"
                                                  "    <ByteOrder>LSB</ByteOrder>\n"
                                                  "  </VRTRasterBand>\n"
                                                  "</VRTDataset>\n");
    EXPECT_EQ(vtest::read_raw<float>(d / "amp.ml"), std::vector<float>(4 * 6, 4.0f));
    // A later run that writes another kind of sidecar removes the one it
    // does not write, when varnolt wrote it for that name; a header of
    // someone else's stays.
    auto both = host({"look", "-i", "amp.f", "-w", "12", "-t", "float", "-o", "amp.ml", "--sidecar", "both"}, d.path());
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_TRUE(vtest::file_exists(d / "amp.ml.hdr"));
    auto vrt = host({"look", "-i", "amp.f", "-w", "12", "-t", "float", "-o", "amp.ml"}, d.path());
    ASSERT_EQ(vrt.status, 0) << vrt.err;
    EXPECT_FALSE(vtest::file_exists(d / "amp.ml.hdr"));
    auto none = host({"look", "-i", "amp.f", "-w", "12", "-t", "float", "-o", "amp.ml", "--no-vrt"}, d.path());
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_FALSE(vtest::file_exists(d / "amp.ml.vrt"));
    vtest::write_file(d / "amp.ml.hdr", "ENVI\ndescription = {mine}\n");
    auto again = host({"look", "-i", "amp.f", "-w", "12", "-t", "float", "-o", "amp.ml"}, d.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(vtest::read_file(d / "amp.ml.hdr"), "ENVI\ndescription = {mine}\n");

    // A sub-band says where it came from; complex samples get no NoData.
    auto g = host({"rg-filter", "-i", "in.slc", "-w", "12", "-o", "hi:0.25:0.375", "--keep-fc"}, d.path());
    ASSERT_EQ(g.status, 0) << g.err;
    const std::string hi = vtest::read_file(d / "hi.vrt");
    for (const char *item :
         {"<MDI key=\"PROCESSOR\">rg-filter</MDI>", "<MDI key=\"BANDWIDTH\">0.25</MDI>",
          "<MDI key=\"CENTRE_FREQUENCY\">0.375</MDI>", "<MDI key=\"CENTRE_FREQUENCY_KEPT\">yes</MDI>"})
        EXPECT_NE(hi.find(item), std::string::npos) << item;
    EXPECT_EQ(hi.find("NoDataValue"), std::string::npos);

    // A burst says which input line its output line 0 lies on: the data
    // block of the first burst of this image covers lines 22 .. 317, so
    // its extent starts on line 22 + 128; the next one a burst cycle of
    // 100 lines later.
    vtest::write_raw(d / "b.slc", speckle(2 * 420, 4));
    auto e = host({"extract-burst",
                   "-i",
                   "b.slc",
                   "-w",
                   "2",
                   "-p",
                   "b",
                   "--prf",
                   "1024",
                   "--bandwidth-fraction",
                   "0.119140625",
                   "--burst-length",
                   "20",
                   "--burst-gap",
                   "80",
                   "--burst-start",
                   "10",
                   "--fm-rate",
                   "-2048",
                   "--doppler",
                   "300",
                   "-q"},
                  d.path());
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "b_01.slc\nb_02.slc\n");
    for (const auto &[file, n, line] :
         {std::tuple{"b_01.slc.vrt", "1", "150"}, std::tuple{"b_02.slc.vrt", "2", "250"}}) {
        const std::string burst = vtest::read_file(d / file);
        for (const std::string &item : {std::string("<MDI key=\"PROCESSOR\">extract-burst</MDI>"),
                                        "<MDI key=\"BURST\">" + std::string(n) + "</MDI>",
                                        "<MDI key=\"FIRST_INPUT_LINE\">" + std::string(line) + "</MDI>",
                                        std::string("<MDI key=\"FM_RATE\">-2048,0,0,0</MDI>")})
            EXPECT_NE(burst.find(item), std::string::npos) << item << "\n" << burst;
    }
}

TEST(GeometryCli, QuietPrintsNothingButErrors)
{
    TempDir d;
    vtest::write_raw(d / "in", speckle(4 * 200, 8));
    vtest::write_raw(d / "big", speckle(6 * 250, 3));
    const std::vector<std::string> mbf = {"mbf",      "-i",
                                          "in",       "-o",
                                          "m",        "-w",
                                          "4",        "--prf",
                                          "1000",     "--bandwidth-fraction",
                                          "0.291",    "--burst-length",
                                          "60",       "--burst-gap",
                                          "40",       "--burst-start",
                                          "-70",      "--fm-rate",
                                          "-1000,-1", "--doppler",
                                          "0",        "--doppler-other",
                                          "50"};
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::vector<std::vector<std::string>> runs = {
        {"look", "-i", "big", "-w", "6", "-o", "l", "-r", "2", "-a", "2"},
        {"rg-filter", "-i", "big", "-w", "6", "-o", "g:0.5:0"},
        {"resamp", "-i", "big", "-w", "6", "-o", "r", "--prf", "1000", "-v"},
        with(mbf, {"--burst-offset", "15"}),
        {"mosaic", "-o", "s", "-s", "big:6:0:0", "-s", "big:6:-2:0"},
        {"simulate", "-o", "sim", "--lines", "64", "--samples", "64"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0]);
        // Loud by default, even with progress forced on a pipe...
        auto loud = host(args, d.path(), {"VARNOLT_PROGRESS=1"});
        ASSERT_EQ(loud.status, 0) << loud.err;
        EXPECT_NE(loud.out + loud.err, "");
        // ... silent with -q.
        auto quiet = host(with(args, {"-q"}), d.path(), {"VARNOLT_PROGRESS=1"});
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
    }
    // A library failure keeps its message; a refusal its line.
    auto failed = host(with(mbf, {"--burst-offset", "50", "-q"}), d.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "burst synchronization is too small!\n\n");
    auto refused = host({"look", "-q", "-i", "in", "-o", "x"}, d.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "varnolt look: error: --width is needed: input file in has no sidecar (in.vrt or an ENVI "
                           ".hdr)\n");
    // Progress on a terminal: one line with a percentage.
    auto progress = host({"look", "-i", "big", "-w", "6", "-o", "l"}, d.path(), {"VARNOLT_PROGRESS=1"});
    EXPECT_EQ(progress.err, "\rvarnolt look:  40%\rvarnolt look:  80%\rvarnolt look: 100%\n");
}
