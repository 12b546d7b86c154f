// varnolt mbf: the host's own checks, the library call and the VRT sidecar.
#include "test_mbf_common.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using mbftest::Call;
using vtest::TempDir;

namespace {

// Runs the command line program with the subcommand mbf in a child process and returns its status
// and texts. args is taken by value because execv wants writable char pointers: data() points into
// this copy, which lives until the child has replaced itself.
vtest::ChildResult varnolt(std::vector<std::string> args)
{
    return vtest::run_child([&] {
        std::vector<char *> argv{const_cast<char *>(VARNOLT_CLI), const_cast<char *>("mbf")};
        for (auto &a : args)
            argv.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        execv(VARNOLT_CLI, argv.data());
        // Reached only when execv fails. 127 is none of the statuses the tests expect (0, 1 or 2),
        // so a program that cannot be started fails them, and _exit leaves without running the
        // test process's exit handlers in the child.
        _exit(127);
    });
}

// The command line of a valid call on 4 columns of 200 lines (prf 1000 Hz,
// cycle 100 lines, FM rate -1000 Hz/s, centroids 0 and 50 Hz).
std::vector<std::string> valid_args(const TempDir &d)
{
    // There is no --length here, so the line count comes from the file size: 6400 bytes at 4
    // samples of 8 bytes are 200 lines.
    return {"-i",
            d / "in",
            "-o",
            d / "out",
            "-w",
            "4",
            "--prf",
            "1000",
            "--bandwidth-fraction",
            "0.291",
            "--burst-length",
            "60",
            "--burst-gap",
            "40",
            "--burst-offset",
            "15",
            "--burst-start",
            "-70",
            "--fm-rate",
            "-1000,-1,0,0",
            "--doppler",
            "0,0,0,0",
            "--doppler-other",
            "50,0,0,0"};
}

// The same parameters as valid_args, for the direct library call. The tests compare the two
// outputs byte for byte, so a number changed in one must be changed in the other. dc1 keeps its
// default, which has to agree with the zeros passed to --doppler.
Call valid_call()
{
    return Call{.nrg = 4,
                .naz = 200,
                .prf = 1000.0f,
                .prf_frac = 0.291f,
                .nb = 60.0f,
                .nbg = 40.0f,
                .nboff = 15.0f,
                .bsl = -70.0f,
                .ka = {-1000.0f, -1.0f, 0.0f, 0.0f},
                .dc2 = {50.0f, 0.0f, 0.0f, 0.0f}};
}

// Overwrites the value behind the first opt, or appends the pair if opt is absent: "-w" changes
// its 4 in place, while "--length" is added at the end. The caller's list stays as it was.
std::vector<std::string> with(std::vector<std::string> args, const std::string &opt, const std::string &value)
{
    // The bound k + 1 keeps a slot for the value and does not wrap round on an empty list, as
    // size() - 1 would.
    for (size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k] == opt) {
            args[k + 1] = value;
            return args;
        }
    args.push_back(opt);
    args.push_back(value);
    return args;
}

} // namespace

TEST(MbfCli, FiltersLikeTheLibraryAndWritesTheSidecar)
{
    TempDir d;
    vtest::write_raw(d / "in", mbftest::random_image(4, 200, 8));
    auto r = varnolt(valid_args(d));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lib = mbftest::run_mbf(valid_call(), d / "in", d / "lib");
    ASSERT_EQ(lib.status, 0) << lib.err;
    EXPECT_EQ(vtest::read_file(d / "out"), vtest::read_file(d / "lib"));
    const std::string vrt = vtest::read_file(d / "out.vrt");
    EXPECT_NE(vrt.find("rasterXSize=\"4\" rasterYSize=\"200\""), std::string::npos) << vrt;
    EXPECT_NE(vrt.find("dataType=\"CFloat32\""), std::string::npos) << vrt;
    // The sidecar names the image relative to itself, without the temporary directory's path.
    EXPECT_NE(vrt.find("<SourceFilename relativeToVRT=\"1\">out</SourceFilename>"), std::string::npos) << vrt;
}

// --band common calls mbf_common_band; the band is in the sidecar's
// metadata, bursts by default.
TEST(MbfCli, TheBandChoosesTheModeAndIsRecorded)
{
    // The empty string stands for a call without --band, which must give the result of bursts.
    for (const char *band : {"", "bursts", "common"}) {
        TempDir d;
        vtest::write_raw(d / "in", mbftest::random_image(4, 200, 8));
        auto args = valid_args(d);
        if (*band != '\0')
            args = with(args, "--band", band);
        auto r = varnolt(args);
        ASSERT_EQ(r.status, 0) << band << r.err;
        Call c = valid_call();
        c.common_band = std::string(band) == "common";
        ASSERT_EQ(mbftest::run_mbf(c, d / "in", d / "lib").status, 0) << band;
        EXPECT_EQ(vtest::read_file(d / "out"), vtest::read_file(d / "lib")) << band;
        const std::string recorded = std::string("<MDI key=\"BAND\">") + (c.common_band ? "common" : "bursts");
        EXPECT_NE(vtest::read_file(d / "out.vrt").find(recorded), std::string::npos) << band;
    }
    TempDir d;
    vtest::write_raw(d / "in", mbftest::random_image(4, 200, 8));
    // An unknown band is refused while the options are parsed, with status 2 and before the output
    // exists.
    auto r = varnolt(with(valid_args(d), "--band", "doppler"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--band: doppler not in {bursts,common}"), std::string::npos) << r.err;
    EXPECT_FALSE(vtest::file_exists(d / "out"));
}

TEST(MbfCli, InputFormAndNoSidecar)
{
    // A 64-byte header and 16 bytes behind each line, big-endian: the
    // default length counts the lines of that form.
    TempDir d;
    auto img = mbftest::random_image(4, 200, 8);
    vtest::write_raw(d / "in", img);
    std::string bytes(64, '\0');
    // Each line takes 4 * 8 + 16 = 48 bytes, the value given to --line-offset below; the file has
    // 64 + 200 * 48 = 9664 bytes.
    for (int l = 0; l < 200; ++l)
        bytes += vtest::big_endian_bytes({img.begin() + 4 * l, img.begin() + 4 * l + 4}) + std::string(16, '\0');
    vtest::write_file(d / "form", bytes);
    auto args = with(valid_args(d), "-i", d / "form");
    // Appended directly, since with() handles only options that have a value.
    args.insert(args.end(), {"--big-endian", "--image-offset", "64", "--line-offset", "48", "--no-vrt"});
    auto r = varnolt(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(vtest::file_exists(d / "out.vrt"));
    // The reference run reads the plain file, so equal bytes show that header, trailers and byte
    // order leave no trace.
    auto lib = mbftest::run_mbf(valid_call(), d / "in", d / "lib");
    ASSERT_EQ(lib.status, 0) << lib.err;
    EXPECT_EQ(vtest::read_file(d / "out"), vtest::read_file(d / "lib"));
}

TEST(MbfCli, OwnChecksComeFirstAndCreateNothing)
{
    // Each row spoils one option of the valid call. The rate -3 + i reaches zero exactly at the
    // last column, i = 3, and a gap of -60 makes the cycle 60 - 60 = 0, so both are limit cases.
    struct Case {
        const char *opt, *value, *msg;
    } cases[] = {
        {"--burst-gap", "-60", "the burst cycle --burst-length + --burst-gap must be positive"},
        {"--fm-rate", "-3,1,0,0",
         "the FM rate polynomial must be negative over the whole line; at range sample 3 it is "
         "0.000000 Hz/s"},
        {"-w", "0", "--width must be at least 1"},
        {"--length", "201", "--length 201 is more than the 200 lines of input file in"},
        {"-i", "missing", "input file missing: No such file or directory"},
        {"--prf", "0", "--prf must be positive"},
        {"--doppler", "1,2,0,0,0", "--doppler takes 1 to 4 comma-separated numbers, got 5"},
        {"-o", "in", "output file in is the input file "},
    };
    for (const auto &k : cases) {
        TempDir d;
        vtest::write_raw(d / "in", mbftest::random_image(4, 200, 8));
        std::string value = k.value;
        if (value == "missing" || value == "in")
            value = d / value;
        auto r = varnolt(with(valid_args(d), k.opt, value));
        EXPECT_EQ(r.status, 2) << k.opt;
        std::string msg = k.msg;
        // Messages with a path are rebuilt here because the directory is known only at run time;
        // for these rows the table's msg is not what is compared.
        if (value == d / "missing")
            msg = "input file " + value + ": No such file or directory";
        if (value == d / "in")
            msg = "output file " + value + " is the input file " + (d / "in");
        if (std::string(k.opt) == "--length")
            msg = "--length 201 is more than the 200 lines of input file " + (d / "in");
        EXPECT_EQ(r.err, "varnolt mbf: error: " + msg + "\n") << k.opt;
        EXPECT_EQ(r.out, "") << k.opt;
        EXPECT_FALSE(vtest::file_exists(d / "out")) << k.opt;
        EXPECT_FALSE(vtest::file_exists(d / "out.vrt")) << k.opt;
    }
}

// An offset of 50 lines in bursts of 60 is about 0.83 of a burst, beyond the 0.8 that the library
// already refuses. The host's own checks let it through, so the status is 1 instead of 2, and no
// output or sidecar remains.
TEST(MbfCli, LibraryChecksEndWithStatusOne)
{
    TempDir d;
    vtest::write_raw(d / "in", mbftest::random_image(4, 200, 8));
    auto r = varnolt(with(valid_args(d), "--burst-offset", "50"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "burst synchronization is too small!\n\n");
    EXPECT_FALSE(vtest::file_exists(d / "out"));
    EXPECT_FALSE(vtest::file_exists(d / "out.vrt"));
}

TEST(MbfCli, HelpExplainsTheBurstTimingWithUnits)
{
    auto r = varnolt({"--help"});
    EXPECT_EQ(r.status, 0);
    // Each text must occur unbroken in the help, so a line wrapped inside one of these phrases
    // fails the test; their order does not matter.
    for (const char *s : {"--burst-length nb [lines]", "--burst-gap nbg [lines]", "--burst-start bsl [lines]",
                          "--burst-offset nboff [lines]", "common burst", "[Hz/s]", "--prf FLOAT REQUIRED", "[Hz]",
                          "--doppler-other", "--big-endian", "--no-vrt", "--band TEXT:{bursts,common}=bursts",
                          "use it only when both Doppler polynomials are identical", "whenever they differ"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
}
