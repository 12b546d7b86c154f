// One offsets call with its parameters by name, run in a child process (a
// failure ends the process), its window table and fit passed back through
// files in the test directory.
#pragma once

#include "offsets_scene.hpp"
#include "vtest.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace offsets_test {

struct Call {
    std::string slc1 = "ref", slc2 = "sec", rgoff = "fake", azoff = "fake";
    int nrg1 = 0, naz1 = 0, nrg2 = 0, naz2 = 0;
    int wsrg = 64, wsaz = 64, srg = 6, saz = 6, nwrg = 6, nwaz = 6;
    std::array<float, 10> rg0{}, az0{};
    float azpos_off = 0.0f;
    int coherent = 1;
    float snr_min = 0.0f, coh_min = 0.0f, nsigma = 0.0f;
    int nterms = 1;
    int byteorder = 0;
    int64_t imageoffset = 0;
    std::optional<int64_t> lineoffset; // default 8 * nrg2
    int verbose = 0;
};

// The same image sizes for both.
inline Call pair_of(int nrg, int naz)
{
    Call c;
    c.nrg1 = c.nrg2 = nrg;
    c.naz1 = c.naz2 = naz;
    return c;
}

struct Outcome {
    vtest::ChildResult child;
    std::vector<offsets_window> windows;
    offsets_fit fit{};
};

inline void call_offsets(const Call &c, offsets_window *windows, offsets_fit *fit)
{
    offsets(c.slc1.c_str(), c.slc2.c_str(), c.rgoff.c_str(), c.azoff.c_str(), c.nrg1, c.naz1, c.nrg2, c.naz2, c.wsrg,
            c.wsaz, c.srg, c.saz, c.nwrg, c.nwaz, c.rg0.data(), c.az0.data(), c.azpos_off, c.coherent, c.snr_min,
            c.coh_min, c.nsigma, c.nterms, c.byteorder, c.imageoffset,
            c.lineoffset.value_or(8 * static_cast<int64_t>(c.nrg2)), windows, fit, c.verbose);
}

// Runs the call in d; on success the table and the fit come back.
inline Outcome run(const vtest::TempDir &d, const Call &c)
{
    Outcome o;
    const std::string table = d / "table.bin", fit = d / "fit.bin";
    std::remove(table.c_str());
    std::remove(fit.c_str());
    o.child = vtest::run_child(
        [&] {
            std::vector<offsets_window> w(static_cast<size_t>(c.nwrg) * static_cast<size_t>(c.nwaz));
            offsets_fit f{};
            call_offsets(c, w.data(), &f);
            vtest::write_raw(table, w);
            vtest::write_raw(fit, std::vector<offsets_fit>{f});
        },
        d.path());
    if (o.child.status == 0) {
        o.windows = vtest::read_raw<offsets_window>(table);
        auto f = vtest::read_raw<offsets_fit>(fit);
        if (!f.empty())
            o.fit = f[0];
    }
    return o;
}

// resamp's polynomial at (x, y) in double.
inline double poly10(const double *c, double x, double y)
{
    return c[0] + c[1] * x + c[2] * y + c[3] * x * y + c[4] * x * x + c[5] * y * y + c[6] * x * y * y +
           c[7] * x * x * y + c[8] * x * x * x + c[9] * y * y * y;
}

struct Rms {
    double rg = 0.0, az = 0.0;
    int n = 0;
};

// RMS over the kept windows of the fitted polynomials against the true
// offsets at the window centres.
template <class Truth> Rms fit_error(const Outcome &o, float azpos_off, Truth truth)
{
    Rms r;
    for (const offsets_window &w : o.windows) {
        if (w.flag != OFFSETS_KEPT)
            continue;
        double trg, taz;
        truth(w.x, w.y, trg, taz);
        const double y = w.y - static_cast<double>(azpos_off);
        const double erg = poly10(o.fit.rgcoef, w.x, y) - trg, eaz = poly10(o.fit.azcoef, w.x, y) - taz;
        r.rg += erg * erg;
        r.az += eaz * eaz;
        ++r.n;
    }
    if (r.n > 0) {
        r.rg = std::sqrt(r.rg / r.n);
        r.az = std::sqrt(r.az / r.n);
    }
    return r;
}

inline int count(const Outcome &o, int flag)
{
    int n = 0;
    for (const offsets_window &w : o.windows)
        n += w.flag == flag;
    return n;
}

} // namespace offsets_test
