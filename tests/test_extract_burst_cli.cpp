// varnolt extract-burst: help, the host's own checks, the list of burst
// files written and their VRT sidecars.
#include "vtest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

using vtest::run_child;
using vtest::TempDir;

namespace {

// Runs the host with the arguments in the directory (the processor's log
// goes to the working directory).
vtest::ChildResult cli(const TempDir &d, const std::string &args)
{
    // run_child runs the lambda in a child process whose working directory is the TempDir, so
    // relative names such as in.slc and the prefix resolve there and tests cannot see each other's
    // files.
    return run_child(
        [&] {
            // std::system hands the string to a shell, which splits args at blanks. The tests
            // therefore pass plain words without quoting.
            int st = std::system((std::string(VARNOLT_CLI) + " extract-burst " + args).c_str());
            // std::system returns a wait status, not an exit code, so it is unpacked before being
            // passed on. 128 stands for anything but a normal exit and matches neither of the
            // expected codes 0 and 2.
            std::exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128);
        },
        d.path());
}

// An image of n samples that is not zero anywhere.
std::vector<fcomplex> image(size_t n, unsigned seed)
{
    std::vector<fcomplex> v(n);
    // The seed shifts the phase, so images of different tests differ while each run repeats the
    // same values. With seed 1, sample 0 is 100 * (sin 1, cos -1), about (84.1, 54.0).
    for (size_t k = 0; k < n; ++k)
        v[k] = fcomplex{std::sin(0.37f * k + seed) * 100.0f, std::cos(1.91f * k - seed) * 100.0f};
    return v;
}

// Directory iteration has no defined order, so the names are sorted. Comparing the whole list then
// catches an unexpected extra file as well as a missing one.
std::vector<std::string> entries(const TempDir &d)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(d.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The burst timing options, some replaced: with 2 samples and 420 lines
// they give two bursts of 40 output lines (the small case of the library
// tests).
std::string timing_with(const std::map<std::string, std::string> &replaced)
{
    // A vector keeps this order on the command line. The burst cycle is 20 + 80 = 100 lines, which
    // is the distance between the two bursts, and the bandwidth fraction has an exact binary
    // value, 122/1024.
    const std::vector<std::pair<std::string, std::string>> base = {
        {"--prf", "1024"},         {"--bandwidth-fraction", "0.119140625"},
        {"--burst-length", "20"},  {"--burst-gap", "80"},
        {"--burst-start", "10"},   {"--fm-rate", "-2048,0,0,0"},
        {"--doppler", "300,0,0,0"}};
    std::string s;
    // A replaced value takes the place of the default, so an option from the base list appears
    // once on the command line.
    for (const auto &[opt, value] : base) {
        auto r = replaced.find(opt);
        s += " " + opt + " " + (r == replaced.end() ? value : r->second);
    }
    // Options without a default, such as --output-spacing or --grid-offset, are appended after the
    // base ones. For example, {"--output-spacing", "0"} gives the seven defaults followed by "
    // --output-spacing 0".
    for (const auto &r : replaced)
        if (std::none_of(base.begin(), base.end(), [&](const auto &b) { return b.first == r.first; }))
            s += " " + r.first + " " + r.second;
    return s;
}

// The string begins with a blank, because every option is added as " name value", so it can be
// joined directly to other arguments.
const std::string timing = timing_with({});

TEST(ExtractBurstCli, HelpExplainsEveryOption)
{
    TempDir d;
    auto r = cli(d, "--help");
    ASSERT_EQ(r.status, 0) << r.err;
    // Besides the option names, the list holds the units and the name pattern of the log. The
    // search is in r.out, so the help has to go to standard output.
    for (const char *opt :
         {"--input",        "--prefix",     "--width",        "--length",      "--prf",     "--bandwidth-fraction",
          "--burst-length", "--burst-gap",  "--burst-start",  "--fm-rate",     "--doppler", "--output-spacing",
          "--grid-offset",  "--big-endian", "--image-offset", "--line-offset", "--no-vrt",  "[Hz]",
          "[Hz/s]",         "[lines]",      "[input lines]",  "PREFIX.log"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(ExtractBurstCli, ListsTheBurstFilesWrittenWithTheirSidecars)
{
    TempDir d;
    auto img = image(2 * 420, 1);
    vtest::write_raw(d / "in.slc", img);
    auto r = cli(d, "-i in.slc -p burst -w 2 " + timing);
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output carries nothing but the file names, one per line in burst order, so a script
    // can consume it directly.
    EXPECT_EQ(r.out, "burst_01.slc\nburst_02.slc\n");
    EXPECT_EQ(r.err, "");
    // '.' sorts before '_', which puts burst.log ahead of the burst files, and each sidecar
    // follows its data file.
    EXPECT_EQ(entries(d), (std::vector<std::string>{"burst.log", "burst_01.slc", "burst_01.slc.vrt", "burst_02.slc",
                                                    "burst_02.slc.vrt", "in.slc"}));
    std::string vrt = vtest::read_file(d / "burst_02.slc.vrt");
    // The raster is 2 samples wide like the input, but has 40 lines, the output lines of one
    // burst, and not the 420 lines of the image.
    EXPECT_NE(vrt.find("rasterXSize=\"2\" rasterYSize=\"40\""), std::string::npos) << vrt;
    EXPECT_NE(vrt.find("CFloat32"), std::string::npos);
    // The source is a bare name marked as relative to the VRT, so a burst and its sidecar can be
    // moved together.
    EXPECT_NE(vrt.find("<SourceFilename relativeToVRT=\"1\">burst_02.slc</SourceFilename>"), std::string::npos);
    const std::string log = vtest::read_file(d / "burst.log");
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test. The log has to open with exactly these lines.
    EXPECT_EQ(log.rfind("\n\ninput parameters:\ninput file: in.slc\nprefix of output files: burst\nnrg: 2\n", 0), 0u)
        << log;
    EXPECT_NE(log.find("total number of bursts extracted:   2"), std::string::npos);

    // The same samples big-endian behind a header, with a trailer behind
    // every line: --length defaults to the lines the file holds in that form.
    std::string be = vtest::big_endian_bytes(img), bytes(64, 'h');
    // Each line is 2 samples * 8 = 16 bytes plus the 8 bytes of "trailer!", hence --line-offset
    // 24. The file has 64 + 420 * 24 = 10144 bytes. Counting packed 16-byte lines would give 634,
    // while (10144 - 64) / 24 gives the right 420.
    for (int j = 0; j < 420; ++j)
        bytes += be.substr(16 * static_cast<size_t>(j), 16) + "trailer!";
    vtest::write_file(d / "be.slc", bytes);
    r = cli(d, "-i be.slc -p be -w 2 --big-endian --image-offset 64 --line-offset 24 --no-vrt " + timing);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "be_01.slc\nbe_02.slc\n");
    EXPECT_FALSE(vtest::file_exists(d / "be_01.slc.vrt"));
    // Equal bytes show that the form of the input leaves no trace in the output, which stays in
    // the native byte order. EXPECT_TRUE on the comparison keeps binary data out of a failure
    // message.
    EXPECT_TRUE(vtest::read_file(d / "be_01.slc") == vtest::read_file(d / "burst_01.slc"));
    EXPECT_TRUE(vtest::read_file(d / "be_02.slc") == vtest::read_file(d / "burst_02.slc"));
}

TEST(ExtractBurstCli, LengthLimitsTheBurstsAndNoneFitIsRefused)
{
    // The first block covers lines 22 .. 317 (an extent of 40 lines and
    // 128 lines of margin on each side), the second 122 .. 417.
    TempDir d;
    vtest::write_raw(d / "in.slc", image(2 * 420, 2));
    auto r = cli(d, "-i in.slc -p p -w 2 --length 418 " + timing);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "p_01.slc\np_02.slc\n");
    // One line less drops the second burst without an error, since one burst still fits.
    r = cli(d, "-i in.slc -p q -w 2 --length 417 " + timing);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "q_01.slc\n");
    r = cli(d, "-i in.slc -p z -w 2 --length 317 " + timing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varnolt extract-burst: error: no burst fits in the image: the data block of the first burst at "
                     "or after line 0 covers lines 22 .. 317 (its extent of 40 lines and 128 lines of filter margin "
                     "on each side), but the image has 317 lines\n");
    // Neither a burst file nor a log may exist, so the refusal has to come before the processor
    // opens its outputs.
    EXPECT_FALSE(vtest::file_exists(d / "z_01.slc"));
    EXPECT_FALSE(vtest::file_exists(d / "z.log"));
}

TEST(ExtractBurstCli, HostChecksComeFirstAndCreateNothing)
{
    struct Case {
        std::string args, err;
    };
    // The timing options are left out here so that each case can append its own altered set.
    const std::string in = "-i in.slc -p p -w 2 ";
    // The suffix "_01.slc" adds 7 characters, and 505 + 7 = 512 is one more than the limit of 511.
    const std::string long_prefix = std::string(505, 'x');
    // Several cases sit right on a limit: 421 lines against 420, a gap of -20 that makes the cycle
    // 20 - 20 = 0, and an FM rate of -1 + 1 * 1 = 0 at range sample 1, which is no longer
    // negative.
    const Case cases[] = {
        {"-i missing.slc -p p -w 2 " + timing, "input file missing.slc: No such file or directory"},
        {"-i in.slc -p p -w 0 " + timing, "--width must be at least 1"},
        {in + "--length 0 " + timing, "--length must be at least 1"},
        {in + "--length 421 " + timing, "--length 421 is more than the 420 lines of input file in.slc"},
        {in + "-l 2147483647 " + timing, "--length 2147483647 is more than the 420 lines of input file in.slc"},
        {in + "--line-offset 0 " + timing, "--line-offset 0 is less than one line of 2 samples (16 bytes)"},
        {in + timing_with({{"--prf", "0"}}), "--prf must be a positive number"},
        {in + timing_with({{"--prf", "nan"}}), "--prf must be a positive number"},
        {in + timing_with({{"--bandwidth-fraction", "-0.5"}}), "--bandwidth-fraction must be a positive number"},
        {in + timing_with({{"--burst-length", "0"}}), "--burst-length must be a positive number"},
        {in + timing_with({{"--burst-gap", "-20"}}), "the burst cycle --burst-length + --burst-gap must be positive"},
        {in + timing_with({{"--burst-start", "-1e12"}}),
         "--burst-start must be a line within 100000 burst cycles before the image"},
        {in + timing_with({{"--output-spacing", "0"}}), "--output-spacing must be a positive number"},
        {in + timing_with({{"--grid-offset", "50.5"}}), "--grid-offset must lie within -50 .. 50 lines"},
        {in + timing_with({{"--fm-rate", "-1,1,0,0"}}),
         "the FM rate --fm-rate must be negative over the whole line (it is not at range sample 1)"},
        {in + timing_with({{"--fm-rate", "-1,1,0,0,0"}}), "--fm-rate takes 1 to 4 comma-separated numbers, got 5"},
        {in + timing_with({{"--doppler", "1,x,0,0"}}), "--doppler: 'x' is not a number"},
        {"-i in.slc -p " + long_prefix + " -w 2 " + timing,
         "--prefix is too long: burst file names are limited to 511 characters"},
        {"-i in.slc -p nodir/p -w 2 " + timing, "the directory of --prefix, nodir/, does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // A fresh directory for each case keeps a file left by one case from hiding or causing a
        // failure in another.
        TempDir d;
        vtest::write_raw(d / "in.slc", image(2 * 420, 3));
        auto r = cli(d, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "varnolt extract-burst: error: " + c.err + "\n");
        // The input is the sole entry left, so not even the log was created.
        EXPECT_EQ(entries(d), std::vector<std::string>{"in.slc"});
    }

    // The log's name is the input.
    TempDir d;
    vtest::write_raw(d / "p.log", image(2 * 420, 4));
    auto r = cli(d, "-i p.log -p p -w 2 " + timing);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "varnolt extract-burst: error: output file p.log is the input file p.log\n");
    EXPECT_EQ(entries(d), std::vector<std::string>{"p.log"});
}

TEST(ExtractBurstCli, BurstFileNamedLikeTheInputIsRefusedFirst)
{
    // The second burst file, or a burst file's sidecar, would be the input:
    // the host refuses before the processor writes anything.
    for (const char *input : {"p_02.slc", "p_02.slc.vrt"}) {
        TempDir d;
        vtest::write_raw(d / input, image(2 * 420, 5));
        // --no-vrt is absent, so sidecars are among the outputs to compare. Since the clash is
        // with burst 2, checking the first output name would not be enough.
        auto r = cli(d, std::string("-i ") + input + " -p p -w 2 " + timing);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("varnolt extract-burst: error: output file ") + input + " is the input file " +
                             input + "\n");
        EXPECT_EQ(entries(d), std::vector<std::string>{input});
    }
}

} // namespace

namespace {

// The number the library reports in its log when run directly on the
// same parameters (in its own directory, as a C caller would).
int library_bursts(const std::string &input, int nrg, int naz, const std::vector<float> &p, const float *ka,
                   const float *dc)
{
    // The child works in this separate directory, so input has to be a full path that does not
    // depend on the working directory.
    TempDir d;
    auto r = run_child(
        [&] {
            // The last argument is the distance between line starts in bytes: 8 per sample with no
            // trailer, so 16 for nrg = 2.
            extract_burst(input.c_str(), "x", nrg, naz, p[0], p[1], p[2], p[3], p[4], ka, dc, p[5], 0.0f, 0, 0,
                          8 * static_cast<int64_t>(nrg));
        },
        d.path());
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the function goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = vtest::read_file(d / "extract_burst.txt");
    auto at = log.rfind("total number of bursts extracted:");
    // The label is 33 characters long, and atoi skips the blanks between it and the number. A
    // missing label gives -1, because 0 would pass for a run in which no burst fits.
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 33);
}

} // namespace

TEST(ExtractBurstCli, TheHostForeseesTheBurstsTheLibraryWrites)
{
    // Around the lengths at which a burst starts or stops fitting, with an
    // FM rate and a Doppler centroid that vary over the line, a fractional
    // burst start and an output spacing: the host refuses exactly where the
    // library would write no burst, and lists as many as it writes.
    struct Case {
        int nrg;
        // The order matters: library_bursts passes these by index, and the command line below
        // names them by the same index.
        std::vector<float> p; // prf, prf_frac, nb, nbg, bsl, az_ratio
        std::vector<float> ka, dc;
    };
    // The first case is the small one used above. The second has a cycle of 37.5 + 62.25 = 99.75
    // lines, so its bursts do not start at whole lines.
    const Case cases[] = {
        {2, {1024.0f, 0.119140625f, 20.0f, 80.0f, 10.0f, 1.0f}, {-2048.0f, 0, 0, 0}, {300.0f, 0, 0, 0}},
        {7, {1500.0f, 0.3f, 37.5f, 62.25f, -13.7f, 1.3f}, {-2100.0f, 3.0f, -0.2f, 0}, {-120.0f, 9.5f, 0.5f, 0}},
    };
    for (const Case &c : cases) {
        TempDir d;
        const int lines = 700;
        // One file of 700 lines serves every length, since naz and --length select how many of its
        // lines count.
        vtest::write_raw(d / "in.slc", image(static_cast<size_t>(c.nrg) * lines, 9));
        const std::string in = d / "in.slc";
        char opts[512];
        // Nine significant digits bring a float back unchanged, so the host parses exactly the
        // values the library is given. Fewer digits could move a burst across a limit and make the
        // two disagree.
        std::snprintf(opts, sizeof opts,
                      "-i in.slc -p b -w %d --prf %.9g --bandwidth-fraction %.9g --burst-length %.9g --burst-gap "
                      "%.9g --burst-start %.9g --output-spacing %.9g --fm-rate %.9g,%.9g,%.9g,%.9g --doppler "
                      "%.9g,%.9g,%.9g,%.9g",
                      c.nrg, c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], c.ka[0], c.ka[1], c.ka[2], c.ka[3],
                      c.dc[0], c.dc[1], c.dc[2], c.dc[3]);
        int seen_none = 0, seen_some = 0;
        // In the first case a burst needs 318 lines, so the lengths 200 to 310 give none and 321
        // is the first to give one.
        for (int naz = 200; naz <= lines; naz += 11) {
            SCOPED_TRACE(std::string(opts) + " --length " + std::to_string(naz));
            const int n = library_bursts(in, c.nrg, naz, c.p, c.ka.data(), c.dc.data());
            auto r = cli(d, std::string(opts) + " --length " + std::to_string(naz));
            // The library's count is the reference, and the host is judged against it.
            if (n == 0) {
                ++seen_none;
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err.rfind("varnolt extract-burst: error: no burst fits in the image: ", 0), 0u) << r.err;
            } else {
                ++seen_some;
                EXPECT_EQ(r.status, 0) << r.err;
                std::string want;
                // Bursts are numbered from 1 and padded to two digits.
                for (int k = 1; k <= n; ++k)
                    want += "b_" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".slc\n";
                EXPECT_EQ(r.out, want);
            }
        }
        // Both outcomes must have occurred, otherwise the loop would pass without having crossed
        // the limit.
        EXPECT_GT(seen_none, 0);
        EXPECT_GT(seen_some, 0);
    }
}
