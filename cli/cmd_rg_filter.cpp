// varnolt rg-filter (not built yet).
#include "common.hpp"

void add_rg_filter(CLI::App &app)
{
    app.add_subcommand("rg-filter", "(not available in this build)")->group("");
}
