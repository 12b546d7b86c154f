// Range sub-band filtering (not built yet).
#include "fatal.hpp"
#include "varnolt.h"

extern "C" int rg_filter(const char *, int, int, int, const char **, const float *, const float *, int, int, float,
                         int, float, int, int64_t, int64_t)
{
    varnolt::fail("Error: rg_filter is not available in this build\n");
}
