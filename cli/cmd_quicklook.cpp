// varnolt quicklook: a PNG picture of a raster, with a title and a colour
// bar.
#include "common.hpp"
#include "outputs.hpp"
#include "products.hpp"
#include "scene.hpp"

#include <cmath>
#include <cstdio>
#include <map>

namespace {

// Draws a raster as a PNG with a title and a colour bar. add_quicklook declares the options and
// binds them to one shared options struct, and its callback applies the scene option and hands the
// struct to run. run settles the kind, the input, the PNG's size and the style in that order, then
// draws into an output that it commits last. The code relies on cli::usage_error not returning,
// since the lines after a failed test use the values it has rejected.
struct QuicklookOptions {
    cli::InputOptions input;
    // An empty type, size or title means the option was not given, and a default is worked out
    // later from the input.
    std::string output, type, kind = "amplitude", size, title, percentiles = "2,98";
    // The help texts of --max-width and --max-height spell these defaults out as 1024, so a change
    // of the constant has to be made there too.
    int max_width = cli::default_png_width, max_height = cli::default_png_height;
    cli::Common common;
    cli::SceneOption scene;
};

const std::string cmd = "quicklook";

// The accepted words of --kind. The error message in run and the option's help repeat them by
// hand, so a new kind needs all three places.
const std::map<std::string, quicklook::Kind> kinds = {
    {"amplitude", quicklook::Kind::amplitude},
    {"phase", quicklook::Kind::phase},
    {"coherence", quicklook::Kind::coherence},
};

// The PNG's size: --size as given, else the largest picture within the
// maximum sizes.
quicklook::Size png_size(const QuicklookOptions &o, const cli::Input &in, bool max_given)
{
    // The decoration at the narrowest width plus one row of picture, the least height that can
    // show something.
    const int least = quicklook::decoration_height(1) + 1;
    if (o.size.empty()) {
        if (o.max_width < 1 || o.max_height < least)
            cli::usage_error(cmd, "--max-width must be at least 1 and --max-height at least " + std::to_string(least) +
                                      " (the title and the colour bar take " + std::to_string(least - 1) + " pixels)");
        // The limits apply to the whole PNG, and the fitted picture is turned back into a PNG
        // size. Both branches thus return the size with decoration, which run undoes with
        // picture_of_png.
        return quicklook::png_of_picture(quicklook::fit_picture(in.width(), in.length(), o.max_width, o.max_height));
    }
    // Goes by whether the options were given, not by their values, so --max-width at its default
    // still clashes with --size.
    if (max_given)
        cli::usage_error(cmd, "--size and --max-width or --max-height exclude each other");
    int w = 0, h = 0;
    char x = 0, rest = 0;
    // The trailing %c catches leftovers: 800x600 converts three items and passes, 800x600p
    // converts four and 800 just one, so both are refused.
    if (std::sscanf(o.size.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w < 1 || h < 1)
        cli::usage_error(cmd, "--size '" + o.size + "' is not WIDTHxHEIGHT in pixels (for instance 800x600)");
    if (w > 65536 || h > 65536)
        cli::usage_error(cmd, "--size " + o.size + " is larger than 65536 pixels on a side");
    const quicklook::Size png{w, h};
    // The strips grow with the width. By the help's heights they take 72 pixels at 800 wide, so
    // 800x72 is refused and 800x73 leaves one row.
    if (quicklook::picture_of_png(png).height < 1)
        cli::usage_error(cmd, "--size " + o.size + " leaves no room for the picture: at " + std::to_string(w) +
                                  " pixels wide the title and the colour bar take " +
                                  std::to_string(quicklook::decoration_height(w)) + " pixels");
    return png;
}

quicklook::Style style(const QuicklookOptions &o, const cli::Input &in, quicklook::Kind kind)
{
    quicklook::Style s;
    s.title = o.title.empty() ? cli::quicklook_title(cli::last_component(in.name), kind) : o.title;
    const std::vector<float> p = cli::parse_floats(cmd, "--percentiles", o.percentiles, 2);
    // Written as a negated condition so that NaN, for which each comparison is false, is refused
    // too. 2,98 passes; 98,2 and 5,5 do not. The test applies to every kind, though the stretch
    // concerns amplitude.
    if (!(p[0] >= 0 && p[0] < p[1] && p[1] <= 100))
        cli::usage_error(cmd, "--percentiles " + cli::numbers_text(p) + ": LOW,HIGH with 0 <= LOW < HIGH <= 100");
    s.low_percentile = p[0];
    s.high_percentile = p[1];
    return s;
}

void run(const QuicklookOptions &o, bool max_given)
{
    auto k = kinds.find(o.kind);
    if (k == kinds.end())
        cli::usage_error(cmd, "unknown --kind '" + o.kind + "' (amplitude, phase, coherence)");
    cli::Stated stated = o.input.stated();
    // --type is kept as text until here and overrides the stated type before the input is
    // resolved.
    if (!o.type.empty()) {
        stated.type = cli::sample_type_named(cmd, o.type);
        stated.type_option = "--type";
    }
    const cli::Input in =
        cli::resolve_input(cmd, "input file", o.input.raster(), stated, {.any_type = true, .input_form = true});
    // A real sample has no argument to draw. The test has to wait for resolve_input, which settles
    // the sample type.
    if (k->second == quicklook::Kind::phase && !cli::is_complex(in.layout.type))
        cli::usage_error(cmd, "--kind phase needs complex samples: " + in.label() + " holds " +
                                  cli::type_words(in.layout.type) + " samples");
    // Size and style are worked out before the output is opened, so a usage error in them comes
    // first.
    const quicklook::Size png = png_size(o, in, max_given);
    const quicklook::Style st = style(o, in, k->second);
    cli::Outputs out(cmd, o.common);
    const size_t file = out.add(o.output, false);
    out.check({in.data});
    out.open();
    cli::draw_quicklook(cmd, out, file, k->second, in.data, in.layout, quicklook::picture_of_png(png), st);
    out.commit();
}

} // namespace

void add_quicklook(CLI::App &app)
{
    // The options write into this struct when the command line is parsed, after this function has
    // returned. The callback's copy of the pointer keeps it alive until then.
    auto o = std::make_shared<QuicklookOptions>();
    auto *sub = app.add_subcommand(
        "quicklook",
        "A PNG picture of a raster: the amplitude in dB (grey, stretched between two percentiles), the phase (a "
        "cyclic colour map) or the coherence 0 .. 1 (a colour map whose lightness rises with it), with a title "
        "above and a labelled colour bar below. The raster is averaged in blocks down to the picture's size, zero "
        "and non-finite samples left out; blocks without a sample are black in amplitude pictures and white in the "
        "others. Amplitude: 10 log10 of the mean power |z|^2 (v^2 of real samples); phase: the argument of the mean "
        "complex sample; coherence: the mean value (|z| of complex samples).");
    o->input.add(sub, "-i,--input", "Raster (plain or in an input form, or a raw VRT of one)", true, true);
    sub->add_option("-o,--output", o->output, "PNG file (replaced when the call succeeds)")->required();
    sub->add_option("-k,--kind", o->kind, "What the picture shows: amplitude (default), phase, coherence");
    sub->add_option("-t,--type", o->type,
                    "Sample type: char, int, float, double, fcomplex, dcomplex; default: from the input's sidecar, "
                    "else fcomplex");
    sub->add_option("--size", o->size,
                    "Size of the PNG, WIDTHxHEIGHT [pixels]: the picture fills it below a title strip "
                    "and above a colour bar (12 and 24 pixels, twice that from 640 pixels wide on)");
    auto *mw = sub->add_option("--max-width", o->max_width,
                               "Largest width of the PNG [pixels] (default 1024): the picture keeps the raster's "
                               "aspect and has at most one pixel per sample");
    auto *mh = sub->add_option("--max-height", o->max_height, "Largest height of the PNG [pixels] (default 1024)");
    sub->add_option("--title", o->title, "Title above the picture; default: the input's name and what it shows");
    sub->add_option("--percentiles", o->percentiles,
                    "Amplitude stretch LOW,HIGH [%] (default 2,98): the LOW percentile of the blocks' dB values is "
                    "black, the HIGH one white");
    o->common.add(sub);
    o->scene.add(sub, "the input's raster and geometry", o->input.option, &o->input.scene, {});
    cli::finish_help(sub, "varnolt quicklook -i pair.int -k phase -o pair.png --max-width 800");
    sub->callback([o, mw, mh]() {
        // Comes before run because the scene option was given a pointer into o->input, which run
        // reads.
        o->scene.apply(cmd);
        run(*o, mw->count() + mh->count() > 0);
    });
}
