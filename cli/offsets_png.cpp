/*
 * Draws four diverging block pictures of one offsets pass and joins them into one image. figure
 * fits a panel to the reference's aspect, lets extent stretch each side to the window grid, then
 * fills one value per window and hands the finite kept values to scale, with their median or zero
 * as the centre. Rejected windows are still drawn and crossed, but have no say in the scale.
 */
#include "offsets_png.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace cli::offsets_png {

namespace {

constexpr int max_panel = 1024, least_width = 150, least_cell = 6, gap = 8;

// The scale about a centre: as wide as the kept windows' largest departure.
quicklook::BarScale scale(const std::vector<double> &kept, double centre, const char *unit)
{
    double half = 0;
    for (double v : kept)
        half = std::max(half, std::fabs(v - centre));
    // No kept window, or all equal to the centre: the half-width becomes 0.001, so that the two
    // ends of the scale differ.
    if (!(half > 1e-9))
        half = 1e-3;
    // About two significant digits of the half-width: 0.25 gives ceil(0.6) + 1 = 2 decimals, 30
    // gives none. A value that would round to zero is printed as 0.0, without a minus sign.
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(half))) + 1, 0, 6);
    auto text = [&](double v) {
        char b[48];
        std::snprintf(b, sizeof b, "%.*f", decimals, std::fabs(v) < 0.5 * std::pow(10.0, -decimals) ? 0.0 : v);
        return std::string(b);
    };
    return {centre - half, centre + half, {text(centre - half), text(centre), text(centre + half) + " " + unit}};
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Pixels along one direction of n windows: the base size, at least a few
// per window, a whole number per window when it stays within the limit.
int extent(int base, int n, int least)
{
    // For 50 windows and a base of 320 the cell is 6, e is 320 and whole is 350, 7 pixels each.
    // For 2000 windows the cell is 1 and the panel is cut to 1024, less than one pixel per window.
    const int cell = std::max(1, std::min(least_cell, max_panel / n));
    int e = std::max({base, cell * n, least});
    const int whole = (e + n - 1) / n * n;
    return whole <= max_panel ? whole : std::min(e, max_panel);
}

} // namespace

quicklook::Rgb figure(const offsets_result::Pass &p, int64_t ref_width, int64_t ref_length)
{
    const quicklook::Size base = quicklook::fit_picture(ref_width, ref_length, 320, 480);
    const quicklook::Size picture{extent(base.width, p.grid_rg, least_width), extent(base.height, p.grid_az, 1)};
    struct Panel {
        const char *title, *unit;
        double offsets_window::*field;
        bool residual;
    };
    const Panel panels[4] = {{"range offset [samples]", "samples", &offsets_window::rgoff, false},
                             {"azimuth offset [lines]", "lines", &offsets_window::azoff, false},
                             {"range residual [samples]", "samples", &offsets_window::rgres, true},
                             {"azimuth residual [lines]", "lines", &offsets_window::azres, true}};
    std::vector<bool> marked;
    for (const offsets_window &w : p.windows)
        marked.push_back(w.flag != OFFSETS_KEPT && std::isfinite(w.rgoff));
    std::vector<quicklook::Rgb> images;
    for (const Panel &panel : panels) {
        quicklook::Blocks b{p.grid_rg, p.grid_az, {}};
        std::vector<double> kept;
        for (const offsets_window &w : p.windows) {
            const double v = w.*panel.field;
            b.value.push_back(std::isfinite(v) ? v : std::nan(""));
            if (w.flag == OFFSETS_KEPT && std::isfinite(v))
                kept.push_back(v);
        }
        quicklook::Style style;
        style.title = panel.title;
        images.push_back(quicklook::figure(quicklook::Kind::diverging, b, picture, style,
                                           scale(kept, panel.residual ? 0.0 : median(kept), panel.unit), marked));
    }
    return quicklook::side_by_side(images, gap);
}

} // namespace cli::offsets_png
