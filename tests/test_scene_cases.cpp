// The host's reader of scene files runs the table of cases that the Python
// package's reader runs (tests/data/scene_cases/cases.toml): the good
// files with every value they must give, the bad ones with the exact
// message each must get; and its writer's text reads back to the same
// scene.
#include "scene.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Paths handed to the reader are built from this text, and the messages expected below repeat it
// letter for letter, so both sides must keep using the same spelling of the directory.
const std::string cases_dir = std::string(VARNOLT_SOURCE_DIR) + "/tests/data/scene_cases";

const toml::table &cases()
{
    // The table is parsed at the first call and then lives until the process ends, so the tests
    // can hold references to its nodes.
    static const toml::table t = toml::parse_file(cases_dir + "/cases.toml");
    return t;
}

toml::table polynomial(const cli::scene::Polynomial &p)
{
    // The coefficients go in as doubles and so become TOML floats. Equality in toml++ compares
    // node types too: an integer 35 in the table of cases would not equal the 35.0 built here.
    toml::array c;
    for (double x : p.c)
        c.push_back(x);
    return toml::table{{"variable", p.variable}, {"coefficients", c}};
}

// A swath in the table's form: every field that has a value.
toml::table as_table(const cli::scene::Swath &s)
{
    toml::table t{{"swath", s.swath},
                  {"file", s.file},
                  {"width", s.width},
                  {"length", s.length},
                  {"sample_type", s.sample_type},
                  {"byte_order", s.byte_order},
                  {"header_bytes", s.header_bytes},
                  {"line_rate_hz", s.line_rate_hz},
                  {"carrier_frequency_hz", s.carrier_frequency_hz},
                  {"range_sampling_rate_hz", s.range_sampling_rate_hz},
                  {"range_bandwidth_hz", s.range_bandwidth_hz},
                  {"doppler", polynomial(s.doppler)},
                  {"mosaic_range_offset", s.mosaic_range_offset},
                  {"mosaic_azimuth_offset", s.mosaic_azimuth_offset}};
    // An empty optional adds no key. Since table equality also compares the sets of keys, a field
    // the reader fills without being asked fails the comparison just as a field it loses does.
    auto optional = [&](const char *key, const auto &v) {
        if (v)
            t.insert(key, *v);
    };
    optional("line_bytes", s.line_bytes);
    optional("radar_prf_hz", s.radar_prf_hz);
    optional("bandwidth_fraction", s.bandwidth_fraction);
    optional("burst_length_lines", s.burst_length_lines);
    optional("burst_gap_lines", s.burst_gap_lines);
    optional("burst_start_line", s.burst_start_line);
    // This field is itself a polynomial, so it has to become a nested table before it can be
    // inserted, which the lambda above does not do.
    if (s.fm_rate)
        t.insert("fm_rate", polynomial(*s.fm_rate));
    return t;
}

// TOML text of a table, for the failure messages.
std::string shown(const toml::table &t)
{
    std::ostringstream o;
    o << t;
    return o.str();
}

} // namespace

TEST(SceneCases, GoodFilesGiveEveryValue)
{
    const toml::array &good = *cases()["good"].as_array();
    // The lower bound keeps an emptied table from passing, since the loop would then check
    // nothing.
    ASSERT_GE(good.size(), 3u);
    for (const toml::node &n : good) {
        const toml::table &c = *n.as_table();
        const std::string file = c["file"].value_or(std::string());
        SCOPED_TRACE(file);
        const std::string path = cases_dir + "/" + file;
        cli::scene::Scene s;
        std::string error;
        ASSERT_TRUE(cli::scene::read(path, s, error)) << error;
        EXPECT_EQ(s.name, c["name"].value_or(std::string()));
        // A case without a truth key gives an empty optional here, so a scene that reports a truth
        // value for it fails.
        EXPECT_EQ(s.truth, c["truth"].value<std::string>());
        const toml::array &want = *c["subswath"].as_array();
        // This must stop the test on a mismatch, because the loop indexes the scene by the table's
        // count.
        ASSERT_EQ(s.subswaths.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            const toml::table got = as_table(s.subswaths[k]);
            EXPECT_TRUE(got == *want[k].as_table()) << "subswath " << k + 1 << ": got\n"
                                                    << shown(got) << "\nwant\n"
                                                    << shown(*want[k].as_table());
        }
        // An absolute raster path is kept as it is; a relative one is taken from the directory of
        // the scene file, which is good/ for these cases, and not from the working directory.
        const std::string first = s.subswaths[0].file;
        EXPECT_EQ(s.raster(0), first[0] == '/' ? first : cases_dir + "/good/" + first);

        // The writer's text reads back to the same scene.
        {
            const std::string copy = ::testing::TempDir() + "/copy.scene.toml";
            {
                // The inner block closes the stream, so that the whole text is on disk before the
                // reader opens the copy.
                std::ofstream f(copy);
                f << cli::scene::text(s);
            }
            cli::scene::Scene back;
            ASSERT_TRUE(cli::scene::read(copy, back, error)) << error;
            EXPECT_EQ(back.name, s.name);
            EXPECT_EQ(back.truth, s.truth);
            // The fields are compared but not the resolved raster paths, as the copy lies in
            // another directory than the original.
            ASSERT_EQ(back.subswaths.size(), s.subswaths.size());
            for (size_t k = 0; k < s.subswaths.size(); ++k)
                EXPECT_TRUE(as_table(back.subswaths[k]) == as_table(s.subswaths[k]))
                    << shown(as_table(back.subswaths[k]));
            // Writing the scene read back must give the same text again, which also holds the
            // writer to a fixed order and number format.
            EXPECT_EQ(cli::scene::text(back), cli::scene::text(s));
        }
    }
}

TEST(SceneCases, BadFilesAreRefusedWithTheirMessage)
{
    const toml::array &bad = *cases()["bad"].as_array();
    ASSERT_GE(bad.size(), 30u);
    for (const toml::node &n : bad) {
        const toml::table &c = *n.as_table();
        const std::string path = cases_dir + "/" + c["file"].value_or(std::string());
        SCOPED_TRACE(path);
        cli::scene::Scene s;
        std::string error;
        ASSERT_FALSE(cli::scene::read(path, s, error));
        const std::string head = "scene file " + path + ": ";
        // This has to stop the test on a mismatch: a text shorter than the head would make the
        // substr below throw.
        ASSERT_EQ(error.substr(0, head.size()), head);
        const std::string message = error.substr(head.size());
        if (auto line = c["toml_error_line"].value<int64_t>()) {
            EXPECT_EQ(message.rfind("is not valid TOML: ", 0), 0u) << message;
            EXPECT_TRUE(std::regex_search(message, std::regex("\\bline " + std::to_string(*line) + "\\b"))) << message;
        } else
            EXPECT_EQ(message, c["message"].value_or(std::string()));
    }
}

TEST(SceneCases, AFileThatCannotBeReadNamesTheReason)
{
    cli::scene::Scene s;
    std::string error;
    EXPECT_FALSE(cli::scene::read(cases_dir + "/none.toml", s, error));
    EXPECT_EQ(error, "scene file " + cases_dir + "/none.toml: cannot be read: No such file or directory");
    // The same error string is used again, so the reader must replace the earlier text and not
    // append to it.
    EXPECT_FALSE(cli::scene::read(cases_dir, s, error));
    EXPECT_EQ(error, "scene file " + cases_dir + ": cannot be read: Is a directory");
}

// Numbers are written as Python's repr writes them: the shortest text that
// reads back to the same double, with a point or an exponent.
TEST(SceneCases, NumbersAreWrittenInTheirShortestForm)
{
    // The pairs sit on the edges of the format: 1e15 is still written out while 1e16 takes an
    // exponent, and 0.0001 is written out while 1e-05 is not. The smallest subnormal and the
    // largest finite double are there too, and an integer beyond 2^53, whose nearest double needs
    // 17 digits.
    const std::pair<double, const char *> cases[] = {{1450.0, "1450.0"},
                                                     {0.1, "0.1"},
                                                     {-0.0, "-0.0"},
                                                     {1e16, "1e+16"},
                                                     {1e15, "1000000000000000.0"},
                                                     {1e-4, "0.0001"},
                                                     {1e-5, "1e-05"},
                                                     {5e-324, "5e-324"},
                                                     {1.7976931348623157e308, "1.7976931348623157e+308"},
                                                     {-2300.642333521806, "-2300.642333521806"},
                                                     {123456789012345678.0, "1.2345678901234568e+17"},
                                                     {0.05546576, "0.05546576"}};
    // The texts are compared and not the values, since -0.0 equals 0.0 as a number and a lost sign
    // would go unseen.
    for (const auto &[v, text] : cases)
        EXPECT_EQ(cli::scene::number(v), text);
}
