// varnolt resamp: the options reach the library in their places, the
// host's own checks refuse bad calls before anything is created, and the
// output gets its VRT sidecar.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

// Runs the real executable in cwd, so the relative file names in args resolve there, and returns
// its exit status together with what it wrote to stdout and stderr.
vtest::ChildResult varnolt_cli(const std::vector<std::string> &args, const std::string &cwd)
{
    return run_child(
        [&] {
            // By convention argv[0] is the program's own path; argv[1] picks the subcommand. The
            // casts are needed because execv takes pointers to non-const char, though it doesn't
            // modify the strings.
            std::vector<char *> argv{const_cast<char *>(VARNOLT_CLI), const_cast<char *>("resamp")};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv finds the end of the list by this null pointer, so it has to be pushed last.
            argv.push_back(nullptr);
            execv(VARNOLT_CLI, argv.data());
            // Reached only if execv fails. Status 127 differs from the 0 and 2 the tests expect,
            // and _exit skips the exit handlers and stdio flushing of the test process.
            _exit(127);
        },
        cwd);
}

std::vector<fcomplex> random_image(size_t n)
{
    // The fixed seed makes equal calls give equal samples, so a run can be repeated exactly.
    std::mt19937 g(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<fcomplex> v(n);
    // Braced initialisation evaluates left to right, which fixes which draw goes to which half of
    // the sample.
    for (auto &s : v)
        s = fcomplex{u(g), u(g)};
    return v;
}

// The library call the options below stand for, run in dir.
struct LibraryCall {
    // The name "fake" tells the library that there is no offset file, so by default neither offset
    // is applied from a file.
    std::string rgoff = "fake", azoff = "fake";
    // The first pair is the reference grid, which is the size of the output; the second is the
    // input image. All four differ, so a swapped argument changes the result.
    int nrg1 = 18, naz1 = 14, nrg2 = 20, naz2 = 16;
    int byteorder = 0;
    // 160 bytes per line is 20 samples of 8 bytes, with no padding.
    int64_t imageoffset = 0, lineoffset = 160;
};

// Produces the expected bytes by calling the library directly. The input and any offset files must
// already be in d; the result goes to lib.slc, so it can't overwrite the command's out.slc.
std::string library_output(const TempDir &d, const LibraryCall &c)
{
    // These coefficients, the 486.5 and the 3.5 below repeat the values in polynomial_options.
    // Change both places together, or the comparisons fail.
    const float dop[4] = {120.0f, -0.5f, 0.01f, -2e-4f};
    const float rg[10] = {0.3f, 0.01f, -0.02f, 1e-3f, 2e-4f, -1e-4f, 1e-5f, -1e-5f, 1e-6f, 2e-6f};
    const float az[10] = {-0.4f, 0.02f, 0.015f, -1e-3f, 1e-4f, 2e-4f, -2e-5f, 1e-5f, -1e-6f, 1e-6f};
    auto r = run_child(
        [&] {
            resamp("in", "lib.slc", c.rgoff.c_str(), c.azoff.c_str(), c.nrg1, c.naz1, c.nrg2, c.naz2, 486.5f, dop, rg,
                   az, 3.5f, c.byteorder, c.imageoffset, c.lineoffset, 0);
        },
        d.path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return vtest::read_file(d / "lib.slc");
}

// The azimuth polynomial uses the = form, which keeps a value with a leading minus attached to its
// option.
const std::vector<std::string> polynomial_options = {
    "--prf",
    "486.5",
    "--doppler",
    "120,-0.5,0.01,-2e-4",
    "--range-poly",
    "0.3,0.01,-0.02,1e-3,2e-4,-1e-4,1e-5,-1e-5,1e-6,2e-6",
    "--azimuth-poly=-0.4,0.02,0.015,-1e-3,1e-4,2e-4,-2e-5,1e-5,-1e-6,1e-6",
    "--azimuth-origin",
    "3.5"};

// Takes a by value, so shared lists such as base stay unchanged when a case appends to them.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(ResampCli, OptionsReachTheLibraryAndTheOutputGetsAVrt)
{
    TempDir d;
    vtest::write_raw(d / "in", random_image(20 * 16));
    std::vector<float> off(18 * 14);
    // The offsets cycle through seven values from -0.1 to 0.2. Since 18 is not a multiple of 7,
    // the pattern shifts from line to line, and offsets read with the wrong width would not match.
    for (size_t n = 0; n < off.size(); ++n)
        off[n] = 0.05f * static_cast<float>(n % 7) - 0.1f;
    vtest::write_raw(d / "rg.off", off);
    auto r = varnolt_cli(with({"-i", "in", "-o", "out.slc", "--width", "20", "--reference-width", "18",
                               "--reference-length", "14", "--range-offset-file", "rg.off"},
                              polynomial_options),
                         d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "azimuth offset file not provided\n");
    LibraryCall c;
    c.rgoff = "rg.off";
    EXPECT_EQ(vtest::read_file(d / "out.slc"), library_output(d, c));
    // The sidecar describes the output, not the input: 18 samples of 8 bytes give the line offset
    // of 144. Coefficients are expected in their short printed form, so 1e-3 appears as 0.001 and
    // 2e-4 as 2e-04.
    EXPECT_EQ(vtest::read_file(d / "out.slc.vrt"),
              "<VRTDataset rasterXSize=\"18\" rasterYSize=\"14\">\n"
              "  <Metadata>\n"
              "    <MDI key=\"PROCESSOR\">resamp</MDI>\n"
              "    <MDI key=\"INPUT\">in</MDI>\n"
              "    <MDI key=\"PRF\">486.5</MDI>\n"
              "    <MDI key=\"DOPPLER\">120,-0.5,0.01,-2e-04</MDI>\n"
              "    <MDI key=\"RANGE_POLY\">0.3,0.01,-0.02,0.001,2e-04,-1e-04,1e-05,-1e-05,1e-06,2e-06</MDI>\n"
              "    <MDI key=\"AZIMUTH_POLY\">-0.4,0.02,0.015,-0.001,1e-04,2e-04,-2e-05,1e-05,-1e-06,1e-06</MDI>\n"
              "    <MDI key=\"AZIMUTH_ORIGIN\">3.5</MDI>\n"
              "    <MDI key=\"RANGE_OFFSET_FILE\">rg.off</MDI>\n"
              "  </Metadata>\n"
              "  <VRTRasterBand dataType=\"CFloat32\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
              "    <SourceFilename relativeToVRT=\"1\">out.slc</SourceFilename>\n"
              "    <ImageOffset>0</ImageOffset>\n"
              "    <PixelOffset>8</PixelOffset>\n"
              "    <LineOffset>144</LineOffset>\n"
              "    <ByteOrder>LSB</ByteOrder>\n"
              "  </VRTRasterBand>\n"
              "</VRTDataset>\n");
}

TEST(ResampCli, InputFormAndDefaultLengthAndAFileCalledFake)
{
    // Big-endian input behind a 16-byte header with 8-byte trailers; the
    // length is what the file holds; an azimuth offset file that is really
    // called "fake" is read as a file.
    TempDir d;
    auto img = random_image(20 * 16);
    std::string bytes(16, 'H');
    // Each line is 160 bytes of samples plus 8 of trailer, a stride of 168. The file is 16 + 16 *
    // 168 = 2704 bytes, from which the command has to work out 16 lines.
    for (int l = 0; l < 16; ++l)
        bytes += vtest::big_endian_bytes(std::vector<fcomplex>(img.begin() + 20 * l, img.begin() + 20 * (l + 1))) +
                 std::string(8, 'T');
    vtest::write_file(d / "in", bytes);
    vtest::write_raw(d / "fake", std::vector<float>(18 * 14, 0.25f));
    auto r = varnolt_cli(with({"-i", "in", "-o", "out.slc", "-w", "20", "--reference-width", "18", "--reference-length",
                               "14", "--azimuth-offset-file", "fake", "--big-endian", "--image-offset", "16",
                               "--line-offset", "168", "--no-vrt"},
                              polynomial_options),
                         d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "range offset file not provided\nswapping bytes...\n");
    EXPECT_FALSE(vtest::file_exists(d / "out.slc.vrt"));
    LibraryCall c;
    // The same file under another spelling: a plain "fake" would make the library skip it.
    c.azoff = "./fake";
    c.byteorder = 1, c.imageoffset = 16, c.lineoffset = 168;
    EXPECT_EQ(vtest::read_file(d / "out.slc"), library_output(d, c));
}

TEST(ResampCli, HostChecksRefuseBeforeAnythingIsCreated)
{
    const std::string e = "varnolt resamp: error: ";
    // Acceptable by itself with the files made below, so each case built on it is refused for what
    // it adds.
    const std::vector<std::string> base = {"-i", "in", "-o", "out.slc", "-w", "20", "--prf", "1000"};
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 1e39 is finite as a double but beyond the float range, so it must be refused like inf. The
    // short offset file holds 20 * 4 = 80 bytes, while the grid, defaulting to the input's 16 x
    // 20, needs 1280.
    const Case cases[] = {
        {with(base, {"--azimuth-poly", "0,0,0,0,0,0,0,0,0,0,0"}),
         e + "--azimuth-poly takes 1 to 10 comma-separated numbers, got 11\n"},
        {with(base, {"--doppler", "1,2,3,4,5"}), e + "--doppler takes 1 to 4 comma-separated numbers, got 5\n"},
        {with(base, {"--doppler", "1,2,"}), e + "--doppler: '' is not a number\n"},
        {with(base, {"--doppler", "1,x,3,4"}), e + "--doppler: 'x' is not a number\n"},
        {with(base, {"--range-poly", "nan,0,0,0,0,0,0,0,0,0"}),
         e + "--range-poly: every coefficient must be a finite number\n"},
        {with(base, {"--azimuth-origin", "inf"}), e + "--azimuth-origin must be a finite number\n"},
        {with(base, {"--azimuth-origin", "1e39"}), e + "--azimuth-origin must be a finite number\n"},
        {{"-i", "in", "-o", "out.slc", "-w", "20", "--prf", "1e39"}, e + "--prf must be a positive frequency [Hz]\n"},
        {{"-i", "in", "-o", "out.slc", "-w", "20", "--prf", "0"}, e + "--prf must be a positive frequency [Hz]\n"},
        {{"-i", "in", "-o", "out.slc", "-w", "20", "--prf=-100"}, e + "--prf must be a positive frequency [Hz]\n"},
        {{"-i", "nothing", "-o", "out.slc", "-w", "20", "--prf", "1000"},
         e + "input file nothing: No such file or directory\n"},
        {{"-i", "in", "-o", "out.slc", "-w", "0", "--prf", "1000"}, e + "--width must be at least 1\n"},
        {{"-i", "empty", "-o", "out.slc", "-w", "20", "--prf", "1000"}, e + "input file empty is empty\n"},
        {with(base, {"--length", "17"}), e + "--length 17 is more than the 16 lines of input file in\n"},
        {with(base, {"--length", "0"}), e + "--length must be at least 1\n"},
        {with(base, {"--reference-width", "-4"}), e + "--reference-width must be between 1 and 2147483647, got -4\n"},
        {with(base, {"--reference-length", "3000000000"}),
         e + "--reference-length must be between 1 and 2147483647, got 3000000000\n"},
        {with(base, {"--range-offset-file", "short.off"}),
         e + "range offset file short.off holds 80 bytes; a reference grid of 16 lines x 20 samples needs 1280 "
             "(one 32-bit float per sample)\n"},
        {with(base, {"--azimuth-offset-file", "none.off"}),
         e + "azimuth offset file none.off: No such file or directory\n"},
        {{"-i", "in", "-o", "in", "-w", "20", "--prf", "1000"}, e + "output file in is the input file in\n"},
        {{"-i", "in", "-o", "ok.off", "-w", "20", "--prf", "1000", "--range-offset-file", "ok.off"},
         e + "output file ok.off is the input file ok.off\n"},
    };
    // Each case gets a fresh directory, so a file left by one can't affect the next. The trace
    // names the case by its expected message.
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.err);
        TempDir d;
        vtest::write_raw(d / "in", random_image(20 * 16));
        vtest::write_raw(d / "short.off", std::vector<float>(20, 0.0f));
        vtest::write_file(d / "empty", "");
        // Exactly the size the default grid needs, so the case that also names it as output can be
        // refused only for that clash.
        vtest::write_raw(d / "ok.off", std::vector<float>(20 * 16, 0.0f));
        auto r = varnolt_cli(cs.args, d.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cs.err);
        EXPECT_FALSE(vtest::file_exists(d / "out.slc"));
        EXPECT_FALSE(vtest::file_exists(d / "out.slc.vrt"));
        // Two cases name an existing input as the output; unchanged sizes show that it was not
        // truncated before the refusal.
        EXPECT_EQ(vtest::file_size(d / "in"), 20 * 16 * 8);
        EXPECT_EQ(vtest::file_size(d / "ok.off"), 20 * 16 * 4);
    }
}

TEST(ResampCli, HelpExplainsTheOptionsAndThePolynomial)
{
    // Help must succeed without the otherwise required options, and it needs no files, hence the
    // empty directory.
    auto r = varnolt_cli({"--help"}, "");
    ASSERT_EQ(r.status, 0);
    // Looks for each text anywhere in stdout, so layout and order are free to change, but the
    // polynomial's term order must stay spelled out this way.
    for (const char *text : {"c0 + c1*x + c2*y + c3*x*y + c4*x^2 + c5*y^2 + c6*x*y^2 + c7*x^2*y + c8*x^3 + c9*y^3",
                             "(constant, x, y, x*y, x^2, y^2, x*y^2, x^2*y, x^3, y^3)",
                             "--prf",
                             "[Hz]",
                             "--doppler",
                             "--range-poly",
                             "--azimuth-poly",
                             "--azimuth-origin",
                             "[lines]",
                             "--range-offset-file",
                             "--azimuth-offset-file",
                             "--reference-width",
                             "--reference-length",
                             "--width",
                             "--length",
                             "[samples]",
                             "--big-endian",
                             "--image-offset",
                             "--line-offset",
                             "--verbose",
                             "--no-vrt"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}
