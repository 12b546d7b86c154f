// varnolt extract-burst: cut a full-aperture burst-mode SLC into one SLC per
// burst, PREFIX_01.slc, PREFIX_02.slc, ...; the processor's log goes to
// extract_burst.txt in the working directory.
#include "common.hpp"

#include "../src/burst_timing.hpp"
#include "varnolt.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr const char *log_name = "extract_burst.txt";
constexpr const char *count_text = "total number of bursts extracted:";

struct ExtractOptions {
    std::string input, prefix;
    int width = 0;
    int64_t length = -1; // -1: the lines the input holds
    float prf = 0, bandwidth_fraction = 0, burst_length = 0, burst_gap = 0, burst_start = 0;
    std::string fm_rate, doppler = "0,0,0,0";
    float output_spacing = 1.0f, grid_offset = 0.0f;
    cli::InputForm form;
    cli::Common common;
};

std::string burst_file(const std::string &prefix, int n)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.slc", n);
    return prefix + suffix;
}

// The number of burst files the processor reports in the closing line of
// its log; -1 when the log holds none.
int bursts_in_log()
{
    std::ifstream f(log_name);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    auto at = text.rfind(count_text);
    if (at == std::string::npos)
        return -1;
    int n = -1;
    if (std::sscanf(text.c_str() + at + std::string(count_text).size(), "%d", &n) != 1)
        return -1;
    return n;
}

void run(const ExtractOptions &o)
{
    const std::string cmd = "extract-burst";
    auto positive = [&](float v, const std::string &option) {
        if (!(v > 0.0f) || !std::isfinite(v))
            cli::usage_error(cmd, option + " must be a positive number");
    };
    cli::require_input_file(cmd, o.input);
    if (o.width < 1)
        cli::usage_error(cmd, "--width must be at least 1");
    int64_t lines = o.length >= 0 ? o.length : o.form.lines_in(o.input, o.width);
    if (lines < 1)
        cli::usage_error(cmd, o.length >= 0 ? "--length must be at least 1"
                                            : "the input holds no whole line of --width samples");
    if (lines > INT_MAX)
        cli::usage_error(cmd, "the input has more than " + std::to_string(INT_MAX) + " lines");
    positive(o.prf, "--prf");
    positive(o.bandwidth_fraction, "--bandwidth-fraction");
    positive(o.burst_length, "--burst-length");
    if (!std::isfinite(o.burst_gap))
        cli::usage_error(cmd, "--burst-gap must be a number");
    float cycle = o.burst_length + o.burst_gap;
    if (!(cycle > 0.0f) || !std::isfinite(cycle))
        cli::usage_error(cmd, "the burst cycle --burst-length + --burst-gap must be positive");
    int k0;
    float bsl0;
    if (!std::isfinite(o.burst_start) || !varnolt::first_burst_start(o.burst_start, cycle, &k0, &bsl0))
        cli::usage_error(cmd, "--burst-start must be a line within 100000 burst cycles before the image");
    positive(o.output_spacing, "--output-spacing");
    if (!(std::fabs(o.grid_offset) <= 50.0f))
        cli::usage_error(cmd, "--grid-offset must lie within -50 .. 50 lines");
    std::vector<float> ka = cli::parse_floats(cmd, "--fm-rate", o.fm_rate, 4);
    std::vector<float> dc = cli::parse_floats(cmd, "--doppler", o.doppler, 4);
    if (int64_t i = cli::first_non_negative_fm_rate(ka, o.width); i >= 0)
        cli::usage_error(cmd, "the FM rate --fm-rate must be negative over the whole line (it is not at range sample " +
                                  std::to_string(i) + ")");
    if (o.prefix.empty())
        cli::usage_error(cmd, "--prefix must not be empty");
    if (burst_file(o.prefix, 99).size() > 511)
        cli::usage_error(cmd, "--prefix is too long: burst file names are limited to 511 characters");
    auto slash = o.prefix.find_last_of('/');
    if (slash != std::string::npos) {
        std::string dir = o.prefix.substr(0, slash + 1);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            cli::usage_error(cmd, "the directory of --prefix, " + dir + ", does not exist");
    }
    cli::require_distinct(cmd, log_name, {o.input});
    // No burst file that this run may write, nor its sidecar, is the input.
    for (int k = 1; k <= 999; ++k)
        cli::require_output_distinct(cmd, burst_file(o.prefix, k), {o.input}, o.common);

    const time_t started = std::time(nullptr);
    extract_burst(o.input.c_str(), o.prefix.c_str(), o.width, static_cast<int>(lines), o.prf, o.bandwidth_fraction,
                  o.burst_length, o.burst_gap, o.burst_start, ka.data(), dc.data(), o.output_spacing, o.grid_offset,
                  o.form.byteorder(), o.form.image_offset, o.form.line_offset_for(o.width));

    // The processor reports how many burst files it wrote; they are
    // numbered from 01 without gaps and were all written by this run.
    int n = bursts_in_log();
    if (n < 0) {
        std::fprintf(stderr, "varnolt %s: error: %s holds no burst count (was it replaced by another run?)\n",
                     cmd.c_str(), log_name);
        std::exit(1);
    }
    for (int k = 1; k <= n; ++k) {
        std::string name = burst_file(o.prefix, k);
        struct stat st;
        if (stat(name.c_str(), &st) != 0 || st.st_mtime < started - 1) {
            std::fprintf(stderr, "varnolt %s: error: burst file %s was not written by this run\n", cmd.c_str(),
                         name.c_str());
            std::exit(1);
        }
        if (!o.common.no_vrt)
            cli::write_vrt(name, o.width, cli::SampleType::cfloat32);
        std::printf("%s\n", name.c_str());
    }
}

} // namespace

void add_extract_burst(CLI::App &app)
{
    auto o = std::make_shared<ExtractOptions>();
    auto *sub = app.add_subcommand(
        "extract-burst",
        "Cut a full-aperture burst-mode SLC into its bursts: every burst whose data block lies wholly in the image "
        "is deramped, azimuth filtered to its own Doppler band, resampled onto an output line grid common to all "
        "bursts and written as PREFIX_01.slc, PREFIX_02.slc, ... (complex float32, --width samples per line). "
        "The names of the files written are listed on standard output. The processor's log is written to "
        "extract_burst.txt in the current working directory (replaced at every run).");
    sub->add_option("-i,--input", o->input, "Input SLC (complex float32 lines of --width samples)")->required();
    sub->add_option("-p,--prefix", o->prefix, "Prefix of the burst files: PREFIX_01.slc, PREFIX_02.slc, ...")
        ->required();
    sub->add_option("-w,--width", o->width, "Samples per input line [samples]")->required();
    sub->add_option("-l,--length", o->length, "Lines of the input image [lines] (default: the lines the input holds)");
    sub->add_option("--prf", o->prf, "Pulse repetition frequency, the azimuth sampling rate [Hz]")->required();
    sub->add_option("--bandwidth-fraction", o->bandwidth_fraction,
                    "Processed azimuth bandwidth as a fraction of the PRF (for example 0.8)")
        ->required();
    sub->add_option("--burst-length", o->burst_length, "Burst length [lines], may be fractional")->required();
    sub->add_option("--burst-gap", o->burst_gap,
                    "Gap between the end of one burst and the start of the next [lines]; the burst cycle is "
                    "--burst-length + --burst-gap")
        ->required();
    sub->add_option("--burst-start", o->burst_start,
                    "Start line of any one burst [lines]; may be negative or lie after the first burst")
        ->required();
    sub->add_option("--fm-rate", o->fm_rate,
                    "Azimuth FM rate c0,c1,c2,c3 [Hz/s], cubic in the range sample index, negative over the line")
        ->required();
    sub->add_option("--doppler", o->doppler,
                    "Doppler centroid c0,c1,c2,c3 [Hz], cubic in the range sample index (default 0,0,0,0)");
    sub->add_option("--output-spacing", o->output_spacing,
                    "Spacing of the output lines [input lines] (default 1: the input line spacing)");
    sub->add_option("--grid-offset", o->grid_offset,
                    "Shift of the output line grid common to all bursts [input lines], -50 .. 50 (default 0)");
    o->form.add(sub);
    o->common.add(sub);
    sub->callback([o]() { run(*o); });
}
