// The quick-look of varnolt offsets (--png): four panels side by side, the
// range offset, the azimuth offset, the range residual and the azimuth
// residual of every window, one cell per window at its place in the grid
// (rows along azimuth from the top, columns along range from the left).
//
// The colours are diverging: the offsets about the median of the kept
// windows, the residuals about 0, each scale as wide as the kept windows'
// largest departure. Windows without a measurement are grey; windows
// measured but rejected (snr, coherence, residual) carry a cross.
#pragma once

#include "offsets_result.hpp"
#include "quicklook.hpp"

#include <cstdint>

namespace cli::offsets_png {

// The panels of a pass measured on a reference of ref_width x ref_length
// samples: each of the reference's aspect where the grid allows, with at
// least a few pixels per window.
quicklook::Rgb figure(const offsets_result::Pass &pass, int64_t ref_width, int64_t ref_length);

} // namespace cli::offsets_png
