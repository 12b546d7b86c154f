// varnolt look: multilook a raster of one of six sample types.
#include "common.hpp"
#include "outputs.hpp"
#include "scene.hpp"

#include "varnolt.h"

#include <map>

namespace {

// An empty type means that --type was not given, which run() treats differently from any named
// type.
struct LookOptions {
    cli::InputOptions input;
    std::string output, type;
    int range_looks = 1, azimuth_looks = 1;
    bool squares = false, power = false, sum = false;
    cli::Common common;
    cli::SceneOption scene;
};

// These are the spellings accepted by --type. The error message in run() and the option's help
// text repeat the list, so a new type has to be added in all three places.
const std::map<std::string, cli::SampleType> type_names = {
    {"char", cli::SampleType::int8},         {"int", cli::SampleType::int32},
    {"float", cli::SampleType::float32},     {"double", cli::SampleType::float64},
    {"fcomplex", cli::SampleType::cfloat32}, {"dcomplex", cli::SampleType::cfloat64},
};

// The sample type is settled first, since the sidecar check, the library's type code and the
// description of the output all depend on it.
void run(const LookOptions &o)
{
    const std::string cmd = "look";
    cli::Stated stated = o.input.stated();
    // Without --type the stated values stay as the input options gave them, and the type is left
    // to resolve_input().
    if (!o.type.empty()) {
        auto t = type_names.find(o.type);
        if (t == type_names.end())
            cli::usage_error(cmd, "unknown --type '" + o.type + "' (char, int, float, double, fcomplex, dcomplex)");
        // The lookup result is used directly here, which relies on usage_error() not returning for
        // an unknown name. The option's name is stored with the type so that a later message can
        // refer to it.
        stated.type = t->second;
        stated.type_option = "--type";
    }
    // Both values are divisors further down, so zero must be stopped here.
    if (o.range_looks < 1 || o.azimuth_looks < 1)
        cli::usage_error(cmd, "--range-looks and --azimuth-looks must be at least 1");
    if (o.squares && o.power)
        cli::usage_error(cmd, "--squares and --power exclude each other");
    // The library call below passes a width but no line count, offset or byte order, which goes
    // with asking for a whole file here.
    const cli::Input in =
        cli::resolve_input(cmd, "input file", o.input.raster(), stated, {.any_type = true, .whole_file = true});
    // The output has the same sample type as the input, so this one value serves for both.
    const cli::SampleType type = in.layout.type;
    cli::require_window(cmd, "--range-looks", o.range_looks, in.width(), "samples per line", in);
    cli::require_window(cmd, "--azimuth-looks", o.azimuth_looks, in.length(), "lines", in);
    // This needs the resolved type and is done before any output is opened.
    o.common.require_sidecar_type(cmd, type);
    cli::Outputs out(cmd, o.common);
    // The returned index identifies the output in for_library() and describe() below.
    const size_t file = out.add(o.output);
    out.check({in.data});

    // squares: 0 values, 1 squares then root (RMS), 2 squares (power).
    const int squares = o.power ? 2 : (o.squares ? 1 : 0);
    // Summing is independent of the choice above: --power with --sum passes 2 and 0, while no
    // flags at all pass 0 and 1.
    const int mean = o.sum ? 0 : 1;
    out.open();
    out.call([&] {
        look(in.data.c_str(), out.for_library(file).c_str(), in.width(), o.range_looks, o.azimuth_looks,
             cli::type_code(type), squares, mean);
    });
    // The integer division drops an incomplete last window, so 1003 samples with 5 looks give 200
    // per line.
    out.describe(file, in.width() / o.range_looks, type,
                 cli::made_by(cmd, {{"INPUT", in.name},
                                    {"RANGE_LOOKS", std::to_string(o.range_looks)},
                                    {"AZIMUTH_LOOKS", std::to_string(o.azimuth_looks)},
                                    {"STATISTIC", o.power     ? "mean power"
                                                  : o.squares ? "root mean square"
                                                              : "mean"},
                                    {"SUM", o.sum ? "yes" : "no"}}));
    // The commit comes last, after the library call and the description, so that a failure before
    // it does not replace an existing output.
    out.commit();
}

} // namespace

void add_look(CLI::App &app)
{
    // The options are shared with the callback because parsing fills them after this function has
    // returned.
    auto o = std::make_shared<LookOptions>();
    auto *sub = app.add_subcommand("look", "Multilook a raster: average windows of AZ lines x RG samples into one "
                                           "sample. Exact zeros are missing samples, left out of the average.");
    o->input.add(sub, "-i,--input", "Input raster (plain lines of --width samples, or a raw VRT of one)", false, false);
    sub->add_option("-o,--output", o->output,
                    "Output raster (replaced when the call succeeds), width/RG samples per line")
        ->required();
    sub->add_option("-r,--range-looks", o->range_looks, "Samples per window along a line [samples] (default 1)");
    sub->add_option("-a,--azimuth-looks", o->azimuth_looks, "Lines per window [lines] (default 1)");
    sub->add_option("-t,--type", o->type,
                    "Sample type: char (int8), int (int32), float (float32), double (float64), "
                    "fcomplex (2 x float32), dcomplex (2 x float64); default: from the input's sidecar, else "
                    "fcomplex");
    // The parser accepts --squares and --power together, and it is run() that refuses the
    // combination.
    sub->add_flag("--squares", o->squares,
                  "Average the squares and take the root (root mean square; for complex types per part)");
    sub->add_flag("--power", o->power, "Average the squares without the root (mean power; per part for complex)");
    sub->add_flag("--sum", o->sum, "Sum instead of averaging (no division by the count)");
    o->common.add(sub);
    o->scene.add(sub, "the input's raster, width and sample type", o->input.option, &o->input.scene, {});
    cli::finish_help(sub, "varnolt look -i ref.slc -o ref.ml -r 5 -a 1   # width and type from ref.slc's sidecar");
    // Applying the scene first lets run() see the width and sample type it supplies.
    sub->callback([o]() {
        o->scene.apply("look");
        run(*o);
    });
}
