// varnolt look: multilook a raster of one of six sample types.
#include "common.hpp"
#include "outputs.hpp"

#include "varnolt.h"

#include <map>

namespace {

struct LookOptions {
    std::string input, output, type = "fcomplex";
    int64_t width = 0;
    int range_looks = 1, azimuth_looks = 1;
    bool squares = false, power = false, sum = false;
    cli::Common common;
};

const std::map<std::string, cli::SampleType> type_names = {
    {"char", cli::SampleType::int8},         {"int", cli::SampleType::int32},
    {"float", cli::SampleType::float32},     {"double", cli::SampleType::float64},
    {"fcomplex", cli::SampleType::cfloat32}, {"dcomplex", cli::SampleType::cfloat64},
};

void run(const LookOptions &o)
{
    const std::string cmd = "look";
    auto t = type_names.find(o.type);
    if (t == type_names.end())
        cli::usage_error(cmd, "unknown --type '" + o.type + "' (char, int, float, double, fcomplex, dcomplex)");
    cli::require_input_file(cmd, o.input);
    if (o.width < 1)
        cli::usage_error(cmd, "--width must be at least 1");
    if (o.range_looks < 1 || o.azimuth_looks < 1)
        cli::usage_error(cmd, "--range-looks and --azimuth-looks must be at least 1");
    if (o.range_looks > o.width)
        cli::usage_error(cmd, "--range-looks " + std::to_string(o.range_looks) + " is larger than --width " +
                                  std::to_string(o.width));
    if (o.squares && o.power)
        cli::usage_error(cmd, "--squares and --power exclude each other");
    cli::Outputs out(cmd);
    const size_t file = out.add(o.output, o.common.vrt());
    out.check({o.input});

    // squares: 0 values, 1 squares then root (RMS), 2 squares (power).
    const int squares = o.power ? 2 : (o.squares ? 1 : 0);
    const int mean = o.sum ? 0 : 1;
    out.open();
    out.call([&] {
        look(o.input.c_str(), out.for_library(file).c_str(), o.width, o.range_looks, o.azimuth_looks,
             cli::type_code(t->second), squares, mean);
    });
    if (o.common.vrt())
        out.sidecar(file, cli::raster_vrt(o.output, out.written(file), o.width / o.range_looks, t->second));
    out.commit();
}

} // namespace

void add_look(CLI::App &app)
{
    auto o = std::make_shared<LookOptions>();
    auto *sub = app.add_subcommand("look", "Multilook a raster: average windows of AZ lines x RG samples into one "
                                           "sample. Exact zeros are missing samples, left out of the average.");
    sub->add_option("-i,--input", o->input, "Input raster (headerless, lines of --width samples)")->required();
    sub->add_option("-o,--output", o->output,
                    "Output raster (replaced when the call succeeds), --width/RG samples per line")
        ->required();
    sub->add_option("-w,--width", o->width, "Samples per input line [samples]")->required();
    sub->add_option("-r,--range-looks", o->range_looks, "Samples per window along a line [samples] (default 1)");
    sub->add_option("-a,--azimuth-looks", o->azimuth_looks, "Lines per window [lines] (default 1)");
    sub->add_option("-t,--type", o->type,
                    "Sample type: char (int8), int (int32), float (float32), double (float64), "
                    "fcomplex (2 x float32, default), dcomplex (2 x float64)");
    sub->add_flag("--squares", o->squares,
                  "Average the squares and take the root (root mean square; for complex types per part)");
    sub->add_flag("--power", o->power, "Average the squares without the root (mean power; per part for complex)");
    sub->add_flag("--sum", o->sum, "Sum instead of averaging (no division by the count)");
    o->common.add(sub);
    sub->callback([o]() { run(*o); });
}
