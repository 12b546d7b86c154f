// varnolt resamp (not built yet).
#include "common.hpp"

void add_resamp(CLI::App &app)
{
    app.add_subcommand("resamp", "(not available in this build)")->group("");
}
