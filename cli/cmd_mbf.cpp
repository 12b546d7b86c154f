// varnolt mbf: burst-mode azimuth filtering to the band common with a second
// acquisition.
#include "common.hpp"
#include "outputs.hpp"
#include "scene.hpp"

#include "../src/burst_timing.hpp"
#include "varnolt.h"

#include <climits>
#include <cmath>

namespace {

// The two offsets in time, burst_offset and burst_start, may have either sign. The polynomials
// stay text until run() parses them, which also lets take_other_scene() supply one as text.
struct MbfOptions {
    cli::InputOptions input;
    std::string output;
    float prf = 0.0f, fraction = 0.0f;
    float burst_length = 0.0f, burst_gap = 0.0f, burst_offset = 0.0f, burst_start = 0.0f;
    std::string fm_rate, doppler, doppler_other;
    std::string band = "bursts";
    cli::Common common;
    cli::SceneOption scene;
    std::string other_scene;
};

const char *description =
    "Burst-mode azimuth filtering: filter every range column of a burst-mode (ScanSAR) SLC in azimuth so that only "
    "the part of its spectrum shared with a second acquisition remains: the part swept during the common portion of "
    "the two acquisitions' bursts, inside both Doppler bands. The output has the size of the input, plain "
    "little-endian complex float samples.";

const char *footer =
    "Burst timing, on the line grid of the input image (line 0 is its first line; one line lasts 1/prf s):\n"
    "  --burst-length nb [lines]    lines recorded in one burst (may be fractional)\n"
    "  --burst-gap nbg [lines]      lines between the end of one burst and the start of the next;\n"
    "                               the burst cycle nb + nbg [lines] must be positive\n"
    "  --burst-start bsl [lines]    start line of any one burst of this image: the bursts start at\n"
    "                               bsl + k*(nb + nbg) for every integer k (bsl may be fractional,\n"
    "                               negative or beyond the first burst)\n"
    "  --burst-offset nboff [lines] the other acquisition's bursts start at bsl - nboff + k*(nb + nbg)\n"
    "                               on this image's lines; both record during the common burst of\n"
    "                               nb - |nboff| lines, and |nboff| must stay below 0.8*nb\n"
    "  --bandwidth-fraction [-]     processed azimuth bandwidth B as a fraction of the prf\n"
    "Polynomials are cubic in the range sample index i: c0 + c1*i + c2*i^2 + c3*i^3; trailing\n"
    "coefficients may be left out (0).\n"
    "The FM rate [Hz/s] must be negative over the whole line. The Doppler centroids [Hz] of the two\n"
    "acquisitions may differ by no more than leaves a common band of at least the band shift of one\n"
    "burst cycle, |FM rate| * (nb + nbg) / prf [Hz], beside the common burst's own band.\n"
    "Bands (--band), for each image of a pair run with its own Doppler as --doppler:\n"
    "  bursts  (the default) the common-burst bands that fit whole in both Doppler bands, anchored at\n"
    "          the lower end of that band when --doppler <= --doppler-other and at the upper end\n"
    "          otherwise; use it only when both Doppler polynomials are identical: with any\n"
    "          difference the two images keep different edge bursts (simulated pairs: coherence\n"
    "          0.997 with identical polynomials, 0.93 to 0.96 with 1 to 100 Hz of difference,\n"
    "          0.88 where |FM rate| * (nb + nbg) / prf nears prf/2)\n"
    "  common  the same frequencies in both images: the common-burst bands of every burst that\n"
    "          reaches the intersection of the two Doppler bands, and that intersection cut in the\n"
    "          azimuth spectrum (0.0087 * prf inside each edge where the polynomials differ); use it\n"
    "          whenever they differ (the same pairs: 0.988 to 0.997); up to twice the filtering work\n";

// The pair from --other-scene, after --scene has given this image's
// values: --doppler-other is the other acquisition's Doppler centroid and
// --burst-offset the difference of the burst starts, bsl - bsl_other,
// brought into [-cycle/2, cycle/2]; both as on one line and sample grid
// (docs/scene-files.md). start_given: --burst-start was on the command line.
void take_other_scene(MbfOptions &o, CLI::App *sub, bool start_given)
{
    const std::string cmd = "mbf";
    // Without --other-scene the values from the command line or from --scene stand as they are.
    if (o.other_scene.empty())
        return;
    // The swath is chosen with the same choice as for this image, so both acquisitions refer to
    // the same subswath.
    const cli::SceneSwath other = cli::choose_swath(cmd, o.other_scene, o.scene.choice());
    const cli::scene::Swath &s = other.swath();
    o.scene.give("--doppler-other", *cli::text_of(s.doppler));
    // An offset given by the user wins. The return also skips the checks below, so in that case
    // the other scene need not have any burst timing.
    if (sub->get_option("--burst-offset")->count() > 0)
        return;
    // The burst fields dereferenced below are optional, and this test stands before their first
    // use.
    if (!s.burst_mode())
        cli::usage_error(cmd, other.label() + ": missing field 'burst_start_line' (mbf takes --burst-offset from it)");
    const bool scene_start = o.scene.given() && !start_given && o.scene.swath().swath().burst_start_line;
    const double bsl = scene_start ? *o.scene.swath().swath().burst_start_line : o.burst_start;
    // The cast makes the addition itself run in double precision.
    const double cycle = static_cast<double>(o.burst_length) + o.burst_gap;
    const double other_cycle = *s.burst_length_lines + *s.burst_gap_lines;
    // The tolerances are relative, one part in a million: about 0.0017 Hz at 1717.13 Hz and about
    // 0.0005 lines for a cycle of 512. The cycle has not been checked for its sign yet, as run()
    // comes later, so its absolute value is taken to keep the tolerance from going negative.
    if (std::fabs(s.line_rate_hz - o.prf) > 1e-6 * o.prf || std::fabs(other_cycle - cycle) > 1e-6 * std::fabs(cycle))
        cli::usage_error(cmd, other.label() + " has a line rate of " +
                                  cli::number_text(static_cast<float>(s.line_rate_hz)) + " Hz and a burst cycle of " +
                                  cli::number_text(static_cast<float>(other_cycle)) + " lines, the input " +
                                  cli::number_text(o.prf) + " Hz and " + cli::number_text(static_cast<float>(cycle)) +
                                  " lines: mbf filters pairs of one line rate and burst cycle");
    // Burst starts repeat every cycle, so whole cycles can be taken off the difference. With a
    // cycle of 512, a difference of 612 becomes 100 and one of 400 becomes -112.
    double nboff = bsl - *s.burst_start_line;
    // In the default rounding mode nearbyint() takes a tie to the even number, so both ends of the
    // interval can occur: with a cycle of 512, 256 stays 256 and 768 becomes -256.
    nboff -= std::nearbyint(nboff / other_cycle) * other_cycle;
    o.scene.give("--burst-offset", cli::scene::number(nboff));
}

// By now the values may come from the command line, from --scene or from --other-scene, and they
// all pass the same checks here. The output has the width and length of the input, so no size has
// to be worked out.
void run(const MbfOptions &o)
{
    const std::string cmd = "mbf";
    const cli::Input in = o.input.resolve(cmd, {.input_form = true});
    const int width = static_cast<int>(in.width()), length = static_cast<int>(in.length());
    // All six values are tested together, which leaves only finite numbers for the sign tests
    // below. The offset and the start line are not restricted in sign here.
    for (float v : {o.prf, o.fraction, o.burst_length, o.burst_gap, o.burst_offset, o.burst_start})
        if (!std::isfinite(v))
            cli::usage_error(cmd, "burst timing values must be finite numbers");
    if (!(o.prf > 0.0f))
        cli::usage_error(cmd, "--prf must be positive");
    if (!(o.fraction > 0.0f))
        cli::usage_error(cmd, "--bandwidth-fraction must be positive");
    if (!(o.burst_length > 0.0f))
        cli::usage_error(cmd, "--burst-length must be positive");
    // The gap may be negative but must not use up the burst: with a length of 160, a gap of -100
    // leaves a cycle of 60 lines, while -160 is refused.
    if (!(o.burst_length + o.burst_gap > 0.0f))
        cli::usage_error(cmd, "the burst cycle --burst-length + --burst-gap must be positive");
    // Each polynomial is a cubic in the range sample index with up to four coefficients, c0 first.
    auto ka = cli::parse_floats(cmd, "--fm-rate", o.fm_rate, 4);
    auto dc1 = cli::parse_floats(cmd, "--doppler", o.doppler, 4);
    auto dc2 = cli::parse_floats(cmd, "--doppler-other", o.doppler_other, 4);
    // This precedes the FM rate test because comparisons with NaN are false and would make a test
    // of the sign meaningless.
    for (const auto *p : {&ka, &dc1, &dc2})
        for (float v : *p)
            if (!std::isfinite(v))
                cli::usage_error(cmd, "polynomial coefficients must be finite numbers");
    // The index returned is that of the first sample where the rate is zero or positive, and a
    // negative result means there is none. The polynomial is evaluated again at that sample so
    // that the message can show the value.
    if (int64_t i = cli::first_non_negative_fm_rate(ka, width); i >= 0)
        cli::usage_error(cmd, "the FM rate polynomial must be negative over the whole line; at range sample " +
                                  std::to_string(i) + " it is " +
                                  std::to_string(varnolt::poly_from_c3(ka.data(), static_cast<float>(i))) + " Hz/s");
    // All checks of the options are done by this point, so a usage error does not touch an
    // existing output.
    cli::Outputs out(cmd, o.common);
    const size_t file = out.add(o.output);
    out.check({in.data});

    out.open();
    // Both library functions take the same arguments, so only the function is chosen. Any value
    // other than "common" selects mbf, which relies on the parser admitting just the two names.
    const auto filter = o.band == "common" ? mbf_common_band : mbf;
    out.call([&] {
        // The order of the Doppler polynomials matters: dc1 belongs to the image being filtered
        // and dc2 to the other acquisition. For the second image of a pair the caller has to
        // exchange them.
        filter(in.data.c_str(), out.for_library(file).c_str(), width, length, o.prf, o.fraction, o.burst_length,
               o.burst_gap, o.burst_offset, o.burst_start, ka.data(), dc1.data(), dc2.data(), in.byteorder(),
               in.image_offset(), in.line_offset());
    });
    // The parsed values are recorded, not the option texts, and they include those taken from a
    // scene file. BAND is kept as well, because the two images of a pair must be filtered with the
    // same choice to match.
    out.describe(file, width, cli::SampleType::cfloat32,
                 cli::made_by(cmd, {{"INPUT", in.name},
                                    {"PRF", cli::number_text(o.prf)},
                                    {"BANDWIDTH_FRACTION", cli::number_text(o.fraction)},
                                    {"BURST_LENGTH", cli::number_text(o.burst_length)},
                                    {"BURST_GAP", cli::number_text(o.burst_gap)},
                                    {"BURST_OFFSET", cli::number_text(o.burst_offset)},
                                    {"BURST_START", cli::number_text(o.burst_start)},
                                    {"FM_RATE", cli::numbers_text(ka)},
                                    {"DOPPLER", cli::numbers_text(dc1)},
                                    {"DOPPLER_OTHER", cli::numbers_text(dc2)},
                                    {"BAND", o.band}}));
    // Nothing replaces the user's file until the filter has run and the output has been described.
    out.commit();
}

} // namespace

void add_mbf(CLI::App &app)
{
    // The parser and the callback both work on this object after the function has returned, so the
    // callback holds a share in it.
    auto o = std::make_shared<MbfOptions>();
    auto *sub = app.add_subcommand("mbf", description);
    sub->footer(footer);
    o->input.add(sub, "-i,--input",
                 "Input burst-mode SLC (lines of --width complex float samples, or a raw VRT of one)", true, true);
    sub->add_option("-o,--output", o->output, "Output SLC (replaced when the call succeeds), same size as the input")
        ->required();
    sub->add_option("--prf", o->prf, "Pulse repetition frequency, the azimuth sampling rate [Hz]")->required();
    sub->add_option("--bandwidth-fraction", o->fraction,
                    "Processed azimuth bandwidth as a fraction of the prf (bandwidth = prf * fraction) [-]")
        ->required();
    sub->add_option("--burst-length", o->burst_length, "Burst length nb [lines]")->required();
    sub->add_option("--burst-gap", o->burst_gap, "Burst gap nbg, lines between two bursts [lines]")->required();
    sub->add_option("--burst-offset", o->burst_offset,
                    "Burst offset nboff: the other acquisition's bursts start nboff lines earlier [lines]")
        ->required();
    sub->add_option("--burst-start", o->burst_start, "Start line bsl of any one burst of this image [lines]")
        ->required();
    sub->add_option("--fm-rate", o->fm_rate, "Azimuth FM rate polynomial c0,c1,c2,c3 in range sample [Hz/s]")
        ->required();
    sub->add_option("--doppler", o->doppler, "Doppler centroid polynomial c0,c1,c2,c3 of this image [Hz]")->required();
    sub->add_option("--doppler-other", o->doppler_other,
                    "Doppler centroid polynomial c0,c1,c2,c3 of the other acquisition [Hz]")
        ->required();
    // The check rejects other names during parsing, before run() compares the string. The default
    // shown in the help is read from the field at this moment, so it follows the initial value in
    // MbfOptions.
    sub->add_option("--band", o->band,
                    "Band to keep: bursts (identical Doppler polynomials only) or common (the same frequencies in "
                    "both images of a pair; whenever the polynomials differ)")
        ->check(CLI::IsMember({"bursts", "common"}))
        ->capture_default_str();
    o->common.add(sub);
    // This comes after the input has been added, because it uses the input's option and scene
    // fields.
    o->scene.add(
        sub, "the input's raster and geometry, --prf, --bandwidth-fraction, the burst timing, --fm-rate and --doppler",
        o->input.option, &o->input.scene, cli::burst_timing());
    // Giving this option lifts the requirement on --burst-offset and --doppler-other, which
    // take_other_scene() can then supply. Both are looked up by name here, and CLI11 throws for an
    // unknown name, so they must be added before this statement.
    sub->add_option("--other-scene", o->other_scene,
                    "Scene file of the other acquisition (the same --subswath): its Doppler centroid as "
                    "--doppler-other and, from the two burst starts, --burst-offset bsl - bsl_other brought into "
                    "[-cycle/2, cycle/2], as for two images on one line grid; give --burst-offset for a pair with "
                    "an azimuth offset")
        ->each(cli::not_required({sub->get_option("--burst-offset"), sub->get_option("--doppler-other")}));
    cli::finish_help(sub, "varnolt mbf -i ref.slc -o ref_mbf.slc --prf 1717.13 --bandwidth-fraction 0.8 "
                          "--burst-length 160 --burst-gap 352 --burst-offset 20 --burst-start 12 --fm-rate -2300 "
                          "--doppler 30 --doppler-other 45 --band common");
    sub->callback([o, sub]() {
        // This has to be read before the scene is applied, since the scene can supply
        // --burst-start itself. take_other_scene() needs to know whether the user typed the value.
        const bool start_given = sub->get_option("--burst-start")->count() > 0;
        // This is set before apply() so that the scene option knows that the swath choice also
        // serves the other scene file.
        o->scene.choice_for_others = !o->other_scene.empty();
        o->scene.apply("mbf");
        // This step compares the other scene with the line rate, burst cycle and start line that
        // apply() may just have filled in, and it supplies the Doppler centroid and offset that
        // run() reads. It therefore has to stand between the two.
        take_other_scene(*o, sub, start_given);
        run(*o);
    });
}
