// varnolt demo: simulate a burst-mode pair with known truth, run the
// processors on it as a radar engineer would, and measure the results
// against the truth.
#include "common.hpp"
#include "demo_chain.hpp"
#include "quicklook.hpp"

#include "varnolt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;
using demo::al;
using demo::al_split;
using demo::BurstLog;
using demo::cdouble;
using demo::cfloat;
using demo::Chain;
using demo::fmt;
using demo::FringeRate;
using demo::J;
using demo::Raster;
using demo::rl;
using demo::rl_split;
using demo::sw_name;
using demo::SwParams;

namespace {

// prepare_dir writes this file into the output directory and later takes its presence as leave to
// delete the files there, so renaming it makes directories of earlier runs be refused.
const char *const marker = ".varnolt-demo";

// The initial values are the defaults of the command line; add_demo binds its options directly to
// these fields.
struct DemoOptions {
    std::string dir = "demo-out";
    uint64_t seed = 1;
    std::string size = "small";
};

// The simulation computes in double while the processors take plain float arrays. The destination
// needs room for 4 values here and for 10 in the overload below.
void to_float(const sim::Poly1 &p, float *c)
{
    for (int i = 0; i < 4; ++i)
        c[i] = static_cast<float>(p.c[i]);
}

void to_float(const sim::Poly2 &p, float *c)
{
    for (int i = 0; i < 10; ++i)
        c[i] = static_cast<float>(p.c[i]);
}

// The two modes of burst-mode filtering the demo runs on both acquisitions:
// the band of the bursts (mbf; the chain goes on with it) and the band
// common to both calls of the pair (mbf_common_band), each with the suffix
// of its files and the name of its stages.
struct Band {
    // stage is the start of the stage names, while tag is appended to the names of later stages
    // that work on this mode's files.
    const char *suffix, *stage, *tag;
    // One pointer type for both functions, so mbf and mbf_common_band have to keep the same
    // signature for the loops over bands to call either.
    decltype(&mbf) call;
};
const Band bands[] = {{"_mbf", "mbf", " (mbf)", mbf},
                      {"_common", "mbf_common_band", " (mbf common band)", mbf_common_band}};

// ------------------------------------------------------------------ products

// Interferogram and coherence of a pair on one subswath's grid, multilooked
// rl x al (one coherence per window of al lines x rl samples).
void interferogram_call(const std::string &a, const std::string &b, const std::string &out, const sim::Subswath &w,
                        int rl, int al)
{
    // The last argument is the length of an input line in bytes, 8 for each complex float sample;
    // the cast makes the product 64-bit.
    interferogram(a.c_str(), b.c_str(), out.c_str(), w.nrg, w.naz, rl, al, 0, 0, 8 * static_cast<int64_t>(w.nrg));
}

// The secondary image `in` of subswath w resampled onto the reference grid
// as `out` (with its sidecar), in a stage of its own.
void resamp_stage(Chain &ch, const std::string &stage, const std::string &in, const std::string &out,
                  const sim::Subswath &w, const SwParams &p, float prf)
{
    // The sidecar is written only when the stage reports success. The processor gets bare file
    // names, while code outside the stage goes through ch.path to reach the same files in the
    // output directory.
    if (ch.library(stage, {in}, {out}, [&]() {
            resamp(in.c_str(), out.c_str(), "fake", "fake", w.nrg, w.naz, w.nrg, w.naz, prf, p.dop_sec, p.rg, p.az,
                   0.0f, 0, 0, 8 * static_cast<int64_t>(w.nrg), 0);
        }))
        cli::write_vrt(ch.path(out), w.nrg, cli::SampleType::cfloat32);
}

void coherence_call(const std::string &a, const std::string &b, const std::string &out, const sim::Subswath &w, int rl,
                    int al)
{
    // Takes the same pair, looks and line length as interferogram_call, so its output has one
    // value for each sample of that interferogram and complex_coherence can combine the two index
    // by index.
    coherence(a.c_str(), b.c_str(), out.c_str(), w.nrg, w.naz, rl, al, 1, 0, 0, 8 * static_cast<int64_t>(w.nrg));
}

// The complex coherence: the coherence with the interferogram's phase
// (what the mosaics merge: the subswaths' interferograms on one scale).
std::string complex_coherence(const Chain &c, const std::string &ifg, const std::string &coh, int width,
                              const std::string &cc)
{
    Raster z;
    std::vector<float> g;
    // Both rasters must have the same number of samples; a mismatch is reported in the same words
    // as a failed read.
    if (!demo::read_complex(c.path(ifg), width, z) || !demo::read_floats(c.path(coh), g) || g.size() != z.v.size())
        return "cannot read " + ifg + " or " + coh;
    // Starts as all zeros, and a sample stays zero where the interferogram is zero or the
    // coherence is not positive, which marks it as missing. Elsewhere the magnitude is the
    // coherence and the angle that of the interferogram: coherence 0.5 with the value 2i gives
    // 0.5i.
    std::vector<cfloat> k(z.v.size());
    for (size_t i = 0; i < k.size(); ++i)
        if (z.v[i] != cfloat(0, 0) && g[i] > 0)
            k[i] = cfloat(std::polar(static_cast<double>(g[i]), std::arg(cdouble(z.v[i]))));
    if (!demo::write_bytes(c.path(cc), k.data(), k.size() * 8))
        return "cannot write " + cc;
    cli::write_vrt(c.path(cc), width, cli::SampleType::cfloat32);
    return "";
}

// The image times exp(i carrier(line, sample)), zero samples kept: a range
// sub-band's shift phase at the secondary's own samples put back.
std::string restore_carrier(const Chain &c, const std::string &in, const std::string &out, int width,
                            const std::function<double(int, int)> &carrier)
{
    Raster r;
    if (!demo::read_complex(c.path(in), width, r))
        return "cannot read " + in;
    for (size_t i = 0; i < r.v.size(); ++i)
        if (r.v[i] != cfloat(0, 0))
            r.v[i] = cfloat(cdouble(r.v[i]) *
                            std::polar(1.0, carrier(static_cast<int>(i / width), static_cast<int>(i % width))));
    if (!demo::write_bytes(c.path(out), r.v.data(), r.v.size() * 8))
        return "cannot write " + out;
    cli::write_vrt(c.path(out), width, cli::SampleType::cfloat32);
    return "";
}

// ------------------------------------------------------------------ extract_burst log

BurstLog read_burst_log(const std::string &path)
{
    BurstLog b;
    std::ifstream f(path);
    std::string line;
    // Each line is tried against the known phrases, and sscanf returns 1 only if the text up to
    // the number matched and the number was read. Other lines are ignored, and a file that cannot
    // be opened gives a log with its default values.
    while (std::getline(f, line)) {
        double x;
        int n;
        if (std::sscanf(line.c_str(), "line number of first line of first output burst in original SLC (1.0/prf): %lf",
                        &x) == 1)
            b.first_line = x;
        else if (std::sscanf(line.c_str(), "bsl of first output burst: %lf", &x) == 1)
            b.first_bsl = x;
        else if (std::sscanf(line.c_str(), "output burst length: %d", &n) == 1)
            b.length = n;
        else if (std::sscanf(line.c_str(), "offset from first burst: %d", &n) == 1)
            b.offsets.push_back(n);
        else if (std::sscanf(line.c_str(), "total number of bursts extracted: %d", &n) == 1) {
            // ok is set by the line with the total alone, so a log that breaks off before it is
            // not reported as complete.
            b.count = n;
            b.ok = true;
        }
    }
    return b;
}

// ------------------------------------------------------------------ directory

void prepare_dir(const std::string &dir)
{
    const std::string cmd = "demo";
    std::error_code ec;
    // Three cases: a path that is no directory is refused, an existing directory is accepted if it
    // is empty or carries the marker, and a missing one is created with its parents. The refusals
    // rely on cli::usage_error ending the run, since the code after them goes on as if the check
    // had passed.
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec))
            cli::usage_error(cmd, dir + " exists and is not a directory");
        bool empty = fs::is_empty(dir, ec);
        // This test has to come before the deletion below, because it is what keeps the files of a
        // directory the demo did not make.
        if (!empty && !fs::exists(fs::path(dir) / marker, ec))
            cli::usage_error(cmd, "output directory " + dir + " exists and was not written by varnolt demo (no " +
                                      marker + "); choose another --output-dir or remove it");
        // A directory of an earlier run: its files go (subdirectories stay).
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file(ec) || e.is_symlink(ec))
                fs::remove(e.path(), ec);
    } else {
        fs::create_directories(dir, ec);
        if (ec)
            cli::usage_error(cmd, "cannot create output directory " + dir + ": " + ec.message());
    }
    // The marker is a regular file and so was deleted with the rest, which is why it is written
    // anew on each run. A directory that does not let it be created is noticed here, before the
    // simulation starts.
    std::ofstream m(fs::path(dir) / marker);
    m << "written by varnolt demo; the next run replaces the files of this directory\n";
    if (!m)
        cli::usage_error(cmd, "cannot write in output directory " + dir);
}

// ------------------------------------------------------------------ run

int run_demo(const DemoOptions &o)
{
    // Has to come first: it empties the directory that the stages below fill.
    prepare_dir(o.dir);
    sim::SceneOptions so;
    so.seed = o.seed;
    so.size = o.size;
    const sim::Scene s = sim::make_scene(so);
    Chain ch(o.dir, s);
    const size_t nsw = s.swaths.size();
    // The processors take these as float; the double values in the scene remain in use for the
    // simulation and the fringe rate.
    const float prf = static_cast<float>(s.prf), frac = static_cast<float>(s.prf_frac);
    const float nb = static_cast<float>(s.nb), nbg = static_cast<float>(s.nbg);
    // The processed bandwidth in Hz, used only in the printed summary: a prf of 1000 with a
    // fraction of 0.8 gives 800.
    const double B = s.prf * s.prf_frac;

    std::printf("varnolt demo: the burst-mode chain on a simulated scene with known truth (seed %llu)\n",
                static_cast<unsigned long long>(s.seed));
    std::printf(
        "  scene: %zu subswaths of %d lines x %d samples; prf %.0f Hz, processed band %.0f Hz; bursts of %.0f lines "
        "every %.0f;\n         burst offset %.1f lines; SNR %.0f dB; output in %s/\n\n",
        nsw, s.swaths[0].naz, s.swaths[0].nrg, s.prf, B, s.nb, s.cycle(), s.swaths[0].nboff, s.snr_db, o.dir.c_str());

    // ---- simulate
    std::vector<std::string> slcs;
    // The files the simulation has to deliver: a reference and a secondary image for each
    // subswath, then the scene description.
    for (const auto &w : s.swaths) {
        slcs.push_back(w.ref.file);
        slcs.push_back(w.sec.file);
    }
    slcs.push_back("scene.json");
    ch.library(
        "simulate", {}, slcs,
        [&]() {
            // The directory is given as "." because file names within a stage are relative to the
            // output directory. The callback writes a VRT for the path and width it is handed.
            sim::simulate(
                s, ".", false, [](const std::string &p, int w) { cli::write_vrt(p, w, cli::SampleType::cfloat32); },
                false);
        },
        8);

    // Processor parameters by subswath, filled once here and read by the stages below and by the
    // report, always under the same index as s.swaths.
    std::vector<SwParams> P(nsw);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        SwParams &p = P[k];
        // The range offset at the middle of the image. The two Doppler shifts below use this one
        // number for the entire subswath, although rgoff itself varies over the image.
        p.rg_centre = w.rgoff(0.5 * w.nrg, 0.5 * w.naz);
        to_float(w.ref.kacoeff, p.ka_ref);
        to_float(w.sec.kacoeff, p.ka_sec);
        to_float(w.ref.dopcoeff, p.dop_ref);
        to_float(w.sec.dopcoeff, p.dop_sec);
        // The other acquisition's Doppler centroid on this image's range samples.
        to_float(w.sec.dopcoeff.shifted(p.rg_centre), p.dop_sec_on_ref);
        // The opposite sign to the line above. A secondary sample is the reference sample plus the
        // offset: with an offset of 5, reference sample 100 lies at secondary sample 105, so one
        // polynomial is shifted by 5 and the other by -5.
        to_float(w.ref.dopcoeff.shifted(-p.rg_centre), p.dop_ref_on_sec);
        to_float(w.rgoff, p.rg);
        to_float(w.azoff, p.az);
    }

    // ---- extract_burst of the reference
    std::vector<BurstLog> bursts(nsw);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k), prefix = "ref_" + sw + "_burst";
        const SwParams &p = P[k];
        // No output files are declared, because the number of bursts is known only from the log
        // that the stage writes.
        bool ok = ch.library("extract_burst " + sw + " reference", {w.ref.file}, {}, [&]() {
            extract_burst(w.ref.file.c_str(), prefix.c_str(), w.nrg, w.naz, prf, frac, nb, nbg,
                          static_cast<float>(w.ref.bsl), p.ka_ref, p.dop_ref, 1.0f, 0.0f, 0, 0,
                          8 * static_cast<int64_t>(w.nrg));
        });
        std::error_code ec;
        // The log has the same name for each subswath, so it gets a name of its own before the
        // next run can touch it. This is done even after a failed stage, which keeps its log for
        // inspection.
        if (fs::exists(ch.path("extract_burst.txt"), ec))
            fs::rename(ch.path("extract_burst.txt"), ch.path("extract_burst_" + sw + ".txt"), ec);
        if (ok) {
            bursts[k] = read_burst_log(ch.path("extract_burst_" + sw + ".txt"));
            // Burst files are numbered from 01, so a count of 3 means _01, _02 and _03. Only files
            // that exist get a sidecar.
            for (int n = 1; n <= bursts[k].count; ++n) {
                std::string f = prefix + fmt("_%02d.slc", n);
                if (fs::exists(ch.path(f), ec))
                    cli::write_vrt(ch.path(f), w.nrg, cli::SampleType::cfloat32);
            }
        }
    }

    // ---- resamp of the secondary onto the reference grid without mbf, and
    // the interferogram: its fringe rate along azimuth moves what the
    // secondary's bursts share with the reference's (the phase belongs to
    // the scatterers), so both mbf calls take the burst offset moved by it.
    std::vector<FringeRate> fringe(nsw);
    // This loop has to finish a subswath's fringe rate before the mbf loop reads its shift. The
    // interferogram made here serves again later, for the coherence and the mosaic without mbf.
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const SwParams &p = P[k];
        const std::string out = "rsec_" + sw + ".slc", ifg = "ifg_" + sw + ".int", fr = "fringe_" + sw + ".json";
        resamp_stage(ch, "resamp " + sw + " secondary", w.sec.file, out, w, p, prf);
        // The output has w.nrg / rl samples a line; that width has to be given again to each
        // reader of the file, which holds no header.
        if (ch.library(fmt("interferogram %dx%d ", rl, al) + sw + " (without mbf)", {w.ref.file, out}, {ifg},
                       [&]() { interferogram_call(w.ref.file, out, ifg, w, rl, al); }))
            cli::write_vrt(ch.path(ifg), w.nrg / rl, cli::SampleType::cfloat32);
        ch.own("fringe rate " + sw, {ifg}, {fr}, [&]() {
            Raster z;
            if (!demo::read_complex(ch.path(ifg), w.nrg / rl, z))
                return "cannot read " + ifg;
            // The azimuth FM rate is taken at mid range, one value for the subswath. The result is
            // kept in fringe for the mbf calls and the report, and also written as JSON.
            fringe[k] = demo::fringe_rate(z, al, w.ref.kacoeff(0.5 * w.nrg), s.prf);
            const FringeRate &f = fringe[k];
            const std::string t = json::text(J{{"azimuth_fringe_rate", f.rate},
                                               {"burst_shift_lines", f.shift},
                                               {"agreement", f.agreement},
                                               {"line_pairs", f.pairs},
                                               {"used", f.used}});
            return demo::write_bytes(ch.path(fr), t.data(), t.size()) ? std::string() : "cannot write " + fr;
        });
    }

    // ---- mbf of both acquisitions against each other, in both modes: the
    // band of the bursts (the chain below goes on with it) and the band
    // common to both calls (compared by its coherence).
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k), fr = "fringe_" + sw + ".json";
        const SwParams &p = P[k];
        // The simulated burst offset moved by the measured shift: an offset of 20 lines and a
        // shift of 1.5 give 21.5 for the reference and, negated, -21.5 for the secondary.
        const float nboff = static_cast<float>(w.nboff + fringe[k].shift);
        for (const Band &b : bands) {
            const std::string rm = "ref_" + sw + b.suffix + ".slc", sm = "sec_" + sw + b.suffix + ".slc";
            // The fringe file is named as an input although the processor does not open it: nboff
            // comes from that stage, and the declaration records the dependence.
            if (ch.library(std::string(b.stage) + " " + sw + " reference", {w.ref.file, fr}, {rm}, [&]() {
                    b.call(w.ref.file.c_str(), rm.c_str(), w.nrg, w.naz, prf, frac, nb, nbg, nboff,
                           static_cast<float>(w.ref.bsl), p.ka_ref, p.dop_ref, p.dop_sec_on_ref, 0, 0,
                           8 * static_cast<int64_t>(w.nrg));
                }))
                cli::write_vrt(ch.path(rm), w.nrg, cli::SampleType::cfloat32);
            if (ch.library(std::string(b.stage) + " " + sw + " secondary", {w.sec.file, fr}, {sm}, [&]() {
                    // The same call with the roles exchanged: the secondary's own start, FM rate
                    // and Doppler, the reference's Doppler on the secondary's samples, and the
                    // offset seen from the other side. The two calls have to stay mirror images
                    // for both to keep matching parts of the spectrum.
                    b.call(w.sec.file.c_str(), sm.c_str(), w.nrg, w.naz, prf, frac, nb, nbg, -nboff,
                           static_cast<float>(w.sec.bsl), p.ka_sec, p.dop_sec, p.dop_ref_on_sec, 0, 0,
                           8 * static_cast<int64_t>(w.nrg));
                }))
                cli::write_vrt(ch.path(sm), w.nrg, cli::SampleType::cfloat32);
        }
    }

    // ---- resamp of the secondary onto the reference grid in both modes
    for (size_t k = 0; k < nsw; ++k) {
        // The files without mbf were already resampled before the fringe rate was measured; this
        // adds the two filtered versions, using the same offset polynomials so that they all land
        // on one grid.
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const SwParams &p = P[k];
        for (const Band &b : bands)
            resamp_stage(ch, "resamp " + sw + " secondary" + b.tag, "sec_" + sw + b.suffix + ".slc",
                         "rsec_" + sw + b.suffix + ".slc", w, p, prf);
    }

    // ---- rg_filter into two range sub-bands: both filtered images in their
    // own geometry, each band shifted to zero frequency; then the
    // secondary's bands resampled (the interpolator then works in the
    // middle of its band, where its phase is exact).
    const float sub_bw = static_cast<float>(s.range_bw / 3), sub_fc = static_cast<float>(s.range_bw / 3);
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        const SwParams &p = P[k];
        // Both images are split from their _mbf versions. The reference bands are already on the
        // reference grid, so only the secondary's are resampled below.
        for (const char *who : {"ref", "sec"}) {
            std::string in = std::string(who) + "_" + sw + "_mbf.slc";
            std::string lo = std::string(who) + "_" + sw + "_low.slc", hi = std::string(who) + "_" + sw + "_high.slc";
            if (ch.library("rg_filter " + sw + " " + (who[0] == 'r' ? "reference" : "secondary") + " (mbf)", {in},
                           {lo, hi}, [&]() {
                               const char *outs[2] = {lo.c_str(), hi.c_str()};
                               // Two bands, each a third of the range bandwidth wide and centred a
                               // third below and above zero. With a bandwidth of 0.9 they cover
                               // -0.45 to -0.15 and 0.15 to 0.45, leaving the middle third unused.
                               // The order has to match outs: low first, then high.
                               float bw[2] = {sub_bw, sub_bw}, fc[2] = {-sub_fc, sub_fc};
                               rg_filter(in.c_str(), w.nrg, w.naz, 2, outs, bw, fc, demo::sub_nfilter, 512, 3.0f, 0,
                                         0.0f, 0, 0, 8 * static_cast<int64_t>(w.nrg));
                           })) {
                cli::write_vrt(ch.path(lo), w.nrg, cli::SampleType::cfloat32);
                cli::write_vrt(ch.path(hi), w.nrg, cli::SampleType::cfloat32);
            }
        }
        for (const char *band : {"low", "high"}) {
            std::string in = "sec_" + sw + "_" + band + ".slc", out = "rsec_" + sw + "_" + band + ".slc";
            // The arguments are the same as in resamp_stage, so a change to the resampling there
            // has to be made here too, or the sub-bands no longer line up with the full band.
            if (ch.library("resamp " + sw + " secondary " + band + " band", {in}, {out}, [&]() {
                    resamp(in.c_str(), out.c_str(), "fake", "fake", w.nrg, w.naz, w.nrg, w.naz, prf, p.dop_sec, p.rg,
                           p.az, 0.0f, 0, 0, 8 * static_cast<int64_t>(w.nrg), 0);
                }))
                cli::write_vrt(ch.path(out), w.nrg, cli::SampleType::cfloat32);
        }
    }

    // ---- interferograms and coherence, multilooked
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        const std::string sw = sw_name(k);
        // Whole windows only: with 8 looks, 1003 samples give 125 output samples and the last 3
        // are left out.
        const int mlw = w.nrg / rl, mlws = w.nrg / rl_split;
        // Version 0 is the pair without mbf; 1 and 2 stand for bands[0] and bands[1], hence the
        // index v - 1.
        for (int v = 0; v < 3; ++v) {
            const std::string sfx = v ? bands[v - 1].suffix : "";
            // Without mbf the reference is the simulated image itself, as no filtered file exists
            // for it; the secondary is the resampled one in each version.
            const std::string a = v ? "ref_" + sw + sfx + ".slc" : w.ref.file, b = "rsec_" + sw + sfx + ".slc";
            const std::string ifg = "ifg_" + sw + sfx + ".int", coh = "coh_" + sw + sfx + ".cor";
            const std::string tag = sw + (v ? bands[v - 1].tag : " (without mbf)");
            // Version 0 is left out since its interferogram was already made for the fringe rate.
            // The coherence below runs for all three.
            if (v > 0 && ch.library(fmt("interferogram %dx%d ", rl, al) + tag, {a, b}, {ifg},
                                    [&]() { interferogram_call(a, b, ifg, w, rl, al); }))
                cli::write_vrt(ch.path(ifg), mlw, cli::SampleType::cfloat32);
            if (ch.library(fmt("coherence %dx%d ", rl, al) + tag, {a, b}, {coh},
                           [&]() { coherence_call(a, b, coh, w, rl, al); }))
                cli::write_vrt(ch.path(coh), mlw, cli::SampleType::float32);
            const std::string cc = "cc_" + sw + sfx + ".int";
            // The mosaics merge these files instead of the interferograms, so the subswaths meet
            // on a common scale from 0 to 1. Both inputs have to come from the same looks.
            ch.own("complex coherence " + tag, {ifg, coh}, {cc},
                   [&]() { return complex_coherence(ch, ifg, coh, mlw, cc); });
        }
        // Sub-band interferograms, and the full band at the same (larger) looks.
        for (const char *band : {"low", "high"}) {
            const std::string a = "ref_" + sw + "_" + band + ".slc", b = "rsec_" + sw + "_" + band + ".slc";
            const std::string bc = "rsec_" + sw + "_" + band + "_centred.slc";
            const std::string ifg = "ifg_" + sw + "_" + band + ".int.ml8";
            // The secondary's band was shifted by exp(-i 2 pi fc x) at its own
            // samples x = sample + rgoff: 2 pi fc rgoff comes out.
            const double fcb = band[0] == 'l' ? -sub_fc : sub_fc;
            // The carrier gets line i and sample j, but rgoff takes range first, so the two change
            // places. With fcb = 0.3 cycles per sample and an offset of 2.5 samples the phase is 2
            // pi times 0.75, about 4.71 radians.
            auto carrier = [&w, fcb](int i, int j) { return 2 * std::acos(-1.0) * fcb * w.rgoff(j, i); };
            // Has to run between resampling and interferogram. Without it the phase of a sub-band
            // interferogram would contain a term that follows the range offset, with opposite sign
            // in the low and the high band.
            ch.own("carrier of " + sw + " secondary " + band + " band", {b}, {bc},
                   [&]() { return restore_carrier(ch, b, bc, w.nrg, carrier); });
            if (ch.library(fmt("interferogram %dx%d ", rl_split, al_split) + sw + " " + band + " band", {a, bc}, {ifg},
                           [&]() { interferogram_call(a, bc, ifg, w, rl_split, al_split); }))
                cli::write_vrt(ch.path(ifg), mlws, cli::SampleType::cfloat32);
        }
        const std::string a = "ref_" + sw + "_mbf.slc", b = "rsec_" + sw + "_mbf.slc";
        const std::string ifg = "ifg_" + sw + "_mbf.int.ml8", coh = "coh_" + sw + "_mbf.cor.ml8";
        // The full band once more with the looks of the sub-bands, so that all three
        // interferograms of a subswath have the same width and can be compared sample by sample.
        if (ch.library(fmt("interferogram %dx%d ", rl_split, al_split) + sw + " (mbf)", {a, b}, {ifg},
                       [&]() { interferogram_call(a, b, ifg, w, rl_split, al_split); }))
            cli::write_vrt(ch.path(ifg), mlws, cli::SampleType::cfloat32);
        if (ch.library(fmt("coherence %dx%d ", rl_split, al_split) + sw + " (mbf)", {a, b}, {coh},
                       [&]() { coherence_call(a, b, coh, w, rl_split, al_split); }))
            cli::write_vrt(ch.path(coh), mlws, cli::SampleType::float32);
    }

    // ---- mosaics
    std::vector<int> nrgin(nsw), nrgoff(nsw), nazoff(nsw), nrgin_ml(nsw), nrgoff_ml(nsw), nazoff_ml(nsw),
        ovflag(nsw, 4), ovflag0(nsw, 0);
    // No phase correction is applied to any subswath; the same zeros serve the image mosaic and
    // both interferogram mosaics.
    std::vector<float> phc(nsw, 0.0f);
    int nazout = 0, nazout_ml = 0;
    for (size_t k = 0; k < nsw; ++k) {
        const auto &w = s.swaths[k];
        nrgin[k] = w.nrg;
        // The start of the previous subswath minus the start of this one, so it is negative when
        // this one begins farther out: starts at 0 and 900 give -900. The first subswath has no
        // neighbour and gets 0.
        nrgoff[k] = k == 0 ? 0 : s.swaths[k - 1].rg0 - w.rg0;
        nazoff[k] = -w.az0;
        nrgin_ml[k] = w.nrg / rl;
        // Rounded to the nearest multilooked sample: -1000 at 8 looks is -125. Each offset is
        // rounded separately, so the seams of the multilooked mosaic can be off by up to half an
        // output sample.
        nrgoff_ml[k] = static_cast<int>(std::lround(static_cast<double>(nrgoff[k]) / rl));
        nazoff_ml[k] = static_cast<int>(std::lround(static_cast<double>(nazoff[k]) / al));
        // Subtracting the negative offset adds az0, so the mosaic is long enough for the subswath
        // that ends last.
        nazout = std::max(nazout, w.naz - nazoff[k]);
        nazout_ml = std::max(nazout_ml, w.naz / al - nazoff_ml[k]);
    }
    // Starts from the width of the last subswath and adds each step between neighbours: three
    // subswaths of 1000 samples with offsets of -900 give 1000 + 900 + 900 = 2800. This takes the
    // last subswath as the one that reaches farthest in range.
    int nrgout = nrgin.back(), nrgout_ml = nrgin_ml.back();
    for (size_t k = 1; k < nsw; ++k) {
        nrgout -= nrgoff[k];
        nrgout_ml -= nrgoff_ml[k];
    }
    {
        std::vector<std::string> in;
        for (const auto &w : s.swaths)
            in.push_back(w.ref.file);
        if (ch.library("mosaicsubswath reference SLCs", in, {"mosaic_ref.slc"}, [&]() {
                // The processor wants C strings; these pointers refer into the strings of in,
                // which stays unchanged until the stage is over.
                std::vector<const char *> names;
                for (auto &n : in)
                    names.push_back(n.c_str());
                mosaicsubswath("mosaic_ref.slc", nrgout, nazout, 8, 1, static_cast<int>(nsw), names.data(),
                               nrgin.data(), nrgoff.data(), nazoff.data(), phc.data(), ovflag0.data());
            }))
            cli::write_vrt(ch.path("mosaic_ref.slc"), nrgout, cli::SampleType::cfloat32);
    }
    // Two mosaics of the complex coherence, without and with mbf. The common-band version is not
    // mosaicked.
    for (int v = 0; v < 2; ++v) {
        const std::string sfx = v ? "_mbf" : "";
        std::vector<std::string> in;
        for (size_t k = 0; k < nsw; ++k)
            in.push_back("cc_" + sw_name(k) + sfx + ".int");
        const std::string out = "mosaic_cc" + sfx + ".int";
        if (ch.library(
                std::string("mosaicsubswath interferograms") + (v ? " (mbf)" : " (without mbf)"), in, {out}, [&]() {
                    std::vector<const char *> names;
                    for (auto &n : in)
                        names.push_back(n.c_str());
                    // Sizes and offsets are those of the multilooked grid here; mixing them with
                    // the full-resolution ones used for the reference mosaic would misplace the
                    // subswaths.
                    mosaicsubswath(out.c_str(), nrgout_ml, nazout_ml, 2, 0, static_cast<int>(nsw), names.data(),
                                   nrgin_ml.data(), nrgoff_ml.data(), nazoff_ml.data(), phc.data(), ovflag.data());
                })) {
            cli::write_vrt(ch.path(out), nrgout_ml, cli::SampleType::cfloat32);
            // The overlap files are called 0-1.int and so on in both passes, so they are renamed
            // with the suffix of this pass before the next one starts. Writing the condition as k
            // + 1 < nsw avoids the unsigned wrap that nsw - 1 would have for an empty scene.
            for (size_t k = 0; k + 1 < nsw; ++k) {
                std::error_code ec;
                std::string ov = fmt("%zu-%zu.int", k, k + 1);
                fs::rename(ch.path(ov), ch.path("overlap_" + fmt("%zu-%zu", k, k + 1) + sfx + ".int"), ec);
            }
        }
    }

    // ---- quick-looks: each mosaic at twice the multilooked grid, and the
    // four side by side at the grid's size
    const std::vector<std::string> pngs = {"amplitude.png", "phase.png",         "phase_mbf.png",
                                           "coherence.png", "coherence_mbf.png", "quicklook.png"};
    ch.own("PNG quick-looks", {"mosaic_ref.slc", "mosaic_cc.int", "mosaic_cc_mbf.int"}, pngs, [&]() -> std::string {
        using quicklook::Kind;
        struct Panel {
            Kind kind;
            std::string raster, title, png;
            int width, lines;
        };
        // The order matters: the composite at the end picks its panels by position in this list.
        // The coherence pictures read the same rasters as the phase pictures, because a complex
        // coherence holds the coherence as its magnitude and the phase as its angle.
        const Panel panels[] = {
            {Kind::amplitude, "mosaic_ref.slc", "amplitude [dB]", "amplitude.png", nrgout, nazout},
            {Kind::phase, "mosaic_cc.int", "phase without mbf [rad]", "phase.png", nrgout_ml, nazout_ml},
            {Kind::phase, "mosaic_cc_mbf.int", "phase with mbf [rad]", "phase_mbf.png", nrgout_ml, nazout_ml},
            {Kind::coherence, "mosaic_cc.int", "coherence without mbf", "coherence.png", nrgout_ml, nazout_ml},
            {Kind::coherence, "mosaic_cc_mbf.int", "coherence with mbf", "coherence_mbf.png", nrgout_ml, nazout_ml},
        };
        // Collects the figures at scale 1, one for each panel and in the order of panels.
        std::vector<quicklook::Rgb> small;
        for (const Panel &p : panels) {
            cli::Layout f;
            f.width = p.width;
            f.length = p.lines;
            f.type = cli::SampleType::cfloat32;
            std::string err;
            // Each panel is reduced twice from its raster: at scale 2 for its own PNG, and at
            // scale 1 for the composite, where it is kept in memory instead of being written.
            for (int scale : {2, 1}) {
                // The size follows the multilooked grid for all panels, also for the amplitude,
                // whose raster has full resolution; thus the pictures have equal size and fit side
                // by side.
                const quicklook::Size picture{scale * nrgout_ml, scale * nazout_ml};
                const quicklook::Blocks b = quicklook::reduce_file(p.kind, ch.path(p.raster), f, picture, err);
                if (!err.empty())
                    return err;
                const quicklook::Rgb img = quicklook::figure(p.kind, b, picture, {p.title});
                if (scale == 1) {
                    small.push_back(img);
                    continue;
                }
                err = quicklook::write_png(ch.path(p.png), img);
                if (!err.empty())
                    return "cannot write " + p.png + ": " + err;
            }
        }
        // Amplitude, phase with mbf, coherence without and with mbf.
        const std::string err = quicklook::write_png(
            ch.path("quicklook.png"), quicklook::side_by_side({small[0], small[2], small[3], small[4]}, 4));
        return err.empty() ? "" : "cannot write quicklook.png: " + err;
    });

    // The report gets the multilooked geometry, which is the one that the complex coherence
    // mosaics were made with.
    demo::MosaicLayout layout;
    layout.nrgin = nrgin_ml;
    layout.nrgoff = nrgoff_ml;
    layout.width = nrgout_ml;
    layout.lines = nazout_ml;
    // The value returned by the report becomes the exit status of the process.
    return demo::report(ch, o.dir, P, bursts, fringe, layout, sub_bw, sub_fc);
}

} // namespace

void add_demo(CLI::App &app)
{
    // Shared because the options refer to its fields and the callback runs after this function has
    // returned; the copy captured by the callback keeps the object alive until then.
    auto o = std::make_shared<DemoOptions>();
    auto *sub = app.add_subcommand(
        "demo",
        "Simulate a burst-mode pair with known truth into a fresh directory, run extract_burst, mbf, resamp, "
        "rg_filter, interferogram, coherence and mosaicsubswath on it, and report the results against the truth "
        "(terminal, demo_report.json, PNG quick-looks).");
    sub->add_option("-o,--output-dir", o->dir,
                    "Output directory (default demo-out); an earlier demo directory is emptied, any other non-empty "
                    "directory is refused");
    sub->add_option("--seed", o->seed, "Seed of the simulated scene (default 1)");
    sub->add_option("--size", o->size, "Scene size: small (default), medium, large (see varnolt simulate)");
    cli::finish_help(sub, "varnolt demo -o demo-out --size medium --seed 7",
                     "  0  success: every stage ran; the report is on standard output and in demo_report.json\n"
                     "  1  a stage failed or was skipped (its message on standard error; the report covers what\n"
                     "     ran), or the report could not be written\n"
                     "  2  the call was refused before anything was written (one line on standard error)\n");
    // Runs once the command line has been parsed. The size is checked before run_demo, so an
    // unknown one is refused before an earlier output directory is emptied.
    sub->callback([o]() {
        if (o->size != "small" && o->size != "medium" && o->size != "large")
            cli::usage_error("demo", "unknown --size '" + o->size + "' (small, medium, large)");
        // Ends the process inside the callback with the status of the run, so code that follows
        // the parsing in the caller is not reached for this command.
        std::exit(run_demo(*o));
    });
}
