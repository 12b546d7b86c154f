// varnolt demo (not built yet).
#include "common.hpp"

void add_demo(CLI::App &app)
{
    app.add_subcommand("demo", "(not available in this build)")->group("");
}
