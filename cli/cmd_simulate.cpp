// varnolt simulate (not built yet).
#include "common.hpp"

void add_simulate(CLI::App &app)
{
    app.add_subcommand("simulate", "(not available in this build)")->group("");
}
