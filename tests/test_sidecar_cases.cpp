// The sidecar writers and readers of the host: the table of VRT documents
// that Python's writer is checked against too, read back by the host's
// reader, and the ENVI headers of the real pair.
#include "sidecar.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Checks the sidecar text functions in both directions, working on strings: the readers are handed
// a document's text, so a rejected input can be written inline. The helpers turn each JSON case
// into a `cli::VrtDocument`, and the first test compares the writer's output with the stored
// `.vrt` before feeding that stored text to the reader. The other tests give the readers hand-made
// VRT and ENVI text and compare the layout or the whole error message. An empty `error` means the
// text was accepted.
const std::string cases_dir = std::string(VARNOLT_SOURCE_DIR) + "/tests/data/vrt_cases";

// Reads in binary so that comparisons are byte for byte. A file that can't be opened yields an
// empty string, not an error, so a missing `.vrt` shows up as a text mismatch and a missing
// `.json` as a parse exception.
std::string read(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Maps the sample type names used in the JSON cases, which are not GDAL's names. An unknown name
// makes `at` throw, which fails the test instead of picking a default type.
cli::SampleType type_of(const std::string &name)
{
    static const std::map<std::string, cli::SampleType> types = {
        {"char", cli::SampleType::int8},         {"int", cli::SampleType::int32},
        {"float", cli::SampleType::float32},     {"double", cli::SampleType::float64},
        {"fcomplex", cli::SampleType::cfloat32}, {"dcomplex", cli::SampleType::cfloat64}};
    return types.at(name);
}

// Fields read with `at` are required and throw when absent; those read with `value` are optional.
// Metadata comes as an array of two-element arrays, which keeps its order for the text comparison.
cli::VrtDocument document(const nlohmann::json &j)
{
    cli::VrtDocument d;
    d.width = j.at("width");
    d.length = j.at("length");
    for (const auto &m : j.at("metadata"))
        d.metadata.emplace_back(m.at(0), m.at(1));
    for (const auto &b : j.at("bands")) {
        cli::VrtBand band;
        band.type = type_of(b.at("type"));
        band.source = b.at("source");
        band.image_offset = b.value("image_offset", 0);
        // A `line_offset` of 0, also the default, stands for lines packed without padding; the
        // read-back test computes the real step from the width in that case.
        band.line_offset = b.value("line_offset", 0);
        band.big_endian = b.value("big_endian", false);
        band.description = b.value("description", "");
        d.bands.push_back(band);
    }
    return d;
}

// Returns the stems of the `.json` files, to which the test adds either extension. Directory
// iteration has no specified order, so the sort keeps runs and traces the same everywhere.
std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(cases_dir))
        if (e.path().extension() == ".json")
            names.push_back(e.path().stem());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(SidecarCases, TheHostWritesEveryDocumentOfTheTableAndReadsItBack)
{
    const auto names = case_names();
    // Without a minimum count, an empty or partly copied case directory would let the loop pass
    // with little or nothing checked.
    ASSERT_GE(names.size(), 6u);
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        const cli::VrtDocument d = document(nlohmann::json::parse(read(cases_dir + "/" + name + ".json")));
        const std::string expected = read(cases_dir + "/" + name + ".vrt");
        EXPECT_EQ(cli::vrt_text(d), expected);

        // A document of one band reads back as the layout it describes,
        // its source beside the VRT.
        const cli::SidecarGeometry g = cli::read_vrt("dir/x.vrt", expected);
        // The writer accepts any band count in the table but the reader takes exactly one, so for
        // other counts the refusal is the expected result and there is no layout to compare.
        if (d.bands.size() != 1) {
            EXPECT_EQ(g.error, "describes " + std::to_string(d.bands.size()) + " bands, not one");
            continue;
        }
        ASSERT_EQ(g.error, "");
        const cli::VrtBand &b = d.bands[0];
        // The relative source is joined to the directory of the VRT path given to the reader, here
        // `dir`.
        EXPECT_EQ(g.source, "dir/" + b.source);
        EXPECT_EQ(g.layout.width, d.width);
        EXPECT_EQ(g.layout.length, d.length);
        EXPECT_EQ(g.layout.type, b.type);
        EXPECT_EQ(g.layout.big_endian, b.big_endian);
        EXPECT_EQ(g.layout.image_offset, b.image_offset);
        EXPECT_EQ(g.layout.line_step(), b.line_offset ? b.line_offset : d.width * cli::sample_bytes(b.type));
    }
}

TEST(SidecarCases, RawVrtsAsGdalWritesThemAndTheOnesThatCannotBeUsed)
{
    // Defaults of a raw band (PixelOffset, LineOffset, ByteOrder left
    // out), a declaration and comments, entities, an absolute source.
    const std::string gdal = "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n"
                             "<VRTDataset rasterXSize=\"3\" rasterYSize=\"2\">\n"
                             "  <VRTRasterBand dataType=\"CFloat32\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
                             "    <SourceFilename relativetoVRT=\"0\">/data/a&amp;b.slc</SourceFilename>\n"
                             "  </VRTRasterBand>\n</VRTDataset>\n";
    cli::SidecarGeometry g = cli::read_vrt("x/y.vrt", gdal);
    ASSERT_EQ(g.error, "");
    // The absolute path is kept without the `x/` of the VRT's directory, and `&amp;` is decoded.
    EXPECT_EQ(g.source, "/data/a&b.slc");
    // The default line step is 3 samples of 8 bytes, 24 bytes.
    EXPECT_EQ(g.layout.line_step(), 24);
    EXPECT_FALSE(g.layout.big_endian);

    // Builds a one-band document of 3 by 2 samples, so that each case below differs only in the
    // band's attributes or in the elements put before its source.
    auto band = [](const std::string &attributes, const std::string &inside) {
        return "<VRTDataset rasterXSize=\"3\" rasterYSize=\"2\"><VRTRasterBand " + attributes + ">" + inside +
               "<SourceFilename relativeToVRT=\"1\">a</SourceFilename></VRTRasterBand></VRTDataset>";
    };
    const std::string raw = "dataType=\"CFloat32\" subClass=\"VRTRawRasterBand\"";
    struct Case {
        std::string text, error;
    };
    for (const Case &c : {
             Case{"<VRTDataset rasterXSize=\"3\">", "is not a well-formed VRT document"},
             Case{band("dataType=\"CFloat32\"", ""), "is not a raw VRT (its band is not a VRTRawRasterBand)"},
             Case{band("dataType=\"CInt16\" subClass=\"VRTRawRasterBand\"", ""),
                  "has samples of GDAL type CInt16, none of the sample types (char, int, float, double, fcomplex, "
                  "dcomplex)"},
             Case{band("dataType=\"Byte\" subClass=\"VRTRawRasterBand\"", ""),
                  "has samples of GDAL type Byte (8-bit unsigned), none of the sample types (char, int, float, "
                  "double, fcomplex, dcomplex; char is signed)"},
             Case{band(raw, "<PixelOffset>16</PixelOffset>"),
                  "has a PixelOffset of 16 bytes; the processors read samples one after another (8 bytes apart)"},
             Case{band(raw, "<LineOffset>16</LineOffset>"),
                  "has a LineOffset of 16 bytes, less than one line of 3 samples (24 bytes)"},
             Case{band(raw, "<ByteOrder>VAX</ByteOrder>"), "has the byte order VAX; the processors read LSB or MSB"},
         }) {
        SCOPED_TRACE(c.text);
        // The message is compared whole, so rewording an error in the reader means changing this
        // table too.
        EXPECT_EQ(cli::read_vrt("v.vrt", c.text).error, c.error);
    }
    // An Int8 band (newer GDAL) and a signed Byte are int8.
    EXPECT_EQ(cli::read_vrt("v.vrt", band("dataType=\"Int8\" subClass=\"VRTRawRasterBand\"", "")).layout.type,
              cli::SampleType::int8);
}

TEST(SidecarCases, EnviHeadersOfTheRealPairAndOfOtherTypes)
{
    const std::string real = std::string(VARNOLT_SOURCE_DIR) + "/../shared/data/real/";
    // `GTEST_SKIP` returns from the whole test, so without the real pair the handmade headers
    // further down are not run either.
    if (!std::filesystem::exists(real + "s1a_iw3_vv_20230331_ref.slc.hdr"))
        GTEST_SKIP() << "no real pair at " << real;
    for (const auto &[file, big] : {std::pair{"s1a_iw3_vv_20230331_ref.slc.hdr", false},
                                    std::pair{"s1a_iw3_vv_20230331_ref_bigendian.slc.hdr", true}}) {
        const cli::SidecarGeometry g = cli::read_envi(read(real + file));
        ASSERT_EQ(g.error, "") << file;
        EXPECT_EQ(g.layout.width, 338);
        EXPECT_EQ(g.layout.length, 84);
        EXPECT_EQ(g.layout.type, cli::SampleType::cfloat32);
        EXPECT_EQ(g.layout.big_endian, big);
        EXPECT_EQ(g.layout.image_offset, 0);
    }
    // Leaves out `bands`, `byte order` and `header offset` unless the body adds them; a header
    // lacking the first two is still accepted, as the float32 check below shows.
    auto header = [](const std::string &body) { return "ENVI\nsamples = 4\nlines = 2\n" + body; };
    struct Case {
        std::string body, error;
    };
    // An empty expected error marks a header that must be accepted, such as the first, which sets
    // every optional field.
    for (const Case &c : {
             Case{"bands = 1\ndata type = 4\nheader offset = 16\nbyte order = 1\n", ""},
             Case{"data type = 2\n", "has data type 2 (16-bit signed integer), none of the sample types (char, int, "
                                     "float, double, fcomplex, dcomplex)"},
             Case{"data type = 1\n", "has data type 1 (8-bit unsigned integer; char is signed), none of the sample "
                                     "types (char, int, float, double, fcomplex, dcomplex)"},
             Case{"bands = 3\ndata type = 6\n", "describes 3 bands, not one"},
             Case{"", "has no 'data type'"},
             Case{"data type = 6\nbyte order = 2\n",
                  "has 'byte order = 2', neither 0 (little-endian) nor 1 (big-endian)"},
             Case{"data type = 6\nheader offset = {12}\n", "has 'header offset = {12}', not a whole number"},
         }) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(cli::read_envi(header(c.body)).error, c.error);
    }
    // The braced description runs over two lines, and the fields after it must still be found.
    const cli::SidecarGeometry g =
        cli::read_envi(header("description = {a header\nover two lines}\ndata type = 4\nheader offset = 16\n"));
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.layout.image_offset, 16);
    EXPECT_EQ(g.layout.type, cli::SampleType::float32);

    // What the host writes reads back.
    const cli::SidecarGeometry w = cli::read_envi(cli::envi_text(7, 3, cli::SampleType::float64, {{"PROCESSOR", "x"}}));
    EXPECT_EQ(w.error, "");
    // Width and length differ, so swapping samples and lines in the writer or the reader would
    // show here.
    EXPECT_EQ(w.layout.width, 7);
    EXPECT_EQ(w.layout.length, 3);
    EXPECT_EQ(w.layout.type, cli::SampleType::float64);
}
