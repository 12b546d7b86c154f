// varnolt mbf (not built yet).
#include "common.hpp"

void add_mbf(CLI::App &app)
{
    app.add_subcommand("mbf", "(not available in this build)")->group("");
}
