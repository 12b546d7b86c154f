// varnolt offsets and resamp --offsets refuse bad calls with one line and
// write nothing: the host's own checks (exit status 2) and what only the
// library's geometry shows (status 1); an earlier result stays as it was.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

vtest::ChildResult cli(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv{VARNOLT_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return vtest::run_program(argv, {.cwd = cwd, .threads = -1, .cores = 0, .env = {}});
}

// A complex raster with its VRT sidecar.
void write_slc(const vtest::TempDir &d, const std::string &name, int width, int lines, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<fcomplex> v(static_cast<size_t>(width) * lines);
    for (auto &s : v)
        s = seed == 0 ? fcomplex{0.0f, 0.0f} : fcomplex{n(g), n(g)};
    vtest::write_raw(d / name, v);
    vtest::write_file(d / (name + ".vrt"),
                      "<VRTDataset rasterXSize=\"" + std::to_string(width) + "\" rasterYSize=\"" +
                          std::to_string(lines) +
                          "\">\n  <VRTRasterBand dataType=\"CFloat32\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
                          "    <SourceFilename relativeToVRT=\"1\">" +
                          name +
                          "</SourceFilename>\n    <ImageOffset>0</ImageOffset>\n    <PixelOffset>8</PixelOffset>\n"
                          "    <LineOffset>" +
                          std::to_string(8 * width) +
                          "</LineOffset>\n    <ByteOrder>LSB</ByteOrder>\n  </VRTRasterBand>\n</VRTDataset>\n");
}

// A result file with what resamp reads of it and nothing else.
std::string result(const std::string &residual_files, int version = 1, const std::string &format = "varnolt offsets")
{
    return "{\"format\": \"" + format + "\", \"version\": " + std::to_string(version) +
           ", \"reference\": {\"width\": 48, \"length\": 40}, \"secondary\": {\"width\": 48, \"length\": 40}, "
           "\"azpos_off\": 0, \"nterms\": 1, \"rgcoef\": [0.25, 0, 0, 0, 0, 0, 0, 0, 0, 0], "
           "\"azcoef\": [-0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0], \"residual_files\": " +
           residual_files + "}\n";
}

// r.slc and s.slc: 48 x 40 speckle; e.slc 16 x 16; z.slc 48 x 40 zeros;
// result files good and bad; an earlier output res.json.
void scene(const vtest::TempDir &d)
{
    write_slc(d, "r.slc", 48, 40, 1);
    write_slc(d, "s.slc", 48, 40, 2);
    write_slc(d, "e.slc", 16, 16, 3);
    write_slc(d, "z.slc", 48, 40, 0);
    vtest::write_raw(d / "nosc.slc", std::vector<fcomplex>(48 * 40));
    vtest::write_file(d / "ok.json", result("null"));
    vtest::write_file(d / "v2.json", result("null", 2));
    vtest::write_file(d / "other.json", result("null", 1, "something else"));
    vtest::write_file(d / "gone.json", result("{\"range\": \"gone_rg.off\", \"azimuth\": \"gone_az.off\"}"));
    vtest::write_file(d / "lacks.json", "{\"format\": \"varnolt offsets\", \"version\": 1, \"reference\": {\"width\": "
                                        "48, \"length\": 40}, \"secondary\": {\"width\": 48, \"length\": 40}}\n");
    vtest::write_file(d / "notes.txt", "not a result\n");
    vtest::write_file(d / "res.json", "an earlier result\n");
}

// Every file of a directory and its bytes.
std::map<std::string, std::string> snapshot(const vtest::TempDir &d)
{
    std::map<std::string, std::string> m;
    DIR *dir = opendir(d.path().c_str());
    while (dirent *e = readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            m[n] = vtest::read_file(d / n);
    }
    closedir(dir);
    return m;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    std::vector<std::string> args;
    std::string err;
};

void expect_refused(const std::vector<Case> &cases, int status, const std::string &out = "")
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        vtest::TempDir d;
        scene(d);
        const auto before = snapshot(d);
        const auto r = cli(c.args, d.path());
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(d), before);
    }
}

const std::string e = "varnolt offsets: error: ";
const std::vector<std::string> base = {"offsets", "-i", "r.slc", "-s", "s.slc", "-o", "res.json"};

} // namespace

TEST(OffsetsCliRefusals, TheHostRefusesBeforeAnythingIsWritten)
{
    expect_refused(
        {
            {join(base, {"--window", "64"}), e + "--window 64x64 is more than the 48 samples per line of reference "
                                                 "image r.slc\n"},
            {join(base, {"--window", "16x48"}), e + "--window 16x48 is more than the 40 lines of reference image "
                                                    "r.slc\n"},
            {join(base, {"--window", "32", "--search", "10"}),
             e + "--window 32x32 with --search 10x10 spans 52 x 52 samples, more than the 48 samples per line of "
                 "secondary image s.slc\n"},
            {join(base, {"--window", "16", "--search", "4x13"}),
             e + "--window 16x16 with --search 4x13 spans 24 x 42 samples, more than the 40 lines of secondary "
                 "image s.slc\n"},
            {join(base, {"--mode", "complex", "--window", "16", "--search", "4"}),
             e + "--window 16x16 with --coarse-search 16x16 spans 48 x 48 samples, more than the 40 lines of "
                 "secondary image s.slc\n"},
            {join(base, {"--window", "8", "--grid", "3", "--nterms", "10"}),
             e + "--nterms 10 needs a grid of at least 4 x 4 windows, got 3 x 3\n"},
            {join(base, {"--nterms", "4"}), e + "--nterms must be 1, 3, 6 or 10, got 4\n"},
            {join(base, {"--window", "8", "--grid", "49x2"}),
             e + "--grid 49x2: 49 windows along a line, more than the 48 samples per line of reference image "
                 "r.slc\n"},
            {join(base, {"--window", "3"}), e + "--window '3' is not N or RGxAZ with integers of at least 4\n"},
            {join(base, {"--search", "2x"}), e + "--search '2x' is not N or RGxAZ with integers of at least 1\n"},
            {join(base, {"--coarse-search", "8"}),
             e + "--coarse-search is for --mode complex (a coarse amplitude pass before it)\n"},
            {join(base, {"--initial-offset", "1,2", "--initial-range-poly", "1"}),
             e + "--initial-offset, --initial-range-poly/--initial-azimuth-poly and --initial exclude each other\n"},
            {join(base, {"--initial-offset", "1"}), e + "--initial-offset takes RG,AZ: the range and the azimuth "
                                                        "offset\n"},
            {join(base, {"--initial-azimuth-poly", "1,inf"}),
             e + "--initial-azimuth-poly: every coefficient must be a finite number\n"},
            {join(base, {"--initial", "notes.txt"}), e + "--initial notes.txt is not a JSON document\n"},
            {join(base, {"--initial", "v2.json"}),
             e + "--initial v2.json has format version 2; this varnolt reads version 1\n"},
            {join(base, {"--initial", "ok.json", "--azimuth-origin", "3"}),
             e + "--azimuth-origin 3 differs from the azimuth origin 0 of --initial ok.json, to which its "
                 "polynomials refer\n"},
            {join(base, {"--window", "8", "--coherence-min", "1.5"}), e + "--coherence-min must lie within 0 .. 1\n"},
            {join(base, {"--window", "8", "--snr-min=-1"}), e + "--snr-min must be at least 0\n"},
            {join(base, {"--window", "8", "--nsigma", "1e39"}), e + "--nsigma must be a finite number\n"},
            {{"offsets", "-i", "r.slc", "-s", "s.slc", "-o", "r.slc", "--window", "8"},
             e + "output file r.slc is the input file "
                 "r.slc\n"},
            {{"offsets", "-i", "r.slc", "-s", "s.slc", "-o", "ok.json", "--initial", "ok.json", "--window", "8"},
             e + "output file ok.json is the input file ok.json\n"},
            {join(base, {"--window", "8", "--residual-files", "x.off", "s.slc"}),
             e + "output file s.slc is the input file s.slc\n"},
            {{"offsets", "-i", "missing", "-s", "s.slc", "-o", "res.json"},
             e + "reference image missing: No such file or directory\n"},
            {{"offsets", "-i", "r.slc", "-s", "nosc.slc", "-o", "res.json"},
             e + "--secondary-width is needed: secondary image nosc.slc has no sidecar (nosc.slc.vrt or an ENVI "
                 ".hdr)\n"},
        },
        2);
}

TEST(OffsetsCliRefusals, ResampRefusesAResultThatDoesNotFitTheCall)
{
    const std::string er = "varnolt resamp: error: ";
    const std::vector<std::string> rb = {"resamp", "-i",  "s.slc",     "-o",     "out.slc",
                                         "--prf",  "100", "--offsets", "ok.json"};
    const std::string with = " cannot be given with --offsets, whose file gives the polynomials, the azimuth origin "
                             "and the offset files\n";
    expect_refused(
        {
            {join(rb, {"--range-poly", "1"}), er + "--range-poly" + with},
            {join(rb, {"--azimuth-poly", "1"}), er + "--azimuth-poly" + with},
            {join(rb, {"--azimuth-origin", "0"}), er + "--azimuth-origin" + with},
            {join(rb, {"--azimuth-offset-file", "x"}), er + "--azimuth-offset-file" + with},
            {join(rb, {"--reference-width", "40"}),
             er + "--offsets ok.json was measured on a reference of 48 samples x 40 lines; the output grid is 40 "
                  "samples x 40 lines\n"},
            {join(rb, {"--reference", "e.slc"}),
             er + "--offsets ok.json was measured on a reference of 48 samples x 40 lines; the output grid is 16 "
                  "samples x 16 lines\n"},
            {{"resamp", "-i", "e.slc", "-o", "out.slc", "--prf", "100", "--offsets", "ok.json"},
             er + "--offsets ok.json was measured on a secondary of 48 samples x 40 lines; input file e.slc has 16 "
                  "samples x 16 lines\n"},
            {{"resamp", "-i", "s.slc", "-o", "out.slc", "--prf", "100", "--offsets", "missing.json"},
             er + "--offsets missing.json: No such file or directory\n"},
            {{"resamp", "-i", "s.slc", "-o", "out.slc", "--prf", "100", "--offsets", "notes.txt"},
             er + "--offsets notes.txt is not a JSON document\n"},
            {{"resamp", "-i", "s.slc", "-o", "out.slc", "--prf", "100", "--offsets", "other.json"},
             er + "--offsets other.json is not a varnolt offsets result (it has no \"format\": \"varnolt "
                  "offsets\")\n"},
            {{"resamp", "-i", "s.slc", "-o", "out.slc", "--prf", "100", "--offsets", "lacks.json"},
             er + "--offsets lacks.json lacks rgcoef (ten finite numbers)\n"},
            {{"resamp", "-i", "s.slc", "-o", "out.slc", "--prf", "100", "--offsets", "gone.json"},
             er + "range offset file gone_rg.off: No such file or directory\n"},
            {{"resamp", "-i", "s.slc", "-o", "ok.json", "--prf", "100", "--offsets", "ok.json"},
             er + "output file ok.json is the input file ok.json\n"},
        },
        2);
}

// What only the measurement's geometry shows is the library's refusal: its
// one line, status 1, and nothing written (the residual files neither).
TEST(OffsetsCliRefusals, TheLibraryRefusesAndNothingIsWritten)
{
    const std::vector<std::string> files = {"--residual-files", "rg.off", "az.off"};
    // Window positions: the chips of windows of 32 with a search of 4 read
    // margins of at least 8 samples, grown to transform sizes of 2, 3 and
    // 5: 48 = fft_size(32 + 16) reference samples and 60 = fft_size(40 +
    // 16) secondary samples per direction, more than 40 lines.
    expect_refused({{join(base, join(files, {"--window", "32", "--search", "4", "--grid", "2"})),
                     "Error: windows of 32 x 32 with a search range of 4 x 4 read 48 x 48 reference and 60 x 60 "
                     "secondary samples, more than the images hold (48 x 40 and 48 x 40)\n"}},
                   1, "offsets: amplitudes, windows 32 x 32, search 4 x 4, grid 2 x 2, 3 terms\n");
    expect_refused({{join(base, join(files, {"--window", "8", "--search", "2", "--initial-offset", "1000,0"})),
                     "Error: the images do not overlap: with the initial offsets no window's search area lies in the "
                     "secondary image\n"}},
                   1, "offsets: amplitudes, windows 8 x 8, search 2 x 2, grid 6 x 5, 10 terms\n");
    expect_refused({{{"offsets", "-i", "r.slc", "-s", "z.slc", "-o", "res.json", "--window", "8", "--search", "2",
                      "--residual-files", "rg.off", "az.off", "--png", "q.png"},
                     "Error: too few windows left for the fit: 0 for nterms 10\n"}},
                   1,
                   "offsets: amplitudes, windows 8 x 8, search 2 x 2, grid 6 x 5, 10 terms\n"
                   "windows: 30, measured 0 (outside 0, missing data 30, no peak 0)\n"
                   "quality: 0 below snr 4.00, 0 below coherence 0.100, 0 left\n");
}
