// varnolt simulate: a burst-mode interferometric pair with known truth.
#include "common.hpp"
#include "sim_scene.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Holds what the command line sets until run reads it. The no_ flags are stored negated because
// the options switch parts off; run turns them into the positive noise, clutter and dispersive
// fields of scene, so those fields are final only after that step.
struct SimulateOptions {
    std::string dir;
    sim::SceneOptions scene;
    bool no_noise = false, no_clutter = false, no_dispersive = false, write_raw = false;
    cli::Common common;
};

// Checks the options, builds one scene per secondary and hands them all to the simulator. The
// range checks come before the output directory is touched, so a bad number leaves nothing on
// disk. No return follows usage_error, so each check counts on that call not coming back.
void run(SimulateOptions &o)
{
    const std::string cmd = "simulate";
    sim::SceneOptions &so = o.scene;
    if (so.size != "tiny" && so.size != "small" && so.size != "medium" && so.size != "large")
        cli::usage_error(cmd, "unknown --size '" + so.size + "' (tiny, small, medium, large)");
    // Zero passes because it leaves the count to --size; any other value under 64 is refused,
    // negative ones included. So 0 and 64 pass, while 63 and -1 do not.
    if (so.lines != 0 && so.lines < 64)
        cli::usage_error(cmd, "--lines must be at least 64");
    if (so.samples != 0 && so.samples < 64)
        cli::usage_error(cmd, "--samples must be at least 64");
    if (so.lines > 1000000 || so.samples > 100000)
        cli::usage_error(cmd, "--lines or --samples too large");
    if (so.nswath < 1 || so.nswath > 8)
        cli::usage_error(cmd, "--subswaths must be 1 to 8");
    // A NaN compares false with both bounds, so the range test alone would let it through.
    if (!std::isfinite(so.snr_db) || so.snr_db < -30 || so.snr_db > 100)
        cli::usage_error(cmd, "--snr must be a number of dB from -30 to 100");
    // -1 is let through beside the range as a special value: 2, 10000 and -1 pass, while 0, 1 and
    // 10001 are refused.
    if (so.nb != -1 && !(so.nb >= 2 && so.nb <= 10000))
        cli::usage_error(cmd, "--nb must be 2 to 10000 lines");
    if (so.nbg != -1 && !(so.nbg >= 0 && so.nbg <= 100000))
        cli::usage_error(cmd, "--nbg must be 0 to 100000 lines");
    // The lower bound also ensures that the loop below makes at least one scene, which pairs[0]
    // needs.
    if (so.acquisitions < 2 || so.acquisitions > 64)
        cli::usage_error(cmd, "--acquisitions must be 2 to 64");
    so.noise = !o.no_noise;
    so.clutter = !o.no_clutter;
    so.dispersive = !o.no_dispersive;

    std::error_code ec;
    // The return value is ignored because it is false, without an error, when the directory
    // already exists. The error code and is_directory decide instead.
    std::filesystem::create_directories(o.dir, ec);
    if (ec || !std::filesystem::is_directory(o.dir))
        cli::usage_error(cmd, "cannot create output directory " + o.dir);

    std::vector<sim::Scene> pairs;
    // j numbers the secondaries from 1, so 4 acquisitions give j = 1, 2, 3 and three scenes.
    for (int j = 1; j < so.acquisitions; ++j)
        pairs.push_back(sim::make_scene(so, j));
    // Bound after the loop, since push_back may move the elements and leave an earlier reference
    // dangling; pairs must not grow from here on.
    const sim::Scene &s = pairs[0];
    if (!o.common.quiet) {
        std::printf("simulating a burst-mode %s, seed %llu, %zu subswaths of %d lines x %d samples into %s\n",
                    so.acquisitions == 2 ? "pair" : ("stack of " + std::to_string(so.acquisitions)).c_str(),
                    static_cast<unsigned long long>(s.seed), s.swaths.size(), s.swaths[0].naz, s.swaths[0].nrg,
                    o.dir.c_str());
        std::fflush(stdout);
    }
    // Stays empty when neither sidecar format is wanted; otherwise it serves both formats, despite
    // its name. The lambda holds o and s by reference, so it must not be kept beyond this call of
    // run.
    std::function<void(const std::string &, int)> vrt;
    if (o.common.vrt() || o.common.envi())
        vrt = [&o, &s](const std::string &path, int width) {
            o.common.write_sidecars(path, width, cli::SampleType::cfloat32,
                                    cli::made_by("simulate", {{"SEED", std::to_string(s.seed)}}));
        };
    sim::simulate_stack(pairs, o.dir, o.write_raw, vrt, !o.common.quiet);
    if (!o.common.quiet)
        std::printf("wrote the SLC files, a scene file and a truth file per acquisition (%s/reference.scene.toml, "
                    "...) and %s/scene.json\n",
                    o.dir.c_str(), o.dir.c_str());
}

} // namespace

void add_simulate(CLI::App &app)
{
    // Shared ownership is needed because the options below bind to fields of this object, and
    // parsing writes to them after this function has returned.
    auto o = std::make_shared<SimulateOptions>();
    auto *sub = app.add_subcommand(
        "simulate",
        "Simulate a burst-mode (ScanSAR) interferometric pair, or a stack, with known truth: the SLCs of adjacent "
        "subswaths of the reference and of each secondary (ref_swK.slc, sec_swK.slc, sec2_swK.slc, ...), a scene "
        "file per acquisition (reference.scene.toml, secondary.scene.toml, secondary2.scene.toml, ...) with its "
        "truth in a file of its own (NAME.truth.toml: the offsets, burst offset, phase and point targets of a "
        "secondary against the reference), and scene.json with every parameter and the truth of the first pair.");
    sub->add_option("-o,--output-dir", o->dir, "Directory for the files (created when missing; files are replaced)")
        ->required();
    sub->add_option("--seed", o->scene.seed, "Seed of the scene; the same seed gives the same files (default 1)");
    sub->add_option(
        "--size", o->scene.size,
        "tiny (2 x 1024 lines x 128 samples), small (2 x 2048 x 320, default), medium (2 x 4096 x 1024), large "
        "(2 x 10240 x 2560)");
    sub->add_option("--lines", o->scene.lines, "Lines per subswath [lines], overrides --size");
    sub->add_option("--samples", o->scene.samples, "Samples per subswath line [samples], overrides --size");
    sub->add_option("--subswaths", o->scene.nswath, "Number of adjacent subswaths (default 2)");
    sub->add_option("--acquisitions", o->scene.acquisitions,
                    "Acquisitions of the stack: the reference and N - 1 secondaries, each with its own "
                    "misregistration, Doppler centroid, burst offset and interferometric phase; the first "
                    "secondary is that of the pair (default 2: a pair)");
    sub->add_option("--snr", o->scene.snr_db, "Signal-to-noise ratio of the distributed scene [dB] (default 15)");
    sub->add_option("--nb", o->scene.nb, "Burst length [lines] (default 70)");
    sub->add_option("--nbg", o->scene.nbg, "Burst gap [lines] (default 230)");
    sub->add_flag("--no-noise", o->no_noise, "No thermal noise");
    sub->add_flag("--no-clutter", o->no_clutter, "No distributed scatterers (point targets only)");
    sub->add_flag("--no-dispersive", o->no_dispersive, "No dispersive (1/f) part in the interferometric phase");
    sub->add_flag("--write-raw", o->write_raw, "Also write the gated raw (unfocused) data as NAME.raw");
    o->common.add(sub);
    cli::finish_help(sub, "varnolt simulate -o stack --size tiny --acquisitions 3 --seed 7",
                     "  0  success: the files, the scene files and scene.json are written\n"
                     "  1  a file could not be written (the files written before it stay)\n"
                     "  2  the call was refused before anything was written (one line on standard error)\n");
    // The captured copy of the pointer keeps the options alive until the subcommand has been
    // parsed and run.
    sub->callback([o]() { run(*o); });
}
