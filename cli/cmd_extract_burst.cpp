// varnolt extract-burst: cut a full-aperture burst-mode SLC into one SLC per
// burst, PREFIX_01.slc, PREFIX_02.slc, ..., with the processor's log kept
// beside them as PREFIX.log.
#include "burst_plan.hpp"
#include "common.hpp"
#include "outputs.hpp"
#include "scene.hpp"

#include "../src/burst_timing.hpp"
#include "varnolt.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char *log_name = "extract_burst.txt"; // in the processor's working directory
// bursts_in_log() reads the number that follows this text, both for the run in hand and for the
// kept log of an earlier one.
constexpr const char *count_text = "total number of bursts extracted:";
// A PREFIX.log must begin with exactly these characters, blank lines included, before run() takes
// it for a log of this command.
constexpr const char *log_start = "\n\ninput parameters:\n";
// run() builds a search text from this label to put the full prefix back into the log, so it must
// match the processor's wording to the last space.
constexpr const char *prefix_line = "prefix of output files: ";
constexpr const char *first_line_text = "line number of first line of first output burst in original SLC (1.0/prf):";
constexpr const char *offset_text = "offset from first burst:";

// The zeros stand only until parsing, since those options are required. The polynomials stay text
// here, and run() turns them into coefficients once it can name the option in an error.
struct ExtractOptions {
    cli::InputOptions input;
    std::string prefix;
    float prf = 0, bandwidth_fraction = 0, burst_length = 0, burst_gap = 0, burst_start = 0;
    std::string fm_rate, doppler = "0";
    float output_spacing = 1.0f, grid_offset = 0.0f;
    cli::Common common;
    cli::SceneOption scene;
};

// The number is padded to at least two digits and grows when needed: 7 gives _07.slc and 100 gives
// _100.slc. The buffer holds the suffix of any int. Callers pass either the full prefix, for the
// final path, or its last component, for the name in the working directory.
std::string burst_file(const std::string &prefix, int n)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.slc", n);
    return prefix + suffix;
}

// The number of burst files the processor reports in the closing line of
// its log; -1 when the log holds none.
int bursts_in_log(const std::string &text)
{
    // Searching from the end picks the last occurrence, which is the closing line.
    auto at = text.rfind(count_text);
    if (at == std::string::npos)
        return -1;
    // A label without a readable number after it counts as no report at all, so callers have a
    // single failure value to deal with.
    int n = -1;
    if (std::sscanf(text.c_str() + at + std::string(count_text).size(), "%d", &n) != 1)
        return -1;
    return n;
}

// The input line of each burst's output line 0, from the log: the first
// burst's ("line number of first line of first output burst in original
// SLC") and each burst's offset from it in output lines.
std::vector<float> first_input_lines(const std::string &text, int n, float spacing)
{
    // Every entry starts at 0, and n must not be negative because it becomes the vector's size.
    std::vector<float> lines(static_cast<size_t>(n), 0.0f);
    float first = 0.0f;
    const auto at = text.find(first_line_text);
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at + std::strlen(first_line_text), "%f", &first);
    // Each search starts one character past the previous match, so the k-th offset label in the
    // log belongs to burst k. This relies on the log listing the bursts in the order of their
    // numbers.
    size_t from = 0;
    for (int k = 0; k < n; ++k) {
        const auto b = text.find(offset_text, from);
        int off = 0;
        if (b != std::string::npos) {
            std::sscanf(text.c_str() + b + std::strlen(offset_text), "%d", &off);
            from = b + 1;
        }
        // The offset counts output lines and the first line counts input lines, so the offset is
        // scaled before they are added. With a first line of 12.5, an offset of 300 and a spacing
        // of 2, the result is 612.5.
        lines[static_cast<size_t>(k)] = first + static_cast<float>(off) * spacing;
    }
    return lines;
}

// Everything the user can get wrong is checked before out.open(). After the library call the log
// is the only source for what was written: its count is compared with the plan, its offsets go
// into the sidecars, and its text becomes the manifest that the next run with this prefix reads.
void run(const ExtractOptions &o)
{
    const std::string cmd = "extract-burst";
    // The comparison is negated so that NaN, for which every comparison is false, is refused along
    // with zero and negative values.
    auto positive = [&](float v, const std::string &option) {
        if (!(v > 0.0f) || !std::isfinite(v))
            cli::usage_error(cmd, option + " must be a positive number");
    };
    const cli::Input in = o.input.resolve(cmd, {.input_form = true});
    const int width = static_cast<int>(in.width()), lines = static_cast<int>(in.length());
    positive(o.prf, "--prf");
    positive(o.bandwidth_fraction, "--bandwidth-fraction");
    positive(o.burst_length, "--burst-length");
    // The gap may be zero or negative as long as the cycle stays positive: a length of 1500 with a
    // gap of -100 gives a cycle of 1400 lines.
    if (!std::isfinite(o.burst_gap))
        cli::usage_error(cmd, "--burst-gap must be a number");
    // The sum needs its own finiteness test, because two finite floats can still overflow when
    // added.
    float cycle = o.burst_length + o.burst_gap;
    if (!(cycle > 0.0f) || !std::isfinite(cycle))
        cli::usage_error(cmd, "the burst cycle --burst-length + --burst-gap must be positive");
    int k0;
    float bsl0;
    // Only the success of first_burst_start() matters here, as the plan and the processor both
    // receive the start line as the user gave it. The finiteness test comes first so that the
    // helper is not called with NaN or infinity.
    if (!std::isfinite(o.burst_start) || !varnolt::first_burst_start(o.burst_start, cycle, &k0, &bsl0))
        cli::usage_error(cmd, "--burst-start must be a line within 100000 burst cycles before the image");
    positive(o.output_spacing, "--output-spacing");
    // NaN fails this negated test too, so no separate finiteness check is needed.
    if (!(std::fabs(o.grid_offset) <= 50.0f))
        cli::usage_error(cmd, "--grid-offset must lie within -50 .. 50 lines");
    // Four is the number of coefficients of a cubic, c0 to c3.
    std::vector<float> ka = cli::parse_floats(cmd, "--fm-rate", o.fm_rate, 4);
    std::vector<float> dc = cli::parse_floats(cmd, "--doppler", o.doppler, 4);
    // The result is the index of the first offending range sample. Index 0 is an offence as well,
    // hence >= 0 and not > 0.
    if (int64_t i = cli::first_non_negative_fm_rate(ka, width); i >= 0)
        cli::usage_error(cmd, "the FM rate --fm-rate must be negative over the whole line (it is not at range sample " +
                                  std::to_string(i) + ")");
    if (o.prefix.empty())
        cli::usage_error(cmd, "--prefix must not be empty");
    // A prefix without a slash refers to the current directory and needs no check. The slash is
    // kept in dir, so that /iw1 tests "/" and not an empty path. stat() follows symbolic links, so
    // a link to a directory is accepted.
    auto slash = o.prefix.find_last_of('/');
    if (slash != std::string::npos) {
        std::string dir = o.prefix.substr(0, slash + 1);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            cli::usage_error(cmd, "the directory of --prefix, " + dir + ", does not exist");
    }
    // The processor gets only this last component as its prefix, and the directory part is put
    // back through the output paths and the log rename below.
    const std::string base = cli::last_component(o.prefix);
    if (base.empty())
        cli::usage_error(cmd, "--prefix must end in a name, not in '/'");

    // The bursts the processor will write: none is refused here.
    const cli::BurstPlan plan = cli::plan_bursts(width, lines, o.prf, o.bandwidth_fraction, o.burst_length, o.burst_gap,
                                                 o.burst_start, ka.data(), dc.data(), o.output_spacing);
    // Refusing here, before any output is opened, lets the message give the plan's reason.
    if (plan.known && plan.count == 0)
        cli::usage_error(cmd, "no burst fits in the image: " + plan.why_none);
    // The highest number has the longest suffix, so checking that one name covers the set. A
    // prefix of 504 characters plus the 7 of _01.slc just reaches 511.
    if (burst_file(o.prefix, std::max(plan.count, 1)).size() > 511)
        cli::usage_error(cmd, "--prefix is too long: burst file names are limited to 511 characters");

    // The burst files and their sidecars are one set, listed by the log
    // PREFIX.log beside them.
    cli::Outputs out(cmd, o.common);
    cli::Outputs::Manifest log;
    log.name = o.prefix + ".log";
    // With a start position of 0, rfind() can match only at the very beginning, which makes this a
    // test for "starts with".
    log.recognise = [](const std::string &text) { return text.rfind(log_start, 0) == 0; };
    // The names are rebuilt from the count in the log, without a directory. A log without a count
    // gives -1, the loop does not run and the list is empty. The base name is captured by value,
    // so the function does not depend on run()'s local variable.
    log.members = [base](const std::string &text) {
        std::vector<std::string> names;
        for (int n = 1; n <= bursts_in_log(text); ++n)
            names.push_back(burst_file(base, n));
        return names;
    };
    out.set(o.prefix, log, true);
    // Each member pairs its final path with the name the processor will write. They are added in
    // burst order, which lets describe() below address burst k + 1 as member k.
    for (int n = 1; n <= plan.count; ++n)
        out.add_member(burst_file(o.prefix, n), burst_file(base, n));
    // The check follows the loop so that the whole set of outputs is known when it is compared
    // with the input.
    out.check({in.data});

    out.open();
    const std::string input = out.input_for_library(in.data);
    // The processor was told only the base name, so its log would name that. For the prefix
    // out/iw1 the line ending in "iw1" is changed to end in "out/iw1". The newline in the search
    // text ties the match to the end of the line.
    out.add_rename(prefix_line + base + "\n", prefix_line + o.prefix + "\n");
    out.call([&] {
        extract_burst(input.c_str(), base.c_str(), width, lines, o.prf, o.bandwidth_fraction, o.burst_length,
                      o.burst_gap, o.burst_start, ka.data(), dc.data(), o.output_spacing, o.grid_offset, in.byteorder(),
                      in.image_offset(), in.line_offset());
    });

    // The processor reports how many burst files it wrote, numbered from
    // 01 without gaps.
    const std::string text = out.read_workdir_file(log_name);
    // A log without a closing line gives -1, which passes the zero test and is then caught as a
    // mismatch with the plan.
    const int n = bursts_in_log(text);
    if (n == 0)
        out.fail("no burst was extracted (see the log lines above)");
    // The members were registered from the plan, so a different count would leave sidecars and
    // files out of step. From here on n equals plan.count.
    if (n != plan.count)
        out.fail("the processor reports " + std::to_string(n) + " burst files, where " + std::to_string(plan.count) +
                 " were expected; nothing was kept");
    const std::vector<float> first = first_input_lines(text, n, o.output_spacing);
    // Members are indexed from 0, while the BURST field counts from 1 like the file names.
    for (int k = 0; k < n; ++k)
        out.describe(static_cast<size_t>(k), width, cli::SampleType::cfloat32,
                     cli::made_by(cmd, {{"INPUT", in.name},
                                        {"BURST", std::to_string(k + 1)},
                                        {"FIRST_INPUT_LINE", cli::number_text(first[static_cast<size_t>(k)])},
                                        {"OUTPUT_SPACING", cli::number_text(o.output_spacing)},
                                        {"PRF", cli::number_text(o.prf)},
                                        {"BANDWIDTH_FRACTION", cli::number_text(o.bandwidth_fraction)},
                                        {"BURST_LENGTH", cli::number_text(o.burst_length)},
                                        {"BURST_GAP", cli::number_text(o.burst_gap)},
                                        {"BURST_START", cli::number_text(o.burst_start)},
                                        {"FM_RATE", cli::numbers_text(ka)},
                                        {"DOPPLER", cli::numbers_text(dc)},
                                        {"GRID_OFFSET", cli::number_text(o.grid_offset)}}));
    // The renamed text is what a later run passes to the recognise and members functions above, so
    // it has to keep its opening and its count line.
    out.manifest(cli::rename_all(text, out.renames()));
    out.commit();
    // The names are printed after the commit, so a script reading standard output sees only files
    // that are in place.
    for (int k = 1; k <= n; ++k)
        std::printf("%s\n", burst_file(o.prefix, k).c_str());
}

} // namespace

void add_extract_burst(CLI::App &app)
{
    // The parser keeps references to these fields and fills them after this function has returned.
    // The callback's copy of the shared pointer keeps them alive until then.
    auto o = std::make_shared<ExtractOptions>();
    auto *sub = app.add_subcommand(
        "extract-burst",
        "Cut a full-aperture burst-mode SLC into its bursts: every burst whose data block lies wholly in the image "
        "is deramped, azimuth filtered to its own Doppler band, resampled onto an output line grid common to all "
        "bursts and written as PREFIX_01.slc, PREFIX_02.slc, ... (complex float32, --width samples per line). "
        "The names of the files written are listed on standard output; the processor's log is kept as PREFIX.log "
        "beside them. The set appears whole when the run succeeds: burst files of an earlier run of the same "
        "prefix that it does not write again are removed (those its PREFIX.log lists). A run in which no burst "
        "fits in the image is refused.");
    o->input.add(sub, "-i,--input", "Input SLC (complex float32 lines of --width samples, or a raw VRT of one)", true,
                 true);
    sub->add_option("-p,--prefix", o->prefix, "Prefix of the burst files: PREFIX_01.slc, PREFIX_02.slc, ...")
        ->required();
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
                    "Azimuth FM rate c0,c1,c2,c3 [Hz/s], cubic in the range sample index, negative over the line; "
                    "trailing coefficients may be left out (0)")
        ->required();
    sub->add_option("--doppler", o->doppler,
                    "Doppler centroid c0,c1,c2,c3 [Hz], cubic in the range sample index; trailing coefficients may be "
                    "left out (default 0)");
    // This option and --grid-offset are not required, so the defaults in ExtractOptions hold when
    // they are left out.
    sub->add_option("--output-spacing", o->output_spacing,
                    "Spacing of the output lines [input lines] (default 1: the input line spacing)");
    sub->add_option("--grid-offset", o->grid_offset,
                    "Shift of the output line grid common to all bursts [input lines], -50 .. 50 (default 0)");
    o->common.add(sub);
    // The scene option works on the input's option and scene fields, so the input must have been
    // added first.
    o->scene.add(
        sub, "the input's raster and geometry, --prf, --bandwidth-fraction, the burst timing, --fm-rate and --doppler",
        o->input.option, &o->input.scene, cli::burst_timing());
    cli::finish_help(sub, "varnolt extract-burst -i iw1.slc -p iw1_burst --prf 486.49 --bandwidth-fraction 0.67 "
                          "--burst-length 1500 --burst-gap 0 --burst-start 20 --fm-rate -2300,0.05");
    // The scene values have to be in place before run() reads and checks the options.
    sub->callback([o]() {
        o->scene.apply("extract-burst");
        run(*o);
    });
}
