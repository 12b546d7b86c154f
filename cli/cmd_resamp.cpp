// varnolt resamp: resample a secondary SLC onto the grid of a reference image
// with offset polynomials, optional offset files and Doppler-aware
// interpolation.
#include "common.hpp"
#include "offsets_result.hpp"
#include "outputs.hpp"

#include "varnolt.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Gathers and checks everything a resampling call needs, then passes it to the library's resamp in
// a single call. from_options takes the polynomials, the azimuth origin and the offset files
// either from their own options or from an --offsets result file, so that run can treat both
// alike. run then settles the output grid, and the sizes in the result file and the byte counts of
// the offset files are compared with it before the output is opened. After the library call the
// parameters are recorded with the output, which is committed last.
struct ResampOptions {
    cli::InputOptions input;
    std::string output, range_offset_file, azimuth_offset_file, reference, offsets;
    // Marks a size that was not given, so that run can fall back to the next source instead of
    // taking it for a real size.
    static constexpr int64_t unset = cli::unset; // size options not given
    int64_t reference_width = unset, reference_length = unset;
    // --prf is required, and the 0 here would fail the test in run. Both values are held as double
    // and narrowed to float for the library.
    double prf = 0.0, azimuth_origin = 0.0;
    std::string doppler = "0", range_poly = "0", azimuth_poly = "0";
    bool verbose = false;
    cli::Common common;
    // What --offsets gives, when given otherwise.
    std::vector<CLI::Option *> from_offsets;
};

const std::string cmd = "resamp";

// Name of an offset file as the library takes it: a file really called
// "fake" is passed with its directory, so that it is not read as "none".
std::string offset_file_argument(const std::string &path)
{
    if (path.empty())
        return "fake";
    // Just the bare name clashes with the library's word. A path such as data/fake differs from it
    // and is passed as it stands.
    return path == "fake" ? "./fake" : path;
}

// Narrows a size to the int the library takes: 2147483647 passes, 2147483648 and 0 are refused.
// The message names the option even when the value came from an image or from the offsets file.
int size_option(const std::string &option, int64_t value)
{
    if (value < 1 || value > INT_MAX)
        cli::usage_error(cmd, option + " must be between 1 and " + std::to_string(INT_MAX) + ", got " +
                                  std::to_string(value));
    return static_cast<int>(value);
}

// Parses up to n coefficients and refuses NaN and infinity, which would otherwise spread through
// each offset computed from them.
std::vector<float> finite_floats(const std::string &option, const std::string &text, size_t n)
{
    std::vector<float> v = cli::parse_floats(cmd, option, text, n);
    for (float x : v)
        if (!std::isfinite(x))
            cli::usage_error(cmd, option + ": every coefficient must be a finite number");
    return v;
}

void check_offset_file(const std::string &what, const std::string &path, int nrg1, int naz1)
{
    // An empty path means no offset file, which is allowed.
    if (path.empty())
        return;
    cli::require_input_file(cmd, path, what);
    // The product is formed in 64 bits because ordinary grids exceed int: 20000 lines x 30000
    // samples x 4 bytes are 2400000000, above 2147483647.
    int64_t want = 4 * static_cast<int64_t>(nrg1) * naz1;
    int64_t have = cli::file_size(path);
    // The size has to match exactly. A longer file is refused as well, since it would belong to
    // another grid.
    if (have != want)
        cli::usage_error(cmd, what + " " + path + " holds " + std::to_string(have) + " bytes; a reference grid of " +
                                  std::to_string(naz1) + " lines x " + std::to_string(nrg1) + " samples needs " +
                                  std::to_string(want) + " (one 32-bit float per sample)");
}

// The polynomials, the azimuth origin and the offset files of a result of
// varnolt offsets (the polynomials rounded to float, as resamp takes them).
struct Coregistration {
    // Ten coefficients each, in the order given in the help of add_resamp. Their data pointers go
    // straight to the library without a count, so the length must not change.
    std::vector<float> rg, az;
    float azimuth_origin = 0.0f;
    std::string range_offset_file, azimuth_offset_file;
    // Filled in just when --offsets is given. Otherwise it keeps its initial state, and run reads
    // it behind a test of o.offsets.
    cli::offsets_result::Offsets result;
};

// Returns the same structure from either source. With --offsets the single options are refused
// rather than merged, so two sets of offsets cannot be mixed unnoticed.
Coregistration from_options(const ResampOptions &o)
{
    Coregistration c;
    if (o.offsets.empty()) {
        c.rg = finite_floats("--range-poly", o.range_poly, 10);
        c.az = finite_floats("--azimuth-poly", o.azimuth_poly, 10);
        c.azimuth_origin = static_cast<float>(o.azimuth_origin);
        // Tested after the narrowing, so that a double beyond the range of float, such as 1e39, is
        // refused along with NaN.
        if (!std::isfinite(c.azimuth_origin))
            cli::usage_error(cmd, "--azimuth-origin must be a finite number");
        c.range_offset_file = o.range_offset_file;
        c.azimuth_offset_file = o.azimuth_offset_file;
        return c;
    }
    // Goes by presence, not by value: an explicit --range-poly 0 clashes too, although 0 is the
    // default. --reference-width and --reference-length are not in this list, because
    // check_offsets_geometry compares the resulting grid with the file's.
    for (const CLI::Option *opt : o.from_offsets)
        if (opt->count() > 0)
            cli::usage_error(cmd, opt->get_name() + " cannot be given with --offsets, whose file gives the "
                                                    "polynomials, the azimuth origin and the offset files");
    cli::require_input_file(cmd, o.offsets, "--offsets");
    std::string why;
    // On failure, why supplies the rest of the sentence that begins with the file's name.
    if (!cli::offsets_result::read(o.offsets, c.result, why))
        cli::usage_error(cmd, "--offsets " + o.offsets + " " + why);
    for (int k = 0; k < 10; ++k) {
        c.rg.push_back(static_cast<float>(c.result.rgcoef[k]));
        c.az.push_back(static_cast<float>(c.result.azcoef[k]));
    }
    c.azimuth_origin = static_cast<float>(c.result.azpos_off);
    // The file's coefficients were narrowed from a wider type, so a value that was finite there
    // can have become infinite here.
    for (const auto *v : {&c.rg, &c.az})
        for (float x : *v)
            if (!std::isfinite(x))
                cli::usage_error(cmd, "--offsets " + o.offsets + ": a coefficient is beyond the range of float");
    // Either name may be empty, which the later steps take as no offset file, just as for the
    // single options.
    c.range_offset_file = c.result.rgfile;
    c.azimuth_offset_file = c.result.azfile;
    return c;
}

// The grid and the secondary that the result of varnolt offsets was
// measured on are the call's.
void check_offsets_geometry(const ResampOptions &o, const Coregistration &c, const cli::Input &in, int nrg1, int naz1)
{
    const cli::offsets_result::Offsets &r = c.result;
    auto size = [](int64_t w, int64_t l) { return std::to_string(w) + " samples x " + std::to_string(l) + " lines"; };
    // The polynomials are functions of the output line and sample, so they hold for the grid they
    // were fitted on. Without size options or --reference the grid was taken from this same file
    // and the test passes; it catches a grid that came from elsewhere.
    if (r.reference_width != nrg1 || r.reference_length != naz1)
        cli::usage_error(cmd, "--offsets " + o.offsets + " was measured on a reference of " +
                                  size(r.reference_width, r.reference_length) + "; the output grid is " +
                                  size(nrg1, naz1));
    // The offsets point to positions in the secondary, so an image of another size, such as a
    // crop, would be sampled in the wrong places.
    if (r.secondary_width != in.width() || r.secondary_length != in.length())
        cli::usage_error(cmd, "--offsets " + o.offsets + " was measured on a secondary of " +
                                  size(r.secondary_width, r.secondary_length) + "; " + in.label() + " has " +
                                  size(in.width(), in.length()));
}

void run(const ResampOptions &o)
{
    // The numeric options and the offsets file are checked before the input is resolved, so a
    // mistyped coefficient is reported first.
    std::vector<float> dop = finite_floats("--doppler", o.doppler, 4);
    const Coregistration co = from_options(o);
    const std::vector<float> &rg = co.rg, &az = co.az;
    // The negated form also refuses NaN. The cast is tested for being finite because the library
    // gets the float, so 1e39 is refused.
    if (!(o.prf > 0.0 && std::isfinite(static_cast<float>(o.prf))))
        cli::usage_error(cmd, "--prf must be a positive frequency [Hz]");

    const cli::Input in = o.input.resolve(cmd, {.input_form = true});
    const int nrg2 = static_cast<int>(in.width()), naz2 = static_cast<int>(in.length());
    // The reference grid: the reference image's, else the options', else
    // that of the offsets file, else the secondary's.
    int64_t ref_width = o.reference_width, ref_length = o.reference_length;
    // Fills in just the sizes that were not given. With --reference-width 500 and a file measured
    // on 400 samples, 500 stays here and check_offsets_geometry refuses it afterwards.
    if (!o.offsets.empty()) {
        if (ref_width == o.unset)
            ref_width = co.result.reference_width;
        if (ref_length == o.unset)
            ref_length = co.result.reference_length;
    }
    if (!o.reference.empty()) {
        cli::Stated stated;
        // The width option goes along into resolving the reference image, as a file without a
        // sidecar needs a width to count its lines. It stays unset if the option was not given.
        stated.width = o.reference_width;
        stated.width_option = "--reference-width";
        const cli::Input ref = cli::resolve_input(cmd, "reference image", o.reference, stated, {.input_form = true});
        // The length is not among the stated values passed above, so a disagreement has to be
        // caught here, before the image's own length replaces it.
        if (o.reference_length != o.unset && o.reference_length != ref.length())
            cli::usage_error(cmd, "--reference-length " + std::to_string(o.reference_length) + " disagrees with the " +
                                      std::to_string(ref.length()) + " lines of " + ref.label());
        // The image wins over the sizes set so far, including those of the offsets file, which are
        // still compared further down.
        ref_width = ref.width();
        ref_length = ref.length();
    }
    // The last fallback is the secondary's own size. Sizes from every source pass through
    // size_option, so those read from files get the same range check as typed ones.
    int nrg1 = size_option("--reference-width", ref_width == o.unset ? nrg2 : ref_width);
    int naz1 = size_option("--reference-length", ref_length == o.unset ? naz2 : ref_length);
    // Needs the final grid, so it has to stay below the choice of nrg1 and naz1, as do the offset
    // file checks that follow.
    if (!o.offsets.empty())
        check_offsets_geometry(o, co, in, nrg1, naz1);

    check_offset_file("range offset file", co.range_offset_file, nrg1, naz1);
    check_offset_file("azimuth offset file", co.azimuth_offset_file, nrg1, naz1);
    // Lists each file named in the call, also the reference image and the result file that the
    // library does not get, so that out.check can compare the output with all of them.
    std::vector<std::string> inputs{in.data};
    if (!o.reference.empty())
        inputs.push_back(o.reference);
    if (!o.offsets.empty())
        inputs.push_back(o.offsets);
    for (const auto &f : {co.range_offset_file, co.azimuth_offset_file})
        if (!f.empty())
            inputs.push_back(f);
    cli::Outputs out(cmd, o.common);
    const size_t file = out.add(o.output);
    out.check(inputs);

    // The substituted names are for the library call alone. The metadata below uses the paths in
    // co, so the word fake is not recorded for a missing file.
    const std::string rgfile = offset_file_argument(co.range_offset_file);
    const std::string azfile = offset_file_argument(co.azimuth_offset_file);
    out.open();
    out.call([&] {
        // The output grid's sizes come before the secondary's; all four are int, so the compiler
        // would not notice a swap. The temporary string from for_library lives until the call
        // ends, which keeps its c_str pointer valid.
        resamp(in.data.c_str(), out.for_library(file).c_str(), rgfile.c_str(), azfile.c_str(), nrg1, naz1, nrg2, naz2,
               static_cast<float>(o.prf), dop.data(), rg.data(), az.data(), co.azimuth_origin, in.byteorder(),
               in.image_offset(), in.line_offset(), o.verbose ? 1 : 0);
    });
    cli::Metadata items{{"INPUT", in.name}};
    if (!o.reference.empty())
        items.emplace_back("REFERENCE", o.reference);
    if (!o.offsets.empty())
        items.emplace_back("OFFSETS", o.offsets);
    // Records the values as the library got them: the rate is narrowed to float again here, and
    // the coefficients are the parsed or rounded floats rather than the option text.
    items.insert(items.end(), {{"PRF", cli::number_text(static_cast<float>(o.prf))},
                               {"DOPPLER", cli::numbers_text(dop)},
                               {"RANGE_POLY", cli::numbers_text(rg)},
                               {"AZIMUTH_POLY", cli::numbers_text(az)},
                               {"AZIMUTH_ORIGIN", cli::number_text(co.azimuth_origin)}});
    // Optional files are recorded just when used, so a missing item tells that none was given.
    if (!co.range_offset_file.empty())
        items.emplace_back("RANGE_OFFSET_FILE", co.range_offset_file);
    if (!co.azimuth_offset_file.empty())
        items.emplace_back("AZIMUTH_OFFSET_FILE", co.azimuth_offset_file);
    // The lines are nrg1 samples wide, the reference grid's width and not the secondary's.
    out.describe(file, nrg1, cli::SampleType::cfloat32, cli::made_by(cmd, items));
    out.commit();
}

} // namespace

void add_resamp(CLI::App &app)
{
    // Shared with the callback, which runs after this function has returned; the options hold
    // references to the struct's fields.
    auto o = std::make_shared<ResampOptions>();
    auto *sub = app.add_subcommand(
        "resamp",
        "Resample a secondary SLC onto the grid of a reference image. Output sample (line i, sample j) is the "
        "secondary interpolated at line i + azoff, sample j + rgoff, where each offset is a cubic polynomial in "
        "x = j (output sample) and y = i - AZIMUTH_ORIGIN (output line minus the azimuth origin), with the ten "
        "coefficients in the order\n"
        "  c0 + c1*x + c2*y + c3*x*y + c4*x^2 + c5*y^2 + c6*x*y^2 + c7*x^2*y + c8*x^3 + c9*y^3\n"
        "(constant, x, y, x*y, x^2, y^2, x*y^2, x^2*y, x^3, y^3), plus the value of an offset file where one is "
        "given. Interpolation: 9 x 9 sinc x Kaiser kernel; in azimuth the Doppler centroid ramp is removed before "
        "and restored after. Samples whose 9 x 9 neighbourhood leaves the secondary image are 0.");
    o->input.add(sub, "-i,--input", "Secondary SLC (complex float32 lines of --width samples, or a raw VRT of one)",
                 true, true);
    sub->add_option(
           "-o,--output", o->output,
           "Resampled SLC (replaced when the call succeeds): --reference-length lines of --reference-width samples, "
           "plain complex float32")
        ->required();
    // Options collected in from_offsets are those whose values the result file replaces. A further
    // one of this sort has to be added to the list too, or from_options would ignore it silently
    // when --offsets is given.
    o->from_offsets.push_back(sub->add_option("--range-offset-file", o->range_offset_file,
                                              "Range offsets added to the range polynomial [samples of the "
                                              "secondary]: float32, --reference-length lines of --reference-width "
                                              "values; default none"));
    o->from_offsets.push_back(sub->add_option("--azimuth-offset-file", o->azimuth_offset_file,
                                              "Azimuth offsets added to the azimuth polynomial [lines of the "
                                              "secondary]: float32, --reference-length lines of --reference-width "
                                              "values; default none"));
    sub->add_option("--reference", o->reference,
                    "Reference image whose grid the output takes: its width and length from its sidecar (or "
                    "--reference-width and its whole lines); it is not read otherwise");
    sub->add_option("--reference-width", o->reference_width,
                    "Samples per output line, the reference grid's width [samples]; default: the --reference "
                    "image's, else that of --offsets, else the secondary's");
    sub->add_option("--reference-length", o->reference_length,
                    "Output lines, the reference grid's length [lines]; default: the --reference image's, else that "
                    "of --offsets, else the secondary's lines");
    sub->add_option("--prf", o->prf, "Line rate of the secondary, pulse repetition frequency [Hz]")->required();
    sub->add_option("--doppler", o->doppler,
                    "Doppler centroid of the secondary, c0,c1,c2,c3 of c0 + c1*r + c2*r^2 + c3*r^3 [Hz] with r the "
                    "range position [samples of the secondary]; trailing coefficients may be left out (0); default 0");
    o->from_offsets.push_back(sub->add_option("--range-poly", o->range_poly,
                                              "Range offset polynomial, up to ten comma-separated coefficients in "
                                              "the order above, the rest 0 [samples of the secondary]; default 0"));
    o->from_offsets.push_back(sub->add_option("--azimuth-poly", o->azimuth_poly,
                                              "Azimuth offset polynomial, up to ten comma-separated coefficients in "
                                              "the order above, the rest 0 [lines of the secondary]; default 0"));
    o->from_offsets.push_back(sub->add_option("--azimuth-origin", o->azimuth_origin,
                                              "Output line at which the polynomials' y is 0: y = line - "
                                              "AZIMUTH_ORIGIN [lines]; default 0"));
    sub->add_option("--offsets", o->offsets,
                    "Result file of varnolt offsets: the polynomials (rounded to float), the azimuth origin and the "
                    "residual offset files it names, and by default its reference grid; the options above that it "
                    "gives cannot be given with it, and its reference and secondary must have the call's sizes");
    sub->add_flag("-v,--verbose", o->verbose, "Echo the parameters and print Doppler centroid samples");
    o->common.add(sub);
    cli::finish_help(sub, "varnolt resamp -i sec.slc -o sec_coreg.slc --reference ref.slc --prf 1717.13 "
                          "--range-poly 0.25 --azimuth-poly -0.1,0,1e-5");
    // Capturing the pointer by value keeps the options alive for as long as the subcommand holds
    // the callback.
    sub->callback([o]() { run(*o); });
}
