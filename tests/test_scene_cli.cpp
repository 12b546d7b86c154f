// --scene FILE on the host's subcommands: a scene gives what the options
// would (the same bytes and sidecar items as the options written out),
// an option given on the command line wins over it, a missing field is
// named, a disagreement with a raster's sidecar names both, and every bad
// file of the shared table is refused with its message through the host.
#include "scene.hpp"
#include "vtest.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <regex>

namespace {

using vtest::TempDir;

// A simulated stack of three acquisitions, two subswaths of 1024 lines x
// 128 samples, made once for the tests of this file.
class SceneCli : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The tests then share one directory, so each
    // output needs a name that no other call relies on being absent or different.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        // The simulation leaves the rasters (ref_sw1.slc, sec2_sw2.slc and so on), their sidecars
        // and the scene files that the tests name without a path.
        auto r = vtest::run_program(
            {VARNOLT_CLI, "simulate", "-q", "-o", dir->path(), "--size", "tiny", "--acquisitions", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        // The pointer is cleared after the delete, so that it does not dangle once the suite has
        // ended.
        delete dir;
        dir = nullptr;
    }
    static TempDir *dir;

    // The host, run in the stack's directory.
    static vtest::ChildResult host(std::vector<std::string> args)
    {
        // The arguments are taken by value, so putting the program's name in front leaves the
        // caller's list alone.
        args.insert(args.begin(), VARNOLT_CLI);
        vtest::ProgramRun how;
        // With the stack's directory as working directory, the calls can use bare file names, and
        // the error texts expected below contain just those names.
        how.cwd = dir->path();
        return vtest::run_program(args, how);
    }
    // The test process itself does not run in the stack's directory, so its own reads and checks
    // need the full path.
    static std::string at(const std::string &name) { return *dir / name; }

    // Field key of subswath k (from 1) of a scene file, as the options
    // write it: a number, or a polynomial as c0,c1,c2,c3.
    static std::string value(const std::string &scene, int k, const std::string &key)
    {
        // The file is parsed directly with toml++ and not with cli::scene::read, so that a mistake
        // of the reader cannot slip into the options it is compared with.
        const toml::table t = toml::parse_file(at(scene));
        // Subswaths count from 1 here and from 0 in the array. A field that the subswath does not
        // have is looked up at the top level of the file, where the subswaths' common fields
        // stand.
        const toml::node *v = t["subswath"][k - 1][key].node();
        if (!v)
            v = t[key].node();
        if (v->is_table()) {
            std::string c;
            // The coefficients are joined by commas without spaces: [1.5, 0.001] gives 1.5,0.001
            // and a single [35.0] gives 35.0. The number format reads back to the same double, so
            // the option loses no precision against the scene.
            for (const toml::node &x : *(*v->as_table())["coefficients"].as_array())
                c += (c.empty() ? "" : ",") + cli::scene::number(x.value<double>().value());
            return c;
        }
        // An integer such as a line count is written without a point, 1024 and not 1024.0; a float
        // keeps its point, as in 1450.0.
        return v->is_integer() ? std::to_string(v->value<int64_t>().value())
                               : cli::scene::number(v->value<double>().value());
    }

    // The metadata items of a raster's sidecar (none without one).
    static std::vector<std::string> items(const std::string &raster)
    {
        // A raster without a sidecar gives an empty list, so two calls that both write none
        // compare equal in expect_same.
        if (!vtest::file_exists(at(raster + ".vrt")))
            return {};
        const std::string text = vtest::read_file(at(raster + ".vrt"));
        std::vector<std::string> found;
        // Only the MDI elements are taken. The rest of the sidecar is left out of the comparison,
        // since the two calls write to different file names.
        const std::regex mdi("<MDI key=\"[A-Z_0-9]+\">[^<]*</MDI>");
        // The items keep their order in the file, so expect_same also fails when the same items
        // come in another order.
        for (auto m = std::sregex_iterator(text.begin(), text.end(), mdi); m != std::sregex_iterator(); ++m)
            found.push_back(m->str());
        return found;
    }

    // Two calls that write a and b: both succeed with the same bytes and
    // the same sidecar items.
    static void expect_same(const std::vector<std::string> &with_scene, const std::vector<std::string> &explicit_,
                            const std::string &a, const std::string &b)
    {
        // Both calls run before anything is checked. The assertions below return from this helper
        // only, so the calling test goes on with its next pair.
        const auto ra = host(with_scene), rb = host(explicit_);
        ASSERT_EQ(ra.status, 0) << ra.err;
        ASSERT_EQ(rb.status, 0) << rb.err;
        ASSERT_TRUE(vtest::file_exists(at(a)));
        // The bytes are compared inside EXPECT_TRUE, which keeps a failure from printing two
        // binary rasters.
        EXPECT_TRUE(vtest::read_file(at(a)) == vtest::read_file(at(b))) << a << " and " << b << " differ";
        EXPECT_EQ(items(a), items(b));
    }
};

// Null until SetUpTestSuite has run, so at, host and value cannot be used in static
// initialisation.
TempDir *SceneCli::dir = nullptr;

} // namespace

// mbf of the reference's first subswath: --scene gives the input and its
// timing, --other-scene the other's Doppler centroid; as the options would.
TEST_F(SceneCli, MbfTakesTheTimingFromTheScenes)
{
    const std::string r = "reference.scene.toml", s = "secondary.scene.toml";
    // The order matters, because the last comparison cuts this list by position: elements 0 and 1
    // are the line rate, 2 to 9 the bandwidth fraction and the burst length, gap and start, and 10
    // and 11 the FM rate, followed by the two Doppler centroids.
    const std::vector<std::string> timing = {"--prf",
                                             value(r, 1, "line_rate_hz"),
                                             "--bandwidth-fraction",
                                             value(r, 1, "bandwidth_fraction"),
                                             "--burst-length",
                                             value(r, 1, "burst_length_lines"),
                                             "--burst-gap",
                                             value(r, 1, "burst_gap_lines"),
                                             "--burst-start",
                                             value(r, 1, "burst_start_line"),
                                             "--fm-rate",
                                             value(r, 1, "fm_rate"),
                                             "--doppler",
                                             value(r, 1, "doppler"),
                                             "--doppler-other",
                                             value(s, 1, "doppler")};
    // Appends b to a copy of a, so that the scenes and options lists can be used again for each
    // pair of calls.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // One --subswath serves both scenes: the matching options take the Doppler centroid from
    // subswath 1 of the secondary as well.
    const std::vector<std::string> scenes = {"mbf", "-q", "--scene", r, "--subswath", "sw1", "--other-scene", s};
    const std::vector<std::string> options = with({"mbf", "-q", "-i", "ref_sw1.slc"}, timing);
    // Both calls fix the burst offset, so that this pair tests the other timing values alone; the
    // next pair leaves the offset to the scenes.
    expect_same(with(scenes, {"-o", "a", "--burst-offset", "25.2"}),
                with(options, {"-o", "b", "--burst-offset", "25.2"}), "a", "b");

    // The burst offset from the two burst starts, brought into a half
    // cycle: 113.4 - 82.70... lines.
    const double nboff = std::stod(value(r, 1, "burst_start_line")) - std::stod(value(s, 1, "burst_start_line"));
    // The host brings the offset into half a burst cycle, but the difference above is not wrapped.
    // It can stand in for the host's value only while it lies within 150 lines, half of the
    // 300-line cycle; here it is about 30.7.
    ASSERT_GT(nboff, -150.0);
    ASSERT_LT(nboff, 150.0);
    // The offset goes through the shortest text that reads back to the same double, so rounding in
    // the option cannot make the outputs differ.
    expect_same(with(scenes, {"-o", "c"}), with(options, {"-o", "d", "--burst-offset", cli::scene::number(nboff)}), "c",
                "d");

    // An option on the command line wins over the scene's value.
    expect_same(with(scenes, {"-o", "e", "--burst-offset", "25.2", "--prf", "1440", "--fm-rate=-2290"}),
                with(with({"mbf", "-q", "-i", "ref_sw1.slc", "--prf", "1440", "--fm-rate=-2290"},
                          {timing.begin() + 2, timing.begin() + 10}),
                     {"--doppler", value(r, 1, "doppler"), "--doppler-other", value(s, 1, "doppler"), "-o", "f",
                      "--burst-offset", "25.2"}),
                "e", "f");
    // The pair above would also agree if both calls dropped the options. Output a has the same
    // burst offset but the scene's own line rate and FM rate, so a difference from e shows that
    // the given values took effect.
    EXPECT_FALSE(vtest::read_file(at("a")) == vtest::read_file(at("e")));
}

// The other subcommands: each call with --scene equals the call with the
// options the scene stands for.
TEST_F(SceneCli, EverySubcommandTakesTheScene)
{
    // The second secondary is used where a case needs a secondary's scene, so its rasters are the
    // sec2 files in the written-out calls.
    const std::string r = "reference.scene.toml", s2 = "secondary2.scene.toml";
    const std::string poly = "1.5,0.001,-0.002";
    // Members a and b name the files to compare, which need not be the -o argument: extract-burst
    // gets a prefix, and its first burst is compared. Where --scene describes only one input, as
    // in interferogram and coherence, both calls name the secondary with -s. For resamp the
    // reference scene stands for the output size, 128 samples by 1024 lines. For mosaic the scene
    // replaces one -s per subswath, written as file, width, range offset and azimuth offset.
    // Subswaths are chosen by name in some cases and by index in look.
    struct Case {
        std::vector<std::string> with_scene, explicit_;
        std::string a, b;
    } cases[] = {
        {{"look", "--scene", r, "--subswath", "2", "-o", "look_a", "-r", "2", "-a", "4"},
         {"look", "-i", "ref_sw2.slc", "-o", "look_b", "-r", "2", "-a", "4"},
         "look_a",
         "look_b"},
        {{"rg-filter", "--scene", s2, "--subswath", "sw1", "-o", "rg_a:0.3:0.2"},
         {"rg-filter", "-i", "sec2_sw1.slc", "-o", "rg_b:0.3:0.2"},
         "rg_a",
         "rg_b"},
        {{"resamp", "--scene", s2, "--subswath", "sw2", "--reference-scene", r, "-o", "rs_a", "--range-poly", poly},
         {"resamp", "-i", "sec2_sw2.slc", "-o", "rs_b", "--range-poly", poly, "--prf", value(s2, 2, "line_rate_hz"),
          "--doppler", value(s2, 2, "doppler"), "--reference-width", "128", "--reference-length", "1024"},
         "rs_a",
         "rs_b"},
        {{"extract-burst", "--scene", r, "--subswath", "sw1", "-p", "eb_a"},
         {"extract-burst", "-i", "ref_sw1.slc", "-p", "eb_b", "--prf", value(r, 1, "line_rate_hz"),
          "--bandwidth-fraction", value(r, 1, "bandwidth_fraction"), "--burst-length",
          value(r, 1, "burst_length_lines"), "--burst-gap", value(r, 1, "burst_gap_lines"), "--burst-start",
          value(r, 1, "burst_start_line"), "--fm-rate", value(r, 1, "fm_rate"), "--doppler", value(r, 1, "doppler")},
         "eb_a_01.slc",
         "eb_b_01.slc"},
        {{"interferogram", "--scene", r, "--subswath", "sw1", "-s", "sec_sw1.slc", "-o", "ifg_a", "-r", "2"},
         {"interferogram", "-i", "ref_sw1.slc", "-s", "sec_sw1.slc", "-o", "ifg_b", "-r", "2"},
         "ifg_a",
         "ifg_b"},
        {{"coherence", "--scene", r, "--subswath", "sw2", "-s", "sec_sw2.slc", "-o", "coh_a"},
         {"coherence", "-i", "ref_sw2.slc", "-s", "sec_sw2.slc", "-o", "coh_b"},
         "coh_a",
         "coh_b"},
        {{"offsets", "--scene", r, "--secondary-scene", s2, "--subswath", "sw2", "-o", "off_a", "--window", "32"},
         {"offsets", "-i", "ref_sw2.slc", "-s", "sec2_sw2.slc", "-o", "off_b", "--window", "32"},
         "off_a",
         "off_b"},
        {{"mosaic", "--scene", r, "-o", "mos_a"},
         {"mosaic", "-s", "ref_sw1.slc:128:0:0", "-s",
          "ref_sw2.slc:128:" + value(r, 2, "mosaic_range_offset") + ":" + value(r, 2, "mosaic_azimuth_offset"), "-o",
          "mos_b"},
         "mos_a",
         "mos_b"},
    };
    for (const Case &c : cases) {
        // The subcommand's name marks a failure, as the checks themselves are in a shared helper.
        SCOPED_TRACE(c.with_scene[0]);
        expect_same(c.with_scene, c.explicit_, c.a, c.b);
    }
    // The picture is only checked to exist; there is no second call with written-out options to
    // compare it with.
    const auto q = host({"quicklook", "--scene", r, "--subswath", "sw1", "-o", "ql.png", "-q"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(vtest::file_exists(at("ql.png")));
}

// Refusals name the scene file, its subswath and the field.
TEST_F(SceneCli, RefusalsNameTheSceneAndTheField)
{
    // Scenes of the first reference subswath with one field changed, and
    // the same raster without a sidecar.
    auto scene = [](const std::string &file, const std::string &fields) {
        // The fields stand at the top level without a subswath table, which makes a scene of one
        // subswath; the messages below call it sw1. Width and length are left to the caller, and
        // there are no burst fields, which the first mbf case relies on.
        return "format_version = 1\nfile = \"" + file +
               "\"\nline_rate_hz = 1450.0\ncarrier_frequency_hz = 5.405e9\nrange_sampling_rate_hz = 64345000.0\n"
               "range_bandwidth_hz = 56500000.0\ndoppler = { variable = \"range_sample\", coefficients = [35.0] }\n" +
               fields;
    };
    // Agrees with the raster and its sidecar, so a refusal of this scene comes from a missing
    // field or a bad option and not from a disagreement.
    vtest::write_file(at("plain.toml"), scene("ref_sw1.slc", "width = 128\nlength = 1024\n"));
    // 120 samples against the 128 of the sidecar.
    vtest::write_file(at("narrow.toml"), scene("ref_sw1.slc", "width = 120\nlength = 1024\n"));
    // 1000 lines against the 1024 of the sidecar.
    vtest::write_file(at("short.toml"), scene("ref_sw1.slc", "width = 128\nlength = 1000\n"));
    vtest::write_file(at("big.toml"), scene("ref_sw1.slc", "width = 128\nlength = 1024\nbyte_order = \"big\"\n"));
    // Only the raster is copied and not its .vrt file, so the length can be checked against
    // nothing but the file size: 1024 lines x 128 samples x 8 bytes are 1048576 bytes.
    vtest::write_file(at("bare.slc"), vtest::read_file(at("ref_sw1.slc")));
    vtest::write_file(at("bare.toml"), scene("bare.slc", "width = 128\nlength = 1000\n"));
    // Changes the line rate alone, so that the burst cycle stays at 300 lines and the mbf refusal
    // rests on 1400 Hz against 1450 Hz. Without a match the text would stay as it was and that
    // case would fail.
    const std::string far = std::regex_replace(vtest::read_file(at("secondary.scene.toml")),
                                               std::regex("line_rate_hz = 1450.0"), "line_rate_hz = 1400.0");
    vtest::write_file(at("far.scene.toml"), far);

    // Each text is the whole of standard error, line end included, so an additional warning fails
    // the case as well. A wrong value is reported by its source: the scene file when it came from
    // there, the option when it was given on the command line.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"mbf", "--scene", "plain.toml", "-o", "x", "--burst-offset", "1", "--doppler-other", "0"},
         "varnolt mbf: error: scene file plain.toml: missing field 'bandwidth_fraction' (mbf takes "
         "--bandwidth-fraction from it)\n"},
        {{"look", "--scene", "reference.scene.toml", "-o", "x"},
         "varnolt look: error: scene file reference.scene.toml has 2 subswaths: choose one with --subswath NAME or "
         "INDEX (sw1, sw2; or 1 to 2)\n"},
        {{"look", "--scene", "reference.scene.toml", "--subswath", "sw3", "-o", "x"},
         "varnolt look: error: --subswath sw3 names no subswath of scene file reference.scene.toml (sw1, sw2; or 1 "
         "to 2)\n"},
        {{"look", "--scene", "plain.toml", "--subswath", "0", "-o", "x"},
         "varnolt look: error: --subswath 0 names no subswath of scene file plain.toml (sw1; or 1)\n"},
        {{"look", "-i", "ref_sw1.slc", "--subswath", "sw1", "-o", "x"},
         "varnolt look: error: --subswath sw1 chooses a subswath of --scene, which is not given\n"},
        {{"look", "--scene", "narrow.toml", "-o", "x"},
         "varnolt look: error: scene file narrow.toml: width 120 disagrees with the sidecar ref_sw1.slc.vrt of input "
         "file ref_sw1.slc, which says 128 samples per line\n"},
        {{"rg-filter", "--scene", "short.toml", "-o", "x:0.5:0"},
         "varnolt rg-filter: error: scene file short.toml: length 1000 disagrees with the sidecar ref_sw1.slc.vrt of "
         "input file ref_sw1.slc, which says 1024 lines\n"},
        {{"rg-filter", "--scene", "bare.toml", "-o", "x:0.5:0"},
         "varnolt rg-filter: error: scene file bare.toml: length 1000 disagrees with input file bare.slc, which holds "
         "1024 whole lines of 128 samples of complex float32\n"},
        {{"rg-filter", "--scene", "big.toml", "-o", "x:0.5:0"},
         "varnolt rg-filter: error: scene file big.toml: byte_order big disagrees with the sidecar ref_sw1.slc.vrt "
         "of input file ref_sw1.slc, which says little-endian\n"},
        {{"look", "--scene", "reference.scene.toml", "--subswath", "sw1", "-w", "120", "-o", "x"},
         "varnolt look: error: --width 120 disagrees with the sidecar ref_sw1.slc.vrt of input file ref_sw1.slc, "
         "which says 128 samples per line\n"},
        {{"mbf", "--scene", "reference.scene.toml", "--other-scene", "far.scene.toml", "--subswath", "1", "-o", "x"},
         "varnolt mbf: error: scene file far.scene.toml, subswath sw1 has a line rate of 1400 Hz and a burst cycle "
         "of 300 lines, the input 1450 Hz and 300 lines: mbf filters pairs of one line rate and burst cycle\n"},
        {{"mosaic", "--scene", "reference.scene.toml", "-s", "ref_sw1.slc::0:0", "-o", "x"},
         "varnolt mosaic: error: --subswath and --scene exclude each other: the scene gives every subswath\n"},
        {{"mosaic", "--scene", "narrow.toml", "-o", "x"},
         "varnolt mosaic: error: scene file narrow.toml: width 120 disagrees with the sidecar ref_sw1.slc.vrt of "
         "subswath 0 ref_sw1.slc, which says 128 samples per line\n"},
    };
    for (const Case &c : cases) {
        // The third argument is the scene or input file in these cases, so cases of one subcommand
        // can mostly be told apart; a new case should keep the file in that place.
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        const auto r = host(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // Every case writes to x, so a file left by one case would fail the ones after it.
        EXPECT_FALSE(vtest::file_exists(at("x")));
    }
    // A value given on the command line in place of the scene's wrong one.
    const auto r = host({"look", "--scene", "narrow.toml", "-w", "128", "-o", "x", "-q"});
    // The scene that was refused above for its width of 120 is accepted here, because 128 from the
    // command line takes its place before the comparison with the sidecar.
    EXPECT_EQ(r.status, 0) << r.err;
    // This call succeeded and wrote x. The next test shares the directory and expects no x after
    // its refusals, so the raster and its sidecar are removed.
    std::remove(at("x").c_str());
    std::remove(at("x.vrt").c_str());
}

// The shared table's bad files, through the host: one line, exit status 2,
// nothing written; a file that is not TOML names its line.
TEST_F(SceneCli, EveryBadSceneFileIsRefusedWithItsLine)
{
    // The same table drives the reader's own tests; here the texts must also pass through the host
    // unchanged behind its prefix.
    const std::string cases = std::string(VARNOLT_SOURCE_DIR) + "/tests/data/scene_cases";
    const toml::table table = toml::parse_file(cases + "/cases.toml");
    for (const toml::node &n : *table["bad"].as_array()) {
        const toml::table &c = *n.as_table();
        const std::string path = cases + "/" + c["file"].value_or(std::string());
        SCOPED_TRACE(path);
        // No --subswath is given, since the file has to be refused while it is read, before a
        // subswath is chosen.
        const auto r = host({"look", "--scene", path, "-o", "x"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The host puts its name, the subcommand and the word error before the reader's message,
        // which itself begins with the scene file's path.
        const std::string head = "varnolt look: error: scene file " + path + ": ";
        if (auto line = c["toml_error_line"].value<int64_t>()) {
            EXPECT_EQ(r.err.rfind(head + "is not valid TOML: ", 0), 0u) << r.err;
            EXPECT_TRUE(std::regex_search(r.err, std::regex("\\bline " + std::to_string(*line) + "\\b"))) << r.err;
            // The first line end must be the last character, so a parser message of several lines
            // may not come through as such.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        } else
            EXPECT_EQ(r.err, head + c["message"].value_or(std::string()) + "\n");
        EXPECT_FALSE(vtest::file_exists(at("x")));
    }
}
