// varnolt offsets: measure the offsets of a secondary SLC against a
// reference on a grid of windows and fit resamp's polynomials to them; the
// result file feeds varnolt resamp --offsets.
#include "common.hpp"
#include "offsets_png.hpp"
#include "offsets_result.hpp"
#include "outputs.hpp"

#include "varnolt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace result = cli::offsets_result;

// Measures offsets in one or two passes of the library's offsets function and writes the fitted
// polynomials as JSON, with residual files and a PNG on request. add_offsets binds the options and
// its callback starts run, which resolves both images, settles the window, search, grid and term
// count, and fills a result::Pass. In complex mode a coarse amplitude pass normally goes first and
// its fit replaces the starting polynomials of the fine pass. Both passes live in one
// result::Result, which measure fills and the writers then read. Outputs are registered and
// checked before open() and committed last.
const std::string cmd = "offsets";

// Option values as typed. Sizes written N or RGxAZ stay text until parse_pair reads them, and
// cli::unset marks numbers to be found elsewhere. The doubles are narrowed to float in run, as the
// library takes floats.
struct OffsetsOptions {
    std::string reference, secondary, output, png;
    int64_t reference_width = cli::unset, reference_length = cli::unset;
    int64_t secondary_width = cli::unset, secondary_length = cli::unset;
    bool big_endian = false;
    int64_t image_offset = cli::unset, line_offset = cli::unset;
    std::string mode = "amplitude", window = "64", search = "8", coarse_search, grid;
    double snr_min = 4.0, coh_min = 0.0, nsigma = 3.0, azimuth_origin = 0.0;
    int nterms = 0;
    std::string initial_offset, initial_range_poly, initial_azimuth_poly, initial;
    std::vector<std::string> residual_files;
    bool verbose = false;
    cli::Common common;
    // Options whose default depends on others.
    CLI::Option *coh_option = nullptr, *nterms_option = nullptr, *origin_option = nullptr, *coarse_option = nullptr;
};

// A range and an azimuth value.
struct Pair {
    int rg = 0, az = 0;
};

std::string pair_text(Pair p) { return std::to_string(p.rg) + " x " + std::to_string(p.az); }

// "N" (both) or "RGxAZ": positive integers.
Pair parse_pair(const std::string &option, const std::string &text, int least)
{
    // Captures the option and the whole text, so that an error in either half quotes what was
    // typed. The end pointer refuses trailing text, which also catches a second 'x' as in
    // "64x32x8".
    auto number = [&](const std::string &t, int &v) {
        char *end = nullptr;
        errno = 0;
        const long x = std::strtol(t.c_str(), &end, 10);
        if (t.empty() || end == t.c_str() || *end != '\0' || errno == ERANGE || x < least || x > INT_MAX)
            cli::usage_error(cmd, option + " '" + text + "' is not N or RGxAZ with integers of at least " +
                                      std::to_string(least));
        v = static_cast<int>(x);
    };
    Pair p;
    const size_t x = text.find('x');
    // "64x32" gives rg = 64 and az = 32. Without an 'x' the position is npos and substr returns
    // the whole text, so "64" sets both. "64x" leaves an empty second half and is refused.
    number(text.substr(0, x), p.rg);
    if (x == std::string::npos)
        p.az = p.rg;
    else
        number(text.substr(x + 1), p.az);
    return p;
}

// The terms of resamp's polynomials that a grid of windows determines: a
// polynomial of degree d needs d + 1 windows in each direction.
int largest_nterms(Pair grid)
{
    // The shorter direction decides: a grid of 5 x 2 windows has n = 2 and gets the 3 terms of a
    // plane, however many windows lie along range.
    const int n = std::min(grid.rg, grid.az);
    return n >= 4 ? 10 : n == 3 ? 6 : n == 2 ? 3 : 1;
}

// The reverse of largest_nterms: the windows each direction needs for 1, 3, 6 or 10 terms. A new
// term count has to be added to both.
int grid_needed(int nterms) { return nterms == 1 ? 1 : nterms == 3 ? 2 : nterms == 6 ? 3 : 4; }

// run calls this for its check and drops the result; the plain casts to int in measure rely on
// those calls.
int int_size(const cli::Input &in, int64_t v, const char *unit)
{
    if (v > INT_MAX)
        cli::usage_error(cmd, in.label() + " has " + std::to_string(v) + " " + unit + ", more than " +
                                  std::to_string(INT_MAX));
    return static_cast<int>(v);
}

// The test follows the narrowing because a double such as 1e40 is finite while its float is not.
float finite_float(const std::string &option, double v)
{
    const float f = static_cast<float>(v);
    if (!std::isfinite(f))
        cli::usage_error(cmd, option + " must be a finite number");
    return f;
}

// The window and its search lie in both images.
void require_span(const cli::Input &ref, const cli::Input &sec, Pair w, Pair s, const std::string &search_option)
{
    // The search widens the window on both sides: window 64 with search 8 spans 64 + 2 * 8 = 80.
    // The reference has to hold just the window and the secondary the whole span, so with 70
    // samples per line the first test passes and the second fails. 64-bit sums keep large values
    // from overflowing.
    const int64_t x = static_cast<int64_t>(w.rg) + 2 * static_cast<int64_t>(s.rg);
    const int64_t y = static_cast<int64_t>(w.az) + 2 * static_cast<int64_t>(s.az);
    const std::string what = "--window " + std::to_string(w.rg) + "x" + std::to_string(w.az) + " with " +
                             search_option + " " + std::to_string(s.rg) + "x" + std::to_string(s.az) + " spans " +
                             std::to_string(x) + " x " + std::to_string(y) + " samples, more than the ";
    if (w.rg > ref.width())
        cli::usage_error(cmd, "--window " + std::to_string(w.rg) + "x" + std::to_string(w.az) + " is more than the " +
                                  std::to_string(ref.width()) + " samples per line of " + ref.label());
    if (w.az > ref.length())
        cli::usage_error(cmd, "--window " + std::to_string(w.rg) + "x" + std::to_string(w.az) + " is more than the " +
                                  std::to_string(ref.length()) + " lines of " + ref.label());
    if (x > sec.width())
        cli::usage_error(cmd, what + std::to_string(sec.width()) + " samples per line of " + sec.label());
    if (y > sec.length())
        cli::usage_error(cmd, what + std::to_string(sec.length()) + " lines of " + sec.label());
}

// The initial offsets: a whole-image shift, polynomials, or an earlier
// result; where they came from.
struct Initial {
    // Index 0 is the constant term, so ten zeros mean no initial offset. Both vectors must hold
    // ten values at most, since run copies them whole into the pass.
    std::vector<float> rg = std::vector<float>(10, 0.0f), az = std::vector<float>(10, 0.0f);
    // Stays empty for the other sources, which leaves the origin to --azimuth-origin.
    std::optional<double> origin; // an earlier result's azimuth origin
    std::string from = "none";
};

// Returns the starting polynomials from at most one source, or zeros if none is given. Values are
// tested as floats, the type in which the pass keeps them.
Initial initial_offsets(const OffsetsOptions &o)
{
    Initial in;
    const bool shift = !o.initial_offset.empty(),
               poly = !o.initial_range_poly.empty() || !o.initial_azimuth_poly.empty(), file = !o.initial.empty();
    // The flags add up as 0 or 1. The two polynomial options count as one source and may be given
    // together or singly.
    if (shift + poly + file > 1)
        cli::usage_error(cmd, "--initial-offset, --initial-range-poly/--initial-azimuth-poly and --initial exclude "
                              "each other");
    auto finite = [](const std::string &option, const std::vector<float> &v) {
        for (float x : v)
            if (!std::isfinite(x))
                cli::usage_error(cmd, option + ": every coefficient must be a finite number");
    };
    if (shift) {
        const std::vector<float> v = cli::parse_floats(cmd, "--initial-offset", o.initial_offset, 2);
        finite("--initial-offset", v);
        // A lone number shows by its missing comma, not by the length of v, from which two values
        // are read below.
        if (o.initial_offset.find(',') == std::string::npos)
            cli::usage_error(cmd, "--initial-offset takes RG,AZ: the range and the azimuth offset");
        in.rg[0] = v[0];
        in.az[0] = v[1];
        in.from = "--initial-offset";
    } else if (poly) {
        // A polynomial that is not given keeps its ten zeros, so one direction can be seeded
        // alone.
        if (!o.initial_range_poly.empty())
            in.rg = cli::parse_floats(cmd, "--initial-range-poly", o.initial_range_poly, 10);
        if (!o.initial_azimuth_poly.empty())
            in.az = cli::parse_floats(cmd, "--initial-azimuth-poly", o.initial_azimuth_poly, 10);
        finite("--initial-range-poly", in.rg);
        finite("--initial-azimuth-poly", in.az);
        in.from = "--initial-range-poly, --initial-azimuth-poly";
    } else if (file) {
        cli::require_input_file(cmd, o.initial, "--initial");
        result::Offsets r;
        std::string why;
        if (!result::read(o.initial, r, why))
            cli::usage_error(cmd, "--initial " + o.initial + " " + why);
        // The result file holds doubles, so the finite test has to come after this narrowing.
        for (int k = 0; k < 10; ++k) {
            in.rg[k] = static_cast<float>(r.rgcoef[k]);
            in.az[k] = static_cast<float>(r.azcoef[k]);
        }
        finite("--initial " + o.initial, in.rg);
        finite("--initial " + o.initial, in.az);
        // The polynomials hold only for the origin they were fitted with, so it travels with them.
        in.origin = r.azpos_off;
        in.from = o.initial;
    }
    return in;
}

// The library call of one pass.
void measure(const cli::Input &ref, const cli::Input &sec, const std::string &rgfile, const std::string &azfile,
             result::Pass &p, float azpos_off, bool verbose)
{
    // The library writes its window table into this storage, one entry per grid cell, so it must
    // have its full size before the call. The first factor is widened so that the product is not
    // computed in int.
    p.windows.assign(static_cast<size_t>(p.grid_rg) * p.grid_az, offsets_window{});
    // Results come back through p.windows and p.fit. Byte order and offsets are passed for the
    // secondary alone; the reference is resolved without an input form. The name "fake" stands for
    // a residual file that is not wanted.
    offsets(ref.data.c_str(), sec.data.c_str(), rgfile.c_str(), azfile.c_str(), static_cast<int>(ref.width()),
            static_cast<int>(ref.length()), static_cast<int>(sec.width()), static_cast<int>(sec.length()), p.window_rg,
            p.window_az, p.search_rg, p.search_az, p.grid_rg, p.grid_az, p.rgcoef0.data(), p.azcoef0.data(), azpos_off,
            p.coherent ? 1 : 0, p.snr_min, p.coh_min, p.nsigma, p.nterms, sec.byteorder(), sec.image_offset(),
            sec.line_offset(), p.windows.data(), &p.fit, verbose ? 1 : 0);
}

void announce(const char *what, const result::Pass &p)
{
    std::printf("%s: %s, windows %s, search %s, grid %s, %d terms\n", what,
                p.coherent ? "complex samples" : "amplitudes", pair_text({p.window_rg, p.window_az}).c_str(),
                pair_text({p.search_rg, p.search_az}).c_str(), pair_text({p.grid_rg, p.grid_az}).c_str(), p.nterms);
    // Flushed so that the line appears before a long pass starts.
    std::fflush(stdout);
}

// Order matters here: the grid depends on the window, the term count on the grid, the coarse pass
// on the finished fine settings, and the library call on all of them.
void run(const OffsetsOptions &o)
{
    cli::Stated rs;
    rs.width = o.reference_width;
    rs.length = o.reference_length;
    rs.width_option = "--reference-width";
    rs.length_option = "--reference-length";
    const cli::Input ref = cli::resolve_input(cmd, "reference image", o.reference, rs, {});
    cli::Stated ss;
    ss.width = o.secondary_width;
    ss.length = o.secondary_length;
    ss.width_option = "--secondary-width";
    ss.length_option = "--secondary-length";
    ss.big_endian = o.big_endian;
    ss.image_offset = o.image_offset;
    ss.line_offset = o.line_offset;
    const cli::Input sec = cli::resolve_input(cmd, "secondary image", o.secondary, ss, {.input_form = true});
    // The four results are dropped; these calls refuse sizes that would not fit the library's int
    // arguments.
    int_size(ref, ref.width(), "samples per line");
    int_size(ref, ref.length(), "lines");
    int_size(sec, sec.width(), "samples per line");
    int_size(sec, sec.length(), "lines");

    const bool coherent = o.mode == "complex";
    const Pair window = parse_pair("--window", o.window, 4);
    const Pair search = parse_pair("--search", o.search, 1);
    // The coarse pass: amplitudes over a wider search, before complex samples.
    std::optional<Pair> coarse_search;
    if (o.coarse_option->count() > 0 && !coherent)
        cli::usage_error(cmd, "--coarse-search is for --mode complex (a coarse amplitude pass before it)");
    if (coherent) {
        // With the default search of 8 the coarse search is 32 x 32, giving a span of 64 + 2 * 32
        // = 128 with the default window. The text "0" is handled apart because parse_pair would
        // refuse it; coarse_search then stays empty and no coarse pass runs.
        if (o.coarse_option->count() == 0)
            coarse_search = Pair{4 * search.rg, 4 * search.az};
        else if (o.coarse_search != "0")
            coarse_search = parse_pair("--coarse-search", o.coarse_search, 1);
    }
    // The grid: one window per window size along each direction (at most
    // 64), unless given.
    if (o.nterms_option->count() > 0 && o.nterms != 1 && o.nterms != 3 && o.nterms != 6 && o.nterms != 10)
        cli::usage_error(cmd, "--nterms must be 1, 3, 6 or 10, got " + std::to_string(o.nterms));
    Pair grid;
    if (!o.grid.empty()) {
        grid = parse_pair("--grid", o.grid, 1);
    } else {
        // A requested term count raises the lower bound of the default grid, so that --nterms 10
        // also works on a small image.
        const int need = o.nterms_option->count() > 0 ? grid_needed(o.nterms) : 1;
        auto along = [&](int64_t size, int w) {
            // 5000 samples with window 64 give 78, cut to 64 windows; 1000 give 15. 200 samples
            // give 3, which --nterms 10 raises to 4. The outer minimum keeps the count within the
            // image size, and need is at least 1, so the grid is never empty.
            return static_cast<int>(std::min<int64_t>(size, std::max<int64_t>(need, std::min<int64_t>(64, size / w))));
        };
        grid = {along(ref.width(), window.rg), along(ref.length(), window.az)};
    }
    if (grid.rg > ref.width())
        cli::usage_error(cmd, "--grid " + o.grid + ": " + std::to_string(grid.rg) +
                                  " windows along a line, more than the " + std::to_string(ref.width()) +
                                  " samples per line of " + ref.label());
    if (grid.az > ref.length())
        cli::usage_error(cmd, "--grid " + o.grid + ": " + std::to_string(grid.az) + " rows of windows, more than the " +
                                  std::to_string(ref.length()) + " lines of " + ref.label());
    // A default count always passes the next test, since it is derived from the same grid; that
    // test is for a given --nterms, such as 10 on a 3 x 3 grid.
    const int nterms = o.nterms_option->count() > 0 ? o.nterms : largest_nterms(grid);
    if (grid_needed(nterms) > std::min(grid.rg, grid.az))
        cli::usage_error(cmd, "--nterms " + std::to_string(nterms) + " needs a grid of at least " +
                                  pair_text({grid_needed(nterms), grid_needed(nterms)}) + " windows, got " +
                                  pair_text(grid));

    const float snr_min = finite_float("--snr-min", o.snr_min);
    // The default depends on the mode, so the option's count decides and not its value: an
    // explicit 0 must remain 0.
    const float coh_min = o.coh_option->count() > 0 ? static_cast<float>(o.coh_min) : coherent ? 0.3f : 0.1f;
    const float nsigma = finite_float("--nsigma", o.nsigma);
    if (snr_min < 0.0f)
        cli::usage_error(cmd, "--snr-min must be at least 0");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(coh_min >= 0.0f && coh_min <= 1.0f))
        cli::usage_error(cmd, "--coherence-min must lie within 0 .. 1");
    if (nsigma < 0.0f)
        cli::usage_error(cmd, "--nsigma must be at least 0");

    const Initial initial = initial_offsets(o);
    // An earlier result's origin wins over --azimuth-origin. If both are given they must agree as
    // floats, the precision handed to the library, so a difference lost in rounding is not an
    // error.
    double origin = initial.origin.value_or(o.azimuth_origin);
    if (initial.origin && o.origin_option->count() > 0 &&
        static_cast<float>(o.azimuth_origin) != static_cast<float>(*initial.origin))
        cli::usage_error(cmd, "--azimuth-origin " + cli::number_text(static_cast<float>(o.azimuth_origin)) +
                                  " differs from the azimuth origin " +
                                  cli::number_text(static_cast<float>(*initial.origin)) + " of --initial " + o.initial +
                                  ", to which its polynomials refer");
    const float azpos_off = finite_float("--azimuth-origin", origin);
    require_span(ref, sec, window, search, "--search");
    // The wider coarse span needs its own test: an image can hold the fine search and still be too
    // small for this one.
    if (coarse_search)
        require_span(ref, sec, window, *coarse_search, "--coarse-search");

    // The passes.
    result::Result r;
    r.reference = {ref.name, ref.width(), ref.length()};
    r.secondary = {sec.name, sec.width(), sec.length()};
    r.azpos_off = azpos_off;
    // A reference into r, so what measure later stores in fine is what result::text writes.
    result::Pass &fine = r.pass;
    fine.coherent = coherent;
    fine.window_rg = window.rg;
    fine.window_az = window.az;
    fine.search_rg = search.rg;
    fine.search_az = search.az;
    fine.grid_rg = grid.rg;
    fine.grid_az = grid.az;
    fine.snr_min = snr_min;
    fine.coh_min = coh_min;
    fine.nsigma = nsigma;
    fine.nterms = nterms;
    std::copy(initial.rg.begin(), initial.rg.end(), fine.rgcoef0.begin());
    std::copy(initial.az.begin(), initial.az.end(), fine.azcoef0.begin());
    fine.initial = initial.from;
    if (coarse_search) {
        // Half the windows in each direction, a plane at most (and no more
        // terms than the fine fit): all it must do is bring every window
        // within the fine search.
        result::Pass c = fine;
        c.coherent = false;
        c.search_rg = coarse_search->rg;
        c.search_az = coarse_search->az;
        // Half, rounded up, but not below 2 where the grid has 2, since a plane needs two windows
        // per direction. 15 becomes 8, 3 and 2 become 2, and 1 stays 1.
        c.grid_rg = std::max(std::min(grid.rg, 2), (grid.rg + 1) / 2);
        c.grid_az = std::max(std::min(grid.az, 2), (grid.az + 1) / 2);
        // This pass correlates amplitudes, so it takes the amplitude default and not the 0.3 that
        // fine has in complex mode. A given --coherence-min applies to both passes.
        c.coh_min = o.coh_option->count() > 0 ? coh_min : 0.1f;
        // A cubic fine fit on 15 x 15 windows has 10 terms and a coarse grid of 8 x 8, giving 3.
        // On a 15 x 1 grid the coarse grid is 8 x 1 and a constant remains.
        c.nterms = std::min({3, nterms, largest_nterms({c.grid_rg, c.grid_az})});
        r.coarse = c;
        // Set after the copy, so the coarse pass still records where its own start came from.
        fine.initial = "coarse pass";
    }

    if (!o.residual_files.empty() && o.residual_files.size() != 2)
        cli::usage_error(cmd, "--residual-files takes two names: the range and the azimuth residual file");
    cli::Outputs out(cmd, o.common);
    // The JSON and PNG files are added with false and get no describe() call below, unlike the
    // residual rasters.
    const size_t json = out.add(o.output, false);
    std::optional<size_t> rgf, azf;
    if (!o.residual_files.empty()) {
        rgf = out.add(o.residual_files[0]);
        azf = out.add(o.residual_files[1]);
        // The result records the names as the user gave them, not those that for_library returns.
        r.rgfile = o.residual_files[0];
        r.azfile = o.residual_files[1];
    }
    std::optional<size_t> png;
    if (!o.png.empty())
        png = out.add(o.png, false);
    // An image's name and its data can be different files, as with a VRT, so both are listed for
    // the check against the outputs, along with the --initial file.
    std::vector<std::string> inputs{ref.name, ref.data, sec.name, sec.data};
    if (!o.initial.empty())
        inputs.push_back(o.initial);
    out.check(inputs);

    out.open();
    // "fake" tells measure's library call that no residual file is wanted.
    const std::string rgname = rgf ? out.for_library(*rgf) : "fake", azname = azf ? out.for_library(*azf) : "fake";
    const std::string json_file = out.for_library(json), png_file = png ? out.for_library(*png) : "";
    out.call([&] {
        if (r.coarse) {
            announce("coarse pass", *r.coarse);
            // The coarse residuals are not kept, even when --residual-files is given; those files
            // come from the fine pass.
            measure(ref, sec, "fake", "fake", *r.coarse, azpos_off, o.verbose);
            for (int k = 0; k < 10; ++k) {
                // Must happen before the fine call, which reads these as its starting offsets. The
                // user's initial polynomials are overwritten but not lost, since the coarse pass
                // began from them.
                fine.rgcoef0[k] = static_cast<float>(r.coarse->fit.rgcoef[k]);
                fine.azcoef0[k] = static_cast<float>(r.coarse->fit.azcoef[k]);
            }
        }
        announce(r.coarse ? "fine pass" : "offsets", fine);
        measure(ref, sec, rgname, azname, fine, azpos_off, o.verbose);
        std::ofstream f(json_file, std::ios::binary | std::ios::trunc);
        // Composed after the passes, when the fits and window tables are filled.
        f << result::text(r, o.output);
        // Closed before the test, because a write error may show only when buffered text is
        // flushed.
        f.close();
        if (!f) {
            std::fprintf(stderr, "varnolt %s: error: cannot write %s: %s\n", cmd.c_str(), json_file.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        if (png) {
            const std::string why =
                quicklook::write_png(png_file, cli::offsets_png::figure(fine, ref.width(), ref.length()));
            if (!why.empty()) {
                std::fprintf(stderr, "varnolt %s: error: cannot write %s: %s\n", cmd.c_str(), png_file.c_str(),
                             why.c_str());
                std::exit(1);
            }
        }
    });
    // The residual rasters have the reference's width, one float per sample, and each sidecar
    // names the images and the result file they belong to.
    if (rgf) {
        const char *what[2] = {"range residual [samples of the secondary]",
                               "azimuth residual [lines of the secondary]"};
        for (int k = 0; k < 2; ++k)
            out.describe(
                k == 0 ? *rgf : *azf, ref.width(), cli::SampleType::float32,
                cli::made_by(
                    cmd,
                    {{"REFERENCE", ref.name}, {"SECONDARY", sec.name}, {"RESULT", o.output}, {"OFFSET", what[k]}}));
    }
    // Reached only if the call went through; the error exits inside it leave before this point.
    out.commit();
}

const char *description =
    "Measure the offsets of a secondary SLC against a reference SLC and fit the polynomials of varnolt resamp to "
    "them: windows on a grid over the overlap of the two images are correlated (their amplitudes, or their complex "
    "samples), the windows that cannot be trusted are rejected (missing samples, no clear peak, low snr or "
    "coherence, then iteratively by their residual against the fit), and resamp's ten-term range and azimuth "
    "polynomials (or their first 1, 3 or 6 terms) are fitted by least squares. The result is a JSON file that "
    "varnolt resamp --offsets reads.";

// The order c0 to c9 is that of the coefficient arrays: with c0 = 2.5, c1 = 0.001 and the rest 0,
// reference sample 1000 has the offset 3.5 and matches secondary sample 1003.5.
const char *footer =
    "Offsets follow resamp: reference sample x of line i matches secondary sample x + rgoff, line i + azoff, with\n"
    "each offset c0 + c1*x + c2*y + c3*x*y + c4*x^2 + c5*y^2 + c6*x*y^2 + c7*x^2*y + c8*x^3 + c9*y^3\n"
    "in x = reference sample and y = i - AZIMUTH_ORIGIN [samples and lines of the secondary].\n"
    "With --mode complex a coarse pass correlates the amplitudes over --coarse-search first, on half the grid in\n"
    "each direction, and its fit (a plane at most) seeds the complex pass. The result file (format \"varnolt\n"
    "offsets\", version 1; docs/offsets.md) holds rgcoef and azcoef (ten numbers each, in double; resamp takes them\n"
    "rounded to float), azpos_off, nterms, the fit's figures (windows of each kind, each fit's rejections, rms and\n"
    "robust sigma of the kept windows' residuals), the parameters, the coarse pass, the table of windows and the\n"
    "names of the residual files. Counts of every step are printed on standard output.\n";

} // namespace

void add_offsets(CLI::App &app)
{
    // Shared so that the fields CLI11 writes to, and the options run reads, outlive this function;
    // the callback holds a copy of the pointer.
    auto o = std::make_shared<OffsetsOptions>();
    auto *sub = app.add_subcommand("offsets", description);
    sub->footer(footer);
    sub->add_option("-i,--reference", o->reference, "Reference SLC (complex float32, plain; or a raw VRT of one)")
        ->required();
    sub->add_option("-s,--secondary", o->secondary,
                    "Secondary SLC (complex float32, in an input form; or a raw VRT of one)")
        ->required();
    sub->add_option("-o,--output", o->output, "Result file, JSON (replaced when the call succeeds)")->required();
    sub->add_option("--reference-width", o->reference_width,
                    "Samples per reference line [samples]; default: from its sidecar (NAME.vrt, NAME.hdr)");
    sub->add_option("--reference-length", o->reference_length,
                    "Reference lines to use [lines]; default: every line of the reference");
    sub->add_option("--secondary-width", o->secondary_width,
                    "Samples per secondary line [samples]; default: from its sidecar");
    sub->add_option("--secondary-length", o->secondary_length,
                    "Secondary lines to use [lines]; default: every line of the secondary");
    sub->add_flag("--big-endian", o->big_endian,
                  "The secondary's samples are stored big-endian; default: its sidecar's");
    // The check applies to typed values, so cli::unset can remain as the mark for an offset not
    // given.
    sub->add_option("--image-offset", o->image_offset,
                    "Bytes before the secondary's first line [bytes]; default: its sidecar's, else 0")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--line-offset", o->line_offset,
                    "Bytes from the start of one secondary line to the next [bytes]; default: its sidecar's, else "
                    "one line")
        ->check(CLI::NonNegativeNumber);
    // IsMember limits the text to these two, so run can compare with "complex" and take the rest
    // as amplitude.
    sub->add_option("--mode", o->mode,
                    "amplitude: correlate the detected amplitudes (robust; default); complex: correlate the complex "
                    "samples after a coarse amplitude pass, the precise mode for coherent pairs whose fringes are "
                    "slow across a window")
        ->check(CLI::IsMember({"amplitude", "complex"}));
    // The default in this help text repeats the initial value in OffsetsOptions and has to be
    // changed along with it; the same goes for the other defaults named below.
    sub->add_option("--window", o->window,
                    "Window size, N or RGxAZ [reference samples x lines], at least 4 (default 64)");
    sub->add_option("--search", o->search,
                    "Search range: the offsets may differ from the initial ones by up to +-N samples and lines, N or "
                    "RGxAZ (default 8)");
    // The option object is kept because giving --coarse-search at all is an error in amplitude
    // mode, and leaving it out in complex mode selects a default derived from --search.
    o->coarse_option = sub->add_option("--coarse-search", o->coarse_search,
                                       "Search range of the coarse amplitude pass of --mode complex, N or RGxAZ; 0: "
                                       "no coarse pass (default 4 x --search)");
    sub->add_option("--grid", o->grid,
                    "Windows along range and azimuth, N or RGxAZ, spread evenly over the overlap; default: the "
                    "image's size over the window's, at most 64, per direction");
    o->nterms_option = sub->add_option("--nterms", o->nterms,
                                       "Terms fitted: 1 (constant), 3 (plane), 6 (quadratic) or 10 (cubic); a "
                                       "polynomial of degree d needs d + 1 windows per direction; default: the "
                                       "largest the grid holds");
    sub->add_option("--snr-min", o->snr_min,
                    "Windows whose correlation peak over its mean is below are rejected; 0: no test (default 4)");
    o->coh_option = sub->add_option("--coherence-min", o->coh_min,
                                    "Windows whose coherence at the peak is below are rejected, 0 .. 1; 0: no test "
                                    "(default 0.3 for complex samples, 0.1 for amplitudes and the coarse pass)");
    sub->add_option("--nsigma", o->nsigma,
                    "Windows whose residual exceeds this many robust sigmas are rejected, fit after fit; 0: no such "
                    "test (default 3)");
    sub->add_option("--initial-offset", o->initial_offset,
                    "Initial offsets: a whole-image shift RG,AZ [samples, lines of the secondary]; default 0,0");
    sub->add_option("--initial-range-poly", o->initial_range_poly,
                    "Initial range offset polynomial, up to ten coefficients in resamp's order [samples]");
    sub->add_option("--initial-azimuth-poly", o->initial_azimuth_poly,
                    "Initial azimuth offset polynomial, up to ten coefficients in resamp's order [lines]");
    sub->add_option("--initial", o->initial, "Initial offsets: the polynomials of an earlier result file");
    // Kept so that run can tell an explicit 0, which must agree with the origin of --initial, from
    // the default 0, which gives way to it.
    o->origin_option = sub->add_option("--azimuth-origin", o->azimuth_origin,
                                       "Reference line at which the polynomials' y is 0 [lines]; default: that of "
                                       "--initial, else 0");
    // Two names are expected at a time; run checks the total again before it indexes them.
    sub->add_option("--residual-files", o->residual_files,
                    "RG AZ: also write what the polynomials leave out as resamp's two offset files (float32, the "
                    "reference's size; bilinear between the kept windows' residuals)")
        ->expected(2);
    sub->add_option("--png", o->png,
                    "Also a quick-look PNG of the windows: range and azimuth offsets and residuals, one cell per "
                    "window (grey: not measured; a cross: rejected)");
    sub->add_flag("-v,--verbose", o->verbose, "Echo the library's parameters");
    o->common.add(sub);
    cli::finish_help(sub, "varnolt offsets -i ref.slc -s sec.slc -o offsets.json && varnolt resamp -i sec.slc -o "
                          "sec_coreg.slc --reference ref.slc --prf 1717.13 --offsets offsets.json");
    sub->callback([o]() { run(*o); });
}
