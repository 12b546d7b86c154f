/*
 * Predicts how many burst files extract_burst will write and which image lines their data blocks
 * need, without opening the image. One pass over the range samples finds the widest reach of the
 * first burst, which fixes the block length; a second loop then moves that block on by one burst
 * cycle at a time until it runs past the image. Each early return leaves known false, so the other
 * fields mean something only once it is true.
 */
#include "burst_plan.hpp"

#include "../src/burst_timing.hpp"
#include "varnolt.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace cli {

namespace {
using varnolt::burst_filter::filter_half; // lines of filter margin on each side
constexpr int last_burst_index = 99999;   // the last burst index the processor tries
} // namespace

BurstPlan plan_bursts(int nrg, int naz, float prf, float prf_frac, float nb, float nbg, float bsl, const float *kacoeff,
                      const float *dopcoeff1, float az_ratio)
{
    BurstPlan p;
    const float T = 1.0f / prf;
    const float cycle = nb + nbg;
    int k0 = 0;
    float bsl0 = 0.0f;
    if (nrg < 1 || naz < 1 || !std::isfinite(T) || !(cycle > 0.0f) || !std::isfinite(cycle) ||
        !varnolt::first_burst_start(bsl, cycle, &k0, &bsl0) || !std::isfinite(bsl0) || !(az_ratio > 0.0f))
        return p;
    const float mid = static_cast<float>(static_cast<double>(bsl0) + (static_cast<double>(nb) - 1.0) / 2.0);
    float bstartmin = 0.0f, bendmax = 0.0f;
    for (int i = 0; i < nrg; ++i) {
        const float x = static_cast<float>(i);
        const float ka = -varnolt::poly_from_c3(kacoeff, x);
        const float dc1 = varnolt::poly_from_c0(dopcoeff1, x);
        const float na = ((prf * prf_frac) / ka) / T;
        const float c = dc1 / ka / T;
        // Half the extent at this range: na = 1001 and nb = 200 give h = 400, so the burst covers
        // 800 lines centred on mid + c.
        const double h = (static_cast<double>(na) - static_cast<double>(nb) - 1.0) / 2.0;
        const float bstart = static_cast<float>(static_cast<double>(mid) + static_cast<double>(c) - h);
        const float bend = static_cast<float>(static_cast<double>(mid) + static_cast<double>(c) + h);
        // Written as a negated comparison so that a NaN rate is turned down along with zero and
        // negative ones.
        if (!(ka > 0.0f) || !std::isfinite(ka) || !std::isfinite(bstart) || !std::isfinite(bend))
            return p;
        bstartmin = i == 0 ? bstart : std::min(bstartmin, bstart);
        bendmax = i == 0 ? bend : std::max(bendmax, bend);
    }
    p.extent = bendmax - bstartmin;
    p.nblock = roundfi(bendmax - bstartmin + 256.0f);
    if (p.nblock < 1 || next_pow2(static_cast<int64_t>(p.nblock) + 2 * filter_half) > INT_MAX)
        return p;
    p.known = true;
    for (int k = k0; k <= last_burst_index; ++k) {
        // Multiplied out from k - k0 rather than summed step by step, so rounding errors do not
        // build up along the image.
        const float start = static_cast<float>(k - k0) * cycle + bstartmin;
        const int64_t line = static_cast<int64_t>(roundfi(start)) - filter_half;
        if (line < 0)
            continue;
        // Noted before the fit test below, so that why_none can name this block when none fits.
        if (p.first < 0)
            p.first = line;
        // The cycle is positive, so later blocks lie further on and cannot fit either.
        if (line + p.nblock > naz)
            break;
        ++p.count;
    }
    if (p.count == 0) {
        const std::string image = "the image has " + std::to_string(naz) + " lines";
        if (p.first < 0)
            p.why_none = "no burst's data block starts at or after line 0 (" + image + ")";
        else
            p.why_none = "the data block of the first burst at or after line 0 covers lines " +
                         std::to_string(p.first) + " .. " + std::to_string(p.first + p.nblock - 1) +
                         " (its extent of " + std::to_string(static_cast<int64_t>(std::lround(p.extent))) +
                         " lines and " + std::to_string(filter_half) + " lines of filter margin on each side), but " +
                         image;
    }
    return p;
}

} // namespace cli
