// varnolt extract-burst (not built yet).
#include "common.hpp"

void add_extract_burst(CLI::App &app)
{
    app.add_subcommand("extract-burst", "(not available in this build)")->group("");
}
