// Burst-mode azimuth filtering (not built yet).
#include "fatal.hpp"
#include "varnolt.h"

extern "C" int mbf(const char *, const char *, int, int, float, float, float, float, float, float, const float *,
                   const float *, const float *, int, int64_t, int64_t)
{
    varnolt::fail("Error: mbf is not available in this build\n");
}
