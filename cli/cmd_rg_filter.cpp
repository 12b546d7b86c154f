// varnolt rg-filter: split a complex image in range into band-pass
// filtered sub-band images.
#include "common.hpp"

#include "varnolt.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

struct SubBand {
    std::string name;
    float bw = 0, fc = 0;
};

struct RgFilterOptions {
    std::string input;
    std::vector<std::string> outputs;
    int64_t width = 0;
    int64_t length = -1; // -1: the lines the input holds
    int filter_length = 65;
    int fft_length = 1024;
    float beta = 1.0f;
    bool keep_fc = false;
    float range_offset = 0.0f;
    cli::InputForm form;
    cli::Common common;
};

const std::string cmd = "rg-filter";

float parse_number(const std::string &arg, const std::string &text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    float x = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(x))
        cli::usage_error(cmd, std::string("--output ") + arg + ": " + what + " '" + text + "' is not a number");
    return x;
}

// NAME:BW:FC, split at the last two colons (the name may hold colons).
SubBand parse_sub_band(const std::string &arg)
{
    auto c2 = arg.rfind(':');
    auto c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : arg.rfind(':', c2 - 1);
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

// The file a name will designate: the existing file's identity when it
// exists, else its absolute, normalised path.
bool same_target(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    bool ea = stat(a.c_str(), &sa) == 0, eb = stat(b.c_str(), &sb) == 0;
    if (ea && eb)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (ea != eb)
        return false;
    std::error_code e1, e2;
    auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a), e1);
    auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), e2);
    return !e1 && !e2 && pa == pb;
}

void run(const RgFilterOptions &o)
{
    cli::require_input_file(cmd, o.input);
    if (o.width < 1 || o.width > INT_MAX)
        cli::usage_error(cmd, "--width must be between 1 and " + std::to_string(INT_MAX));
    if (o.filter_length < 3 || o.filter_length % 2 == 0)
        cli::usage_error(cmd, "--filter-length must be odd and at least 3");
    const int64_t half = (o.filter_length - 1) / 2;
    if (o.fft_length <= 3 * half)
        cli::usage_error(cmd,
                         "--fft-length must be larger than 3 * (filter length - 1) / 2 = " + std::to_string(3 * half));
    if (!std::isfinite(o.beta))
        cli::usage_error(cmd, "--beta must be a finite number");
    if (!std::isfinite(o.range_offset))
        cli::usage_error(cmd, "--range-offset must be a finite number");

    std::vector<SubBand> bands;
    for (const auto &arg : o.outputs)
        bands.push_back(parse_sub_band(arg));
    for (size_t k = 0; k < bands.size(); ++k) {
        cli::require_output_distinct(cmd, bands[k].name, {o.input}, o.common);
        for (size_t m = 0; m < k; ++m)
            if (same_target(bands[k].name, bands[m].name))
                cli::usage_error(cmd, "output file " + bands[k].name + " is given twice");
    }

    const int64_t held = o.form.lines_in(o.input, o.width);
    int64_t length = o.length < 0 ? held : o.length;
    if (length < 1)
        cli::usage_error(cmd, "--length must be at least 1 (the input holds " + std::to_string(held) + " lines)");
    if (length > held)
        cli::usage_error(cmd, "the input holds " + std::to_string(held) + " lines of " + std::to_string(o.width) +
                                  " samples in this form, not " + std::to_string(length));
    if (length > INT_MAX)
        cli::usage_error(cmd, "--length must be at most " + std::to_string(INT_MAX));

    std::vector<const char *> names;
    std::vector<float> bw, fc;
    for (const auto &b : bands) {
        names.push_back(b.name.c_str());
        bw.push_back(b.bw);
        fc.push_back(b.fc);
    }
    rg_filter(o.input.c_str(), static_cast<int>(o.width), static_cast<int>(length), static_cast<int>(bands.size()),
              names.data(), bw.data(), fc.data(), o.filter_length, o.fft_length, o.beta, o.keep_fc ? 1 : 0,
              o.range_offset, o.form.byteorder(), o.form.image_offset, o.form.line_offset_for(o.width));
    if (!o.common.no_vrt)
        for (const auto &b : bands)
            cli::write_vrt(b.name, o.width, cli::SampleType::cfloat32);
}

} // namespace

void add_rg_filter(CLI::App &app)
{
    auto o = std::make_shared<RgFilterOptions>();
    auto *sub = app.add_subcommand(
        "rg-filter",
        "Range sub-band filtering: split a complex image (fcomplex) into band-pass filtered sub-band images, "
        "one per --output, each shifted back to zero centre frequency unless --keep-fc. Frequencies are "
        "fractions of the range sampling rate (cycles per sample). Exact zero samples stay zero.");
    sub->add_option("-i,--input", o->input, "Input complex image (fcomplex, lines of --width samples)")->required();
    sub->add_option("-o,--output", o->outputs,
                    "NAME:BW:FC, one per sub-band (repeat the option): output image NAME (created or truncated, "
                    "plain fcomplex), bandwidth BW in (0, 1] and centre frequency FC in [-0.5, 0.5] "
                    "[fractions of the range sampling rate; FC signed]")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sub->add_option("-w,--width", o->width, "Samples per line [samples]")->required();
    sub->add_option("-l,--length", o->length,
                    "Lines to filter [lines] (default: every whole line the input holds in its input form)");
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
    o->form.add(sub);
    o->common.add(sub);
    sub->callback([o]() { run(*o); });
}
