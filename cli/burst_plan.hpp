// Which bursts extract_burst writes, worked out before the call from the
// same quantities and in the same single-precision arithmetic as the
// processor: per range sample the FM rate ka, the Doppler centroid and the
// aperture length; the first burst's extent over the line; the data block
// of nblock lines (the extent plus 128 lines of filter margin on each
// side); and the walk over the bursts whose block lies wholly in the image.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct BurstPlan {
    bool known = false;   // false: a quantity is not finite or a length does not fit; the processor decides
    int count = 0;        // burst files the processor writes
    int nblock = 0;       // lines of every burst's data block
    float extent = 0;     // lines of the first burst's extent over the line
    int64_t first = -1;   // first line of the first block at or after line 0; -1 when none starts there
    std::string why_none; // when count is 0: the image's lines against the first block
};

// nrg samples and naz lines; the parameters as extract_burst takes them.
BurstPlan plan_bursts(int nrg, int naz, float prf, float prf_frac, float nb, float nbg, float bsl, const float *kacoeff,
                      const float *dopcoeff1, float az_ratio);

} // namespace cli
