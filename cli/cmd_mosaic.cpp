// varnolt mosaic (not built yet).
#include "common.hpp"

void add_mosaic(CLI::App &app)
{
    app.add_subcommand("mosaic", "(not available in this build)")->group("");
}
