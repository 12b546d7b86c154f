/*
 * Turns the command-line options of a two-image product into two inputs of one size, then writes
 * the product and, if asked, a picture of it. The parsed options feed the resolving step, whose
 * pair goes to the writing step with a callback that makes the raster. Raster and picture are made
 * by separate child calls on one Outputs object, so a single commit at the end puts both in place.
 */
#include "products.hpp"

#include <cstdio>
#include <cstdlib>

namespace cli {

// CLI11 keeps references to these members and fills them while parsing, so the object must stay
// where it is until parsing is over.
void PairOptions::add(CLI::App *app, const std::string &what_png)
{
    app->add_option("-i,--reference", reference, "Reference SLC (complex float32, plain; or a raw VRT of one)")
        ->required();
    app->add_option("-s,--secondary", secondary,
                    "Secondary SLC on the reference's grid (complex float32, in an input form; or a raw VRT of one)")
        ->required();
    app->add_option("-w,--width", width,
                    "Samples per line of both images [samples]; default: from their sidecars (NAME.vrt, NAME.hdr); a "
                    "secondary without one takes the reference's");
    app->add_option("-l,--length", length, "Lines to use [lines]; default: every line of the images");
    app->add_flag("--big-endian", big_endian, "The secondary's samples are stored big-endian; default: its sidecar's");
    app->add_option("--image-offset", image_offset,
                    "Bytes before the secondary's first line [bytes]; default: its sidecar's, else 0")
        ->check(CLI::NonNegativeNumber);
    app->add_option("--line-offset", line_offset,
                    "Bytes from the start of one line of the secondary to the next [bytes]; default: its sidecar's, "
                    "else one line")
        ->check(CLI::NonNegativeNumber);
    app->add_option("--png", png, "Also a quick-look PNG of the output: " + what_png);
}

Pair resolve_pair(const std::string &cmd, const PairOptions &o)
{
    Stated r;
    r.width = o.width;
    r.length = o.length;
    // The second member stays empty for now: the secondary may need the width found here, so the
    // reference has to be resolved first.
    Pair p{resolve_input(cmd, "reference image", o.reference, r, {}), {}};
    // A stated width or length holds for both images, while the byte order and offsets set below
    // reach the secondary alone. With no -w and a reference 500 samples wide, a bare secondary is
    // given 500; one with a sidecar keeps its own width and is compared afterwards.
    Stated s = r;
    s.big_endian = o.big_endian;
    s.image_offset = o.image_offset;
    s.line_offset = o.line_offset;
    // A secondary that has no sidecar of its own (and is no VRT) has the
    // reference's lines.
    if (s.width == unset && find_sidecar(o.secondary).empty() && !looks_like_vrt(read_head(o.secondary, 256)) &&
        input_problem(o.secondary).empty())
        s.width = p.ref.width();
    p.sec = resolve_input(cmd, "secondary image", o.secondary, s, {.input_form = true});
    require_same_size(cmd, p.ref, p.sec);
    return p;
}

std::string quicklook_title(const std::string &name, quicklook::Kind kind)
{
    switch (kind) {
    case quicklook::Kind::amplitude: return name + ": amplitude [dB]";
    case quicklook::Kind::phase: return name + ": phase [rad]";
    case quicklook::Kind::coherence: return name + ": coherence";
    case quicklook::Kind::diverging: return name;
    }
    return name;
}

void draw_quicklook(const std::string &cmd, Outputs &out, size_t png, quicklook::Kind kind, const std::string &raster,
                    const Layout &layout, quicklook::Size picture, const quicklook::Style &style)
{
    const std::string target = out.written(png);
    out.call([&] {
        std::string error;
        const quicklook::Blocks b = quicklook::reduce_file(kind, raster, layout, picture, error);
        if (error.empty()) {
            error = quicklook::write_png(target, quicklook::figure(kind, b, picture, style));
            if (!error.empty())
                error = "cannot write " + target + ": " + error;
        }
        if (!error.empty()) {
            std::fprintf(stderr, "varnolt %s: error: %s\n", cmd.c_str(), error.c_str());
            // This exits the child; the host's call sees the failure and cleans up.
            std::exit(1);
        }
    });
}

void write_pair_product(const std::string &cmd, const PairOptions &o, const Pair &p, const Common &common,
                        const std::string &output, const PairProduct &what,
                        const std::function<void(const std::string &)> &call)
{
    Outputs out(cmd, common);
    const size_t file = out.add(output);
    // Without --png this 0 is also the raster's index, so it may be used only under the same test
    // of o.png as below.
    const size_t png = o.png.empty() ? 0 : out.add(o.png, false);
    out.check({p.ref.data, p.sec.data});
    out.open();
    out.call([&] { call(out.for_library(file)); });
    Metadata items = {{"REFERENCE", p.ref.name}, {"SECONDARY", p.sec.name}};
    items.insert(items.end(), what.items.begin(), what.items.end());
    // Has to follow the call, since the length is taken from the lines written.
    out.describe(file, what.width, what.t, made_by(cmd, items));
    if (!o.png.empty()) {
        Layout lay;
        lay.width = what.width;
        lay.length = what.lines;
        lay.type = what.t;
        // The picture is drawn from the temporary raster, as nothing has its final name before the
        // commit.
        draw_quicklook(cmd, out, png, what.kind, out.written(file), lay,
                       quicklook::fit_picture(what.width, what.lines, default_png_width, default_png_height),
                       {quicklook_title(last_component(output), what.kind)});
    }
    out.commit();
}

SampleType sample_type_named(const std::string &cmd, const std::string &name)
{
    std::string names;
    // Relies on the sample types being numbered 0 to 5 without gaps; a new type needs a higher
    // bound.
    for (int k = 0; k < 6; ++k) {
        const auto t = static_cast<SampleType>(k);
        if (name == cli_type_name(t))
            return t;
        names += std::string(k ? ", " : "") + cli_type_name(t);
    }
    // No return follows, so usage_error must not come back.
    usage_error(cmd, "unknown --type '" + name + "' (" + names + ")");
}

} // namespace cli
