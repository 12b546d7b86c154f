// varnolt interferogram: reference times the conjugate of the secondary,
// multilooked.
#include "common.hpp"
#include "outputs.hpp"
#include "products.hpp"
#include "scene.hpp"

#include "varnolt.h"

namespace {

// One look in each direction is the default and keeps the size of the input.
struct InterferogramOptions {
    cli::PairOptions pair;
    std::string output;
    int range_looks = 1, azimuth_looks = 1;
    cli::Common common;
    cli::SceneOption scene;
};

// The size of the reference stands for the pair throughout: in the window checks, in the output
// size and in the library call.
void run(const InterferogramOptions &o)
{
    const std::string cmd = "interferogram";
    // This must come before the divisions below, which would otherwise divide by zero.
    if (o.range_looks < 1 || o.azimuth_looks < 1)
        cli::usage_error(cmd, "--range-looks and --azimuth-looks must be at least 1");
    const cli::Pair p = cli::resolve_pair(cmd, o.pair);
    cli::require_window(cmd, "--range-looks", o.range_looks, p.ref.width(), "samples per line", p.ref);
    cli::require_window(cmd, "--azimuth-looks", o.azimuth_looks, p.ref.length(), "lines", p.ref);
    // The integer divisions drop an incomplete window at the end of a line or of the image: 1001
    // samples with 4 range looks give 250 output samples, and the last input sample is not used.
    const cli::PairProduct what{
        p.ref.width() / o.range_looks,
        p.ref.length() / o.azimuth_looks,
        cli::SampleType::cfloat32,
        {{"RANGE_LOOKS", std::to_string(o.range_looks)}, {"AZIMUTH_LOOKS", std::to_string(o.azimuth_looks)}},
        quicklook::Kind::phase};
    // The library writes to the path handed to this function, which need not be o.output, so the
    // body must use its parameter. The local variables are captured by reference and are valid
    // only during this call.
    cli::write_pair_product(cmd, o.pair, p, o.common, o.output, what, [&](const std::string &out) {
        interferogram(p.ref.data.c_str(), p.sec.data.c_str(), out.c_str(), static_cast<int>(p.ref.width()),
                      static_cast<int>(p.ref.length()), o.range_looks, o.azimuth_looks, p.sec.byteorder(),
                      p.sec.image_offset(), p.sec.line_offset());
    });
}

} // namespace

void add_interferogram(CLI::App &app)
{
    // The parser writes into these fields after this function has returned, and the callback's
    // copy of the pointer keeps them alive.
    auto o = std::make_shared<InterferogramOptions>();
    auto *sub = app.add_subcommand(
        "interferogram",
        "Interferogram of two complex images of one size: every sample of the reference times the conjugate of the "
        "secondary's, averaged over windows of AZ lines x RG samples (the mean of the window's non-zero products, as "
        "look makes it of the interferogram of one look). A product is zero, and so missing, where either image is "
        "zero; a window without a non-zero product gives 0. The output is complex float32 of length/AZ lines x "
        "width/RG samples.");
    o->pair.add(sub, "the phase, averaged to at most 1024 x 1024 pixels");
    sub->add_option("-o,--output", o->output, "Interferogram (replaced when the call succeeds)")->required();
    sub->add_option("-r,--range-looks", o->range_looks, "Samples per window along a line [samples] (default 1)");
    sub->add_option("-a,--azimuth-looks", o->azimuth_looks, "Lines per window [lines] (default 1)");
    o->common.add(sub);
    o->scene.add(sub, "the reference's raster and geometry", o->pair.reference_option, &o->pair.scene, {});
    cli::finish_help(sub, "varnolt interferogram -i ref.slc -s sec.slc -o pair.int -r 4 -a 1 --png pair.png");
    // The scene is applied first because run() resolves the pair from the options it may fill in.
    sub->callback([o]() {
        o->scene.apply("interferogram");
        run(*o);
    });
}
