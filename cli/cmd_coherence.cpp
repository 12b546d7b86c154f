// varnolt coherence: the coherence of two complex images over sliding or
// decimated windows.
#include "common.hpp"
#include "outputs.hpp"
#include "products.hpp"
#include "scene.hpp"

#include "varnolt.h"

namespace {

// The parsed command line of one call. CLI11 writes into these fields while parsing, so the object
// has to stay at one address from add_coherence until the callback has run.
struct CoherenceOptions {
    cli::PairOptions pair;
    std::string output;
    int range_window = 5, azimuth_window = 5;
    bool decimate = false;
    cli::Common common;
    cli::SceneOption scene;
};

// Checks the options that need no file first, then resolves the pair, checks the windows against
// the image size, and hands the description of the product together with the library call to
// write_pair_product.
void run(const CoherenceOptions &o)
{
    const std::string cmd = "coherence";
    if (o.range_window < 1 || o.azimuth_window < 1)
        cli::usage_error(cmd, "--range-window and --azimuth-window must be at least 1");
    // An even window has no middle sample: 5 reaches two samples to either side, 4 cannot be split
    // evenly. Decimated windows lie side by side and need no centre, so they may be even.
    if (!o.decimate && (o.range_window % 2 == 0 || o.azimuth_window % 2 == 0))
        cli::usage_error(cmd, "a sliding window is centred on its sample: --azimuth-window " +
                                  std::to_string(o.azimuth_window) + " and --range-window " +
                                  std::to_string(o.range_window) + " must both be odd (or give --decimate)");
    const cli::Pair p = cli::resolve_pair(cmd, o.pair);
    cli::require_window(cmd, "--range-window", o.range_window, p.ref.width(), "samples per line", p.ref);
    cli::require_window(cmd, "--azimuth-window", o.azimuth_window, p.ref.length(), "lines", p.ref);
    // Decimation keeps whole windows only: a line of 1003 samples with a window of 5 gives 200
    // output samples, and the last 3 are left out. LOOKS is the product of both sizes, 25 for the
    // default 5 x 5.
    const cli::PairProduct what{o.decimate ? p.ref.width() / o.range_window : p.ref.width(),
                                o.decimate ? p.ref.length() / o.azimuth_window : p.ref.length(),
                                cli::SampleType::float32,
                                {{"WINDOW", o.decimate ? "decimated" : "sliding"},
                                 {"WINDOW_LINES", std::to_string(o.azimuth_window)},
                                 {"WINDOW_SAMPLES", std::to_string(o.range_window)},
                                 {"LOOKS", std::to_string(o.azimuth_window * o.range_window)}},
                                quicklook::Kind::coherence};
    // The callback must write to the path it is given as out, not to o.output, so that
    // write_pair_product decides where the library's result goes first.
    cli::write_pair_product(cmd, o.pair, p, o.common, o.output, what, [&](const std::string &out) {
        coherence(p.ref.data.c_str(), p.sec.data.c_str(), out.c_str(), static_cast<int>(p.ref.width()),
                  static_cast<int>(p.ref.length()), o.range_window, o.azimuth_window, o.decimate ? 1 : 0,
                  p.sec.byteorder(), p.sec.image_offset(), p.sec.line_offset());
    });
}

} // namespace

void add_coherence(CLI::App &app)
{
    // Shared ownership, because the callback runs after this function has returned; its copy of
    // the pointer keeps the options alive.
    auto o = std::make_shared<CoherenceOptions>();
    auto *sub = app.add_subcommand(
        "coherence",
        "Coherence of two complex images of one size: |sum r conj(s)| / sqrt(sum |r|^2 * sum |s|^2) over a window "
        "of AZ lines x RG samples, the sums (in double precision) over the pairs of samples where both images are "
        "non-zero. A window without such a pair gives 0 (missing); one with a pair that is not finite gives NaN. "
        "Sliding windows (odd sizes) give an output of the images' size, the window centred on each sample and "
        "clipped at the borders (where it holds fewer samples); --decimate gives one output per window, as "
        "multilooking does. The output is float32; its sidecar records the window and its number of looks (AZ x "
        "RG). The estimate is biased upwards, the more so the fewer the looks and the lower the coherence.");
    o->pair.add(sub, "the coherence 0 .. 1, averaged to at most 1024 x 1024 pixels");
    sub->add_option("-o,--output", o->output, "Coherence (replaced when the call succeeds)")->required();
    sub->add_option("-r,--range-window", o->range_window, "Samples per window along a line [samples] (default 5)");
    sub->add_option("-a,--azimuth-window", o->azimuth_window, "Lines per window [lines] (default 5)");
    sub->add_flag("--decimate", o->decimate,
                  "One output per window (length/AZ lines x width/RG samples) instead of sliding windows");
    o->common.add(sub);
    // Takes o->pair.reference_option as it stands now, so the pair's own options are added first.
    o->scene.add(sub, "the reference's raster and geometry", o->pair.reference_option, &o->pair.scene, {});
    cli::finish_help(sub, "varnolt coherence -i ref.slc -s sec.slc -o pair.coh -r 5 -a 5 --png pair_coh.png");
    // The scene option was given the address of o->pair.scene, so it is applied before run reads
    // the pair.
    sub->callback([o]() {
        o->scene.apply("coherence");
        run(*o);
    });
}
