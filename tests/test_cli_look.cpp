// The command-line host's look: its own checks (status 2, one line, nothing
// created), its help, and the GDAL VRT sidecar read back through GDAL.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

// Starts the program argv[0] from inside a run_child child. execv searches no PATH, so argv[0]
// must be a path, and the program inherits the environment of this process. The one-thread setting
// that run_child makes is lost when execv replaces the process image. Status 127 means that the
// program could not be started.
vtest::ChildResult run_program(const std::vector<std::string> &argv, const std::string &cwd = "")
{
    return run_child(
        [&] {
            std::vector<char *> a;
            for (const auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        },
        cwd);
}

// Takes args by value because it puts the program and its subcommand in front of them; callers
// pass only what follows "look".
vtest::ChildResult varnolt_look(std::vector<std::string> args, const std::string &cwd = "")
{
    args.insert(args.begin(), {VARNOLT_CLI, "look"});
    return run_program(args, cwd);
}

struct HostCheck {
    const char *what;
    std::vector<std::string> args; // after "look"; input "in", output "out"
    std::string line;              // the one line on standard error, after "varnolt look: error: "
};

TEST(CliLook, OwnChecksExitWithStatusTwoAndCreateNothing)
{
    TempDir d;
    // 12 samples at width 4 make 3 lines, so the input suits the cases that are refused for
    // another reason.
    vtest::write_raw<fcomplex>(d / "in", std::vector<fcomplex>(12, fcomplex{1, 1}));
    // The link gives the input a second name, so comparing path strings alone would not find that
    // output and input are one file.
    ASSERT_EQ(symlink((d / "in").c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
    const std::string in = d / "in", out = d / "out";
    const HostCheck cases[] = {
        {"missing input",
         {"-i", d / "nope", "-o", out, "-w", "4"},
         "input file " + (d / "nope") + ": No such file or directory"},
        {"input is a directory",
         {"-i", d / "dir", "-o", out, "-w", "4"},
         "input file " + (d / "dir") + ": Is a directory"},
        {"output is a directory",
         {"-i", in, "-o", d / "dir", "-w", "4"},
         "output file " + (d / "dir") + ": Is a directory"},
        {"output in a missing directory",
         {"-i", in, "-o", d / "nodir/out", "-w", "4"},
         "output file " + (d / "nodir/out") + ": No such file or directory"},
        {"output is a device", {"-i", in, "-o", "/dev/null", "-w", "4"}, "output file /dev/null is not a regular file"},
        {"zero width", {"-i", in, "-o", out, "-w", "0"}, "--width must be at least 1"},
        {"negative width", {"-i", in, "-o", out, "-w", "-3"}, "--width must be at least 1"},
        {"zero range looks",
         {"-i", in, "-o", out, "-w", "4", "-r", "0"},
         "--range-looks and --azimuth-looks must be at least 1"},
        {"negative azimuth looks",
         {"-i", in, "-o", out, "-w", "4", "-a", "-1"},
         "--range-looks and --azimuth-looks must be at least 1"},
        {"range looks above width",
         {"-i", in, "-o", out, "-w", "4", "-r", "5"},
         "--range-looks 5 is more than the 4 samples per line of input file " + in},
        {"unknown type",
         {"-i", in, "-o", out, "-w", "4", "-t", "complex"},
         "unknown --type 'complex' (char, int, float, double, fcomplex, dcomplex)"},
        {"squares and power",
         {"-i", in, "-o", out, "-w", "4", "--squares", "--power"},
         "--squares and --power exclude each other"},
        {"output is the input", {"-i", in, "-o", in, "-w", "4"}, "output file " + in + " is the input file " + in},
        {"output links to the input",
         {"-i", in, "-o", d / "link", "-w", "4"},
         "output file " + (d / "link") + " is the input file " + in},
    };
    // Kept because the last two cases name the input as output: opening it for writing before the
    // check would empty it.
    const std::string before = vtest::read_file(in);
    for (const HostCheck &c : cases) {
        // The cases share one output path, so a file left behind by one case would also fail the
        // checks of those after it.
        auto r = varnolt_look(c.args);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // The whole text is compared, so a second line or a usage message after the error would
        // fail the case.
        EXPECT_EQ(r.err, "varnolt look: error: " + c.line + "\n") << c.what;
        EXPECT_FALSE(vtest::file_exists(out)) << c.what;
        EXPECT_FALSE(vtest::file_exists(out + ".vrt")) << c.what;
    }
    EXPECT_EQ(vtest::read_file(in), before);

    // The sidecar of the output would overwrite an input named like it.
    vtest::write_raw<fcomplex>(d / "x.vrt", std::vector<fcomplex>(4, fcomplex{2, 2}));
    const std::string vrt_before = vtest::read_file(d / "x.vrt");
    // The sidecar's name is the output's name plus ".vrt", so output x leads to x.vrt, which is
    // the input here.
    auto r = varnolt_look({"-i", d / "x.vrt", "-o", d / "x", "-w", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "varnolt look: error: output file " + (d / "x.vrt") + " is the input file " + (d / "x.vrt") + "\n");
    EXPECT_FALSE(vtest::file_exists(d / "x"));
    EXPECT_EQ(vtest::read_file(d / "x.vrt"), vrt_before);
    // With --no-vrt there is no sidecar and the call runs.
    r = varnolt_look({"-i", d / "x.vrt", "-o", d / "x", "-w", "2", "--no-vrt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vtest::read_file(d / "x.vrt"), vrt_before);

    // Only a sidecar is replaced: another file of the sidecar's name stays,
    // and the call is refused before anything is written.
    vtest::write_file(d / "y.vrt", "user data");
    r = varnolt_look({"-i", in, "-o", d / "y", "-w", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnolt look: error: output file " + (d / "y.vrt") + " exists and is not a VRT sidecar\n");
    EXPECT_EQ(vtest::read_file(d / "y.vrt"), "user data");
    EXPECT_FALSE(vtest::file_exists(d / "y"));
    // Without a sidecar the foreign y.vrt is no obstacle. This call also leaves y in place, so the
    // last run below meets an existing output and an existing sidecar.
    r = varnolt_look({"-i", in, "-o", d / "y", "-w", "4", "--no-vrt"});
    EXPECT_EQ(r.status, 0);
    vtest::write_file(d / "y.vrt", "<VRTDataset rasterXSize=\"1\" rasterYSize=\"1\">\n</VRTDataset>\n");
    r = varnolt_look({"-i", in, "-o", d / "y", "-w", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sidecar written above said 1 x 1. Finding 4 x 3, which is 12 samples at width 4 with the
    // default looks, shows that it was replaced and not just accepted.
    EXPECT_NE(vtest::read_file(d / "y.vrt").find("rasterXSize=\"4\" rasterYSize=\"3\""), std::string::npos);

    // Options the parser refuses: also status 2 and nothing created.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-o", out, "-w", "4"}, std::vector<std::string>{"-i", in, "-o", out, "-w", "four"},
          std::vector<std::string>{"-i", in, "-o", out, "-w", "4", "--bogus"}}) {
        // The three lists lack the input, give a width that is not a number, and name an unknown
        // option. Only the status and the absence of output are checked, not the parser's wording.
        auto p = varnolt_look(args);
        EXPECT_EQ(p.status, 2) << p.err;
        EXPECT_FALSE(vtest::file_exists(out));
    }
}

TEST(CliLook, HelpExplainsEveryOption)
{
    auto r = varnolt_look({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *opt :
         {"--input", "--output", "--width", "--range-looks", "--azimuth-looks", "--type", "--squares", "--power",
          "--sum", "--no-vrt", "[samples]", "[lines]", "char", "int", "float", "double", "fcomplex", "dcomplex"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// Width, length, GDAL type name and the values of band 1 of a VRT, read with
// GDAL's Python bindings.
struct GdalRaster {
    std::string header; // "W H TYPE"
    // One (real, imaginary) pair per sample, line after line; samples of real types have imaginary
    // part 0.
    std::vector<std::pair<double, double>> values;
};

// Reads the raster in a separate Python process, which prints a header line and then one line per
// sample. With -c, sys.argv[1] is the first argument after the script, here the VRT path. repr
// prints enough digits for strtod to recover the same double, which is what lets callers compare
// values exactly.
GdalRaster gdal_read(const std::string &vrt)
{
    const std::string script = "import sys\n"
                               "from osgeo import gdal\n"
                               "d = gdal.Open(sys.argv[1])\n"
                               "b = d.GetRasterBand(1)\n"
                               "print(d.RasterXSize, d.RasterYSize, gdal.GetDataTypeName(b.DataType))\n"
                               "for v in b.ReadAsArray().flatten():\n"
                               "    c = complex(v)\n"
                               "    print(repr(c.real), repr(c.imag))\n";
    auto r = run_program({"/usr/bin/python3", "-c", script, vrt});
    // An EXPECT, because the ASSERT macros need a function that returns void. After a failure the
    // result may be empty, and the caller's comparison then reports it.
    EXPECT_EQ(r.status, 0) << r.err;
    GdalRaster g;
    std::istringstream s(r.out);
    std::getline(s, g.header);
    std::string re, im;
    // Taken as words and converted by strtod, which also accepts "inf" and "nan"; extracting a
    // double from the stream would stop there.
    while (s >> re >> im)
        g.values.push_back({std::strtod(re.c_str(), nullptr), std::strtod(im.c_str(), nullptr)});
    return g;
}

// Compares exactly, without a tolerance, so expected values must be rounded to the sample type
// first. The number of samples and their order count too.
void expect_raster(const std::string &vrt, const std::string &header, const std::vector<std::pair<double, double>> &v)
{
    GdalRaster g = gdal_read(vrt);
    EXPECT_EQ(g.header, header);
    EXPECT_EQ(g.values, v);
}

struct VrtCase {
    const char *type;                            // --type
    const char *gdal;                            // GDAL data type name
    std::string input;                           // 4 x 2 raster bytes
    // For fcomplex the left window holds (1,2), (3,4), (5,6) and (7,8), which sum to (16,20).
    std::vector<std::pair<double, double>> sums; // 2 x 1 output of --sum with 2 x 2 looks
};

// The samples in host byte order. T is named at each call since it fixes the sample size; complex
// samples are given as real and imaginary parts in turn.
template <class T> std::string bytes_of(std::vector<T> v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Sums each type over 2 x 2 windows and reads the result through the sidecar. For char the left
// window is -5 + 1 - 7 - 1 = -12 and the right one 100 + 20 + 7 + 0 = 127, the largest signed
// char. The int sums pass the 16-bit range, and the float sum is formed in double and rounded
// once.
TEST(CliLook, VrtSidecarOpensInGdalWithSizeTypeAndValues)
{
    // Input lines (4 samples, 2 lines); windows of 2 x 2 summed.
    const VrtCase cases[] = {
        {"char", "Byte", bytes_of<signed char>({-5, 1, 100, 20, -7, -1, 7, 0}), {{-12, 0}, {127, 0}}},
        {"int", "Int32", bytes_of<int32_t>({-70000, 1, 5, 6, 3, -9, 0, 2}), {{-70005, 0}, {13, 0}}},
        {"float",
         "Float32",
         bytes_of<float>({0.5f, -1.25f, 3, 0, 0, 0, 1e-3f, 2}),
         {{double(-0.75f), 0}, {double(float(3.0 + double(1e-3f) + 2.0)), 0}}},
        {"double", "Float64", bytes_of<double>({0.1, 0.2, -3, 4, 1e300, 0, 0, 0}), {{1e300 + 0.1 + 0.2, 0}, {1, 0}}},
        {"fcomplex",
         "CFloat32",
         bytes_of<float>({1, 2, 3, 4, 0, 0, -1, -1, 5, 6, 7, 8, 0, 0, 0, 0}),
         {{16, 20}, {-1, -1}}},
        {"dcomplex",
         "CFloat64",
         bytes_of<double>({1, -2, 0, 0, 0.5, 0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         {{1, -2}, {0.5, 0.25}}},
    };
    for (const VrtCase &c : cases) {
        SCOPED_TRACE(c.type);
        TempDir d;
        vtest::write_file(d / "in.raw", c.input);
        // Names are relative to the child's directory, while GDAL later opens the sidecar from the
        // test's own directory. The sidecar must therefore lead to its raster wherever the reader
        // runs.
        auto r = varnolt_look({"-i", "in.raw", "-o", "out.raw", "-w", "4", "-r", "2", "-a", "2", "-t", c.type, "--sum"},
                              d.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(vtest::file_exists(d / "out.raw.vrt"));
        expect_raster(d / "out.raw.vrt", std::string("2 1 ") + c.gdal, c.sums);
    }

    // gdalinfo opens it and reports the size and type; the signed bytes are
    // marked as such.
    TempDir d;
    // Nine bytes at width 3 make 3 lines, and both ends of the signed range, -128 and 127, are
    // among them.
    vtest::write_file(d / "in.raw", bytes_of<signed char>({-5, -128, 3, 0, 0, 127, 1, 2, 9}));
    auto r = varnolt_look({"-i", d / "in.raw", "-o", d / "out.raw", "-w", "3", "-t", "char"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto info = run_program({"/usr/bin/gdalinfo", d / "out.raw.vrt"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Size is 3, 3"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Type=Byte"), std::string::npos) << info.out;
    // GDAL's Byte type alone does not say that samples are signed; this metadata item does.
    EXPECT_NE(info.out.find("PIXELTYPE=SIGNEDBYTE"), std::string::npos) << info.out;
    // Read as unsigned, -5 would come back as 251 and -128 as 128, so the values check the sign
    // marking as well.
    expect_raster(d / "out.raw.vrt", "3 3 Byte",
                  {{-5, 0}, {-128, 0}, {3, 0}, {0, 0}, {0, 0}, {127, 0}, {1, 0}, {2, 0}, {9, 0}});
}

} // namespace
