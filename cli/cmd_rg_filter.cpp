// varnolt rg-filter: split a complex image in range into band-pass
// filtered sub-band images.
#include "common.hpp"
#include "outputs.hpp"
#include "scene.hpp"

#include "varnolt.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// One parsed --output value. After parse_sub_band returns it, bw lies in (0, 1] and fc in [-0.5,
// 0.5], both as fractions of the range sampling rate.
struct SubBand {
    std::string name;
    float bw = 0, fc = 0;
};

// add_rg_filter binds the command-line options straight to these fields, so the initial values
// here are the defaults of options not given. The strings in outputs stay unparsed until run
// splits them.
struct RgFilterOptions {
    cli::InputOptions input;
    std::vector<std::string> outputs;
    int filter_length = 65;
    int fft_length = 1024;
    float beta = 1.0f;
    bool keep_fc = false;
    float range_offset = 0.0f;
    cli::Common common;
    cli::SceneOption scene;
};

const std::string cmd = "rg-filter";

// Accepts text only when strtof consumes all of it and the value is finite. arg is the whole
// --output value and serves only the message; a refusal ends the process, so a returned number
// needs no further check of its form.
float parse_number(const std::string &arg, const std::string &text, const char *what)
{
    char *end = nullptr;
    // strtof sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    float x = std::strtof(text.c_str(), &end);
    // The empty text needs its own test: strtof leaves end on the terminator and returns 0, which
    // would pass as a number. A tail as in "0.3x" leaves end on the x, and "nan" or "inf" parse
    // without error and are stopped by isfinite.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(x))
        cli::usage_error(cmd, std::string("--output ") + arg + ": " + what + " '" + text + "' is not a number");
    return x;
}

// NAME:BW:FC, split at the last two colons (the name may hold colons).
SubBand parse_sub_band(const std::string &arg)
{
    // Searching from the end keeps colons in the name: "a:b.slc:0.3:-0.2" gives the name
    // "a:b.slc", bandwidth 0.3 and centre frequency -0.2.
    auto c2 = arg.rfind(':');
    // With the last colon at position 0 there is no room for another before it, and c2 - 1 would
    // wrap round to npos and search the whole string.
    auto c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : arg.rfind(':', c2 - 1);
    // c1 at 0 means an empty name, as in ":0.3:0.1".
    if (c1 == std::string::npos || c1 == 0)
        cli::usage_error(cmd, "--output " + arg + ": expected NAME:BW:FC");
    SubBand b;
    b.name = arg.substr(0, c1);
    b.bw = parse_number(arg, arg.substr(c1 + 1, c2 - c1 - 1), "bandwidth");
    b.fc = parse_number(arg, arg.substr(c2 + 1), "centre frequency");
    if (!(b.bw > 0.0f && b.bw <= 1.0f))
        cli::usage_error(cmd, "--output " + arg + ": bandwidth must be in (0, 1] (fraction of the sampling rate)");
    if (!(std::fabs(b.fc) <= 0.5f))
        cli::usage_error(cmd, "--output " + arg +
                                  ": centre frequency must be in [-0.5, 0.5] (fraction of the "
                                  "sampling rate)");
    return b;
}

// Settles everything that can be refused here before out.open(), then makes one library call for
// all bands. Position k means the same band in bands, temps, bw, fc and the outputs, so the order
// of bands must not change once out.add has run.
void run(const RgFilterOptions &o)
{
    // input_form lets resolve_input accept big-endian samples, a file header and line trailers,
    // because the byte order and both offsets are handed on to rg_filter below.
    const cli::Input in = o.input.resolve(cmd, {.input_form = true});
    if (o.filter_length < 3 || o.filter_length % 2 == 0)
        cli::usage_error(cmd, "--filter-length must be odd and at least 3");
    // With the default length of 65, half is 32 and the FFT must be longer than 96 samples; the
    // default 1024 then leaves 928 new samples per block. The 64-bit type keeps 3 * half from
    // overflowing for a very long filter.
    const int64_t half = (o.filter_length - 1) / 2;
    if (o.fft_length <= 3 * half)
        cli::usage_error(cmd,
                         "--fft-length must be larger than 3 * (filter length - 1) / 2 = " + std::to_string(3 * half));
    if (!std::isfinite(o.beta))
        cli::usage_error(cmd, "--beta must be a finite number");
    if (!std::isfinite(o.range_offset))
        cli::usage_error(cmd, "--range-offset must be a finite number");

    // All values are parsed before the first one is registered, so a malformed last --output is
    // refused before out exists.
    std::vector<SubBand> bands;
    for (const auto &arg : o.outputs)
        bands.push_back(parse_sub_band(arg));
    cli::Outputs out(cmd, o.common);
    for (const auto &b : bands)
        out.add(b.name);
    // Passes in.data rather than in.name, since for a VRT input the samples are read from its
    // source file.
    out.check({in.data});

    // The library takes bandwidths and frequencies as two parallel arrays, so the bands are taken
    // apart here.
    std::vector<float> bw, fc;
    for (const auto &b : bands) {
        bw.push_back(b.bw);
        fc.push_back(b.fc);
    }
    out.open();
    // Owns the path strings whose c_str() pointers go into names, so it must stay unchanged until
    // the library call has returned.
    std::vector<std::string> temps;
    for (size_t k = 0; k < bands.size(); ++k)
        temps.push_back(out.for_library(k));
    out.call([&] {
        std::vector<const char *> names;
        for (const auto &t : temps)
            names.push_back(t.c_str());
        // The casts to int lose nothing: resolve_input has refused a width or length above
        // INT_MAX.
        rg_filter(in.data.c_str(), static_cast<int>(in.width()), static_cast<int>(in.length()),
                  static_cast<int>(bands.size()), names.data(), bw.data(), fc.data(), o.filter_length, o.fft_length,
                  o.beta, o.keep_fc ? 1 : 0, o.range_offset, in.byteorder(), in.image_offset(), in.line_offset());
    });
    // Filtering keeps the number of samples per line, so each output is described with the input's
    // width. INPUT records the name the user gave, even when the samples came from the source of a
    // VRT.
    for (size_t k = 0; k < bands.size(); ++k)
        out.describe(k, in.width(), cli::SampleType::cfloat32,
                     cli::made_by(cmd, {{"INPUT", in.name},
                                        {"BANDWIDTH", cli::number_text(bands[k].bw)},
                                        {"CENTRE_FREQUENCY", cli::number_text(bands[k].fc)},
                                        {"CENTRE_FREQUENCY_KEPT", o.keep_fc ? "yes" : "no"},
                                        {"FILTER_LENGTH", std::to_string(o.filter_length)},
                                        {"BETA", cli::number_text(o.beta)},
                                        {"RANGE_OFFSET", cli::number_text(o.range_offset)}}));
    out.commit();
}

} // namespace

void add_rg_filter(CLI::App &app)
{
    // The parser writes into these fields and runs the callback after this function has returned.
    // The callback's copy of the shared pointer keeps the options alive until then.
    auto o = std::make_shared<RgFilterOptions>();
    auto *sub = app.add_subcommand(
        "rg-filter",
        "Range sub-band filtering: split a complex image (fcomplex) into band-pass filtered sub-band images, "
        "one per --output, each shifted back to zero centre frequency unless --keep-fc. Frequencies are "
        "fractions of the range sampling rate (cycles per sample). Exact zero samples stay zero.");
    o->input.add(sub, "-i,--input", "Input complex image (fcomplex, lines of --width samples, or a raw VRT of one)",
                 true, true);
    // expected(1) makes each -o take a single value, and TakeAll keeps the values of every
    // repetition instead of refusing a second -o.
    sub->add_option(
           "-o,--output", o->outputs,
           "NAME:BW:FC, one per sub-band (repeat the option): output image NAME (replaced when the call succeeds, "
           "plain fcomplex), bandwidth BW in (0, 1] and centre frequency FC in [-0.5, 0.5] "
           "[fractions of the range sampling rate; FC signed]")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sub->add_option("--filter-length", o->filter_length,
                    "Band-pass filter length [samples], odd and at least 3 (default 65)");
    sub->add_option("--fft-length", o->fft_length,
                    "FFT length of one overlap-save block [samples], larger than 3 * (filter length - 1) / 2; "
                    "a block adds fft length - 3 * (filter length - 1) / 2 samples (default 1024)");
    sub->add_option("--beta", o->beta,
                    "Kaiser window parameter of the filter design [dimensionless] (default 1.0; larger values "
                    "lower the sidelobes and widen the transition band)");
    sub->add_flag("--keep-fc", o->keep_fc,
                  "Leave every output at its band position (no shift back to zero centre frequency)");
    sub->add_option("--range-offset", o->range_offset,
                    "Range position of sample 0 in the phase of the shift, exp(-i 2 pi FC (j + offset)) "
                    "[samples] (default 0)");
    o->common.add(sub);
    // Uses o->input.option, which input.add sets, so that call has to come first.
    o->scene.add(sub, "the input's raster and geometry", o->input.option, &o->input.scene, {});
    cli::finish_help(sub, "varnolt rg-filter -i ref.slc -o ref_low.slc:0.3:-0.2 -o ref_high.slc:0.3:0.2");
    sub->callback([o]() {
        // resolve falls back on the values in o->input.scene, to which the scene option was given
        // a pointer, so apply has to precede run.
        o->scene.apply(cmd);
        run(*o);
    });
}
