// What the host's interferometric products (interferogram, coherence) and
// quicklook share: the two images of a pair and their options, and the
// quick-look PNG of a raster written as an output of the call.
#pragma once

#include "common.hpp"
#include "outputs.hpp"
#include "quicklook.hpp"

#include <functional>
#include <string>

namespace cli {

// The reference (plain), the secondary (in an input form) and their common
// size, the options of a pair product.
struct PairOptions {
    std::string reference, secondary, png;
    int64_t width = unset, length = unset;
    bool big_endian = false;
    int64_t image_offset = unset, line_offset = unset;
    CLI::Option *reference_option = nullptr;
    SceneGeometry scene; // the reference's, from --scene
    // -i,--reference, -s,--secondary, -w, -l, the secondary's form, --png
    // (what_png says what the picture shows).
    void add(CLI::App *app, const std::string &what_png);
};

struct Pair {
    Input ref, sec;
};

// Both images, from their sidecars or the options: the secondary without a
// sidecar takes the reference's width when --width is not given. They must
// be of one size.
Pair resolve_pair(const std::string &cmd, const PairOptions &o);

// The PNG size that quicklook and --png take by default.
constexpr int default_png_width = 1024, default_png_height = 1024;

// Draws the quick-look PNG of a raster (file and layout) into output png
// of out, in a child process of subcommand cmd; a failure ends the host with its reason
// (exit status 1) and removes what the call wrote.
void draw_quicklook(const std::string &cmd, Outputs &out, size_t png, quicklook::Kind kind, const std::string &raster,
                    const Layout &layout, quicklook::Size picture, const quicklook::Style &style);

// The title of a quick-look of NAME: "NAME: phase [rad]" and so on.
std::string quicklook_title(const std::string &name, quicklook::Kind kind);

// What a pair product writes: width x lines samples of type t, with the
// metadata items of its parameters, and its --png picture of this kind.
struct PairProduct {
    int64_t width, lines;
    SampleType t;
    Metadata items;
    quicklook::Kind kind;
};

// Writes the output of a pair product (and its --png picture) through the
// outputs of the call: call makes the output under the name it is given,
// in a child process.
void write_pair_product(const std::string &cmd, const PairOptions &o, const Pair &p, const Common &common,
                        const std::string &output, const PairProduct &what,
                        const std::function<void(const std::string &)> &call);

// The sample type of a command-line name (char, int, float, double,
// fcomplex, dcomplex); refused with the names otherwise.
SampleType sample_type_named(const std::string &cmd, const std::string &name);

} // namespace cli
