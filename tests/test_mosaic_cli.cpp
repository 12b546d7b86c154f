// varnolt mosaic: parameters passed to the library, defaults, the host's own
// checks (exit status 2, nothing created) and the VRT sidecars.
#include "test_mosaic_tags.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

using mosaic_test::tag;
using mosaic_test::write_subswath;
using vtest::run_child;
using vtest::TempDir;

namespace {

// Runs a program with the directory as working directory.
vtest::ChildResult run_program(const std::vector<std::string> &args, const TempDir &d)
{
    // The lambda must run in a process of its own, because a successful execv replaces the whole
    // calling program and does not return.
    return run_child(
        [&] {
            // The pointers borrow the strings of args, which outlive the lambda's run. The
            // const_cast only satisfies execv's signature.
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // copied from the test program, and 127 differs from the 0 and 2 that the tests
            // expect.
            _exit(127);
        },
        d.path());
}

// Runs the mosaic subcommand with args after it. args is taken by value so that the program and
// subcommand can be put in front; execv does not search PATH, so VARNOLT_CLI has to be a path.
vtest::ChildResult varnolt(std::vector<std::string> args, const TempDir &d)
{
    args.insert(args.begin(), {VARNOLT_CLI, "mosaic"});
    return run_program(args, d);
}

// The names in the directory without "." and "..", sorted because readdir promises no order. The
// tests compare the whole list, so an unexpected extra file shows up as well as a missing one.
std::vector<std::string> entries(const TempDir &d)
{
    std::vector<std::string> names;
    DIR *dir = opendir(d.path().c_str());
    while (dirent *e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Three subswaths: s0 100 samples x 4 lines; s1 120 x 5 starting at sample
// 80 of s0 (overlap 20) one line later; s2 90 x 3 starting at sample 110 of
// s1 (overlap 10), rotated by pi/2. The mosaic is 90 + 80 + 110 = 280
// samples wide and 6 lines long (s1 ends on output line 5).
void write_three(const TempDir &d)
{
    write_subswath(d / "s0.slc", 0, 100, 4);
    write_subswath(d / "s1.slc", 1, 120, 5);
    write_subswath(d / "s2.slc", 2, 90, 3);
}

const std::vector<std::string> three = {"--subswath",        "s0.slc:100:0:0", "--subswath",
                                        "s1.slc:120:-80:-1", "--subswath",     "s2.slc:90:-110:0:1.5707963"};

// Joins argument lists. A braced list cannot be an operand of +, which is why callers spell out
// std::vector<std::string>{...}.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(MosaicCli, ThreeSubswathsWithOverlapFiles)
{
    struct Case {
        std::vector<std::string> merge;
        bool first_in_overlap0; // overlap 0 taken from s0 (first) or s1 (second)
    };
    // The first case gives one --merge per overlap, the second a single one that serves both
    // overlaps. Overlap 1 is merged by second either way, so only the expectation for overlap 0
    // changes.
    for (const Case &cs : {Case{{"--merge", "first", "--merge", "second"}, true}, Case{{"--merge", "second"}, false}}) {
        TempDir d;
        write_three(d);
        auto r = varnolt(
            three + cs.merge + std::vector<std::string>{"-o", "mosaic.slc", "--edge", "2", "--overlap-files"}, d);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ""); // no counters when standard error is not a terminal

        auto out = vtest::read_raw<fcomplex>(d / "mosaic.slc");
        ASSERT_EQ(out.size(), 280u * 6);
        const int lines[3] = {4, 5, 3}, first_line[3] = {0, 1, 0};
        auto at = [&](int k, int l, int i) {
            int f = l - first_line[k];
            return f >= 0 && f < lines[k] ? tag(k, f, i) : fcomplex{0, 0};
        };
        for (int l = 0; l < 6; ++l)
            for (int o = 0; o < 280; ++o) {
                // With --edge 2, the outer two samples on each side of an overlap come from the
                // nearer subswath whatever the mode. In overlap 0, first therefore keeps s0 up to
                // column 97, and second keeps it up to 81. In overlap 1, s1 supplies 190 and 191
                // and s2 everything from 192 on.
                fcomplex got = out[280 * l + o];
                // Overlap 0 is 80..99 (edges 80..81 and 98..99), overlap 1
                // 190..199 (edges 190..191 and 198..199), taken from s2.
                if (o < (cs.first_in_overlap0 ? 98 : 82)) {
                    fcomplex w = at(0, l, o);
                    ASSERT_TRUE(got.re == w.re && got.im == w.im) << l << " " << o;
                } else if (o < 192) {
                    // s0 and s1 have no phase, so their samples must come through exactly; column
                    // 80 is sample 0 of s1.
                    fcomplex w = at(1, l, o - 80);
                    ASSERT_TRUE(got.re == w.re && got.im == w.im) << l << " " << o;
                } else {
                    // A rotation by pi/2 turns (re, im) into (-im, re). The tolerance covers the
                    // rounded phase and float arithmetic: values reach about 30000, where
                    // neighbouring floats are about 0.002 apart.
                    fcomplex w = at(2, l, o - 190);
                    ASSERT_NEAR(got.re, -w.im, 5e-3) << l << " " << o;
                    ASSERT_NEAR(got.im, w.re, 5e-3) << l << " " << o;
                }
            }
        // Each of the 6 output lines holds two runs of merged samples, one per subswath, at 8
        // bytes a sample. The edges are left out: 20 - 2 x 2 = 16 samples here and 10 - 2 x 2 = 6
        // in the next file.
        EXPECT_EQ(vtest::file_size(d / "mosaic.slc.0-1.int"), 6 * 2 * 16 * 8);
        EXPECT_EQ(vtest::file_size(d / "mosaic.slc.1-2.int"), 6 * 2 * 6 * 8);
        EXPECT_EQ(vtest::read_file(d / "mosaic.slc.log"),
                  "overlap files of the mosaic mosaic.slc\nmosaic.slc.0-1.int\nmosaic.slc.1-2.int\n");

        std::string vrt = vtest::read_file(d / "mosaic.slc.vrt");
        EXPECT_NE(vrt.find("rasterXSize=\"280\" rasterYSize=\"6\""), std::string::npos) << vrt;
        EXPECT_NE(vrt.find("CFloat32"), std::string::npos) << vrt;
        EXPECT_TRUE(vtest::file_exists(d / "mosaic.slc.0-1.int.vrt"));
        EXPECT_TRUE(vtest::file_exists(d / "mosaic.slc.1-2.int.vrt"));
    }
}

TEST(MosaicCli, OverlapFileSidecarShowsBothSubswathsAsBands)
{
    // GDAL reads band 1 of mosaic.slc.0-1.int.vrt as the merged samples of s0 and band
    // 2 as those of s1: on output line 2 (s0 line 2, s1 line 1), merged
    // sample 5 is s0 sample 80 + 2 + 5 and s1 sample 2 + 5.
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    TempDir d;
    write_three(d);
    auto r = varnolt(three + std::vector<std::string>{"-o", "mosaic.slc", "--edge", "2", "--overlap-files"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program({"/usr/bin/python3", "-c",
                     "from osgeo import gdal\n"
                     "ds = gdal.Open('mosaic.slc.0-1.int.vrt')\n"
                     "a = ds.GetRasterBand(1).ReadAsArray(); b = ds.GetRasterBand(2).ReadAsArray()\n"
                     "m = gdal.Open('mosaic.slc.vrt').ReadAsArray()\n"
                     "print(ds.RasterXSize, ds.RasterYSize, ds.RasterCount, a[2, 5], b[2, 5], m.shape)\n"},
                    d);
    // A failure that mentions osgeo is taken as missing Python bindings and skips the test; any
    // other failure is caught by the assertion below.
    if (r.status != 0 && r.err.find("osgeo") != std::string::npos)
        GTEST_SKIP() << "no GDAL for Python: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    // The values are 10088+1003j and 20008+2002j, whole numbers short enough for %g to print in
    // full, as Python does.
    fcomplex a = tag(0, 2, 87), b = tag(1, 1, 7);
    char want[200];
    std::snprintf(want, sizeof want, "16 6 2 (%g+%gj) (%g+%gj) (6, 280)\n", a.re, a.im, b.re, b.im);
    EXPECT_EQ(r.out, want);
}

TEST(MosaicCli, DefaultsAndNoVrt)
{
    // Without --merge every overlap is merged by nearest; without --edge
    // nothing is taken unmerged; --no-vrt writes no sidecar.
    TempDir d;
    write_subswath(d / "s0.slc", 0, 10, 2);
    write_subswath(d / "s1.slc", 1, 10, 2);
    auto r = varnolt({"--subswath", "s0.slc:10:0:0", "--subswath", "s1.slc:10:-6:0", "-o", "m.slc", "--no-vrt"}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    // The exact listing also shows that no overlap files or log appear without --overlap-files.
    EXPECT_EQ(entries(d), (std::vector<std::string>{"m.slc", "s0.slc", "s1.slc"}));
    auto out = vtest::read_raw<fcomplex>(d / "m.slc");
    ASSERT_EQ(out.size(), 2u * 16);
    // Overlap of 4 samples at 6..9: 6, 7 from s0, 8, 9 from s1 (halves at 2).
    for (int o = 0; o < 16; ++o) {
        // Checks the second line, which starts at out[16]. The mosaic is 6 + 10 = 16 wide, so
        // column 8 is sample 2 of s1.
        fcomplex w = o < 8 ? tag(0, 1, o) : tag(1, 1, o - 6);
        EXPECT_TRUE(out[16 + o].re == w.re && out[16 + o].im == w.im) << o;
    }
}

TEST(MosaicCli, HostChecksCreateNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<std::string> out = {"-o", "m.slc"};
    // Builds the arguments for three subswaths so that a case can spoil one field and leave the
    // others usable.
    auto sw = [](std::string a, std::string b, std::string c) {
        return std::vector<std::string>{"--subswath", a, "--subswath", b, "--subswath", c};
    };
    const std::string e = "varnolt mosaic: error: ";
    const std::vector<Case> cases = {
        {sw("s0.slc:100:0:0", "nope.slc:120:-80:-1", "s2.slc:90:-110:0") + out,
         e + "subswath 1 nope.slc: No such file or directory\n"},
        {sw("s0.slc:100:0", "s1.slc:120:-80:-1", "s2.slc:90:-110:0") + out,
         e + "--subswath 's0.slc:100:0' is not FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE] (integers, WIDTH may be "
             "empty, a finite phase in radians)\n"},
        {sw("s0.slc:100:0:0", "s1.slc:120:-80:-1", "s2.slc:90:-110:0:nan") + out,
         e + "--subswath 's2.slc:90:-110:0:nan' is not FILE:WIDTH:RANGE_OFFSET:AZIMUTH_OFFSET[:PHASE] (integers, "
             "WIDTH may be empty, a finite phase in radians)\n"},
        {sw("s0.slc:0:0:0", "s1.slc:120:-80:-1", "s2.slc:90:-110:0") + out,
         e + "subswath 0: WIDTH must be at least 1\n"},
        {sw("s0.slc:100:0:0", "s1.slc::-80:-1", "s2.slc:90:-110:0") + out,
         e + "subswath 1: WIDTH is needed: subswath 1 s1.slc has no sidecar (s1.slc.vrt or an ENVI .hdr)\n"},
        {sw("s0.slc:100:0:0", "s1.slc:110:-80:-1", "s2.slc:90:-110:0") + out,
         e + "subswath 1 s1.slc holds 4800 bytes, not whole lines of 110 samples of complex float32 (880 bytes "
             "each): 400 bytes remain\n"},
        {sw("s0.slc:100:2:0", "s1.slc:120:-80:-1", "s2.slc:90:-110:0") + out,
         e + "subswath 0: RANGE_OFFSET 2 must be <= 0\n"},
        {sw("s0.slc:100:0:0", "s1.slc:120:-80:1", "s2.slc:90:-110:0") + out,
         e + "subswath 1: AZIMUTH_OFFSET 1 must be <= 0\n"},
        {three + out + std::vector<std::string>{"--merge", "first", "--merge", "first", "--merge", "first"},
         e + "--merge is given 3 times: give it once (for every overlap) or once per overlap (2)\n"},
        {three + out + std::vector<std::string>{"--merge", "blend"},
         e + "unknown --merge 'blend' (nearest, first, second, average, crossfade)\n"},
        {three + out + std::vector<std::string>{"--edge", "6"},
         e + "overlap of subswaths 1 and 2 (10 samples) is narrower than 2 x --edge (12 samples)\n"},
        {sw("s0.slc:100:0:0", "s1.slc:120:-30:-1", "s2.slc:90:-60:0") + out,
         e + "the overlaps of subswath 1 (70 and 60 samples) exceed its width\n"},
        {sw("s0.slc:100:0:0", "s1.slc:120:-80:-1", "s2.slc:5:-110:0") + out,
         e + "overlap of subswaths 1 and 2 (10 samples) is wider than subswath 2 (5 samples)\n"},
        {three + out + std::vector<std::string>{"--width", "279"},
         e + "the mosaic is 280 samples wide, more than --width 279\n"},
        {three + out + std::vector<std::string>{"--width", "0"}, e + "--width must be 1 .. 2147483647\n"},
        {three + out + std::vector<std::string>{"--length", "5"},
         e + "subswath 1 ends on output line 5, beyond --length 5\n"},
        {three + std::vector<std::string>{"-o", "./s1.slc"}, e + "output file ./s1.slc is the input file s1.slc\n"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.err);
        // A fresh directory for each case, so that files left by one cannot affect the listing of
        // the next.
        TempDir d;
        write_three(d);
        auto r = varnolt(cs.args, d);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cs.err);
        // Only the inputs remain, so the checks must come before any output is created.
        EXPECT_EQ(entries(d), (std::vector<std::string>{"s0.slc", "s1.slc", "s2.slc"}));
    }

    // An overlap file's name that links to a subswath.
    TempDir d;
    write_three(d);
    // The link's target is relative to the link's own directory, so it reaches s1.slc. The name
    // differs from the input's, and the clash is found only by following the link.
    ASSERT_EQ(symlink("s1.slc", (d / "m.slc.0-1.int").c_str()), 0);
    auto r = varnolt(three + std::vector<std::string>{"-o", "m.slc", "--overlap-files"}, d);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, e + "output file m.slc.0-1.int is the input file s1.slc\n");
    EXPECT_EQ(entries(d), (std::vector<std::string>{"m.slc.0-1.int", "s0.slc", "s1.slc", "s2.slc"}));
}

TEST(MosaicCli, SidecarThatIsASubswathFileIsRefused)
{
    TempDir d;
    // The output m.slc would get the sidecar m.slc.vrt, which here is the input itself.
    write_subswath(d / "m.slc.vrt", 0, 10, 2);
    auto r = varnolt({"--subswath", "m.slc.vrt:10:0:0", "-o", "m.slc"}, d);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnolt mosaic: error: output file m.slc.vrt is the input file m.slc.vrt\n");
    EXPECT_EQ(entries(d), std::vector<std::string>{"m.slc.vrt"});
    // Without a sidecar the clash is gone, and the same command succeeds on the input that the
    // refused run left in place.
    r = varnolt({"--subswath", "m.slc.vrt:10:0:0", "-o", "m.slc", "--no-vrt"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(MosaicCli, HelpExplainsOffsetsAndMergeModes)
{
    TempDir d;
    auto r = varnolt({"--help"}, d);
    EXPECT_EQ(r.status, 0);
    // Looks only for the words, so the help can be reworded freely as long as it still names these
    // fields, modes and options on standard output.
    for (const char *s : {"RANGE_OFFSET", "AZIMUTH_OFFSET", "PHASE", "nearest", "first", "second", "average",
                          "crossfade", "--edge", "--overlap-files", "--width", "--length"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}
