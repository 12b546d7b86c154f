// Subswath mosaicking (not built yet).
#include "fatal.hpp"
#include "varnolt.h"

extern "C" int mosaicsubswath(const char *, int, int, int, int, int, const char **, const int *, const int *,
                              const int *, const float *, const int *)
{
    varnolt::fail("Error: mosaicsubswath is not available in this build\n");
}
