// A simulated stack: the reference and its secondaries, each written with
// a scene file and a file of its truth (TOML).
#include "sim_scene.hpp"

#include "demo_json.hpp"
#include "scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

using J = json::Value;

// ---- TOML text of a JSON object: its scalars and arrays of scalars as
// key = value lines, then its objects as [tables] and its arrays of
// objects as [[tables]], at every depth.

bool is_table_array(const J &v)
{
    // An empty array is not a table array, so toml_value writes it as key = []. One element that
    // is not an object also makes the answer false, and toml_value then throws on any object in
    // that mixed array.
    if (!v.is_array() || v.empty())
        return false;
    for (const J &e : v)
        if (!e.is_object())
            return false;
    return true;
}

// Scalars and arrays of them become inline TOML; nested arrays recurse. Null has no TOML form and
// an object has none here, so both end in the logic_error rather than in a malformed file.
std::string toml_value(const J &v)
{
    switch (v.type()) {
    case J::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case J::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that a large uint64_t such as the seed does not print as
    // a negative number.
    case J::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case J::value_t::number_float: return cli::scene::number(v.get<double>());
    case J::value_t::string: return cli::scene::toml_string(v.get<std::string>());
    case J::value_t::array: {
        std::string t;
        for (const J &e : v)
            t += (t.empty() ? "" : ", ") + toml_value(e);
        return "[" + t + "]";
    }
    default: throw std::logic_error("no TOML form for a JSON " + std::string(v.type_name()));
    }
}

// prefix is the dotted path of the enclosing tables with its final dot, "" at the top. Keys are
// written bare, so they may hold only letters, digits, underscores and hyphens.
void toml_table(const J &object, const std::string &prefix, std::string &out)
{
    // The plain keys need a pass of their own before any header: in TOML a key = value line
    // belongs to the last header above it, so a scalar written after a subtable would land in that
    // subtable.
    for (const auto &[key, v] : object.items())
        if (!v.is_object() && !is_table_array(v))
            out += key + " = " + toml_value(v) + "\n";
    for (const auto &[key, v] : object.items())
        if (v.is_object()) {
            out += "\n[" + prefix + key + "]\n";
            toml_table(v, prefix + key + ".", out);
        } else if (is_table_array(v))
            for (const J &e : v) {
                // Each element repeats the header, and a nested header binds to the latest element
                // of its parent: [[subswath.target]] belongs to the [[subswath]] last opened. An
                // element must therefore be written whole before the next one starts.
                out += "\n[[" + prefix + key + "]]\n";
                toml_table(e, prefix + key + ".", out);
            }
}

// The comment must be a single line, since only its start gets the # mark.
std::string toml_text(const std::string &comment, const J &object)
{
    std::string out = "# " + comment + "\n";
    toml_table(object, "", out);
    return out;
}

J numbers(const double *c, int n) { return json::numbers(c, n); }

cli::scene::Polynomial polynomial(const Poly1 &p)
{
    cli::scene::Polynomial q;
    for (int i = 0; i < 4; ++i)
        q.c[i] = p.c[i];
    return q;
}

std::string scene_name(const Scene &s, bool reference) { return reference ? "reference" : secondary_name(s.secondary); }

// k counts from 0, the names from 1: k = 0 gives sw1.
std::string swath_name(size_t k) { return "sw" + std::to_string(k + 1); }

J conventions(bool reference)
{
    const J shared = convention_texts();
    J c = {{"positions", "samples (range) and lines (azimuth), counted from 0; global = the reference's grid of the "
                         "mosaic: global line = line + az0, global sample = sample + rg0 of a subswath (both "
                         "acquisitions)"},
           {"amplitude", shared["amplitude"]}};
    // A reference on its own has no offsets, burst offset or interferometric phase, so the texts
    // on the pair are left out.
    if (reference)
        return c;
    c["offset_polynomial"] =
        "range_poly and azimuth_poly as resamp takes them: c0 + c1 x + c2 y + c3 x y + c4 x^2 + c5 y^2 + c6 x y^2 + "
        "c7 x^2 y + c8 x^3 + c9 y^3, x = reference sample, y = reference line - azimuth_origin; secondary position = "
        "reference position + offset";
    c["burst_offset"] = "burst_offset_lines: the reference's bursts start at its burst_start_line, the secondary's at "
                        "burst_start_line - burst_offset_lines of the reference's lines (mbf --burst-offset of the "
                        "reference; of the secondary its negative)";
    // shared is const, so its operator[] cannot add a missing key: each name used here must exist
    // in convention_texts().
    for (const char *k : {"interferogram", "phase_model", "group_delay"})
        c[k] = shared[k];
    c["fringe_burst_shift"] =
        "fringe_burst_shift_lines: the interferometric phase belongs to the scatterers, so its gradient along "
        "azimuth a [rad/line] shifts the secondary's azimuth spectrum against the reference's by a prf/(2 pi) Hz: "
        "the secondary's bursts correlate with the reference's as if burst_offset_lines were burst_offset_lines + "
        "a/(2 pi ka T^2), T = 1/prf (the mean over the subswath); the spectral burst offset to give mbf";
    c["coherence"] =
        "expected without burst-mode filtering: correlated_burst_fraction (burst length - |burst_offset_lines + "
        "fringe_burst_shift_lines|, over the burst length) x doppler_overlap_fraction x snr_factor; with it "
        "snr_factor when both filters are given the spectral burst offset, (common burst - "
        "|fringe_burst_shift_lines|) / common burst x snr_factor when given burst_offset_lines; each less about "
        "0.02 that mbf's transition bands and the phase's variation across the subswath cost";
    return c;
}

} // namespace

// With nb = 100, nboff = 20 and a shift of 10 lines, nbc = 80, the common burst is 0.8, the
// correlated burst (100 - 30) / 100 = 0.7 and filtered_geometric 70 / 80 = 0.875 times the SNR
// factor. With a shift of -10 the correlated burst rises to 0.9 while filtered_geometric stays the
// same. The formulas presume |nboff| < nb and a Doppler difference below B.
ExpectedCoherence expected_coherence(const Scene &s, int k)
{
    const Subswath &w = s.swaths[k];
    const double B = s.prf * s.prf_frac, snr = std::pow(10.0, s.snr_db / 10);
    const double xc = 0.5 * w.nrg, rg_centre = w.rgoff(0.5 * w.nrg, 0.5 * w.naz);
    // The same ground point lies at another sample in the secondary, so its centroid is evaluated
    // at mid-range plus the range offset there, not at xc.
    const double ddc = std::abs(w.ref.dopcoeff(xc) - w.sec.dopcoeff(xc + rg_centre));
    ExpectedCoherence e;
    const double nbc = s.nb - std::abs(w.nboff);
    e.common_burst = nbc / s.nb;
    e.fringe_shift = fringe_burst_shift(s, k);
    // The shift can push the bursts fully apart: nboff = 80 and a shift of 30 at nb = 100 would
    // give -10, clamped to 0.
    e.correlated_burst = std::max(0.0, s.nb - std::abs(w.nboff + e.fringe_shift)) / s.nb;
    e.doppler_overlap = (B - ddc) / B;
    e.snr = snr / (1 + snr);
    e.unfiltered = e.correlated_burst * e.doppler_overlap * e.snr;
    e.filtered = e.snr;
    e.filtered_geometric = std::max(0.0, nbc - std::abs(e.fringe_shift)) / nbc * e.snr;
    return e;
}

// Holds what describes one acquisition by itself. Burst offset, offset polynomials and phase go
// only into the truth file, which is named here. Size, timing and mosaic position are common to
// both acquisitions; file, Doppler, FM rate and burst start are taken from the one chosen.
std::string scene_file_text(const Scene &s, bool reference)
{
    cli::scene::Scene c;
    c.name = scene_name(s, reference);
    c.truth = c.name + ".truth.toml";
    for (size_t k = 0; k < s.swaths.size(); ++k) {
        const Subswath &w = s.swaths[k];
        const Acquisition &a = reference ? w.ref : w.sec;
        cli::scene::Swath sw;
        sw.swath = swath_name(k);
        sw.file = a.file;
        sw.width = w.nrg;
        sw.length = w.naz;
        sw.line_rate_hz = s.prf;
        sw.carrier_frequency_hz = s.f0;
        sw.range_sampling_rate_hz = s.fs;
        sw.range_bandwidth_hz = s.range_bw * s.fs;
        sw.doppler = polynomial(a.dopcoeff);
        sw.fm_rate = polynomial(a.kacoeff);
        sw.bandwidth_fraction = s.prf_frac;
        sw.burst_length_lines = s.nb;
        sw.burst_gap_lines = s.nbg;
        sw.burst_start_line = a.bsl;
        // The range offset is relative to the previous subswath, the azimuth offset to the global
        // grid. Subswaths at rg0 = 0 and 900 give 0 and -900; az0 = 12 gives -12.
        sw.mosaic_range_offset = k == 0 ? 0 : s.swaths[k - 1].rg0 - w.rg0;
        sw.mosaic_azimuth_offset = -w.az0;
        c.subswaths.push_back(sw);
    }
    return cli::scene::text(c);
}

std::string truth_text(const std::vector<Scene> &pairs, int which)
{
    const bool reference = which == 0;
    // Secondary j is looked up at index j - 1, so pairs must be in the order of their secondaries,
    // starting at 1. Any pair would serve for the reference, which they share; the first is taken.
    // at() throws when which is out of range.
    const Scene &s = pairs.at(reference ? 0 : static_cast<size_t>(which - 1));
    J j;
    j["format_version"] = 1;
    j["generator"] = "varnolt simulate";
    j["acquisition"] = scene_name(s, reference);
    j["role"] = reference ? "reference" : "secondary";
    j["seed"] = s.seed;
    j["size"] = s.size;
    j["snr_db"] = s.snr_db;
    j["clutter"] = s.clutter;
    j["noise"] = s.noise;
    if (reference) {
        J secondaries = J::array();
        for (const Scene &p : pairs)
            secondaries.push_back(secondary_name(p.secondary) + ".scene.toml");
        j["secondaries"] = secondaries;
    } else {
        j["reference"] = "reference.scene.toml";
        j["secondary"] = s.secondary;
    }
    j["conventions"] = conventions(reference);
    if (!reference) {
        j["phase_model"] = phase_model_json(s.phase);
        j["global"] = {{"width", s.global_width},
                       {"lines", s.global_lines},
                       {"range_poly", numbers(s.rgoff_global.c, 10)},
                       {"azimuth_poly", numbers(s.azoff_global.c, 10)}};
    }
    J sws = J::array();
    for (size_t k = 0; k < s.swaths.size(); ++k) {
        const Subswath &w = s.swaths[k];
        J e{{"swath", swath_name(k)}, {"rg0", w.rg0}, {"az0", w.az0}};
        if (!reference) {
            const ExpectedCoherence c = expected_coherence(s, static_cast<int>(k));
            e["burst_offset_lines"] = w.nboff;
            e["range_poly"] = numbers(w.rgoff.c, 10);
            e["azimuth_poly"] = numbers(w.azoff.c, 10);
            // The subswath polynomials count y from the subswath's own first line, hence an origin
            // of zero.
            e["azimuth_origin"] = 0.0;
            e["fringe_burst_shift_lines"] = c.fringe_shift;
            e["common_burst_fraction"] = c.common_burst;
            e["correlated_burst_fraction"] = c.correlated_burst;
            e["doppler_overlap_fraction"] = c.doppler_overlap;
            e["snr_factor"] = c.snr;
            e["expected_coherence_unfiltered"] = c.unfiltered;
            e["expected_coherence_filtered"] = c.filtered;
            e["expected_coherence_filtered_geometric"] = c.filtered_geometric;
        }
        J ts = J::array();
        for (size_t t = 0; t < s.targets.size(); ++t) {
            const Target &g = s.targets[t];
            // Half-open bounds on the reference position: with rg0 = 900 and nrg = 1000, sample
            // 1899.5 is inside and 1900 is not. A target where subswaths overlap is listed in each
            // of them. The secondary position is not tested.
            if (g.sample < w.rg0 || g.sample >= w.rg0 + w.nrg || g.line < w.az0 || g.line >= w.az0 + w.naz)
                continue;
            // t is the index from 0 into the [[target]] list at the end of the file, which keeps
            // every target in the same order, so the numbers hold although this list skips some.
            J jt{{"target", t}, {"line", g.line - w.az0}, {"sample", g.sample - w.rg0}};
            if (!reference) {
                double l2, r2;
                secondary_position(s, g.line, g.sample, &l2, &r2);
                // secondary_position works in global coordinates; the secondary's rasters have the
                // same origin as the reference's, so the same az0 and rg0 are subtracted.
                jt["secondary_line"] = l2 - w.az0;
                jt["secondary_sample"] = r2 - w.rg0;
            }
            ts.push_back(jt);
        }
        e["target"] = ts;
        sws.push_back(e);
    }
    j["subswath"] = sws;
    J ts = J::array();
    for (const Target &g : s.targets) {
        J jt{{"line", g.line}, {"sample", g.sample}, {"amplitude_db", g.amplitude_db}, {"phase", g.phase}};
        if (!reference) {
            double l2, r2;
            secondary_position(s, g.line, g.sample, &l2, &r2);
            jt["secondary_line"] = l2;
            jt["secondary_sample"] = r2;
            jt["interferometric_phase"] = s.phase.at_carrier(g.line, g.sample);
        }
        ts.push_back(jt);
    }
    j["target"] = ts;
    return toml_text(reference ? "The truth of the reference of a simulated stack (varnolt simulate)"
                               : "The truth of " + scene_name(s, false) +
                                     " of a simulated stack against the reference (varnolt simulate)",
                     j);
}

// pairs must not be empty (at(0) throws before anything is written) and must hold secondaries 1,
// 2, ... in order, because truth_text finds a pair by its secondary number.
void simulate_stack(const std::vector<Scene> &pairs, const std::string &dir, bool write_raw,
                    const std::function<void(const std::string &, int)> &vrt, bool verbose)
{
    simulate(pairs.at(0), dir, write_raw, vrt, verbose);
    // simulate has already written the reference with the first pair, so the later pairs add only
    // their secondary's images.
    for (size_t j = 1; j < pairs.size(); ++j)
        simulate_images(pairs[j], dir, false, write_raw, vrt, verbose);
    write_text(dir + "/reference.scene.toml", scene_file_text(pairs[0], true));
    write_text(dir + "/reference.truth.toml", truth_text(pairs, 0));
    for (const Scene &p : pairs) {
        const std::string name = secondary_name(p.secondary);
        write_text(dir + "/" + name + ".scene.toml", scene_file_text(p, false));
        write_text(dir + "/" + name + ".truth.toml", truth_text(pairs, p.secondary));
    }
}

} // namespace sim
