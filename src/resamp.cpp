// Resampling (not built yet).
#include "fatal.hpp"
#include "varnolt.h"

extern "C" int resamp(const char *, const char *, const char *, const char *, int, int, int, int, float,
                      const float *, const float *, const float *, float, int, int64_t, int64_t, int)
{
    varnolt::fail("Error: resamp is not available in this build\n");
}

extern "C" void normalize_kernel(float *, int64_t, int64_t)
{
    varnolt::fail("Error: normalize_kernel is not available in this build\n");
}
