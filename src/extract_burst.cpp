// Burst extraction (not built yet).
#include "fatal.hpp"
#include "varnolt.h"

extern "C" void extract_burst(const char *, const char *, int, int, float, float, float, float, float, const float *,
                              const float *, float, float, int, int64_t, int64_t)
{
    varnolt::fail("Error: extract_burst is not available in this build\n");
}
