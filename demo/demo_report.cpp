// The report of varnolt demo: what the chain produced, measured against
// the truth of the simulated scene.
#include "demo_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace demo {

// Fills the JSON document rep and the list text side by side, section by section, then prints the
// list and writes both files. P, bursts and fringe are indexed by swath, so they need an entry for
// each swath of the scene. Figures whose input rasters cannot be read are left out or marked, so a
// partly failed chain still gives a report. Returns 0 when demo_report.json was written and
// ch.all_ok() holds, otherwise 1.
int report(const Chain &ch, const std::string &dir, const std::vector<SwParams> &P, const std::vector<BurstLog> &bursts,
           const std::vector<FringeRate> &fringe, const MosaicLayout &m, float sub_bw, float sub_fc)
{
    const sim::Scene &s = ch.scene();
    const size_t nsw = s.swaths.size();
    // T is the line interval in seconds and B the Doppler bandwidth in Hz: a prf of 1000 with a
    // prf_frac of 0.9 gives 0.001 and 900.
    const double T = 1.0 / s.prf, B = s.prf * s.prf_frac;
    const std::vector<int> &nrgin_ml = m.nrgin, &nrgoff_ml = m.nrgoff;
    const int nrgout_ml = m.width, nazout_ml = m.lines;
    // ================================================================ report
    J rep;
    rep["seed"] = s.seed;
    rep["size"] = s.size;
    rep["scene"] = "scene.json";
    std::vector<std::string> text;
    auto line = [&](const std::string &t) { text.push_back(t); };

    // ---- coherence
    const double snr = std::pow(10.0, s.snr_db / 10), g_snr = snr / (1 + snr);
    J jc = J::array();
    line(fmt("coherence (median of %dx%d-look windows)   without mbf   mbf bursts   mbf common band   expected", rl,
             al));
    double ddc_max = 0;
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        double xc = 0.5 * w.nrg;
        // xc is a reference sample; adding rg_centre turns it into the secondary's sample, so the
        // two polynomials are compared at the same place and not at the same index.
        double ddc = std::abs(w.ref.dopcoeff(xc) - w.sec.dopcoeff(xc + P[k].rg_centre));
        ddc_max = std::max(ddc_max, ddc);
        // What of the bursts correlates: the phase's gradient along azimuth
        // moves the secondary's bursts by the truth's shift.
        const double shift = sim::fringe_burst_shift(s, static_cast<int>(k));
        // nbc is the burst overlap from timing alone, ncor the part that correlates once the
        // fringe shift is added. With nb 50, nboff 10 and a shift of -4, nbc is 40 and ncor 44; a
        // shift that pushes the bursts fully apart gives 0, not a negative coherence.
        const double nbc = s.nb - std::abs(w.nboff), ncor = std::max(0.0, s.nb - std::abs(w.nboff + shift));
        // Without mbf the losses multiply: shared burst lines, shared Doppler band and noise. With
        // ncor/nb 0.88, B 900 Hz, ddc 90 Hz and g_snr 0.9, e0 is 0.88 x 0.9 x 0.9 = 0.713. With
        // mbf just the noise factor is left, so e1 is 0.9.
        double e0 = ncor / s.nb * (B - ddc) / B * g_snr, e1 = g_snr;
        // NaN marks a coherence that could not be read: it prints as n/a and becomes null in the
        // JSON, so it cannot be taken for a measured zero.
        double m[3] = {std::nan(""), std::nan(""), std::nan("")};
        for (int v = 0; v < 3; ++v) {
            std::vector<float> g;
            std::string f = "coh_" + sw + (v == 1 ? "_mbf" : v == 2 ? "_common" : "") + ".cor";
            if (ch.have(f) && demo::read_floats(ch.path(f), g)) {
                std::vector<double> d;
                for (float x : g)
                    if (x > 0)
                        d.push_back(x);
                m[v] = median(d);
            }
        }
        auto num = [](double x) { return std::isnan(x) ? std::string("  n/a") : fmt("%5.3f", x); };
        line(fmt("  %s                                      %s        %s            %s   %5.3f / <%5.3f / %5.3f",
                 sw.c_str(), num(m[0]).c_str(), num(m[1]).c_str(), num(m[2]).c_str(), e0, e1, e1));
        jc.push_back(J{{"subswath", sw},
                       {"without_mbf", m[0]},
                       {"with_mbf", m[1]},
                       {"with_mbf_common_band", m[2]},
                       {"expected_without_mbf", e0},
                       {"expected_with_mbf", e1},
                       {"expected_with_mbf_common_band", e1},
                       {"doppler_difference_hz", ddc},
                       {"common_burst_fraction", nbc / s.nb},
                       {"correlated_burst_fraction", ncor / s.nb},
                       {"fringe_burst_shift_lines", fringe[k].shift},
                       {"expected_fringe_burst_shift_lines", shift},
                       {"doppler_overlap_fraction", (B - ddc) / B},
                       {"snr_factor", g_snr}});
    }
    line(fmt("  expected: without mbf, correlated burst (%.0f - |burst offset + fringe shift|)/%.0f lines x Doppler "
             "overlap",
             s.nb, s.nb));
    line(fmt("            (B - |dDc|)/B x SNR/(1+SNR) %.3f; the phase's gradient along azimuth moves the "
             "secondary's",
             g_snr));
    line("            bursts, in what both images share; both mbf calls take the burst offset moved by the shift");
    std::string shifts;
    for (size_t k = 0; k < nsw; ++k)
        shifts += fmt("%s %s %+.2f (truth %+.2f)", k ? "," : "", sw_name(k).c_str(), fringe[k].shift,
                      sim::fringe_burst_shift(s, static_cast<int>(k)));
    line("            measured on the interferogram without mbf [lines]:" + shifts);
    line("            mbf common band: SNR/(1+SNR), both images keep the same shared spectrum, less about 0.02");
    line("            through the filters' transition bands and the phase's variation (docs/demo.md);");
    line("            mbf bursts: SNR/(1+SNR) only with identical Doppler polynomials; here they differ by up to");
    line(fmt("            %.0f Hz, and the two calls anchor their combs at opposite ends of the band both keep, so",
             ddc_max));
    line("            each image keeps edge bursts the other drops");
    rep["coherence"] = jc;

    // ---- coregistration
    J jt = J::array();
    line("coregistration: point targets, resampled secondary - reference [lines, samples]");
    line("  expected offset: 0 in azimuth, the phase model's range delay in range");
    double max_az = 0, max_rg = 0;
    int nmeas = 0;
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const std::string fr = w.ref.file, fsec = "rsec_" + sw + ".slc";
        Raster a, b;
        if (!ch.have(fsec) || !demo::read_complex(ch.path(fr), w.nrg, a) ||
            !demo::read_complex(ch.path(fsec), w.nrg, b))
            continue;
        double ma = demo::median_power(a), mb = demo::median_power(b);
        for (size_t t = 0; t < s.targets.size(); ++t) {
            const auto &g = s.targets[t];
            // Targets are given in scene coordinates; subtracting the swath's origin gives raster
            // positions. A target inside two overlapping swaths is measured in both and makes two
            // rows.
            double L = g.line - w.az0, R = g.sample - w.rg0;
            // measure_peak needs 51 lines and 26 samples on either side of the rounded position,
            // so margins of 60 and 30 keep its windows inside the image.
            if (R < 30 || R > w.nrg - 30 || L < 60 || L > w.naz - 60)
                continue;
            // Doppler centroids in cycles per line. The resampled secondary keeps its own Doppler,
            // so its polynomial is read at the secondary's sample. A wrong centre would put
            // spectrum bins in the wrong cycle and distort the interpolated peak.
            double fca = w.ref.dopcoeff(R) / s.prf, fcb = w.sec.dopcoeff(R + P[k].rg_centre) / s.prf;
            demo::Peak pa = demo::measure_peak(a, L, R, fca, ma), pb = demo::measure_peak(b, L, R, fcb, mb);
            if (!pa.ok || !pb.ok)
                continue;
            // The range offset is judged against the delay the phase model predicts: a drg of 0.12
            // with an exp_rg of 0.10 is an error of 0.02. In azimuth daz is the error itself.
            double exp_rg = s.phase.group_delay(g.line, g.sample, s.fs, s.f0);
            double daz = pb.line - pa.line, drg = pb.sample - pa.sample;
            max_az = std::max(max_az, std::abs(daz));
            max_rg = std::max(max_rg, std::abs(drg - exp_rg));
            ++nmeas;
            line(fmt("  T%zu %s line %8.2f sample %7.2f: azimuth %+6.3f, range %+6.3f (expected %+6.3f), peak %4.1f dB",
                     t + 1, sw.c_str(), L, R, daz, drg, exp_rg, pa.db));
            jt.push_back(J{{"target", t + 1},
                           {"subswath", sw},
                           {"line", L},
                           {"sample", R},
                           {"reference_peak", J::array({pa.line, pa.sample})},
                           {"reference_peak_error", J::array({pa.line - L, pa.sample - R})},
                           {"resampled_secondary_peak", J::array({pb.line, pb.sample})},
                           {"azimuth_offset", daz},
                           {"range_offset", drg},
                           {"expected_range_offset", exp_rg}});
        }
    }
    if (nmeas > 0)
        line(fmt("  largest error: azimuth %.3f lines, range %.3f samples (%d targets)", max_az, max_rg, nmeas));
    // With no measured target both maxima stay at 0, so read them together with count: a count of
    // 0 means nothing was measured, not a perfect fit.
    rep["coregistration"] =
        J{{"targets", jt}, {"max_azimuth_error", max_az}, {"max_range_error", max_rg}, {"count", nmeas}};

    // ---- interferometric phase against the known phase
    J jp = J::array();
    line("interferometric phase - known phase (circular mean, RMS) [rad]");
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        J e{{"subswath", sw}};
        std::string t = "  " + sw;
        for (int v = 0; v < 2; ++v) {
            Raster z;
            std::string f = "cc_" + sw + (v ? "_mbf" : "") + ".int";
            if (!ch.have(f) || !demo::read_complex(ch.path(f), w.nrg / rl, z))
                continue;
            cdouble acc = 0;
            std::vector<double> res;
            for (int i = 0; i < z.lines; ++i)
                for (int j = 0; j < z.width; ++j) {
                    cfloat x = z.at(i, j);
                    if (x == cfloat(0, 0))
                        continue;
                    double Lg = w.az0 + i * al + 0.5 * (al - 1), Rg = w.rg0 + j * rl + 0.5 * (rl - 1);
                    double r = demo::wrap(std::arg(cdouble(x)) - s.phase.at_carrier(Lg, Rg));
                    res.push_back(r);
                    // Summing unit vectors gives the circular mean: residuals of 3.1 and -3.1
                    // average to pi, where a plain mean would give 0.
                    acc += std::polar(1.0, r);
                }
            double mean = std::arg(acc), ss = 0;
            // The RMS is taken about the mean, so a constant phase offset shows in mean and not in
            // rms. The difference is wrapped again because r - mean can exceed half a cycle.
            for (double r : res)
                ss += std::pow(demo::wrap(r - mean), 2);
            double rms = res.empty() ? std::nan("") : std::sqrt(ss / res.size());
            t += fmt(v ? "   with mbf %+6.3f, %5.3f" : "   without mbf %+6.3f, %5.3f", mean, rms);
            e[v ? "with_mbf" : "without_mbf"] = J{{"mean", mean}, {"rms", rms}};
        }
        line(t);
        jp.push_back(e);
    }
    rep["phase_residual"] = jp;

    // ---- bursts
    J jb = J::array();
    line("bursts extracted from the reference (extract_burst, az_ratio 1, offset 0)");
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const BurstLog &bl = bursts[k];
        if (!bl.ok)
            continue;
        line(fmt("  %s: %d bursts of %d lines", sw.c_str(), bl.count, bl.length));
        J jsw{{"subswath", sw}, {"count", bl.count}, {"lines_per_burst", bl.length}};
        J list = J::array();
        for (int n = 1; n <= bl.count && n <= static_cast<int>(bl.offsets.size()); ++n) {
            double out_n = bl.first_line + bl.offsets[n - 1];
            // The centre of burst n in SLC lines: with first_bsl 10, a cycle of 200 lines and nb
            // 50, burst 2 is centred on 10 + 200 + 24.5 = 234.5.
            double mid = bl.first_bsl + (n - 1) * s.cycle() + (s.nb - 1) / 2;
            Raster r;
            std::string f = "ref_" + sw + "_burst" + fmt("_%02d.slc", n);
            // An unreadable burst file does not end the loop: its targets are still listed at
            // their predicted lines, marked as not measured.
            bool have = demo::read_complex(ch.path(f), w.nrg, r);
            double med = have ? demo::median_power(r) : 0;
            std::string t = fmt("    burst %d (SLC lines %.0f-%.0f):", n, out_n, out_n + bl.length - 1);
            J jtargets = J::array();
            for (size_t ti = 0; ti < s.targets.size(); ++ti) {
                const auto &g = s.targets[ti];
                double L = g.line - w.az0, R = g.sample - w.rg0;
                if (R < 30 || R > w.nrg - 30)
                    continue;
                // The burst's extent at this range: na - nb - 1 lines centred dc/(ka T) after the burst centre.
                double ka = sim::fm_rate(w.ref, R), dc = w.ref.dopcoeff(R), na = B / (ka * T);
                // With B 900 Hz, ka 2000 Hz/s, T 0.001 s, nb 50 and dc 100 Hz: na is 450, c is 50
                // and h is 199.5, so targets from 149.5 lines before mid to 249.5 after it
                // qualify. If na is below nb + 1, h is negative and no target passes.
                double c = dc / ka / T, h = (na - s.nb - 1) / 2;
                if (L < mid + c - h || L > mid + c + h)
                    continue;
                demo::Peak pk;
                // Within one burst a target's spectrum sits at a frequency set by its distance
                // from the burst centre, not at the Doppler centroid: 100 lines off centre with ka
                // 2000 Hz/s and T 0.001 s gives 200 Hz, or 0.2 cycles per line. The line passed in
                // counts from the raster's start, hence the out_n added back below.
                if (have)
                    pk = demo::measure_peak(r, L - out_n, R, ka * (L - mid) * T * T, med);
                if (pk.ok) {
                    t += fmt(" T%zu line %.2f (measured %.2f)", ti + 1, L, pk.line + out_n);
                    jtargets.push_back(J{{"target", ti + 1},
                                         {"line", L},
                                         {"sample", R},
                                         {"measured_line", pk.line + out_n},
                                         {"measured_sample", pk.sample},
                                         {"peak_db", pk.db}});
                } else {
                    t += fmt(" T%zu line %.2f (not measured)", ti + 1, L);
                    jtargets.push_back(J{{"target", ti + 1}, {"line", L}, {"sample", R}});
                }
            }
            line(t);
            list.push_back(
                J{{"burst", n}, {"file", f}, {"first_line", out_n}, {"centre_line", mid}, {"targets", jtargets}});
        }
        jsw["bursts"] = list;
        jb.push_back(jsw);
    }
    rep["bursts"] = jb;

    // ---- range sub-bands and the dispersive phase
    J js = J::array();
    line(fmt("range sub-bands (rg_filter, bandwidth %.3f, centres -/+%.3f of the sampling rate, %d taps)", sub_bw,
             sub_fc, sub_nfilter));
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        Raster lo, hi;
        if (!ch.have("ref_" + sw + "_low.slc") || !demo::read_complex(ch.path("ref_" + sw + "_low.slc"), w.nrg, lo) ||
            !demo::read_complex(ch.path("ref_" + sw + "_high.slc"), w.nrg, hi))
            continue;
        // The bands were shifted to zero frequency: their centres are the
        // set ones plus what is left in the shifted images.
        double fl = -sub_fc + demo::range_centroid(lo), fh = sub_fc + demo::range_centroid(hi);
        // Turns fractions of the sampling rate into radio frequencies: with fs 20 MHz, a centre of
        // -0.29 lies 5.8 MHz below f0. The split below depends on the difference of these two, so
        // the measured centres are used.
        double f_lo = s.f0 + fl * s.fs, f_hi = s.f0 + fh * s.fs;
        line(fmt("  %s: measured centres %+.4f and %+.4f (set %+.4f, %+.4f) -> %.2f and %.2f MHz", sw.c_str(), fl, fh,
                 -sub_fc, sub_fc, f_lo / 1e6, f_hi / 1e6));
        J e{{"subswath", sw},
            {"centre_low", fl},
            {"centre_high", fh},
            {"frequency_low_hz", f_lo},
            {"frequency_high_hz", f_hi}};
        const std::string base = "ifg_" + sw;
        Raster zl, zh, z0;
        std::vector<float> coh;
        const int mw = w.nrg / rl_split;
        // Without these four files e keeps just the measured centres. The size comparison keeps
        // the index i valid for both coh and z0.
        if (ch.have(base + "_low.int.ml8") && demo::read_complex(ch.path(base + "_low.int.ml8"), mw, zl) &&
            demo::read_complex(ch.path(base + "_high.int.ml8"), mw, zh) &&
            demo::read_complex(ch.path(base + "_mbf.int.ml8"), mw, z0) &&
            demo::read_floats(ch.path("coh_" + sw + "_mbf.cor.ml8"), coh) && coh.size() == z0.v.size()) {
            size_t n = z0.v.size();
            std::vector<double> ph(n, std::nan("")), q(n, 0);
            for (size_t i = 0; i < n; ++i) {
                if (z0.v[i] != cfloat(0, 0) && zl.v[i] != cfloat(0, 0) && zh.v[i] != cfloat(0, 0)) {
                    q[i] = coh[i];
                    // Pixels at or below 0.3 stay NaN in ph, so unwrap treats them as holes and
                    // does not carry phase across them.
                    if (q[i] > 0.3)
                        ph[i] = std::arg(cdouble(z0.v[i]));
                }
            }
            std::vector<double> un = demo::unwrap(ph, q, mw, z0.lines);
            // Dispersive phase at the carrier from the two unwrapped sub-band phases.
            double K = f_lo * f_hi / (s.f0 * (f_hi * f_hi - f_lo * f_lo));
            std::vector<double> est, tru, wx, wy;
            for (size_t i = 0; i < n; ++i) {
                if (std::isnan(un[i]))
                    continue;
                // Just the full-band phase is unwrapped; each sub-band phase is then placed in the
                // cycle nearest to it, which holds while the two differ by less than pi. With un
                // 10.0 and a sub-band angle of -2.4, the difference of -12.4 wraps to 0.166 and pl
                // is 10.166.
                double pl = un[i] + demo::wrap(std::arg(cdouble(zl.v[i])) - un[i]);
                double phh = un[i] + demo::wrap(std::arg(cdouble(zh.v[i])) - un[i]);
                int x = static_cast<int>(i % mw), y = static_cast<int>(i / mw);
                // Windows near the line ends see the filters' edge effects.
                const int edge = sub_nfilter / 2 + 8;
                // Drops a window that reaches into the margin at either end. With 64 taps the
                // margin is 40 samples: at 16 range looks, window 2 starts at 32 and is dropped,
                // window 3 starts at 48 and passes this side.
                if (x * rl_split < edge || (x + 1) * rl_split > w.nrg - edge)
                    continue;
                double Lg = w.az0 + y * al_split + 0.5 * (al_split - 1),
                       Rg = w.rg0 + x * rl_split + 0.5 * (rl_split - 1);
                est.push_back(K * (pl * f_hi - phh * f_lo));
                tru.push_back(s.phase.dispersive(Lg, Rg));
                wx.push_back(Rg);
                wy.push_back(Lg);
            }
            // With ten windows or fewer, e gets no dispersive entry. The bound also keeps the
            // divisor n - 3 further down positive.
            if (est.size() > 10) {
                // Split-spectrum phases are relative: compare after removing the mean difference.
                double md = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    md += est[i] - tru[i];
                md /= est.size();
                double ss = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    ss += std::pow(est[i] - tru[i] - md, 2);
                double rms = std::sqrt(ss / est.size());
                // Plane fit est = a + b x + c y by least squares, with the
                // standard errors of b and c from the scatter about the plane.
                double N[3][3] = {}, rhs[3] = {};
                // Accumulates the normal equations N * sol = rhs with v holding 1, range sample
                // and azimuth line, so sol comes out as constant, range slope and azimuth slope.
                for (size_t i = 0; i < est.size(); ++i) {
                    double v[3] = {1, wx[i], wy[i]};
                    for (int r = 0; r < 3; ++r) {
                        for (int c = 0; c < 3; ++c)
                            N[r][c] += v[r] * v[c];
                        rhs[r] += v[r] * est[i];
                    }
                }
                double inv[3][3];
                const double det = N[0][0] * (N[1][1] * N[2][2] - N[1][2] * N[2][1]) -
                                   N[0][1] * (N[1][0] * N[2][2] - N[1][2] * N[2][0]) +
                                   N[0][2] * (N[1][0] * N[2][1] - N[1][1] * N[2][0]);
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) {
                        // Cofactor of (c, r), the rows and columns taken cyclically.
                        int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                        // The cyclic indices carry the cofactor's sign themselves, so no
                        // alternating factor is needed: for r 0 and c 1 this is N[2][1] * N[0][2]
                        // - N[2][2] * N[0][1].
                        inv[r][c] = (N[r1][c1] * N[r2][c2] - N[r1][c2] * N[r2][c1]) / det;
                    }
                double sol[3] = {};
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        sol[r] += inv[r][c] * rhs[c];
                double sr = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    sr += std::pow(est[i] - (sol[0] + sol[1] * wx[i] + sol[2] * wy[i]), 2);
                // Three coefficients were fitted, which leaves n - 3 degrees of freedom. A
                // coefficient's variance is var times its diagonal element of the inverse: index 1
                // is range, 2 is azimuth.
                const double var = sr / static_cast<double>(est.size() - 3);
                const double se_r = std::sqrt(var * inv[1][1]), se_a = std::sqrt(var * inv[2][2]);
                double tr = s.phase.has_dispersive ? s.phase.d_range : 0,
                       ta = s.phase.has_dispersive ? s.phase.d_azimuth : 0;
                // The fitted plane against the truth, both relative to their means.
                double mp = 0;
                // Removing the mean difference takes out the plane's constant term, which carries
                // no information in a relative phase, so what remains is the error of the two
                // slopes.
                for (size_t i = 0; i < est.size(); ++i)
                    mp += sol[0] + sol[1] * wx[i] + sol[2] * wy[i] - tru[i];
                mp /= est.size();
                double sp = 0;
                for (size_t i = 0; i < est.size(); ++i)
                    sp += std::pow(sol[0] + sol[1] * wx[i] + sol[2] * wy[i] - tru[i] - mp, 2);
                double rms_plane = std::sqrt(sp / est.size());
                double tmin = *std::min_element(tru.begin(), tru.end()),
                       tmax = *std::max_element(tru.begin(), tru.end());
                line(fmt("  %s: dispersive phase (%zu windows of %dx%d looks): noise %.1f rad per window; fitted plane",
                         sw.c_str(), est.size(), rl_split, al_split, rms));
                // The slopes are per sample and per line, and the JSON keeps them so; the text
                // alone scales them by 1000.
                line(fmt(
                    "        %+.1f +- %.1f rad/1000 samples (truth %+.1f), %+.2f +- %.2f rad/1000 lines (truth %+.2f);",
                    1000 * sol[1], 1000 * se_r, 1000 * tr, 1000 * sol[2], 1000 * se_a, 1000 * ta));
                line(fmt("        RMS error of the plane %.2f rad, over a truth that spans %.2f rad there", rms_plane,
                         tmax - tmin));
                e["dispersive"] = J{{"windows", est.size()},        {"rms_error", rms},
                                    {"plane_rms_error", rms_plane}, {"truth_span", tmax - tmin},
                                    {"range_gradient", sol[1]},     {"range_gradient_standard_error", se_r},
                                    {"azimuth_gradient", sol[2]},   {"azimuth_gradient_standard_error", se_a},
                                    {"true_range_gradient", tr},    {"true_azimuth_gradient", ta}};
            }
        }
        js.push_back(e);
    }
    rep["sub_bands"] = js;

    // ---- mosaic
    {
        J jm{{"width", nrgout_ml}, {"lines", nazout_ml}, {"looks", J::array({rl, al})}};
        std::string t =
            fmt("mosaic of the interferograms: %d x %d samples (%dx%d looks)", nrgout_ml, nazout_ml, rl, al);
        Raster ov;
        if (nsw > 1 && demo::read_complex(ch.path("overlap_0-1_mbf.int"), 1, ov)) {
            // The file is read as a flat run of samples in which N of the first swath are followed
            // by N of the second, so N must equal the width it was written with. An nrgin of 200
            // and an nrgoff of -170 give 200 - 170 - 4 = 26.
            int N = nrgin_ml[0] + nrgoff_ml[1] - 4;
            cdouble acc = 0;
            // A positive N is also what makes the loop advance. The bound i + 2 * N leaves out an
            // incomplete last record.
            if (N > 0)
                for (size_t i = 0; i + 2 * N <= ov.v.size(); i += 2 * N)
                    for (int j = 0; j < N; ++j)
                        acc += cdouble(ov.v[i + j]) * std::conj(cdouble(ov.v[i + N + j]));
            t += fmt("; phase difference of sw1 and sw2 in their overlap %+.3f rad (truth 0)", std::arg(acc));
            jm["overlap_phase_difference"] = std::arg(acc);
        }
        line(t);
        rep["mosaic"] = jm;
    }

    // ---- times
    J jtm = J::object();
    std::string tt = "time per stage [s]:";
    double total = 0;
    for (const auto &[name, sec] : ch.times()) {
        jtm[name] = sec;
        total += sec;
    }
    std::map<std::string, double> by_kind;
    // Groups by the first word of the stage name: "resample sw1" and "resample sw2" would add up
    // under "resample". A name without a space is kept whole, since substr then runs to its end.
    // The JSON keeps the times under the full names.
    for (const auto &[name, sec] : ch.times())
        by_kind[name.substr(0, name.find(' '))] += sec;
    for (const auto &[kind, sec] : by_kind)
        tt += fmt(" %s %.2f,", kind.c_str(), sec);
    tt += fmt(" total %.2f", total);
    line(tt);
    rep["seconds"] = jtm;
    rep["stages"] = ch.stages_json();
    rep["all_stages_ok"] = ch.all_ok();

    std::printf("\nReport (also in %s/demo_report.json)\n", dir.c_str());
    for (const std::string &t : text)
        std::printf("%s\n", t.c_str());
    if (!ch.all_ok())
        std::printf("\nsome stages failed or were skipped: the figures above cover what ran\n");
    std::string js_text = json::text(rep);
    // By now the report is already on the terminal, so a failed write loses the files but not the
    // figures.
    if (!demo::write_bytes(ch.path("demo_report.json"), js_text.data(), js_text.size())) {
        std::fprintf(stderr, "varnolt demo: error: cannot write %s\n", ch.path("demo_report.json").c_str());
        return 1;
    }
    std::string report_text;
    for (const std::string &t : text)
        report_text += t + "\n";
    demo::write_bytes(ch.path("demo_report.txt"), report_text.data(), report_text.size());
    return ch.all_ok() ? 0 : 1;
}

} // namespace demo
