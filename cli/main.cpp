// varnolt: the command-line host of libvarnolt, one subcommand per processor.
#include "common.hpp"

int main(int argc, char **argv)
{
    CLI::App app{"varnolt: batch processors for single-look complex SAR images (burst-mode aware).\n"
                 "Run 'varnolt SUBCOMMAND --help' for the options of one processor.",
                 "varnolt"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "varnolt 0.1.0");
    add_look(app);
    add_rg_filter(app);
    add_resamp(app);
    add_mbf(app);
    add_extract_burst(app);
    add_mosaic(app);
    add_offsets(app);
    add_interferogram(app);
    add_coherence(app);
    add_quicklook(app);
    add_simulate(app);
    add_demo(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        // CLI11 reports --help and --version as a Success; exit prints their text and gives status
        // 0.
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // The message is printed here but its own code is dropped: a parse error ends with 2, the
        // status of a refused input.
        app.exit(e);
        return 2;
    }
    return 0;
}
